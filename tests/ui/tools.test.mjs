// The Tools view in headless Chromium against the real server: the catalogue
// by category, generating a tool through the fake xAI server, test runs with
// the real Python interpreter, mock input, deleting, the vault (no secret
// value ever reaches the page) and the API registry.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startFakeXai, launchBrowser, openPage, screenshot, apiCall, createAdmin, signInPage } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const EVIL = '<img src=x onerror="window.__tfPwned=1">';
const ADDER = [
  'import json, sys',
  'data = json.load(open(sys.argv[1]))',
  'print(json.dumps({"result": data["a"] + data["b"]}))'
].join('\n');
const ADDER_PARAMS = { type: 'object', properties: { a: { type: 'number' }, b: { type: 'number' } }, required: ['a', 'b'] };

// A model reply to the tool generator for the tool named `name`.
function generated(name, description, script = ADDER, extra = {}) {
  return { match: 'Tool name: ' + name,
    turn: Object.assign({ text: JSON.stringify({ description, parameters: ADDER_PARAMS, script }) }, extra) };
}

// Runs fn(ctx) with a signed-in page on the Tools view; kelvox talks to the
// fake xAI server on `script` and keeps its vault under a pass phrase.
async function withTools({ script = { replies: [] }, viewport, setup, passPhrase = 'vault-pass-phrase' } = {}, fn) {
  const fake = await startFakeXai(script);
  let server;
  let page;
  try {
    const env = { XAI_API_KEY: 'test-key', KELVOX_XAI_BASE_URL: fake.url };
    if (passPhrase) env.KELVOX_VAULT_PASSPHRASE = passPhrase;
    server = await startServer({ env });
    const token = await createAdmin(server);
    const call = (method, route, body) => apiCall(server, method, route, body, token);
    const ctx = { server, fake, call, posts: [] };
    if (setup) await setup(ctx);
    page = await openPage(browser, { viewport });
    ctx.page = page;
    page.on('request', (req) => {
      if (req.method() === 'GET') return;
      let body = null;
      try { body = req.postDataJSON(); } catch (e) { body = req.postData(); }
      ctx.posts.push({ method: req.method(), path: new URL(req.url()).pathname, body });
    });
    await signInPage(page, server, token, { route: '/tools' });
    await page.locator('#tfRoot .tf-list, #tfRoot .tf-empty').first().waitFor();
    await fn(ctx);
    assert.equal(await page.evaluate(() => window.__tfPwned), undefined);
    page.check();
  } finally {
    if (page) await page.closeAll();
    if (server) await server.stop();
    await fake.stop();
  }
}

const tabText = (page, id) => page.locator('#tfTab-' + id).innerText();
const item = (page, name) => page.locator('.tf-item').filter({ has: page.locator('.tf-name', { hasText: new RegExp('^' + name + '$') }) });

async function toasted(page, text) {
  await page.locator('.toast', { hasText: text }).first().waitFor();
}

async function confirmDialog(page, message, okText) {
  await page.locator('.modal-backdrop.show').waitFor();
  assert.equal(await page.locator('.modal-body').innerText(), message);
  assert.equal(await page.locator('#kelModalOk').innerText(), okText);
  await page.click('#kelModalOk');
}

