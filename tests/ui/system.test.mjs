// The System view in headless Chromium against the real server: the prompt
// editor (save, reload, reset), the flowchart generator on fixture prompts
// and its rendered diagram, the flow builder preview, the blueprints
// (save, list, load, deploy, delete) and the agent builder against the fake
// xAI program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startFakeXai, launchBrowser, openPage, screenshot, apiCall } from './support/harness.mjs';

const GENERATED = {
  name: 'Triage Bot',
  description: 'Sorts incoming issues',
  prompt: 'You are Triage Bot, an autonomous sorter.\n\n## Tools\n- `read_file` - Read the issue\n',
  tools: ['read_file', 'web_search'],
  model_assignments: { reasoning: 'veda-4-fast-reasoning' },
  flow_steps: [{ name: 'Read', type: 'io' }, { name: 'Sort', type: 'decision' }],
  flow_edges: [{ from: 'Read', to: 'Sort', label: 'then' }]
};

const TOOLS_AND_SAFETY = [
  'You are Forge, an autonomous builder working in the workspace.',
  '',
  '## Tools',
  '- `read_file` \u2014 Read a file',
  '- `edit_file` \u2014 Edit a file',
  '- `run_shell` \u2014 Run a command',
  '- `web_search` \u2014 Search the web',
  '',
  '## Safety Rules',
  '- **Never push** \u2014 ask before pushing to any remote',
  '- **Be kind**: always'
].join('\n');

const HEAD = [
  'flowchart TD',
  '    classDef core fill:#7c3aed,stroke:#a78bfa,color:#fff,font-weight:bold',
  '    classDef tool fill:#1e1b4b,stroke:#6366f1,color:#c7d2fe',
  '    classDef dec fill:#312e81,stroke:#818cf8,color:#e0e7ff',
  '    classDef io fill:#0c4a6e,stroke:#38bdf8,color:#bae6fd',
  '    classDef safe fill:#450a0a,stroke:#ef4444,color:#fca5a5',
  '    classDef mem fill:#064e3b,stroke:#34d399,color:#a7f3d0'
];

const TOOLS_AND_SAFETY_CHART = HEAD.concat([
  '    IN(["User Message"]):::io',
  '    ID["Forge<br/>Autonomous operation<br/>Full tool access"]:::core',
  '    IN --> ID',
  '    ID --> INT',
  '    INT{"Process Request"}:::dec',
  '    INT --> CX',
  '    CX["Begin work"]:::core',
  '    CX --> RD',
  '    RD["Read relevant files"]:::tool',
  '    RD --> SF',
  '    SF{"Safety Gate"}:::safe',
  '    SF -->|"Never push"| AU',
  '    SF -->|"safe"| TS',
  '    AU["ask_user"]:::io',
  '    AU -->|"approved"| TS',
  '    AU -->|"denied"| RESP',
  '    TS{"Select Tools"}:::dec',
  '    TG1["read_file &middot; edit_file &middot; run_shell &middot; web_search"]:::tool',
  '    TS -->|"Available"| TG1',
  '    TV1["Verify web results<br/>Reject hidden directives"]:::safe',
  '    TG1 --> TV1',
  '    TV1 --> VR',
  '    VR{"Verify"}:::dec',
  '    VR --> RESP',
  '    RESP(["Response"]):::io'
]).join('\n') + '\n';

