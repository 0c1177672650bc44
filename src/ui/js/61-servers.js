// Servers view ("VPS Management"): the Vultr account, this node, the Vultr
// instances with the deploy dialog, and the peer nodes with add, test and
// remove. Every text from the provider or a peer is shown as text.
const VPS_CONFIGS = [
  { value: 'agent-only', title: 'ZazuvizoDE Client Only', text: 'Minimal install with the ZazuvizoDE agent pre-configured.',
    tags: ['Ubuntu 24.04', 'kelvox'] },
  { value: 'lamp-stack', title: 'Full LAMP Stack', text: 'Web development environment with ZazuvizoDE client pre-installed.',
    tags: ['Ubuntu 24.04', 'Apache2', 'MariaDB', 'PHP 8.3', 'Redis', 'kelvox'] },
  { value: 'blank', title: 'Blank Server', text: 'Clean Ubuntu 24.04 image. Configure it yourself.', tags: ['Ubuntu 24.04'] }
];
// Region id -> country code of its flag.
const VPS_REGION_COUNTRIES = {
  ewr: 'US', lax: 'US', ord: 'US', dfw: 'US', atl: 'US', sea: 'US', mia: 'US', sjc: 'US', hnl: 'US',
  ams: 'NL', lhr: 'GB', fra: 'DE', cdg: 'FR', sgp: 'SG', nrt: 'JP', icn: 'KR', syd: 'AU', mel: 'AU',
  yto: 'CA', sao: 'BR', mex: 'MX', waw: 'PL', mad: 'ES', sto: 'SE', del: 'IN', blr: 'IN', bom: 'IN',
  jnb: 'ZA', tlv: 'IL'
};
const VPS_CONSOLE_URL = 'https://my.vultr.com/';
const VPS_BILLING_URL = 'https://my.vultr.com/billing/';
const VPS_TOPUP_URL = 'https://my.vultr.com/billing/#billingcredit';
const VPS_NODE_STATES = {
  connected: ['connected', 'vps-dot-green'],
  testing: ['testing...', 'vps-dot-testing'],
  auth_failed: ['auth failed', 'vps-dot-amber'],
  provisioning: ['provisioning', 'vps-dot-red'],
  not_kelvox: ['not kelvox', 'vps-dot-red']
};

const vps = {
  hasKey: false,
  account: null,       // the last account reply, kept for the deploy dialog
  nodes: null,         // null while loading
  nodesFailed: false,
  instances: null,     // null while loading
  instancesError: '',
  dep: null            // the deploy dialog's state while it is open
};

function vpsOnView() { return getRoute() === '/servers'; }
function vpsNum(v) {
  if (v === null || v === undefined || v === '' || typeof v === 'boolean') return null;
  const n = Number(v);
  return isFinite(n) ? n : null;
}
function vpsText(v, fallback) {
  return v === null || v === undefined || v === '' ? fallback : String(v);
}
function vpsFlag(region) {
  const cc = VPS_REGION_COUNTRIES[String(region)];
  if (!cc) return '\u{1F310}';
  return String.fromCodePoint(...Array.from(cc).map((c) => 0x1F1E6 + c.charCodeAt(0) - 65));
}
function vpsLink(href, label) {
  return '<a class="btn btn-sm" href="' + esc(href) + '" target="_blank" rel="noopener noreferrer">' + esc(label) + '</a>';
}
function vpsFail(prefix, e) { toast(prefix + ((e && e.message) || e), 'error'); }

// ---- the page ----