test('catalogue: tabs and counts, user-made tools under User, HTML descriptions as text, items open in place', async () => {
  const longEvil = EVIL + 'Fetch <b>weather</b> for a city, with a forecast for the next seven days and the wind ' +
    'speed in every hour';
  const script = { replies: [generated('custom_weather', longEvil), generated('custom_adder', 'Adds two numbers')] };
  await withTools({ script, setup: async ({ call }) => {
    for (const name of ['weather', 'adder']) {
      const r = await call('POST', '/api/tools/generate', { description: 'make ' + name, name });
      assert.equal(r.status, 200, r.text);
    }
  } }, async ({ page, call, server }) => {
    const catalogue = (await call('GET', '/api/tools')).json;
    const builtin = catalogue.filter((t) => t.category === 'builtin');
    assert.ok(builtin.length > 10);
    assert.deepEqual(catalogue.filter((t) => t.is_custom).map((t) => t.category), ['user_created', 'user_created']);

    // Built-in is shown first and lists the whole catalogue's built-in part.
    assert.deepEqual(await page.locator('.tf-tab').allInnerTexts(),
      ['AI Tools (0)', 'Built-in (' + builtin.length + ')', 'User (2)', 'Create', 'Vault', 'APIs']);
    assert.match(await page.locator('.tf-tab.active').innerText(), /^Built-in/);
    assert.equal(await page.locator('.tf-intro').innerText(), 'Built-in agent tools. These cannot be modified or disabled.');
    assert.deepEqual(await page.locator('.tf-item .tf-name').allInnerTexts(), builtin.map((t) => t.name));
    assert.equal(await page.locator('.tf-item .tf-badge', { hasText: 'Built-in' }).count(), builtin.length);
    assert.equal(await page.locator('.tf-item button', { hasText: 'Test' }).count(), 0);
    await screenshot(page, 'tools-builtin');

    // An item opens in place: the view is not redrawn, and a second one closes the first.
    await page.evaluate(() => { document.getElementById('tfRoot').dataset.mark = 'same'; });
    const first = page.locator('.tf-item').first();
    await first.locator('.tf-head').click();
    assert.equal(await first.locator('.tf-item-body').isVisible(), true);
    assert.deepEqual(JSON.parse(await first.locator('.tf-pre').innerText()), builtin[0].parameters);
    await page.locator('.tf-item').nth(1).locator('.tf-head').click();
    assert.equal(await first.locator('.tf-item-body').isVisible(), false);
    assert.equal(await page.evaluate(() => document.getElementById('tfRoot').dataset.mark), 'same');

    await page.click('#tfTab-ai');
    assert.equal(await page.locator('.tf-empty').innerText(),
      'No AI-created tools yet. Ask the AI to create a tool during a chat session, or use the Create tab.');
    await page.click('#tfTab-user');
    const weather = item(page, 'custom_weather');
    assert.equal(await weather.locator('.tf-badge').innerText(), 'User');
    assert.equal(await weather.locator('.tf-short').innerText(), Array.from(longEvil).slice(0, 80).join('') + '...');
    await weather.locator('.tf-head').click();
    assert.equal(await weather.locator('.tf-desc').innerText(), longEvil);
    assert.equal(await weather.locator('.tf-input').inputValue(), '{}');
    await screenshot(page, 'tools-user');

    // Marked as made by the agent on disk, one tool moves to AI Tools when the view is entered again.
    const def = path.join(server.home, '.kelvox/custom_tools/custom_adder.json');
    fs.writeFileSync(def, JSON.stringify(Object.assign(JSON.parse(fs.readFileSync(def, 'utf8')), { created_by: 'ai' })));
    await page.goto(server.url + '/#/chat');
    await page.goto(server.url + '/#/tools');
    await page.locator('#tfTab-ai', { hasText: 'AI Tools (1)' }).waitFor();
    assert.equal(await tabText(page, 'user'), 'User (1)');
    await page.click('#tfTab-ai');
    assert.match(await page.locator('.tf-intro').innerText(), /^Tools created by the AI during chat sessions\./);
    assert.equal(await item(page, 'custom_adder').locator('.tf-badge').innerText(), 'AI Created');
  });
});

