// Usage view: token usage over a chosen period (cards, a line chart per UTC
// day, the bars of the last 14 days, the newest records) and the tool calls
// of this page's chat.
const USAGE_RANGES = [
  ['Last Hour', 'hours=1'], ['6 Hours', 'hours=6'], ['12 Hours', 'hours=12'], ['24 Hours', 'hours=24'],
  ['3 Days', 'days=3'], ['Week', 'days=7'], ['2 Weeks', 'days=14'], ['Month', 'days=30'],
  ['3 Months', 'days=90'], ['6 Months', 'days=180'], ['Year', 'days=365'], ['All Time', 'days=0']
];

const usageView = {
  range: 'days=30',
  records: [],
  loaded: false,     // fetched once on first show, again on every range change
  shown: '',         // the range of the records held
  seq: 0             // the newest request; older replies are dropped
};

function usageInt(v) {
  const n = Number(v);
  return isFinite(n) ? n : 0;
}

async function usageLoad() {
  const seq = ++usageView.seq;
  let list = [];
  try {
    const reply = await api('/api/usage/history?' + usageView.range, { silent: true });
    if (Array.isArray(reply)) list = reply.filter((r) => r && typeof r === 'object');
  } catch (e) { /* an empty history */ }
  if (seq !== usageView.seq) return;
  usageView.records = list;
  usageView.loaded = true;
  usageView.shown = usageView.range;
  usageRefresh();
}

function usageSetRange(query) {
  usageView.range = query;
  usageRefresh();
  usageLoad();
}

function usageRefresh() {
  const el = $('usBody');
  if (el) {
    el.innerHTML = usageBodyHtml();
    el.dataset.loaded = usageView.loaded ? usageView.shown : '';
  }
  const ranges = $('usRanges');
  if (ranges) ranges.innerHTML = usageRangesHtml();
}

function usageRangesHtml() {
  return USAGE_RANGES.map(([label, query]) =>
    '<button class="btn us-range' + (query === usageView.range ? ' active' : '') + '" data-range="' + esc(query) +
    '" onclick="usageSetRange(\'' + jsArg(query) + '\')">' + esc(label) + '</button>').join('');
}

// Sums per UTC day, sorted by day: [{ day: 'YYYY-MM-DD', input, output }].
function usageDaily(records) {
  const byDay = {};
  for (const r of records) {
    const t = usageInt(r.timestamp);
    const d = new Date(t * 1000);
    if (isNaN(d.getTime())) continue;
    const day = d.toISOString().slice(0, 10);
    const e = byDay[day] || (byDay[day] = { day: day, input: 0, output: 0 });
    e.input += usageInt(r.prompt_tokens);
    e.output += usageInt(r.completion_tokens);
  }
  return Object.keys(byDay).sort().map((k) => byDay[k]);
}

// Five horizontal lines at quarters of `top`, labelled at the left.
function usageGridSvg(top, plotTop, plotHeight) {
  let s = '';
  for (let i = 0; i <= 4; i++) {
    const y = plotTop + plotHeight - plotHeight * i / 4;
    s += '<line class="us-grid" x1="40" x2="660" y1="' + y + '" y2="' + y + '"/>' +
      '<text class="us-axis" x="34" y="' + (y + 3) + '" text-anchor="end">' + esc(fmtNum(Math.round(top * i / 4))) + '</text>';
  }
  return s;
}

function usageLineChartSvg(days) {
  // One day is drawn twice so that it spans the width as a flat line.
  const pts = days.length === 1 ? [days[0], days[0]] : days;
  const n = pts.length;
  const top = Math.max(1, ...pts.map((d) => Math.max(d.input, d.output)));
  const x = (k) => 40 + k * 620 / (n - 1);
  const y = (v) => 40 + 120 - 120 * v / top;
  const line = (key) => pts.map((d, k) => x(k).toFixed(1) + ',' + y(d[key]).toFixed(1)).join(' ');
  const every = Math.max(1, Math.floor(n / 7));
  let labels = '';
  for (let k = 0; k < n; k += every) {
    labels += '<text class="us-axis" x="' + x(k).toFixed(1) + '" y="180" text-anchor="middle">' + esc(pts[k].day.slice(5)) + '</text>';
  }
  return '<svg class="us-chart" id="usLineChart" viewBox="0 0 700 200" preserveAspectRatio="xMidYMid meet">' +
    usageGridSvg(top, 40, 120) + labels +
    '<polyline class="us-line-in" points="' + line('input') + '" fill="none" stroke="#7c3aed" stroke-width="2"/>' +
    '<polyline class="us-line-out" points="' + line('output') + '" fill="none" stroke="#a855f7" stroke-width="2" stroke-dasharray="4 3"/>' +
    '</svg>' +
    '<div class="us-legend"><span><i class="us-key" style="background:#7c3aed"></i>Input</span>' +
    '<span><i class="us-key us-key-dash"></i>Output</span></div>';
}

