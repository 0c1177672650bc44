// Chat view: peer nodes — the nodes panel, the chat target and its sidebar
// chip, chatting with a node, the peer's UI overlay and the @ mention list.
function nodeLabel(n) { return String((n && (n.label || n.ip)) || ''); }
function nodeAddr(n) { return String(n.ip || '') + ':' + (n.port || 8080); }
function activeNodeObj() {
  return state.activeNode ? state.nodes.find((n) => String(n.id) === state.activeNode) || null : null;
}
function workspaceText() { return state.status && state.status.workspace ? String(state.status.workspace) : ''; }
function cut(text, over, keep) { return text.length > over ? text.slice(0, keep) + '\u2026' : text; }

async function loadNodes() {
  state.nodesLoaded = true;
  let reply;
  try { reply = await api('/api/nodes', { silent: true }); } catch (e) { return; }
  state.nodes = reply && Array.isArray(reply.nodes) ? reply.nodes.filter((n) => n && n.id !== undefined) : [];
  if (state.activeNode && !activeNodeObj()) state.activeNode = '';
  const panel = $('nodesPanel');
  if (panel) panel.innerHTML = nodesPanelHtml();
  refreshChatTarget();
}

function nodeDotClass(n) {
  if (n.status === 'connected') return Number(n.latency_ms) > 500 ? 'amber' : 'green';
  if (n.status === 'testing') return 'testing';
  return 'grey';
}

function nodesPanelHtml() {
  let html = '<div class="np-head"><span>Nodes</span><button class="icon-btn" title="Refresh" onclick="loadNodes()">\u21bb</button></div>' +
    '<div class="np-node' + (state.activeNode ? '' : ' active') + '" role="button" tabindex="0" onclick="go(\'/servers\')"><span class="np-dot green"></span>' +
    '<div><div class="np-label">Local</div><div class="np-sub">' + esc(workspaceText()) + '</div></div></div>';
  if (!state.nodes.length) {
    return html + '<div class="pop-muted">No nodes yet. <a href="#/servers">Add one</a></div>';
  }
  for (const n of state.nodes) {
    const id = String(n.id);
    const meta = [nodeAddr(n)];
    if (n.latency_ms !== undefined && n.latency_ms !== null) meta.push(n.latency_ms + ' ms');
    if (n.version) meta.push('v' + n.version);
    html += '<div class="np-node' + (state.activeNode === id ? ' active' : '') + '" role="button" tabindex="0" onclick="pickNode(\'' + jsArg(id) + '\')">' +
      '<span class="np-dot ' + nodeDotClass(n) + '"></span>' +
      '<div class="np-info"><div class="np-label">' + esc(nodeLabel(n)) + '</div><div class="np-sub">' + esc(meta.join(' \u00b7 ')) + '</div></div>' +
      (n.status === 'connected' ? '<button class="icon-btn" title="Open UI" onclick="event.stopPropagation();openRemoteUi(\'' + jsArg(id) + '\')">\u2197</button>' : '') +
      '</div>';
  }
  return html;
}

function pickNode(id) {
  if (state.activeNode === id) {
    state.activeNode = '';
    toast('Chat target: Local', 'info');
  } else {
    const n = state.nodes.find((x) => String(x.id) === id);
    if (!n) return;
    state.activeNode = id;
    toast('Chat target: ' + nodeLabel(n), 'info');
  }
  const panel = $('nodesPanel');
  if (panel) panel.innerHTML = nodesPanelHtml();
  refreshChatTarget();
}

function clearChatTarget() {
  state.activeNode = '';
  const panel = $('nodesPanel');
  if (panel) panel.innerHTML = nodesPanelHtml();
  refreshChatTarget();
}

function chatTargetChipHtml() {
  const n = activeNodeObj();
  if (n) {
    return '<div class="target-chip node"><span class="np-dot ' + nodeDotClass(n) + '"></span>' +
      '<span class="tc-text">' + esc(nodeLabel(n) + ' \u00b7 ' + nodeAddr(n) +
        (n.latency_ms !== undefined && n.latency_ms !== null ? ' \u00b7 ' + n.latency_ms + ' ms' : '')) + '</span>' +
      '<button class="icon-btn" title="Chat locally instead" onclick="clearChatTarget()">\u2715</button></div>';
  }
  // The footer's own row shows the workspace.
  return '<div class="target-chip"><span class="np-dot green"></span><span class="tc-text">Local</span></div>';
}