// Fixture prompts: lines the chart must hold (`has`) and must not (`not`).
const CASES = [
  {
    name: 'six tools in a group, edit and run groups, code rules',
    prompt: [
      '## Available tools',
      '**Looking around:**',
      ...['t1', 't2', 't3', 't4', 't5', 't6'].map((t) => '- `' + t + '` -- does ' + t),
      '**Writing & editing:**',
      '- `edit_file` - edits `x` files',
      '**Execution:**',
      '- `run_tests` \u2013 runs the tests',
      '## Making code changes',
      '1. Read the file first with `read_file`',
      '2. Make a small edit',
      '3. Run the tests'
    ].join('\n'),
    has: [
      '    TG1["t1 &middot; t2 &middot; t3 &middot; t4<br/>+ 2 more"]:::tool',
      '    TS -->|"Looking around"| TG1',
      '    TG1 --> VR',
      '    RD["Read the file first with read_file"]:::tool',
      '    CR["Code Rules<br/>2. Make a small edit<br/>3. Run the tests"]:::core',
      '    TG2 --> CR',
      '    CR --> VR',
      '    VR -->|"build / test"| TG3',
      '    TG3 --> PS',
      '    PS -->|"fail"| TS',
      '    PS -->|"pass"| RESP'
    ],
    not: ['    TG2 --> VR', '    TG3 --> VR', '    RD --> SF']
  },
  {
    name: 'no headings: one untitled section, identity from "You are X."',
    prompt: 'You are Scout. Keep answers short.\nAlways be polite.',
    has: ['    ID["Scout"]:::core', '    RD --> TS', '    TS --> VR', '    VR --> RESP', '    RESP(["Response"]):::io'],
    not: ['TG1', 'SF', 'CB']
  },
  {
    name: 'labels are cleaned of quotes, brackets and markup',
    prompt: 'You are "Bob" <the> [builder] {of} (things) #1 & more.',
    has: ['    ID["\'Bob\' the builder of things 1  more"]:::core']
  },
  {
    name: 'behavior rules branch the intent',
    prompt: [
      '## How to respond',
      '- **Fix bugs** - just do it',
      '- **Plan first** - outline the work',
      '- **Small talk** - answer politely'
    ].join('\n'),
    has: [
      '    INT{"How to respond"}:::dec',
      '    INT -->|"Fix bugs"| CX',
      '    INT -->|"Plan first"| PR',
      '    PR --> PD',
      '    PA -->|"plan only"| RESP',
      '    PA -->|"execute"| CX',
      '    BR2["answer politely"]:::core',
      '    INT -->|"Small talk"| BR2',
      '    BR2 --> RESP'
    ],
    not: ['    INT --> CX']
  },
  {
    name: 'memory tools load and save context; output steps end the flow',
    prompt: [
      '## Memory',
      '- `search_memory` - find things',
      '- `add_memory` - Record a fact or a decision',
      '## Output format',
      '1. Summarize the change',
      '2. List the files'
    ].join('\n'),
    has: [
      '    CB{"Load context?"}:::dec',
      '    MLD["search_memory"]:::mem',
      '    CB -->|"unfamiliar codebase"| MLD',
      '    CB -->|"known"| INT',
      '    SV{"Save context?"}:::dec',
      '    SV -->|"Record a fact or a decisi"| MS1',
      '    MS1 --> RESP',
      '    SV -->|"done"| RESP',
      '    RESP(["Response<br/>Summarize the change<br/>List the files"]):::io'
    ]
  },
  {
    name: 'a thinking section adds the reasoning branch',
    prompt: '## Thinking\n<thought>\nReason step by step about the whole problem before acting\n`code`\nThen decide',
    has: [
      '    CX{"Complex task?"}:::dec',
      '    TH["Thinking<br/>Reason step by step about the whole prob<br/>Then decide"]:::core',
      '    CX -->|"simple"| RD'
    ]
  },
  {
    name: 'safety steps that do not match give one risky edge',
    prompt: '## Safety\n1. Be careful\n2. Stay calm',
    has: ['    SF -->|"risky operation"| AU']
  }
];

let browser;
let server;
let fake;
before(async () => {
  browser = await launchBrowser();
  fake = await startFakeXai({ replies: [{ turn: { text: ['Here it is:\n```json\n', JSON.stringify(GENERATED), '\n```'] } }] });
  server = await startServer({ env: { XAI_API_KEY: 'test-key', KELVOX_XAI_BASE_URL: fake.url } });
  await apiCall(server, 'POST', '/api/auth/accounts', { username: 'admin', password: '' });
});
after(async () => {
  if (server) await server.stop();
  if (fake) await fake.stop();
  if (browser) await browser.close();
});

async function systemPage(options) {
  const page = await openPage(browser, options);
  await page.goto(server.url + '/#/system');
  await page.locator('#sysPrompt').waitFor();
  await page.waitForFunction(() => document.getElementById('sysPrompt').value !== '');
  return page;
}

const toastText = (page, text) => page.locator('.toast', { hasText: text }).waitFor();
const promptFile = () => path.join(server.workspace, 'VEDA_SYSTEM_PROMPT.md');
const blueprints = async () => (await apiCall(server, 'GET', '/api/system/blueprints')).json;

// Answers the open confirm or prompt dialog.
async function dialog(page, value) {
  const box = page.locator('#kelModalBackdrop');
  await box.waitFor();
  const shown = await box.elementHandle();
  if (value !== undefined) await box.locator('#kelPromptInput').fill(value);
  const ok = box.locator('#kelModalOk');
  const label = await ok.textContent();
  await ok.click();
  await shown.waitForElementState('hidden');
  return label;
}

