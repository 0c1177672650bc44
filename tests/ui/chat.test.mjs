// The chat view in headless Chromium against the real server, which talks to
// the fake xAI server program: the request body, streaming, reasoning, tool
// cards, questions, stop, reconnecting, sessions, notes, attachments, message
// actions and media options. Routes the server does not have yet (nodes) and
// the status and model list are answered by the test (page.route).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startFakeXai, launchBrowser, openPage, screenshot, apiCall, createAdmin, tempDir, signInPage } from './support/harness.mjs';

const MODELS = [
  { id: 'veda-4-fast-reasoning', name: 'veda-4-fast-reasoning', type: 'chat', reasoning: true },
  { id: 'veda-4-responses', name: 'veda-4-responses', type: 'chat', responsesApi: true },
  { id: 'veda-imagine-image', name: 'veda-imagine-image', type: 'image_gen' },
  { id: 'veda-imagine-video', name: 'veda-imagine-video', type: 'video_gen' }
];
const MISSING_ROUTE = /status of 404/;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs fn(ctx) with the fake xAI server on `script`, kelvox using it with a
// key, and a page on the chat view. ctx.chatBodies collects /api/chat bodies;
// ctx.posts every POST (path and body).
async function withChat({ script = { replies: [] }, hasKey = true, model = 'veda-4-fast-reasoning', storage = {},
  nodes = null, viewport, routes = [] } = {}, fn) {
  const fake = await startFakeXai(script);
  let server;
  let page;
  try {
    server = await startServer({ env: { XAI_API_KEY: 'test-key', KELVOX_XAI_BASE_URL: fake.url } });
    const token = await createAdmin(server);
    page = await openPage(browser, { allow: [MISSING_ROUTE], viewport });
    const status = { model, has_xai_key: hasKey, workspace: server.workspace, build: 'test' };
    await page.route('**/api/status', (r) => r.fulfill({ json: status }));
    await page.route('**/api/models', (r) => r.fulfill({ json: MODELS }));
    await page.route('**/api/nodes', (r) => r.fulfill({ json: { nodes: nodes || [] } }));
    for (const [pattern, handler] of routes) await page.route(pattern, handler);
    const call = (method, route, body) => apiCall(server, method, route, body, token);
    const ctx = { server, fake, page, status, call, chatBodies: [], posts: [] };
    page.on('request', (req) => {
      if (req.method() !== 'POST') return;
      const p = new URL(req.url()).pathname;
      let body = null;
      try { body = req.postDataJSON(); } catch (e) { body = req.postData(); }
      ctx.posts.push({ path: p, body });
      if (p === '/api/chat') ctx.chatBodies.push(body);
    });
    await signInPage(page, server, token, { storage });
    await page.locator('#chatInput').waitFor();
    await fn(ctx);
    page.check();
  } finally {
    if (page) await page.closeAll();
    if (server) await server.stop();
    await fake.stop();
  }
}

async function send(page, text) {
  await page.fill('#chatInput', text);
  await page.press('#chatInput', 'Control+Enter');
}

const lastBubble = (page) => page.locator('.msg-assistant .msg-bubble').last();
const sendVisible = (page) => page.locator('#sendBtn').waitFor();

