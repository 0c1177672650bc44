// Tools view ("Tool Forge"): the tool catalogue by category, the generator
// and tester of custom Python tools, the vault of secrets and the registry of
// outside APIs.
//
// Secret values typed into the vault form live only in the password field's
// value: they are never written into markup nor kept in this state, and no
// reply the view asks for carries one.
const TF_DEFAULT_MODEL = 'veda-4-1-non-reasoning';
const TF_TABS = [
  { id: 'ai', label: 'AI Tools', category: 'ai_created' },
  { id: 'builtin', label: 'Built-in', category: 'builtin' },
  { id: 'user', label: 'User', category: 'user_created' },
  { id: 'create', label: 'Create' },
  { id: 'vault', label: 'Vault' },
  { id: 'apis', label: 'APIs' }
];
const TF_BADGES = {
  ai_created: ['AI Created', 'tf-badge-ai'],
  user_created: ['User', 'tf-badge-user'],
  builtin: ['Built-in', 'tf-badge-builtin']
};

const tf = {
  tools: null,        // GET /api/tools; null = not loaded
  tab: 'builtin',
  expanded: '',       // key of the open item: a tool name, or "api:" + slug
  inputs: {},         // last test input text per tool
  result: null,       // last test result, with the tool's `name`
  running: '',        // tool whose test run is under way
  busy: false,        // the generator is waiting for the model
  generated: null,    // the last generated tool
  vault: null,        // vault entries; null = not loaded
  apis: null,         // API registry; null = not loaded
  modelsAsked: false
};

// The first `n` characters (not UTF-16 units) of a text, with "..." when cut.
function tfCut(text, n) {
  const chars = Array.from(String(text || ''));
  return chars.length > n ? chars.slice(0, n).join('') + '...' : chars.join('');
}

function tfPretty(value) {
  return JSON.stringify(value === undefined ? null : value, null, 2);
}

function tfToolsOf(category) {
  return (tf.tools || []).filter((t) => t && t.category === category);
}

function tfFindTool(name) {
  return (tf.tools || []).find((t) => t && t.name === name) || null;
}

// ---- rendering -----------------------------------------------------------

function tfRenderView() {
  let tabs = '';
  for (const t of TF_TABS) {
    const label = t.category ? t.label + ' (' + tfToolsOf(t.category).length + ')' : t.label;
    tabs += '<button class="tf-tab' + (tf.tab === t.id ? ' active' : '') + '" id="tfTab-' + t.id + '"' +
      ' onclick="tfSetTab(\'' + t.id + '\')">' + esc(label) + '</button>';
  }
  let body;
  if (tf.tab === 'create') body = tfCreateHtml();
  else if (tf.tab === 'vault') body = tfVaultHtml();
  else if (tf.tab === 'apis') body = tfApisHtml();
  else body = tfListHtml(TF_TABS.find((t) => t.id === tf.tab) || TF_TABS[1]);
  return '<div class="tf-root" id="tfRoot"><div class="tf-tabs">' + tabs + '</div>' +
    '<div class="tf-body" id="tfBody">' + body + '</div></div>';
}

function tfSpinner() {
  return '<div class="tf-loading"><span class="spinner"></span>Loading...</div>';
}

function tfListHtml(tab) {
  if (tf.tools === null) return tfSpinner();
  const list = tfToolsOf(tab.category);
  let intro = '';
  if (tab.category === 'ai_created') {
    if (!list.length) return '<div class="tf-empty">No AI-created tools yet. Ask the AI to create a tool during a chat session, or use the Create tab.</div>';
    intro = 'Tools created by the AI during chat sessions. These are Python scripts the AI built to extend its own capabilities.';
  } else if (tab.category === 'builtin') {
    intro = 'Built-in agent tools. These cannot be modified or disabled.';
  } else if (!list.length) {
    return '<div class="tf-empty">No user-created tools. Go to the Create tab to generate one.</div>';
  }
  return (intro ? '<p class="tf-intro">' + esc(intro) + '</p>' : '') +
    '<div class="tf-list">' + list.map(tfItemHtml).join('') + '</div>';
}

