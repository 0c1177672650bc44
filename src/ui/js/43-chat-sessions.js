// Chat view: the History popover (sessions), the Notes popover and the
// message actions.
async function loadSessionList() {
  const box = $('sessionList');
  if (!box) return;
  box.innerHTML = '<div class="pop-muted">Loading...</div>';
  let list;
  try { list = await api('/api/sessions', { silent: true }); } catch (e) {
    box.innerHTML = '<div class="pop-muted">Could not load sessions</div>';
    return;
  }
  if (!Array.isArray(list)) { box.innerHTML = '<div class="pop-muted">Unexpected sessions response</div>'; return; }
  if (!list.length) { box.innerHTML = '<div class="pop-muted">No sessions yet \u2014 send a message to create one</div>'; return; }
  list.sort((a, b) => (Number(b && b.modified) || 0) - (Number(a && a.modified) || 0));
  box.innerHTML = list.map((s) => {
    const name = String((s && s.name) || '');
    return '<div class="session-row' + (name === state.session ? ' current' : '') + '" data-name="' + esc(name) + '">' +
      '<div class="session-main" role="button" tabindex="0" onclick="pickSession(\'' + jsArg(name) + '\')">' +
      '<div class="session-name">' + esc(name) + '</div>' +
      '<div class="session-meta">' + esc((Number(s.message_count) || 0) + ' messages \u00b7 ' + fmtDate(s.modified)) + '</div></div>' +
      '<button class="icon-btn" title="Rename" onclick="startRename(this,\'' + jsArg(name) + '\')">\u270e</button>' +
      '<button class="icon-btn" title="Delete" onclick="deleteSession(\'' + jsArg(name) + '\')">\u2715</button></div>';
  }).join('');
}

function pickSession(name) {
  closePopovers();
  openSession(name);
}

function startRename(btn, name) {
  const row = btn.closest('.session-row');
  if (!row) return;
  row.innerHTML = '<input class="rename-input" value="' + esc(name) + '">' +
    '<button class="icon-btn" title="Save">\u2713</button><button class="icon-btn" title="Cancel">\u2715</button>';
  const input = row.querySelector('input');
  const buttons = row.querySelectorAll('button');
  const save = () => renameSession(name, input.value.trim());
  buttons[0].onclick = save;
  buttons[1].onclick = () => loadSessionList();
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); save(); }
    else if (e.key === 'Escape') { e.preventDefault(); loadSessionList(); }
  });
  input.focus();
  input.select();
}

async function renameSession(from, to) {
  if (!to || to === from) { loadSessionList(); return; }
  try {
    const r = await api('/api/sessions/rename', { method: 'POST', body: { from: from, to: to } });
    if (r && r.renamed) {
      const copy = lsGet('kel_msgs_' + from);
      if (copy !== null) { lsSet('kel_msgs_' + to, copy); lsDel('kel_msgs_' + from); }
      lsDel('kel_stamp_' + from);
      if (state.session === from) setSession(to);
      toast('Session renamed', 'success');
    }
  } catch (e) { /* the helper showed the error */ }
  loadSessionList();
}

function deleteSession(name) {
  kelConfirm('Delete session "' + name + '"?', async () => {
    try {
      await api('/api/sessions/' + encodeURIComponent(name), { method: 'DELETE' });
      lsDel('kel_msgs_' + name);
      lsDel('kel_stamp_' + name);
      if (state.session === name) {
        state.session = '';
        state.messages = [];
        lsDel('kel_last_session');
        rerenderMessages();
      }
    } catch (e) { /* the helper showed the error */ }
    loadSessionList();
  }, { title: 'Delete Session', okText: 'Delete' });
}

function newChat() {
  if (state.streaming) return;
  if (state.session) { lsDel('kel_msgs_' + state.session); lsDel('kel_stamp_' + state.session); }
  state.messages = [];
  state.selectedMedia = [];
  state.session = '';
  lsDel('kel_last_session');
  closePopovers();
  render();
}