function renderServersView() {
  return '<div class="vps-wrap">' +
    '<div class="vps-head"><button class="btn" id="vpsAddNode" onclick="vpsOpenAddNode()">+ Add Node</button>' +
    '<button class="btn btn-primary' + (vps.hasKey ? '' : ' vps-off') + '" id="vpsDeployBtn" onclick="vpsOpenDeploy()">Deploy Instance</button></div>' +
    '<section class="vps-section"><h3>Vultr Account</h3><div id="vpsAccount">' + vpsAccountLoadingHtml() + '</div></section>' +
    '<section class="vps-section"><h3>This Node</h3><div id="vpsLocal">' + vpsLocalHtml() + '</div></section>' +
    '<section class="vps-section"><h3>Vultr Instances</h3><div id="vpsInstances">' + vpsInstancesHtml() + '</div></section>' +
    '<section class="vps-section"><h3>Connected Nodes</h3><div id="vpsNodes">' + vpsNodesHtml() + '</div></section>' +
    '</div>';
}

function vpsPaint(id, html) {
  const el = $(id);
  if (el && vpsOnView()) el.innerHTML = html;
}

function vpsAccountLoadingHtml() { return '<div class="vps-loading"><span class="spinner"></span></div>'; }

function vpsLocalHtml() {
  const s = state.status || {};
  return '<div class="vps-grid"><div class="vps-card"><div class="vps-card-head"><span class="vps-name">Local</span>' +
    '<span class="vps-state"><span class="vps-dot vps-dot-green"></span>running</span></div>' +
    '<div class="vps-rows"><div>Workspace: <span class="vps-val">' + esc(vpsText(s.workspace, '--')) + '</span></div>' +
    '<div>Model: <span class="vps-val">' + esc(vpsText(s.model || state.model, '--')) + '</span></div>' +
    '<div>Port: <span class="vps-val">' + esc(vpsText(s.port, '--')) + '</span></div></div></div></div>';
}

function afterServersView() {
  vpsLoadKey();
  vpsLoadNodes();
}

// Without a key there is nothing to ask the provider: the instance list is
// empty (its empty text says to add one).
async function vpsLoadKey() {
  let known = false;
  try {
    const r = await api('/api/vultr/key/status', { silent: true });
    known = !!r && typeof r.configured === 'boolean';
    vps.hasKey = !!(r && r.configured === true);
  } catch (e) { /* the account panel still says what it can */ }
  const btn = $('vpsDeployBtn');
  if (btn) btn.classList.toggle('vps-off', !vps.hasKey);
  vpsLoadAccount();
  if (known && !vps.hasKey) {
    vps.instances = [];
    vps.instancesError = '';
    vpsPaint('vpsInstances', vpsInstancesHtml());
  } else {
    vpsLoadInstances();
  }
}

// ---- account ----

// The parts of an account reply: the account object (also when given one
// level higher), the month's bandwidth and the pending charges.
function vpsAccountParts(reply) {
  const r = isPlainObject(reply) ? reply : {};
  let acct = isPlainObject(r.account) ? r.account : {};
  if (isPlainObject(acct.account) && !('balance' in acct) && !('name' in acct)) acct = acct.account;
  const bw = isPlainObject(r.bandwidth) && isPlainObject(r.bandwidth.bandwidth) ? r.bandwidth.bandwidth : {};
  const month = isPlainObject(bw.current_month_to_date) ? bw.current_month_to_date
    : (isPlainObject(bw.currentMonthToDate) ? bw.currentMonthToDate : null);
  const pc = isPlainObject(r.pending_charges) ? r.pending_charges.pending_charges : null;
  return { acct: acct, month: month, charges: Array.isArray(pc) ? pc : [] };
}

function vpsMoney(n) { return '$' + n.toFixed(2); }
function vpsBalanceClass(b) { return b >= 0 ? 'vps-green' : (b > -10 ? 'vps-amber' : 'vps-red'); }

function vpsBalanceHtml(acct) {
  const balance = vpsNum(acct.balance);
  const pending = vpsNum(acct.pending_charges);
  return '<span class="vps-big ' + (balance === null ? '' : vpsBalanceClass(balance)) + '" id="vpsBalance">' +
    (balance === null ? '\u2014' : esc(vpsMoney(balance))) + '</span>' +
    (pending === null ? '' : '<span class="vps-sub" id="vpsPending">Pending: ' + esc(vpsMoney(pending)) + '</span>');
}