function tfItemHtml(t) {
  const name = String(t.name || '');
  const badge = TF_BADGES[t.category] || TF_BADGES.builtin;
  const open = tf.expanded === name;
  let actions = '';
  if (t.is_custom) {
    actions = '<span class="tf-actions">' +
      '<button class="btn btn-sm" onclick="event.stopPropagation();tfToggle(\'' + jsArg(name) + '\')">Test</button>' +
      '<button class="btn btn-sm tf-danger" onclick="event.stopPropagation();tfDelete(\'' + jsArg(name) + '\')">Delete</button></span>';
  }
  let body = '<div class="tf-desc">' + esc(t.description || 'No description') + '</div>' +
    '<div class="tf-label">Parameters</div><pre class="tf-pre">' + esc(tfPretty(t.parameters || {})) + '</pre>';
  if (t.is_custom) body += tfTestPanelHtml(name);
  return '<div class="tf-item' + (open ? ' open' : '') + '" id="tfItem:' + esc(name) + '">' +
    '<div class="tf-head" role="button" tabindex="0" onclick="tfToggle(\'' + jsArg(name) + '\')">' + icon('chevron', 'tf-chev') +
    '<span class="tf-name">' + esc(name) + '</span>' +
    '<span class="tf-badge ' + badge[1] + '">' + esc(badge[0]) + '</span>' +
    '<span class="tf-short">' + esc(tfCut(t.description, 80)) + '</span>' + actions + '</div>' +
    '<div class="tf-item-body">' + body + '</div></div>';
}

function tfTestPanelHtml(name) {
  const input = Object.prototype.hasOwnProperty.call(tf.inputs, name) ? tf.inputs[name] : '{}';
  const running = tf.running === name;
  let result = '';
  if (running) {
    result = '<div class="tf-result tf-running"><span class="spinner"></span>Running...</div>';
  } else if (tf.result && tf.result.name === name) {
    const r = tf.result;
    let text;
    if (r.output !== undefined && r.output !== null && r.output !== '') {
      text = typeof r.output === 'string' ? r.output : tfPretty(r.output);
    } else if (r.error !== undefined && r.error !== null && r.error !== '') {
      text = typeof r.error === 'string' ? r.error : tfPretty(r.error);
    } else {
      text = 'No output';
    }
    result = '<pre class="tf-result ' + (r.exit_code === 0 ? 'tf-ok' : 'tf-fail') + '">' + esc(text) + '</pre>';
  }
  return '<div class="tf-test"><div class="tf-label">Input JSON</div>' +
    '<textarea class="tf-input" id="tfInput:' + esc(name) + '" rows="5" spellcheck="false"' +
    ' oninput="tfNoteInput(\'' + jsArg(name) + '\',this.value)">' + esc(input) + '</textarea>' +
    '<div class="tf-row"><button class="btn btn-primary btn-sm" onclick="tfRun(\'' + jsArg(name) + '\')"' +
    (running ? ' disabled' : '') + '>Run</button>' +
    '<button class="btn btn-sm" onclick="tfMock(\'' + jsArg(name) + '\')">Generate Mock</button></div>' +
    result + '</div>';
}

function tfModelOptionsHtml() {
  const chosen = state.extraModel || TF_DEFAULT_MODEL;
  return state.models.filter((m) => m && m.id && !String(m.id).includes('imagine')).map((m) =>
    '<option value="' + esc(m.id) + '"' + (m.id === chosen ? ' selected' : '') + '>' + esc(m.name || m.id) + '</option>').join('');
}

function tfCreateHtml() {
  let html = '<div class="tf-card"><h3 class="tf-title">Generate a Python Tool</h3>' +
    '<p class="tf-intro">Describe what you want the tool to do and the AI will generate a Python script with structured input/output.</p>' +
    '<label class="tf-field">Tool Name (optional)<input class="tf-keep" id="tfGenName" placeholder="custom_my_tool" autocomplete="off"></label>' +
    '<label class="tf-field">Description *<textarea class="tf-keep" id="tfGenDesc" rows="4"></textarea></label>' +
    '<label class="tf-field">Model<select class="tf-keep" id="tfGenModel">' + tfModelOptionsHtml() + '</select></label>' +
    '<div class="tf-row"><button class="btn btn-primary" id="tfGenBtn" onclick="tfGenerate()"' + (tf.busy ? ' disabled' : '') + '>' +
    (tf.busy ? 'Generating...' : 'Generate Tool') + '</button></div></div>';
  const g = tf.generated;
  if (g) {
    html += '<div class="tf-card tf-generated"><h3 class="tf-title">Generated: ' + esc(g.name) + '</h3>' +
      '<div class="tf-desc">' + esc(g.description) + '</div>' +
      '<div class="tf-label">Script</div><pre class="tf-pre tf-script">' + esc(g.script) + '</pre></div>';
  }
  return html;
}

