// Settings view: accounts and the own password, the xAI and Vultr keys, the
// model with its effort and media options, the extra and media models, the
// node's relay role, the workspace, the editor's undo depth, the session and
// the platform limits. The page is rebuilt whole on each render; what the
// view fetched is kept here so a re-render shows it at once, and after()
// refreshes it.
const settingsView = {
  authState: null,      // GET /api/auth/status, or null while checking
  accounts: null,       // the account list, or null while loading
  vultrConfigured: null,
  relayClients: null,   // GET /api/relay/clients' list, or null
  addAdmin: false       // the add row's Admin toggle
};

const SETTINGS_MEDIA = {
  image_gen: ['Image Generation Settings', [
    ['ratio', 'Aspect Ratio', [['1:1', '1:1 (Square)'], ['16:9', '16:9 (Landscape)'], ['9:16', '9:16 (Portrait)'],
      ['4:3'], ['3:4'], ['3:2'], ['2:3'], ['1:2'], ['2:1'], ['auto', 'Auto']]],
    ['resolution', 'Resolution', [['1k'], ['2k']]],
    ['quality', 'Quality', [['', 'Default'], ['low', 'Low'], ['medium', 'Medium'], ['high', 'High']]],
    ['count', 'Number of Images', [['1'], ['2'], ['3'], ['4']]]
  ]],
  video_gen: ['Video Generation Settings', [
    ['duration', 'Duration', [['5', '5 seconds'], ['10', '10 seconds'], ['15', '15 seconds']]],
    ['ratio', 'Aspect Ratio', [['16:9', '16:9 (Landscape)'], ['9:16', '9:16 (Portrait)'], ['1:1', '1:1 (Square)']]],
    ['resolution', 'Resolution', [['480p'], ['720p']]]
  ]]
};
const SETTINGS_WORKDIR_FALLBACK = '~/.kelvox/services';

function settingsIsAdmin() { return !!(state.user && state.user.is_admin); }
function settingsErr(e) { return (e && e.message) || 'Request failed'; }
function settingsOnView() { return getRoute() === '/settings'; }

function settingsCard(title, body, desc) {
  return '<section class="st-card"><h3>' + esc(title) + '</h3>' +
    (desc ? '<p class="st-desc">' + esc(desc) + '</p>' : '') + body + '</section>';
}

function settingsRow(label, control, tip) {
  return '<div class="st-row"><div class="st-label"' + (tip ? ' title="' + esc(tip) + '"' : '') + '>' + esc(label) +
    '</div><div class="st-control">' + control + '</div></div>';
}

function settingsLoading() { return '<span class="st-loading"><span class="spinner"></span>Loading...</span>'; }

// ---- 1. accounts ----
function settingsAuthStateHtml() {
  const s = settingsView.authState;
  if (!s) return '<span id="stAuthState">Checking...</span>';
  if (!s.master_key_configured) return '<span id="stAuthState" class="st-red">No accounts configured</span>';
  if (!s.requires_login) return '<span id="stAuthState" class="st-violet">Open access (no password set)</span>';
  return '<span id="stAuthState" class="st-green">Authentication active</span>';
}

function settingsAccountsHtml() {
  const list = settingsView.accounts;
  if (!list) return settingsLoading();
  if (!list.length) return '<div class="st-empty">No accounts configured.</div>';
  const admin = settingsIsAdmin();
  return list.map((a) => {
    const name = String(a.username);
    const own = name === state.user.username;
    let buttons = '';
    if (admin || own) buttons += '<button class="btn btn-sm" onclick="settingsRename(\'' + jsArg(name) + '\')">Rename</button>';
    if (admin) buttons += '<button class="btn btn-sm" onclick="settingsSetPassword(\'' + jsArg(name) + '\')">Password</button>';
    if (admin && !own) {
      buttons += a.is_admin
        ? '<button class="btn btn-sm" onclick="settingsSetRole(\'' + jsArg(name) + '\',false)">Demote</button>'
        : '<button class="btn btn-sm" onclick="settingsSetRole(\'' + jsArg(name) + '\',true)">Promote</button>';
      buttons += '<button class="btn btn-sm st-danger" onclick="settingsRemoveAccount(\'' + jsArg(name) + '\')">Remove</button>';
    }
    return '<div class="st-account" data-user="' + esc(name) + '"><span class="st-account-name">' + esc(name) + '</span>' +
      '<span class="st-badge' + (a.is_admin ? ' admin' : '') + '">' + (a.is_admin ? 'ADMIN' : 'USER') + '</span>' +
      '<span class="st-account-actions">' + buttons + '</span></div>';
  }).join('');
}

