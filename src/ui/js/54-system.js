// System view: the active system prompt with its flowchart, the agent
// builder (the model drafts a blueprint from a description), the flow
// builder and the saved blueprints. The view is made of parts, each rebuilt
// from `sys` after the actions that change it.
const sys = {
  loaded: false,
  prompt: '',
  isDefault: false,
  blueprints: [],
  nodes: [],          // {id, label, type, model}
  edges: [],          // {from, to, label}
  diagram: '',
  tools: [],
  toolsLoaded: false,
  models: [],
  modelsLoaded: false,
  ab: { description: '', tools: [], models: {}, busy: false, result: null, toolsOpen: false, modelsOpen: false }
};

const SYS_STEPS = ['reasoning', 'text_generation', 'code_analysis', 'image_generation', 'video_generation',
  'data_processing', 'search', 'custom'];
const SYS_NODE_TYPES = [['process', 'Process'], ['tool', 'Tool'], ['decision', 'Decision'], ['io', 'I/O']];
const SYS_TOOL_GROUPS = [
  ['Explore', ['read_file', 'search_files', 'list_dir', 'glob']],
  ['Web', ['web_search', 'x_search', 'read_url']],
  ['Edit', ['edit_file', 'write_file', 'undo_edit']],
  ['Execute', ['run_shell', 'run_tests']],
  ['Media', ['generate_image', 'edit_image', 'generate_video', 'edit_video', 'extend_video']],
  ['Forge', ['create_tool', 'modify_tool', 'delete_tool']],
  ['API', ['research_api', 'setup_api', 'call_api']],
  ['Memory', ['vault', 'memory', 'todo', 'note']],
  ['Database', ['db_query']],
  ['Knowledge', ['save_article', 'search_article']]
];

function sysTokens(text) { return Math.round(String(text || '').length / 4); }
function sysFail(prefix, e) { toast(prefix + ((e && e.message) || 'unknown error'), 'error'); }
function sysList(v) { return Array.isArray(v) ? v : []; }
function sysObj(v) { return isPlainObject(v) ? v : {}; }

// ---- render --------------------------------------------------------------

function renderSystemView() {
  return '<div class="sys-view" id="sysView">' +
    '<div class="sys-intro"><h3>System Prompt &amp; Agent Blueprints</h3>' +
    '<p>Design and manage how the agent behaves. Build flowcharts, save blueprints, minimize tokens with maximum context.</p></div>' +
    '<div class="sys-top">' +
    '<section class="sys-card" id="sysPromptPart">' + sysPromptHtml() + '</section>' +
    '<section class="sys-card" id="sysFlowPart">' + sysFlowHtml() + '</section></div>' +
    '<section class="sys-card" id="sysBuilderPart">' + sysBuilderHtml() + '</section>' +
    '<div class="sys-bottom">' +
    '<section class="sys-card" id="sysFlowBuilderPart">' + sysFlowBuilderHtml() + '</section>' +
    '<section class="sys-card" id="sysBlueprintsPart">' + sysBlueprintsHtml() + '</section></div>' +
    '</div>';
}

function afterSystemView() {
  if (!sys.loaded) { sys.loaded = true; sysLoad(); }
  renderMermaidBlocks();
}

registerView('/system', { title: 'System', render: renderSystemView, after: afterSystemView });

const SYS_PARTS = {
  prompt: ['sysPromptPart', () => sysPromptHtml()],
  flow: ['sysFlowPart', () => sysFlowHtml()],
  builder: ['sysBuilderPart', () => sysBuilderHtml()],
  flowBuilder: ['sysFlowBuilderPart', () => sysFlowBuilderHtml()],
  blueprints: ['sysBlueprintsPart', () => sysBlueprintsHtml()]
};

// Rebuilds the named parts (all without names) when the view is shown.
function sysRender(...names) {
  if (!$('sysView')) return;
  for (const name of (names.length ? names : Object.keys(SYS_PARTS))) {
    const [id, html] = SYS_PARTS[name];
    const el = $(id);
    if (el) el.innerHTML = html();
  }
  renderMermaidBlocks();
}

