// Chat view: its client state, the browser copy of a session's messages and
// the conversion of a stored session into the message list.
function lsJson(key, fallback) {
  try {
    const v = JSON.parse(lsGet(key) || 'null');
    return v === null ? fallback : v;
  } catch (e) { return fallback; }
}
function lsInt(key) {
  const n = parseInt(lsGet(key) || '', 10);
  return isNaN(n) ? 0 : n;
}

Object.assign(state, {
  notes: (() => { const n = lsJson('kel_notes', []); return Array.isArray(n) ? n : []; })(),
  useHistory: lsGet('kel_use_history') !== 'false',
  maxOutputTokens: lsInt('kel_max_output_tokens'),
  contextTokenLimit: lsInt('kel_context_token_limit'),
  reasoningEffort: lsGet('kel_reasoning_effort') || 'high',
  mediaSettings: (() => { const m = lsJson('kel_media_settings', {}); return isPlainObject(m) ? m : {}; })(),
  ctrlEnter: lsGet('kel_ctrl_enter') !== 'false',
  lastUsage: null,
  toolLog: [],
  attachment: null,
  selectedMedia: [],
  nodes: [],
  nodesLoaded: false,
  activeNode: '',
  nodesPanel: lsGet('kel_chat_nodes_panel') === '1',
  mention: null
});

// Live-only parts of the chat view (not part of the client state proper).
const chat = {
  abort: null,          // AbortController of the running request
  timer: null,          // indicator refresh
  wakeLock: null,
  autoScroll: true,
  frame: 0,             // pending animation frame of a screen update
  libraryStale: false,
  openPopover: '',
  reconnecting: 0       // poll number while reconnecting, else 0
};

function saveBrowserCopy() {
  if (!state.session) return;
  const list = state.messages.filter((m) => !m.temp).map((m) => {
    const o = { role: m.role, content: m.content || '' };
    if (m.thinking) { o.thinking = m.thinking; o.thinkingDone = true; }
    if (m.tools && m.tools.length) {
      o.tools = m.tools.map((t) => ({ name: t.name, args: t.args, result: t.result, success: t.success,
        done: t.done, duration: t.duration }));
    }
    if (m.parts && m.parts.length) o.parts = m.parts;
    if (m.media && m.media.length) o.media = m.media;
    if (m.usage) o.usage = m.usage;
    if (m.excluded) o.excluded = true;
    return o;
  });
  lsSet('kel_msgs_' + state.session, JSON.stringify(list));
}

function loadBrowserCopy(name) {
  const list = lsJson('kel_msgs_' + name, []);
  return Array.isArray(list) ? list.filter((m) => m && typeof m === 'object') : [];
}

function parseMaybeJson(v) {
  if (typeof v !== 'string') return v;
  try { return JSON.parse(v); } catch (e) { return null; }
}

// A stored session (the server's message list) as the view's messages, as
// they looked live: the assistant messages and tool results between two
// user messages make one reply, with its reasoning, cards and text in order.
// `span` counts the stored visible messages a view message stands for.
function convertSession(stored) {
  const list = Array.isArray(stored) ? stored : (stored && Array.isArray(stored.messages) ? stored.messages : []);
  const results = {};
  for (const m of list) {
    if (m && m.role === 'tool' && m.tool_call_id !== undefined) results[m.tool_call_id] = m.content;
  }
  const out = [];
  let reply = null;
  for (const m of list) {
    if (!m || m.role === 'system' || m.role === 'tool') continue;
    const content = typeof m.content === 'string' ? m.content : '';
    if (m.role === 'user') {
      reply = null;
      out.push({ role: 'user', content: content, span: 1 });
      continue;
    }
    if (!reply) {
      reply = { role: 'assistant', content: '', tools: [], parts: [], span: 0 };
      out.push(reply);
    }
    reply.span++;
    const thinking = m.reasoning_content || m.thinking;
    if (thinking) {
      reply.thinking = (reply.thinking || '') + String(thinking);
      reply.thinkingDone = true;
      reply.parts.push({ type: 'thinking', text: String(thinking), done: true });
    }
    for (const call of (Array.isArray(m.tool_calls) ? m.tool_calls : [])) {
      const fn = (call && call.function) || call || {};
      let args = parseMaybeJson(fn.arguments);
      if (!isPlainObject(args)) args = isPlainObject(fn.arguments) ? fn.arguments : {};
      const result = call && call.id in results ? results[call.id] : null;
      const parsed = parseMaybeJson(result);
      reply.tools.push({ name: String(fn.name || 'tool'), args: args, result: result,
        success: !(parsed && typeof parsed === 'object' && parsed.error), done: true, duration: 0 });
      reply.parts.push({ type: 'tool', toolIdx: reply.tools.length - 1 });
    }
    if (content) {
      reply.content += content;
      reply.parts.push({ type: 'content', text: content });
    }
  }
  return out;
}

