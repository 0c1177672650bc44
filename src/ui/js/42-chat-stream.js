// Chat view: sending, the chat event stream, reconnecting after a dropped
// stream, stopping, and answering the agent's questions.
const NO_KEY_NOTICE = 'The xAI API Key has not been configured. Please go to [Settings](#/settings) to set your key to chat.';

function modelInfo(id) {
  return state.models.find((m) => m && m.id === (id === undefined ? state.model : id)) || null;
}

function enabledNotes() {
  return state.notes.filter((n) => n && n.enabled).map((n) => String(n.text));
}

async function sendMsg() {
  const input = $('chatInput');
  const text = (input ? input.value : '').trim();
  if (!text || state.streaming) return;
  const target = chatTargetFor(text);
  if (target) {
    clearInput();
    state.messages.push({ role: 'user', content: text, nodeTarget: nodeLabel(target.node) });
    return sendToNode(target.node, target.message);
  }
  if (!state.hasXaiKey) {
    state.messages.push({ role: 'user', content: text });
    state.messages.push({ role: 'assistant', content: NO_KEY_NOTICE, temp: true });
    if (state.session) {
      api('/api/sessions/append', { method: 'POST', body: { session: state.session, role: 'user', content: text }, silent: true })
        .catch(() => {});
    }
    clearInput();
    render();
    scrollChatToEnd(true);
    return;
  }
  clearInput();
  if (state.attachment) {
    const file = state.attachment.file;
    state.attachment = null;
    renderUploadPreview();
    try {
      const up = await uploadFile(file);
      const media = { url: String(up.url), type: String(up.type || file.type || ''), inContext: true };
      state.messages.push({ role: 'user', content: text, media: [media] });
      return doSendChat(text, [media]);
    } catch (e) {
      toast('Upload failed: ' + ((e && e.message) || e), 'error');
      state.messages.push({ role: 'user', content: text });
      return doSendChat(text, []);
    }
  }
  const inCtx = state.selectedMedia.filter((m) => m.inContext).map((m) => Object.assign({}, m));
  const msg = { role: 'user', content: text };
  if (inCtx.length) msg.media = inCtx;
  state.messages.push(msg);
  return doSendChat(text, []);
}

function clearInput() {
  const input = $('chatInput');
  if (input) { input.value = ''; growInput(input); }
  lsDel('kel_draft');
  closeMention();
}

async function uploadFile(file) {
  const form = new FormData();
  form.append('file', file, file.name);
  const headers = {};
  const token = authToken();
  if (token) headers['Authorization'] = 'Bearer ' + token;
  const res = await fetch('/api/upload', { method: 'POST', headers: headers, body: form });
  const body = await res.text();
  let json = null;
  try { json = JSON.parse(body); } catch (e) { /* not JSON */ }
  if (!res.ok || !json || !json.url) throw new Error((json && json.error) || body || ('HTTP ' + res.status));
  return json;
}

function contextMediaFor(extra) {
  const seen = new Set();
  const out = [];
  const add = (m) => {
    if (!m || !m.url || seen.has(m.url)) return;
    seen.add(m.url);
    const e = { url: m.url, type: m.type, inContext: true };
    if (m.thumb_url) e.thumb_url = m.thumb_url;
    out.push(e);
  };
  (extra || []).forEach(add);
  state.selectedMedia.filter((m) => m.inContext).forEach(add);
  for (const msg of state.messages) for (const m of (msg.media || [])) if (m && m.inContext) add(m);
  return out;
}

function chatBody(message, extraMedia) {
  const body = {
    message: message,
    model: state.model,
    session: state.session || '',
    mode: 'agent',
    use_history: state.useHistory,
    notes: enabledNotes(),
    media_settings: state.mediaSettings
  };
  const media = contextMediaFor(extraMedia);
  if (media.length) body.context_media = media;
  if (state.maxOutputTokens > 0) body.max_tokens = state.maxOutputTokens;
  const info = modelInfo();
  if (info && info.responsesApi) body.reasoning_effort = state.reasoningEffort;
  return body;
}