function sysPromptHtml() {
  return '<div class="sys-head"><h4>Active System Prompt</h4>' +
    (sys.isDefault ? '<span class="sys-badge">Default (unsaved)</span>' : '') +
    '<div class="sys-actions"><button class="btn" onclick="sysVisualize()">Visualize</button>' +
    '<button class="btn" title="Overwrite with the shipped default" onclick="sysResetPrompt()">Reset to Default</button>' +
    '<button class="btn btn-primary" onclick="sysSavePrompt()">Save</button></div></div>' +
    '<textarea class="sys-editor" id="sysPrompt" aria-label="System prompt" spellcheck="false" oninput="sysPromptInput(this)">' + esc(sys.prompt) + '</textarea>' +
    '<div class="sys-meta"><span id="sysTokenCount">~' + sysTokens(sys.prompt) + ' tokens</span>' +
    '<span id="sysCharCount">' + sys.prompt.length + ' chars</span></div>';
}

function sysFlowHtml() {
  return '<div class="sys-head"><h4>Agent Flow</h4></div>' +
    (sys.diagram
      ? '<div class="sys-diagram"><div class="mermaid-render" data-mermaid-src="' + esc(sys.diagram) + '"></div></div>'
      : '<div class="sys-hint sys-flow-hint">Click "Visualize" to generate a flowchart from the system prompt</div>');
}

function sysModelLabel(m) {
  let mark = '';
  if (m.type === 'image_gen') mark = ' [img]';
  else if (m.type === 'video_gen') mark = ' [vid]';
  else if (m.reasoning) mark = ' [reason]';
  return String(m.id) + mark;
}

function sysToolGroup(name) {
  for (const [group, parts] of SYS_TOOL_GROUPS) if (parts.some((p) => name.includes(p))) return group;
  return 'General';
}

function sysToolGroups() {
  const groups = {};
  for (const t of sys.tools) {
    const name = String((t && t.name) || '');
    if (!name) continue;
    const g = sysToolGroup(name);
    (groups[g] = groups[g] || []).push(name);
  }
  return Object.keys(groups).sort().map((g) => ({ name: g, tools: groups[g] }));
}

function sysBuilderHtml() {
  const ab = sys.ab;
  const nTools = ab.tools.length;
  const nModels = Object.keys(ab.models).length;
  let html = '<div class="sys-head"><h4>Agent Builder AI</h4>' +
    '<span class="sys-badge">Describe an agent and AI builds the blueprint</span></div>' +
    '<textarea class="sys-desc" id="sysAbDesc" rows="3" placeholder="e.g. A research agent that searches the web, ' +
    'summarizes findings and saves them as articles" oninput="sysAbDescInput(this)">' + esc(ab.description) + '</textarea>' +
    '<div class="sys-actions sys-ab-actions">' +
    '<button class="btn" id="sysAbToolsBtn" onclick="sysAbTogglePicker(\'tools\')">' +
    (ab.toolsOpen ? 'Hide' : 'Select') + ' Tools ' + (nTools ? '(' + nTools + ')' : '') + '</button>' +
    '<button class="btn" id="sysAbModelsBtn" onclick="sysAbTogglePicker(\'models\')">' +
    (ab.modelsOpen ? 'Hide' : 'Assign') + ' Models ' + (nModels ? '(' + nModels + ')' : '') + '</button>' +
    '<button class="btn btn-primary" id="sysAbGenerate" onclick="sysAbGenerate()"' + (ab.busy ? ' disabled' : '') + '>' +
    (ab.busy ? 'Generating...' : 'Generate Blueprint') + '</button></div>';
  if (ab.toolsOpen) {
    html += '<div class="sys-picker" id="sysToolPicker"><div class="sys-hint">Select tools the agent should use (leave empty for AI to decide)</div>';
    for (const g of sysToolGroups()) {
      html += '<div class="sys-tool-group"><div class="sys-group-head"><span>' + esc(g.name) + '</span>' +
        '<button class="btn btn-ghost sys-small" onclick="sysAbToggleGroup(\'' + jsArg(g.name) + '\')">all</button></div>' +
        '<div class="sys-chips">' + g.tools.map((name) =>
          '<button class="sys-chip' + (ab.tools.includes(name) ? ' on' : '') + '" data-tool="' + esc(name) + '"' +
          ' onclick="sysAbToggleTool(\'' + jsArg(name) + '\')">' + esc(name) + '</button>').join('') + '</div></div>';
    }
    html += '</div>';
  }
  if (ab.modelsOpen) {
    html += '<div class="sys-picker" id="sysModelPicker"><div class="sys-hint">Assign models to processing steps (leave empty for AI to decide)</div>';
    for (const step of SYS_STEPS) {
      const label = step.split('_').map((w) => w.charAt(0).toUpperCase() + w.slice(1)).join(' ');
      html += '<label class="sys-step-row"><span>' + esc(label) + '</span>' +
        '<select data-step="' + esc(step) + '" onchange="sysAbModel(\'' + jsArg(step) + '\', this.value)">' +
        '<option value="">Auto-detect</option>' +
        sys.models.filter((m) => m && m.id).map((m) => '<option value="' + esc(m.id) + '"' +
          (ab.models[step] === String(m.id) ? ' selected' : '') + '>' + esc(sysModelLabel(m)) + '</option>').join('') +
        '</select></label>';
    }
    html += '</div>';
  }
  if (ab.result) html += sysResultHtml(ab.result);
  return html;
}

