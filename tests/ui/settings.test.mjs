// The Settings view in headless Chromium against the real server: accounts
// (checked through the account routes), the xAI and Vultr keys (checked in
// the settings file), the model, effort and media options, the node role
// with its relay settings, the workspace, the platform limits, the editor's
// undo depth, and the reduced page of a regular user. The model list and the
// relay client list (a route the server does not have yet) are answered by
// the test.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, screenshot, apiCall, createAdmin, signInPage } from './support/harness.mjs';

const MODELS = [
  { id: 'veda-4-fast-reasoning', name: 'veda-4-fast-reasoning', type: 'chat', reasoning: true },
  { id: 'veda-4-responses', name: 'veda-4-responses', type: 'chat', responsesApi: true },
  { id: 'veda-imagine-image', name: 'veda-imagine-image', type: 'image_gen' },
  { id: 'veda-imagine-video', name: 'veda-imagine-video', type: 'video_gen' }
];
const ADMIN_PW = 'correct-horse';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs fn(ctx) with a server, its administrator "admin" and a page on the
// Settings view signed in as `as` (default the administrator). ctx.requests
// collects every API request the page makes (method, path, body).
async function withSettings({ as, viewport, allow = [], relayClients } = {}, fn) {
  const server = await startServer();
  let page;
  try {
    const adminToken = await createAdmin(server, 'admin', ADMIN_PW);
    const call = (method, route, body, token = adminToken) => apiCall(server, method, route, body, token);
    let token = adminToken;
    let user = 'admin';
    let isAdmin = true;
    if (as) {
      assert.equal((await call('POST', '/api/auth/accounts', { username: as, password: 'user-password', is_admin: false })).status, 200);
      token = (await apiCall(server, 'POST', '/api/auth/login', { username: as, password: 'user-password' })).json.token;
      user = as;
      isAdmin = false;
    }
    page = await openPage(browser, { viewport, allow });
    await page.route('**/api/models', (r) => r.fulfill({ json: MODELS }));
    if (relayClients) await page.route('**/api/relay/clients', relayClients);
    const ctx = { server, page, call, adminToken, token, requests: [] };
    page.on('request', (req) => {
      const url = new URL(req.url());
      if (!url.pathname.startsWith('/api/')) return;
      let body = null;
      try { body = req.postDataJSON(); } catch (e) { body = req.postData(); }
      ctx.requests.push({ method: req.method(), path: url.pathname, body });
    });
    await signInPage(page, server, token, { route: '/settings', user, isAdmin });
    await page.locator('.st-wrap').waitFor();
    await fn(ctx);
    page.check();
  } finally {
    if (page) await page.closeAll();
    await server.stop();
  }
}

// Waits for a toast with exactly this text (or matching this expression).
async function expectToast(page, text) {
  const toasts = page.locator('#toasts .toast');
  await toasts.filter({ hasText: text }).first().waitFor({ timeout: 5000 });
  const all = await toasts.allTextContents();
  assert.ok(all.some((t) => (text instanceof RegExp ? text.test(t) : t === text)), 'toast ' + text + ' among ' + JSON.stringify(all));
  await page.evaluate(() => { document.getElementById('toasts').innerHTML = ''; });
}

async function accounts(ctx) {
  const r = await ctx.call('GET', '/api/auth/accounts');
  assert.equal(r.status, 200, r.text);
  return Object.fromEntries(r.json.accounts.map((a) => [a.username, a.is_admin]));
}

