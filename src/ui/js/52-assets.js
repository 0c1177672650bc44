// Assets view: the media library. Lists one folder of the library (with the
// search on the server, type filter and sort here), opens folders, uploads,
// renames, moves by dragging onto a folder, deletes, asks the model for an
// analysis and puts assets into the chat's media selection.
const assets = {
  list: [],           // the last listing: folder entries, then assets
  loaded: false,
  loading: false,
  seq: 0,             // number of the newest listing request
  filter: 'all',      // "all", "image", "video", "document" or "code"
  sort: 'date',       // "date", "name" or "size"
  folder: '',         // current folder, relative to the library ("" = top)
  query: ''           // the search in force
};

const ASSETS_MAX_UPLOAD = 50 * 1024 * 1024;
const ASSETS_CODE_EXT = ['py', 'js', 'ts', 'tsx', 'jsx', 'cpp', 'c', 'h', 'hpp', 'rs', 'go', 'java', 'rb', 'sh',
  'css', 'scss', 'sql', 'lua', 'zig', 'swift', 'kt', 'cs'];
const ASSETS_FILTERS = [['all', 'All'], ['image', 'Images'], ['video', 'Videos'], ['document', 'Docs'], ['code', 'Code']];
const ASSETS_SORTS = [['date', 'Newest'], ['name', 'Name'], ['size', 'Size']];

function assetsFind(id) {
  return assets.list.find((a) => a.type !== 'folder' && a.id === id) || null;
}

function assetsExtension(name) {
  const m = /\.([^./]+)$/.exec(String(name || ''));
  return m ? m[1].toLowerCase() : '';
}

// Description and tags are stored as the writer gave them.
function assetsDescription(a) {
  const d = a && a.description;
  if (d === undefined || d === null) return '';
  return typeof d === 'string' ? d : JSON.stringify(d);
}
function assetsTags(a) {
  return a && Array.isArray(a.tags) ? a.tags.map((t) => (typeof t === 'string' ? t : JSON.stringify(t))) : [];
}

function assetsInChat(a) {
  return state.selectedMedia.some((m) => m.url === a.url);
}

// ---- loading ----

async function assetsLoad() {
  const seq = ++assets.seq;
  assets.loading = true;
  const params = new URLSearchParams();
  if (assets.folder) params.set('folder', assets.folder);
  if (assets.query) params.set('q', assets.query);
  const qs = params.toString();
  let list = [];
  try {
    const reply = await api('/api/assets' + (qs ? '?' + qs : ''));
    if (Array.isArray(reply)) list = reply.filter((a) => a && typeof a === 'object');
  } catch (e) { /* shown as empty */ }
  if (seq !== assets.seq) return;
  assets.list = list;
  assets.loaded = true;
  assets.loading = false;
  gatherContextMedia();
  if (getRoute() === '/assets') assetsRerender();
}

// Re-renders the page, keeping the view's scroll position.
function assetsRerender() {
  const view = $('kelView');
  const top = view ? view.scrollTop : 0;
  render();
  const again = $('kelView');
  if (again) again.scrollTop = top;
}

// ---- rendering ----

function assetsShown() {
  const items = assets.list.filter((a) => a.type !== 'folder' && (assets.filter === 'all' || a.type === assets.filter));
  const by = {
    date: (a, b) => (Number(b.created_at) || 0) - (Number(a.created_at) || 0),
    name: (a, b) => String(a.filename || '').localeCompare(String(b.filename || '')),
    size: (a, b) => (Number(b.size) || 0) - (Number(a.size) || 0)
  }[assets.sort];
  return assets.list.filter((a) => a.type === 'folder').concat(items.sort(by));
}

