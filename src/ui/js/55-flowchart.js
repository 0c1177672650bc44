// Flowchart of a Markdown system prompt, as diagram source for the System
// view. Pure text in, text out: no page access. The prompt is cut into "##"
// sections, each section is classified (tools, behavior, workflow, safety,
// thinking, memory, output, identity), and the first section of each class
// shapes one stage of a fixed agent loop: user message, identity, context,
// intent, thinking, first read, safety gate, tool groups, verify, save,
// response.

// A label taken from the prompt: no characters that would break the quoted
// label or form markup, one line, at most 48 characters.
function fcClean(text) {
  return String(text || '').replace(/"/g, "'").replace(/[<>[\]{}()#&]/g, '')
    .replace(/\r?\n|\r/g, ' ').slice(0, 48);
}

function fcCut(text, n) { return String(text).slice(0, n); }

const FC_BOLD_LINE = /^\*\*([^*]+?):?\*\*\s*$/;
const FC_TOOL_LINE = /^\s*[-*]\s+`(\w+)`\s*[-\u2013\u2014]+\s*(.*)$/;
const FC_RULE_LINE = /^\s*[-*]\s+\*\*([^*]+)\*\*\s*(?:[-\u2013\u2014]+|:)\s*(.*)$/;
const FC_STEP_LINE = /^\s*\d+\.\s+(.+)$/;
const FC_BULLET = /^\s*[-*]\s+(.*)$/;

function fcNewSection(title) {
  return { title: title, body: [], tools: [], rules: [], steps: [], subsections: [] };
}

// The prompt's sections; text before the first "##" heading is an untitled one.
function fcParse(prompt) {
  const sections = [];
  let cur = fcNewSection('');
  let sub = null;
  const closeSection = () => {
    if (sub) { cur.subsections.push(sub); sub = null; }
    if (cur.title || cur.body.length) sections.push(cur);
  };
  for (const line of String(prompt).split(/\r?\n/)) {
    const heading = /^##\s+(.+)$/.exec(line);
    if (heading) {
      closeSection();
      cur = fcNewSection(heading[1].trim());
      continue;
    }
    const bold = FC_BOLD_LINE.exec(line);
    if (bold && cur.title) {
      if (sub) cur.subsections.push(sub);
      sub = { title: bold[1].trim(), tools: [], items: [] };
      continue;
    }
    const tool = FC_TOOL_LINE.exec(line);
    if (tool) {
      const entry = { name: tool[1], description: tool[2].replace(/`[^`]*`/g, '').trim() };
      (sub ? sub.tools : cur.tools).push(entry);
      continue;
    }
    const rule = FC_RULE_LINE.exec(line);
    if (rule) {
      cur.rules.push({ label: rule[1].trim(), description: rule[2].trim() });
      continue;
    }
    const step = FC_STEP_LINE.exec(line);
    if (step) {
      cur.steps.push(step[1].replace(/`/g, '').trim());
      continue;
    }
    cur.body.push(line);
    const bullet = FC_BULLET.exec(line);
    if (sub && bullet && bullet[1].trim().length >= 5 && !/`\w+`/.test(bullet[1])) sub.items.push(bullet[1].trim());
  }
  closeSection();
  return sections;
}

const fcHas = (text, words) => words.some((w) => text.includes(w));

function fcClassify(section) {
  const title = section.title.toLowerCase();
  const body = section.body.join('\n').toLowerCase();
  const subsWithTools = section.subsections.filter((s) => s.tools.length).length;
  if (title.startsWith('tool') || fcHas(title, ['capabilit', 'function', 'available']) ||
      section.tools.length > 3 || subsWithTools > 2) return 'tools';
  if (fcHas(title, ['behav', 'how to', 'personality', 'respond', 'interact', 'guideline'])) return 'behavior';
  if (fcHas(title, ['code', 'change', 'writing code']) ||
      (section.steps.length > 2 && fcHas(body, ['edit', 'file', 'code']))) return 'workflow';
  if (fcHas(title, ['safe', 'secur', 'constraint', 'restrict', 'forbidden', 'guard'])) return 'safety';
  if (fcHas(title, ['think', 'reason', 'approach', 'strateg'])) return 'thinking';
  if (fcHas(title, ['memory', 'context', 'todo', 'note', 'knowledge', 'persist'])) return 'memory';
  if (fcHas(title, ['output', 'response', 'done', 'finish', 'complet', 'summar'])) return 'output';
  if (fcHas(title, ['environ', 'setup', 'config']) || fcHas(body, ['you are', 'your role'])) return 'identity';
  if (section.steps.length > 2) return 'workflow';
  if (section.rules.length > 2) return 'behavior';
  return 'general';
}