function settingsAccountsSection() {
  let body = settingsRow('Authentication', settingsAuthStateHtml()) +
    '<p class="st-desc">Manage user accounts. Admins can edit accounts, API keys, and servers.</p>' +
    '<div class="st-accounts" id="stAccounts">' + settingsAccountsHtml() + '</div>';
  if (settingsIsAdmin()) {
    body += '<div class="st-add">' +
      '<input id="stNewUser" placeholder="username" autocomplete="off">' +
      '<input id="stNewPass" type="password" placeholder="password (min 8)" autocomplete="new-password">' +
      '<button class="btn st-toggle' + (settingsView.addAdmin ? ' on' : '') + '" id="stNewAdmin" onclick="settingsToggleAddAdmin()">Admin</button>' +
      '<button class="btn btn-primary" onclick="settingsAddAccount()">Add Account</button></div>';
  } else {
    body += '<p class="st-desc">Only admins can manage accounts.</p>';
  }
  return settingsCard('User Accounts', body);
}

async function settingsLoadAuthState() {
  try {
    settingsView.authState = await api('/api/auth/status', { silent: true });
  } catch (e) { return; }
  const el = $('stAuthState');
  if (el) el.outerHTML = settingsAuthStateHtml();
}

// The server lists accounts to administrators only; anyone else sees the
// own row, which is the one account a regular user may change. Once accounts
// exist the list needs an administrator's session, so without a token (open
// access) no request is made and the list keeps its loading indicator.
async function settingsLoadAccounts() {
  if (!settingsIsAdmin()) {
    settingsView.accounts = [{ username: state.user.username, is_admin: false }];
  } else {
    if (!authToken()) {
      if (!settingsView.authState) await settingsLoadAuthState();
      if (!settingsView.authState || settingsView.authState.master_key_configured) return;
    }
    let reply;
    try { reply = await api('/api/auth/accounts', { silent: true }); } catch (e) { return; }
    if (!reply || !Array.isArray(reply.accounts)) return;
    settingsView.accounts = reply.accounts.filter((a) => a && a.username !== undefined);
  }
  const el = $('stAccounts');
  if (el) el.innerHTML = settingsAccountsHtml();
}

function settingsToggleAddAdmin() {
  settingsView.addAdmin = !settingsView.addAdmin;
  const b = $('stNewAdmin');
  if (b) b.classList.toggle('on', settingsView.addAdmin);
}

async function settingsAddAccount() {
  const username = $('stNewUser').value.trim();
  const password = $('stNewPass').value;
  if (!username || !password) { toast('Username and password required', 'error'); return; }
  if (password.length < 8) { toast('Password must be at least 8 characters', 'error'); return; }
  let reply;
  try {
    reply = await api('/api/auth/accounts', { method: 'POST', silent: true,
      body: { username: username, password: password, is_admin: settingsView.addAdmin } });
  } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
  if (reply && reply.token) {
    // The server signed us in as the first account.
    keepToken(reply.token);
    const name = String(reply.username || username);
    state.user = Object.assign({}, state.user, { username: name, is_admin: !!reply.is_admin, has_password: true });
    lsSet('kelvox_user', name);
    toast('Admin account created, logged in!', 'success');
    render();
    return;
  }
  toast('Account created', 'success');
  $('stNewUser').value = '';
  $('stNewPass').value = '';
  settingsView.addAdmin = false;
  $('stNewAdmin').classList.remove('on');
  settingsLoadAccounts();
}