test('a turn: exact request body, growing text, reasoning, tool cards with a diff, usage, HTML kept as text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const file = 'x<b>y</b>.txt';
  const script = { replies: [
    { turn: { reasoning: ['Let me ', 'write it.'],
      tool_calls: [{ id: 'c1', name: 'write_file', arguments: JSON.stringify({ path: file, content: 'one\n' + evil + '\n' }) }],
      usage: { prompt_tokens: 100, completion_tokens: 20 } } },
    { turn: { text: ['Done: ', evil, ' part two', ' and the end.'], pause_ms: 400,
      usage: { prompt_tokens: 900, completion_tokens: 50 } } }
  ] };
  await withChat({ script }, async ({ page, chatBodies, server }) => {
    // Two notes, one switched off: the badge counts one, the body carries one.
    await page.click('#notesBtn');
    await page.click('#pop-notes .pop-head .icon-btn');
    await page.fill('#noteInput', 'Answer briefly');
    await page.press('#noteInput', 'Enter');
    await page.fill('#noteInput', 'Use French');
    await page.press('#noteInput', 'Enter');
    assert.equal(await page.textContent('#notesBadge'), '2');
    await page.locator('#pop-notes .note-row .switch span').nth(1).click();
    assert.equal(await page.textContent('#notesBadge'), '1');
    await page.click('.chat-messages', { position: { x: 10, y: 10 } });
    assert.equal(await page.locator('#pop-notes').isVisible(), false);

    await screenshot(page, 'chat-idle');
    await send(page, '  write the file  ');
    await page.locator('#stopBtn').waitFor();
    assert.deepEqual(chatBodies[0], {
      message: 'write the file', model: 'veda-4-fast-reasoning', session: '', mode: 'agent', use_history: true,
      notes: ['Answer briefly'], media_settings: {}
    });

    // The text grows piece by piece.
    await page.locator('.msg-assistant .md', { hasText: 'Done:' }).waitFor();
    const early = await lastBubble(page).locator('.md').last().innerText();
    await screenshot(page, 'chat-streaming');
    await page.locator('.msg-assistant .md', { hasText: 'and the end.' }).waitFor();
    const late = await lastBubble(page).locator('.md').last().innerText();
    assert.ok(!early.includes('and the end.') && late.startsWith(early.trim()), early + ' | ' + late);
    await sendVisible(page);

    const bubble = lastBubble(page);
    assert.match(await bubble.locator('details.thinking summary').innerText(), /^Reasoning \(16 chars\)$/);
    assert.equal(await bubble.locator('details.thinking').getAttribute('open'), null);
    const card = bubble.locator('.tool-card');
    assert.equal(await card.count(), 1);
    assert.equal(await card.locator('.tc-name').innerText(), 'write_file');
    assert.equal(await card.locator('.tc-status').innerText(), 'Success');
    assert.equal(await card.locator('.tc-body').isVisible(), false);
    await card.locator('.tc-head').click();
    assert.equal(await card.locator('.tc-summary').innerText(), 'wrote ' + path.join(server.workspace, file));
    assert.ok((await card.locator('.d-add').allInnerTexts()).includes('+' + evil));
    assert.ok((await card.locator('.tc-pre').first().innerText()).includes('"path": "' + file + '"'));
    assert.ok((await bubble.innerText()).includes('Done: ' + evil));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('.chat-messages img').count(), 0);
    assert.equal(fs.readFileSync(path.join(server.workspace, file), 'utf8'), 'one\n' + evil + '\n');
    assert.match(await bubble.locator('.msg-usage').innerText(), /^Tokens: 950 \(prompt: 900, completion: 50\)$/);

    // Usage in Chat Settings; the session is named by the server and listed.
    await page.click('#settingsBtn');
    assert.equal(await page.textContent('#usageLine'), 'Last: 900 prompt + 50 completion = 950 total');
    const session = await page.evaluate(() => localStorage.getItem('kel_last_session'));
    assert.ok(session);
    await page.click('#historyBtn');
    const row = page.locator('.session-row.current');
    await row.waitFor();
    assert.equal(await row.locator('.session-name').innerText(), session);
    assert.match(await row.locator('.session-meta').innerText(), /^\d+ messages · \w{3} \d+$/);

    // A reload shows the same messages from the browser copy, and the draft.
    await page.fill('#chatInput', 'half typed');
    await page.reload();
    await page.locator('.tool-card').waitFor();
    assert.equal(await page.inputValue('#chatInput'), 'half typed');
    assert.ok((await lastBubble(page).innerText()).includes('and the end.'));
  });
});

