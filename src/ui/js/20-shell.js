// The shell: routes, the sidebar with its footer, the render cycle, the
// narrow-screen drawer and its swipe gestures, and the viewport height.
const NAV = [
  { route: '/chat', label: 'Chat', icon: 'chat' },
  { route: '/assets', label: 'Assets', icon: 'assets' },
  { route: '/tools', label: 'Tools', icon: 'tools' },
  { route: '/files', label: 'Files', icon: 'files' },
  { route: '/knowledge', label: 'Knowledge Base', icon: 'knowledge' },
  { route: '/apps', label: 'Apps', icon: 'apps' },
  { route: '/services', label: 'Services', icon: 'services' },
  { route: '/usage', label: 'Usage', icon: 'usage' },
  { route: '/system', label: 'System', icon: 'system' },
  { route: '/logs', label: 'Logs', icon: 'logs' },
  { route: '/servers', label: 'Servers', icon: 'servers' },
  { route: '/settings', label: 'Settings', icon: 'settings' }
];

// route -> { title, render() -> markup, after() }; filled by the view files.
const VIEWS = {};
function registerView(route, view) { VIEWS[route] = view; }

function getRoute() {
  const hash = location.hash.replace(/^#/, '');
  return hash || '/chat';
}

function go(route) { location.hash = route; }

function navigate(hash) {
  closeSidebar();
  if (location.hash === hash || location.hash === '#' + hash.replace(/^#/, '')) render();
  else location.hash = hash;
}

function renderSidebar(route) {
  let links = '';
  for (const n of NAV) {
    links += '<a class="nav-link' + (n.route === route ? ' active' : '') + '" href="#' + n.route + '"' +
      ' onclick="closeSidebar()" data-route="' + n.route + '">' + icon(n.icon) + '<span>' + esc(n.label) + '</span></a>';
  }
  return '<aside class="sidebar' + (state.sidebarOpen ? ' open' : '') + '" id="kelSidebar">' +
    '<div class="sidebar-head"><span class="brand">Kelvox</span>' +
    '<button class="btn btn-ghost sidebar-close" onclick="closeSidebar()" title="Close">' + icon('close') + '</button></div>' +
    '<nav class="nav">' + links + '</nav>' +
    '<div class="sidebar-footer" id="kelSidebarFooter"></div></aside>';
}

function footerHtml() {
  const model = state.model || '';
  const shownModel = model.length > 25 ? model.slice(0, 25) + '...' : model;
  const ws = state.status && state.status.workspace ? String(state.status.workspace) : '';
  const shownWs = ws ? (ws.length > 40 ? ws.slice(0, 38) + '\u2026' : ws) : '\u2014';
  const connected = !!state.status;
  let html = '<div class="sf-row">Model: <span class="sf-model">' + esc(shownModel) + '</span></div>' +
    '<div id="kelChatTarget">' + (typeof chatTargetChipHtml === 'function' ? chatTargetChipHtml() : '') + '</div>' +
    '<div class="sf-row">Status: <span class="' + (connected ? 'status-ok' : 'status-bad') + '" id="kelStatus">' +
    '<span class="status-dot"></span>' + (connected ? 'Connected' : 'Unknown') + '</span></div>' +
    '<div class="sf-row sf-muted" id="kelWorkspace" title="' + esc(ws) + '">' + esc(shownWs) + '</div>' +
    '<div class="sf-row sf-muted" id="kelBuild">build ' + esc(state.build || '\u2014') + '</div>';
  if (state.user && state.user.has_password) {
    html += '<div class="sf-user"><span class="sf-row">' + esc(state.user.username) + '</span>' +
      '<button class="btn" onclick="doLogout()">Sign out</button></div>';
  }
  return html;
}

function renderFooter() {
  const el = $('kelSidebarFooter');
  if (el) el.innerHTML = footerHtml();
}

function render() {
  const route = getRoute();
  state.route = route;
  const view = VIEWS[route] || VIEWS['/chat'];
  const app = $('app');
  app.innerHTML =
    '<div class="sidebar-overlay' + (state.sidebarOpen ? ' open' : '') + '" id="kelSidebarOverlay" onclick="closeSidebar()"></div>' +
    renderSidebar(route) +
    '<main class="main"><div class="view-head">' +
    '<button class="btn btn-ghost menu-btn" onclick="openSidebar()" title="Menu">' + icon('menu') + '</button>' +
    '<h2>' + esc(view.title) + '</h2></div>' +
    '<div class="view" id="kelView">' + view.render() + '</div></main>' +
    '<div id="remoteUiOverlay" class="remote-ui-overlay hidden"></div>';
  renderFooter();
  if (view.after) view.after();
}

function setSidebar(open) {
  state.sidebarOpen = open;
  const sb = $('kelSidebar');
  const ov = $('kelSidebarOverlay');
  if (sb) sb.classList.toggle('open', open);
  if (ov) ov.classList.toggle('open', open);
}
function openSidebar() { setSidebar(true); }
function closeSidebar() { setSidebar(false); }

// Swipes on narrow screens: from the left edge to the right opens the
// drawer, to the left closes it. A view may take the swipe first (the file
// tree of the Files view) through swipeHooks.
const swipeHooks = { open: null, close: null };
function installSwipe() {
  let start = null;
  document.addEventListener('touchstart', (e) => {
    if (window.innerWidth > 768 || e.touches.length !== 1) { start = null; return; }
    const t = e.touches[0];
    start = { x: t.clientX, y: t.clientY, t: Date.now() };
  }, { passive: true });
  document.addEventListener('touchend', (e) => {
    if (!start || !e.changedTouches.length) return;
    const t = e.changedTouches[0];
    const dx = t.clientX - start.x;
    const dy = t.clientY - start.y;
    const quick = Date.now() - start.t <= 400;
    const s = start;
    start = null;
    if (!quick || Math.abs(dx) < 50 || Math.abs(dy) > 1.1 * Math.abs(dx)) return;
    if (dx > 0 && s.x <= 40) {
      if (swipeHooks.open && swipeHooks.open()) return;
      openSidebar();
    } else if (dx < 0) {
      if (state.sidebarOpen) closeSidebar();
      else if (swipeHooks.close) swipeHooks.close();
    }
  }, { passive: true });
}

function updateAppHeight() {
  const h = window.visualViewport ? window.visualViewport.height : window.innerHeight;
  document.documentElement.style.setProperty('--app-height', h + 'px');
}
function installViewport() {
  updateAppHeight();
  if (window.visualViewport) {
    window.visualViewport.addEventListener('resize', () => {
      updateAppHeight();
      if (typeof window.scrollChatToEnd === 'function') window.scrollChatToEnd();
    });
  } else {
    window.addEventListener('resize', updateAppHeight);
  }
}