function settingsFile(ctx) {
  const file = path.join(ctx.server.home, '.kelvox', 'settings.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
}

async function serverStatus(ctx) { return (await ctx.call('GET', '/api/status')).json; }

const row = (page, name) => page.locator('.st-account[data-user="' + name.replace(/"/g, '\\"') + '"]');

async function promptAnswer(page, text) {
  await page.locator('#kelPromptInput').fill(text);
  await page.locator('#kelModalOk').click();
}

test('administrator: add, promote, demote, password, rename and remove accounts; own rename survives a reload', async () => {
  // A taken name (409) and a wrong current password (401) are logged by the browser.
  await withSettings({ allow: [/status of 409/, /status of 401/] }, async (ctx) => {
    const { page } = ctx;
    await page.locator('#stAuthState', { hasText: 'Authentication active' }).waitFor();
    await row(page, 'admin').waitFor();
    // The own row offers neither promote/demote nor remove.
    assert.deepEqual(await row(page, 'admin').locator('button').allTextContents(), ['Rename', 'Password']);

    for (const [user, pass, message] of [['', '', 'Username and password required'], ['bob', '', 'Username and password required'],
      ['bob', 'short', 'Password must be at least 8 characters']]) {
      await page.fill('#stNewUser', user);
      await page.fill('#stNewPass', pass);
      await page.click('text=Add Account');
      await expectToast(page, message);
    }
    assert.deepEqual(await accounts(ctx), { admin: true });

    await page.fill('#stNewUser', 'bob');
    await page.fill('#stNewPass', 'bob-password');
    await page.click('text=Add Account');
    await expectToast(page, 'Account created');
    await row(page, 'bob').waitFor();
    assert.equal(await page.inputValue('#stNewUser'), '');
    const evil = '<img src=x onerror="window.__pwned=1">';
    await page.fill('#stNewUser', evil);
    await page.fill('#stNewPass', 'evil-password');
    await page.click('#stNewAdmin');
    await page.click('text=Add Account');
    await expectToast(page, 'Account created');
    await row(page, evil).waitFor();
    assert.equal(await row(page, evil).locator('.st-account-name').textContent(), evil);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('#stNewAdmin.on').count(), 0, 'the Admin toggle is cleared');
    assert.deepEqual(await accounts(ctx), { admin: true, bob: false, [evil]: true });
    assert.equal(await row(page, 'bob').locator('.st-badge').textContent(), 'USER');
    assert.equal(await row(page, evil).locator('.st-badge').textContent(), 'ADMIN');

    await row(page, 'bob').locator('text=Promote').click();
    await expectToast(page, 'bob is now an admin');
    await row(page, 'bob').locator('text=Demote').waitFor();
    await row(page, evil).locator('text=Demote').click();
    await expectToast(page, evil + ' is now a regular user');
    assert.deepEqual(await accounts(ctx), { admin: true, bob: true, [evil]: false });

    await row(page, 'bob').locator('text=Password').click();
    assert.match(await page.locator('.modal-box').textContent(), /Enter new password for "bob" \(min 8 characters\):/);
    assert.equal(await page.getAttribute('#kelPromptInput', 'type'), 'password');
    await promptAnswer(page, 'short');
    await expectToast(page, 'Password must be at least 8 characters');
    await row(page, 'bob').locator('text=Password').click();
    await promptAnswer(page, 'bob-new-password');
    await expectToast(page, 'Password updated for bob');
    assert.equal((await apiCall(ctx.server, 'POST', '/api/auth/login', { username: 'bob', password: 'bob-new-password' })).status, 200);

    await row(page, 'bob').locator('text=Rename').click();
    assert.equal(await page.inputValue('#kelPromptInput'), 'bob');
    await promptAnswer(page, ' x ');
    await expectToast(page, 'Username must be at least 2 characters');
    await row(page, 'bob').locator('text=Rename').click();
    await promptAnswer(page, '  robert ');
    await expectToast(page, 'Renamed "bob" to "robert"');
    await row(page, 'robert').waitFor();
    await row(page, 'robert').locator('text=Rename').click();
    await promptAnswer(page, 'admin');
    await expectToast(page, /^Error: rename failed/);

    await row(page, evil).locator('text=Remove').click();
    assert.match(await page.locator('.modal-box').textContent(), /Remove account "<img/);
    await page.click('#kelModalOk');
    await expectToast(page, 'Account removed');
    await row(page, evil).waitFor({ state: 'detached' });
    assert.deepEqual(await accounts(ctx), { admin: true, robert: true });

    // Own rename: the sidebar follows, and so does the page after a reload.
    await row(page, 'admin').locator('text=Rename').click();
    await promptAnswer(page, 'chief');
    await expectToast(page, 'Renamed "admin" to "chief"');
    await page.locator('.sf-user', { hasText: 'chief' }).waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('kelvox_user')), 'chief');
    assert.deepEqual(await accounts(ctx), { chief: true, robert: true });
    await page.reload();
    await row(page, 'chief').waitFor();
    assert.equal((await page.locator('.sf-user .sf-row').textContent()).trim(), 'chief');
    assert.deepEqual(await row(page, 'chief').locator('button').allTextContents(), ['Rename', 'Password']);

    // Own password.
    await page.click('button:text-is("Change")');
    await expectToast(page, 'Both current and new password required');
    await page.fill('#stCurPass', 'wrong-password');
    await page.fill('#stNewPw', 'short');
    await page.click('button:text-is("Change")');
    await expectToast(page, 'New password must be at least 8 characters');
    await page.fill('#stNewPw', 'chief-new-password');
    await page.click('button:text-is("Change")');
    await expectToast(page, 'Error: current password is incorrect');
    await page.fill('#stCurPass', ADMIN_PW);
    const before = await page.evaluate(() => localStorage.getItem('kelvox_token'));
    await page.click('button:text-is("Change")');
    await expectToast(page, 'Password changed successfully');
    // The change ends the user's other sessions; the page stays signed in on its own.
    const after = await page.evaluate(() => localStorage.getItem('kelvox_token'));
    assert.equal(after, before);
    assert.equal((await apiCall(ctx.server, 'GET', '/api/auth/accounts', undefined, after)).status, 200);
    assert.equal(await page.inputValue('#stCurPass'), '');
    assert.equal((await apiCall(ctx.server, 'POST', '/api/auth/login', { username: 'chief', password: 'chief-new-password' })).status, 200);
  });
});

test('administrator: xAI and Vultr keys set and cleared, the settings file follows, the key never shows', async () => {
  await withSettings({}, async (ctx) => {
    const { page } = ctx;
    const xaiState = page.locator('#stXaiState');
    const vultrState = page.locator('#stVultrState');
    assert.equal(await xaiState.textContent(), 'Not set');
    await vultrState.filter({ hasText: 'Not set' }).waitFor();

    await page.click('text=Save xAI Key');
    await expectToast(page, 'Enter an xAI API key');
    await page.fill('#stXaiKey', 'xai-test-key-123');
    await page.click('text=Save xAI Key');
    await expectToast(page, 'xAI API key saved');
    await xaiState.filter({ hasText: 'Configured' }).waitFor();
    assert.equal(settingsFile(ctx).xai_api_key, 'xai-test-key-123');
    assert.equal((await serverStatus(ctx)).has_xai_key, true);

    await page.click('text=Save Vultr Key');
    await expectToast(page, 'Enter a Vultr API key');
    await page.fill('#stVultrKey', 'vultr-test-key-456');
    await page.click('text=Save Vultr Key');
    await expectToast(page, 'Vultr API key saved');
    await vultrState.filter({ hasText: 'Configured' }).waitFor();
    assert.equal(settingsFile(ctx).vultr_api_key, 'vultr-test-key-456');
    assert.deepEqual((await ctx.call('GET', '/api/vultr/key/status')).json, { configured: true });
    const html = await page.content();
    assert.ok(!html.includes('xai-test-key-123') && !html.includes('vultr-test-key-456'), 'no key in the page');

    // The Vultr section comes after the xAI one: its Clear Key is the second.
    await page.locator('button:text-is("Clear Key")').nth(0).click();
    assert.match(await page.locator('.modal-box').textContent(),
      /Remove the xAI API key from ~\/\.kelvox\/settings\.json\? \(Environment variable may still apply\.\)/);
    await page.click('#kelModalOk');
    await expectToast(page, 'Stored xAI key cleared');
    await xaiState.filter({ hasText: 'Not set' }).waitFor();
    assert.equal('xai_api_key' in settingsFile(ctx), false);
    assert.equal((await serverStatus(ctx)).has_xai_key, false);

    await page.locator('button:text-is("Clear Key")').nth(1).click();
    assert.match(await page.locator('.modal-box').textContent(), /Remove Vultr API key\?/);
    await page.click('#kelModalOk');
    await expectToast(page, 'Vultr key cleared');
    await vultrState.filter({ hasText: 'Not set' }).waitFor();
    assert.equal('vultr_api_key' in settingsFile(ctx), false);
    assert.deepEqual((await ctx.call('GET', '/api/vultr/key/status')).json, { configured: false });
    assert.equal(settingsFile(ctx).model !== undefined, true, 'the rest of the file stays');
  });
});

test('model, effort and media options are shared with the chat; extra and media models are stored', async () => {
  await withSettings({}, async (ctx) => {
    const { page } = ctx;
    const groups = await page.$$eval('#settingsModel optgroup', (gs) => gs.map((g) => g.label + ':' +
      Array.from(g.querySelectorAll('option')).map((o) => o.textContent).join(',')));
    assert.deepEqual(groups, ['Chat:veda-4-fast-reasoning *,veda-4-responses', 'Image Generation:veda-imagine-image',
      'Video Generation:veda-imagine-video']);

    assert.equal(await page.locator('#stEffort').count(), 0);
    await page.selectOption('#settingsModel', 'veda-4-responses');
    await page.locator('#stEffort').waitFor();
    assert.equal(await page.inputValue('#stEffort'), 'high');
    await page.selectOption('#stEffort', 'xhigh');
    assert.match(await page.locator('#stEffortHint').textContent(), /16 parallel agents/);
    assert.equal(await page.evaluate(() => localStorage.getItem('kel_reasoning_effort')), 'xhigh');
    for (let i = 0; i < 50 && (await serverStatus(ctx)).model !== 'veda-4-responses'; i++) await sleep(50);
    assert.equal((await serverStatus(ctx)).model, 'veda-4-responses');

    await page.selectOption('#settingsModel', 'veda-imagine-image');
    await page.locator('h4', { hasText: 'Image Generation Settings' }).waitFor();
    const labels = await page.locator('.st-card:has(#settingsModel) .st-label').allTextContents();
    assert.deepEqual(labels, ['Active Model', 'Aspect Ratio', 'Resolution', 'Quality', 'Number of Images']);
    assert.equal(await page.locator('select[data-key="ratio"] option').count(), 10);
    await page.selectOption('select[data-key="ratio"]', '16:9');
    await page.selectOption('select[data-key="count"]', '3');
    await page.selectOption('select[data-key="quality"]', 'high');
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('kel_media_settings'))),
      { ratio: '16:9', count: '3', quality: 'high' });

    await page.selectOption('#settingsModel', 'veda-imagine-video');
    await page.locator('h4', { hasText: 'Video Generation Settings' }).waitFor();
    assert.equal(await page.inputValue('select[data-key="resolution"]'), '720p');
    assert.equal(await page.inputValue('select[data-key="ratio"]'), '16:9');
    await page.selectOption('select[data-key="duration"]', '10');
    assert.deepEqual(await page.locator('select[data-key="duration"] option').allTextContents(), ['5 seconds', '10 seconds', '15 seconds']);

    // The chat's options bar shows the same settings.
    await page.selectOption('#settingsModel', 'veda-imagine-image');
    await page.goto(ctx.server.url + '/#/chat');
    await page.locator('#mediaOptions select[data-key="count"]').waitFor();
    assert.equal(await page.inputValue('#mediaOptions select[data-key="count"]'), '3');
    assert.equal(await page.inputValue('#mediaOptions select[data-key="ratio"]'), '16:9');
    await page.goto(ctx.server.url + '/#/settings');

    assert.deepEqual(await page.locator('#stExtraModel option').allTextContents(),
      ['Same as primary', 'veda-4-fast-reasoning *', 'veda-4-responses']);
    await page.selectOption('#stExtraModel', 'veda-4-fast-reasoning');
    assert.deepEqual(await page.locator('#stMediaModel option').allTextContents(),
      ['Default (veda-imagine-image)', 'veda-imagine-image']);
    await page.selectOption('#stMediaModel', 'veda-imagine-image');
    for (let i = 0; i < 50 && !(await serverStatus(ctx)).media_model; i++) await sleep(50);
    const status = await serverStatus(ctx);
    assert.equal(status.extra_model, 'veda-4-fast-reasoning');
    assert.equal(status.media_model, 'veda-imagine-image');
    await page.selectOption('#stExtraModel', '');
    for (let i = 0; i < 50 && (await serverStatus(ctx)).extra_model; i++) await sleep(50);
    assert.equal('extra_model' in settingsFile(ctx), false);
  });
});

