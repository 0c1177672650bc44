// The Usage view in headless Chromium against the real server, which reads a
// usage file seeded in the test's HOME: the range buttons and their queries,
// the cards, both charts (also for a single day), the newest records and the
// chat's tool log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startFakeXai, launchBrowser, openPage, screenshot, createAdmin, tempDir, signInPage } from './support/harness.mjs';

const RANGES = [
  ['Last Hour', 'hours=1'], ['6 Hours', 'hours=6'], ['12 Hours', 'hours=12'], ['24 Hours', 'hours=24'],
  ['3 Days', 'days=3'], ['Week', 'days=7'], ['2 Weeks', 'days=14'], ['Month', 'days=30'],
  ['3 Months', 'days=90'], ['6 Months', 'days=180'], ['Year', 'days=365'], ['All Time', 'days=0']
];
const HOSTILE_TOOL = 'x<img src=x onerror="window.__usTool=1">';
const HOSTILE_MODEL = 'veda-<img src=x onerror="window.__usPwn=1">-x';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// One record half an hour ago, one on each of the 19 days before (a second
// one on the day before), and one 45 days ago with a hostile model name.
function seedRecords(now) {
  const records = [{ timestamp: now - 1800, model: 'veda-4-fast-reasoning', prompt_tokens: 1234, completion_tokens: 567 }];
  for (let d = 1; d <= 19; d++) {
    records.push({ timestamp: now - d * 86400 - 7200, model: 'veda-4-mini', prompt_tokens: 1000 + d * 10, completion_tokens: 100 + d });
  }
  records.push({ timestamp: now - 86400 - 3 * 3600, model: 'veda-4-mini', prompt_tokens: 7000, completion_tokens: 900 });
  records.push({ timestamp: now - 45 * 86400, model: HOSTILE_MODEL, prompt_tokens: 50000, completion_tokens: 20000 });
  return records;
}

function expected(records, query, now) {
  const [unit, n] = query.split('=');
  const hours = unit === 'hours' ? Number(n) : Number(n) * 24;
  const kept = hours ? records.filter((r) => r.timestamp >= now - hours * 3600) : records;
  const days = new Set(kept.map((r) => new Date(r.timestamp * 1000).toISOString().slice(0, 10)));
  return {
    records: kept,
    input: kept.reduce((s, r) => s + r.prompt_tokens, 0),
    output: kept.reduce((s, r) => s + r.completion_tokens, 0),
    days: [...days].sort()
  };
}

async function withUsage(records, fn, { viewport, env } = {}) {
  const home = tempDir('kelvox-ui-usage-');
  fs.mkdirSync(path.join(home, '.kelvox'), { mode: 0o700 });
  fs.writeFileSync(path.join(home, '.kelvox', 'usage.json'), JSON.stringify(records));
  const server = await startServer({ home, env });
  let page;
  try {
    const token = await createAdmin(server);
    page = await openPage(browser, { viewport });
    const queries = [];
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (u.pathname === '/api/usage/history') queries.push(u.search.slice(1));
    });
    await signInPage(page, server, token, { route: '/usage' });
    await page.locator('#usBody[data-loaded="days=30"]').waitFor();
    await fn(page, queries, server);
    page.check();
  } finally {
    if (page) await page.closeAll();
    await server.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const points = (page, sel) => page.$eval(sel, (p) => p.getAttribute('points').split(' ').map((xy) => xy.split(',').map(Number)));
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent));