// Notes: instructions sent with every message while enabled.
function notesHtml() {
  let html = '<div class="pop-head"><span>Notes</span><button class="icon-btn" title="Add" onclick="showNoteRow()">+</button></div>';
  if (!state.notes.length) html += '<div class="pop-muted">No notes yet</div>';
  state.notes.forEach((n, k) => {
    html += '<div class="note-row' + (n.enabled ? '' : ' off') + '">' +
      '<label class="switch"><input type="checkbox"' + (n.enabled ? ' checked' : '') + ' onchange="toggleNote(' + k + ')"><span></span></label>' +
      '<span class="note-text">' + esc(n.text) + '</span>' +
      '<button class="icon-btn" title="Delete" onclick="deleteNote(' + k + ')">\u2715</button></div>';
  });
  html += '<div class="note-add' + (chat.noteRow ? '' : ' hidden') + '" id="noteAddRow">' +
    '<input id="noteInput" placeholder="Type an instruction..." onkeydown="if(event.key===\'Enter\'){event.preventDefault();addNote()}">' +
    '<button class="icon-btn" title="Add" onclick="addNote()">\u2713</button></div>' +
    '<div class="pop-hint">Active notes are sent with every message</div>';
  return html;
}

function notesBadge() {
  const n = state.notes.filter((x) => x && x.enabled).length;
  return n ? '<span class="badge" id="notesBadge">' + n + '</span>' : '';
}

function saveNotes() {
  lsSet('kel_notes', JSON.stringify(state.notes));
  render();
  openPopover('notes');
}

function showNoteRow() {
  chat.noteRow = true;
  const row = $('noteAddRow');
  if (row) row.classList.remove('hidden');
  const input = $('noteInput');
  if (input) input.focus();
}

function addNote() {
  const input = $('noteInput');
  const text = input ? input.value.trim() : '';
  if (!text) return;
  state.notes.push({ text: text, enabled: true });
  chat.noteRow = true;
  saveNotes();
  const next = $('noteInput');
  if (next) next.focus();
}

function toggleNote(k) {
  if (!state.notes[k]) return;
  state.notes[k].enabled = !state.notes[k].enabled;
  saveNotes();
}

function deleteNote(k) {
  state.notes.splice(k, 1);
  saveNotes();
}

// Message actions.
function copyMsg(i) {
  const el = $('bubble' + i);
  const text = el ? el.innerText : '';
  const done = () => toast('Copied', 'success');
  if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, () => toast('Copy failed', 'error'));
}

function toggleExcluded(i) {
  const m = state.messages[i];
  if (!m) return;
  m.excluded = !m.excluded;
  saveBrowserCopy();
  rerenderMessages();
}

function deleteMsg(i) {
  const m = state.messages[i];
  if (!m) return;
  state.messages.splice(i, 1);
  saveBrowserCopy();
  rerenderMessages();
  if (state.session) deleteStoredMessages(state.session, i, m).catch(() => {});
}

// One shown reply can stand for several stored messages: the server's copy
// tells which, and they go one by one (each with its tool results).
async function deleteStoredMessages(session, i, shown) {
  const stored = await api('/api/sessions/' + encodeURIComponent(session), { silent: true });
  const list = convertSession(stored);
  const target = list[i];
  if (!target || target.role !== shown.role || (target.content || '') !== (shown.content || '')) return;
  let visible = 0;
  for (let k = 0; k < i; k++) visible += list[k].span || 1;
  for (let n = 0; n < (target.span || 1); n++) {
    await api('/api/sessions/delete-message', { method: 'POST', body: { session: session, visible_index: visible }, silent: true });
  }
}

// On touch screens and narrow windows the actions show after a long press or
// a tap; a further tap hides them.
function installMessageTouch() {
  const box = $('chatMessages');
  if (!box) return;
  const narrow = () => window.innerWidth <= 600 || matchMedia('(hover: none)').matches;
  let timer = null;
  box.addEventListener('touchstart', (e) => {
    const msg = e.target.closest('.msg');
    if (!msg || !narrow()) return;
    timer = setTimeout(() => { msg.classList.add('show-actions'); timer = null; }, 400);
  }, { passive: true });
  box.addEventListener('touchend', () => { if (timer) { clearTimeout(timer); timer = null; } }, { passive: true });
  box.addEventListener('click', (e) => {
    if (!narrow() || e.target.closest('.msg-actions') || e.target.closest('button,a,input,summary')) return;
    const msg = e.target.closest('.msg');
    const shown = box.querySelector('.msg.show-actions');
    if (shown && shown !== msg) shown.classList.remove('show-actions');
    if (msg) msg.classList.toggle('show-actions');
  });
}

Object.assign(window, { addNote, deleteNote, deleteSession, pickSession, showNoteRow, startRename, toggleNote });
