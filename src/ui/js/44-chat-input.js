// Chat view: the toolbar with its popovers (History, Notes, Chat Settings),
// the model selector, the media options bar, attachments, the selected-media
// bar, the input keys, the draft and the mention list.
const EFFORTS = [
  ['low', 'Low (fewer agents)', 'Faster, cheaper \u2014 fewer sub-agents'],
  ['medium', 'Medium', 'Balanced speed and depth'],
  ['high', 'High (4 agents)', '4 parallel research agents'],
  ['xhigh', 'Max (16 agents)', '16 parallel agents \u2014 deepest research']
];
const MEDIA_OPTIONS = {
  image_gen: [
    ['ratio', 'Ratio', [['1:1'], ['16:9'], ['9:16'], ['4:3'], ['3:4'], ['3:2'], ['2:3'], ['1:2'], ['2:1'], ['auto', 'Auto']]],
    ['resolution', 'Resolution', [['1k'], ['2k']]],
    ['quality', 'Quality', [['', 'Default'], ['low'], ['medium'], ['high']]],
    ['count', 'Count', [['1'], ['2'], ['3'], ['4']]]
  ],
  video_gen: [
    ['duration', 'Duration', [['5', '5s'], ['10', '10s'], ['15', '15s']]],
    ['ratio', 'Ratio', [['16:9'], ['9:16'], ['1:1']]],
    ['resolution', 'Resolution', [['480p'], ['720p']], '720p']
  ]
};
const MAX_UPLOAD = 50 * 1024 * 1024;

function modelButtonLabel() {
  const info = modelInfo();
  const name = (info && (info.name || info.id)) || state.model;
  return name ? String(name).split('-').slice(0, 3).join('-') : 'Model';
}

function renderToolbar() {
  return '<div class="chat-toolbar" id="chatToolbar">' +
    '<div class="tb-group"><button class="btn btn-ghost tb-btn" id="historyBtn" onclick="toggleChatPopover(\'history\')">History</button>' +
    '<div class="popover hidden" id="pop-history"><div class="pop-head"><span>Chat History</span>' +
    '<button class="btn btn-primary btn-sm" onclick="newChat()">New Chat</button></div>' +
    '<div class="session-list" id="sessionList"></div></div></div>' +
    '<div class="tb-group"><button class="btn btn-ghost tb-btn' + (state.useHistory ? ' on' : '') + '" id="contextBtn"' +
    ' title="Context: ' + (state.useHistory ? 'ON' : 'OFF') + '" onclick="toggleContext()">Context</button></div>' +
    '<div class="tb-group"><button class="btn btn-ghost tb-btn" id="notesBtn" onclick="toggleChatPopover(\'notes\')">Notes' + notesBadge() + '</button>' +
    '<div class="popover hidden" id="pop-notes">' + notesHtml() + '</div></div>' +
    '<div class="tb-group"><button class="btn btn-ghost tb-btn' + (state.nodesPanel ? ' on' : '') + '" id="nodesBtn" onclick="toggleNodesPanel()">Nodes</button></div>' +
    '<div class="tb-group"><button class="btn btn-ghost tb-btn" id="settingsBtn" onclick="toggleChatPopover(\'settings\')">' +
    esc(modelButtonLabel()) + '</button><div class="popover hidden" id="pop-settings">' + chatSettingsHtml() + '</div></div>' +
    '</div>';
}

function modelOptionsHtml() {
  if (!state.models.length) return '<option value="">No models</option>';
  const groups = [['Chat', (m) => m.type !== 'image_gen' && m.type !== 'video_gen'],
    ['Image Generation', (m) => m.type === 'image_gen'], ['Video Generation', (m) => m.type === 'video_gen']];
  let html = '';
  for (const [label, pick] of groups) {
    const list = state.models.filter((m) => m && m.id && pick(m));
    if (!list.length) continue;
    html += '<optgroup label="' + esc(label) + '">' + list.map((m) =>
      '<option value="' + esc(m.id) + '"' + (m.id === state.model ? ' selected' : '') + '>' +
      esc((m.name || m.id) + (label === 'Chat' && m.reasoning ? ' *' : '')) + '</option>').join('') + '</optgroup>';
  }
  return html;
}

