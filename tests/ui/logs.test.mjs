// The Logs view in headless Chromium against the real server: entries the
// server logged (messages and details with markup shown as text), the
// 3-second refresh only while the view is shown, export and clear; the
// filters, search and expandable rows on a fixed reply.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer, launchBrowser, openPage, screenshot, apiCall, createAdmin, signInPage } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));
const HOSTILE = '<img src=x onerror="window.__lgPwn=1">';

// Runs fn(ctx) on a signed-in page; ctx.logRequests counts GET /api/logs.
async function withLogs({ viewport, reply } = {}, fn) {
  const server = await startServer();
  let page;
  try {
    const token = await createAdmin(server);
    page = await openPage(browser, { viewport });
    if (reply) await page.route(/\/api\/logs\?/, (r) => r.fulfill({ json: reply }));
    const ctx = { server, page, token, logRequests: 0, badQueries: [], call: (m, r, b) => apiCall(server, m, r, b, token) };
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (u.pathname === '/api/logs' && req.method() === 'GET') {
        ctx.logRequests++;
        if (u.search !== '?limit=500') ctx.badQueries.push(u.search);
      }
    });
    await signInPage(page, server, token, { route: '/logs' });
    await page.locator('#lgList[data-loaded="1"]').waitFor();
    await fn(ctx);
    assert.deepEqual(ctx.badQueries, []);
    page.check();
  } finally {
    if (page) await page.closeAll();
    await server.stop();
  }
}

test('server entries show as text, refresh every 3 s only while shown, export and clear', async () => {
  await withLogs({}, async (ctx) => {
    const { page, call, server } = ctx;
    // Entries the server logs itself, with markup in the message and the details.
    assert.equal((await call('POST', '/api/articles', { title: HOSTILE, content: 'x' })).status, 200);
    assert.equal((await apiCall(server, 'POST', '/api/auth/login', { username: '<b>mallory</b>', password: 'wrong-password' })).status, 401);

    // The refresh brings both in without a reload.
    const row = page.locator('.lg-row', { hasText: 'Article created: ' + HOSTILE });
    await row.waitFor({ timeout: 5000 });
    assert.equal(await page.locator('#lgList img, #lgList b').count(), 0);
    const failed = page.locator('.lg-row', { hasText: 'Failed login attempt' });
    await failed.waitFor({ timeout: 5000 });
    assert.deepEqual(await failed.locator('.lg-line span').allTextContents().then((t) => t.slice(1)),
      ['WARN', '[auth]', 'Failed login attempt']);
    assert.match(await failed.locator('.lg-time').textContent(), /^\d{2}:\d{2}:\d{2}\.\d{3}$/);

    // Expanding shows the details as indented JSON and the date line; a
    // refresh keeps it open; a second click closes it.
    await failed.click();
    assert.equal(await failed.locator('.lg-json').textContent(), JSON.stringify({ username: '<b>mallory</b>' }, null, 2));
    assert.match(await failed.locator('.lg-meta').textContent(), /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} · Level: warn · Category: auth$/);
    await sleep(3300);
    assert.equal(await failed.locator('.lg-json').count(), 1);
    await failed.locator('.lg-line').click();
    assert.equal(await failed.locator('.lg-detail').count(), 0);
    assert.equal(await page.evaluate(() => window.__lgPwn), undefined);
    await screenshot(page, 'logs-desktop');

    // Export: the loaded entries as indented JSON in a dated file.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#lgExport')]);
    const today = await page.evaluate(() => { const d = new Date(); return [d.getFullYear(), d.getMonth() + 1, d.getDate()].map((n) => String(n).padStart(2, '0')).join('-'); });
    assert.equal(download.suggestedFilename(), 'kelvox-logs-' + today + '.json');
    const text = fs.readFileSync(await download.path(), 'utf8');
    assert.ok(text.includes('\n  {\n    "'), 'indented');
    const exported = JSON.parse(text);
    assert.ok(Array.isArray(exported));
    assert.deepEqual(exported.map((e) => e.message).reverse(), await texts(page, '#lgList .lg-msg'));
    assert.ok(exported.some((e) => e.message === 'Article created: ' + HOSTILE && e.category === 'knowledge'));
    await page.locator('.toast', { hasText: 'Logs exported' }).waitFor();

    // Shown: about one request per 3 s.
    let base = ctx.logRequests;
    await sleep(6500);
    const shown = ctx.logRequests - base;
    assert.ok(shown >= 2 && shown <= 3, 'requests while shown: ' + shown);

    // Left: none at all; back within a tick: still one timer.
    await page.click('.nav-link[data-route="/usage"]');
    await sleep(300);
    base = ctx.logRequests;
    await sleep(4000);
    assert.equal(ctx.logRequests, base);
    await page.click('.nav-link[data-route="/logs"]');
    await page.locator('#lgList[data-loaded="1"]').waitFor();
    await sleep(1000);
    await page.click('.nav-link[data-route="/chat"]');
    await page.click('.nav-link[data-route="/logs"]');
    await sleep(500);
    base = ctx.logRequests;
    await sleep(6500);
    const again = ctx.logRequests - base;
    assert.ok(again >= 2 && again <= 3, 'requests after coming back: ' + again);

    // Clear asks first; Cancel keeps everything, Clear empties the server's buffer and the list.
    await page.click('#lgClear');
    await page.locator('#kelModalCancel').click();
    assert.notEqual(await page.locator('#lgList .lg-row').count(), 0);
    await page.click('#lgClear');
    await page.locator('#kelModalOk').click();
    await page.locator('#lgList .lg-empty').waitFor();
    assert.equal(await page.textContent('#lgList .lg-empty'), 'No log entries');
    assert.match(await page.textContent('#lgFooter'), /^0 total entries · Showing 0 · Auto-refreshing every 3s$/);
    assert.deepEqual(await texts(page, '.lg-count'), ['0 info', '0 warn', '0 error', '0 debug']);
    const after = (await call('GET', '/api/logs?limit=500')).json;
    assert.ok(!after.entries.some((e) => /Article created|Failed login/.test(e.message)), JSON.stringify(after));
  });
});

