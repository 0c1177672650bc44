// Apps view: the small web apps the agent builds, as an icon drawer. A tile
// opens the app's page in a new tab; its context menu (right-click, or a
// touch held for half a second) opens, edits in Files, renames, sets the
// icon and deletes.
const APP_COLORS = ['#7c3aed', '#2563eb', '#059669', '#d97706', '#dc2626', '#6d28d9', '#0891b2', '#be185d',
  '#4f46e5', '#0d9488', '#ea580c', '#7c2d12'];
const AP_HOLD_MS = 500;
const AP_MENU_WIDTH = 190;

const apv = {
  list: null,        // apps of the last listing; null until loaded
  menu: null,        // the app whose context menu is open
  hold: null,        // the touch being held: { timer, x, y, id }
  held: false        // the last touch opened the menu (its click is dropped)
};

function apOnView() { return getRoute() === '/apps'; }

function apFind(id) {
  return (apv.list || []).find((a) => String(a.id) === String(id)) || null;
}

// The tile colour: the same name always gives the same palette entry.
function appColor(name) {
  const text = String(name || '');
  let h = 0;
  for (let i = 0; i < text.length; i++) h = text.charCodeAt(i) + ((h << 5) - h);
  return APP_COLORS[Math.abs(h) % APP_COLORS.length];
}

function appLetter(name) {
  const first = Array.from(String(name || ''))[0];
  return first ? first.toUpperCase() : 'A';
}

// The icon's address with the app's last change as a cache breaker.
function appIconSrc(a) {
  const url = String(a.icon_url || '');
  if (!url) return '';
  return url + (url.includes('?') ? '&' : '?') + 'v=' + encodeURIComponent(String(a.updated_at === undefined ? '' : a.updated_at));
}

function apTileHtml(a) {
  const src = appIconSrc(a);
  const color = appColor(a.name);
  const face = src
    ? '<img class="ap-icon" src="' + esc(src) + '" alt="" draggable="false">'
    : '<span class="ap-icon ap-letter" style="background:linear-gradient(135deg,' + color + ',' + color + '99)">' +
      esc(appLetter(a.name)) + '</span>';
  return '<div class="ap-tile" role="button" tabindex="0" data-id="' + esc(a.id) + '" title="' + esc(a.name) + '">' +
    face + '<span class="ap-name">' + esc(a.name) + '</span></div>';
}

function renderAppsView() {
  let html = '<div class="ap-wrap"><div class="ap-head"><span class="ap-count">' +
    (apv.list ? apv.list.length + (apv.list.length === 1 ? ' app' : ' apps') : '') + '</span>' +
    '<button class="btn btn-primary" id="apNew" onclick="apCreate()">+ New App</button></div>';
  if (!apv.list) return html + '<div class="ap-loading"><span class="spinner"></span></div></div>';
  if (!apv.list.length) {
    return html + '<div class="ap-empty">' + icon('apps', 'ap-empty-icon') + '<h3>No apps yet</h3>' +
      '<p>Ask the AI to create an app, or tap + to create one.</p></div></div>';
  }
  return html + '<div class="ap-grid" id="apGrid">' + apv.list.map(apTileHtml).join('') + '</div></div>';
}

function apPaint() {
  const el = $('kelView');
  if (!el || !apOnView()) return;
  el.innerHTML = renderAppsView();
  apWire();
}

async function apLoad() {
  let list = [];
  try {
    const reply = await api('/api/apps', { silent: true });
    if (reply && Array.isArray(reply.apps)) list = reply.apps.filter((a) => a && typeof a === 'object');
  } catch (e) { /* shown as an empty drawer */ }
  apv.list = list;
  apPaint();
}

// ---- tiles: open, context menu, long touch ----

function apOpen(id) {
  const a = apFind(id);
  if (!a) return;
  window.open('/apps/' + encodeURIComponent(String(a.slug || '')) + '/', '_blank', 'noopener');
}