function tfVaultHtml() {
  let html = '<p class="tf-intro">Encrypted API key vault (AES-256-GCM). Keys are encrypted at rest and only decrypted when needed by <code>call_api</code>.</p>' +
    '<div class="tf-card"><h3 class="tf-title">Add Secret</h3><div class="tf-grid">' +
    '<label class="tf-field">Key Name<input class="tf-keep" id="tfVaultName" placeholder="e.g. notion_api_key" autocomplete="off"></label>' +
    '<label class="tf-field">Service<input class="tf-keep" id="tfVaultService" placeholder="e.g. Notion" autocomplete="off"></label>' +
    '<label class="tf-field">Secret Value<input class="tf-keep" id="tfVaultValue" type="password" placeholder="Paste your API key here" autocomplete="new-password"></label>' +
    '</div><div class="tf-row"><button class="btn btn-primary" onclick="tfVaultStore()"' +
    (tf.vaultReady === false ? ' disabled' : '') + '>Encrypt &amp; Store</button></div></div>';
  if (tf.vaultReady === false) {
    html = html.replace('<div class="tf-card">', '<div class="tf-notice" role="status">The vault needs a pass phrase: set ' +
      '<code>KELVOX_VAULT_PASSPHRASE</code> in the server\'s environment before <code>kelvox serve</code>, then restart ' +
      'the server. Until then no secret can be stored.</div><div class="tf-card">');
  }
  if (tf.vault === null) return html + tfSpinner();
  if (!tf.vault.length) {
    return html + '<div class="tf-empty">Vault is empty. Add API keys above or ask the AI to store them during a chat.</div>';
  }
  html += '<div class="tf-list">';
  for (const e of tf.vault) {
    html += '<div class="tf-entry">' + icon('lock', 'tf-lock') +
      '<span class="tf-name">' + esc(e.name) + '</span>' +
      (e.service ? '<span class="tf-badge tf-badge-user">' + esc(e.service) + '</span>' : '') +
      '<span class="tf-meta">Updated: ' + esc(e.updated_at || '\u2014') + '</span>' +
      '<button class="btn btn-sm tf-danger" onclick="tfVaultRemove(\'' + jsArg(e.name) + '\')">Remove</button></div>';
  }
  return html + '</div>';
}

// Only web addresses become links; anything else (a script address) is shown as text.
function tfSafeUrl(url) {
  return /^https?:\/\//i.test(String(url || '')) ? String(url) : '';
}

function tfApisHtml() {
  let html = '<p class="tf-intro">Outside REST APIs the agent has set up. The agent can research an API with <code>research_api</code>, ' +
    'register it here, keep its credentials in the vault and call its endpoints with them.</p>';
  if (tf.apis === null) return html + tfSpinner();
  if (!tf.apis.length) {
    return html + '<div class="tf-empty">No APIs registered yet. Ask the AI to research and set up an API during a chat session.</div>';
  }
  html += '<div class="tf-list">';
  for (const a of tf.apis) {
    const slug = String(a.slug || '');
    const key = 'api:' + slug;
    const status = a.status || 'configured';
    const endpoints = Array.isArray(a.endpoints) ? a.endpoints.length
      : (isPlainObject(a.endpoints) ? Object.keys(a.endpoints).length : 0);
    const doc = tfSafeUrl(a.documentation_url);
    html += '<div class="tf-item' + (tf.expanded === key ? ' open' : '') + '" id="tfItem:' + esc(key) + '">' +
      '<div class="tf-head" role="button" tabindex="0" onclick="tfToggle(\'' + jsArg(key) + '\')">' + icon('chevron', 'tf-chev') +
      '<span class="tf-name">' + esc(a.name || slug) + '</span>' +
      '<span class="tf-badge ' + (status === 'active' ? 'tf-badge-builtin' : 'tf-badge-user') + '">' + esc(status) + '</span>' +
      '<span class="tf-short">' + esc(a.base_url || '') + '</span></div>' +
      '<div class="tf-item-body"><div class="tf-desc"><b>Auth:</b> ' + esc(a.auth_type || '') + ' | <b>Vault key:</b> ' +
      (a.vault_key_name ? esc(a.vault_key_name) : '<i>none</i>') + '</div>' +
      (doc ? '<div class="tf-desc"><a href="' + esc(doc) + '" target="_blank" rel="noopener noreferrer">Documentation</a></div>' : '') +
      '<div class="tf-label">Endpoints (' + endpoints + ')</div><pre class="tf-pre">' + esc(tfPretty(a.endpoints || [])) + '</pre>' +
      '<div class="tf-row"><button class="btn btn-sm tf-danger" onclick="tfApiRemove(\'' + jsArg(slug) + '\')">Remove</button></div>' +
      '</div></div>';
  }
  return html + '</div>';
}