function settingsRemoveAccount(name) {
  kelConfirm('Remove account "' + name + '"?', async () => {
    try {
      await api('/api/auth/accounts/' + encodeURIComponent(name), { method: 'DELETE', silent: true });
    } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
    toast('Account removed', 'success');
    settingsLoadAccounts();
  }, { title: 'Remove Account', okText: 'Remove' });
}

function settingsSetPassword(name) {
  kelPrompt('Enter new password for "' + name + '" (min 8 characters):', '', async (password) => {
    if (password.length < 8) { toast('Password must be at least 8 characters', 'error'); return; }
    try {
      await api('/api/auth/accounts/update', { method: 'POST', silent: true, body: { username: name, password: password } });
    } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
    toast('Password updated for ' + name, 'success');
  }, { title: 'Change Password', okText: 'Update Password', inputType: 'password' });
}

async function settingsSetRole(name, isAdmin) {
  try {
    await api('/api/auth/accounts/update', { method: 'POST', silent: true, body: { username: name, is_admin: !!isAdmin } });
  } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
  toast(name + ' is now ' + (isAdmin ? 'an admin' : 'a regular user'), 'success');
  settingsLoadAccounts();
}

function settingsRename(name) {
  kelPrompt('New name for "' + name + '"', name, async (value) => {
    const newName = String(value).trim();
    if (newName.length < 2) { toast('Username must be at least 2 characters', 'error'); return; }
    try {
      await api('/api/auth/accounts/update', { method: 'POST', silent: true, body: { username: name, new_username: newName } });
    } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
    toast('Renamed "' + name + '" to "' + newName + '"', 'success');
    if (name === state.user.username) {
      state.user.username = newName;
      lsSet('kelvox_user', newName);
      renderFooter();
    }
    settingsLoadAccounts();
  }, { title: 'Rename Account', okText: 'Rename' });
}

// ---- 2. own password ----
function settingsPasswordSection() {
  if (!state.user || !state.user.has_password) return '';
  return settingsCard('Change My Password', '<div class="st-add">' +
    '<input id="stCurPass" type="password" placeholder="current password" autocomplete="current-password">' +
    '<input id="stNewPw" type="password" placeholder="new password (min 8)" autocomplete="new-password">' +
    '<button class="btn btn-primary" onclick="settingsChangePassword()">Change</button></div>');
}

async function settingsChangePassword() {
  const current = $('stCurPass').value;
  const next = $('stNewPw').value;
  if (!current || !next) { toast('Both current and new password required', 'error'); return; }
  if (next.length < 8) { toast('New password must be at least 8 characters', 'error'); return; }
  // A wrong current password is answered 401; sent through api() that would
  // count as a lost session and sign the user out, so the reply is read here.
  let reply;
  try {
    reply = await postJson('/api/auth/change-password', { current_password: current, new_password: next });
  } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
  if (!reply || !reply.changed) { toast('Error: ' + ((reply && reply.error) || 'Request failed'), 'error'); return; }
  // The change ended the user's other sessions; this one stays signed in.
  toast('Password changed successfully', 'success');
  $('stCurPass').value = '';
  $('stNewPw').value = '';
}

