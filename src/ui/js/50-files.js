// Files view: the explorer tree (each folder listed when first opened) and a
// tabbed text editor with line numbers, snapshot undo/redo, revert and save.
// Tabs, listings and the tree's state live as long as the page.
const files = {
  tabs: [],          // { path, content, original, modified, loading, failed, history, historyIndex, timer }
  active: '',        // path of the active tab
  cache: {},         // folder path -> entries of its listing
  pending: {},       // folder path -> listing request in flight
  expanded: {},      // folder path -> true while open
  root: '',          // explorer root; '' is the workspace root
  treeOpen: false,   // narrow screens: the tree drawer
  keysInstalled: false
};

const FX_SNAPSHOT_DELAY_MS = 500;

function filesHistoryLimit() {
  const n = Math.floor(Number(state.editorHistoryLimit));
  return n >= 1 ? n : 25;
}

function filesTab(path) { return files.tabs.find((t) => t.path === path) || null; }
function filesActiveTab() { return filesTab(files.active); }
function filesBaseName(path) {
  const parts = String(path).split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path);
}
function filesOnView() { return getRoute() === '/files'; }

// ---- history ----

// Appends `text` as the tab's newest snapshot: nothing when it equals the
// current one; later snapshots are dropped, then the oldest beyond the limit.
function filesPushSnapshot(tab, text) {
  if (tab.history[tab.historyIndex] === text) return false;
  tab.history = tab.history.slice(0, tab.historyIndex + 1);
  tab.history.push(text);
  const extra = tab.history.length - filesHistoryLimit();
  if (extra > 0) tab.history.splice(0, extra);
  tab.historyIndex = tab.history.length - 1;
  return true;
}

// Takes a snapshot that is still waiting for its pause, so that undo, redo,
// revert and save never lose the last keystrokes.
function filesFlushSnapshot(tab) {
  if (!tab || !tab.timer) return;
  clearTimeout(tab.timer);
  tab.timer = null;
  filesPushSnapshot(tab, tab.content);
}

function filesCanUndo(tab) {
  return !!tab && !tab.loading && !tab.failed && (tab.historyIndex > 0 || tab.content !== tab.history[tab.historyIndex]);
}
function filesCanRedo(tab) {
  return !!tab && !tab.loading && !tab.failed && tab.content === tab.history[tab.historyIndex] &&
    tab.historyIndex < tab.history.length - 1;
}

function filesLoadSnapshot(tab, index) {
  tab.historyIndex = index;
  tab.content = tab.history[index];
  tab.modified = tab.content !== tab.original;
  filesPaintEditor();
}

function filesUndo() {
  const tab = filesActiveTab();
  if (!filesCanUndo(tab)) return;
  filesFlushSnapshot(tab);
  if (tab.historyIndex > 0) filesLoadSnapshot(tab, tab.historyIndex - 1);
}

function filesRedo() {
  const tab = filesActiveTab();
  if (!filesCanRedo(tab)) return;
  filesLoadSnapshot(tab, tab.historyIndex + 1);
}

function filesRevert() {
  const tab = filesActiveTab();
  if (!tab || tab.loading || tab.failed) return;
  filesFlushSnapshot(tab);
  tab.content = tab.original;
  tab.modified = false;
  filesPushSnapshot(tab, tab.content);
  filesPaintEditor();
}

// ---- tree ----

async function filesLoadDir(dir) {
  if (files.pending[dir]) return;
  files.pending[dir] = true;
  let entries = [];
  try {
    const reply = await api('/api/files/list?dir=' + encodeURIComponent(dir));
    if (reply && Array.isArray(reply.entries)) entries = reply.entries.filter((e) => e && typeof e === 'object');
  } catch (e) { /* a folder that cannot be listed shows as empty */ }
  delete files.pending[dir];
  files.cache[dir] = entries;
  filesPaintTree();
}

function filesToggleDir(path) {
  if (files.expanded[path]) delete files.expanded[path];
  else {
    files.expanded[path] = true;
    if (!files.cache[path]) filesLoadDir(path);
  }
  filesPaintTree();
}