test('ask_user: the question block, the answer posted and the stream going on; Stop posts stop and returns Send', async () => {
  const question = 'Which <b>colour</b>?';
  const script = { replies: [
    { turn: { tool_calls: [{ id: 'q1', name: 'ask_user', arguments: JSON.stringify({ question }) }] } },
    { turn: { text: 'You chose blue.' } },
    { turn: { text: ['slow ', 'reply ', 'never ', 'ends'], pause_ms: 3000 } }
  ] };
  await withChat({ script }, async ({ page, posts, fake }) => {
    await send(page, 'pick a colour');
    const ask = page.locator('.ask-block');
    await ask.waitFor();
    assert.equal(await ask.locator('.ask-title').innerText(), 'Agent is asking you a question');
    assert.equal(await ask.locator('.ask-question').innerText(), question);
    // The answer field takes the focus when the question arrives.
    await page.waitForFunction(() => !!document.activeElement && /^askInput/.test(document.activeElement.id));
    await screenshot(page, 'chat-ask-user');
    await ask.locator('input').fill('  blue ');
    await ask.locator('input').press('Enter');
    await page.locator('.ask-answered').waitFor();
    assert.equal(await page.locator('.ask-answered').innerText(), 'Answered: blue');
    assert.deepEqual(posts.find((p) => p.path === '/api/chat/ask_user').body, { answer: 'blue' });
    await page.locator('.md', { hasText: 'You chose blue.' }).waitFor();
    await sendVisible(page);
    // The model saw the answer as the tool's result.
    const second = fake.requests().filter((r) => r.path === '/v1/chat/completions' || r.path === '/v1/responses')[1];
    assert.ok(JSON.stringify(second.body).includes('blue'));

    await send(page, 'go slowly');
    await page.locator('.md', { hasText: 'slow' }).waitFor();
    await page.click('#stopBtn');
    await sendVisible(page);
    for (let i = 0; i < 50 && !posts.some((p) => p.path === '/api/chat/stop'); i++) await sleep(20);
    assert.ok(posts.some((p) => p.path === '/api/chat/stop'));
    assert.equal(await page.locator('#streamIndicator').isVisible(), false);
  });
});

const sse = (events) => events.map((e) => 'data: ' + JSON.stringify(e) + '\n\n').join('');

test('a dropped stream polls /api/chat/status with growing waits, then reloads the session from the server', async () => {
  const script = { replies: [{ turn: { text: 'first answer' } }] };
  await withChat({ script }, async ({ page }) => {
    await send(page, 'hello');
    await page.locator('.md', { hasText: 'first answer' }).waitFor();
    await sendVisible(page);
    const session = await page.evaluate(() => localStorage.getItem('kel_last_session'));

    // The next reply breaks off without `done`; the status says busy twice.
    await page.route('**/api/chat', (r) => r.fulfill({ contentType: 'text/event-stream',
      body: sse([{ type: 'session_init', session }, { type: 'content_delta', content: 'partial reply' }]) }));
    const polls = [];
    await page.route('**/api/chat/status', (r) => {
      polls.push(Date.now());
      if (polls.length <= 2) return r.fulfill({ json: { busy: true, cancelled: false } });
      return r.continue();
    });
    await send(page, 'again');
    await page.locator('.toast', { hasText: 'Connection lost \u2014 waiting for agent to finish...' }).waitFor();
    await page.locator('#streamIndicator', { hasText: 'Reconnecting \u00b7 poll 2' }).waitFor();
    await page.locator('.toast', { hasText: 'Agent finished \u2014 reloading session' }).waitFor();
    await sendVisible(page);
    assert.equal(polls.length, 3);
    const waits = [polls[1] - polls[0], polls[2] - polls[1]];
    assert.ok(waits[0] >= 1900 && waits[0] < 2500, String(waits));
    assert.ok(waits[1] >= 2500 && waits[1] < 3200, String(waits));
    // The server's copy replaced the shown messages and the browser copy.
    assert.deepEqual(await page.locator('.msg-bubble').allInnerTexts(), ['hello', 'first answer']);
    const copy = await page.evaluate((s) => JSON.parse(localStorage.getItem('kel_msgs_' + s)), session);
    assert.deepEqual(copy.map((m) => m.content), ['hello', 'first answer']);
  });
});