test('range buttons send their queries; cards, charts and recent rows follow the records of the range', async () => {
  const now = Math.floor(Date.now() / 1000);
  const records = seedRecords(now);
  await withUsage(records, async (page, queries) => {
    const fmt = (n) => page.evaluate((v) => fmtNum(v), n);
    assert.deepEqual(await texts(page, '.us-range'), RANGES.map((r) => r[0]));
    assert.deepEqual(await texts(page, '.us-range.active'), ['Month']);

    const checkCards = async (query) => {
      const want = expected(records, query, now);
      assert.deepEqual(await texts(page, '.us-card-value'),
        [await fmt(want.input), await fmt(want.output), await fmt(want.input + want.output), String(want.records.length)], query);
      return want;
    };

    // Month (the default): 21 records over 20 UTC days.
    const month = await checkCards('days=30');
    assert.equal(month.days.length, 20);
    const line = await points(page, '#usLineChart .us-line-in');
    assert.equal(line.length, month.days.length);
    assert.deepEqual([line[0][0], line[line.length - 1][0]], [40, 660]);
    // The day with the second record is the highest input and touches the top.
    assert.equal(Math.min(...line.map((p) => p[1])), 40);
    assert.equal((await points(page, '#usLineChart .us-line-out')).length, month.days.length);
    assert.equal(await page.getAttribute('#usLineChart .us-line-out', 'stroke-dasharray'), '4 3');
    // Bars: the last 14 days, labelled with the day of the month; the highest
    // total reaches the top of the drawing.
    const last14 = month.days.slice(-14);
    assert.equal(await page.locator('#usBarChart .us-bar-in').count(), 14);
    assert.equal(await page.locator('#usBarChart .us-bar-out').count(), 14);
    assert.deepEqual((await texts(page, '#usBarChart text')).slice(5), last14.map((d) => String(Number(d.slice(8)))));
    const tops = await page.$$eval('#usBarChart .us-bar-out', (rs) => rs.map((r) => Number(r.getAttribute('y'))));
    assert.equal(Math.min(...tops), 40);
    // Recent: newest first, model cut to three parts with the full id as tooltip.
    const first = await page.$$eval('#usRecent tbody tr:first-child td', (tds) => tds.map((td) => [td.textContent, td.title]));
    assert.deepEqual(first.slice(2), [['veda-4-fast', 'veda-4-fast-reasoning'], ['1,234', ''], ['567', '']]);
    assert.equal(await page.locator('#usRecent tbody tr').count(), 21);
    await screenshot(page, 'usage-desktop');

    // Every button sends its query; the view shows what the server kept.
    for (const [label, query] of RANGES) {
      await page.click('.us-range[data-range="' + query + '"]');
      await page.locator('#usBody[data-loaded="' + query + '"]').waitFor();
      assert.deepEqual(await texts(page, '.us-range.active'), [label]);
      await checkCards(query);
    }
    assert.deepEqual(queries, ['days=30', ...RANGES.map((r) => r[1])]);

    // All Time holds the old record with its hostile model name: shown as text.
    assert.equal(await page.locator('#usRecent tbody tr').count(), 22);
    assert.equal(await page.locator('#usRecent img').count(), 0);
    assert.equal(await page.getAttribute('#usRecent tbody tr:last-child td:nth-child(3)', 'title'), HOSTILE_MODEL);
    assert.equal(await page.evaluate(() => window.__usPwn), undefined);

    // A single day: a flat line across the whole width and one centred bar.
    await page.click('.us-range[data-range="hours=1"]');
    await page.locator('#usBody[data-loaded="hours=1"]').waitFor();
    const flat = await points(page, '#usLineChart .us-line-in');
    assert.deepEqual(flat, [[40, 40], [660, 40]]);
    const flatOut = await points(page, '#usLineChart .us-line-out');
    assert.deepEqual(flatOut.map((p) => p[0]), [40, 660]);
    assert.equal(flatOut[0][1], flatOut[1][1]);
    assert.ok(flatOut[0][1] > 40 && flatOut[0][1] < 160, String(flatOut[0][1]));
    const bar = await page.$eval('#usBarChart .us-bar-in', (r) => ['x', 'width', 'rx'].map((a) => Number(r.getAttribute(a))));
    assert.deepEqual(bar, [338, 24, 2]);
    assert.deepEqual(await texts(page, '#usLineChart text.us-axis'),
      ['0', '309', '617', '926', '1.2k', ...Array(2).fill(expected(records, 'hours=1', now).days[0].slice(5))]);
  });
});