function filesTreeRows(dir, depth) {
  const entries = files.cache[dir];
  const pad = 'style="padding-left:' + (8 + depth * 14) + 'px"';
  if (!entries) return '<div class="fx-row fx-loading" ' + pad + '><span class="spinner"></span></div>';
  let html = '';
  for (const e of entries) {
    const path = String(e.path === undefined ? e.name : e.path);
    const name = String(e.name === undefined ? filesBaseName(path) : e.name);
    if (e.type === 'dir') {
      const open = !!files.expanded[path];
      html += '<div class="fx-row fx-dir' + (open ? ' open' : '') + '" ' + pad + ' title="' + esc(path) + '"' +
        ' role="button" tabindex="0" aria-expanded="' + open + '" onclick="filesToggleDir(\'' + jsArg(path) + '\')">' + icon('chevron', 'fx-chev') +
        icon('folder', 'fx-folder-icon') + '<span class="fx-name">' + esc(name) + '</span></div>';
      if (open) html += filesTreeRows(path, depth + 1);
    } else {
      html += '<div class="fx-row fx-file' + (path === files.active ? ' active' : '') + '" ' + pad +
        ' title="' + esc(path) + '" role="button" tabindex="0" onclick="filesOpen(\'' + jsArg(path) + '\')">' +
        '<span class="fx-chev-space"></span>' + icon('file', 'fx-file-icon') +
        '<span class="fx-name">' + esc(name) + '</span></div>';
    }
  }
  return html;
}

function filesTreeHtml() {
  return filesTreeRows(files.root, 0);
}

function filesRootHtml() {
  if (!files.root) return '<span class="fx-root-path">Workspace root</span>';
  return '<span class="fx-root-path" title="' + esc(files.root) + '">' + esc(files.root) + '</span>' +
    '<button class="btn btn-ghost fx-small" onclick="filesShowAll()">All files</button>';
}

// Clears the explorer root and every cached listing.
function filesShowAll() {
  files.root = '';
  files.cache = {};
  files.expanded = {};
  const rootLine = $('fxRoot');
  if (rootLine) rootLine.innerHTML = filesRootHtml();
  filesLoadDir('');
  filesPaintTree();
}

// Lets another view (an app's "Edit in Files") start the tree in a folder.
function filesSetExplorerRoot(path) {
  files.root = String(path || '').replace(/^\/+|\/+$/g, '');
  files.cache = {};
  files.expanded = {};
}

async function filesBrowse() {
  if (typeof window.showDirectoryPicker !== 'function') {
    toast('Directory browsing is not supported in this browser \u2014 please type the path manually', 'warning');
    return;
  }
  try {
    const handle = await window.showDirectoryPicker();
    toast('Selected folder: ' + handle.name, 'info');
  } catch (e) {
    if (!(e && e.name === 'AbortError')) toast('Directory browsing failed: ' + ((e && e.message) || e), 'error');
  }
}

// ---- tabs ----

async function filesOpen(path) {
  filesSetTree(false);
  const known = filesTab(path);
  if (known) {
    files.active = path;
    filesPaintAll();
    return;
  }
  const tab = { path: path, content: '', original: '', modified: false, loading: true, failed: false,
    history: [], historyIndex: 0, timer: null };
  files.tabs.push(tab);
  files.active = path;
  filesPaintAll();
  try {
    const reply = await api('/api/files/read?path=' + encodeURIComponent(path));
    tab.content = reply && typeof reply.content === 'string' ? reply.content : '';
    tab.original = tab.content;
  } catch (e) {
    // Shown in place of the text; the tab can never be saved over the file.
    tab.content = 'Error loading file';
    tab.original = '';
    tab.failed = true;
  }
  tab.loading = false;
  tab.history = [tab.content];
  tab.historyIndex = 0;
  if (files.active === path && filesTab(path) === tab) filesPaintEditor();
  else filesPaintTabs();
}

function filesActivate(path) {
  if (!filesTab(path)) return;
  files.active = path;
  filesPaintAll();
}

function filesClose(path, ev) {
  if (ev) ev.stopPropagation();
  const tab = filesTab(path);
  if (!tab) return;
  if (tab.modified) {
    kelConfirm('Discard unsaved changes?', () => filesDropTab(path), { title: 'Unsaved Changes', okText: 'Discard' });
  } else {
    filesDropTab(path);
  }
}

function filesDropTab(path) {
  const index = files.tabs.findIndex((t) => t.path === path);
  if (index < 0) return;
  const tab = files.tabs[index];
  if (tab.timer) clearTimeout(tab.timer);
  files.tabs.splice(index, 1);
  if (files.active === path) {
    const next = files.tabs[index] || files.tabs[files.tabs.length - 1];
    files.active = next ? next.path : '';
  }
  filesPaintAll();
}