// ---- 3, 4. API keys (administrators) ----
function settingsKeySections() {
  if (!settingsIsAdmin()) return '';
  const v = settingsView.vultrConfigured;
  const xai = settingsRow('API Key', '<input id="stXaiKey" type="password" placeholder="xai-..." autocomplete="off">') +
    settingsRow('Status', state.hasXaiKey ? '<span class="st-green" id="stXaiState">Configured</span>'
      : '<span class="st-muted" id="stXaiState">Not set</span>') +
    '<div class="st-actions"><button class="btn btn-primary" onclick="settingsSaveXaiKey()">Save xAI Key</button>' +
    '<button class="btn" onclick="settingsClearXaiKey()">Clear Key</button></div>';
  const vultr = settingsRow('API Key', '<input id="stVultrKey" type="password" placeholder="Vultr API key" autocomplete="off">') +
    settingsRow('Status', '<span id="stVultrState">' + settingsVultrStateHtml(v) + '</span>') +
    '<div class="st-actions"><button class="btn btn-primary" onclick="settingsSaveVultrKey()">Save Vultr Key</button>' +
    '<button class="btn" onclick="settingsClearVultrKey()">Clear Key</button></div>';
  return settingsCard('xAI API Key', xai) + settingsCard('Vultr API Key', vultr);
}

function settingsVultrStateHtml(v) {
  if (v === null) return 'Checking...';
  return v ? '<span class="st-green">Configured</span>' : '<span class="st-muted">Not set</span>';
}

async function settingsRefreshStatus() {
  try { applyStatus(await api('/api/status', { silent: true })); } catch (e) { /* keep what we have */ }
}

async function settingsSaveXaiKey() {
  const key = $('stXaiKey').value.trim();
  if (!key) { toast('Enter an xAI API key', 'error'); return; }
  let reply;
  try {
    reply = await api('/api/settings', { method: 'POST', silent: true, body: { xai_api_key: key } });
  } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
  toast('xAI API key saved', 'success');
  if (reply && reply.settings && typeof reply.settings.has_xai_key === 'boolean') state.hasXaiKey = reply.settings.has_xai_key;
  await settingsRefreshStatus();
  render();
}

function settingsClearXaiKey() {
  kelConfirm('Remove the xAI API key from ~/.kelvox/settings.json? (Environment variable may still apply.)', async () => {
    let reply;
    try {
      reply = await api('/api/settings', { method: 'POST', silent: true, body: { model: state.model, xai_api_key: '' } });
    } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
    toast('Stored xAI key cleared', 'success');
    if (reply && reply.settings && typeof reply.settings.has_xai_key === 'boolean') state.hasXaiKey = reply.settings.has_xai_key;
    await settingsRefreshStatus();
    render();
  }, { title: 'Remove API Key', okText: 'Remove' });
}

async function settingsLoadVultr() {
  let reply;
  try { reply = await api('/api/vultr/key/status', { silent: true }); } catch (e) { return; }
  if (!reply || typeof reply.configured !== 'boolean') return;
  settingsView.vultrConfigured = reply.configured;
  const el = $('stVultrState');
  if (el) el.innerHTML = settingsVultrStateHtml(reply.configured);
}

async function settingsSaveVultrKey() {
  const key = $('stVultrKey').value.trim();
  if (!key) { toast('Enter a Vultr API key', 'error'); return; }
  try {
    await api('/api/vultr/key', { method: 'POST', silent: true, body: { api_key: key } });
  } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
  toast('Vultr API key saved', 'success');
  $('stVultrKey').value = '';
  settingsLoadVultr();
}

function settingsClearVultrKey() {
  kelConfirm('Remove Vultr API key?', async () => {
    try {
      await api('/api/vultr/key', { method: 'DELETE', silent: true });
    } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
    toast('Vultr key cleared', 'success');
    settingsLoadVultr();
  }, { title: 'Remove Vultr Key', okText: 'Remove' });
}

// ---- 5-7. models ----
function settingsSelect(id, onchange, options) {
  return '<select id="' + id + '" onchange="' + onchange + '">' + options + '</select>';
}