function beginStreaming(reply) {
  state.messages.push(reply);
  state.streaming = true;
  state.streamStart = Date.now();
  chat.autoScroll = true;
  chat.reconnecting = 0;
  takeWakeLock();
  if (chat.timer) clearInterval(chat.timer);
  chat.timer = setInterval(updateIndicator, 1000);
  if (getRoute() === '/chat' || !VIEWS[getRoute()]) render();
  scrollChatToEnd(true);
}

function endStreaming() {
  state.streaming = false;
  chat.stopping = false;
  chat.reconnecting = 0;
  chat.abort = null;
  if (chat.timer) { clearInterval(chat.timer); chat.timer = null; }
  releaseWakeLock();
}

function renderIfChat() {
  if (getRoute() === '/chat' || !VIEWS[getRoute()]) render();
}

async function doSendChat(message, extraMedia) {
  const body = chatBody(message, extraMedia);
  const reply = { role: 'assistant', content: '', tools: [], parts: [], media: [] };
  beginStreaming(reply);
  const ctrl = new AbortController();
  chat.abort = ctrl;
  let ended = false;
  try {
    const headers = { 'Content-Type': 'application/json' };
    const token = authToken();
    if (token) headers['Authorization'] = 'Bearer ' + token;
    const res = await fetch('/api/chat', { method: 'POST', headers: headers, body: JSON.stringify(body), signal: ctrl.signal });
    if (!res.ok || !res.body) throw new Error('HTTP ' + res.status);
    await readEventStream(res.body, (ev) => {
      handleChatEvent(reply, ev);
      if (ev.type === 'done') ended = true;
    });
    if (!ended && state.streaming && chat.abort === ctrl) throw new Error('stream ended without done');
    if (ended) renderIfChat();
  } catch (e) {
    if (ctrl.signal.aborted || chat.abort !== ctrl) return;  // user stop
    reconnectAfterDrop();
  }
}

// Reads an event stream body, decoding UTF-8 across chunk edges and handing
// each parsed "data: " line to onEvent.
async function readEventStream(stream, onEvent) {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  let buf = '';
  const handleLine = (line) => {
    if (!line.startsWith('data: ')) return;
    let ev;
    try { ev = JSON.parse(line.slice(6)); } catch (e) { return; }
    if (ev && typeof ev === 'object') onEvent(ev);
  };
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += decoder.decode(value, { stream: true });
    let nl;
    while ((nl = buf.indexOf('\n')) !== -1) {
      handleLine(buf.slice(0, nl).replace(/\r$/, ''));
      buf = buf.slice(nl + 1);
    }
  }
  buf += decoder.decode();
  if (buf) handleLine(buf.replace(/\r$/, ''));
}

function setSession(name) {
  if (!name) return;
  state.session = String(name);
  lsSet('kel_last_session', state.session);
}

function appendPart(m, type, text) {
  const last = m.parts[m.parts.length - 1];
  if (last && last.type === type) last.text += text;
  else m.parts.push(type === 'thinking' ? { type: type, text: text, done: false } : { type: type, text: text });
}

function startTool(m, ev, log) {
  const card = { name: String(ev.name || 'tool'), args: isPlainObject(ev.arguments) ? ev.arguments : {},
    result: null, success: null, done: false, duration: 0, started: Date.now() };
  m.tools.push(card);
  m.parts.push({ type: 'tool', toolIdx: m.tools.length - 1 });
  if (log) state.toolLog.push({ name: card.name, args: card.args, time: new Date().toISOString(), done: false, result: null, success: null, duration: 0 });
}