function filesTabsHtml() {
  let html = '<button class="btn btn-ghost fx-tree-btn" onclick="filesToggleTree()" title="Explorer">' +
    icon('tree') + '</button>';
  for (const t of files.tabs) {
    html += '<div class="fx-tab' + (t.path === files.active ? ' active' : '') + (t.modified ? ' modified' : '') +
      '" title="' + esc(t.path) + '" onclick="filesActivate(\'' + jsArg(t.path) + '\')">' +
      '<span class="fx-tab-name">' + esc(filesBaseName(t.path) + (t.modified ? ' *' : '')) + '</span>' +
      '<button class="fx-tab-close" title="Close" onclick="filesClose(\'' + jsArg(t.path) + '\', event)">\u00d7</button></div>';
  }
  return html;
}

// ---- editor ----

function filesEditorHeadHtml(tab) {
  const busy = tab.loading || tab.failed;
  return '<span class="fx-path" title="' + esc(tab.path) + '">' + esc(tab.path) + '</span>' +
    '<div class="fx-actions">' +
    (tab.modified && !busy ? '<button class="btn fx-small" onclick="filesRevert()">Revert</button>' : '') +
    '<button class="btn fx-small" id="fxUndo" onclick="filesUndo()"' + (filesCanUndo(tab) ? '' : ' disabled') + '>Undo</button>' +
    '<button class="btn fx-small" id="fxRedo" onclick="filesRedo()"' + (filesCanRedo(tab) ? '' : ' disabled') + '>Redo</button>' +
    '<button class="btn btn-primary fx-small" id="fxSave" onclick="filesSave()"' + (busy ? ' disabled' : '') + '>Save</button>' +
    '</div>';
}

function filesEditorHtml() {
  const tab = filesActiveTab();
  if (!tab) {
    return '<div class="fx-empty">' + icon('file', 'fx-empty-icon') + '<h3>Select a file to edit</h3>' +
      '<p>Browse the workspace in the file tree on the left</p></div>';
  }
  if (tab.loading) {
    return '<div class="fx-editor-head" id="fxEditorHead">' + filesEditorHeadHtml(tab) + '</div>' +
      '<div class="fx-empty"><span class="spinner"></span></div>';
  }
  return '<div class="fx-editor-head" id="fxEditorHead">' + filesEditorHeadHtml(tab) + '</div>' +
    '<div class="fx-editor-body"><pre class="fx-gutter" id="fxGutter" aria-hidden="true"></pre>' +
    '<textarea class="fx-text" id="fxText" aria-label="File contents" spellcheck="false" wrap="off" autocomplete="off" autocapitalize="off"' +
    (tab.failed ? ' readonly' : '') + '></textarea></div>';
}

function filesLineNumbers(text) {
  const count = String(text).split('\n').length;
  let out = '';
  for (let i = 1; i <= count; i++) out += i + '\n';
  return out;
}

function filesPaintGutter() {
  const tab = filesActiveTab();
  const gutter = $('fxGutter');
  const text = $('fxText');
  if (!tab || !gutter) return;
  gutter.textContent = filesLineNumbers(tab.content);
  if (text) gutter.scrollTop = text.scrollTop;
}

function filesPaintHead() {
  const tab = filesActiveTab();
  const head = $('fxEditorHead');
  if (tab && head) head.innerHTML = filesEditorHeadHtml(tab);
}

function filesPaintTabs() {
  const el = $('fxTabs');
  if (el) el.innerHTML = filesTabsHtml();
}

function filesPaintTree() {
  const el = $('fxTree');
  if (el) el.innerHTML = filesTreeHtml();
}

// Redraws the editor pane; the text keeps its caret and scroll position
// when the same tab is shown again.
function filesPaintEditor() {
  const pane = $('fxEditor');
  if (!pane) return;
  const old = $('fxText');
  const keep = old && old.dataset.path === files.active
    ? { start: old.selectionStart, end: old.selectionEnd, top: old.scrollTop, left: old.scrollLeft,
      focused: document.activeElement === old } : null;
  pane.innerHTML = filesEditorHtml();
  filesPaintTabs();
  filesWireEditor(keep);
}

function filesPaintAll() {
  filesPaintTree();
  filesPaintEditor();
}

function filesWireEditor(keep) {
  const tab = filesActiveTab();
  const text = $('fxText');
  if (!tab || !text) return;
  text.value = tab.content;
  text.dataset.path = tab.path;
  if (keep) {
    const end = Math.min(keep.end, text.value.length);
    text.setSelectionRange(Math.min(keep.start, end), end);
    text.scrollTop = keep.top;
    text.scrollLeft = keep.left;
    if (keep.focused) text.focus();
  }
  text.addEventListener('input', filesOnInput);
  text.addEventListener('keydown', filesOnKey);
  text.addEventListener('scroll', () => {
    const gutter = $('fxGutter');
    if (gutter) gutter.scrollTop = text.scrollTop;
  });
  filesPaintGutter();
}