function renderAssetsView() {
  const filters = ASSETS_FILTERS.map(([key, label]) =>
    '<button class="btn as-filter' + (assets.filter === key ? ' active' : '') + '" data-filter="' + key + '"' +
    ' onclick="assetsSetFilter(\'' + key + '\')">' + label + '</button>').join('');
  const sorts = ASSETS_SORTS.map(([key, label]) =>
    '<option value="' + key + '"' + (assets.sort === key ? ' selected' : '') + '>' + label + '</option>').join('');
  return '<div class="as-wrap">' +
    '<div class="as-head">' +
    '<div class="as-filters">' + filters + '</div>' +
    '<div class="as-head-right"><select id="asSort" aria-label="Sort assets" onchange="assetsSetSort(this.value)">' + sorts + '</select>' +
    '<button class="btn as-icon-btn" title="Refresh" onclick="assetsRefresh()">' + icon('refresh') + '</button></div>' +
    '</div>' +
    '<div class="as-bar">' +
    '<input id="asSearch" class="as-search" placeholder="Search assets..." value="' + esc(assets.query) + '"' +
    ' onkeydown="if(event.key===\'Enter\'){event.preventDefault();assetsSearch();}">' +
    '<button class="btn" onclick="assetsSearch()">Search</button>' +
    (assets.query ? '<button class="btn" id="asClear" onclick="assetsClearSearch()">Clear</button>' : '') +
    '<button class="btn" onclick="assetsNewFolder()">' + icon('folder') + 'New Folder</button>' +
    '<button class="btn btn-primary" onclick="assetsPickUpload()">' + icon('upload') + 'Upload</button>' +
    '<input type="file" id="asUploadInput" class="hidden" onchange="assetsUpload(this)">' +
    '</div>' +
    assetsBreadcrumbHtml() +
    assetsGridHtml() +
    '</div>';
}

function assetsBreadcrumbHtml() {
  if (!assets.folder) return '';
  const parts = assets.folder.split('/').filter(Boolean);
  let html = '<div class="as-crumbs"><a class="as-crumb" onclick="assetsOpenFolder(\'\')">Assets</a>';
  parts.forEach((p, i) => {
    const to = parts.slice(0, i + 1).join('/');
    html += '<span class="as-crumb-sep">/</span>' + (i === parts.length - 1
      ? '<span class="as-crumb current">' + esc(p) + '</span>'
      : '<a class="as-crumb" onclick="assetsOpenFolder(\'' + jsArg(to) + '\')">' + esc(p) + '</a>');
  });
  return html + '</div>';
}

function assetsGridHtml() {
  if (!assets.loaded) return '<div class="as-loading"><span class="spinner"></span>Loading...</div>';
  const shown = assetsShown();
  if (!shown.length) {
    return '<div class="as-empty">' + icon('folder') + '<h3>No assets found</h3>' +
      '<p>Generated and uploaded media will appear here</p></div>';
  }
  return '<div class="as-grid">' + shown.map((a) => (a.type === 'folder' ? assetsFolderCard(a) : assetsCard(a))).join('') +
    '</div>';
}

function assetsFolderCard(f) {
  const path = jsArg(f.path || f.filename || '');
  return '<div class="as-card as-folder" role="button" tabindex="0" onclick="assetsOpenFolder(\'' + path + '\')"' +
    ' ondragover="assetsDragOver(event)" ondragleave="assetsDragLeave(event)" ondrop="assetsDrop(event,\'' + path + '\')">' +
    '<div class="as-folder-icon">' + icon('folder') + '</div>' +
    '<div class="as-name" title="' + esc(f.filename) + '">' + esc(f.filename) + '</div></div>';
}

function assetsThumbHtml(a) {
  const url = esc(a.url);
  if (a.type === 'video') return '<video src="' + url + '" muted preload="metadata"></video>';
  if (a.type === 'image') return '<img src="' + esc(a.thumb_url || a.url) + '" alt="" loading="lazy">';
  const ext = assetsExtension(a.filename);
  return '<div class="as-file-icon">' + icon(ASSETS_CODE_EXT.includes(ext) ? 'code' : 'file') +
    (ext ? '<span class="as-ext">' + esc(ext) + '</span>' : '') + '</div>';
}