test('without an xAI key the notice links to Settings and the message is appended to the session', async () => {
  // The last session is still on its way when the message is sent; its
  // arrival must not take the notice away.
  let releaseSession;
  const sessionHeld = new Promise((r) => { releaseSession = r; });
  const holdSession = async (route) => {
    if (route.request().method() === 'GET') await sessionHeld;
    await route.continue();
  };
  const options = { hasKey: false, storage: { kel_last_session: 'keyless' },
    routes: [['**/api/sessions/keyless', holdSession]] };
  await withChat(options, async ({ page, call, chatBodies }) => {
    await send(page, 'hello <b>there</b>');
    const notice = page.locator('.msg-assistant .msg-bubble');
    await notice.waitFor();
    for (let i = 0; i < 50; i++) {
      const r = await call('GET', '/api/sessions/keyless');
      if (r.status === 200) {
        assert.deepEqual(r.json.messages.map((m) => [m.role, m.content]), [['user', 'hello <b>there</b>']]);
        break;
      }
      assert.ok(i < 49, 'the message never reached the session');
      await sleep(50);
    }
    const sessionArrived = page.waitForResponse('**/api/sessions/keyless');
    releaseSession();
    await sessionArrived;
    await sleep(100);
    assert.equal(await notice.count(), 1);
    assert.equal(await notice.innerText(),
      'The xAI API Key has not been configured. Please go to Settings to set your key to chat.');
    assert.equal(await notice.locator('a').getAttribute('href'), '#/settings');
    assert.equal(await page.inputValue('#chatInput'), '');
    assert.equal(chatBodies.length, 0);
  });
});

test('history: newest first, open, rename, delete with confirm, New Chat; message actions', async () => {
  await withChat({}, async ({ page, call, posts }) => {
    await call('POST', '/api/sessions/append', { session: 'older', role: 'user', content: 'old <i>question</i>' });
    await call('POST', '/api/sessions/append', { session: 'older', role: 'assistant', content: 'old answer' });
    await sleep(1100);
    await call('POST', '/api/sessions/append', { session: 'newer', role: 'user', content: 'new question' });
    await page.click('#historyBtn');
    await page.locator('.session-row').first().waitFor();
    assert.deepEqual(await page.locator('.session-name').allInnerTexts(), ['newer', 'older']);
    assert.match(await page.locator('.session-meta').nth(1).innerText(), /^2 messages · /);

    await page.click('.session-row[data-name="older"] .session-main');
    await page.locator('.msg-user').waitFor();
    assert.deepEqual(await page.locator('.msg-bubble').allInnerTexts(), ['old <i>question</i>', 'old answer']);
    assert.equal(await page.evaluate(() => localStorage.getItem('kel_last_session')), 'older');

    // Rename: Escape cancels, Enter saves and the current session follows.
    await page.click('#historyBtn');
    await page.click('.session-row[data-name="older"] [title="Rename"]');
    await page.press('.rename-input', 'Escape');
    await page.click('.session-row[data-name="older"] [title="Rename"]');
    await page.fill('.rename-input', 'renamed');
    await page.press('.rename-input', 'Enter');
    await page.locator('.toast', { hasText: 'Session renamed' }).waitFor();
    await page.locator('.session-row.current[data-name="renamed"]').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('kel_last_session')), 'renamed');

    // Delete asks first.
    await page.click('.session-row[data-name="newer"] [title="Delete"]');
    assert.equal(await page.locator('.modal-body').innerText(), 'Delete session "newer"?');
    await page.click('#kelModalOk');
    await page.locator('.session-row[data-name="newer"]').waitFor({ state: 'detached' });
    assert.equal((await call('GET', '/api/sessions/newer')).status, 404);
    await page.click('.chat-messages', { position: { x: 10, y: 10 } });

    // Message actions on the first message.
    const first = page.locator('.msg').first();
    await first.hover();
    await first.locator('button', { hasText: 'Copy' }).click();
    await page.locator('.toast', { hasText: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'old <i>question</i>');
    await first.hover();
    // Dimming promises no more than it does: the model still sees the message.
    assert.equal(await first.locator('button', { hasText: 'Remove from context' }).count(), 0);
    await first.locator('button', { hasText: 'Dim' }).click();
    assert.equal(await page.locator('.msg').first().locator('button', { hasText: 'Undim' }).count(), 1);
    assert.ok(await page.locator('.msg').first().evaluate((el) => el.classList.contains('excluded')));
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('kel_msgs_renamed'))[0].excluded), true);
    await page.locator('.msg').nth(1).hover();
    await page.locator('.msg').nth(1).locator('button', { hasText: 'Delete' }).click();
    assert.deepEqual(await page.locator('.msg-bubble').allInnerTexts(), ['old <i>question</i>']);
    for (let i = 0; i < 50 && !posts.some((p) => p.path === '/api/sessions/delete-message'); i++) await sleep(20);
    assert.deepEqual(posts.find((p) => p.path === '/api/sessions/delete-message').body, { session: 'renamed', visible_index: 1 });

    await page.click('#historyBtn');
    await page.click('#pop-history .pop-head button');
    await page.locator('.chat-empty').waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('kel_last_session')), null);
    assert.equal(await page.locator('#pop-history').isVisible(), false);
  });
});