function refreshChatTarget() {
  const chip = $('kelChatTarget');
  if (chip) chip.innerHTML = chatTargetChipHtml();
  const row = document.querySelector('.input-row');
  if (row) row.classList.toggle('node-target', !!activeNodeObj());
}

function toggleNodesPanel() {
  state.nodesPanel = !state.nodesPanel;
  lsSet('kel_chat_nodes_panel', state.nodesPanel ? '1' : '0');
  const wrap = $('chatWrap');
  if (wrap) wrap.classList.toggle('nodes-open', state.nodesPanel);
  const b = $('nodesBtn');
  if (b) b.classList.toggle('on', state.nodesPanel);
}

// The node a message goes to: "@label rest" naming a connected node, else the
// chosen chat target when it is connected.
function chatTargetFor(text) {
  const m = /^@(\S+)\s+([\s\S]*)$/.exec(text);
  if (m) {
    const n = state.nodes.find((x) => x.status === 'connected' && (x.label ? String(x.label) === m[1] : String(x.ip) === m[1]));
    if (n) return { node: n, message: m[2].trim() };
  }
  const active = activeNodeObj();
  if (active && active.status === 'connected') return { node: active, message: text };
  return null;
}

async function sendToNode(node, message) {
  const label = nodeLabel(node);
  const reply = { role: 'assistant', content: '', tools: [], parts: [], media: [], nodeSource: label };
  beginStreaming(reply);
  const ctrl = new AbortController();
  chat.abort = ctrl;
  try {
    const headers = { 'Content-Type': 'application/json' };
    const token = authToken();
    if (token) headers['Authorization'] = 'Bearer ' + token;
    const res = await fetch('/api/nodes/' + encodeURIComponent(String(node.id)) + '/chat', {
      method: 'POST', headers: headers, signal: ctrl.signal,
      body: JSON.stringify({ message: message, model: state.model || '', session: '' })
    });
    if (!res.ok || !res.body) {
      const text = await res.text().catch(() => '');
      throw new Error(text || 'Node chat failed');
    }
    await readEventStream(res.body, (ev) => {
      switch (ev.type) {
        case 'content_delta': case 'thinking_delta': case 'thinking_done':
          handleChatEvent(reply, ev);
          break;
        case 'tool_start':
          startTool(reply, ev, false); scheduleUpdate();
          break;
        case 'tool_done':
          finishTool(reply, ev, false); scheduleUpdate();
          break;
        case 'done': case 'node_done':
          endStreaming(); scheduleUpdate();
          break;
        default:
          break;
      }
    });
    if (chat.abort === ctrl || chat.abort === null) { if (state.streaming && !ctrl.signal.aborted) endStreaming(); }
  } catch (e) {
    if (ctrl.signal.aborted) return;
    endStreaming();
    const msg = (e && e.message) || String(e);
    toast('Node error: ' + msg, 'error');
    if (!reply.content) {
      reply.content = '*Error reaching node ' + label + ': ' + msg + '*';
      reply.parts.push({ type: 'content', text: reply.content });
    }
  }
  saveBrowserCopy();
  renderIfChat();
}

// The peer's own UI in a full-screen frame.
function openRemoteUi(id) {
  const n = state.nodes.find((x) => String(x.id) === id);
  const box = $('remoteUiOverlay');
  if (!n || !box) return;
  const src = '/api/nodes/' + encodeURIComponent(id) + '/proxy/';
  box.innerHTML = '<div class="rui-bar"><button class="icon-btn" title="Back" onclick="closeRemoteUi()">\u2190</button>' +
    '<span class="np-dot green"></span><span class="rui-label">' + esc(nodeLabel(n)) + '</span><span class="rui-badge">remote</span>' +
    '<span class="rui-fill"></span><a class="icon-btn" title="Open in new tab" href="' + esc(src) + '" target="_blank" rel="noopener">\u2197</a>' +
    '<button class="icon-btn" title="Close" onclick="closeRemoteUi()">\u2715</button></div>' +
    '<iframe class="rui-frame" src="' + esc(src) + '"></iframe>';
  box.classList.remove('hidden');
}