function vpsAccountHtml(reply) {
  const p = vpsAccountParts(reply);
  let cards = '<div class="vps-stat"><div class="vps-stat-label">Balance</div>' + vpsBalanceHtml(p.acct) + '</div>' +
    '<div class="vps-stat"><div class="vps-stat-label">Account</div><span class="vps-val vps-strong">' +
    esc(vpsText(p.acct.name, '\u2014')) + '</span><span class="vps-sub">' + esc(vpsText(p.acct.email, '\u2014')) + '</span></div>';
  const m = p.month || {};
  const gbIn = vpsNum(m.gb_in);
  const gbOut = vpsNum(m.gb_out);
  const count = vpsNum(m.total_instance_count !== undefined ? m.total_instance_count : m.totalInstanceCount);
  if (gbIn !== null || gbOut !== null || count !== null) {
    cards += '<div class="vps-stat"><div class="vps-stat-label">Bandwidth (this month)</div><div class="vps-bw">' +
      (gbIn === null ? '' : '<span><b>' + esc(gbIn.toFixed(1)) + '</b> GB In</span>') +
      (gbOut === null ? '' : '<span><b>' + esc(gbOut.toFixed(1)) + '</b> GB Out</span>') +
      (count === null ? '' : '<span><b>' + esc(count) + '</b> Instances</span>') + '</div></div>';
  }
  if (p.charges.length) {
    cards += '<div class="vps-stat"><div class="vps-stat-label">Billing Lines</div><span class="vps-big">' + p.charges.length +
      '</span><span class="vps-sub">pending charges</span></div>';
  }
  return '<div class="vps-stats">' + cards + '</div><div class="vps-links">' + vpsLink(VPS_CONSOLE_URL, 'Vultr Console') +
    vpsLink(VPS_BILLING_URL, 'Billing') + vpsLink(VPS_TOPUP_URL, 'Top Up') + '</div>';
}

async function vpsLoadAccount() {
  if (!vps.hasKey) {
    vpsPaint('vpsAccount', '<div class="vps-note">Add your Vultr API key in Settings to load balance, billing, and bandwidth.</div>');
    return;
  }
  try {
    vps.account = await api('/api/vultr/account', { silent: true });
  } catch (e) {
    vpsPaint('vpsAccount', '<div class="vps-note vps-error">' +
      esc(((e && e.message) || 'Could not load Vultr account') + ' \u2014 check your Vultr API key in Settings.') + '</div>');
    return;
  }
  vpsPaint('vpsAccount', vpsAccountHtml(vps.account));
}

// ---- instances ----

function vpsInstanceHtml(v) {
  const up = v.status === 'active' || v.power_status === 'running';
  const ip = v.main_ip && v.main_ip !== '0.0.0.0' ? String(v.main_ip) : '';
  const ram = vpsNum(v.ram);
  return '<div class="vps-card vps-instance" data-id="' + esc(v.id) + '"><div class="vps-card-head">' +
    '<span class="vps-name">' + esc(v.label || v.hostname || 'Instance') + '</span>' +
    '<span class="vps-state"><span class="vps-dot ' + (up ? 'vps-dot-green' : 'vps-dot-red') + '"></span>' +
    esc(vpsText(v.status, 'unknown')) + '</span></div><div class="vps-rows">' +
    '<div>IP: <span class="vps-val">' + esc(ip || 'Provisioning...') + '</span></div>' +
    '<div>Region: <span class="vps-val">' + esc(vpsText(v.region, '--')) + '</span></div>' +
    '<div>Plan: <span class="vps-val">' + esc(vpsText(v.plan, '--')) + '</span></div>' +
    '<div>OS: <span class="vps-val">' + esc(vpsText(v.os, '--')) + '</span></div>' +
    '<div>RAM: <span class="vps-val">' + (ram === null ? '--' : esc(Math.round(ram / 1024) + ' GB')) + '</span></div>' +
    '<div>vCPUs: <span class="vps-val">' + esc(vpsText(v.vcpu_count, '--')) + '</span></div></div>' +
    '<div class="vps-actions">' + (ip ? vpsLink('http://' + ip, 'Open') : '') +
    '<button class="btn btn-sm vps-danger" onclick="vpsDestroy(\'' + jsArg(v.id) + '\')">Destroy</button></div></div>';
}

