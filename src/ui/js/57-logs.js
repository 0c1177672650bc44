// Logs view: the server's in-memory event log, filtered by level or
// category and by a search text, refreshed every 3 seconds while shown.
const LOGS_FILTERS = ['all', 'info', 'warn', 'error', 'debug', 'chat', 'auth', 'api', 'deploy', 'assets',
  'knowledge', 'apps', 'services', 'settings', 'system'];
const LOGS_LEVEL_COLORS = { debug: 'rgba(255,255,255,0.3)', info: '#4ade80', warn: '#fbbf24', error: '#f87171' };
const LOGS_CATEGORY_COLORS = {
  chat: '#c4b5fd', node: '#38bdf8', settings: '#fbbf24', api: '#818cf8', relay: '#f472b6', system: '#94a3b8',
  error: '#f87171', deploy: '#38bdf8', knowledge: '#a78bfa', apps: '#34d399', services: '#f472b6',
  assets: '#fbbf24', db: '#818cf8', auth: '#c084fc'
};
const LOGS_REFRESH_MS = 3000;

const logsView = {
  entries: [],        // as the server sent them, newest first
  total: 0,
  filter: 'all',
  search: '',
  autoScroll: true,
  showTime: true,
  expanded: {},       // row key -> true
  timer: null,
  loaded: false
};

async function logsLoad() {
  let entries = [];
  let total = 0;
  try {
    const reply = await api('/api/logs?limit=500', { silent: true });
    if (reply && Array.isArray(reply.entries)) {
      entries = reply.entries.filter((e) => e && typeof e === 'object');
      total = Number(reply.total) || 0;
    }
  } catch (e) { /* an empty list */ }
  logsView.entries = entries;
  logsView.total = total;
  logsView.loaded = true;
  logsRefreshList();
}

// Runs while the view is shown; the first tick after leaving it stops it.
function logsStartTimer() {
  if (logsView.timer) return;
  logsView.timer = setInterval(() => {
    if (state.route !== '/logs' || !$('lgList')) {
      clearInterval(logsView.timer);
      logsView.timer = null;
      return;
    }
    logsLoad();
  }, LOGS_REFRESH_MS);
}

function logsKey(e) {
  return String(e.timestamp) + '|' + String(e.level) + '|' + String(e.category) + '|' + String(e.message);
}

function logsVisible() {
  const f = logsView.filter;
  const q = logsView.search.toLowerCase();
  // Oldest at the top, so that the newest entries arrive at the end.
  return logsView.entries.slice().reverse().filter((e) => {
    if (f !== 'all' && String(e.level) !== f && String(e.category) !== f) return false;
    if (q && !String(e.message || '').toLowerCase().includes(q) && !String(e.category || '').toLowerCase().includes(q)) return false;
    return true;
  });
}

function logsPad(n, width) { return String(n).padStart(width || 2, '0'); }

function logsClock(d) {
  return logsPad(d.getHours()) + ':' + logsPad(d.getMinutes()) + ':' + logsPad(d.getSeconds()) + '.' + logsPad(d.getMilliseconds(), 3);
}

function logsDateStamp(d) {
  return d.getFullYear() + '-' + logsPad(d.getMonth() + 1) + '-' + logsPad(d.getDate());
}

function logsHasDetails(e) {
  const d = e.details;
  if (d === null || d === undefined) return false;
  if (typeof d === 'object') return Object.keys(d).length > 0;
  return true;
}

function logsRowHtml(e) {
  const key = logsKey(e);
  const open = !!logsView.expanded[key];
  const d = new Date(Number(e.timestamp) || 0);
  const level = String(e.level || '');
  const category = String(e.category || '');
  let html = '<div class="lg-row' + (open ? ' open' : '') + '" data-key="' + esc(key) + '" role="button" tabindex="0" onclick="logsToggle(this)">' +
    '<div class="lg-line">' +
    (logsView.showTime ? '<span class="lg-time">' + esc(logsClock(d)) + '</span>' : '') +
    '<span class="lg-level" style="color:' + (LOGS_LEVEL_COLORS[level] || '#e2e2e8') + '">' + esc(level.toUpperCase()) + '</span>' +
    '<span class="lg-cat" style="color:' + (LOGS_CATEGORY_COLORS[category] || '#e2e2e8') + '">[' + esc(category) + ']</span>' +
    '<span class="lg-msg">' + esc(e.message) + '</span></div>';
  if (open) {
    html += '<div class="lg-detail">';
    if (logsHasDetails(e)) {
      let text;
      try { text = JSON.stringify(e.details, null, 2); } catch (err) { text = String(e.details); }
      html += '<pre class="lg-json">' + esc(text) + '</pre>';
    }
    html += '<div class="lg-meta">' + esc(logsDateStamp(d)) + ' ' + esc(logsClock(d)) + ' · Level: ' + esc(level) +
      ' · Category: ' + esc(category) + '</div></div>';
  }
  return html + '</div>';
}

function logsListHtml() {
  const rows = logsVisible();
  if (!rows.length) {
    let text = 'No log entries';
    if (logsView.filter !== 'all') text += ' matching filter "' + logsView.filter + '"';
    if (logsView.search) text += ' matching "' + logsView.search + '"';
    return '<div class="lg-empty">' + esc(text) + '</div>';
  }
  return rows.map(logsRowHtml).join('');
}

