// The request helper: bearer token, JSON bodies, error messages, 401 handling.
function isPlainObject(v) {
  return v !== null && typeof v === 'object' && Object.getPrototypeOf(v) === Object.prototype;
}

function authToken() {
  return state.token || lsGet('kelvox_token') || '';
}

// A 401 means the session ended (signed out elsewhere, token revoked): forget
// the token and reload, which leads to the sign-in overlay.
function dropTokenAndReload() {
  state.token = null;
  lsDel('kel_token');
  lsDel('kelvox_token');
  if (location.pathname !== '/login') location.reload();
}

async function api(path, options) {
  const opts = Object.assign({}, options || {});
  const silent = !!opts.silent;
  delete opts.silent;
  const headers = Object.assign({}, opts.headers || {});
  const token = authToken();
  if (token) headers['Authorization'] = 'Bearer ' + token;
  if (isPlainObject(opts.body)) {
    opts.body = JSON.stringify(opts.body);
    headers['Content-Type'] = 'application/json';
  }
  opts.headers = headers;
  try {
    const res = await fetch(path, opts);
    if (res.status === 401) {
      dropTokenAndReload();
      throw new Error('unauthorized');
    }
    const text = await res.text();
    if (!res.ok) {
      let message = '';
      try {
        const body = JSON.parse(text);
        if (body && body.error) message = String(body.error);
      } catch (e) { /* not JSON */ }
      // The open gate refusing this machine: said as such, not as missing data.
      if (res.status === 403 && /^sign-in required/.test(message) && typeof showGateNotice === 'function') {
        showGateNotice(message);
      }
      throw new Error(message || text || 'Request failed');
    }
    return text ? JSON.parse(text) : null;
  } catch (e) {
    if (!(e && e.name === 'AbortError') && !silent) toast((e && e.message) || 'Request failed', 'error');
    throw e;
  }
}
