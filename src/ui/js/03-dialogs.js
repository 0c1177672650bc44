// Toasts and the confirm / prompt dialogs.
function toast(message, type) {
  const box = $('toasts');
  if (!box) return;
  const el = document.createElement('div');
  el.className = 'toast ' + (type || 'info');
  el.textContent = String(message === undefined ? '' : message);
  box.appendChild(el);
  setTimeout(() => {
    el.classList.add('fade');
    setTimeout(() => el.remove(), 300);
  }, 3500);
}

function openModal(title, bodyHtml, okText, okClass) {
  const root = $('kelModal');
  root.innerHTML =
    '<div class="modal-backdrop" id="kelModalBackdrop"><div class="modal-box" role="dialog">' +
    '<div class="modal-head">' + esc(title) + '</div>' +
    '<div class="modal-body">' + bodyHtml + '</div>' +
    '<div class="modal-foot"><button class="btn" id="kelModalCancel"></button>' +
    '<button class="btn ' + okClass + '" id="kelModalOk">' + esc(okText) + '</button></div>' +
    '</div></div>';
  const backdrop = $('kelModalBackdrop');
  setTimeout(() => backdrop.classList.add('show'), 10);
  return backdrop;
}

function kelConfirm(message, onOk, options) {
  const o = options || {};
  const danger = o.danger !== false;
  const backdrop = openModal(o.title || 'Confirm', esc(message), o.okText || (danger ? 'Delete' : 'Confirm'),
    danger ? 'btn-danger' : 'btn-primary');
  $('kelModalCancel').textContent = o.cancelText || 'Cancel';
  const cancel = () => { kelCloseModal(); if (o.onCancel) o.onCancel(); };
  backdrop.addEventListener('click', (e) => { if (e.target === backdrop) cancel(); });
  $('kelModalCancel').onclick = cancel;
  $('kelModalOk').onclick = () => { kelCloseModal(); if (onOk) onOk(); };
}

function kelPrompt(message, defaultValue, onSubmit, options) {
  const o = options || {};
  const backdrop = openModal(o.title || 'Input',
    esc(message) + '<input id="kelPromptInput" type="' + esc(o.inputType || 'text') + '">', o.okText || 'Submit', 'btn-primary');
  $('kelModalCancel').textContent = 'Cancel';
  const input = $('kelPromptInput');
  input.value = defaultValue === undefined || defaultValue === null ? '' : String(defaultValue);
  const submit = () => { const v = input.value; kelCloseModal(); if (onSubmit) onSubmit(v); };
  backdrop.addEventListener('click', (e) => { if (e.target === backdrop) kelCloseModal(); });
  $('kelModalCancel').onclick = () => kelCloseModal();
  $('kelModalOk').onclick = submit;
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); submit(); }
    else if (e.key === 'Escape') { e.preventDefault(); kelCloseModal(); }
  });
  setTimeout(() => { input.focus(); input.select(); }, 10);
}

function kelCloseModal() {
  const root = $('kelModal');
  const backdrop = $('kelModalBackdrop');
  if (!backdrop) { root.innerHTML = ''; return; }
  backdrop.classList.remove('show');
  backdrop.id = '';
  setTimeout(() => { if (backdrop.parentNode === root) root.innerHTML = ''; }, 200);
}