function chatSettingsHtml() {
  const info = modelInfo();
  let html = '<div class="pop-head"><span>Chat Settings</span></div>' +
    '<label class="field">Model<select id="modelSelect" onchange="chooseModel(this.value)">' + modelOptionsHtml() + '</select></label>';
  if (info && info.responsesApi) {
    const cur = EFFORTS.find((e) => e[0] === state.reasoningEffort) || EFFORTS[2];
    html += '<label class="field">Agent Effort<select id="effortSelect" onchange="chooseEffort(this.value)">' +
      EFFORTS.map((e) => '<option value="' + e[0] + '"' + (e[0] === state.reasoningEffort ? ' selected' : '') + '>' + esc(e[1]) + '</option>').join('') +
      '</select><span class="pop-hint">' + esc(cur[2]) + '</span></label>';
  }
  html += '<label class="check"><input type="checkbox" id="ctrlEnterBox"' + (state.ctrlEnter ? ' checked' : '') +
    ' onchange="setCtrlEnter(this.checked)"> Ctrl+Enter to send</label>' +
    '<div class="pop-hint">' + (state.ctrlEnter ? 'Enter adds new line' : 'Enter sends message') + '</div>' +
    '<label class="field">Max Output Tokens<input type="number" id="maxTokensInput" min="1" max="131072" placeholder="Default"' +
    ' value="' + (state.maxOutputTokens > 0 ? state.maxOutputTokens : '') + '" onchange="setNumberSetting(\'maxOutputTokens\',\'kel_max_output_tokens\',this.value)"></label>' +
    '<label class="field">Context Token Limit (warn threshold)<input type="number" id="contextLimitInput" min="1000" max="1048576" placeholder="Default"' +
    ' value="' + (state.contextTokenLimit > 0 ? state.contextTokenLimit : '') + '" onchange="setNumberSetting(\'contextTokenLimit\',\'kel_context_token_limit\',this.value)"></label>';
  const u = state.lastUsage;
  if (u) {
    html += '<div class="usage-line" id="usageLine">Last: ' + u.prompt + ' prompt + ' + u.completion + ' completion = ' + u.total + ' total';
    if (state.contextTokenLimit > 0 && u.total > 0.8 * state.contextTokenLimit) html += ' <span class="warn">\u26a0 Approaching limit</span>';
    html += '</div>';
  }
  return html;
}

function chooseModel(id) {
  state.model = id;
  api('/api/settings', { method: 'POST', body: { model: id }, silent: true }).catch(() => {});
  renderMediaBar();
  render();
}

function chooseEffort(v) {
  state.reasoningEffort = v;
  lsSet('kel_reasoning_effort', v);
  refreshPopover('settings');
}

function setCtrlEnter(on) {
  state.ctrlEnter = !!on;
  lsSet('kel_ctrl_enter', on ? 'true' : 'false');
  refreshPopover('settings');
}

function setNumberSetting(field, key, value) {
  const n = parseInt(value, 10);
  state[field] = isNaN(n) || n < 0 ? 0 : n;
  lsSet(key, state[field] ? String(state[field]) : '');
}

function toggleContext() {
  state.useHistory = !state.useHistory;
  lsSet('kel_use_history', state.useHistory ? 'true' : 'false');
  const b = $('contextBtn');
  if (b) { b.classList.toggle('on', state.useHistory); b.title = 'Context: ' + (state.useHistory ? 'ON' : 'OFF'); }
}

// Popovers open above their button (below when there is no room), kept
// inside the window.
function toggleChatPopover(name) {
  if (chat.openPopover === name) closePopovers();
  else openPopover(name);
}

function closePopovers() {
  chat.openPopover = '';
  document.querySelectorAll('.chat-toolbar .popover').forEach((p) => p.classList.add('hidden'));
}

function refreshPopover(name) {
  const pop = $('pop-' + name);
  if (!pop) return;
  if (name === 'settings') pop.innerHTML = chatSettingsHtml();
  else if (name === 'notes') pop.innerHTML = notesHtml();
  placePopover(pop);
}

function openPopover(name) {
  closePopovers();
  const pop = $('pop-' + name);
  if (!pop) return;
  chat.openPopover = name;
  if (name === 'settings') pop.innerHTML = chatSettingsHtml();
  pop.classList.remove('hidden');
  placePopover(pop);
  if (name === 'history') loadSessionList().then(() => placePopover(pop));
}

function placePopover(pop) {
  const btn = pop.parentNode.querySelector('.tb-btn');
  if (!btn || pop.classList.contains('hidden')) return;
  const r = btn.getBoundingClientRect();
  const w = pop.offsetWidth;
  const h = pop.offsetHeight;
  let left = Math.min(r.left, window.innerWidth - w - 8);
  left = Math.max(8, left);
  let top = r.top - h - 6;
  if (top < 8) top = r.bottom + 6;
  top = Math.max(8, Math.min(top, window.innerHeight - h - 8));
  pop.style.left = left + 'px';
  pop.style.top = top + 'px';
}