// A 1x1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

test('attachments: 50 MB limit in the page, file names as text, upload before the turn, the medium in the message', async () => {
  const script = { replies: [{ turn: { text: 'nice picture' } }] };
  await withChat({ script }, async ({ page, posts, chatBodies }) => {
    const dir = tempDir('kelvox-chat-files-');
    try {
      const big = path.join(dir, 'big.bin');
      fs.writeFileSync(big, '');
      fs.truncateSync(big, 60 * 1024 * 1024);
      await page.setInputFiles('#chatFile', big);
      await page.locator('.toast', { hasText: 'File too large (max 50MB)' }).waitFor();
      assert.equal(await page.locator('.upload-item').count(), 0);

      await page.setInputFiles('#chatFile', { name: 'a<b>c</b>.mp4', mimeType: 'video/mp4', buffer: Buffer.alloc(3000) });
      assert.equal(await page.locator('.upload-name').innerText(), 'a<b>c</b>.mp4 (3 KB)');
      await page.click('.upload-item button');
      assert.equal(await page.locator('.upload-item').count(), 0);

      await page.setInputFiles('#chatFile', { name: 'dot.png', mimeType: 'image/png', buffer: PNG });
      await page.locator('.upload-item img').waitFor();
      await send(page, 'what is this?');
      await page.locator('.md', { hasText: 'nice picture' }).waitFor();
      await sendVisible(page);
      const order = posts.map((p) => p.path).filter((p) => p === '/api/upload' || p === '/api/chat');
      assert.deepEqual(order, ['/api/upload', '/api/chat']);
      const media = chatBodies[0].context_media;
      assert.equal(media.length, 1);
      assert.match(media[0].url, /^\/uploads\/.+\.png$/);
      assert.equal(media[0].inContext, true);
      const img = page.locator('.msg-user .msg-media img');
      assert.equal(await img.getAttribute('src'), media[0].url);
      assert.ok(await img.evaluate((el) => el.complete && el.naturalWidth === 1));
      assert.equal(await page.locator('.upload-item').count(), 0);
    } finally { fs.rmSync(dir, { recursive: true, force: true }); }
  });
});

