// Chat view: the screen, the messages with their parts (reasoning, tool
// cards, questions, Markdown, media), the indicator and scrolling.
function chatIcon() {
  return '<svg class="chat-empty-icon" viewBox="0 0 24 24" aria-hidden="true"><path d="' + ICON_PATHS.chat + '"/></svg>';
}

function renderChatView() {
  const target = activeNodeObj();
  chat.openPopover = '';  // popovers come back closed
  return '<div class="chat-wrap' + (state.nodesPanel ? ' nodes-open' : '') + '" id="chatWrap">' +
    '<div class="chat-col">' +
    '<div class="chat-messages" id="chatMessages" onscroll="onChatScroll()">' + messagesHtml() + '</div>' +
    renderToolbar() +
    '<div class="media-options" id="mediaOptions">' + mediaOptionsHtml() + '</div>' +
    '<div class="stream-indicator' + (state.streaming ? '' : ' hidden') + '" id="streamIndicator"></div>' +
    '<div class="selected-media" id="selectedMedia">' + selectedMediaHtml() + '</div>' +
    '<div class="upload-preview" id="uploadPreview">' + uploadPreviewHtml() + '</div>' +
    '<div class="mention-list hidden" id="mentionList"></div>' +
    '<div class="input-row' + (target ? ' node-target' : '') + '">' +
    '<input type="file" id="chatFile" class="hidden" onchange="onFilePicked(this)">' +
    '<button class="btn btn-ghost attach-btn" title="Attach" aria-label="Attach a file" onclick="pickFile()">+</button>' +
    '<textarea id="chatInput" rows="1" aria-label="Message" placeholder="Type a message... (use @ to mention a node)"></textarea>' +
    (state.streaming
      ? (chat.stopping ? '<button class="btn btn-danger" id="stopBtn" disabled>Stopping\u2026</button>'
        : '<button class="btn btn-danger" id="stopBtn" onclick="stopChat()">Stop</button>')
      : '<button class="btn btn-primary" id="sendBtn" onclick="sendMsg()">Send</button>') +
    '</div></div>' +
    '<div class="nodes-panel" id="nodesPanel">' + nodesPanelHtml() + '</div>' +
    '</div>';
}

function afterChatView() {
  const input = $('chatInput');
  if (input) {
    input.value = lsGet('kel_draft') || '';
    growInput(input);
    input.addEventListener('input', onChatInput);
    input.addEventListener('keydown', onChatKey);
  }
  installChatObservers();
  installMessageTouch();
  if (!state.nodesLoaded) loadNodes();
  refreshChatTarget();
  updateIndicator();
  renderMermaidBlocks();
  scrollChatToEnd(true);
}

registerView('/chat', { title: 'Chat', render: renderChatView, after: afterChatView });

function messagesHtml() {
  if (!state.messages.length) {
    return '<div class="chat-empty">' + chatIcon() + '<h3>Start a conversation</h3>' +
      '<p>Type a message below to begin chatting with the AI agent.</p></div>';
  }
  let html = '';
  state.messages.forEach((m, i) => { html += messageHtml(m, i); });
  return html;
}

function isStreamingMsg(i) {
  return state.streaming && i === state.messages.length - 1;
}

function messageHtml(m, i) {
  const live = isStreamingMsg(i);
  const empty = !m.content && !m.thinking && !(m.tools && m.tools.length) && !(m.parts && m.parts.length) &&
    !m.progress && !(m.media && m.media.length);
  if (empty && !live) return '';
  let who;
  if (m.role === 'user') who = 'You' + (m.nodeTarget ? ' \u2192 ' + m.nodeTarget : '');
  else who = m.nodeSource || 'Agent';
  return '<div class="msg ' + (m.role === 'user' ? 'msg-user' : 'msg-assistant') + (m.excluded ? ' excluded' : '') +
    '" data-idx="' + i + '" id="msg' + i + '">' +
    '<div class="msg-actions"><button onclick="copyMsg(' + i + ')">Copy</button>' +
    '<button onclick="toggleExcluded(' + i + ')" title="Greys the message out on this page only: the model still ' +
    'sees it (Delete removes it)">' + (m.excluded ? 'Undim' : 'Dim') + '</button>' +
    '<button onclick="deleteMsg(' + i + ')">Delete</button></div>' +
    '<div class="msg-who">' + esc(who) + '</div>' +
    '<div class="msg-bubble" id="bubble' + i + '">' + bubbleHtml(m, i) + '</div></div>';
}