// Completes the most recent unfinished card of that name.
function finishTool(m, ev, log) {
  const name = String(ev.name || 'tool');
  const success = ev.success !== false;
  let card = null;
  for (let k = m.tools.length - 1; k >= 0; k--) {
    if (!m.tools[k].done && m.tools[k].name === name) { card = m.tools[k]; break; }
  }
  if (card) {
    card.result = ev.result === undefined ? null : ev.result;
    card.success = success;
    card.done = true;
    card.duration = Date.now() - card.started;
  }
  if (log) {
    for (let k = state.toolLog.length - 1; k >= 0; k--) {
      const e = state.toolLog[k];
      if (!e.done && e.name === name) {
        e.done = true; e.result = ev.result === undefined ? null : ev.result; e.success = success;
        e.duration = Date.now() - Date.parse(e.time);
        break;
      }
    }
  }
  return card;
}

function addGeneratedMedia(m, url, type) {
  const entry = { url: String(url), type: type, inContext: true, thumb_url: String(url) };
  m.media.push(entry);
  addSelectedMedia(entry);
}

function toolSpecialCases(m, ev) {
  const name = String(ev.name || '');
  if (ev.result === undefined || ev.result === null) return;
  const obj = resultObject(ev.result);
  if (name === 'summarize_and_new_chat') {
    if (!obj || !obj.session) return;
    const session = String(obj.session);
    kelConfirm('The AI has created a summary session: ' + session + '. Switch to it now?', () => {
      if (chat.abort) { const a = chat.abort; chat.abort = null; a.abort(); }
      setSession(session);
      state.messages = [];
      endStreaming();
      render();
      openSession(session);
    }, { title: 'New Session Available', okText: 'Switch', danger: false });
    return;
  }
  if (/image|video/.test(name) && obj) {
    const urls = [];
    if (obj.url) urls.push(obj.url);
    for (const list of [obj.images, obj.results]) {
      if (!Array.isArray(list)) continue;
      for (const x of list) {
        if (typeof x === 'string') urls.push(x);
        else if (x && x.url) urls.push(x.url);
      }
    }
    for (const u of urls) addGeneratedMedia(m, u, isVideoUrl(u) ? 'video' : 'image');
    if (urls.length) chat.libraryStale = true;
  }
}

function handleChatEvent(m, ev) {
  switch (ev.type) {
    case 'session_init':
      if (ev.session) setSession(ev.session);
      // A reload from here on finds the message in the browser copy.
      saveBrowserCopy();
      break;
    case 'content_delta':
      m.content += String(ev.content || '');
      appendPart(m, 'content', String(ev.content || ''));
      break;
    case 'thinking_delta':
      m.thinking = (m.thinking || '') + String(ev.content || '');
      appendPart(m, 'thinking', String(ev.content || ''));
      break;
    case 'thinking_done': {
      m.thinkingDone = true;
      for (let k = m.parts.length - 1; k >= 0; k--) if (m.parts[k].type === 'thinking') { m.parts[k].done = true; break; }
      break;
    }
    case 'tool_start':
      startTool(m, ev, true);
      break;
    case 'tool_done':
      finishTool(m, ev, true);
      toolSpecialCases(m, ev);
      saveBrowserCopy();
      break;
    case 'ask_user':
      m.ask = { question: String(ev.question || ''), answered: false, answer: '' };
      m.parts.push({ type: 'ask_user', question: m.ask.question });
      chat.focusAsk = true;
      break;
    case 'media_start':
      m.progress = { type: String(ev.media_type || 'image'), status: 'starting', prompt: String(ev.prompt || '') };
      break;
    case 'media_progress':
      if (m.progress) m.progress.status = String(ev.status || 'generating');
      break;
    case 'media_done': {
      const mediaType = m.progress ? m.progress.type : '';
      m.progress = null;
      for (const u of (Array.isArray(ev.urls) ? ev.urls : [])) {
        if (!u || !u.url) continue;
        const type = String(u.type || ev.media_type || mediaType || 'image');
        addGeneratedMedia(m, u.url, type);
        const line = (type === 'video' ? '![video](' : '![image](') + u.url + ')';
        m.content += (m.content ? '\n' : '') + line;
        appendPart(m, 'content', (m.parts.length ? '\n' : '') + line);
        chat.libraryStale = true;
      }
      const r = ev.result;
      if (r && typeof r === 'object' && r.error && ev.success !== true) {
        const line = '\n*Error: ' + r.error + '*\n';
        m.content += line;
        appendPart(m, 'content', line);
      }
      break;
    }
    case 'usage':
      m.usage = ev;
      state.lastUsage = { prompt: Number(ev.prompt_tokens) || 0, completion: Number(ev.completion_tokens) || 0 };
      state.lastUsage.total = state.lastUsage.prompt + state.lastUsage.completion;
      break;
    case 'done':
      if (ev.cancelled === true) markOpenCardsStopped(m);
      endStreaming();
      if (ev.session) setSession(ev.session);
      saveBrowserCopy();
      if (state.session) noteServerCopy(state.session);
      // New media: the Assets view lists the library anew when next shown.
      if (chat.libraryStale) { chat.libraryStale = false; assets.loaded = false; }
      renderSelectedMedia();
      break;
    default:
      return;
  }
  scheduleUpdate();
}