function assetsCard(a) {
  const id = jsArg(a.id);
  const inChat = assetsInChat(a);
  const tags = assetsTags(a).slice(0, 3);
  const desc = assetsDescription(a).split('\n')[0];
  const stop = 'event.stopPropagation();';
  return '<div class="as-card as-asset' + (inChat ? ' selected' : '') + '" draggable="true" data-id="' + esc(a.id) + '"' +
    ' role="button" tabindex="0" onclick="assetsCardClick(event,\'' + id + '\')" ondragstart="assetsDragStart(event,\'' + id + '\')">' +
    '<div class="as-thumb">' + assetsThumbHtml(a) +
    '<span class="as-type">' + esc(a.type) + '</span>' +
    '<div class="as-actions">' +
    '<button class="as-act" title="Rename" onclick="' + stop + 'assetsRename(\'' + id + '\')">' + icon('rename') + '</button>' +
    '<button class="as-act" title="Delete" onclick="' + stop + 'assetsDelete(\'' + id + '\')">' + icon('trash') + '</button>' +
    '<button class="as-act" title="Analyze with AI" onclick="' + stop + 'assetsAnalyze(\'' + id + '\')">' + icon('brain') + '</button>' +
    '</div></div>' +
    '<div class="as-info">' +
    '<button class="btn as-use' + (inChat ? ' on' : '') + '" onclick="' + stop + 'assetsToggleChat(\'' + id + '\')">' +
    (inChat ? 'Selected' : 'Use in chat') + '</button>' +
    '<div class="as-name" title="' + esc(a.filename) + '">' + esc(a.filename) + '</div>' +
    '<div class="as-meta">' + esc(formatFileSize(a.size)) + ' \u00b7 ' + esc(timeAgo(a.created_at)) + '</div>' +
    (tags.length ? '<div class="as-tags">' + tags.map((t) => '<span class="as-tag">' + esc(t) + '</span>').join('') + '</div>' : '') +
    (desc ? '<div class="as-desc" title="AI Analysis" role="button" tabindex="0" onclick="' + stop + 'assetsShowAnalysis(\'' + id + '\')">' + esc(desc) + '</div>' : '') +
    '</div></div>';
}

// ---- browsing ----

function assetsSetFilter(key) { assets.filter = key; assetsRerender(); }
function assetsSetSort(key) { assets.sort = key; assetsRerender(); }

// Drops the listing and loads it anew (a spinner meanwhile); a reply to an
// older request is ignored.
function assetsRefresh() {
  assetsLoad();
  assets.loaded = false;
  render();
}

function assetsSearch() {
  const input = $('asSearch');
  assets.query = input ? input.value.trim() : '';
  assetsRefresh();
}

function assetsClearSearch() {
  assets.query = '';
  assetsRefresh();
}

function assetsOpenFolder(path) {
  assets.folder = String(path || '').replace(/^\/+|\/+$/g, '');
  assetsRefresh();
}

function assetsCardClick(e, id) {
  const a = assetsFind(id);
  if (!a) return;
  if (e.shiftKey) { assetsToggleChat(id); return; }
  if (a.type === 'image' || a.type === 'video') openLightbox(a.url);
  else window.open(a.url, '_blank', 'noopener');
}

function assetsToggleChat(id) {
  const a = assetsFind(id);
  if (!a) return;
  const k = state.selectedMedia.findIndex((m) => m.url === a.url);
  if (k >= 0) state.selectedMedia.splice(k, 1);
  else addSelectedMedia({ url: a.url, type: a.type, inContext: true, thumb_url: a.thumb_url || a.url });
  assetsRerender();
}

// ---- organising ----

function assetsRename(id) {
  const a = assetsFind(id);
  if (!a) return;
  kelPrompt('New filename:', a.filename, async (value) => {
    const name = String(value || '').trim();
    if (!name) return;
    try {
      await api('/api/assets/' + encodeURIComponent(id) + '/rename', { method: 'POST', body: { name: name }, silent: true });
      toast('Renamed', 'success');
      assetsLoad();
    } catch (e) { toast('Rename failed: ' + e.message, 'error'); }
  }, { title: 'Rename Asset', okText: 'Rename' });
}

function assetsDelete(id) {
  kelConfirm('Delete this asset permanently?', async () => {
    try {
      await api('/api/assets/' + encodeURIComponent(id), { method: 'DELETE', silent: true });
      toast('Asset deleted', 'success');
      assetsLoad();
    } catch (e) { toast('Delete failed: ' + e.message, 'error'); }
  }, { title: 'Delete Asset' });
}

function assetsNewFolder() {
  kelPrompt('Folder name:', '', async (value) => {
    const name = String(value || '').trim();
    if (!name) return;
    try {
      await api('/api/assets/folder', { method: 'POST', body: { name: name, folder: assets.folder || '' }, silent: true });
      toast('Folder created', 'success');
      assetsLoad();
    } catch (e) { toast('Failed: ' + e.message, 'error'); }
  }, { title: 'New Folder', okText: 'Create' });
}

function assetsDragStart(e, id) {
  e.dataTransfer.setData('text/plain', id);
  e.dataTransfer.effectAllowed = 'move';
}
function assetsDragOver(e) {
  e.preventDefault();
  e.dataTransfer.dropEffect = 'move';
  e.currentTarget.classList.add('drop');
}
function assetsDragLeave(e) {
  e.currentTarget.classList.remove('drop');
}