function sysResultHtml(r) {
  const tools = sysList(r.tools);
  const routes = Object.entries(sysObj(r.model_assignments));
  return '<div class="sys-result" id="sysAbResult"><div class="sys-result-name">' + esc(r.name || 'Generated Blueprint') + '</div>' +
    (r.description ? '<div class="sys-result-desc">' + esc(r.description) + '</div>' : '') +
    (tools.length ? '<div class="sys-result-row"><span class="sys-label">Tools:</span><span class="sys-chips">' +
      tools.map((t) => '<span class="sys-chip static">' + esc(t) + '</span>').join('') + '</span></div>' : '') +
    (routes.length ? '<div class="sys-result-row"><span class="sys-label">Model Routing:</span><span class="sys-routes">' +
      routes.map(([step, model]) => '<span class="sys-route">' + esc(step) + ' \u2192 ' + esc(model) + '</span>').join('') +
      '</span></div>' : '') +
    '<div class="sys-actions"><button class="btn" onclick="sysAbLoad()">Load to Editor</button>' +
    '<button class="btn" onclick="sysAbSave()">Save as Blueprint</button>' +
    '<button class="btn btn-primary" onclick="sysAbDeploy()">Deploy Now</button></div></div>';
}

function sysNodeName(n) { return String(n.label || n.id || ''); }