test('Chat Settings: model groups, Agent Effort only with the responses API, media options, optional body keys', async () => {
  const script = { replies: [{ turn: { text: 'ok' } }] };
  await withChat({ script }, async ({ page, posts, chatBodies }) => {
    await page.click('#settingsBtn');
    assert.deepEqual(await page.locator('#modelSelect optgroup').evaluateAll((gs) => gs.map((g) => g.label)),
      ['Chat', 'Image Generation', 'Video Generation']);
    assert.equal(await page.locator('#modelSelect option').first().innerText(), 'veda-4-fast-reasoning *');
    assert.equal(await page.locator('#effortSelect').count(), 0);
    assert.equal(await page.locator('#mediaOptions select').count(), 0);

    await page.selectOption('#modelSelect', 'veda-imagine-image');
    await page.locator('#mediaOptions select').first().waitFor();
    assert.deepEqual(await page.locator('#mediaOptions select').evaluateAll((s) => s.map((x) => x.dataset.key + '=' + x.value)),
      ['ratio=1:1', 'resolution=1k', 'quality=', 'count=1']);
    await page.selectOption('#mediaOptions select[data-key="ratio"]', '16:9');
    assert.equal(await page.evaluate(() => localStorage.getItem('kel_media_settings')), '{"ratio":"16:9"}');
    assert.deepEqual(posts.find((p) => p.path === '/api/settings').body, { model: 'veda-imagine-image' });
    await page.click('#settingsBtn');
    await page.selectOption('#modelSelect', 'veda-imagine-video');
    await page.locator('#mediaOptions select[data-key="duration"]').waitFor();
    assert.deepEqual(await page.locator('#mediaOptions select').evaluateAll((s) => s.map((x) => x.dataset.key + '=' + x.value)),
      ['duration=5', 'ratio=16:9', 'resolution=720p']);

    await page.click('#settingsBtn');
    await page.selectOption('#modelSelect', 'veda-4-responses');
    await page.click('#settingsBtn');
    assert.equal(await page.locator('#effortSelect').inputValue(), 'high');
    await page.selectOption('#effortSelect', 'xhigh');
    assert.equal(await page.locator('#pop-settings .pop-hint').first().innerText(), '16 parallel agents \u2014 deepest research');
    await page.fill('#maxTokensInput', '2048');
    await page.press('#maxTokensInput', 'Tab');
    // Enter sends once Ctrl+Enter is off.
    await page.locator('#ctrlEnterBox').click();
    assert.ok((await page.locator('#pop-settings').innerText()).includes('Enter sends message'));
    await page.click('.chat-messages', { position: { x: 10, y: 10 } });
    await page.fill('#chatInput', 'go');
    await page.press('#chatInput', 'Enter');
    await page.locator('.md', { hasText: 'ok' }).waitFor();
    assert.deepEqual(chatBodies[0], { message: 'go', model: 'veda-4-responses', session: '', mode: 'agent', use_history: true,
      notes: [], media_settings: { ratio: '16:9' }, max_tokens: 2048, reasoning_effort: 'xhigh' });
  });
});

const NODES = [
  { id: 'n1', label: 'web1', ip: '10.0.0.5', port: 8080, status: 'connected', latency_ms: 42, version: '1.2' },
  { id: 'n2', label: 'web2', ip: '10.0.0.6', status: 'offline' }
];

