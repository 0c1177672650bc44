// Publish what inline handlers and other views call, then boot.
Object.assign(window, {
  api, toast, kelConfirm, kelPrompt, kelCloseModal, esc, jsArg, fmtNum, fmtDate, fmtTime, timeAgo,
  formatFileSize, render, navigate, go, getRoute, md, renderMermaidBlocks, pzZoom, pzReset,
  pzExportPng, copyCode, openLightbox, doLogin, doSetup, doLogout, openSidebar, closeSidebar
});

window.addEventListener('hashchange', () => { if (!$('app').classList.contains('hidden')) render(); });

document.addEventListener('DOMContentLoaded', () => {
  installViewport();
  installSwipe();
  installFieldLabels();
  const onEnter = (id, action) => {
    $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); action(); } });
  };
  onEnter('setupUserInput', () => $('setupPwInput').focus());
  onEnter('setupPwInput', doSetup);
  onEnter('loginUserInput', () => $('loginKeyInput').focus());
  onEnter('loginKeyInput', doLogin);
  checkAuth();
});
