// Client state shared by every view, and browser-storage helpers.
const state = {
  token: null,
  user: { username: 'admin', is_admin: true, has_password: false },
  route: '/chat',
  model: '',
  models: [],
  session: '',
  mode: 'agent',
  messages: [],
  streaming: false,
  streamStart: 0,
  status: null,
  sidebarOpen: false,
  hasXaiKey: false,
  extraModel: '',
  mediaModel: '',
  nodeRole: 'standalone',
  relayServer: '',
  hasRelayToken: false,
  // Undo depth of the Files editor; Settings changes it for this page only.
  editorHistoryLimit: 25,
  build: ''
};

// Storage can be unavailable (private modes, blocked cookies): reads give
// null and writes are dropped rather than breaking the page.
function lsGet(key) {
  try { return localStorage.getItem(key); } catch (e) { return null; }
}
function lsSet(key, value) {
  try { localStorage.setItem(key, String(value)); } catch (e) { /* storage unavailable */ }
}
function lsDel(key) {
  try { localStorage.removeItem(key); } catch (e) { /* storage unavailable */ }
}

function $(id) { return document.getElementById(id); }