function closeRemoteUi() {
  const box = $('remoteUiOverlay');
  if (!box) return;
  box.classList.add('hidden');
  setTimeout(() => { if (box.classList.contains('hidden')) box.innerHTML = ''; }, 300);
}

// The @ mention list.
function updateMention(el) {
  const upto = el.value.slice(0, el.selectionStart);
  const m = /(^|[ \t\n])@(\S*)$/.exec(upto);
  if (!m) { closeMention(); return; }
  const query = m[2];
  const q = query.toLowerCase();
  const ws = workspaceText();
  const items = [];
  if (!q || 'local'.includes(q) || ws.toLowerCase().includes(q)) items.push({ kind: 'local', label: 'Local', sub: cut(ws, 32, 30) });
  for (const n of state.nodes) {
    if (nodeLabel(n).toLowerCase().includes(q) || String(n.ip || '').toLowerCase().includes(q)) {
      items.push({ kind: 'node', node: n, label: nodeLabel(n), sub: nodeAddr(n) });
    }
  }
  const hint = !state.nodes.some((n) => n.status === 'connected');
  state.mention = { start: upto.length - query.length - 1, end: upto.length, items: items, index: 0, hint: hint };
  renderMention();
}

function renderMention() {
  const box = $('mentionList');
  const s = state.mention;
  if (!box || !s) return;
  let html = s.items.map((it, k) => '<div class="mention-item' + (k === s.index ? ' sel' : '') + '" onmousedown="event.preventDefault();chooseMention(' + k + ')">' +
    '<span class="mi-label">' + esc(it.label) + '</span><span class="mi-sub">' + esc(it.sub) + '</span></div>').join('');
  if (s.hint) {
    html += '<div class="mention-item hint" onmousedown="event.preventDefault();closeMention();go(\'/servers\')">' +
      '<span class="mi-label">No remote nodes connected</span><span class="mi-sub">Click to add one in Servers</span></div>';
  }
  box.innerHTML = html;
  box.classList.toggle('hidden', !html);
}

function closeMention() {
  state.mention = null;
  const box = $('mentionList');
  if (box) { box.classList.add('hidden'); box.innerHTML = ''; }
}

function chooseMention(k) {
  const s = state.mention;
  const el = $('chatInput');
  if (!s || !el || !s.items[k]) return;
  const it = s.items[k];
  const insert = it.kind === 'node' ? '@' + it.label + ' ' : '';
  if (it.kind === 'local') clearChatTarget();
  el.value = el.value.slice(0, s.start) + insert + el.value.slice(s.end);
  const pos = s.start + insert.length;
  el.setSelectionRange(pos, pos);
  lsSet('kel_draft', el.value);
  closeMention();
  el.focus();
}

// Keys that belong to the open mention list; true when handled.
function mentionKey(e) {
  const s = state.mention;
  if (!s) return false;
  if (e.key === 'Escape') { e.preventDefault(); closeMention(); return true; }
  if (!s.items.length) return false;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    s.index = (s.index + (e.key === 'ArrowDown' ? 1 : s.items.length - 1)) % s.items.length;
    renderMention();
    return true;
  }
  if (e.key === 'Enter' || e.key === 'Tab') { e.preventDefault(); chooseMention(s.index); return true; }
  return false;
}

// Narrow screens: the nodes panel is a drawer from the right.
function installNodesSwipe() {
  let start = null;
  document.addEventListener('touchstart', (e) => {
    if (window.innerWidth > 768 || e.touches.length !== 1 || getRoute() !== '/chat') { start = null; return; }
    start = { x: e.touches[0].clientX, y: e.touches[0].clientY };
  }, { passive: true });
  document.addEventListener('touchend', (e) => {
    if (!start || !e.changedTouches.length) return;
    const dx = e.changedTouches[0].clientX - start.x;
    const fromRight = start.x >= window.innerWidth * 0.6;
    start = null;
    if (dx < -40 && fromRight && !state.nodesPanel && !state.sidebarOpen) toggleNodesPanel();
    else if (dx > 40 && state.nodesPanel) toggleNodesPanel();
  }, { passive: true });
}
document.addEventListener('DOMContentLoaded', installNodesSwipe);

Object.assign(window, { chooseMention, clearChatTarget, closeMention, closeRemoteUi, loadNodes, openRemoteUi, pickNode });