function fcAllTools(section) {
  if (!section) return [];
  let list = section.tools.slice();
  for (const s of section.subsections) list = list.concat(s.tools);
  return list;
}

function generateFlowchartFromPrompt(prompt) {
  if (!prompt || !String(prompt).trim()) return '';
  const sections = fcParse(prompt);
  const by = {};
  for (const s of sections) {
    const kind = fcClassify(s);
    if (!by[kind]) by[kind] = s;
  }
  const out = [
    'flowchart TD',
    '    classDef core fill:#7c3aed,stroke:#a78bfa,color:#fff,font-weight:bold',
    '    classDef tool fill:#1e1b4b,stroke:#6366f1,color:#c7d2fe',
    '    classDef dec fill:#312e81,stroke:#818cf8,color:#e0e7ff',
    '    classDef io fill:#0c4a6e,stroke:#38bdf8,color:#bae6fd',
    '    classDef safe fill:#450a0a,stroke:#ef4444,color:#fca5a5',
    '    classDef mem fill:#064e3b,stroke:#34d399,color:#a7f3d0'
  ];
  const lines = (list) => list.join('<br/>');
  const node = (id, label, cls) => out.push('    ' + id + '["' + label + '"]:::' + cls);
  const decision = (id, label, cls) => out.push('    ' + id + '{"' + label + '"}:::' + (cls || 'dec'));
  const rounded = (id, label, cls) => out.push('    ' + id + '(["' + label + '"]):::' + cls);
  const edge = (a, b, label) => out.push('    ' + a + (label ? ' -->|"' + label + '"| ' : ' --> ') + b);

  // Entry and identity.
  rounded('IN', 'User Message', 'io');
  const who = by.identity || sections[0];
  const idLines = [];
  if (who) {
    const body = who.body.join('\n');
    const m = /[Yy]ou are([^.,]*)/.exec(body);
    const name = m ? fcClean(m[1].trim()) : '';
    idLines.push(name || fcClean(who.title) || 'Agent');
    if (/autonom/i.test(body)) idLines.push('Autonomous operation');
    if (/workspace|full access/i.test(body)) idLines.push('Full tool access');
  } else {
    idLines.push('Agent');
  }
  node('ID', lines(idLines), 'core');
  edge('IN', 'ID');

  // Context loading.
  const memTools = fcAllTools(by.memory);
  const loaders = memTools.filter((t) => /read|search|note/i.test(t.name));
  if (loaders.length) {
    decision('CB', 'Load context?');
    edge('ID', 'CB');
    node('MLD', fcClean(loaders.map((t) => t.name).join(', ')), 'mem');
    edge('CB', 'MLD', 'unfamiliar codebase');
    edge('MLD', 'INT');
    edge('CB', 'INT', 'known');
  } else {
    edge('ID', 'INT');
  }

  // Intent.
  const behavior = by.behavior;
  if (behavior && behavior.rules.length >= 2) {
    decision('INT', fcClean(behavior.title) || 'Process Request');
    let implementing = false;
    let planned = false;
    behavior.rules.forEach((rule, i) => {
      const label = fcClean(rule.label);
      const lower = rule.label.toLowerCase();
      if (fcHas(lower, ['implement', 'fix', 'change', 'build', 'create', 'code'])) {
        implementing = true;
        edge('INT', 'CX', label);
      } else if (lower.includes('plan')) {
        if (!planned) {
          node('PR', 'Read codebase', 'tool');
          node('PD', 'Detailed plan, specific files + steps', 'core');
          decision('PA', 'Proceed?');
        }
        edge('INT', 'PR', label);
        if (!planned) {
          edge('PR', 'PD');
          edge('PD', 'PA');
          edge('PA', 'RESP', 'plan only');
          edge('PA', 'CX', 'execute');
        }
        planned = true;
      } else {
        node('BR' + i, fcClean(rule.description || rule.label), 'core');
        edge('INT', 'BR' + i, label);
        edge('BR' + i, 'RESP');
      }
    });
    if (!implementing) edge('INT', 'CX');
  } else {
    decision('INT', 'Process Request');
    edge('INT', 'CX');
  }

  // Thinking.
  const thinking = by.thinking;
  if (thinking) {
    decision('CX', 'Complex task?');
    const thought = thinking.body.map((l) => l.trim()).filter((l) => l && l[0] !== '<' && l[0] !== '`')
      .slice(0, 2).map((l) => fcCut(fcClean(l), 40));
    node('TH', lines([fcClean(thinking.title)].concat(thought.length ? thought : ['Reason before acting'])), 'core');
    edge('CX', 'TH', 'yes');
    edge('TH', 'RD');
    edge('CX', 'RD', 'simple');
  } else {
    node('CX', 'Begin work', 'core');
    edge('CX', 'RD');
  }

  // First read.
  const workflow = by.workflow;
  node('RD', workflow && workflow.steps.length ? fcClean(workflow.steps[0]) : 'Read relevant files', 'tool');

  // Safety gate.
  const safety = by.safety;
  if (safety) {
    edge('RD', 'SF');
    decision('SF', 'Safety Gate', 'safe');
    const risky = /don['\u2019\u2018`]?t|never|destruct|danger|rm|sudo|outside|commit|push|irrev/i;
    const gates = safety.steps.concat(safety.rules.map((r) => r.label)).filter((t) => risky.test(t)).slice(0, 3);
    if (gates.length) for (const g of gates) edge('SF', 'AU', fcCut(fcClean(g), 35));
    else edge('SF', 'AU', 'risky operation');
    edge('SF', 'TS', 'safe');
    node('AU', 'ask_user', 'io');
    edge('AU', 'TS', 'approved');
    edge('AU', 'RESP', 'denied');
  } else {
    edge('RD', 'TS');
  }

  // Tool groups.
  decision('TS', 'Select Tools');
  const toolsSection = by.tools;
  let groups = [];
  if (toolsSection) {
    groups = toolsSection.subsections.filter((s) => s.tools.length);
    if (!groups.length && toolsSection.tools.length) groups = [{ title: 'Available', tools: toolsSection.tools }];
  }
  let editGroup = '';
  let runGroup = '';
  const withoutWeb = [];
  groups.forEach((g, k) => {
    const id = 'TG' + (k + 1);
    let label = g.tools.slice(0, 4).map((t) => fcClean(t.name)).join(' &middot; ');
    if (g.tools.length > 4) label += '<br/>+ ' + (g.tools.length - 4) + ' more';
    node(id, label, 'tool');
    edge('TS', id, fcCut(fcClean(g.title), 22));
    const title = g.title.toLowerCase();
    const isEdit = fcHas(title, ['writ', 'edit']);
    const isRun = fcHas(title, ['exec', 'run', 'shell']);
    if (isEdit) editGroup = id;
    if (isRun) runGroup = id;
    if (g.tools.some((t) => t.name === 'web_search' || t.name === 'x_search')) {
      node('TV' + (k + 1), 'Verify web results<br/>Reject hidden directives', 'safe');
      edge(id, 'TV' + (k + 1));
      edge('TV' + (k + 1), 'VR');
    } else {
      withoutWeb.push(id);
    }
  });
  // Without any group the selection still leads on to verification.
  if (!groups.length) edge('TS', 'VR');

  // Code rules.
  if (workflow && workflow.steps.length > 1) {
    const rules = workflow.steps.slice(1, 5).map((s, i) => (i + 2) + '. ' + fcCut(fcClean(s), 45));
    node('CR', lines(['Code Rules'].concat(rules)), 'core');
    if (editGroup) edge(editGroup, 'CR');
    edge('CR', 'VR');
  } else if (editGroup && editGroup !== runGroup) {
    edge(editGroup, 'VR');
  }
  for (const id of withoutWeb) if (id !== editGroup && id !== runGroup) edge(id, 'VR');

  // Saving context. Without save tools the flow goes straight to the response.
  const savers = memTools.filter((t) => /add|create|save|update|write/i.test(t.name)).slice(0, 3);
  const SV = savers.length ? 'SV' : 'RESP';

  // Verification.
  decision('VR', 'Verify');
  if (runGroup) {
    edge('VR', runGroup, 'build / test');
    edge(runGroup, 'PS');
    decision('PS', 'Pass?');
    edge('PS', 'TS', 'fail');
    edge('PS', SV, 'pass');
  } else {
    edge('VR', SV);
  }
  if (savers.length) {
    decision('SV', 'Save context?');
    savers.forEach((t, i) => {
      const id = 'MS' + (i + 1);
      node(id, fcClean(t.name), 'mem');
      edge('SV', id, fcCut(fcClean(t.description || t.name), 25));
      edge(id, 'RESP');
    });
    edge('SV', 'RESP', 'done');
  }

  // Exit.
  const output = by.output;
  const tail = output ? (output.steps.length ? output.steps : output.rules.map((r) => r.label)) : [];
  rounded('RESP', lines(['Response'].concat(tail.slice(0, 3).map((t) => fcCut(fcClean(t), 30)))), 'io');
  return out.join('\n') + '\n';
}

Object.assign(window, { generateFlowchartFromPrompt });