// The page's marks on its messages that the server does not keep.
function carryPageMarks(from, to) {
  to.forEach((m, k) => {
    const old = from[k];
    if (!old || old.role !== m.role || (old.content || '') !== (m.content || '')) return;
    for (const key of ['excluded', 'media', 'usage', 'nodeTarget']) if (old[key] !== undefined) m[key] = old[key];
  });
}

// The server's time of change of the copy the browser copy stands for.
function copyStamp(name) { return lsInt('kel_stamp_' + name); }
function setCopyStamp(name, stamp) {
  if (Number(stamp) > 0) lsSet('kel_stamp_' + name, String(Number(stamp)));
}

async function fetchSession(name) {
  const stored = await api('/api/sessions/' + encodeURIComponent(name), { silent: true });
  const list = convertSession(stored);
  carryPageMarks(state.messages, list);
  state.messages = list;
  if (stored) setCopyStamp(name, stored.modified_ms);
  saveBrowserCopy();
  return stored;
}

// After a run the page's copy holds what the server saved: remember the
// server's time of change so a later visit keeps the page's richer copy.
async function noteServerCopy(name) {
  try {
    const stored = await api('/api/sessions/' + encodeURIComponent(name), { silent: true });
    if (stored) setCopyStamp(name, stored.modified_ms);
  } catch (e) { /* the next visit asks again */ }
}

// Shows a session: the server's copy when it is newer than the browser's
// (another device, a run that went on after a reload), else the browser's.
// A run still going on in that session is then followed.
async function openSession(name) {
  state.session = name;
  lsSet('kel_last_session', name);
  // The selection starts again from this chat's own in-context media.
  state.selectedMedia = [];
  const copy = loadBrowserCopy(name);
  state.messages = copy;
  const shown = copy.length;
  let stored = null;
  try { stored = await api('/api/sessions/' + encodeURIComponent(name), { silent: true }); } catch (e) { stored = null; }
  if (state.session !== name) return;
  // A message sent while the stored copy was on its way stays as shown,
  // with its answer or notice.
  const untouched = state.messages === copy && copy.length === shown;
  if (stored && untouched && (!copy.length || Number(stored.modified_ms) > copyStamp(name))) {
    const list = convertSession(stored);
    carryPageMarks(copy, list);
    state.messages = list;
    setCopyStamp(name, stored.modified_ms);
    saveBrowserCopy();
  }
  gatherContextMedia();
  if (getRoute() === '/chat' || !VIEWS[getRoute()]) render();
  scrollChatToEnd(true);
  await rejoinIfRunning(name);
}

function isVideoUrl(url) { return /\.(mp4|webm|mov)(\?.*)?$/i.test(String(url || '')); }

function addSelectedMedia(entry) {
  if (!entry || !entry.url) return;
  const known = state.selectedMedia.find((m) => m.url === entry.url);
  if (known) { known.inContext = true; return; }
  state.selectedMedia.push({ url: String(entry.url), type: entry.type || (isVideoUrl(entry.url) ? 'video' : 'image'),
    inContext: entry.inContext !== false, thumb_url: entry.thumb_url || String(entry.url) });
}

// In-context media of the shown messages join the selected-media bar.
function gatherContextMedia() {
  for (const m of state.messages) for (const x of (m.media || [])) if (x && x.inContext) addSelectedMedia(x);
}