// Redraws the view in place; the fields' typed values (never written into
// markup) and the focus survive.
function tfRefresh() {
  const view = $('kelView');
  if (!view || getRoute() !== '/tools' || !$('tfRoot')) return;
  const kept = {};
  view.querySelectorAll('.tf-keep').forEach((el) => { if (el.id) kept[el.id] = el.value; });
  const focused = document.activeElement && document.activeElement.id;
  view.innerHTML = tfRenderView();
  for (const id of Object.keys(kept)) {
    const el = $(id);
    // A selector keeps its preselection when the kept choice is not among its options.
    if (el && (el.tagName !== 'SELECT' || Array.from(el.options).some((o) => o.value === kept[id]))) el.value = kept[id];
  }
  if (focused && $(focused)) $(focused).focus();
}

function tfAfter() {
  // Entering the view refreshes what it shows; the first time with a spinner.
  tfLoadTools();
  if (tf.tab === 'vault') tfLoadVault();
  if (tf.tab === 'apis') tfLoadApis();
  if (!state.models.length && !tf.modelsAsked) tfLoadModels();
}

registerView('/tools', { title: 'Tool Forge', render: tfRenderView, after: tfAfter });

// ---- loading -------------------------------------------------------------

async function tfLoadTools() {
  try {
    const list = await api('/api/tools');
    tf.tools = Array.isArray(list) ? list : [];
  } catch (e) { tf.tools = tf.tools || []; }
  tfRefresh();
}

async function tfLoadVault() {
  try {
    const r = await api('/api/vault');
    tf.vault = r && Array.isArray(r.entries) ? r.entries : [];
    tf.vaultReady = !(r && r.passphrase_configured === false);
  } catch (e) { tf.vault = tf.vault || []; }
  tfRefresh();
}

async function tfLoadApis() {
  try {
    const r = await api('/api/api-registry');
    tf.apis = r && Array.isArray(r.apis) ? r.apis : [];
  } catch (e) { tf.apis = tf.apis || []; }
  tfRefresh();
}

// The model list normally arrives at boot; without it the Create tab asks once.
async function tfLoadModels() {
  tf.modelsAsked = true;
  try {
    const models = await api('/api/models', { silent: true });
    if (Array.isArray(models)) state.models = models;
  } catch (e) { /* the selector stays empty; the server picks its default */ }
  tfRefresh();
}

// ---- handlers ------------------------------------------------------------

function tfSetTab(id) {
  tf.tab = id;
  tfRefresh();
  if (id === 'vault') tfLoadVault();
  if (id === 'apis') tfLoadApis();
}

// Opens or closes an item in place; at most one is open.
function tfToggle(key) {
  const el = $('tfItem:' + key);
  const open = !(el && el.classList.contains('open'));
  const before = tf.expanded && $('tfItem:' + tf.expanded);
  if (before) before.classList.remove('open');
  tf.expanded = open ? key : '';
  if (el) el.classList.toggle('open', open);
}

function tfNoteInput(name, text) {
  tf.inputs[name] = text;
}

async function tfRun(name) {
  const box = $('tfInput:' + name);
  const text = box ? box.value : (tf.inputs[name] || '{}');
  tf.inputs[name] = text;
  let input;
  try { input = JSON.parse(text); } catch (e) { toast('Invalid JSON input', 'error'); return; }
  tf.running = name;
  tf.expanded = name;
  tfRefresh();
  let result;
  try {
    const r = await api('/api/tools/test', { method: 'POST', body: { name: name, input: input } });
    result = Object.assign({}, isPlainObject(r) ? r : {}, { name: name });
  } catch (e) {
    result = { name: name, exit_code: -1, error: 'Request failed' };
  }
  tf.result = result;
  tf.running = '';
  tfRefresh();
}