const sleepMs = (ms) => new Promise((r) => setTimeout(r, ms));
// The wait before poll n + 1 (n counted from 1).
function reconnectDelay(n) {
  return Math.min(2000 * Math.pow(1.3, n - 1), 15000);
}
const RECONNECT_POLLS = 120;

// True when the chat status says the shown session's run is over. Older
// servers name no sessions: then any run counts.
function sessionIdle(status) {
  if (!status || typeof status !== 'object') return false;
  if (Array.isArray(status.running)) return !status.running.includes(state.session);
  return status.busy === false;
}

// Follows a run whose stream this page does not read (a dropped stream, or
// a run found going on when the page opened): polls the chat status with
// growing waits, shows the turns the server has saved meanwhile, and loads
// the server's copy once the run is over.
async function followRun(message) {
  chat.abort = null;
  toast(message, 'warning');
  const token = {};
  chat.reconnectToken = token;
  let seen = copyStamp(state.session);
  for (let n = 1; n <= RECONNECT_POLLS; n++) {
    if (chat.reconnectToken !== token || !state.streaming) return;
    chat.reconnecting = n;
    updateIndicator();
    const asked = Date.now();
    let status = null;
    try { status = await api('/api/chat/status', { silent: true }); } catch (e) { status = null; }
    if (chat.reconnectToken !== token || !state.streaming) return;
    if (sessionIdle(status)) {
      endStreaming();
      toast('Agent finished \u2014 reloading session', 'success');
      if (state.session) {
        try { await fetchSession(state.session); } catch (e) { /* keep what is shown */ }
      }
      renderIfChat();
      scrollChatToEnd(true);
      return;
    }
    seen = await showSavedTurns(seen);
    if (n < RECONNECT_POLLS) await sleepMs(Math.max(0, reconnectDelay(n) - (Date.now() - asked)));
  }
  endStreaming();
  toast('Agent timed out after reconnection attempt', 'error');
  renderIfChat();
}

function reconnectAfterDrop() {
  return followRun('Connection lost \u2014 waiting for agent to finish...');
}

// While a followed run goes on: the server's copy, when it changed since
// `seen`, replaces the shown messages, with the live reply kept last.
async function showSavedTurns(seen) {
  if (!state.session) return seen;
  let stored = null;
  try { stored = await api('/api/sessions/' + encodeURIComponent(state.session), { silent: true }); } catch (e) { return seen; }
  const stamp = Number(stored && stored.modified_ms) || 0;
  if (!state.streaming || stamp <= seen) return seen;
  const live = liveReply();
  const list = convertSession(stored);
  carryPageMarks(state.messages, list);
  state.messages = list.concat([live]);
  rerenderMessages();
  return stamp;
}

function liveReply() {
  return { role: 'assistant', content: '', tools: [], parts: [], media: [], temp: true };
}