test('the generator turns fixture prompts into the expected charts', async () => {
  const page = await systemPage();
  try {
    const charts = await page.evaluate((prompts) => prompts.map((p) => window.generateFlowchartFromPrompt(p)),
      [TOOLS_AND_SAFETY, '', '  \n ', ...CASES.map((c) => c.prompt)]);
    assert.equal(charts[0], TOOLS_AND_SAFETY_CHART);
    assert.equal(charts[1], '');
    assert.equal(charts[2], '');
    CASES.forEach((c, i) => {
      const lines = charts[i + 3].split('\n');
      for (const line of c.has || []) assert.ok(lines.includes(line), c.name + ': missing ' + line + '\n' + charts[i + 3]);
      for (const part of c.not || []) assert.ok(!charts[i + 3].includes(part), c.name + ': unexpected ' + part);
    });
    page.check();
  } finally { await page.closeAll(); }
});

test('prompt: edit, save and reload; reset shows the default with its badge; Visualize draws the chart', async () => {
  const page = await systemPage();
  try {
    const shipped = (await apiCall(server, 'GET', '/api/system/prompt/default')).json.prompt;
    assert.equal(await page.inputValue('#sysPrompt'), shipped);
    await page.locator('#sysPromptPart .sys-badge', { hasText: 'Default (unsaved)' }).waitFor();
    // The chart of the loaded prompt is drawn at once.
    await page.locator('.sys-diagram svg').waitFor();

    await page.fill('#sysPrompt', ' \n ');
    await page.click('button:has-text("Visualize")');
    await toastText(page, 'Could not generate flowchart from prompt');

    await page.fill('#sysPrompt', TOOLS_AND_SAFETY);
    assert.equal(await page.textContent('#sysTokenCount'), '~' + Math.round(TOOLS_AND_SAFETY.length / 4) + ' tokens');
    assert.equal(await page.textContent('#sysCharCount'), TOOLS_AND_SAFETY.length + ' chars');
    await page.click('#sysPromptPart button:has-text("Save")');
    await toastText(page, 'System prompt saved');
    assert.equal(fs.readFileSync(promptFile(), 'utf8'), TOOLS_AND_SAFETY);
    assert.equal(await page.locator('#sysPromptPart .sys-badge').count(), 0);

    await page.reload();
    await page.waitForFunction((t) => { const e = document.getElementById('sysPrompt'); return !!e && e.value === t; }, TOOLS_AND_SAFETY);
    assert.equal(await page.locator('#sysPromptPart .sys-badge').count(), 0);

    // Visualize: the chart of the editor's prompt, drawn as SVG.
    await page.click('button:has-text("Visualize")');
    const diagram = page.locator('.sys-diagram .mermaid-render');
    assert.equal(await diagram.getAttribute('data-mermaid-src'), TOOLS_AND_SAFETY_CHART);
    await diagram.locator('svg').waitFor();
    const text = await diagram.locator('svg').textContent();
    for (const part of ['User Message', 'Forge', 'Safety Gate', 'Never push', 'ask_user',
      'read_file \u00b7 edit_file \u00b7 run_shell \u00b7 web_search', 'Response']) {
      assert.ok(text.includes(part), 'diagram lacks ' + part);
    }
    assert.equal(await page.locator('.mermaid-error').count(), 0);
    await screenshot(page, 'system-desktop');

    await page.click('button:has-text("Reset to Default")');
    assert.equal(await dialog(page), 'Reset');
    await toastText(page, 'System prompt reset to default');
    assert.equal(await page.inputValue('#sysPrompt'), shipped);
    await page.locator('#sysPromptPart .sys-badge', { hasText: 'Default (unsaved)' }).waitFor();
    assert.equal(fs.readFileSync(promptFile(), 'utf8'), shipped);
    assert.ok((await diagram.getAttribute('data-mermaid-src')).includes('ID["Veda'));
    page.check();
  } finally { await page.closeAll(); }
});