function settingsMediaHtml(info) {
  const group = info && SETTINGS_MEDIA[info.type];
  if (!group) return '';
  const defaults = {};
  for (const [key, , , def] of (MEDIA_OPTIONS[info.type] || [])) if (def !== undefined) defaults[key] = def;
  const rows = group[1].map(([key, label, choices]) => {
    const cur = key in state.mediaSettings ? String(state.mediaSettings[key])
      : (key in defaults ? defaults[key] : choices[0][0]);
    const options = choices.map(([v, text]) =>
      '<option value="' + esc(v) + '"' + (v === cur ? ' selected' : '') + '>' + esc(text || v) + '</option>').join('');
    return settingsRow(label, '<select data-key="' + key + '" onchange="setMediaOption(\'' + key + '\',this.value)">' +
      options + '</select>');
  }).join('');
  return '<h4 class="st-sub">' + esc(group[0]) + '</h4>' + rows;
}

function settingsModelSection() {
  const info = modelInfo();
  let body = settingsRow('Active Model', settingsSelect('settingsModel', 'chooseModel(this.value)', modelOptionsHtml()));
  if (info && info.responsesApi) {
    const cur = EFFORTS.find((e) => e[0] === state.reasoningEffort) || EFFORTS[2];
    body += settingsRow('Agent Effort', settingsSelect('stEffort', 'settingsSetEffort(this.value)',
      EFFORTS.map((e) => '<option value="' + e[0] + '"' + (e[0] === cur[0] ? ' selected' : '') + '>' + esc(e[1]) + '</option>').join('')) +
      '<div class="st-hint" id="stEffortHint">' + esc(cur[2]) + '</div>');
  }
  body += settingsMediaHtml(info);
  return settingsCard('Model', body);
}

function settingsSetEffort(v) {
  chooseEffort(v);
  const cur = EFFORTS.find((e) => e[0] === v);
  const hint = $('stEffortHint');
  if (hint && cur) hint.textContent = cur[2];
}

function settingsModelOption(m, selected) {
  return '<option value="' + esc(m.id) + '"' + (m.id === selected ? ' selected' : '') + '>' +
    esc((m.name || m.id) + (m.reasoning ? ' *' : '')) + '</option>';
}

function settingsExtraSection() {
  const list = state.models.filter((m) => m && m.id && m.type !== 'image_gen' && m.type !== 'video_gen');
  const options = '<option value="">Same as primary</option>' + list.map((m) => settingsModelOption(m, state.extraModel)).join('');
  return settingsCard('Extracurricular Model', settingsRow('Model', settingsSelect('stExtraModel', 'settingsSetExtraModel(this.value)', options)),
    'Used for background tasks: asset analysis, mock data generation, semantic tagging, etc.');
}

function settingsMediaModelSection() {
  const list = state.models.filter((m) => m && m.id && m.type === 'image_gen');
  const options = '<option value="">Default (veda-imagine-image)</option>' + list.map((m) =>
    '<option value="' + esc(m.id) + '"' + (m.id === state.mediaModel ? ' selected' : '') + '>' + esc(m.name || m.id) + '</option>').join('');
  return settingsCard('Media Model', settingsRow('Model', settingsSelect('stMediaModel', 'settingsSetMediaModel(this.value)', options)),
    'Used for image generation tasks: app icons, thumbnails, and creative assets.');
}

function settingsSetExtraModel(v) {
  state.extraModel = v;
  api('/api/settings', { method: 'POST', silent: true, body: { extra_model: v } }).catch(() => {});
}

async function settingsSetMediaModel(v) {
  try {
    await api('/api/settings', { method: 'POST', silent: true, body: { media_model: v } });
  } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
  state.mediaModel = v;
}

// ---- 8. node role and relay ----
function settingsTokenField(placeholder) {
  return '<div class="st-inline"><input id="stRelayToken" type="password" placeholder="' + esc(placeholder) + '" autocomplete="off">' +
    '<button class="btn" onclick="settingsGenerateToken()" title="Generate token">Generate</button>' +
    '<button class="btn" onclick="settingsCopyToken()" title="Copy token">Copy</button></div>';
}