test('no records: empty texts; a chat turn fills the tool log and the usage file the view then shows', async () => {
  const long = 'x'.repeat(200);
  const script = { replies: [
    { turn: { tool_calls: [
      { id: 'c1', name: 'write_file', arguments: JSON.stringify({ path: 'a.txt', content: long }) },
      { id: 'c2', name: HOSTILE_TOOL, arguments: '{}' }
    ], usage: { prompt_tokens: 1500, completion_tokens: 40 } } },
    { turn: { text: 'Done.', usage: { prompt_tokens: 1800, completion_tokens: 60 } } }
  ] };
  const fake = await startFakeXai(script);
  try {
    const env = { XAI_API_KEY: 'test-key', KELVOX_XAI_BASE_URL: fake.url };
    await withUsage([], async (page, queries, server) => {
      assert.equal(await page.textContent('#usBody .us-empty'), 'No usage data yet');
      assert.equal(await page.locator('#usBarChart, #usRecent').count(), 0);
      assert.deepEqual(await texts(page, '.us-card-value'), ['0', '0', '0', '0']);
      assert.equal(await page.textContent('#usToolCount'), '0 calls');
      assert.match(await page.textContent('#usBody'), /No tool calls yet — send a message in agent mode to see tool usage here/);

      await page.click('.nav-link[data-route="/chat"]');
      await page.fill('#chatInput', 'write it');
      await page.press('#chatInput', 'Control+Enter');
      await page.locator('.msg-assistant .md', { hasText: 'Done.' }).waitFor();
      await page.locator('#sendBtn').waitFor();

      // Back on Usage: the tool log of this page, newest first.
      await page.click('.nav-link[data-route="/usage"]');
      assert.equal(await page.textContent('#usToolCount'), '2 calls');
      const rows = await page.$$eval('#usTools .us-tool', (els) => els.map((e) => ({
        name: e.querySelector('.us-tool-name').textContent,
        time: e.querySelector('.us-tool-head .us-muted').textContent,
        status: e.querySelector('.us-status').textContent,
        args: e.querySelector('.us-tool-args').textContent,
        result: e.querySelector('.us-tool-result').textContent
      })));
      assert.deepEqual(rows.map((r) => [r.name, r.status]), [[HOSTILE_TOOL, 'Fail'], ['write_file', 'OK']]);
      for (const r of rows) assert.match(r.time, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/);
      assert.equal(rows[1].args, JSON.stringify({ content: long, path: 'a.txt' }).slice(0, 120) + '...');
      assert.match(rows[0].result, /Unknown tool/);
      assert.equal(await page.locator('#usTools img').count(), 0);
      assert.equal(await page.evaluate(() => window.__usTool), undefined);

      // The data was fetched on first show; choosing a range reloads it and
      // shows the two records the turn appended to the usage file.
      assert.deepEqual(queries, ['days=30']);
      await page.click('.us-range[data-range="days=7"]');
      await page.locator('#usBody[data-loaded="days=7"]').waitFor();
      const onDisk = JSON.parse(fs.readFileSync(path.join(server.home, '.kelvox', 'usage.json'), 'utf8'));
      assert.deepEqual(onDisk.map((r) => [r.prompt_tokens, r.completion_tokens]), [[1500, 40], [1800, 60]]);
      assert.deepEqual(await texts(page, '.us-card-value'), ['3.3k', '100', '3.4k', '2']);
      assert.deepEqual(await points(page, '#usLineChart .us-line-in'), [[40, 40], [660, 40]]);
      await page.locator('#usTools').scrollIntoViewIfNeeded();
      await screenshot(page, 'usage-tools');
    }, { env });
  } finally { await fake.stop(); }
});

test('phone: cards in two columns, charts fit the width', async () => {
  const now = Math.floor(Date.now() / 1000);
  await withUsage(seedRecords(now), async (page) => {
    const width = await page.$eval('#usLineChart', (e) => e.getBoundingClientRect().width);
    assert.ok(width > 250 && width <= 390, String(width));
    assert.equal(await page.$eval('#kelView', (v) => v.scrollWidth <= v.clientWidth), true);
    await screenshot(page, 'usage-phone');
  }, { viewport: { width: 390, height: 844 } });
});