test('nodes: @mention and chat target go to a connected node, an offline one goes local; panel, chip and peer UI', async () => {
  const script = { replies: [{ turn: { text: 'local reply' } }] };
  await withChat({ script, nodes: NODES }, async ({ page, posts, chatBodies }) => {
    page.allowConsole(/status of 502/);
    const nodeBodies = [];
    let fail = false;
    await page.route('**/api/nodes/n1/chat', (r) => {
      nodeBodies.push(r.request().postDataJSON());
      if (fail) return r.fulfill({ status: 502, body: 'bad <b>gateway</b>' });
      return r.fulfill({ contentType: 'text/event-stream', body: sse([
        { type: 'content_delta', content: 'Hi from <i>web1</i>' },
        { type: 'tool_start', name: 'read_file', arguments: { path: 'a' } },
        { type: 'tool_done', name: 'read_file', success: true, result: 'text' },
        { type: 'node_done' }]) });
    });
    await page.route('**/api/nodes/n1/proxy/', (r) => r.fulfill({ contentType: 'text/html', body: '<p>peer</p>' }));

    // The mention list: typing "@web" offers both nodes; choosing one inserts its label.
    await page.fill('#chatInput', '');
    await page.type('#chatInput', '@web');
    await page.locator('.mention-item').first().waitFor();
    const labels = await page.locator('.mention-item .mi-label').allInnerTexts();
    assert.ok(labels.includes('web1') && labels.includes('web2'), String(labels));
    await page.locator('.mention-item', { hasText: 'web1' }).click();
    assert.equal(await page.inputValue('#chatInput'), '@web1 ');
    await page.type('#chatInput', 'hello');
    await page.press('#chatInput', 'Control+Enter');
    await page.locator('.msg-assistant .md', { hasText: 'Hi from' }).waitFor();
    await sendVisible(page);
    assert.deepEqual(nodeBodies[0], { message: 'hello', model: 'veda-4-fast-reasoning', session: '' });
    assert.deepEqual(await page.locator('.msg-who').allInnerTexts(), ['You \u2192 web1', 'web1']);
    assert.equal(await page.locator('.msg-assistant .md').innerText(), 'Hi from <i>web1</i>');
    assert.equal(await page.locator('.msg-assistant .tc-status').innerText(), 'Success');

    // Offline node: the text goes to the local agent as typed.
    await send(page, '@web2 hi');
    await page.locator('.md', { hasText: 'local reply' }).waitFor();
    await sendVisible(page);
    assert.equal(chatBodies[0].message, '@web2 hi');
    assert.equal(nodeBodies.length, 1);

    // The panel: a click makes web1 the chat target; the chip and the input show it.
    await page.click('#nodesBtn');
    assert.equal(await page.evaluate(() => localStorage.getItem('kel_chat_nodes_panel')), '1');
    const web1 = page.locator('.np-node', { hasText: 'web1' });
    assert.equal(await web1.locator('.np-sub').innerText(), '10.0.0.5:8080 \u00b7 42 ms \u00b7 v1.2');
    assert.equal(await page.locator('.np-node', { hasText: 'web2' }).locator('.np-dot.grey').count(), 1);
    await web1.click();
    await page.locator('.toast', { hasText: 'Chat target: web1' }).waitFor();
    assert.equal(await page.locator('#kelChatTarget .tc-text').innerText(), 'web1 \u00b7 10.0.0.5:8080 \u00b7 42 ms');
    assert.ok(await page.locator('.input-row').evaluate((el) => el.classList.contains('node-target')));

    // A failing node: the error toast and the reply's error text.
    fail = true;
    await send(page, 'are you there?');
    await page.locator('.toast', { hasText: 'Node error: bad <b>gateway</b>' }).waitFor();
    assert.equal(await page.locator('.msg-assistant .msg-bubble').last().innerText(), 'Error reaching node web1: bad <b>gateway</b>');
    assert.equal(nodeBodies[1].message, 'are you there?');

    // The peer's UI in the overlay; closing hides it.
    await web1.locator('[title="Open UI"]').click();
    const overlay = page.locator('#remoteUiOverlay');
    await overlay.waitFor();
    assert.equal(await overlay.locator('.rui-label').innerText(), 'web1');
    assert.equal(await overlay.locator('iframe').getAttribute('src'), '/api/nodes/n1/proxy/');
    assert.equal(await page.frameLocator('#remoteUiOverlay iframe').locator('p').innerText(), 'peer');
    await overlay.locator('[title="Close"]').click();
    await overlay.waitFor({ state: 'hidden' });

    // The chip's clear button goes back to local.
    await page.click('#kelChatTarget [title="Chat locally instead"]');
    // Local: the workspace stands once in the footer, in its own row.
    assert.equal(await page.locator('#kelChatTarget .tc-text').innerText(), 'Local');
  });
});

