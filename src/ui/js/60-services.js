// Services view: the background services as cards with start, stop, logs
// and delete, and the log panel of one service under them.
const SV_TYPES = {
  rss_feed: 'RSS Feed',
  scheduled_prompt: 'Scheduled Prompt',
  custom_script: 'Script',
  bot: 'Bot',
  custom: 'Custom'
};
const SV_LEVEL_COLORS = { info: '#4ade80', warn: '#fbbf24', error: '#f87171', debug: 'rgba(255,255,255,0.3)' };

const sv = {
  list: null,        // services of the last listing; null until loaded
  logsFor: '',       // the service whose logs the panel shows
  logs: null         // its log lines; null while loading
};

function svOnView() { return getRoute() === '/services'; }

function svState(s) { return String(s.live_status || s.status || ''); }

function svCardHtml(s) {
  const st = svState(s);
  const dot = st === 'running' ? 'sv-dot-run' : st === 'error' ? 'sv-dot-err' : 'sv-dot-idle';
  const type = String(s.type === undefined || s.type === null ? '' : s.type);
  const id = jsArg(s.id);
  return '<div class="sv-card" data-id="' + esc(s.id) + '">' +
    '<div class="sv-card-head"><span class="sv-name">' + esc(s.name) + '</span>' +
    '<span class="sv-state"><span class="sv-dot ' + dot + '"></span>' + esc(st) + '</span></div>' +
    '<div class="sv-type">' + esc(Object.prototype.hasOwnProperty.call(SV_TYPES, type) ? SV_TYPES[type] : type) + '</div>' +
    (s.description ? '<div class="sv-desc">' + esc(s.description) + '</div>' : '') +
    (s.last_run ? '<div class="sv-meta">Last run: ' + esc(timeAgo(s.last_run)) + '</div>' : '') +
    '<div class="sv-actions">' +
    (st === 'running'
      ? '<button class="btn btn-sm" onclick="svStop(\'' + id + '\')">Stop</button>'
      : '<button class="btn btn-sm btn-primary" onclick="svStart(\'' + id + '\')">Start</button>') +
    '<button class="btn btn-sm" onclick="svShowLogs(\'' + id + '\')">Logs</button>' +
    '<button class="btn btn-sm sv-danger" onclick="svDelete(\'' + id + '\')">Delete</button></div></div>';
}

function svLogTime(t) {
  let n = Number(t);
  if (!isFinite(n) || n <= 0) return '';
  if (n < 1e12) n *= 1000;
  return new Date(n).toLocaleTimeString();
}

function svLogsHtml() {
  if (!sv.logsFor) return '';
  let body;
  if (sv.logs === null) body = '<div class="sv-log-empty"><span class="spinner"></span></div>';
  else if (!sv.logs.length) body = '<div class="sv-log-empty">No logs yet</div>';
  else {
    body = sv.logs.map((l) => {
      const level = String(l.level || 'info').toLowerCase();
      const color = SV_LEVEL_COLORS[level] || 'var(--text-secondary)';
      return '<div class="sv-log-line"><span class="sv-log-time">' + esc(svLogTime(l.timestamp)) + '</span>' +
        '<span class="sv-log-level" style="color:' + color + '">' + esc(level.toUpperCase()) + '</span>' +
        '<span class="sv-log-msg">' + esc(l.message) + '</span></div>';
    }).join('');
  }
  return '<div class="sv-logs" id="svLogs"><div class="sv-logs-head"><h3>Service Logs</h3>' +
    '<button class="btn btn-sm" onclick="svCloseLogs()">Close</button></div>' +
    '<div class="sv-log-body">' + body + '</div></div>';
}

function renderServicesView() {
  let html = '<div class="sv-wrap"><div class="sv-head"><span class="sv-count">' +
    (sv.list ? sv.list.length + (sv.list.length === 1 ? ' service' : ' services') : '') + '</span>' +
    '<div class="sv-head-actions"><button class="btn btn-ghost sv-refresh" title="Refresh" onclick="svLoad()">' + icon('refresh') + '</button>' +
    '<button class="btn btn-primary" onclick="svCreate()">+ New Service</button></div></div>';
  if (!sv.list) return html + '<div class="sv-loading"><span class="spinner"></span></div></div>';
  if (!sv.list.length) {
    html += '<div class="sv-empty">' + icon('services', 'sv-empty-icon') + '<h3>No services yet</h3>' +
      '<p>Ask the AI to create a service, or create one manually. Services run background tasks like RSS feeds, bots, and scheduled prompts.</p></div>';
  } else {
    html += '<div class="sv-grid">' + sv.list.map(svCardHtml).join('') + '</div>';
  }
  return html + svLogsHtml() + '</div>';
}

function svPaint() {
  const el = $('kelView');
  if (!el || !svOnView()) return;
  el.innerHTML = renderServicesView();
}

async function svLoad() {
  let list = [];
  try {
    const reply = await api('/api/services', { silent: true });
    if (reply && Array.isArray(reply.services)) list = reply.services.filter((s) => s && typeof s === 'object');
  } catch (e) { /* shown as an empty list */ }
  sv.list = list;
  svPaint();
}

function svFail(prefix, e) { toast(prefix + ((e && e.message) || e), 'error'); }

async function svPost(id, action, done) {
  try {
    await api('/api/services/' + encodeURIComponent(id) + '/' + action, { method: 'POST', body: {}, silent: true });
  } catch (e) { svFail('Failed: ', e); return; }
  toast(done, 'success');
  svLoad();
}

function svStart(id) { return svPost(id, 'start', 'Service started'); }
function svStop(id) { return svPost(id, 'stop', 'Service stopped'); }

function svDelete(id) {
  kelConfirm('Delete this service?', async () => {
    try {
      await api('/api/services/' + encodeURIComponent(id), { method: 'DELETE', silent: true });
    } catch (e) { svFail('Delete failed: ', e); return; }
    toast('Service deleted', 'success');
    if (sv.logsFor === id) svCloseLogs();
    svLoad();
  }, { title: 'Delete Service' });
}

function svCreate() {
  kelPrompt('Service name:', '', async (value) => {
    const name = String(value || '').trim();
    if (!name) return;
    try {
      await api('/api/services', { method: 'POST', body: { name: name, type: 'custom' }, silent: true });
    } catch (e) { svFail('Failed: ', e); return; }
    toast('Service created', 'success');
    svLoad();
  }, { title: 'New Service', okText: 'Create' });
}

async function svShowLogs(id) {
  sv.logsFor = String(id);
  sv.logs = null;
  svPaint();
  let logs = [];
  try {
    const reply = await api('/api/services/' + encodeURIComponent(id) + '/logs', { silent: true });
    if (reply && Array.isArray(reply.logs)) logs = reply.logs.filter((l) => l && typeof l === 'object');
  } catch (e) { /* shown as no logs */ }
  if (sv.logsFor !== String(id)) return;
  sv.logs = logs;
  svPaint();
  const panel = $('svLogs');
  if (panel && panel.scrollIntoView) panel.scrollIntoView({ block: 'nearest' });
}

function svCloseLogs() {
  sv.logsFor = '';
  sv.logs = null;
  svPaint();
}

registerView('/services', { title: 'Services', render: renderServicesView, after: svLoad });

Object.assign(window, { svCloseLogs, svCreate, svDelete, svLoad, svShowLogs, svStart, svStop });