async function tfMock(name) {
  const t = tfFindTool(name);
  if (!t) { toast('Tool not found', 'error'); return; }
  toast('Generating mock data...', 'info');
  let r;
  try {
    r = await api('/api/tools/mock', { method: 'POST', body: { name: name, description: t.description || '',
      parameters: t.parameters || {}, model: state.extraModel || TF_DEFAULT_MODEL } });
  } catch (e) { toast('Mock generation failed', 'error'); return; }
  if (r && r.error) { toast(r.error, 'error'); return; }
  const text = tfPretty(r);
  tf.inputs[name] = text;
  const box = $('tfInput:' + name);
  if (box) box.value = text;
  toast('Mock data generated', 'success');
}

function tfDelete(name) {
  kelConfirm('Delete custom tool "' + name + '"?', async () => {
    let r;
    try { r = await api('/api/tools/' + encodeURIComponent(name), { method: 'DELETE' }); } catch (e) { return; }
    if (r && r.ok) {
      if (tf.expanded === name) tf.expanded = '';
      toast('Tool deleted', 'success');
      await tfLoadTools();
    } else {
      toast((r && r.error) || 'Delete failed', 'error');
    }
  }, { title: 'Delete Tool' });
}

async function tfGenerate() {
  if (tf.busy) return;
  const description = ($('tfGenDesc') || {}).value || '';
  const name = (($('tfGenName') || {}).value || '').trim();
  const model = ($('tfGenModel') || {}).value || '';
  if (!description.trim()) { toast('Please enter a description', 'error'); return; }
  tf.busy = true;
  tfRefresh();
  let r = null;
  try {
    r = await api('/api/tools/generate', { method: 'POST', body: { description: description.trim(), name: name, model: model } });
  } catch (e) {
    toast('Generation failed', 'error');
  }
  tf.busy = false;
  if (r && r.error) toast(r.error, 'error');
  else if (r) {
    tf.generated = { name: r.name || '', description: r.description || '', script: r.script || '' };
    toast('Tool generated: ' + (r.name || ''), 'success');
    await tfLoadTools();
  }
  tfRefresh();
}

async function tfVaultStore() {
  const nameBox = $('tfVaultName');
  const serviceBox = $('tfVaultService');
  const valueBox = $('tfVaultValue');
  const name = (nameBox ? nameBox.value : '').trim();
  const service = (serviceBox ? serviceBox.value : '').trim();
  if (!name || !valueBox || !valueBox.value) { toast('Name and value required', 'error'); return; }
  let r;
  try {
    r = await api('/api/vault', { method: 'POST', body: { action: 'store', name: name, service: service, value: valueBox.value } });
  } catch (e) { return; }
  if (r && r.status === 'ok') {
    for (const id of ['tfVaultName', 'tfVaultService', 'tfVaultValue']) { const el = $(id); if (el) el.value = ''; }
    toast('Key encrypted and stored', 'success');
    await tfLoadVault();
  } else {
    toast((r && r.error) || 'Store failed', 'error');
  }
}

function tfVaultRemove(name) {
  kelConfirm('Remove vault entry "' + name + '"?', async () => {
    let r;
    try { r = await api('/api/vault', { method: 'POST', body: { action: 'remove', name: name } }); } catch (e) { return; }
    if (r && r.status === 'ok') {
      toast('Removed', 'success');
      await tfLoadVault();
    } else {
      toast((r && r.error) || 'Remove failed', 'error');
    }
  }, { title: 'Remove Vault Entry', okText: 'Remove' });
}

function tfApiRemove(slug) {
  kelConfirm('Remove API "' + slug + '" from registry?', async () => {
    let r;
    try { r = await api('/api/api-registry/' + encodeURIComponent(slug), { method: 'DELETE' }); } catch (e) { return; }
    if (r && r.ok) {
      if (tf.expanded === 'api:' + slug) tf.expanded = '';
      toast('Removed', 'success');
      await tfLoadApis();
    } else {
      toast((r && r.error) || 'Remove failed', 'error');
    }
  }, { title: 'Remove API', okText: 'Remove' });
}

Object.assign(window, { tfApiRemove, tfDelete, tfGenerate, tfMock, tfNoteInput, tfRun, tfSetTab, tfToggle,
  tfVaultRemove, tfVaultStore });