// At load or when a session is opened: a run still going on in it is shown
// running, with Stop, and followed to its end.
async function rejoinIfRunning(name) {
  if (state.streaming || !name) return;
  let status = null;
  try { status = await api('/api/chat/status', { silent: true }); } catch (e) { return; }
  if (!status || !Array.isArray(status.running)) return;
  if (!status.running.includes(name)) {
    // Cards a reload left open belong to a run that is over.
    if (!state.streaming && state.session === name) {
      let open = false;
      for (const m of state.messages) for (const t of (m.tools || [])) if (!t.done && !t.stopped) { t.stopped = true; open = true; }
      if (open) rerenderMessages();
    }
    return;
  }
  if (state.streaming || state.session !== name) return;
  // A partial reply kept from before the reload goes on as the live one.
  const last = state.messages[state.messages.length - 1];
  if (last && last.role === 'assistant' && (last.tools || []).some((t) => !t.done)) {
    state.messages.pop();
    beginStreaming(Object.assign({ tools: [], parts: [], media: [] }, last));
  } else {
    beginStreaming(liveReply());
  }
  followRun('The agent is still working on this chat \u2014 following it...');
}

// Open tool cards of a stopped run.
function markOpenCardsStopped(m) {
  for (const t of ((m && m.tools) || [])) if (!t.done) t.stopped = true;
}

// Stop: the server is asked to cancel the runs; the page shows "Stopping…"
// until the run's stream ends or the status reports the session idle.
async function stopChat() {
  if (!state.streaming || chat.stopping) return;
  chat.stopping = true;
  markOpenCardsStopped(state.messages[state.messages.length - 1]);
  renderIfChat();
  try { await api('/api/chat/stop', { method: 'POST', silent: true }); } catch (e) { /* the status tells */ }
  for (let n = 0; state.streaming && n < 600; n++) {
    let status = null;
    try { status = await api('/api/chat/status', { silent: true }); } catch (e) { status = null; }
    if (!state.streaming) break;
    if (sessionIdle(status)) {
      // Give the stream a moment to bring its last events and `done`.
      for (let k = 0; k < 10 && state.streaming && chat.abort; k++) await sleepMs(100);
      break;
    }
    await sleepMs(300);
  }
  if (state.streaming) {
    const ctrl = chat.abort;
    chat.abort = null;
    chat.reconnectToken = null;
    if (ctrl) ctrl.abort();
    const last = state.messages[state.messages.length - 1];
    markOpenCardsStopped(last);
    endStreaming();
    // A followed run (no stream here) shows what the server kept of it.
    if (last && last.temp && state.session) {
      try { await fetchSession(state.session); } catch (e) { /* keep what is shown */ }
    }
    saveBrowserCopy();
  }
  chat.stopping = false;
  renderIfChat();
}

async function submitAskUser(i) {
  const m = state.messages[i];
  const input = $('askInput' + i);
  if (!m || !m.ask || !input) return;
  const answer = input.value.trim();
  if (!answer || m.ask.sending) return;
  m.ask.sending = true;
  m.ask.draft = input.value;
  refreshBubble(i);
  try {
    await api('/api/chat/ask_user', { method: 'POST', body: { answer: answer }, silent: true });
    m.ask.answered = true;
    m.ask.answer = answer;
    m.ask.sending = false;
  } catch (e) {
    m.ask.sending = false;
    toast('Failed to send answer: ' + ((e && e.message) || e), 'error');
  }
  refreshBubble(i);
}

async function takeWakeLock() {
  if (!('wakeLock' in navigator) || chat.wakeLock || document.visibilityState !== 'visible') return;
  try {
    chat.wakeLock = await navigator.wakeLock.request('screen');
    chat.wakeLock.addEventListener('release', () => { chat.wakeLock = null; });
  } catch (e) { chat.wakeLock = null; }
}
function releaseWakeLock() {
  const lock = chat.wakeLock;
  chat.wakeLock = null;
  if (lock) lock.release().catch(() => {});
}
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') releaseWakeLock();
  else if (state.streaming) takeWakeLock();
});