test('node role and relay: token generator stores nothing until saved; connected clients; "…" when the list fails', async () => {
  let clientsReply = null;
  const relayClients = (route) => (clientsReply ? route.fulfill({ json: clientsReply }) : route.fulfill({ status: 404, json: { error: 'not found' } }));
  await withSettings({ relayClients, allow: [/status of 404/] }, async (ctx) => {
    const { page } = ctx;
    assert.equal(await page.locator('.st-role.on').textContent(), 'Standalone');
    assert.equal(await page.locator('#stRelayToken').count(), 0);

    await page.click('.st-role[data-role="client"]');
    await expectToast(page, 'Node role set to client');
    assert.equal((await serverStatus(ctx)).node_role, 'client');
    assert.equal(await page.locator('#stRelayState').textContent(), 'No token set');
    assert.equal(await page.getAttribute('#stRelayToken', 'placeholder'), 'Shared relay token');
    await page.click('text=Copy');
    await expectToast(page, 'Nothing to copy');
    await page.fill('#stRelayServer', '  https://relay.test:9000  ');
    await page.click('text=Generate');
    await expectToast(page, 'New token generated \u2014 save relay settings');
    const token = await page.inputValue('#stRelayToken');
    assert.match(token, /^[0-9a-f]{48}$/);
    assert.equal(await page.getAttribute('#stRelayToken', 'type'), 'text');
    assert.equal('relay_token' in settingsFile(ctx), false, 'nothing stored before saving');
    assert.equal((await serverStatus(ctx)).has_relay_token, false);
    await page.click('text=Copy');
    await expectToast(page, 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), token);

    await page.click('text=Save Relay Settings');
    await expectToast(page, 'Relay settings saved \u2014 restart the service for changes to take effect');
    const saved = ctx.requests.filter((r) => r.method === 'POST' && r.path === '/api/settings').pop();
    assert.deepEqual(saved.body, { node_role: 'client', relay_server: 'https://relay.test:9000', relay_token: token });
    assert.equal(settingsFile(ctx).relay_token, token);
    const status = await serverStatus(ctx);
    assert.equal(status.has_relay_token, true);
    assert.equal(status.relay_server, 'https://relay.test:9000');
    await page.locator('#stRelayState', { hasText: 'Token configured' }).waitFor();
    assert.equal(await page.inputValue('#stRelayServer'), 'https://relay.test:9000');

    // Server role: the client list is not there yet, so "…" stays.
    await page.click('.st-role[data-role="server"]');
    await expectToast(page, 'Node role set to server');
    assert.equal(await page.inputValue('#stRelayToken'), '', 'the accept token is never shown');
    assert.equal(await page.getAttribute('#stRelayToken', 'placeholder'), 'Token that clients must present');
    await sleep(300);
    assert.equal(await page.locator('#stRelayClients').textContent(), '\u2026');
    // Saving without a token sends none and keeps the stored one.
    await page.click('text=Save Relay Settings');
    await expectToast(page, /^Relay settings saved/);
    const serverSave = ctx.requests.filter((r) => r.method === 'POST' && r.path === '/api/settings').pop();
    assert.deepEqual(serverSave.body, { node_role: 'server' });
    assert.equal(settingsFile(ctx).relay_token, token);

    clientsReply = { clients: [{ label: 'alpha', connected: true }, { label: 'beta', connected: false },
      { label: '<b>gamma</b>', connected: true }] };
    await page.reload();
    await page.locator('#stRelayClients', { hasText: 'connected' }).waitFor();
    assert.equal(await page.locator('#stRelayClients').textContent(), '2 connected \u2014 alpha, <b>gamma</b>');
    clientsReply = { clients: [] };
    await page.reload();
    await page.locator('#stRelayClients', { hasText: 'connected' }).waitFor();
    assert.equal(await page.locator('#stRelayClients').textContent(), '0 connected');
  });
});