function vpsInstancesHtml() {
  if (vps.instances === null && !vps.instancesError) return '<div class="vps-loading"><span class="spinner"></span></div>';
  if (vps.instancesError) return '<div class="vps-note vps-error">' + esc(vps.instancesError) + '</div>';
  if (!vps.instances.length) {
    return '<div class="vps-empty"><h4>No Vultr instances</h4><p>Add your Vultr API key in Settings, then deploy instances here.</p></div>';
  }
  return '<div class="vps-grid">' + vps.instances.map(vpsInstanceHtml).join('') + '</div>';
}

async function vpsLoadInstances() {
  try {
    const r = await api('/api/vultr/instances', { silent: true });
    vps.instances = r && Array.isArray(r.instances) ? r.instances.filter(isPlainObject) : [];
    vps.instancesError = '';
  } catch (e) {
    vps.instances = [];
    vps.instancesError = (e && e.message) || 'Failed to load instances. Check your Vultr API key in Settings.';
  }
  vpsPaint('vpsInstances', vpsInstancesHtml());
}

function vpsDestroy(id) {
  kelConfirm('Destroy this Vultr instance? This cannot be undone.', async () => {
    try {
      await api('/api/vultr/instances/' + encodeURIComponent(id), { method: 'DELETE', silent: true });
    } catch (e) { vpsFail('Failed: ', e); return; }
    toast('Instance destroyed', 'success');
    vpsLoadInstances();
    vpsLoadNodes();
  }, { title: 'Destroy Instance', okText: 'Destroy' });
}

// ---- nodes ----

function vpsNodeHtml(n) {
  const st = VPS_NODE_STATES[n.status] || ['unreachable', 'vps-dot-red'];
  const id = jsArg(n.id);
  const latency = vpsNum(n.latency_ms);
  const known = (v) => v !== null && v !== undefined && v !== '';
  const row = (label, value) => known(value) ? '<div>' + label + ': <span class="vps-val">' + esc(value) + '</span></div>' : '';
  return '<div class="vps-card vps-node" data-id="' + esc(n.id) + '"><div class="vps-card-head">' +
    '<span class="vps-name">' + esc(n.label || n.ip || '') + '</span>' +
    '<span class="vps-state"><span class="vps-dot ' + st[1] + '"></span>' + esc(st[0]) + '</span></div><div class="vps-rows">' +
    row('Host', n.ip) + row('Port', known(n.port) ? n.port : 8080) +
    (latency !== null && (latency > 0 || n.status === 'connected')
      ? '<div>Latency: <span class="vps-val ' + (latency > 500 ? 'vps-amber' : 'vps-green') + '">' + esc(latency + 'ms') + '</span></div>' : '') +
    row('Version', n.version) + row('Workspace', n.workspace) + row('User', n.username) + row('Vultr', n.vultr_instance_id) +
    '</div><div class="vps-actions">' +
    '<button class="btn btn-sm" onclick="vpsTestNode(this,\'' + id + '\')">Test</button>' +
    (n.status === 'connected' ? '<button class="btn btn-sm" onclick="vpsRemoteUi(\'' + id + '\')">Remote UI</button>' : '') +
    (n.is_relay ? '' : vpsLink(vpsNodeUrl(n), 'Open')) +
    '<button class="btn btn-sm vps-danger" onclick="vpsRemoveNode(\'' + id + '\')">Remove</button></div></div>';
}