function bubbleHtml(m, i) {
  const live = isStreamingMsg(i);
  let html = '';
  if (m.role === 'user') {
    html += '<div class="md">' + md(m.content) + '</div>';
  } else {
    const parts = m.parts && m.parts.length ? m.parts : fallbackParts(m);
    parts.forEach((p, k) => { html += partHtml(m, p, i, k); });
  }
  html = embedMediaToggles(html, m, i);
  if (m.media && m.media.length && m.role === 'user') html += attachedMediaHtml(m, i);
  if (m.progress) {
    const type = esc(m.progress.type || 'image');
    html += '<div class="media-progress"><span class="spinner"></span>' +
      (m.progress.status === 'starting' ? 'Starting ' + type + ' generation...' : 'Generating ' + type + '...') + '</div>';
  }
  if (live) {
    const last = m.parts && m.parts.length ? m.parts[m.parts.length - 1] : null;
    if (!m.content && !m.thinking && !(m.parts && m.parts.length) && !m.progress) html += '<div class="spinner"></div>';
    else if (last && last.type === 'content') html += '<span class="cursor"></span>';
  }
  if (m.usage && m.role === 'assistant' && !live) {
    const p = Number(m.usage.prompt_tokens) || 0;
    const c = Number(m.usage.completion_tokens) || 0;
    html += '<div class="msg-usage">Tokens: ' + (p + c) + ' (prompt: ' + p + ', completion: ' + c + ')</div>';
  }
  return html;
}

// Messages from older copies may lack `parts`: reasoning, tools, then text.
function fallbackParts(m) {
  const parts = [];
  if (m.thinking) parts.push({ type: 'thinking', text: m.thinking, done: true });
  (m.tools || []).forEach((t, k) => parts.push({ type: 'tool', toolIdx: k }));
  if (m.content) parts.push({ type: 'content', text: m.content });
  return parts;
}

function partHtml(m, p, i, k) {
  if (!p) return '';
  if (p.type === 'thinking') {
    const text = String(p.text || '');
    return '<details class="thinking"' + (p.done ? '' : ' open') + '><summary>' +
      (p.done ? 'Reasoning' : 'Thinking...') + ' (' + text.length + ' chars)</summary>' +
      '<div class="thinking-body">' + esc(text) + '</div></details>';
  }
  if (p.type === 'tool') return toolCardHtml((m.tools || [])[p.toolIdx], i, p.toolIdx);
  if (p.type === 'ask_user') return askHtml(m, p, i);
  if (p.type === 'content') return '<div class="md">' + md(p.text) + '</div>';
  return '';
}

function resultObject(result) {
  if (isPlainObject(result)) return result;
  if (typeof result === 'string') {
    const v = parseMaybeJson(result);
    if (isPlainObject(v)) return v;
  }
  return null;
}

function diffHtml(diff) {
  return String(diff).replace(/\n$/, '').split('\n').map((line) => {
    let cls = 'd-ctx';
    if (line.startsWith('---') || line.startsWith('+++')) cls = 'd-head';
    else if (line.startsWith('@@')) cls = 'd-hunk';
    else if (line.startsWith('+')) cls = 'd-add';
    else if (line.startsWith('-')) cls = 'd-del';
    return '<div class="' + cls + '">' + (esc(line) || ' ') + '</div>';
  }).join('');
}

// A command's result: its exit code as a badge, standard output and error
// as preformatted text (the shell and test tools).
function commandOutputHtml(obj) {
  const clip = (text) => (text.length > 20000 ? text.slice(0, 20000) + '\n...' : text);
  const code = obj.exit_code;
  let html = '<div class="tc-label">Output <span class="exit-badge ' + (code === 0 ? 'ok' : 'bad') + '">exit ' +
    esc(String(code)) + '</span>' + (obj.timed_out ? ' <span class="exit-badge bad">timed out</span>' : '') +
    (obj.cancelled ? ' <span class="exit-badge bad">cancelled</span>' : '') + '</div>';
  if (obj.command) html += '<pre class="tc-pre tc-cmd">$ ' + esc(String(obj.command)) + '</pre>';
  const out = typeof obj.stdout === 'string' ? obj.stdout : '';
  const err = typeof obj.stderr === 'string' ? obj.stderr : '';
  html += '<pre class="tc-pre tc-stdout">' + (out ? esc(clip(out)) : '<span class="tc-none">(no output)</span>') + '</pre>';
  if (err) html += '<div class="tc-label">Errors</div><pre class="tc-pre tc-stderr">' + esc(clip(err)) + '</pre>';
  for (const key of ['note', 'interactive_warning']) {
    if (typeof obj[key] === 'string' && obj[key]) html += '<div class="tc-summary">' + esc(obj[key]) + '</div>';
  }
  return html;
}