function sysFlowBuilderHtml() {
  let html = '<div class="sys-head"><h4>Flow Builder</h4><div class="sys-actions">' +
    '<button class="btn" onclick="sysAddNode()">Add Node</button></div></div>';
  if (!sys.nodes.length) {
    html += '<div class="sys-hint">Add nodes to build a visual agent flow. Nodes become steps in the Mermaid diagram.</div>';
  } else {
    html += '<div class="sys-rows">' + sys.nodes.map((n, i) =>
      '<div class="sys-row sys-node-row">' +
      '<input placeholder="Label" value="' + esc(n.label || '') + '" oninput="sysNodeField(' + i + ',\'label\',this.value)">' +
      '<select onchange="sysNodeField(' + i + ',\'type\',this.value)">' + SYS_NODE_TYPES.map(([v, t]) =>
        '<option value="' + v + '"' + ((n.type || 'process') === v ? ' selected' : '') + '>' + t + '</option>').join('') + '</select>' +
      '<select onchange="sysNodeField(' + i + ',\'model\',this.value)"><option value="">No model</option>' +
      sys.models.filter((m) => m && m.id).map((m) => '<option value="' + esc(m.id) + '"' +
        (n.model === String(m.id) ? ' selected' : '') + '>' + esc(m.id) + '</option>').join('') + '</select>' +
      '<button class="btn btn-ghost sys-del" title="Delete node" onclick="sysDeleteNode(' + i + ')">\u2715</button></div>').join('') +
      '</div>';
  }
  html += '<div class="sys-head sys-subhead"><h4>Connections</h4><div class="sys-actions">' +
    '<button class="btn" onclick="sysAddEdge()">Add</button></div></div>';
  if (sys.edges.length) {
    const options = (selected) => sys.nodes.map((n) => '<option value="' + esc(n.id) + '"' +
      (selected === n.id ? ' selected' : '') + '>' + esc(sysNodeName(n)) + '</option>').join('');
    html += '<div class="sys-rows">' + sys.edges.map((e, i) =>
      '<div class="sys-row sys-edge-row">' +
      '<select onchange="sysEdgeField(' + i + ',\'from\',this.value)"><option value="">From...</option>' + options(e.from) + '</select>' +
      '<select onchange="sysEdgeField(' + i + ',\'to\',this.value)"><option value="">To...</option>' + options(e.to) + '</select>' +
      '<input placeholder="Label (opt)" value="' + esc(e.label || '') + '" oninput="sysEdgeField(' + i + ',\'label\',this.value)">' +
      '<button class="btn btn-ghost sys-del" title="Delete connection" onclick="sysDeleteEdge(' + i + ')">\u2715</button></div>').join('') +
      '</div>';
  }
  html += '<div class="sys-actions sys-end"><button class="btn btn-primary" onclick="sysPreviewFlow()">Preview Flow</button></div>';
  return html;
}

function sysBlueprintMeta(b) {
  const prompt = String(b.prompt || '');
  const nodes = sysList(b.nodes).length;
  const parts = [(prompt ? '~' + sysTokens(prompt) + ' tokens' : 'Empty') + ' \u00b7 ' + (nodes ? nodes + ' nodes' : 'No flow')];
  const tools = sysList(b.tools).length;
  const routes = Object.keys(sysObj(b.model_assignments)).length;
  if (tools) parts.push(tools + ' tools');
  if (routes) parts.push(routes + ' model routes');
  return parts.join(' \u00b7 ');
}

function sysBlueprintsHtml() {
  let html = '<div class="sys-head"><h4>Saved Blueprints</h4><div class="sys-actions">' +
    '<button class="btn btn-primary" onclick="sysSaveBlueprint()">Save Current as Blueprint</button></div></div>';
  if (!sys.blueprints.length) {
    return html + '<div class="sys-hint">No blueprints yet. Save your current prompt and flow as a blueprint to get started.</div>';
  }
  html += '<div class="sys-bp-list">';
  for (const b of sys.blueprints) {
    const id = String(b.id || '');
    html += '<div class="sys-bp" data-id="' + esc(id) + '"><div class="sys-bp-main">' +
      '<div class="sys-bp-name">' + esc(b.name || 'Untitled') + (b.is_default ? '<span class="sys-badge">Default</span>' : '') + '</div>' +
      '<div class="sys-bp-desc">' + esc(b.description || 'No description') + '</div>' +
      '<div class="sys-bp-meta">' + esc(sysBlueprintMeta(b)) + '</div></div>' +
      '<div class="sys-bp-actions"><button class="btn" onclick="sysLoadBlueprint(\'' + jsArg(id) + '\')">Load</button>' +
      '<button class="btn" onclick="sysDeployBlueprint(\'' + jsArg(id) + '\')">Deploy</button>' +
      '<button class="btn btn-ghost sys-del" title="Delete blueprint" onclick="sysDeleteBlueprint(\'' + jsArg(id) + '\')">\u2715</button>' +
      '</div></div>';
  }
  return html + '</div>';
}

// ---- loading ---------------------------------------------------------------

async function sysLoadPrompt() {
  try {
    const p = await api('/api/system/prompt', { silent: true });
    sys.prompt = String((p && p.prompt) || '');
    sys.isDefault = !!(p && p.is_default);
  } catch (e) { /* keeps the editor as it is */ }
  if (!sys.diagram && sys.prompt.trim()) sys.diagram = generateFlowchartFromPrompt(sys.prompt);
}