function usageBarChartSvg(allDays) {
  const days = allDays.slice(-14);
  const n = days.length;
  const top = Math.max(1, ...days.map((d) => d.input + d.output));
  const slot = 620 / n;
  const w = Math.min(24, 0.6 * 620 / n);
  const h = (v) => 100 * v / top;
  let bars = '';
  days.forEach((d, k) => {
    const cx = 40 + k * slot + slot / 2;
    const x = (cx - w / 2).toFixed(1);
    const hIn = h(d.input);
    const hOut = h(d.output);
    bars += '<rect class="us-bar-in" x="' + x + '" y="' + (140 - hIn).toFixed(1) + '" width="' + w.toFixed(1) +
      '" height="' + hIn.toFixed(1) + '" rx="2" fill="#7c3aed" opacity="0.8"><title>' + esc(d.day + ' input ' + d.input) + '</title></rect>' +
      '<rect class="us-bar-out" x="' + x + '" y="' + (140 - hIn - hOut).toFixed(1) + '" width="' + w.toFixed(1) +
      '" height="' + hOut.toFixed(1) + '" rx="2" fill="#a855f7" opacity="0.6"><title>' + esc(d.day + ' output ' + d.output) + '</title></rect>' +
      '<text class="us-axis" x="' + cx.toFixed(1) + '" y="158" text-anchor="middle">' + Number(d.day.slice(8)) + '</text>';
  });
  return '<svg class="us-chart" id="usBarChart" viewBox="0 0 700 180" preserveAspectRatio="xMidYMid meet">' +
    usageGridSvg(top, 40, 100) + bars + '</svg>';
}

function usageJsonCut(v) {
  if (v === null || v === undefined) return '';
  let s;
  try { s = typeof v === 'string' ? v : JSON.stringify(v); } catch (e) { s = String(v); }
  if (s === undefined) return '';
  return s.length > 120 ? s.slice(0, 120) + '...' : s;
}

function usageToolsHtml() {
  const log = Array.isArray(state.toolLog) ? state.toolLog : [];
  let rows = '';
  const shown = log.slice(-100).reverse();
  for (const t of shown) {
    const time = t.time ? String(t.time).slice(0, 19).replace('T', ' ') : '';
    const status = !t.done ? ['...', 'us-run'] : (t.success === false ? ['Fail', 'us-fail'] : ['OK', 'us-ok']);
    rows += '<div class="us-tool">' +
      '<div class="us-tool-head"><span class="us-tool-name">' + esc(t.name) + '</span>' +
      '<span class="us-muted">' + esc(time) + '</span>' +
      (t.done && Number(t.duration) > 0 ? '<span class="us-muted">' + esc(Math.round(Number(t.duration))) + 'ms</span>' : '') +
      '<span class="us-status ' + status[1] + '">' + status[0] + '</span></div>' +
      '<div class="us-tool-args">' + esc(usageJsonCut(t.args)) + '</div>' +
      (t.done ? '<div class="us-tool-result">' + esc(usageJsonCut(t.result)) + '</div>' : '') +
      '</div>';
  }
  return '<div class="us-panel"><div class="us-panel-head"><h3>Tool Usage</h3><span class="us-muted" id="usToolCount">' +
    log.length + ' calls</span></div>' +
    (log.length ? '<div class="us-tools" id="usTools">' + rows + '</div>'
      : '<div class="us-empty">No tool calls yet — send a message in agent mode to see tool usage here</div>') + '</div>';
}

function usageRecentHtml(records) {
  const list = records.slice().sort((a, b) => usageInt(b.timestamp) - usageInt(a.timestamp)).slice(0, 50);
  let rows = '';
  for (const r of list) {
    const model = String(r.model || '');
    rows += '<tr><td>' + esc(fmtDate(usageInt(r.timestamp))) + '</td><td>' + esc(fmtTime(usageInt(r.timestamp))) + '</td>' +
      '<td title="' + esc(model) + '">' + esc(model.split('-').slice(0, 3).join('-')) + '</td>' +
      '<td class="us-num">' + esc(usageInt(r.prompt_tokens).toLocaleString()) + '</td>' +
      '<td class="us-num">' + esc(usageInt(r.completion_tokens).toLocaleString()) + '</td></tr>';
  }
  return '<div class="us-panel"><div class="us-panel-head"><h3>Recent Usage</h3></div>' +
    '<div class="us-table-wrap"><table class="us-table" id="usRecent"><thead><tr><th>Date</th><th>Time</th><th>Model</th>' +
    '<th class="us-num">Input Tokens</th><th class="us-num">Output Tokens</th></tr></thead><tbody>' + rows +
    '</tbody></table></div></div>';
}

function usageBodyHtml() {
  const records = usageView.records;
  let input = 0;
  let output = 0;
  for (const r of records) { input += usageInt(r.prompt_tokens); output += usageInt(r.completion_tokens); }
  const card = (label, value, id) => '<div class="us-card"><div class="us-card-label">' + esc(label) + '</div>' +
    '<div class="us-card-value" id="' + id + '">' + esc(value) + '</div></div>';
  let html = '<div class="us-cards">' + card('Input Tokens', fmtNum(input), 'usInput') +
    card('Output Tokens', fmtNum(output), 'usOutput') + card('Total Tokens', fmtNum(input + output), 'usTotal') +
    card('Requests', String(records.length), 'usRequests') + '</div>';
  const days = usageDaily(records);
  html += '<div class="us-panel"><div class="us-panel-head"><h3>Usage Over Time</h3></div>' +
    (days.length ? usageLineChartSvg(days) : '<div class="us-empty">No usage data yet</div>') + '</div>';
  if (days.length) html += '<div class="us-panel"><div class="us-panel-head"><h3>Daily Breakdown</h3></div>' + usageBarChartSvg(days) + '</div>';
  html += usageToolsHtml();
  if (records.length) html += usageRecentHtml(records);
  return html;
}

registerView('/usage', {
  title: 'Usage',
  render: () => '<div class="us-wrap"><div class="us-ranges" id="usRanges">' + usageRangesHtml() + '</div>' +
    '<div id="usBody" data-loaded="' + esc(usageView.loaded ? usageView.shown : '') + '">' + usageBodyHtml() + '</div></div>',
  after: () => { if (!usageView.loaded) usageLoad(); }
});

Object.assign(window, { usageSetRange });