const T0 = Date.UTC(2026, 2, 4, 10, 0, 0);
const ENTRIES = [
  // Newest first, as the server sends them.
  { timestamp: T0 + 5000, level: 'info', category: 'auth', message: 'User logged in: admin', details: {} },
  { timestamp: T0 + 4000, level: 'debug', category: 'system', message: 'Tick', details: {} },
  { timestamp: T0 + 3000, level: 'warn', category: 'error', message: 'Model refused the request', details: {} },
  { timestamp: T0 + 2000, level: 'error', category: 'chat', message: 'Chat failed', details: { error: 'boom' } },
  { timestamp: T0 + 1000, level: 'info', category: 'chat', message: 'Chat request started', details: {} }
];

test('filters, search, counters and the time column on a fixed reply', async () => {
  await withLogs({ reply: { entries: ENTRIES, total: 1234 } }, async ({ page }) => {
    const messages = () => texts(page, '#lgList .lg-msg');
    // Oldest at the top.
    assert.deepEqual(await messages(), ENTRIES.map((e) => e.message).reverse());
    assert.deepEqual(await texts(page, '.lg-count'), ['2 info', '1 warn', '1 error', '1 debug']);
    assert.deepEqual(await texts(page, '.lg-filter'), ['All', 'info', 'warn', 'error', 'debug', 'chat', 'auth', 'api',
      'deploy', 'assets', 'knowledge', 'apps', 'services', 'settings', 'system']);
    // Read in one page task: the 3 s refresh may redraw the list between a lookup and a later read.
    const color = (sel) => page.evaluate((s) => getComputedStyle(document.querySelector(s)).color, sel);
    assert.equal(await color('.lg-row:nth-child(2) .lg-level'), 'rgb(248, 113, 113)');
    assert.equal(await color('.lg-row:nth-child(2) .lg-cat'), 'rgb(196, 181, 253)');

    // [filter, search, messages shown or the empty text]
    const CASES = [
      ['error', '', ['Chat failed', 'Model refused the request']],
      ['chat', '', ['Chat request started', 'Chat failed']],
      ['warn', '', ['Model refused the request']],
      ['deploy', '', 'No log entries matching filter "deploy"'],
      ['all', 'LOGGED', ['User logged in: admin']],
      ['all', 'syst', ['Tick']],
      ['chat', 'zzz', 'No log entries matching filter "chat" matching "zzz"'],
      ['all', '', ENTRIES.map((e) => e.message).reverse()]
    ];
    for (const [filter, search, want] of CASES) {
      await page.click('.lg-filter[data-filter="' + filter + '"]');
      await page.fill('#lgSearch', search);
      await page.press('#lgSearch', 'Enter');
      const label = filter + '/' + search;
      if (typeof want === 'string') {
        assert.equal(await page.textContent('#lgList .lg-empty'), want, label);
        continue;
      }
      assert.deepEqual(await messages(), want, label);
      assert.equal(await page.textContent('#lgFooter'), '1234 total entries · Showing ' + want.length + ' · Auto-refreshing every 3s', label);
    }
    // The search applies on Enter only.
    await page.fill('#lgSearch', 'Tick');
    assert.equal((await messages()).length, 5);

    // Time column off and on; an entry without details shows only the date line.
    assert.equal(await page.locator('.lg-time').count(), 5);
    await page.click('#lgShowTime');
    assert.equal(await page.locator('.lg-time').count(), 0);
    await page.click('#lgShowTime');
    await page.click('.lg-row:first-child');
    assert.equal(await page.locator('.lg-row:first-child .lg-json').count(), 0);
    assert.match(await page.textContent('.lg-row:first-child .lg-meta'), /Level: info · Category: chat$/);
  });
});

test('phone: the toolbar wraps, the list fills the screen and stays at its end only when it was there', async () => {
  const many = [];
  for (let k = 60; k > 0; k--) many.push({ timestamp: T0 + k * 1000, level: 'info', category: 'chat', message: 'entry ' + k, details: {} });
  await withLogs({ viewport: { width: 390, height: 844 }, reply: { entries: many, total: 60 } }, async ({ page }) => {
    assert.equal(await page.$eval('#kelView', (v) => v.scrollWidth <= v.clientWidth), true);
    const box = await page.locator('#lgList').boundingBox();
    assert.ok(box.height > 300, String(box.height));
    const gap = () => page.$eval('#lgList', (l) => l.scrollHeight - l.scrollTop - l.clientHeight);
    assert.ok(await gap() <= 1, 'starts at the end');
    // Scrolled up, a refresh leaves the position alone.
    await page.$eval('#lgList', (l) => { l.scrollTop = 0; });
    await page.waitForResponse((r) => r.url().includes('/api/logs?'));
    assert.equal(await page.$eval('#lgList', (l) => l.scrollTop), 0);
    await page.click('.lg-row:nth-child(2)');
    await screenshot(page, 'logs-phone');
  });
});