document.addEventListener('click', (e) => {
  if (!chat.openPopover) return;
  if (e.target.closest && (e.target.closest('.tb-group') || e.target.closest('.modal-backdrop'))) return;
  if (!document.contains(e.target)) return;
  closePopovers();
});

// Media options bar, for image and video generation models.
function mediaOptionsHtml() {
  const info = modelInfo();
  const opts = info && MEDIA_OPTIONS[info.type];
  if (!opts) return '';
  return opts.map(([key, label, choices, def]) => {
    const cur = key in state.mediaSettings ? String(state.mediaSettings[key]) : (def !== undefined ? def : choices[0][0]);
    return '<label class="mo-field">' + esc(label) + '<select data-key="' + key + '" onchange="setMediaOption(\'' + key + '\',this.value)">' +
      choices.map(([v, text]) => '<option value="' + esc(v) + '"' + (v === cur ? ' selected' : '') + '>' + esc(text || v) + '</option>').join('') +
      '</select></label>';
  }).join('');
}

function renderMediaBar() {
  const el = $('mediaOptions');
  if (el) el.innerHTML = mediaOptionsHtml();
}
window.renderMediaBar = renderMediaBar;

function setMediaOption(key, value) {
  state.mediaSettings[key] = String(value);
  lsSet('kel_media_settings', JSON.stringify(state.mediaSettings));
}

// Attachments: one file at a time, at most 50 MB.
function onFilePicked(input) {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  if (file.size > MAX_UPLOAD) { toast('File too large (max 50MB)', 'error'); return; }
  if (state.attachment && state.attachment.preview) URL.revokeObjectURL(state.attachment.preview);
  state.attachment = { file: file, preview: /^image\//.test(file.type) ? URL.createObjectURL(file) : '' };
  renderUploadPreview();
}

function uploadPreviewHtml() {
  const a = state.attachment;
  if (!a) return '';
  const f = a.file;
  return '<div class="upload-item">' +
    (a.preview ? '<img src="' + esc(a.preview) + '" alt="">' : '<span class="upload-name">' + esc(f.name) + ' (' + Math.round(f.size / 1024) + ' KB)</span>') +
    '<button class="btn btn-ghost btn-sm" onclick="removeAttachment()">Remove</button></div>';
}

function renderUploadPreview() {
  const el = $('uploadPreview');
  if (el) el.innerHTML = uploadPreviewHtml();
}

function removeAttachment() {
  if (state.attachment && state.attachment.preview) URL.revokeObjectURL(state.attachment.preview);
  state.attachment = null;
  renderUploadPreview();
}

function selectedMediaHtml() {
  const list = state.selectedMedia;
  if (!list.length) return '';
  const active = list.filter((m) => m.inContext).length;
  return '<span class="sm-count">' + active + '/' + list.length + ' active</span>' + list.map((m, k) => {
    const thumb = esc(m.thumb_url || m.url);
    const vid = m.type === 'video' || isVideoUrl(m.url);
    return '<div class="sm-item' + (m.inContext ? ' on' : '') + '" role="button" tabindex="0" onclick="toggleSelected(' + k + ')" title="' + esc(m.url) + '">' +
      (vid ? '<video src="' + thumb + '" muted preload="metadata"></video>' : '<img src="' + thumb + '" alt="">') +
      '<button class="sm-x" onclick="event.stopPropagation();removeSelected(' + k + ')">\u2715</button></div>';
  }).join('');
}

function renderSelectedMedia() {
  const el = $('selectedMedia');
  if (el) el.innerHTML = selectedMediaHtml();
}

function toggleSelected(k) {
  const m = state.selectedMedia[k];
  if (m) { m.inContext = !m.inContext; renderSelectedMedia(); }
}

function removeSelected(k) {
  state.selectedMedia.splice(k, 1);
  renderSelectedMedia();
}

// The text area: growth, draft, send keys and the mention list.
function growInput(el) {
  el.style.height = 'auto';
  el.style.height = Math.min(el.scrollHeight, 150) + 'px';
}

function onChatInput(e) {
  const el = e.target;
  growInput(el);
  lsSet('kel_draft', el.value);
  updateMention(el);
}

function onChatKey(e) {
  if (state.mention && mentionKey(e)) return;
  if (e.key !== 'Enter' || e.isComposing) return;
  if (state.ctrlEnter) {
    if (e.ctrlKey || e.metaKey) { e.preventDefault(); sendMsg(); }
  } else if (!e.shiftKey) {
    e.preventDefault();
    sendMsg();
  }
}

Object.assign(window, { chooseEffort, chooseModel, newChat, removeAttachment, removeSelected, setCtrlEnter,
  setMediaOption, setNumberSetting, toggleChatPopover, toggleContext, toggleNodesPanel, toggleSelected });
