// The Services view in headless Chromium against the real server: a service
// created in the view, started, its logs opened, stopped and deleted, with
// the process table and the routes agreeing with the cards; type labels,
// state dots, a refused start, planted markup, and the phone layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startServer, launchBrowser, openPage, screenshot, apiCall, createAdmin, signInPage } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const EVIL = '<img src=x onerror="window.__pwned=1">';
const toastSeen = (page, text) => page.locator('.toast', { hasText: text }).first().waitFor();
const card = (page, name) => page.locator('.sv-card').filter({ has: page.getByText(name, { exact: true }) });

// The command lines of running processes that contain `marker`.
function processesWith(marker) {
  return execFileSync('ps', ['-eo', 'args'], { encoding: 'utf8' }).split('\n').filter((l) => l.includes(marker));
}

async function until(what, check) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function withServices({ viewport, allow = [] } = {}, fn) {
  const server = await startServer();
  let page;
  try {
    const token = await createAdmin(server);
    page = await openPage(browser, { viewport, allow });
    const call = (method, r, body) => apiCall(server, method, r, body, token);
    await signInPage(page, server, token, { route: '/services' });
    await fn({ server, page, call });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    page.check();
  } finally {
    if (page) await page.closeAll();
    await server.stop();
  }
}

async function serviceNamed(call, name) {
  const r = await call('GET', '/api/services');
  assert.equal(r.status, 200, r.text);
  return r.json.services.find((s) => s.name === name);
}

test('a service created, started, read, stopped and deleted from the view, checked with ps and the routes', async () => {
  await withServices({}, async ({ page, call }) => {
    await page.getByText('No services yet').waitFor();
    assert.equal(await page.locator('.sv-empty p').innerText(), 'Ask the AI to create a service, or create one manually. ' +
      'Services run background tasks like RSS feeds, bots, and scheduled prompts.');
    await screenshot(page, 'services-empty-desktop');

    await page.getByRole('button', { name: 'New Service' }).click();
    assert.equal(await page.locator('.modal-head').innerText(), 'New Service');
    await page.fill('#kelPromptInput', 'Ticker ' + EVIL);
    await page.click('#kelModalOk');
    await toastSeen(page, 'Service created');
    const name = 'Ticker ' + EVIL;
    const created = await serviceNamed(call, name);
    assert.equal(created.type, 'custom');
    assert.equal(created.status, 'stopped');
    await card(page, name).waitFor();
    assert.equal(await card(page, name).locator('.sv-type').innerText(), 'Custom');
    assert.equal(await card(page, name).locator('.sv-state').innerText(), 'stopped');

    // The agent would give it a program: a shell that prints and then sleeps.
    const marker = 'sleep 4' + String(Date.now()).slice(-6);
    const put = await call('PUT', '/api/services/' + created.id, { type: 'process', description: 'prints ' + EVIL,
      config: { runtime: 'bin', entrypoint: '/bin/sh', args: ['-c', 'echo "hello $GREETING"; exec ' + marker],
        env: { GREETING: EVIL, TOKEN: 'vault:nothing_here' } } });
    assert.equal(put.status, 200, put.text);
    await page.getByTitle('Refresh').click();
    await card(page, name).getByText('prints ' + EVIL, { exact: true }).waitFor();

    // Start: the card turns running, the process exists.
    await card(page, name).getByRole('button', { name: 'Start' }).click();
    await toastSeen(page, 'Service started');
    await card(page, name).getByRole('button', { name: 'Stop' }).waitFor();
    assert.equal(await card(page, name).locator('.sv-state').innerText(), 'running');
    assert.ok((await card(page, name).locator('.sv-dot').getAttribute('class')).includes('sv-dot-run'));
    assert.equal((await serviceNamed(call, name)).live_status, 'running');
    await until('the process', () => processesWith(marker).length === 1);

    // Logs: the program's output among them, as text.
    await until('its output in the log', async () => (await call('GET', '/api/services/' + created.id + '/logs')).json.logs
      .some((l) => String(l.message).includes('hello')));
    await card(page, name).getByRole('button', { name: 'Logs' }).click();
    await page.locator('.sv-logs h3', { hasText: 'Service Logs' }).waitFor();
    const line = page.locator('.sv-log-line').filter({ hasText: 'hello ' + EVIL });
    await line.waitFor();
    assert.equal(await line.locator('.sv-log-level').innerText(), 'INFO');
    assert.equal(await line.locator('.sv-log-level').evaluate((e) => e.style.color), 'rgb(74, 222, 128)');
    assert.match(await line.locator('.sv-log-time').innerText(), /\d{1,2}:\d{2}:\d{2}/);
    // A missing vault entry is a warning.
    const warning = page.locator('.sv-log-line').filter({ hasText: 'vault:nothing_here' });
    assert.equal(await warning.locator('.sv-log-level').innerText(), 'WARN');
    assert.equal(await warning.locator('.sv-log-level').evaluate((e) => e.style.color), 'rgb(251, 191, 36)');
    await screenshot(page, 'services-running-desktop');

    // Stop: the card and the routes say stopped, the process is gone.
    await card(page, name).getByRole('button', { name: 'Stop' }).click();
    await toastSeen(page, 'Service stopped');
    await card(page, name).getByRole('button', { name: 'Start' }).waitFor();
    assert.equal(await card(page, name).locator('.sv-state').innerText(), 'stopped');
    const stopped = await serviceNamed(call, name);
    assert.equal(stopped.status, 'stopped');
    assert.equal(stopped.live_status, 'stopped');
    await until('the process to end', () => processesWith(marker).length === 0);
    await page.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.locator('.sv-logs').count(), 0);

    // Delete: confirmed, then gone from the view and the routes.
    await card(page, name).getByRole('button', { name: 'Delete' }).click();
    assert.equal(await page.locator('.modal-head').innerText(), 'Delete Service');
    assert.equal(await page.locator('.modal-body').innerText(), 'Delete this service?');
    await page.click('#kelModalOk');
    await toastSeen(page, 'Service deleted');
    await page.getByText('No services yet').waitFor();
    assert.equal(await serviceNamed(call, name), undefined);
    assert.equal((await call('GET', '/api/services/' + created.id)).status, 404);
  });
});