test('create, run, mock input and delete a custom tool', async () => {
  const models = [
    { id: 'veda-3', type: 'chat' }, { id: 'veda-3-mini', type: 'chat' }, { id: 'veda-imagine-image', type: 'image_gen' }
  ];
  const script = { replies: [
    generated('custom_adder', 'Adds <i>two</i> numbers', ADDER, { pause_ms: 300 }),
    { match: 'Generate realistic mock', turn: { text: 'Here: {"a": 7, "b": 8}' } }
  ] };
  await withTools({ script, setup: async ({ call }) => {
    assert.equal((await call('POST', '/api/settings', { extra_model: 'veda-3-mini' })).status, 200);
  } }, async ({ page, fake, server, posts, call }) => {
    await page.route('**/api/models', (r) => r.fulfill({ json: models }));
    await page.reload();
    await page.locator('#tfRoot .tf-list').waitFor();
    await page.click('#tfTab-create');
    assert.deepEqual(await page.locator('#tfGenModel option').evaluateAll((os) => os.map((o) => o.value)),
      ['veda-3', 'veda-3-mini']);
    assert.equal(await page.locator('#tfGenModel').inputValue(), 'veda-3-mini');

    // A description is required before any request.
    await page.click('#tfGenBtn');
    await toasted(page, 'Please enter a description');
    assert.equal(posts.length, 0);

    await page.fill('#tfGenName', 'adder');
    await page.fill('#tfGenDesc', 'Add the numbers a and b');
    await page.click('#tfGenBtn');
    await page.locator('#tfGenBtn[disabled]', { hasText: 'Generating...' }).waitFor();
    await page.locator('.tf-generated').waitFor();
    await toasted(page, 'Tool generated: custom_adder');
    assert.equal(await page.locator('.tf-generated .tf-title').innerText(), 'Generated: custom_adder');
    assert.equal(await page.locator('.tf-generated .tf-desc').innerText(), 'Adds <i>two</i> numbers');
    assert.equal(await page.locator('.tf-generated .tf-script').innerText(), ADDER);
    assert.equal(await page.locator('#tfGenBtn').innerText(), 'Generate Tool');
    assert.equal(await page.locator('#tfGenDesc').inputValue(), 'Add the numbers a and b');
    assert.deepEqual(posts[0].body, { description: 'Add the numbers a and b', name: 'adder', model: 'veda-3-mini' });
    const asked = fake.requests().filter((r) => r.method === 'POST').map((r) => JSON.parse(r.body));
    assert.deepEqual(asked.map((b) => b.model), ['veda-3-mini']);
    assert.match(JSON.stringify(asked[0].messages), /Tool name: custom_adder.*Tool description: Add the numbers a and b/);
    assert.equal(fs.readFileSync(path.join(server.home, '.kelvox/custom_tools/custom_adder.py'), 'utf8'), ADDER);
    assert.equal(await tabText(page, 'user'), 'User (1)');
    await screenshot(page, 'tools-create');

    await page.click('#tfTab-user');
    const adder = item(page, 'custom_adder');
    await adder.locator('button', { hasText: 'Test' }).click();
    const input = adder.locator('.tf-input');
    await input.waitFor();

    // Invalid input is refused in the browser.
    const before = posts.length;
    await input.fill('{"a": 1,');
    await adder.locator('button', { hasText: 'Run' }).click();
    await toasted(page, 'Invalid JSON input');
    assert.equal(posts.length, before);

    const runs = [
      { input: '{"a": 2, "b": 3}', cls: /tf-ok/, text: (t) => assert.deepEqual(JSON.parse(t), { result: 5 }) },
      { input: '{"a": 2}', cls: /tf-fail/, text: (t) => assert.match(t, /KeyError: 'b'/) }
    ];
    for (const run of runs) {
      await input.fill(run.input);
      await adder.locator('button', { hasText: 'Run' }).click();
      const result = adder.locator('pre.tf-result');
      await result.waitFor();
      assert.match(await result.getAttribute('class'), run.cls);
      run.text(await result.innerText());
      assert.deepEqual(posts.at(-1).body, { name: 'custom_adder', input: JSON.parse(run.input) });
      assert.equal(await input.inputValue(), run.input);
    }
    await screenshot(page, 'tools-test-run');

    // Mock input from the model (with the tool's own description and schema) fills the field.
    await adder.locator('button', { hasText: 'Generate Mock' }).click();
    await toasted(page, 'Mock data generated');
    assert.deepEqual(JSON.parse(await input.inputValue()), { a: 7, b: 8 });
    assert.deepEqual(posts.at(-1).body, { name: 'custom_adder', description: 'Adds <i>two</i> numbers',
      parameters: ADDER_PARAMS, model: 'veda-3-mini' });
    await adder.locator('button', { hasText: 'Run' }).click();
    await adder.locator('pre.tf-result', { hasText: '15' }).waitFor();

    // A mock the model fails to give is reported; the input stays.
    await adder.locator('button', { hasText: 'Generate Mock' }).click();
    await toasted(page, 'failed to parse mock data');
    assert.deepEqual(JSON.parse(await input.inputValue()), { a: 7, b: 8 });

    await adder.locator('button', { hasText: 'Delete' }).click();
    await confirmDialog(page, 'Delete custom tool "custom_adder"?', 'Delete');
    await toasted(page, 'Tool deleted');
    await page.locator('.tf-empty', { hasText: 'No user-created tools. Go to the Create tab to generate one.' }).waitFor();
    assert.equal(await tabText(page, 'user'), 'User (0)');
    assert.equal(fs.existsSync(path.join(server.home, '.kelvox/custom_tools/custom_adder.py')), false);
    assert.equal((await call('GET', '/api/tools')).json.some((t) => t.name === 'custom_adder'), false);
    assert.equal(posts.at(-1).method, 'DELETE');
  });
});