async function sysLoadBlueprints() {
  try {
    sys.blueprints = sysList(await api('/api/system/blueprints', { silent: true })).filter((b) => isPlainObject(b));
  } catch (e) { sys.blueprints = []; }
}

async function sysLoad() {
  const jobs = [sysLoadPrompt(), sysLoadBlueprints()];
  if (!sys.toolsLoaded) {
    sys.toolsLoaded = true;
    jobs.push(api('/api/system/tools', { silent: true }).then((t) => { sys.tools = sysList(t); }, () => { sys.tools = []; }));
  }
  if (!sys.modelsLoaded) {
    sys.modelsLoaded = true;
    jobs.push(api('/api/models', { silent: true }).then((m) => { sys.models = sysList(m); }, () => { sys.models = []; }));
  }
  await Promise.all(jobs);
  sysRender();
}

// ---- prompt and diagram ------------------------------------------------------

function sysPromptInput(el) {
  sys.prompt = el.value;
  const t = $('sysTokenCount');
  const c = $('sysCharCount');
  if (t) t.textContent = '~' + sysTokens(sys.prompt) + ' tokens';
  if (c) c.textContent = sys.prompt.length + ' chars';
}

async function sysSavePrompt() {
  const text = sys.prompt;
  try {
    await api('/api/system/prompt', { method: 'POST', body: { prompt: text }, silent: true });
  } catch (e) { sysFail('Failed: ', e); return; }
  sys.isDefault = !text;
  sysRender('prompt');
  toast('System prompt saved', 'success');
}

function sysResetPrompt() {
  kelConfirm('Reset the system prompt to the shipped default? Your current prompt will be overwritten.', async () => {
    let r;
    try {
      r = await api('/api/system/prompt/reset', { method: 'POST', silent: true });
    } catch (e) { sysFail('Failed: ', e); return; }
    sys.prompt = String((r && r.prompt) || '');
    sys.isDefault = !!(r && r.is_default);
    sys.diagram = generateFlowchartFromPrompt(sys.prompt);
    sysRender('prompt', 'flow');
    toast('System prompt reset to default', 'success');
  }, { title: 'Reset System Prompt', okText: 'Reset' });
}

async function sysChart(prompt) {
  const r = await api('/api/system/prompt/mermaid', { method: 'POST', body: { prompt: prompt, nodes: sys.nodes, edges: sys.edges }, silent: true });
  return String((r && r.mermaid) || '');
}

async function sysVisualize() {
  let src;
  if (sys.nodes.length) {
    try { src = await sysChart(sys.prompt); } catch (e) { sysFail('Failed: ', e); return; }
  } else {
    src = generateFlowchartFromPrompt(sys.prompt);
  }
  if (!src) { toast('Could not generate flowchart from prompt', 'error'); return; }
  sys.diagram = src;
  sysRender('flow');
}

// ---- agent builder ------------------------------------------------------------

function sysAbDescInput(el) { sys.ab.description = el.value; }

function sysAbTogglePicker(which) {
  if (which === 'tools') sys.ab.toolsOpen = !sys.ab.toolsOpen;
  else sys.ab.modelsOpen = !sys.ab.modelsOpen;
  sysRender('builder');
}

function sysAbToggleTool(name) {
  const list = sys.ab.tools;
  const at = list.indexOf(name);
  if (at >= 0) list.splice(at, 1);
  else list.push(name);
  sysRender('builder');
}

function sysAbToggleGroup(group) {
  const g = sysToolGroups().find((x) => x.name === group);
  if (!g) return;
  const all = g.tools.every((t) => sys.ab.tools.includes(t));
  if (all) sys.ab.tools = sys.ab.tools.filter((t) => !g.tools.includes(t));
  else for (const t of g.tools) if (!sys.ab.tools.includes(t)) sys.ab.tools.push(t);
  sysRender('builder');
}