function toolCardHtml(t, i, k) {
  if (!t) return '';
  const running = !t.done && !t.stopped;
  let status = running ? 'Running...' : (t.success === false ? 'Failed' : 'Success');
  let cls = running ? 'running' : (t.success === false ? 'failed' : 'ok');
  if (t.stopped) { status = 'Stopped'; cls = 'stopped'; }
  let body = '<div class="tc-label">Input</div><pre class="tc-pre">' +
    esc(JSON.stringify(t.args || {}, null, 2)) + '</pre>';
  if (t.done) {
    const obj = resultObject(t.result);
    if (obj && obj.diff) {
      let summary = '';
      if (obj.edits_applied !== undefined) summary = obj.edits_applied + ' edit(s) applied to ' + (obj.path || '');
      else if (obj.path) summary = 'wrote ' + obj.path;
      body += '<div class="tc-label">Changes</div>' + (summary ? '<div class="tc-summary">' + esc(summary) + '</div>' : '') +
        '<div class="tc-diff">' + diffHtml(obj.diff) + '</div>';
    } else if (obj && typeof obj.exit_code === 'number' && (typeof obj.stdout === 'string' || typeof obj.stderr === 'string')) {
      body += commandOutputHtml(obj);
    } else if (t.result !== null && t.result !== undefined) {
      let text = typeof t.result === 'string' ? t.result : JSON.stringify(t.result, null, 2);
      if (text.length > 2000) text = text.slice(0, 2000) + '...';
      body += '<div class="tc-label">Output</div><pre class="tc-pre">' + esc(text) + '</pre>';
    }
  }
  const dur = !running && t.duration ? ' <span class="tc-dur">' + (t.duration / 1000).toFixed(1) + 's</span>' : '';
  return '<div class="tool-card ' + cls + (running ? ' open' : '') + '">' +
    '<div class="tc-head" role="button" tabindex="0" onclick="this.parentNode.classList.toggle(\'open\')">' +
    '<span class="tc-dot"></span><span class="tc-name">' + esc(t.name) + '</span>' +
    '<span class="tc-status">' + status + '</span>' + dur + '</div>' +
    '<div class="tc-body">' + body + '</div></div>';
}

function askHtml(m, p, i) {
  const ask = m.ask && m.ask.question === p.question ? m.ask : { question: p.question, answered: true, answer: '' };
  let html = '<div class="ask-block"><div class="ask-title">Agent is asking you a question</div>' +
    '<div class="ask-question">' + esc(p.question) + '</div>';
  if (ask.answered && ask.answer) {
    html += '<div class="ask-answered">Answered: ' + esc(ask.answer) + '</div>';
  } else if (!ask.answered || ask.sending) {
    const dis = ask.sending ? ' disabled' : '';
    html += '<div class="ask-row"><input id="askInput' + i + '" placeholder="Type your answer..." aria-label="Your answer"' + dis +
      ' value="' + esc(ask.draft || '') + '" onkeydown="if(event.key===\'Enter\'){event.preventDefault();submitAskUser(' + i + ')}"' +
      ' oninput="askDraft(' + i + ',this.value)">' +
      '<button class="btn btn-primary" onclick="submitAskUser(' + i + ')"' + dis + '>' + (ask.sending ? 'Sent' : 'Reply') +
      '</button></div>';
  }
  return html + '</div>';
}

function askDraft(i, v) {
  const m = state.messages[i];
  if (m && m.ask) m.ask.draft = v;
}

// Each embedded medium of the bubble gets an in-context toggle: the media
// entry with the same address, else the entries in order.
function embedMediaToggles(html, m, i) {
  if (!m.media || !m.media.length || m.role === 'user') return html;
  let n = 0;
  return html.replace(/<figure><(?:img|video) src="([^"]*)"[\s\S]*?<\/figure>/g, (whole, src) => {
    let k = m.media.findIndex((x) => x && esc(x.url) === src);
    if (k < 0) k = n;
    n++;
    const entry = m.media[k];
    if (!entry) return whole;
    return whole.replace(/<\/figure>$/, '<button class="ctx-toggle' + (entry.inContext ? ' on' : '') +
      '" onclick="toggleMsgMedia(' + i + ',' + k + ')">' + (entry.inContext ? 'In context' : 'Use in context') +
      '</button></figure>');
  });
}