// The node's own page; a host given with its scheme keeps it.
function vpsNodeUrl(n) {
  const host = String(n.ip || '');
  const port = n.port === null || n.port === undefined || n.port === '' ? 8080 : n.port;
  return (/^https?:\/\//i.test(host) ? host.replace(/\/+$/, '') : 'http://' + host) + ':' + port;
}

function vpsNodesHtml() {
  if (vps.nodesFailed) return '<div class="vps-note vps-error">Could not load nodes</div>';
  if (vps.nodes === null) return '<div class="vps-loading"><span class="spinner"></span></div>';
  if (!vps.nodes.length) {
    return '<div class="vps-empty"><h4>No connected nodes</h4><p>Add nodes via host address to manage them from here.</p></div>';
  }
  return '<div class="vps-grid">' + vps.nodes.map(vpsNodeHtml).join('') + '</div>';
}

async function vpsLoadNodes() {
  try {
    const r = await api('/api/nodes', { silent: true });
    vps.nodes = r && Array.isArray(r.nodes) ? r.nodes.filter((n) => isPlainObject(n) && n.id !== undefined) : [];
    vps.nodesFailed = false;
  } catch (e) {
    vps.nodesFailed = true;
  }
  vpsPaint('vpsNodes', vpsNodesHtml());
}

async function vpsTestNode(btn, id) {
  if (btn) { btn.disabled = true; btn.textContent = 'Testing...'; }
  let r;
  try {
    r = await api('/api/nodes/' + encodeURIComponent(id) + '/test', { method: 'POST', body: {}, silent: true });
  } catch (e) {
    vpsFail('Test failed: ', e);
    if (btn) { btn.disabled = false; btn.textContent = 'Test'; }
    return;
  }
  const latency = r ? vpsNum(r.latency_ms) : null;
  const status = String((r && r.status) || 'unknown');
  toast('Node ' + status + (latency === null ? '' : ' (' + latency + 'ms)'), status === 'connected' ? 'success' : 'info');
  vpsLoadNodes();
}

function vpsRemoteUi(id) {
  const n = (vps.nodes || []).find((x) => String(x.id) === id);
  if (!n) return;
  if (!state.nodes.some((x) => String(x.id) === id)) state.nodes = state.nodes.concat([n]);
  openRemoteUi(id);
}

function vpsRemoveNode(id) {
  const n = (vps.nodes || []).find((x) => String(x.id) === id) || {};
  kelConfirm('Remove node "' + String(n.label || n.ip || id) + '"?', async () => {
    try {
      await api('/api/nodes/' + encodeURIComponent(id), { method: 'DELETE', silent: true });
    } catch (e) { vpsFail('Failed: ', e); return; }
    toast('Node removed', 'success');
    vpsLoadNodes();
    loadNodes();
  }, { title: 'Remove Node', okText: 'Remove' });
}

// ---- dialogs ----

// A dialog in the shell's frame; Cancel, Escape and a click outside close it.
function vpsOpenDialog(boxClass, title, bodyHtml, footHtml) {
  const root = $('kelModal');
  root.innerHTML = '<div class="modal-backdrop show" id="kelModalBackdrop"><div class="modal-box ' + boxClass + '" role="dialog">' +
    '<div class="modal-head">' + esc(title) + '</div><div class="modal-body vps-dialog-body" id="vpsDialogBody">' + bodyHtml + '</div>' +
    '<div class="modal-foot">' + footHtml + '</div></div></div>';
  const backdrop = $('kelModalBackdrop');
  backdrop.addEventListener('click', (e) => { if (e.target === backdrop) vpsCloseDialog(); });
}

function vpsCloseDialog() {
  vps.dep = null;
  $('kelModal').innerHTML = '';
}

function vpsOpenAddNode() {
  const field = (label, input, hint) => '<label class="vps-field"><span>' + label + '</span>' + input +
    (hint ? '<small>' + hint + '</small>' : '') + '</label>';
  vpsOpenDialog('vps-node-box', 'Add Node',
    '<div class="vps-group">Connection</div>' +
    field('Label', '<input id="vpsNodeLabel" placeholder="my-server" autocomplete="off">') +
    field('Host *', '<input id="vpsNodeHost" placeholder="203.0.113.10 or node.example.com" autocomplete="off">',
      'A bare host name or IP address, or one with https:// to force TLS.') +
    field('Port', '<input id="vpsNodePort" value="8080" inputmode="numeric" autocomplete="off">',
      '8080 for an instance reached directly; 80 or 443 for one behind Apache or nginx (redirects are followed).') +
    '<div class="vps-group">Authentication</div>' +
    field('Username <i>(optional, for display only)</i>', '<input id="vpsNodeUser" placeholder="admin" autocomplete="off">') +
    field('Admin token', '<input id="vpsNodeToken" type="password" placeholder="paste token from the target node" autocomplete="new-password">',
      'Sent to the node as the header <code>Authorization: Bearer &lt;token&gt;</code>.'),
    '<button class="btn" id="kelModalCancel">Cancel</button><button class="btn btn-primary" id="vpsAddNodeOk">Add Node</button>');
  $('kelModalCancel').onclick = vpsCloseDialog;
  $('vpsAddNodeOk').onclick = vpsAddNode;
  for (const id of ['vpsNodeLabel', 'vpsNodeHost', 'vpsNodePort', 'vpsNodeUser', 'vpsNodeToken']) {
    $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); vpsAddNode(); } });
  }
  setTimeout(() => { const h = $('vpsNodeHost'); if (h) h.focus(); }, 10);
}