function apWire() {
  const grid = $('apGrid');
  if (!grid) return;
  const tileOf = (e) => e.target.closest && e.target.closest('.ap-tile');
  grid.addEventListener('click', (e) => {
    const tile = tileOf(e);
    if (!tile) return;
    if (apv.held) { apv.held = false; return; }
    apOpen(tile.dataset.id);
  });
  grid.addEventListener('keydown', (e) => {
    const tile = tileOf(e);
    if (tile && e.key === 'ContextMenu') {
      e.preventDefault();
      const r = tile.getBoundingClientRect();
      apShowMenu(tile.dataset.id, r.left + r.width / 2, r.top + r.height / 2);
    }
  });
  grid.addEventListener('contextmenu', (e) => {
    const tile = tileOf(e);
    if (!tile) return;
    e.preventDefault();
    apShowMenu(tile.dataset.id, e.clientX, e.clientY);
  });
  grid.addEventListener('touchstart', (e) => {
    const tile = tileOf(e);
    apCancelHold();
    if (!tile || e.touches.length !== 1) return;
    const t = e.touches[0];
    const hold = { x: t.clientX, y: t.clientY, id: tile.dataset.id };
    hold.timer = setTimeout(() => {
      apv.hold = null;
      apv.held = true;
      apShowMenu(hold.id, hold.x, hold.y);
    }, AP_HOLD_MS);
    apv.hold = hold;
    apv.held = false;
  }, { passive: true });
  grid.addEventListener('touchmove', (e) => {
    const h = apv.hold;
    const t = e.touches[0];
    if (h && t && Math.hypot(t.clientX - h.x, t.clientY - h.y) > 10) apCancelHold();
  }, { passive: true });
  // The touch that opened the menu gives no click: it would open the app.
  grid.addEventListener('touchend', (e) => {
    apCancelHold();
    if (apv.held) e.preventDefault();
  }, { passive: false });
  grid.addEventListener('touchcancel', apCancelHold, { passive: true });
}

function apCancelHold() {
  if (apv.hold) clearTimeout(apv.hold.timer);
  apv.hold = null;
}

function apMenuItem(label, action, cls) {
  return '<button class="ap-menu-item' + (cls ? ' ' + cls : '') + '" role="menuitem" data-action="' + action + '">' +
    esc(label) + '</button>';
}

function apShowMenu(id, x, y) {
  apCloseMenu();
  const a = apFind(id);
  if (!a) return;
  apv.menu = String(a.id);
  const menu = document.createElement('div');
  menu.id = 'apMenu';
  menu.className = 'ap-menu';
  menu.setAttribute('role', 'menu');
  menu.innerHTML = apMenuItem('Open', 'open') + apMenuItem('Edit in Files', 'files') + '<div class="ap-menu-sep"></div>' +
    apMenuItem('Rename', 'rename') + apMenuItem('Manage Icon', 'icon') + '<div class="ap-menu-sep"></div>' +
    apMenuItem('Delete', 'delete', 'ap-menu-danger');
  menu.addEventListener('click', (e) => {
    const item = e.target.closest && e.target.closest('.ap-menu-item');
    if (!item) return;
    const appId = apv.menu;
    apCloseMenu();
    const run = { open: apOpen, files: apEditInFiles, rename: apRename, icon: apManageIcon, delete: apDelete }[item.dataset.action];
    if (run) run(appId);
    e.stopPropagation();
  });
  document.body.appendChild(menu);
  const left = Math.max(0, Math.min(x, window.innerWidth - AP_MENU_WIDTH));
  const top = Math.max(0, Math.min(y, window.innerHeight - menu.offsetHeight - 10));
  menu.style.left = left + 'px';
  menu.style.top = top + 'px';
  // The next click or touch anywhere else closes it.
  setTimeout(() => {
    if (!$('apMenu')) return;
    document.addEventListener('click', apCloseMenu, true);
    document.addEventListener('touchstart', apTouchOutside, { capture: true, passive: true });
  }, 0);
}

function apTouchOutside(e) {
  const menu = $('apMenu');
  if (menu && !menu.contains(e.target)) apCloseMenu();
}

function apCloseMenu(e) {
  const menu = $('apMenu');
  // A click on an item closes the menu after running it.
  if (e && e.type === 'click' && menu && menu.contains(e.target)) return;
  document.removeEventListener('click', apCloseMenu, true);
  document.removeEventListener('touchstart', apTouchOutside, { capture: true });
  if (menu) menu.remove();
  apv.menu = null;
}

// ---- actions ----

function apFail(prefix, e) { toast(prefix + ((e && e.message) || e), 'error'); }

function apCreate() {
  kelPrompt('App name:', '', async (value) => {
    const name = String(value || '').trim();
    if (!name) return;
    try {
      await api('/api/apps', { method: 'POST', body: { name: name }, silent: true });
    } catch (e) { apFail('Failed: ', e); return; }
    toast('App created', 'success');
    apLoad();
  }, { title: 'New App', okText: 'Create' });
}

function apRename(id) {
  const a = apFind(id);
  if (!a) return;
  const old = String(a.name || '');
  kelPrompt('New name:', old, async (value) => {
    const name = String(value || '').trim();
    if (!name || name === old) return;
    try {
      await api('/api/apps/' + encodeURIComponent(id), { method: 'PUT', body: { name: name }, silent: true });
    } catch (e) { apFail('Failed: ', e); return; }
    toast('Renamed', 'success');
    apLoad();
  }, { title: 'Rename App', okText: 'Rename' });
}