function settingsRelayClientsText() {
  const list = settingsView.relayClients;
  if (!list) return '\u2026';
  const connected = list.filter((c) => c && c.connected);
  let text = connected.length + ' connected';
  if (connected.length) text += ' \u2014 ' + connected.map((c) => String(c.label || '')).join(', ');
  return text;
}

function settingsRoleSection() {
  const role = state.nodeRole || 'standalone';
  const roles = [['standalone', 'Standalone'], ['server', 'Server'], ['client', 'Client']];
  let body = '<div class="st-roles">' + roles.map(([r, label]) =>
    '<button class="btn st-role' + (r === role ? ' on' : '') + '" data-role="' + r + '" onclick="settingsSetNodeRole(\'' + r + '\')">' +
    label + '</button>').join('') + '</div>';
  if (role === 'client') {
    body += settingsRow('Server URL', '<input id="stRelayServer" placeholder="https://relay.example.com:8080" value="' +
        esc(state.relayServer || '') + '" autocomplete="off">') +
      settingsRow('Relay Token', settingsTokenField('Shared relay token')) +
      settingsRow('Status', state.hasRelayToken ? '<span class="st-green" id="stRelayState">Token configured</span>'
        : '<span class="st-muted" id="stRelayState">No token set</span>') +
      '<div class="st-actions"><button class="btn btn-primary" onclick="settingsSaveRelay()">Save Relay Settings</button></div>';
  } else if (role === 'server') {
    body += settingsRow('Accept Token', settingsTokenField('Token that clients must present')) +
      settingsRow('Connected Clients', '<span id="stRelayClients">' + esc(settingsRelayClientsText()) + '</span>') +
      '<div class="st-actions"><button class="btn btn-primary" onclick="settingsSaveRelay()">Save Relay Settings</button></div>';
  }
  return settingsCard('Node Role', body,
    'Configure this node as a server (accept relay clients) or client (connect to a remote server behind a firewall).');
}

async function settingsSetNodeRole(role) {
  try {
    await api('/api/settings', { method: 'POST', silent: true, body: { node_role: role } });
  } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
  state.nodeRole = role;
  if (role !== 'server') settingsView.relayClients = null;
  toast('Node role set to ' + role, 'success');
  render();
}

async function settingsSaveRelay() {
  const body = { node_role: state.nodeRole || 'standalone' };
  const server = $('stRelayServer');
  if (server) body.relay_server = server.value.trim();
  const token = $('stRelayToken') ? $('stRelayToken').value : '';
  if (token) body.relay_token = token;
  try {
    await api('/api/settings', { method: 'POST', silent: true, body: body });
  } catch (e) { toast('Error: ' + settingsErr(e), 'error'); return; }
  toast('Relay settings saved \u2014 restart the service for changes to take effect', 'success');
  if (server) state.relayServer = body.relay_server;
  if (token) state.hasRelayToken = true;
  render();
}

function settingsGenerateToken() {
  const field = $('stRelayToken');
  if (!field) return;
  if (!window.crypto || typeof window.crypto.getRandomValues !== 'function') {
    toast('Secure token generation not supported in this browser', 'error');
    return;
  }
  const bytes = new Uint8Array(24);
  window.crypto.getRandomValues(bytes);
  field.value = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  field.type = 'text';
  toast('New token generated \u2014 save relay settings', 'success');
}

async function settingsCopyToken() {
  const field = $('stRelayToken');
  const text = field ? field.value : '';
  if (!text) { toast('Nothing to copy', 'error'); return; }
  try {
    await navigator.clipboard.writeText(text);
    toast('Copied', 'success');
  } catch (e) { toast('Copy failed', 'error'); }
}

async function settingsLoadRelayClients() {
  let reply;
  try { reply = await api('/api/relay/clients', { silent: true }); } catch (e) { return; }
  if (!reply || !Array.isArray(reply.clients)) return;
  settingsView.relayClients = reply.clients;
  const el = $('stRelayClients');
  if (el) el.textContent = settingsRelayClientsText();
}