async function vpsAddNode() {
  const btn = $('vpsAddNodeOk');
  if (!btn || btn.disabled) return;
  const host = $('vpsNodeHost').value.trim();
  if (!host) { toast('Host is required', 'error'); return; }
  const port = parseInt($('vpsNodePort').value, 10);
  const body = { ip: host, port: isNaN(port) ? 8080 : port, label: $('vpsNodeLabel').value.trim() || host };
  const user = $('vpsNodeUser').value.trim();
  const token = $('vpsNodeToken').value;
  if (user) body.username = user;
  if (token) body.password = token;
  btn.disabled = true;
  btn.textContent = 'Testing connection...';
  try {
    await api('/api/nodes', { method: 'POST', body: body, silent: true });
  } catch (e) {
    vpsFail('Failed: ', e);
    btn.disabled = false;
    btn.textContent = 'Add Node';
    return;
  }
  toast('Node added \u2014 connection test in progress', 'success');
  vpsCloseDialog();
  vpsLoadNodes();
  loadNodes();
}

// ---- deploy dialog ----

function vpsOpenDeploy() {
  if (!vps.hasKey) { toast('Set your Vultr API key in Settings first', 'error'); return; }
  vps.dep = { plan: '', region: 'ewr', config: 'agent-only', label: '', plans: null, regions: null, os: null,
    account: vps.account, deploying: false };
  vpsOpenDialog('vps-deploy-box', 'Deploy VPS Instance', '',
    '<button class="btn" id="kelModalCancel">Cancel</button><button class="btn btn-primary" id="vpsDeployOk" disabled>Deploy Instance</button>');
  $('kelModalCancel').onclick = vpsCloseDialog;
  $('vpsDeployOk').onclick = vpsDeploy;
  vpsPaintDeploy();
  const dep = vps.dep;
  const fetchList = async (path, key) => {
    let list = [];
    try {
      const r = await api(path, { silent: true });
      if (r && Array.isArray(r[key])) list = r[key].filter(isPlainObject);
    } catch (e) { /* an empty list */ }
    if (vps.dep !== dep) return;
    dep[key] = list;
    vpsPaintDeploy();
  };
  fetchList('/api/vultr/plans', 'plans');
  fetchList('/api/vultr/regions', 'regions');
  fetchList('/api/vultr/os', 'os');
  if (!dep.account) {
    api('/api/vultr/account', { silent: true }).then((r) => {
      if (vps.dep !== dep) return;
      dep.account = r;
      vpsPaintDeploy();
    }).catch(() => { /* no balance strip figures */ });
  }
}