test('workspace, platform limits, editor history and save: only the settings request when the workspace is unchanged', async () => {
  // The refused values are answered 400, which the browser logs.
  await withSettings({ allow: [/status of 400/] }, async (ctx) => {
    const { page, server } = ctx;
    const settingsPosts = () => ctx.requests.filter((r) => r.method === 'POST' && r.path.startsWith('/api/settings'));
    const status0 = await serverStatus(ctx);
    assert.equal(await page.inputValue('#stWorkspace'), status0.workspace);
    assert.equal(await page.locator('#stPort').textContent(), String(status0.port));
    assert.equal(await page.getAttribute('#stWorkdir', 'placeholder'), status0.services_workdir_root_default);
    assert.equal(await page.inputValue('#stDbCap'), String(status0.apps_db_size_cap_mb));
    assert.equal(await page.locator('#stDepthLabel').textContent(), 'Disabled');
    assert.equal(await page.locator('#stMessages').textContent(), '0');

    const setRange = (sel, v) => page.$eval(sel, (el, value) => {
      el.value = value;
      el.dispatchEvent(new Event('input', { bubbles: true }));
    }, v);
    for (const [depth, label] of [[1, '1 level'], [2, '2 levels'], [16, '16 levels'], [0, 'Disabled'], [3, '3 levels']]) {
      await setRange('#stDepth', String(depth));
      assert.equal(await page.locator('#stDepthLabel').textContent(), label);
    }
    await setRange('#stDbCapRange', '512');
    assert.equal(await page.inputValue('#stDbCap'), '512');
    await page.fill('#stDbCap', '1024');
    assert.equal(await page.inputValue('#stDbCapRange'), '1024');
    await page.fill('#stWorkdir', '');
    await page.click('button:text-is("Reset")');
    assert.equal(await page.inputValue('#stWorkdir'), status0.services_workdir_root_default);
    const workdir = path.join(server.home, 'svc-root');
    await page.fill('#stWorkdir', workdir);

    const before = settingsPosts().length;
    await page.click('#stSaveBtn');
    await expectToast(page, 'Settings saved');
    const sent = settingsPosts().slice(before);
    assert.deepEqual(sent.map((r) => r.path), ['/api/settings']);
    assert.deepEqual(sent[0].body, { model: status0.model, subagents_max_depth: 3, services_workdir_root: workdir, apps_db_size_cap_mb: 1024 });
    let file = settingsFile(ctx);
    assert.equal(file.subagents_max_depth, 3);
    assert.equal(file.apps_db_size_cap_mb, 1024);
    assert.equal(file.services_workdir_root, workdir);
    assert.equal(await page.locator('#stDepthLabel').textContent(), '3 levels', 'the re-render shows the stored depth');

    // A value the server refuses shows its error and changes nothing.
    await page.fill('#stDbCap', '8');
    await page.click('#stSaveBtn');
    await expectToast(page, /^Failed: invalid setting: .*apps_db_size_cap_mb/);
    assert.equal(settingsFile(ctx).apps_db_size_cap_mb, 1024);

    // Workspace: a bad path fails; a real folder is taken by both requests.
    await page.fill('#stDbCap', '1024');
    await page.fill('#stWorkspace', path.join(server.home, 'no-such-folder'));
    await page.click('#stSaveBtn');
    await expectToast(page, /^Failed: invalid path: /);
    const target = fs.mkdtempSync(path.join(server.home, 'other-ws-'));
    await page.fill('#stWorkspace', target);
    const before2 = settingsPosts().length;
    await page.click('#stSaveBtn');
    await expectToast(page, 'Settings saved');
    assert.deepEqual(settingsPosts().slice(before2).map((r) => r.path).sort(), ['/api/settings', '/api/settings/workspace']);
    assert.equal((await serverStatus(ctx)).workspace, fs.realpathSync(target));
    await page.locator('#kelWorkspace').waitFor();
    assert.equal(await page.getAttribute('#kelWorkspace', 'title'), fs.realpathSync(target));
    assert.equal(await page.inputValue('#stWorkspace'), fs.realpathSync(target));

    // Editor history: kept for the page's lifetime; not a number gives 25.
    for (const [typed, kept] of [['40', '40'], ['', '25'], ['500', '100'], ['2', '5'], ['60', '60']]) {
      await page.fill('#stHistoryLimit', typed);
      await page.locator('#stHistoryLimit').dispatchEvent('change');
      assert.equal(await page.inputValue('#stHistoryLimit'), kept, 'typed ' + JSON.stringify(typed));
    }
    await page.goto(server.url + '/#/chat');
    await page.goto(server.url + '/#/settings');
    assert.equal(await page.inputValue('#stHistoryLimit'), '60');

    // The folder picker: missing, then one that picks "proj".
    await page.evaluate(() => { window.showDirectoryPicker = undefined; });
    await page.click('text=Browse');
    await expectToast(page, 'Directory browsing is not supported in this browser \u2014 please type the path manually');
    await page.evaluate(() => { window.showDirectoryPicker = async () => ({ name: 'proj' }); });
    await page.click('text=Browse');
    await expectToast(page, 'Selected: proj \u2014 verify the full path is correct');
    assert.equal(await page.inputValue('#stWorkspace'), 'proj');
  });
});