// ---- 9-11. workspace, editor, session ----
function settingsWorkspaceSection() {
  const s = state.status || {};
  return settingsCard('Workspace',
    settingsRow('Directory', '<div class="st-inline"><input id="stWorkspace" value="' + esc(s.workspace || '') + '" autocomplete="off">' +
      '<button class="btn" onclick="settingsBrowse()">Browse</button></div>') +
    settingsRow('Port', '<span id="stPort">' + esc(s.port !== undefined && s.port !== null && s.port !== '' ? s.port : '--') + '</span>'));
}

async function settingsBrowse() {
  if (typeof window.showDirectoryPicker !== 'function') {
    toast('Directory browsing is not supported in this browser \u2014 please type the path manually', 'error');
    return;
  }
  let handle;
  try { handle = await window.showDirectoryPicker(); } catch (e) { return; }
  const field = $('stWorkspace');
  if (field) field.value = handle.name;
  toast('Selected: ' + handle.name + ' \u2014 verify the full path is correct', 'info');
}

function settingsEditorSection() {
  return settingsCard('Editor', settingsRow('History Limit', '<input id="stHistoryLimit" class="st-num" type="number" min="5" max="100" value="' +
    esc(state.editorHistoryLimit) + '" onchange="settingsSetHistoryLimit(this)">', 'Max undo/redo steps'));
}

function settingsSetHistoryLimit(input) {
  const n = parseInt(input.value, 10);
  state.editorHistoryLimit = isNaN(n) ? 25 : Math.min(100, Math.max(5, n));
  input.value = state.editorHistoryLimit;
}

function settingsSessionSection() {
  return settingsCard('Session',
    settingsRow('Current Session', '<span id="stSession">' + esc(state.session || 'default') + '</span>') +
    settingsRow('Messages', '<span id="stMessages">' + state.messages.length + '</span>'));
}

// ---- 12. platform capabilities ----
function settingsDepthLabel(depth) {
  const n = parseInt(depth, 10) || 0;
  return n === 0 ? 'Disabled' : n + ' ' + (n === 1 ? 'level' : 'levels');
}

function settingsPlatformSection() {
  const s = state.status || {};
  const def = s.services_workdir_root_default || SETTINGS_WORKDIR_FALLBACK;
  const cap = Number.isFinite(Number(s.apps_db_size_cap_mb)) && s.apps_db_size_cap_mb !== undefined ? Number(s.apps_db_size_cap_mb) : 256;
  const depth = Number.isFinite(Number(s.subagents_max_depth)) && s.subagents_max_depth !== undefined ? Number(s.subagents_max_depth) : 0;
  const body =
    settingsRow('Services workdir', '<div class="st-inline"><input id="stWorkdir" value="' + esc(s.services_workdir_root || '') +
      '" placeholder="' + esc(def) + '" autocomplete="off"><button class="btn" onclick="settingsResetWorkdir()" title="Reset to default">Reset</button></div>' +
      '<div class="st-hint">Default: ' + esc(def) + '. Per-user. Running services keep their original workdir until restarted.</div>',
      'Root directory for per-service workdirs (venv, node_modules, logs)') +
    settingsRow('App DB cap', '<div class="st-inline"><input id="stDbCapRange" type="range" min="16" max="16384" step="16" value="' + cap +
      '" oninput="settingsSyncCap(this.value,\'stDbCap\')"><input id="stDbCap" class="st-num" type="number" min="16" max="16384" step="16" value="' + cap +
      '" oninput="settingsSyncCap(this.value,\'stDbCapRange\')"><span class="st-unit">MB</span></div>' +
      '<div class="st-hint">Apps can override this via an individual cap. Writes over quota return HTTP 507; reads still work.</div>',
      'Global ceiling for per-app SQLite size (MB). Range 16\u201316384.') +
    settingsRow('Sub-agent depth', '<div class="st-inline"><input id="stDepth" type="range" min="0" max="16" step="1" value="' + depth +
      '" oninput="settingsDepthChanged(this.value)"><span class="st-unit" id="stDepthLabel">' + esc(settingsDepthLabel(depth)) + '</span></div>' +
      '<div class="st-hint">0 = disabled (spawn_subagent rejects calls). 1\u201316 = allowed nesting depth. Default 0.</div>',
      'Maximum nesting depth for agent-spawned sub-agents. 0 disables sub-agents entirely.');
  return settingsCard('Platform Capabilities', body,
    'Controls for long-running services, app databases, and sub-agent delegation. Changes take effect without a server restart.');
}