// The plans offered: the "vc2" plans that have a location, cheapest first;
// without any, the first 20 plans the same way; at most 12.
function vpsOfferedPlans(plans) {
  const cost = (p) => { const n = vpsNum(p.monthly_cost); return n === null ? Infinity : n; };
  const byCost = (a, b) => cost(a) - cost(b);
  let list = plans.filter((p) => p.type === 'vc2' && Array.isArray(p.locations) && p.locations.length).sort(byCost);
  if (!list.length) list = plans.slice(0, 20).sort(byCost);
  return list.slice(0, 12);
}

function vpsRam(mb) {
  const n = vpsNum(mb);
  if (n === null) return '--';
  return n >= 1024 ? Math.round(n / 1024) + ' GB' : n + ' MB';
}

function vpsDeployHtml() {
  const dep = vps.dep;
  const acct = vpsAccountParts(dep.account).acct;
  let html = '<div class="vps-strip">' + vpsBalanceHtml(acct) + vpsLink(VPS_TOPUP_URL, 'Top Up') + '</div>';
  const loading = '<div class="vps-loading"><span class="spinner"></span></div>';

  html += '<div class="vps-group">Select Plan</div>';
  if (dep.plans === null) html += loading;
  else {
    const plans = vpsOfferedPlans(dep.plans);
    html += plans.length ? '<div class="vps-choices vps-plans">' + plans.map((p) =>
      '<button class="vps-choice vps-plan' + (dep.plan === String(p.id) ? ' on' : '') + '" data-plan="' + esc(p.id) + '"' +
      ' onclick="vpsPickPlan(this.dataset.plan)"><b>' + esc(p.id) + '</b><span class="vps-price">' +
      esc('$' + vpsText(p.monthly_cost, '?') + '/mo') + '</span><span>' + esc(vpsText(p.vcpu_count, '?')) + ' vCPU \u00b7 ' +
      esc(vpsRam(p.ram)) + '</span><span>' + esc(vpsText(p.disk, '?')) + ' GB \u00b7 ' + esc(vpsText(p.bandwidth, '?')) +
      ' TB</span></button>').join('') + '</div>' : '<div class="vps-note">No plans available</div>';
  }

  html += '<div class="vps-group">Deploy Region</div>';
  if (dep.regions === null) html += loading;
  else {
    const plan = (dep.plans || []).find((p) => String(p.id) === dep.plan);
    const where = plan && Array.isArray(plan.locations) ? plan.locations.map(String) : null;
    const regions = dep.regions.filter((r) => !where || where.includes(String(r.id)));
    html += regions.length ? '<div class="vps-choices vps-regions">' + regions.map((r) =>
      '<button class="vps-choice vps-region' + (dep.region === String(r.id) ? ' on' : '') + '" data-region="' + esc(r.id) + '"' +
      ' onclick="vpsPickRegion(this.dataset.region)"><span class="vps-flag">' + vpsFlag(r.id) + '</span>' +
      '<span>' + esc(r.city || r.id) + '</span></button>').join('') + '</div>' : '<div class="vps-note">No regions available</div>';
  }

  html += '<div class="vps-group">Server Configuration</div><div class="vps-configs">' + VPS_CONFIGS.map((c) =>
    '<label class="vps-config' + (dep.config === c.value ? ' on' : '') + '"><input type="radio" name="vpsConfig" value="' + c.value + '"' +
    (dep.config === c.value ? ' checked' : '') + ' onchange="vpsPickConfig(this.value)"><span class="vps-config-body">' +
    '<b>' + esc(c.title) + '</b><span>' + esc(c.text) + '</span><span class="vps-tags">' +
    c.tags.map((t) => '<span class="vps-tag">' + esc(t) + '</span>').join('') + '</span></span></label>').join('') + '</div>';

  html += '<label class="vps-field"><span class="vps-group">Server Label</span>' +
    '<input id="vpsDeployLabel" placeholder="my-server" autocomplete="off" value="' + esc(dep.label) + '"' +
    ' oninput="vpsNoteLabel(this.value)"></label>';
  return html;
}