test('vault: stores and removes entries and never puts a secret value into the page', async () => {
  const secret = 'sk-live-9f8e7d6c5b4a3f2e1d0c';
  await withTools({}, async ({ page, posts, call, server }) => {
    const replies = [];
    page.on('response', (res) => { replies.push(res.text().catch(() => '')); });
    await page.click('#tfTab-vault');
    await page.locator('.tf-empty', { hasText: 'Vault is empty. Add API keys above or ask the AI to store them during a chat.' }).waitFor();
    assert.match(await page.locator('.tf-intro').innerText(), /only decrypted when needed by call_api\.$/);
    assert.equal(await page.locator('#tfVaultValue').getAttribute('type'), 'password');

    // Name and value are required before any request.
    for (const [name, value] of [['notion_api_key', ''], ['', secret], ['   ', secret]]) {
      await page.fill('#tfVaultName', name);
      await page.fill('#tfVaultValue', value);
      await page.click('button:has-text("Encrypt & Store")');
      await toasted(page, 'Name and value required');
    }
    assert.equal(posts.length, 0);

    await page.fill('#tfVaultName', 'notion_api_key');
    await page.fill('#tfVaultService', 'Notion <b>docs</b>');
    await page.fill('#tfVaultValue', secret);
    await page.click('button:has-text("Encrypt & Store")');
    await toasted(page, 'Key encrypted and stored');
    const entry = page.locator('.tf-entry');
    await entry.waitFor();
    assert.equal(await entry.locator('.tf-name').innerText(), 'notion_api_key');
    assert.equal(await entry.locator('.tf-badge').innerText(), 'Notion <b>docs</b>');
    assert.match(await entry.locator('.tf-meta').innerText(), /^Updated: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    for (const id of ['#tfVaultName', '#tfVaultService', '#tfVaultValue']) assert.equal(await page.locator(id).inputValue(), '');
    assert.deepEqual(posts[0].body, { action: 'store', name: 'notion_api_key', service: 'Notion <b>docs</b>', value: secret });
    const stored = (await call('GET', '/api/vault')).json;
    assert.deepEqual(stored.entries.map((e) => [e.name, e.service]), [['notion_api_key', 'Notion <b>docs</b>']]);
    const onDisk = fs.readdirSync(path.join(server.home, '.kelvox')).filter((f) => f.startsWith('vault'))
      .map((f) => fs.readFileSync(path.join(server.home, '.kelvox', f), 'utf8')).join('\n');
    assert.ok(onDisk.includes('notion_api_key') && !onDisk.includes(secret));
    assert.ok(!(await page.content()).includes(secret));
    await screenshot(page, 'tools-vault');

    // Leaving and re-entering the view reloads the list; still no value.
    await page.goto(server.url + '/#/chat');
    await page.goto(server.url + '/#/tools');
    await entry.waitFor();
    assert.ok(!(await page.content()).includes(secret));

    await entry.locator('button', { hasText: 'Remove' }).click();
    await confirmDialog(page, 'Remove vault entry "notion_api_key"?', 'Remove');
    await toasted(page, 'Removed');
    await page.locator('.tf-empty', { hasText: 'Vault is empty.' }).waitFor();
    assert.deepEqual((await call('GET', '/api/vault')).json.entries, []);
    assert.deepEqual(posts.at(-1).body, { action: 'remove', name: 'notion_api_key' });

    const bodies = await Promise.all(replies);
    assert.ok(bodies.some((b) => b.includes('notion_api_key')), 'the listing replies were seen');
    assert.ok(!bodies.some((b) => b.includes(secret)), 'a reply carried the secret');
    assert.ok(!(await page.content()).includes(secret));
  });
});

test('vault without a pass phrase: the tab says so before anything is typed, and Store is off', async () => {
  await withTools({ passPhrase: '' }, async ({ page, posts }) => {
    await page.click('#tfTab-vault');
    const notice = page.locator('.tf-notice');
    await notice.waitFor();
    assert.match(await notice.innerText(), /KELVOX_VAULT_PASSPHRASE.*before kelvox serve/s);
    assert.equal(await page.locator('button', { hasText: 'Encrypt & Store' }).isDisabled(), true);
    assert.equal(posts.filter((p) => p.path === '/api/vault').length, 0);
    await screenshot(page, 'tools-vault-no-passphrase');
  });
});

test('APIs: lists registry entries with their details and removes them', async () => {
  const apis = [
    { slug: 'weather', name: 'Weather <script>window.__tfPwned=1</script>', base_url: 'https://api.weather.example/v2',
      auth_type: 'api_key', vault_key_name: 'weather_key', status: 'active',
      documentation_url: 'https://docs.weather.example/',
      endpoints: [{ method: 'GET', path: '/forecast' }, { method: 'GET', path: '/now' }] },
    { slug: 'odd', base_url: 'http://odd.example', documentation_url: 'javascript:window.__tfPwned=1' }
  ];
  await withTools({ setup: async ({ call }) => {
    for (const a of apis) assert.equal((await call('POST', '/api/api-registry', a)).status, 200);
  } }, async ({ page, call, posts }) => {
    await page.click('#tfTab-apis');
    await page.locator('.tf-item').first().waitFor();
    assert.match(await page.locator('.tf-intro').innerText(), /research_api/);
    const weather = page.locator('.tf-item').filter({ hasText: 'api.weather.example' });
    const odd = page.locator('.tf-item').filter({ hasText: 'odd.example' });
    assert.equal(await weather.locator('.tf-name').innerText(), apis[0].name);
    assert.equal(await weather.locator('.tf-badge').innerText(), 'active');
    assert.match(await weather.locator('.tf-badge').getAttribute('class'), /tf-badge-builtin/);
    assert.equal(await odd.locator('.tf-name').innerText(), 'odd');
    assert.equal(await odd.locator('.tf-badge').innerText(), 'configured');

    await weather.locator('.tf-head').click();
    assert.equal(await weather.locator('.tf-desc').first().innerText(), 'Auth: api_key | Vault key: weather_key');
    const link = weather.locator('a', { hasText: 'Documentation' });
    assert.equal(await link.getAttribute('href'), 'https://docs.weather.example/');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.equal(await weather.locator('.tf-label').textContent(), 'Endpoints (2)');
    assert.deepEqual(JSON.parse(await weather.locator('.tf-pre').innerText()), apis[0].endpoints);
    await screenshot(page, 'tools-apis');

    // Only web addresses become links; no key shows "none".
    await odd.locator('.tf-head').click();
    assert.equal(await odd.locator('.tf-desc').first().innerText(), 'Auth: bearer | Vault key: none');
    assert.equal(await odd.locator('a').count(), 0);

    await odd.locator('button', { hasText: 'Remove' }).click();
    await confirmDialog(page, 'Remove API "odd" from registry?', 'Remove');
    await toasted(page, 'Removed');
    await page.locator('.tf-item', { hasText: 'odd.example' }).waitFor({ state: 'detached' });
    assert.deepEqual(posts.at(-1), { method: 'DELETE', path: '/api/api-registry/odd', body: null });
    assert.deepEqual((await call('GET', '/api/api-registry')).json.apis.map((a) => a.slug), ['weather']);

    // Gone elsewhere meanwhile: the server's answer is shown and the list stays.
    assert.equal((await call('DELETE', '/api/api-registry/weather')).status, 200);
    await weather.locator('.tf-head').click();
    await weather.locator('button', { hasText: 'Remove' }).click();
    await confirmDialog(page, 'Remove API "weather" from registry?', 'Remove');
    await toasted(page, 'not found');
    assert.equal(await page.locator('.tf-item').count(), 1);
  });
});

test('narrow screen: tabs, an open test panel and the vault stay usable', async () => {
  const script = { replies: [generated('custom_adder', 'Adds two numbers')] };
  await withTools({ script, viewport: { width: 390, height: 844 }, setup: async ({ call }) => {
    assert.equal((await call('POST', '/api/tools/generate', { description: 'add', name: 'adder' })).status, 200);
  } }, async ({ page }) => {
    await screenshot(page, 'tools-phone-builtin');
    const fits = () => page.evaluate(() => document.getElementById('kelView').scrollWidth <= window.innerWidth);
    assert.equal(await fits(), true);
    await page.click('#tfTab-user');
    const adder = item(page, 'custom_adder');
    await adder.locator('button', { hasText: 'Test' }).click();
    await adder.locator('.tf-input').fill('{"a": 1, "b": 2}');
    await adder.locator('button', { hasText: 'Run' }).click();
    await adder.locator('pre.tf-result', { hasText: '3' }).waitFor();
    assert.equal(await fits(), true);
    await screenshot(page, 'tools-phone-test');
    await page.click('#tfTab-vault');
    await page.locator('.tf-empty').waitFor();
    assert.equal(await fits(), true);
    await screenshot(page, 'tools-phone-vault');
  });
});