function attachedMediaHtml(m, i) {
  let html = '<div class="msg-media">';
  m.media.forEach((x, k) => {
    const isVid = x.type === 'video' || /^video\//.test(String(x.type)) || isVideoUrl(x.url);
    const url = isSafeMedia(esc(x.url)) ? esc(x.url) : '';
    html += '<div class="msg-media-item">' +
      (isVid ? '<video src="' + url + '" controls preload="metadata"></video>'
        : '<img src="' + url + '" alt="" onclick="openLightbox(this.src)">') +
      '<button class="ctx-toggle' + (x.inContext ? ' on' : '') + '" onclick="toggleMsgMedia(' + i + ',' + k + ')">' +
      (x.inContext ? 'In context' : 'Use in context') + '</button></div>';
  });
  return html + '</div>';
}

function toggleMsgMedia(i, k) {
  const m = state.messages[i];
  if (!m || !m.media || !m.media[k]) return;
  const x = m.media[k];
  x.inContext = !x.inContext;
  if (x.inContext) addSelectedMedia(x);
  else { const s = state.selectedMedia.find((e) => e.url === x.url); if (s) s.inContext = false; }
  saveBrowserCopy();
  refreshBubble(i);
  renderSelectedMedia();
}

function refreshBubble(i) {
  const el = $('bubble' + i);
  const m = state.messages[i];
  if (el && m) el.innerHTML = bubbleHtml(m, i);
}

// At most one screen update per animation frame; only the last bubble.
function scheduleUpdate() {
  if (chat.frame) return;
  chat.frame = requestAnimationFrame(() => {
    chat.frame = 0;
    const i = state.messages.length - 1;
    const el = $('bubble' + i);
    if (!el) { rerenderMessages(); return; }
    el.innerHTML = bubbleHtml(state.messages[i], i);
    // A question that just arrived takes the focus, so it can be answered at once.
    if (chat.focusAsk) {
      chat.focusAsk = false;
      const ask = $('askInput' + i);
      if (ask) ask.focus();
    }
    renderSelectedMedia();
    renderMermaidBlocks();
    if (chat.autoScroll) scrollChatToEnd(true);
    updateIndicator();
  });
}

function rerenderMessages() {
  const box = $('chatMessages');
  if (!box) return;
  box.innerHTML = messagesHtml();
  renderSelectedMedia();
  renderMermaidBlocks();
  if (chat.autoScroll) scrollChatToEnd(true);
  updateIndicator();
}

function updateIndicator() {
  const el = $('streamIndicator');
  if (!el) return;
  if (!state.streaming) { el.classList.add('hidden'); el.innerHTML = ''; return; }
  el.classList.remove('hidden');
  if (chat.stopping) {
    el.innerHTML = '<span class="ind-dot amber"></span>Stopping\u2026';
    return;
  }
  if (chat.reconnecting) {
    el.innerHTML = '<span class="ind-dot amber"></span>Reconnecting \u00b7 poll ' + chat.reconnecting;
    return;
  }
  const secs = Math.floor((Date.now() - state.streamStart) / 1000);
  const model = state.model ? ' with ' + state.model.split('-').slice(0, 2).join('-') : '';
  el.innerHTML = '<span class="ind-dot"></span>' + esc('Generating' + model + ' \u00b7 ' + secs + 's');
}

function onChatScroll() {
  const box = $('chatMessages');
  if (!box) return;
  chat.autoScroll = box.scrollHeight - box.scrollTop - box.clientHeight <= 50;
}

function scrollChatToEnd(force) {
  const box = $('chatMessages');
  if (!box) return;
  if (force || chat.autoScroll) box.scrollTop = box.scrollHeight;
}
window.scrollChatToEnd = () => scrollChatToEnd(true);

let chatResizeObserver = null;
function installChatObservers() {
  const wrap = $('chatWrap');
  if (!wrap || typeof ResizeObserver === 'undefined') return;
  if (chatResizeObserver) chatResizeObserver.disconnect();
  chatResizeObserver = new ResizeObserver(() => scrollChatToEnd(true));
  chatResizeObserver.observe(wrap);
}

function pickFile() { const f = $('chatFile'); if (f) f.click(); }

Object.assign(window, { askDraft, copyMsg, deleteMsg, onChatScroll, onFilePicked, pickFile, sendMsg, stopChat,
  submitAskUser, toggleExcluded, toggleMsgMedia });