function logsCountsHtml() {
  const counts = { info: 0, warn: 0, error: 0, debug: 0 };
  for (const e of logsView.entries) if (counts[e.level] !== undefined) counts[e.level]++;
  return Object.keys(counts).map((k) =>
    '<span class="lg-count" data-level="' + k + '" style="color:' + LOGS_LEVEL_COLORS[k] + '">' + counts[k] + ' ' + k + '</span>').join('');
}

function logsFiltersHtml() {
  return LOGS_FILTERS.map((f) => '<button class="btn lg-filter' + (f === logsView.filter ? ' active' : '') +
    '" data-filter="' + f + '" onclick="logsSetFilter(\'' + f + '\')">' + (f === 'all' ? 'All' : f) + '</button>').join('');
}

function logsFooterText() {
  return logsView.total + ' total entries · Showing ' + logsVisible().length + ' · Auto-refreshing every 3s';
}

// Re-renders the counters, the filters, the rows and the footer; keeps the
// list at its end when it was there and Auto-scroll is on.
function logsRefreshList() {
  const list = $('lgList');
  if (!list) return;
  const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight <= 30;
  list.innerHTML = logsListHtml();
  if (logsView.autoScroll && atEnd) list.scrollTop = list.scrollHeight;
  const counts = $('lgCounts');
  if (counts) counts.innerHTML = logsCountsHtml();
  const filters = $('lgFilters');
  if (filters) filters.innerHTML = logsFiltersHtml();
  const foot = $('lgFooter');
  if (foot) foot.textContent = logsFooterText();
  list.dataset.loaded = logsView.loaded ? '1' : '';
}

function logsSetFilter(f) {
  if (!LOGS_FILTERS.includes(f)) return;
  logsView.filter = f;
  logsRefreshList();
}

function logsSearchKey(ev) {
  if (ev.key !== 'Enter') return;
  ev.preventDefault();
  logsView.search = ev.target.value.trim();
  logsRefreshList();
}

function logsToggle(row) {
  const sel = window.getSelection && window.getSelection();
  if (sel && String(sel).length && row.contains(sel.anchorNode)) return;  // selecting text, not toggling
  const key = row.dataset.key;
  if (logsView.expanded[key]) delete logsView.expanded[key];
  else logsView.expanded[key] = true;
  const list = $('lgList');
  const top = list ? list.scrollTop : 0;
  const e = logsView.entries.find((x) => logsKey(x) === key);
  if (e) row.outerHTML = logsRowHtml(e);
  if (list) list.scrollTop = top;
}

function logsSetAutoScroll(on) { logsView.autoScroll = !!on; }

function logsSetShowTime(on) {
  logsView.showTime = !!on;
  logsRefreshList();
}

function logsClear() {
  kelConfirm('Clear every log entry on the server? This cannot be undone.', logsClearNow,
    { title: 'Clear Logs', okText: 'Clear' });
}

async function logsClearNow() {
  try {
    await api('/api/logs/clear', { method: 'POST' });
  } catch (e) { return; }
  logsView.entries = [];
  logsView.total = 0;
  logsView.expanded = {};
  logsRefreshList();
}

function logsExport() {
  const blob = new Blob([JSON.stringify(logsView.entries, null, 2)], { type: 'application/json' });
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = 'kelvox-logs-' + logsDateStamp(new Date()) + '.json';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  toast('Logs exported', 'success');
}

registerView('/logs', {
  title: 'Logs',
  render: () => '<div class="lg-wrap">' +
    '<div class="lg-toolbar"><h3>System Logs</h3>' +
    '<input type="text" id="lgSearch" class="lg-search" placeholder="Search logs..." value="' + esc(logsView.search) +
    '" onkeydown="logsSearchKey(event)">' +
    '<label class="lg-check"><input type="checkbox" id="lgAutoScroll"' + (logsView.autoScroll ? ' checked' : '') +
    ' onchange="logsSetAutoScroll(this.checked)">Auto-scroll</label>' +
    '<label class="lg-check"><input type="checkbox" id="lgShowTime"' + (logsView.showTime ? ' checked' : '') +
    ' onchange="logsSetShowTime(this.checked)">Time</label>' +
    '<span class="lg-actions"><button class="btn" id="lgExport" onclick="logsExport()">Export</button>' +
    '<button class="btn" id="lgClear" onclick="logsClear()">Clear</button>' +
    '<button class="btn" id="lgRefresh" onclick="logsLoad()" title="Refresh">\u21bb</button></span></div>' +
    '<div class="lg-counts" id="lgCounts">' + logsCountsHtml() + '</div>' +
    '<div class="lg-filters" id="lgFilters">' + logsFiltersHtml() + '</div>' +
    '<div class="lg-list" id="lgList">' + logsListHtml() + '</div>' +
    '<div class="lg-footer" id="lgFooter">' + esc(logsFooterText()) + '</div></div>',
  after: () => {
    logsLoad();
    logsStartTimer();
  }
});

Object.assign(window, { logsSetFilter, logsSearchKey, logsToggle, logsSetAutoScroll, logsSetShowTime, logsClear, logsExport, logsLoad });