test('regular user: reduced page, own rename only, and saving sends no administrator-only key', async () => {
  await withSettings({ as: 'bob' }, async (ctx) => {
    const { page } = ctx;
    await row(page, 'bob').waitFor();
    assert.deepEqual(await row(page, 'bob').locator('button').allTextContents(), ['Rename']);
    assert.equal(await page.locator('.st-account').count(), 1);
    assert.equal(await page.locator('#stNewUser').count(), 0);
    await page.locator('text=Only admins can manage accounts.').waitFor();
    const headings = await page.locator('.st-card h3').allTextContents();
    assert.ok(!headings.includes('xAI API Key') && !headings.includes('Vultr API Key'), JSON.stringify(headings));
    assert.ok(headings.includes('Change My Password'));

    await page.fill('#stWorkdir', path.join(ctx.server.home, 'bob-svc'));
    await page.click('#stSaveBtn');
    await expectToast(page, 'Settings saved');
    await page.selectOption('#stExtraModel', 'veda-4-responses');
    await page.click('.st-role[data-role="client"]');
    await expectToast(page, 'Node role set to client');

    await row(page, 'bob').locator('text=Rename').click();
    await promptAnswer(page, 'bobby');
    await expectToast(page, 'Renamed "bob" to "bobby"');
    await row(page, 'bobby').waitFor();
    await page.locator('.sf-user', { hasText: 'bobby' }).waitFor();
    assert.deepEqual(await accounts(ctx), { admin: true, bobby: false });
    await page.reload();
    await row(page, 'bobby').waitFor();

    const paths = ctx.requests.map((r) => r.path);
    for (const p of ['/api/auth/accounts', '/api/vultr/key/status', '/api/vultr/key']) assert.ok(!paths.includes(p), p);
    for (const r of ctx.requests.filter((x) => x.body && typeof x.body === 'object')) {
      for (const key of ['xai_api_key', 'api_key']) assert.ok(!(key in r.body), r.path + ' sent ' + key);
    }
    const save = ctx.requests.find((r) => r.path === '/api/settings' && r.body && 'subagents_max_depth' in r.body);
    assert.deepEqual(Object.keys(save.body).sort(), ['apps_db_size_cap_mb', 'model', 'services_workdir_root', 'subagents_max_depth']);
  });
});