test('stream events: same-name tools pair latest first, generated media, summary session switch, HTML in results', async () => {
  await withChat({}, async ({ page }) => {
    await page.route('**/api/chat', (r) => r.fulfill({ contentType: 'text/event-stream', body: sse([
      { type: 'session_init', session: 'crafted' },
      { type: 'tool_start', name: 'run_command', arguments: { cmd: 'first' } },
      { type: 'tool_start', name: 'run_command', arguments: { cmd: 'second' } },
      { type: 'tool_done', name: 'run_command', success: false, result: '<script>window.__pwned=1</script>second out' },
      { type: 'tool_done', name: 'run_command', success: true, result: { out: 'first out' } },
      { type: 'tool_start', name: 'generate_image', arguments: {} },
      { type: 'tool_done', name: 'generate_image', result: JSON.stringify({ images: [{ url: '/uploads/gen1.png' }, '/uploads/gen2.mp4?x=1'] }) },
      { type: 'media_start', media_type: 'image', prompt: 'a cat' },
      { type: 'media_done', urls: [{ url: '/uploads/cat.png', type: 'image' }], result: { error: 'one <b>failed</b>' } },
      { type: 'usage', prompt_tokens: 7, completion_tokens: 3 },
      { type: 'tool_start', name: 'summarize_and_new_chat', arguments: {} },
      { type: 'tool_done', name: 'summarize_and_new_chat', result: '{"session":"summary-1"}' },
      { type: 'done', session: 'crafted' }]) }));
    await page.route('**/uploads/*', (r) => r.fulfill({ contentType: 'image/png', body: PNG }));
    await send(page, 'go');
    // The summary question comes first; leave it for now.
    await page.locator('.modal-body').waitFor();
    assert.equal(await page.locator('.modal-body').innerText(), 'The AI has created a summary session: summary-1. Switch to it now?');
    assert.equal(await page.locator('.modal-head').innerText(), 'New Session Available');
    await page.click('#kelModalCancel');
    await sendVisible(page);

    const cards = page.locator('.msg-assistant .tool-card');
    await cards.nth(0).locator('.tc-head').click();
    await cards.nth(1).locator('.tc-head').click();
    // Each done completes the latest unfinished card of its name.
    assert.equal(await cards.nth(1).locator('.tc-status').innerText(), 'Failed');
    assert.ok((await cards.nth(1).innerText()).includes('<script>window.__pwned=1</script>second out'));
    assert.equal(await cards.nth(0).locator('.tc-status').innerText(), 'Success');
    assert.ok((await cards.nth(0).innerText()).includes('"out": "first out"'));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);

    const bubble = lastBubble(page);
    assert.ok((await bubble.innerText()).includes('Error: one <b>failed</b>'));
    assert.equal(await bubble.locator('figure img').getAttribute('src'), '/uploads/cat.png');
    assert.equal(await page.locator('#selectedMedia .sm-count').innerText(), '3/3 active');
    await page.locator('#selectedMedia .sm-item').first().click();
    assert.equal(await page.locator('#selectedMedia .sm-count').innerText(), '2/3 active');
    assert.equal(await page.locator('#selectedMedia video').count(), 1);
    // The embedded medium's toggle belongs to its own entry (the third).
    assert.deepEqual(await bubble.locator('.ctx-toggle').allInnerTexts(), ['In context']);
    await bubble.locator('.ctx-toggle').click();
    assert.deepEqual(await lastBubble(page).locator('.ctx-toggle').allInnerTexts(), ['Use in context']);
    assert.equal(await page.locator('#selectedMedia .sm-count').innerText(), '1/3 active');

    const copy = await page.evaluate(() => JSON.parse(localStorage.getItem('kel_msgs_crafted')));
    assert.deepEqual(copy[1].media.map((m) => [m.url, m.type]),
      [['/uploads/gen1.png', 'image'], ['/uploads/gen2.mp4?x=1', 'video'], ['/uploads/cat.png', 'image']]);
    assert.deepEqual(copy[1].media.map((m) => m.inContext), [true, true, false]);
    assert.deepEqual(copy[1].usage && [copy[1].usage.prompt_tokens, copy[1].usage.completion_tokens], [7, 3]);
  });
});

test('the media selection belongs to its chat: New Chat empties it, opening a session shows only its own', async () => {
  const pic = (name) => ({ url: '/uploads/kelvox-media/' + name, type: 'image', inContext: true });
  const chatWith = (name) => JSON.stringify([{ role: 'user', content: 'look', media: [pic(name)] }, { role: 'assistant', content: 'seen' }]);
  const storage = { kel_last_session: 'first', kel_msgs_first: chatWith('one.png'), kel_msgs_second: chatWith('two.png') };
  const script = { replies: [{ turn: { text: 'hello' } }] };
  await withChat({ storage, script }, async ({ page, call, chatBodies }) => {
    // The browser copies stand for sessions the server does not have: 404s.
    page.allowConsole(/status of 404/);
    await call('POST', '/api/sessions/append', { session: 'second', role: 'user', content: 'look' });
    const selected = () => page.locator('#selectedMedia .sm-item').evaluateAll((els) => els.map((e) => e.title));
    await page.locator('#selectedMedia .sm-item').waitFor();
    assert.deepEqual(await selected(), ['/uploads/kelvox-media/one.png']);

    await page.click('#historyBtn');
    await page.locator('button', { hasText: 'New Chat' }).click();
    assert.deepEqual(await selected(), []);
    await send(page, 'a fresh start');
    await sendVisible(page);
    assert.equal(chatBodies.at(-1).context_media, undefined);

    // Opening "second" brings its own picture only.
    await page.click('#historyBtn');
    await page.locator('.session-main', { hasText: 'second' }).click();
    await page.locator('#selectedMedia .sm-item').waitFor();
    assert.deepEqual(await selected(), ['/uploads/kelvox-media/two.png']);
  });
});