function sysAbModel(step, value) {
  if (value) sys.ab.models[step] = value;
  else delete sys.ab.models[step];
  const btn = $('sysAbModelsBtn');
  const n = Object.keys(sys.ab.models).length;
  if (btn) btn.textContent = (sys.ab.modelsOpen ? 'Hide' : 'Assign') + ' Models ' + (n ? '(' + n + ')' : '');
}

async function sysAbGenerate() {
  const ab = sys.ab;
  if (ab.busy) return;
  const description = ab.description.trim();
  if (!description) { toast('Enter a description of the agent you want to build', 'error'); return; }
  const body = { description: description };
  if (ab.tools.length) body.tools = ab.tools.slice();
  if (Object.keys(ab.models).length) body.models = Object.assign({}, ab.models);
  ab.busy = true;
  sysRender('builder');
  try {
    const r = await api('/api/system/agent-builder', { method: 'POST', body: body, silent: true });
    ab.result = isPlainObject(r) ? r : {};
    toast('Blueprint generated', 'success');
  } catch (e) {
    sysFail('Generation failed: ', e);
  } finally {
    ab.busy = false;
    sysRender('builder');
  }
}

function sysAbLoad() {
  const r = sys.ab.result;
  if (!r) return;
  sys.prompt = String(r.prompt || '');
  sys.nodes = sysFlowNodes(r.nodes);
  sys.edges = sysFlowEdges(r.edges);
  sys.diagram = generateFlowchartFromPrompt(sys.prompt);
  sysRender('prompt', 'flow', 'flowBuilder');
  toast('Loaded to editor', 'success');
}

async function sysAbSave() {
  const r = sys.ab.result;
  if (!r) return;
  const prompt = String(r.prompt || '');
  const body = {
    name: r.name || 'AI-Generated Blueprint',
    description: String(r.description || ''),
    prompt: prompt,
    nodes: sysList(r.nodes),
    edges: sysList(r.edges),
    mermaid_src: generateFlowchartFromPrompt(prompt),
    tools: sysList(r.tools),
    model_assignments: sysObj(r.model_assignments)
  };
  let saved;
  try {
    saved = await api('/api/system/blueprints', { method: 'POST', body: body, silent: true });
  } catch (e) { sysFail('Save failed: ', e); return; }
  sysAddBlueprint(saved);
  toast('Blueprint saved: ' + ((saved && saved.name) || 'Untitled'), 'success');
}

function sysAbDeploy() {
  const r = sys.ab.result;
  if (!r) return;
  kelConfirm('Deploy this AI-generated blueprint as the active system prompt?', async () => {
    try {
      await api('/api/system/prompt', { method: 'POST', body: { prompt: String(r.prompt || '') }, silent: true });
    } catch (e) { sysFail('Deploy failed: ', e); return; }
    toast('Blueprint deployed as active prompt', 'success');
    await sysLoadPrompt();
    sysRender('prompt');
  }, { title: 'Deploy Blueprint', okText: 'Deploy', danger: false });
}

// ---- flow builder ------------------------------------------------------------

function sysFlowNodes(list) {
  return sysList(list).filter((n) => isPlainObject(n)).map((n) => ({
    id: String(n.id || ''), label: String(n.label || ''), type: String(n.type || 'process'), model: String(n.model || '')
  }));
}
function sysFlowEdges(list) {
  return sysList(list).filter((e) => isPlainObject(e)).map((e) => ({
    from: String(e.from || ''), to: String(e.to || ''), label: String(e.label || '')
  }));
}

function sysAddNode() {
  sys.nodes.push({ id: 'N' + Date.now().toString(36), label: '', type: 'process', model: '' });
  sysRender('flowBuilder');
}

function sysDeleteNode(i) {
  const n = sys.nodes[i];
  if (!n) return;
  sys.nodes.splice(i, 1);
  sys.edges = sys.edges.filter((e) => e.from !== n.id && e.to !== n.id);
  sysRender('flowBuilder');
}

function sysNodeField(i, key, value) { if (sys.nodes[i]) sys.nodes[i][key] = value; }