test('type labels, state dots, log levels, a refused start and the phone layout', async () => {
  await withServices({ viewport: { width: 390, height: 844 }, allow: [/status of 400/] }, async ({ page, call }) => {
    // type -> label shown
    const types = [['rss_feed', 'RSS Feed'], ['scheduled_prompt', 'Scheduled Prompt'], ['custom_script', 'Script'],
      ['bot', 'Bot'], ['custom', 'Custom'], ['weather_' + EVIL, 'weather_' + EVIL]];
    const ids = {};
    for (const [type] of types) {
      const r = await call('POST', '/api/services', { name: 'svc ' + type, type, description: 'does ' + type });
      assert.equal(r.status, 200, r.text);
      ids[type] = r.json.id;
    }
    await page.getByTitle('Refresh').click();
    for (const [type, label] of types) {
      assert.equal(await card(page, 'svc ' + type).locator('.sv-type').innerText(), label, type);
    }
    // A refused start says why, changes nothing and leaves an error line.
    await card(page, 'svc custom_script').getByRole('button', { name: 'Start' }).click();
    await toastSeen(page, "Failed: Refused to start: custom_script requires 'script' in config");
    assert.equal((await serviceNamed(call, 'svc custom_script')).status, 'stopped');

    // A ticking service: running with a green dot, debug lines, a last run.
    await card(page, 'svc bot').getByRole('button', { name: 'Start' }).click();
    await toastSeen(page, 'Service started');
    await card(page, 'svc bot').getByRole('button', { name: 'Stop' }).waitFor();
    assert.ok((await card(page, 'svc bot').locator('.sv-dot').getAttribute('class')).includes('sv-dot-run'));
    assert.ok((await card(page, 'svc rss_feed').locator('.sv-dot').getAttribute('class')).includes('sv-dot-idle'));
    await card(page, 'svc custom').getByRole('button', { name: 'Logs' }).click();
    await page.getByText('No logs yet').waitFor();
    await screenshot(page, 'services-phone');
    await card(page, 'svc bot').getByRole('button', { name: 'Logs' }).click();
    const tick = page.locator('.sv-log-line').filter({ hasText: 'Service tick (type: bot)' }).first();
    await tick.waitFor();
    assert.equal(await tick.locator('.sv-log-level').innerText(), 'DEBUG');
    assert.equal(await tick.locator('.sv-log-level').evaluate((e) => e.style.color), 'rgba(255, 255, 255, 0.3)');
    await page.getByTitle('Refresh').click();
    await card(page, 'svc bot').locator('.sv-meta', { hasText: /^Last run: \d+s ago$/ }).waitFor();
    await card(page, 'svc custom_script').getByRole('button', { name: 'Logs' }).click();
    const refusal = page.locator('.sv-log-line').filter({ hasText: "requires 'script'" });
    await refusal.waitFor();
    assert.equal(await refusal.locator('.sv-log-level').innerText(), 'ERROR');
    assert.equal(await refusal.locator('.sv-log-level').evaluate((e) => e.style.color), 'rgb(248, 113, 113)');
    await page.locator('#svLogs').scrollIntoViewIfNeeded();
    await screenshot(page, 'services-logs-phone');
    await card(page, 'svc bot').getByRole('button', { name: 'Stop' }).click();
    await toastSeen(page, 'Service stopped');
  });
});