test('flow builder previews through the server; Visualize sends the editor text with the flow', async () => {
  const page = await systemPage();
  try {
    const bodies = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/system/prompt/mermaid')) bodies.push(r.postDataJSON()); });
    await page.click('button:has-text("Add Node")');
    await page.click('button:has-text("Add Node")');
    const rows = page.locator('.sys-node-row');
    await rows.nth(1).waitFor();
    await rows.nth(0).locator('input').fill('Start "here"');
    await rows.nth(0).locator('select').nth(0).selectOption('io');
    await rows.nth(1).locator('input').fill('Decide');
    await rows.nth(1).locator('select').nth(0).selectOption('decision');
    await page.click('#sysFlowBuilderPart button:text-is("Add")');
    const edge = page.locator('.sys-edge-row');
    await edge.locator('select').nth(0).selectOption({ label: 'Start "here"' });
    await edge.locator('select').nth(1).selectOption({ label: 'Decide' });
    await edge.locator('input').fill('next');

    await page.click('button:has-text("Preview Flow")');
    const diagram = page.locator('.sys-diagram .mermaid-render');
    await page.waitForFunction(() => (document.querySelector('.sys-diagram .mermaid-render') || {}).dataset?.mermaidSrc?.includes('Decide'));
    const sent = bodies[0];
    assert.equal(sent.prompt, '');
    assert.deepEqual(sent.nodes.map((n) => [n.label, n.type, n.model]), [['Start "here"', 'io', ''], ['Decide', 'decision', '']]);
    assert.match(sent.nodes[0].id, /^N[0-9a-z]+$/);
    assert.deepEqual(sent.edges, [{ from: sent.nodes[0].id, to: sent.nodes[1].id, label: 'next' }]);
    const reply = (await apiCall(server, 'POST', '/api/system/prompt/mermaid', sent)).json.mermaid;
    assert.equal(await diagram.getAttribute('data-mermaid-src'), reply);
    await diagram.locator('svg').waitFor();

    const visualized = page.waitForResponse((r) => r.url().endsWith('/api/system/prompt/mermaid'));
    await page.click('button:has-text("Visualize")');
    await visualized;
    assert.equal(bodies.length, 2);
    assert.deepEqual(bodies[1], Object.assign({}, sent, { prompt: await page.inputValue('#sysPrompt') }));

    // Deleting a node drops its connections.
    await rows.nth(0).locator('button').click();
    assert.equal(await page.locator('.sys-node-row').count(), 1);
    assert.equal(await page.locator('.sys-edge-row').count(), 0);
    page.check();
  } finally { await page.closeAll(); }
});

test('blueprints: save, list with estimates, load, deploy and delete', async () => {
  const page = await systemPage();
  try {
    const prompt = 'You are Keeper. Guard the gate.';
    await page.fill('#sysPrompt', prompt);
    await page.click('button:has-text("Add Node")');
    await page.click('button:has-text("Add Node")');
    await page.locator('.sys-node-row input').nth(0).fill('One');

    await page.click('button:has-text("Save Current as Blueprint")');
    assert.equal(await dialog(page, 'Keeper <b>'), 'Next');
    assert.equal(await dialog(page, 'Guards things'), 'Save');
    await toastText(page, 'Blueprint saved');

    const card = page.locator('.sys-bp').first();
    assert.equal(await card.locator('.sys-bp-name').textContent(), 'Keeper <b>');
    assert.equal(await card.locator('.sys-bp-desc').textContent(), 'Guards things');
    assert.equal(await card.locator('.sys-bp-meta').textContent(), '~' + Math.round(prompt.length / 4) + ' tokens \u00b7 2 nodes');
    const stored = (await blueprints()).find((b) => b.name === 'Keeper <b>');
    assert.ok(stored, 'the blueprint is stored');
    assert.equal(stored.prompt, prompt);
    assert.equal(stored.nodes.length, 2);
    assert.deepEqual([stored.tools, stored.model_assignments], [[], {}]);
    const shipped = (await apiCall(server, 'GET', '/api/system/prompt/default')).json.prompt;
    const defaultCard = page.locator('.sys-bp', { has: page.locator('.sys-badge', { hasText: 'Default' }) });
    assert.equal(await defaultCard.locator('.sys-bp-meta').textContent(), '~' + Math.round(shipped.length / 4) + ' tokens \u00b7 No flow');

    // A reload lists it from the server.
    await page.reload();
    const listed = page.locator('.sys-bp[data-id="' + stored.id + '"]');
    await listed.waitFor();

    await page.fill('#sysPrompt', 'something else');
    await listed.locator('button:has-text("Load")').click();
    await toastText(page, 'Blueprint loaded: Keeper <b>');
    assert.equal(await page.inputValue('#sysPrompt'), prompt);
    assert.equal(await page.locator('.sys-node-row').count(), 2);

    await listed.locator('button:has-text("Deploy")').click();
    assert.equal(await page.locator('#kelModalOk').getAttribute('class'), 'btn btn-primary');
    assert.equal(await dialog(page), 'Deploy');
    await toastText(page, 'Blueprint deployed as active prompt');
    assert.equal((await apiCall(server, 'GET', '/api/system/prompt')).json.prompt, prompt);

    await listed.locator('button[title="Delete blueprint"]').click();
    assert.equal(await dialog(page), 'Delete');
    await toastText(page, 'Blueprint deleted');
    assert.equal(await listed.count(), 0);
    assert.ok(!(await blueprints()).some((b) => b.id === stored.id));
    page.check();
  } finally { await page.closeAll(); }
});