function settingsResetWorkdir() {
  const s = state.status || {};
  $('stWorkdir').value = s.services_workdir_root_default || SETTINGS_WORKDIR_FALLBACK;
}

function settingsSyncCap(value, otherId) {
  const other = $(otherId);
  if (other) other.value = value;
}

function settingsDepthChanged(value) {
  const label = $('stDepthLabel');
  if (label) label.textContent = settingsDepthLabel(value);
}

// ---- 13. save ----
async function settingsSave() {
  const body = { model: state.model, subagents_max_depth: parseInt($('stDepth').value, 10) || 0 };
  const workdir = $('stWorkdir').value.trim();
  if (workdir) body.services_workdir_root = workdir;
  const capText = $('stDbCap').value.trim();
  if (capText !== '' && Number.isFinite(Number(capText))) body.apps_db_size_cap_mb = Number(capText);
  const workspace = $('stWorkspace').value.trim();
  const calls = [api('/api/settings', { method: 'POST', silent: true, body: body })];
  if (workspace && workspace !== ((state.status && state.status.workspace) || '')) {
    calls.push(api('/api/settings/workspace', { method: 'POST', silent: true, body: { workspace: workspace } }));
  }
  let replies;
  try { replies = await Promise.all(calls); } catch (e) { toast('Failed: ' + settingsErr(e), 'error'); return; }
  toast('Settings saved', 'success');
  const [saved, moved] = replies;
  if (moved && moved.workspace && state.status) state.status.workspace = String(moved.workspace);
  if (saved && saved.settings && typeof saved.settings.has_xai_key === 'boolean') state.hasXaiKey = saved.settings.has_xai_key;
  await settingsRefreshStatus();
  if (settingsOnView()) render();
}

function renderSettingsView() {
  return '<div class="st-wrap">' + settingsAccountsSection() + settingsPasswordSection() + settingsKeySections() +
    settingsModelSection() + settingsExtraSection() + settingsMediaModelSection() + settingsRoleSection() +
    settingsWorkspaceSection() + settingsEditorSection() + settingsSessionSection() + settingsPlatformSection() +
    '<div class="st-save"><button class="btn btn-primary" id="stSaveBtn" onclick="settingsSave()">Save Settings</button></div></div>';
}

function afterSettingsView() {
  settingsLoadAuthState().then(settingsLoadAccounts);
  if (settingsIsAdmin()) settingsLoadVultr();
  if ((state.nodeRole || 'standalone') === 'server') settingsLoadRelayClients();
}

registerView('/settings', { title: 'Settings', render: renderSettingsView, after: afterSettingsView });

Object.assign(window, { settingsAddAccount, settingsBrowse, settingsChangePassword, settingsClearVultrKey,
  settingsClearXaiKey, settingsCopyToken, settingsDepthChanged, settingsGenerateToken, settingsRemoveAccount,
  settingsRename, settingsResetWorkdir, settingsSave, settingsSaveRelay, settingsSaveVultrKey, settingsSaveXaiKey,
  settingsSetEffort, settingsSetExtraModel, settingsSetHistoryLimit, settingsSetMediaModel, settingsSetNodeRole,
  settingsSetPassword, settingsSetRole, settingsSyncCap, settingsToggleAddAdmin });