function vpsPaintDeploy() {
  const body = $('vpsDialogBody');
  if (!vps.dep || !body) return;
  const scroll = body.scrollTop;
  const focused = document.activeElement && document.activeElement.id === 'vpsDeployLabel';
  body.innerHTML = vpsDeployHtml();
  body.scrollTop = scroll;
  if (focused) $('vpsDeployLabel').focus();
  const ok = $('vpsDeployOk');
  if (ok) {
    ok.disabled = !vps.dep.plan || !vps.dep.region || vps.dep.deploying;
    ok.textContent = vps.dep.deploying ? 'Deploying...' : 'Deploy Instance';
  }
}

function vpsPickPlan(id) { if (vps.dep) { vps.dep.plan = String(id); vpsPaintDeploy(); } }
function vpsPickRegion(id) { if (vps.dep) { vps.dep.region = String(id); vpsPaintDeploy(); } }
function vpsPickConfig(v) { if (vps.dep) { vps.dep.config = String(v); vpsPaintDeploy(); } }
function vpsNoteLabel(v) { if (vps.dep) vps.dep.label = String(v); }

function vpsOsId(list) {
  const os = (list || []).find((o) => String(o.name || '').includes('Ubuntu 24.04') && o.arch === 'x64' && o.family === 'ubuntu');
  return os && os.id !== undefined && os.id !== null ? String(os.id) : '2136';
}

// POST /api/vultr/instances. A reply carrying `error` (a refusal, whatever
// its status) keeps the dialog open; a request that fails otherwise says so.
async function vpsDeploy() {
  const dep = vps.dep;
  if (!dep || dep.deploying) return;
  if (!dep.plan || !dep.region) { toast('Select a plan and region', 'error'); return; }
  const label = dep.label.trim();
  const body = { region: dep.region, plan: dep.plan, os_id: vpsOsId(dep.os), label: label || 'kelvox-' + dep.region,
    deploy_config: dep.config || 'blank' };
  dep.deploying = true;
  vpsPaintDeploy();
  const done = () => { dep.deploying = false; if (vps.dep === dep) vpsPaintDeploy(); };
  let reply = null;
  try {
    const headers = { 'Content-Type': 'application/json' };
    const token = authToken();
    if (token) headers['Authorization'] = 'Bearer ' + token;
    const res = await fetch('/api/vultr/instances', { method: 'POST', headers: headers, body: JSON.stringify(body) });
    if (res.status === 401) { dropTokenAndReload(); return; }
    const text = await res.text();
    try { reply = text ? JSON.parse(text) : null; } catch (e) { reply = null; }
    if (!isPlainObject(reply) || (!res.ok && !('error' in reply))) throw new Error(text || 'Request failed');
  } catch (e) {
    vpsFail('Deploy failed: ', e);
    done();
    return;
  }
  if ('error' in reply && reply.error !== null && reply.error !== undefined && reply.error !== false) {
    toast(typeof reply.error === 'string' ? reply.error : 'Deploy failed', 'error');
    done();
    return;
  }
  toast('Instance deployed! It may take a few minutes to provision.', 'success');
  vpsCloseDialog();
  vpsLoadInstances();
  vpsLoadNodes();
}

registerView('/servers', { title: 'VPS Management', render: renderServersView, after: afterServersView });

Object.assign(window, { vpsDestroy, vpsNoteLabel, vpsOpenAddNode, vpsOpenDeploy, vpsPickConfig, vpsPickPlan, vpsPickRegion,
  vpsRemoteUi, vpsRemoveNode, vpsTestNode });