function sysAddEdge() {
  sys.edges.push({ from: '', to: '', label: '' });
  sysRender('flowBuilder');
}

function sysDeleteEdge(i) {
  sys.edges.splice(i, 1);
  sysRender('flowBuilder');
}

function sysEdgeField(i, key, value) { if (sys.edges[i]) sys.edges[i][key] = value; }

async function sysPreviewFlow() {
  let src;
  try { src = await sysChart(''); } catch (e) { sysFail('Failed: ', e); return; }
  sys.diagram = src;
  sysRender('flow');
}

// ---- blueprints ---------------------------------------------------------------

// A saved blueprint goes to the top of the list; a save that replaced a
// stored one (same id) takes its place rather than showing it twice.
function sysAddBlueprint(saved) {
  if (isPlainObject(saved)) {
    sys.blueprints = [saved].concat(sys.blueprints.filter((b) => String(b.id || '') !== String(saved.id || '')));
  }
  sysRender('blueprints');
}

function sysSaveBlueprint() {
  kelPrompt('Blueprint name:', '', (name) => {
    kelPrompt('Description (optional):', '', async (description) => {
      const body = {
        name: name, description: description, prompt: sys.prompt, nodes: sys.nodes, edges: sys.edges,
        mermaid_src: sys.diagram || '', tools: [], model_assignments: {}
      };
      let saved;
      try {
        saved = await api('/api/system/blueprints', { method: 'POST', body: body, silent: true });
      } catch (e) { sysFail('Failed: ', e); return; }
      sysAddBlueprint(saved);
      toast('Blueprint saved', 'success');
    }, { title: 'Blueprint Description', okText: 'Save' });
  }, { title: 'Save Blueprint', okText: 'Next' });
}

async function sysLoadBlueprint(id) {
  let b;
  try {
    b = await api('/api/system/blueprints/' + encodeURIComponent(id), { silent: true });
  } catch (e) { sysFail('Failed: ', e); return; }
  b = sysObj(b);
  sys.prompt = String(b.prompt || '');
  sys.nodes = sysFlowNodes(b.nodes);
  sys.edges = sysFlowEdges(b.edges);
  sys.diagram = String(b.mermaid_src || '') || generateFlowchartFromPrompt(sys.prompt);
  sysRender('prompt', 'flow', 'flowBuilder');
  toast('Blueprint loaded: ' + (b.name || 'Untitled'), 'success');
}

function sysDeployBlueprint(id) {
  kelConfirm('Deploy this blueprint as the active system prompt?', async () => {
    try {
      await api('/api/system/blueprints/' + encodeURIComponent(id) + '/deploy', { method: 'POST', silent: true });
    } catch (e) { sysFail('Failed: ', e); return; }
    toast('Blueprint deployed as active prompt', 'success');
    await Promise.all([sysLoadPrompt(), sysLoadBlueprints()]);
    sysRender('prompt', 'blueprints');
  }, { title: 'Deploy Blueprint', okText: 'Deploy', danger: false });
}

function sysDeleteBlueprint(id) {
  kelConfirm('Delete this blueprint permanently?', async () => {
    try {
      await api('/api/system/blueprints/' + encodeURIComponent(id), { method: 'DELETE', silent: true });
    } catch (e) { sysFail('Failed: ', e); return; }
    sys.blueprints = sys.blueprints.filter((b) => String(b.id || '') !== id);
    sysRender('blueprints');
    toast('Blueprint deleted', 'success');
  }, { title: 'Delete Blueprint' });
}

Object.assign(window, {
  sysPromptInput, sysSavePrompt, sysResetPrompt, sysVisualize, sysAbDescInput, sysAbTogglePicker, sysAbToggleTool,
  sysAbToggleGroup, sysAbModel, sysAbGenerate, sysAbLoad, sysAbSave, sysAbDeploy, sysAddNode, sysDeleteNode,
  sysNodeField, sysAddEdge, sysDeleteEdge, sysEdgeField, sysPreviewFlow, sysSaveBlueprint, sysLoadBlueprint,
  sysDeployBlueprint, sysDeleteBlueprint
});