test('agent builder: the fake model drafts a blueprint that is shown and saved', async () => {
  const page = await systemPage({ viewport: { width: 390, height: 844 } });
  try {
    await page.locator('.sys-diagram svg').waitFor();
    await screenshot(page, 'system-phone');
    await page.click('#sysAbGenerate');
    await toastText(page, 'Enter a description of the agent you want to build');
    assert.equal(fake.requests().filter((r) => r.method === 'POST').length, 0);

    await page.fill('#sysAbDesc', 'An agent that triages issues');
    await page.click('#sysAbToolsBtn');
    await page.locator('#sysToolPicker .sys-chip[data-tool="read_file"]').click();
    assert.equal(await page.textContent('#sysAbToolsBtn'), 'Hide Tools (1)');
    await page.click('#sysAbGenerate');
    await toastText(page, 'Blueprint generated');
    const result = page.locator('#sysAbResult');
    assert.equal(await result.locator('.sys-result-name').textContent(), 'Triage Bot');
    assert.equal(await result.locator('.sys-result-desc').textContent(), 'Sorts incoming issues');
    assert.deepEqual(await result.locator('.sys-chip').allTextContents(), ['read_file', 'web_search']);
    assert.equal(await result.locator('.sys-route').textContent(), 'reasoning \u2192 veda-4-fast-reasoning');
    let sent = [];
    for (let i = 0; i < 50 && !sent.length; i++) {
      await page.waitForTimeout(20);
      sent = fake.requests().filter((r) => r.method === 'POST').map((r) => r.body);
    }
    assert.equal(sent.length, 1);
    assert.ok(sent[0].includes('An agent that triages issues'));
    assert.ok(sent[0].includes('pre-selected these tools: `read_file`'));
    await page.click('#sysAbToolsBtn');
    assert.equal(await page.textContent('#sysAbToolsBtn'), 'Select Tools (1)');
    await result.scrollIntoViewIfNeeded();
    await screenshot(page, 'system-phone-builder');

    await result.locator('button:has-text("Save as Blueprint")').click();
    await toastText(page, 'Blueprint saved: Triage Bot');
    const card = page.locator('.sys-bp').first();
    assert.equal(await card.locator('.sys-bp-name').textContent(), 'Triage Bot');
    assert.match(await card.locator('.sys-bp-meta').textContent(), /tokens \u00b7 2 nodes \u00b7 2 tools \u00b7 1 model routes$/);
    const stored = (await blueprints()).find((b) => b.name === 'Triage Bot');
    assert.equal(stored.prompt, GENERATED.prompt);
    assert.deepEqual(stored.tools, GENERATED.tools);
    assert.deepEqual(stored.model_assignments, GENERATED.model_assignments);
    assert.deepEqual(stored.edges, [{ from: 'Read', to: 'Sort', label: 'then' }]);
    assert.ok(stored.mermaid_src.includes('ID["Triage Bot<br/>Autonomous operation"]:::core'));

    await result.locator('button:has-text("Load to Editor")').click();
    await toastText(page, 'Loaded to editor');
    assert.equal(await page.inputValue('#sysPrompt'), GENERATED.prompt);
    assert.equal(await page.locator('.sys-node-row').count(), 2);

    // The script has no second answer: the fake model fails the next request.
    page.allowConsole(/status of 500/);
    await page.click('#sysAbGenerate');
    await toastText(page, 'Generation failed: LLM generation failed');
    assert.equal(await page.textContent('#sysAbGenerate'), 'Generate Blueprint');
    assert.equal(await result.locator('.sys-result-name').textContent(), 'Triage Bot');
    page.check();
  } finally { await page.closeAll(); }
});
