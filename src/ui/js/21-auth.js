// Boot, sign-in, first-account setup, sign-out and the status poll.
function showOnly(which) {
  $('setupOverlay').classList.toggle('hidden', which !== 'setup');
  $('loginOverlay').classList.toggle('hidden', which !== 'login');
  $('app').classList.toggle('hidden', which !== 'app');
}

// The bearer token for this page and later visits.
function keepToken(token) {
  state.token = String(token);
  lsSet('kelvox_token', state.token);
}

function storeSignIn(reply, fallbackUser) {
  const username = reply.username ? String(reply.username) : fallbackUser;
  const isAdmin = typeof reply.is_admin === 'boolean' ? reply.is_admin : true;
  if (reply.token) keepToken(reply.token);
  lsSet('kelvox_user', username);
  lsSet('kelvox_is_admin', isAdmin ? '1' : '0');
  state.user = Object.assign({}, state.user, { username: username, is_admin: isAdmin });
}

async function postJson(path, body) {
  const headers = { 'Content-Type': 'application/json' };
  const token = authToken();
  if (token) headers['Authorization'] = 'Bearer ' + token;
  const res = await fetch(path, { method: 'POST', headers: headers, body: JSON.stringify(body) });
  const text = await res.text();
  try { return JSON.parse(text); } catch (e) { return { error: text || ('HTTP ' + res.status) }; }
}

// The token of the one-time setup link ("/?setup=..." from the server's
// start-up banner), for this page only.
const setupToken = (() => {
  try { return new URLSearchParams(location.search).get('setup') || ''; } catch (e) { return ''; }
})();
let setupFromAfar = false;

function setupHeaders() {
  const headers = { 'Content-Type': 'application/json' };
  if (setupToken) headers['X-Kelvox-Setup'] = setupToken;
  return headers;
}

// The setup screen with a notice instead of the form: what to do when this
// browser may not set up or use the server.
function showSetupNotice(html) {
  showOnly('setup');
  $('setupForm').classList.add('hidden');
  const notice = $('setupNotice');
  notice.innerHTML = html;
  notice.classList.remove('hidden');
}

const REMOTE_SETUP_NOTICE = '<p class="login-sub">This server has no account yet, and an open server ' +
  'answers only its own machine.</p><p>To set it up from here, open the one-time setup link that the server ' +
  'printed when it started (<code>http://&lt;host&gt;:&lt;port&gt;/?setup=&hellip;</code>). Or open this page ' +
  'on the server\'s own machine, or run <code>kelvox --set-master-key</code> there.</p>';

// The gate's refusal of a caller from another machine, said as it is.
function showGateNotice(message) {
  showSetupNotice('<p class="login-sub">This server has no password yet, so it answers only its own ' +
    'machine.</p><p>Set a password there (Settings, or <code>kelvox --set-master-key</code>), then sign in ' +
    'here.</p><p class="login-hint">' + esc(message || 'sign-in required') + '</p>');
}

async function checkAuth() {
  let status = null;
  try {
    const headers = setupHeaders();
    const token = authToken();
    if (token) headers['Authorization'] = 'Bearer ' + token;
    const res = await fetch('/api/auth/status', { headers: headers });
    if (res.ok) status = await res.json();
  } catch (e) { status = null; }
  const remote = !!status && status.local === false;
  if (status && !status.master_key_configured) {
    if (remote && !status.setup_link) {
      showSetupNotice(REMOTE_SETUP_NOTICE + (setupToken
        ? '<p class="login-error">This setup link is not valid (any more): use the one from the latest start.</p>' : ''));
      return;
    }
    setupFromAfar = remote;
    showOnly('setup');
    $('setupForm').classList.remove('hidden');
    $('setupNotice').classList.add('hidden');
    if (remote) {
      $('setupPwInput').placeholder = 'Password (min 8 chars)';
      $('setupHint').textContent = 'Setting up from another machine: the account needs a password (min 8 chars).';
    }
    $('setupUserInput').focus();
    return;
  }
  if (status && status.requires_login && !status.authenticated) {
    showOnly('login');
    $('loginUserInput').focus();
    return;
  }
  if (remote && !status.requires_login) {
    showGateNotice('');
    return;
  }
  showOnly('app');
  initApp();
}