test('screenshots: desktop and phone', async () => {
  const relayClients = (route) => route.fulfill({ json: { clients: [{ label: 'edge-1', connected: true }] } });
  for (const [name, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
    await withSettings({ viewport, relayClients }, async (ctx) => {
      const { page } = ctx;
      await ctx.call('POST', '/api/auth/accounts', { username: 'bob', password: 'bob-password', is_admin: false });
      await ctx.call('POST', '/api/settings', { node_role: 'server' });
      await page.reload();
      await row(page, 'bob').waitFor();
      await page.locator('#stVultrState', { hasText: 'Not set' }).waitFor();
      await screenshot(page, 'settings-' + name + '-top');
      await page.selectOption('#settingsModel', 'veda-imagine-image');
      await page.locator('#stRelayClients', { hasText: 'connected' }).waitFor();
      await page.locator('h4', { hasText: 'Image Generation Settings' }).scrollIntoViewIfNeeded();
      await screenshot(page, 'settings-' + name + '-models');
      await page.locator('#stRelayClients').scrollIntoViewIfNeeded();
      await screenshot(page, 'settings-' + name + '-relay');
      await page.locator('#stSaveBtn').scrollIntoViewIfNeeded();
      await screenshot(page, 'settings-' + name + '-bottom');
    });
  }
});