function apDelete(id) {
  kelConfirm('Delete this app and all its files?', async () => {
    try {
      await api('/api/apps/' + encodeURIComponent(id), { method: 'DELETE', silent: true });
    } catch (e) { apFail('Delete failed: ', e); return; }
    toast('App deleted', 'success');
    apLoad();
  }, { title: 'Delete App' });
}

async function apEditInFiles(id) {
  const a = apFind(id);
  if (!a) return;
  toast('Exporting to workspace...');
  let reply;
  try {
    reply = await api('/api/apps/' + encodeURIComponent(id) + '/export', { method: 'POST', body: {}, silent: true });
  } catch (e) { apFail('Export failed: ', e); return; }
  if (!reply || (!reply.path && !reply.exported)) { toast('Export returned no path', 'error'); return; }
  const folder = reply.path ? String(reply.path) : 'apps/' + String(a.slug || '');
  const open = (root) => {
    filesSetExplorerRoot(root);
    go('/files');
    toast('App files in ' + folder + '/', 'success');
  };
  kelConfirm('Open Files for this app. Focus the explorer on "' + folder +
    '" (you can return to the full workspace with "All files")?', () => open(folder),
  { title: 'App exported', okText: 'Focus app folder', cancelText: 'Workspace only', danger: false,
    onCancel: () => open('') });
}

// ---- icon ----

function apCloseIconDialog() {
  $('kelModal').innerHTML = '';
}

async function apManageIcon(id) {
  const a = apFind(id);
  if (!a) return;
  let images = [];
  try {
    const reply = await api('/api/assets', { silent: true });
    if (Array.isArray(reply)) images = reply.filter((x) => x && x.type === 'image' && x.url);
  } catch (e) { /* shown as no assets */ }
  const grid = images.length
    ? '<div class="ap-thumbs">' + images.map((img, i) =>
      '<button class="ap-thumb" data-index="' + i + '" title="' + esc(img.filename || img.name || '') + '">' +
      '<img src="' + esc(img.url) + '" alt="' + esc(img.filename || img.name || '') + '" loading="lazy"></button>').join('') + '</div>'
    : '<div class="ap-no-assets">No image assets yet. Upload images on the Assets page, or generate with AI above.</div>';
  const root = $('kelModal');
  root.innerHTML = '<div class="modal-backdrop show" id="kelModalBackdrop"><div class="modal-box ap-icon-box" role="dialog">' +
    '<div class="modal-head">' + esc('Manage Icon \u2014 ' + String(a.name || '')) + '</div>' +
    '<div class="modal-body ap-icon-body"><button class="btn btn-primary" id="apGenIcon">Generate with AI</button>' +
    '<div class="ap-pick-line">Or pick from your uploaded assets:</div>' + grid + '</div>' +
    '<div class="modal-foot"><button class="btn" id="kelModalCancel">Cancel</button></div></div></div>';
  const backdrop = $('kelModalBackdrop');
  backdrop.addEventListener('click', (e) => { if (e.target === backdrop) apCloseIconDialog(); });
  $('kelModalCancel').onclick = apCloseIconDialog;
  $('apGenIcon').onclick = () => { apCloseIconDialog(); apGenerateIcon(id); };
  root.querySelectorAll('.ap-thumb').forEach((b) => {
    b.onclick = () => { apCloseIconDialog(); apSetIcon(id, images[Number(b.dataset.index)].url); };
  });
}

async function apSetIcon(id, url) {
  toast('Setting icon...');
  try {
    await api('/api/apps/' + encodeURIComponent(id), { method: 'PUT', body: { icon_url: String(url) }, silent: true });
  } catch (e) { apFail('Failed: ', e); return; }
  toast('Icon updated!', 'success');
  apLoad();
}

function apGenerateIcon(id) {
  const a = apFind(id);
  if (!a) return;
  kelPrompt('Describe the icon you want:', 'A modern minimalist app icon for ' + String(a.name || ''), async (value) => {
    const prompt = String(value || '').trim();
    if (!prompt) return;
    toast('Generating icon...');
    let reply;
    try {
      reply = await api('/api/apps/' + encodeURIComponent(id) + '/generate-icon', { method: 'POST', silent: true,
        body: { prompt: prompt, model: state.mediaModel || '', resolution: '1k', aspect_ratio: '1:1' } });
    } catch (e) { apFail('Failed: ', e); return; }
    if (reply && reply.icon_url) {
      toast('Icon set!', 'success');
      apLoad();
    } else {
      toast('No image returned', 'error');
    }
  }, { title: 'Generate App Icon', okText: 'Generate' });
}

function afterAppsView() {
  apCloseMenu();
  apWire();
  apLoad();
}

registerView('/apps', { title: 'Apps', render: renderAppsView, after: afterAppsView });

Object.assign(window, { apCreate });
