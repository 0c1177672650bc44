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
  // The dialog takes focus: on Cancel when confirming would destroy something.
  setTimeout(() => { const b = $(danger ? 'kelModalCancel' : 'kelModalOk'); if (b) b.focus(); }, 10);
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

// The overlay on top, closed: a dialog (as its Cancel would), the lightbox,
// the asset analysis, a chat popover, the phone's sidebar. False when none
// was open.
function closeTopOverlay() {
  if ($('kelModalBackdrop')) {
    const cancel = $('kelModalCancel');
    if (cancel) cancel.click(); else kelCloseModal();
    return true;
  }
  for (const id of ['kelLightbox', 'kelAsAnalysis']) {
    const el = $(id);
    if (el) { el.remove(); return true; }
  }
  if (typeof chat !== 'undefined' && chat.openPopover) { closePopovers(); return true; }
  if (state.sidebarOpen && typeof closeSidebar === 'function') { closeSidebar(); return true; }
  return false;
}

// Keyboard: Enter and Space press an element that acts as a button;
// Escape closes the top overlay.
document.addEventListener('keydown', (e) => {
  if (e.defaultPrevented) return;
  const t = e.target;
  if ((e.key === 'Enter' || e.key === ' ') && t && t.getAttribute && t.getAttribute('role') === 'button' &&
      !/^(BUTTON|A|INPUT|TEXTAREA|SELECT)$/.test(t.tagName)) {
    e.preventDefault();
    t.click();
    return;
  }
  if (e.key === 'Escape' && closeTopOverlay()) e.preventDefault();
});

// Every field gets a name for assistive technology: its own label, else its
// settings row's label (after its card's title), else its placeholder or
// title. Runs on whatever the views add to the page.
function labelFields(root) {
  if (!root || !root.querySelectorAll) return;
  for (const el of root.querySelectorAll('input, select, textarea')) {
    if (el.type === 'hidden' || el.type === 'file') continue;
    if (el.getAttribute('aria-label') || el.getAttribute('aria-labelledby') || el.closest('label')) continue;
    if (el.id && document.querySelector('label[for="' + CSS.escape(el.id) + '"]')) continue;
    let name = '';
    const row = el.closest('.st-row');
    const rowLabel = row && row.querySelector('.st-label');
    if (rowLabel) {
      const title = el.closest('.st-card') && el.closest('.st-card').querySelector('h3');
      name = (title ? title.textContent.trim() + ': ' : '') + rowLabel.textContent.trim();
    }
    if (!name) name = el.getAttribute('placeholder') || el.getAttribute('title') || '';
    if (name) el.setAttribute('aria-label', name);
  }
}

let labelFrame = 0;
function installFieldLabels() {
  labelFields(document.body);
  new MutationObserver(() => {
    if (labelFrame) return;
    labelFrame = requestAnimationFrame(() => { labelFrame = 0; labelFields(document.body); });
  }).observe(document.body, { childList: true, subtree: true });
}