async function doSetup() {
  const err = $('setupError');
  const username = $('setupUserInput').value.trim();
  const password = $('setupPwInput').value;
  err.textContent = '';
  if (!username) { err.textContent = 'Username is required'; return; }
  if (setupFromAfar && !password) { err.textContent = 'A password is required when setting up from another machine'; return; }
  if (password && password.length < 8) { err.textContent = 'Password must be at least 8 characters'; return; }
  try {
    const res = await fetch('/api/auth/accounts', { method: 'POST', headers: setupHeaders(),
      body: JSON.stringify({ username: username, password: password }) });
    const text = await res.text();
    let reply;
    try { reply = JSON.parse(text); } catch (e) { reply = { error: text || ('HTTP ' + res.status) }; }
    if (reply.error) { err.textContent = String(reply.error); return; }
    if (reply.token !== undefined) {
      storeSignIn(reply, username);
      state.user.is_admin = true;
      state.user.has_password = !!password;
    }
    // The link is used up: it leaves the address bar.
    if (setupToken) history.replaceState(null, '', location.pathname + location.hash);
    showOnly('app');
    initApp();
  } catch (e) {
    err.textContent = 'Setup failed: ' + ((e && e.message) || e);
  }
}

async function doLogin() {
  const err = $('loginError');
  const username = $('loginUserInput').value.trim();
  const password = $('loginKeyInput').value;
  err.textContent = '';
  if (!password) { err.textContent = 'Password is required'; return; }
  try {
    const reply = await postJson('/api/auth/login', { username: username, password: password });
    if (reply.token !== undefined) {
      storeSignIn(reply, 'admin');
      $('loginKeyInput').value = '';
      showOnly('app');
      initApp();
    } else if (reply.error) {
      err.textContent = String(reply.error);
    }
  } catch (e) {
    err.textContent = 'Login failed: ' + ((e && e.message) || e);
  }
}

async function doLogout() {
  if (statusTimer) { clearInterval(statusTimer); statusTimer = null; }
  try { await postJson('/api/auth/logout', {}); } catch (e) { /* signed out locally anyway */ }
  state.token = null;
  lsDel('kelvox_token');
  lsDel('kelvox_user');
  lsDel('kelvox_is_admin');
  location.reload();
}

function applyStatus(s) {
  if (!s || typeof s !== 'object') return;
  state.status = s;
  if (!state.model && s.model) state.model = String(s.model);
  state.session = lsGet('kel_last_session') || state.session || (s.session ? String(s.session) : '');
  if (typeof s.has_xai_key === 'boolean') state.hasXaiKey = s.has_xai_key;
  state.extraModel = s.extra_model || '';
  state.mediaModel = s.media_model || '';
  state.nodeRole = s.node_role || 'standalone';
  state.relayServer = s.relay_server || '';
  state.hasRelayToken = !!s.has_relay_token;
  state.build = s.build || '';
}

let statusTimer = null;
function startStatusPoll() {
  if (statusTimer) clearInterval(statusTimer);
  statusTimer = setInterval(pollStatus, 5000);
}

async function pollStatus() {
  let s;
  try { s = await api('/api/status', { silent: true }); } catch (e) { return; }
  if (!s || typeof s !== 'object') return;
  state.status = s;
  state.build = s.build || state.build;
  let changed = false;
  if (s.model && s.model !== state.model) {
    state.model = String(s.model);
    for (const id of ['modelSelect', 'settingsModel']) { const sel = $(id); if (sel) sel.value = state.model; }
    changed = true;
  }
  if (typeof s.has_xai_key === 'boolean' && s.has_xai_key !== state.hasXaiKey) {
    state.hasXaiKey = s.has_xai_key;
    changed = true;
  }
  renderFooter();
  if (changed && typeof window.renderMediaBar === 'function') window.renderMediaBar();
}

async function initApp() {
  state.route = getRoute();
  state.token = lsGet('kelvox_token') || null;
  state.user.username = lsGet('kelvox_user') || 'admin';
  state.user.is_admin = lsGet('kelvox_is_admin') !== '0';
  configureMermaid();
  try {
    const me = await api('/api/auth/me', { silent: true });
    if (me && me.username) {
      state.user = { username: String(me.username), is_admin: !!me.is_admin, has_password: !!me.has_password };
      lsSet('kelvox_user', state.user.username);
      lsSet('kelvox_is_admin', state.user.is_admin ? '1' : '0');
    }
  } catch (e) { /* render with what we have */ }
  try { applyStatus(await api('/api/status', { silent: true })); } catch (e) { /* render with what we have */ }
  try {
    const models = await api('/api/models', { silent: true });
    state.models = Array.isArray(models) ? models : [];
  } catch (e) { state.models = []; }
  if (!state.model && state.models.length && state.models[0] && state.models[0].id) state.model = String(state.models[0].id);
  render();
  startStatusPoll();
  if (state.session) await openSession(state.session);
}