async function assetsDrop(e, folderPath) {
  e.preventDefault();
  e.currentTarget.classList.remove('drop');
  const id = e.dataTransfer.getData('text/plain');
  if (!id || !assetsFind(id)) return;
  try {
    await api('/api/assets/move', { method: 'POST', body: { src: id, dst: folderPath }, silent: true });
    toast('Moved', 'success');
    assetsLoad();
  } catch (err) { toast('Move failed: ' + err.message, 'error'); }
}

function assetsPickUpload() {
  const input = $('asUploadInput');
  if (input) input.click();
}

// Uploads go as multipart form data, so they bypass the JSON helper.
async function assetsUpload(input) {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  if (file.size > ASSETS_MAX_UPLOAD) { toast('File too large (max 50MB)', 'error'); return; }
  toast('Uploading...');
  const form = new FormData();
  form.append('file', file);
  const headers = {};
  const token = authToken();
  if (token) headers['Authorization'] = 'Bearer ' + token;
  try {
    const res = await fetch('/api/upload', { method: 'POST', headers: headers, body: form });
    if (res.status === 401) { dropTokenAndReload(); return; }
    if (!res.ok) throw new Error('upload failed');
    toast('Uploaded: ' + file.name, 'success');
    assetsLoad();
  } catch (e) { toast('Upload failed', 'error'); }
}

// ---- analysis ----

async function assetsAnalyze(id) {
  assetsCloseAnalysis();
  toast('Analyzing asset...');
  try {
    await api('/api/assets/' + encodeURIComponent(id) + '/analyze', { method: 'POST', body: {}, silent: true });
  } catch (e) {
    toast('Analysis failed: ' + e.message, 'error');
    return;
  }
  toast('Analysis complete', 'success');
  await assetsLoad();
  setTimeout(() => assetsShowAnalysis(id), 500);
}

function assetsShowAnalysis(id) {
  const a = assetsFind(id);
  if (!a) return;
  const desc = assetsDescription(a);
  if (!desc) { toast('No analysis data yet. Click the brain icon to analyze.'); return; }
  assetsCloseAnalysis();
  const media = a.type === 'video' ? '<video src="' + esc(a.url) + '" controls></video>'
    : a.type === 'image' ? '<img src="' + esc(a.url) + '" alt="">' : '';
  const tags = assetsTags(a);
  const box = document.createElement('div');
  box.id = 'kelAsAnalysis';
  box.className = 'as-overlay';
  box.innerHTML = '<div class="as-dialog" role="dialog">' +
    '<div class="as-dialog-head">' + icon('brain') + '<span>AI Analysis</span></div>' +
    (media ? '<div class="as-dialog-media">' + media + '</div>' : '') +
    '<div class="as-dialog-body">' +
    '<div class="as-dialog-name">' + esc(a.filename) + '</div>' +
    '<div class="as-meta">' + esc(a.type) + ' \u00b7 ' + esc(formatFileSize(a.size)) + '</div>' +
    '<div class="as-dialog-desc">' + esc(desc) + '</div>' +
    (tags.length ? '<div class="as-tags">' + tags.map((t) => '<span class="as-tag">' + esc(t) + '</span>').join('') + '</div>' : '') +
    '</div>' +
    '<div class="as-dialog-foot">' +
    '<button class="btn" onclick="assetsAnalyze(\'' + jsArg(a.id) + '\')">' + icon('brain') + 'Re-analyze</button>' +
    '<button class="btn btn-primary" onclick="assetsCloseAnalysis()">Close</button>' +
    '</div></div>';
  box.addEventListener('click', (e) => { if (e.target === box) assetsCloseAnalysis(); });
  document.body.appendChild(box);
}

function assetsCloseAnalysis() {
  const box = $('kelAsAnalysis');
  if (box) box.remove();
}

registerView('/assets', {
  title: 'Assets',
  render: renderAssetsView,
  after: () => { if (!assets.loaded && !assets.loading) assetsLoad(); }
});

Object.assign(window, { assetsAnalyze, assetsCardClick, assetsClearSearch, assetsCloseAnalysis, assetsDelete,
  assetsDragLeave, assetsDragOver, assetsDragStart, assetsDrop, assetsNewFolder, assetsOpenFolder, assetsPickUpload,
  assetsRefresh, assetsRename, assetsSearch, assetsSetFilter, assetsSetSort, assetsShowAnalysis, assetsToggleChat,
  assetsUpload });
