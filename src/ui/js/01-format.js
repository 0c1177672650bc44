// Escaping and formatting helpers. Every text from the server, the model, a
// file or the user goes through esc() (element text and attribute values) or
// jsArg() (a quoted argument of an inline handler) before it joins markup.
function esc(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

// A value for a single-quoted argument inside a double-quoted handler
// attribute: escaped for the script first, then for the attribute.
function jsArg(text) {
  if (text === null || text === undefined) return '';
  return esc(String(text).replace(/\\/g, '\\\\').replace(/'/g, "\\'").replace(/\n/g, '\\n').replace(/\r/g, '\\r'));
}

function fmtNum(n) {
  if (n === null || n === undefined || n === '' || isNaN(Number(n))) return '--';
  n = Number(n);
  if (Math.abs(n) >= 1000000) return (n / 1000000).toFixed(1) + 'M';
  if (Math.abs(n) >= 1000) return (n / 1000).toFixed(1) + 'k';
  return String(n);
}

function fmtDate(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
}

function fmtTime(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleTimeString('en-US', { hour: '2-digit', minute: '2-digit' });
}

function timeAgo(t) {
  if (!t) return '';
  t = Number(t);
  if (t > 1e12) t = t / 1000;
  const diff = Date.now() / 1000 - t;
  if (diff < 0) return 'just now';
  if (diff < 60) return Math.floor(diff) + 's ago';
  if (diff < 3600) return Math.floor(diff / 60) + 'm ago';
  if (diff < 86400) return Math.floor(diff / 3600) + 'h ago';
  return Math.floor(diff / 86400) + 'd ago';
}

function formatFileSize(bytes) {
  bytes = Number(bytes) || 0;
  if (bytes < 1024) return bytes + 'B';
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + 'KB';
  return (bytes / 1048576).toFixed(1) + 'MB';
}

// Six random base-36 characters, for element ids.
function randId() {
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  let s = '';
  for (const b of bytes) s += (b % 36).toString(36);
  return s;
}

// Small line icons on a 24-unit grid, drawn with the current text colour.
const ICON_PATHS = {
  chat: 'M4 5h16v11H8l-4 4z',
  assets: 'M4 5h16v14H4z M4 15l5-5 4 4 3-3 4 4 M15 9h.01',
  tools: 'M14 6a4 4 0 0 0 5 5l-8 8a2 2 0 0 1-3-3l8-8a4 4 0 0 0-2-2z',
  files: 'M6 3h8l4 4v14H6z M14 3v4h4',
  knowledge: 'M4 5a2 2 0 0 1 2-2h14v16H6a2 2 0 0 0-2 2z M8 7h8',
  apps: 'M4 4h7v7H4z M13 4h7v7h-7z M4 13h7v7H4z M13 13h7v7h-7z',
  services: 'M4 5h16v5H4z M4 14h16v5H4z M8 7.5h.01 M8 16.5h.01',
  usage: 'M4 20V10 M10 20V4 M16 20v-7 M22 20H2',
  system: 'M12 3v4 M12 17v4 M5 12H3 M21 12h-2 M12 8a4 4 0 1 1 0 8a4 4 0 0 1 0-8z',
  logs: 'M5 4h14v16H5z M8 8h8 M8 12h8 M8 16h5',
  servers: 'M3 5h18v6H3z M3 13h18v6H3z M7 8h.01 M7 16h.01',
  settings: 'M12 9a3 3 0 1 1 0 6a3 3 0 0 1 0-6z M19 12l2-1-2-4-2 1-2-1V4h-4v3l-2 1-2-1-2 4 2 1v0l-2 1 2 4 2-1 2 1v3h4v-3l2-1 2 1 2-4z',
  menu: 'M4 6h16 M4 12h16 M4 18h16',
  close: 'M6 6l12 12 M18 6L6 18',
  folder: 'M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z',
  file: 'M6 3h8l4 4v14H6z M14 3v4h4',
  chevron: 'M9 6l6 6-6 6',
  back: 'M15 6l-6 6 6 6',
  tree: 'M4 5h6 M4 12h6 M4 19h6 M14 5h6 M14 12h6 M14 19h6',
  book: 'M4 5a2 2 0 0 1 2-2h14v16H6a2 2 0 0 0-2 2z M8 7h8 M8 11h6',
  code: 'M9 8l-4 4 4 4 M15 8l4 4-4 4',
  refresh: 'M20 11a8 8 0 1 0-2 5.3 M20 5v6h-6',
  upload: 'M12 16V4 M7 9l5-5 5 5 M4 16v4h16v-4',
  rename: 'M4 20h4L19 9l-4-4L4 16z M13 7l4 4',
  trash: 'M4 7h16 M9 7V4h6v3 M6 7l1 13h10l1-13',
  brain: 'M12 5a3 3 0 0 0-5.6-1.5A3 3 0 0 0 4 7a3 3 0 0 0-1 5a3 3 0 0 0 2 5a3 3 0 0 0 5 2a2 2 0 0 0 2-2z ' +
    'M12 5a3 3 0 0 1 5.6-1.5A3 3 0 0 1 20 7a3 3 0 0 1 1 5a3 3 0 0 1-2 5a3 3 0 0 1-5 2a2 2 0 0 1-2-2z M12 5v12',
  lock: 'M6 11h12v9H6z M8 11V8a4 4 0 0 1 8 0v3'
};
// `cls` adds classes to the icon (a view's own sizing or turning).
function icon(name, cls) {
  return '<svg class="icon' + (cls ? ' ' + esc(cls) : '') + '" viewBox="0 0 24 24" aria-hidden="true"><path d="' +
    esc(ICON_PATHS[name] || '') + '"/></svg>';
}