function filesOnInput(e) {
  const tab = filesActiveTab();
  if (!tab || tab.loading || tab.failed) return;
  tab.content = e.target.value;
  tab.modified = tab.content !== tab.original;
  filesPaintTabs();
  filesPaintGutter();
  if (tab.timer) clearTimeout(tab.timer);
  tab.timer = setTimeout(() => {
    tab.timer = null;
    // Only the buttons change; the text area stays as it is under the caret.
    if (filesPushSnapshot(tab, tab.content) && filesOnView() && files.active === tab.path) filesPaintHead();
  }, FX_SNAPSHOT_DELAY_MS);
  filesPaintHead();
}

function filesOnKey(e) {
  if (e.key !== 'Tab' || e.ctrlKey || e.metaKey || e.altKey) return;
  e.preventDefault();
  const text = e.target;
  text.setRangeText('  ', text.selectionStart, text.selectionEnd, 'end');
  filesOnInput({ target: text });
}

// Ctrl+S / Cmd+S anywhere on the Files view saves the active tab.
function filesInstallKeys() {
  if (files.keysInstalled) return;
  files.keysInstalled = true;
  document.addEventListener('keydown', (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.altKey || String(e.key).toLowerCase() !== 's') return;
    if (!filesOnView() || !filesActiveTab()) return;
    e.preventDefault();
    filesSave();
  });
}

async function filesSave() {
  const tab = filesActiveTab();
  if (!tab || tab.loading || tab.failed) return;
  filesFlushSnapshot(tab);
  const content = tab.content;
  try {
    await api('/api/files/write', { method: 'POST', body: { path: tab.path, content: content } });
  } catch (e) {
    return;  // the helper showed the error; the tab stays modified
  }
  tab.original = content;
  tab.modified = tab.content !== tab.original;
  toast('File saved', 'success');
  if (filesOnView() && files.active === tab.path) {
    filesPaintTabs();
    filesPaintHead();
  }
}

// ---- narrow screens: the tree drawer ----

function filesSetTree(open) {
  files.treeOpen = open;
  const wrap = $('fxWrap');
  if (wrap) wrap.classList.toggle('tree-open', open);
}
function filesToggleTree() { filesSetTree(!files.treeOpen); }

// A swipe from the left edge opens the tree first; the next one closes the
// tree and lets the shell open its drawer.
function filesSwipeOpen() {
  if (!filesOnView()) return false;
  if (!files.treeOpen) { filesSetTree(true); return true; }
  filesSetTree(false);
  return false;
}
function filesSwipeClose() {
  if (filesOnView() && files.treeOpen) filesSetTree(false);
}

// ---- the view ----

function renderFilesView() {
  return '<div class="fx-wrap' + (files.treeOpen ? ' tree-open' : '') + '" id="fxWrap">' +
    '<div class="fx-tree-overlay" onclick="filesToggleTree()"></div>' +
    '<aside class="fx-tree-col">' +
    '<div class="fx-tree-head"><span>Explorer</span>' +
    '<button class="btn btn-ghost fx-small" onclick="filesBrowse()">Browse</button></div>' +
    '<div class="fx-root" id="fxRoot">' + filesRootHtml() + '</div>' +
    '<div class="fx-tree" id="fxTree">' + filesTreeHtml() + '</div></aside>' +
    '<section class="fx-main">' +
    '<div class="fx-tabs" id="fxTabs">' + filesTabsHtml() + '</div>' +
    '<div class="fx-editor" id="fxEditor">' + filesEditorHtml() + '</div>' +
    '</section></div>';
}

function afterFilesView() {
  swipeHooks.open = filesSwipeOpen;
  swipeHooks.close = filesSwipeClose;
  filesInstallKeys();
  if (!files.cache[files.root]) filesLoadDir(files.root);
  filesWireEditor(null);
}

registerView('/files', { title: 'Files', render: renderFilesView, after: afterFilesView });

Object.assign(window, { filesActivate, filesBrowse, filesClose, filesOpen, filesRedo, filesRevert, filesSave,
  filesSetExplorerRoot, filesShowAll, filesToggleDir, filesToggleTree, filesUndo });
