// The Assets view in headless Chromium against the real server: listing with
// filter, sort, search and folders; upload, rename, new folder, drag-move and
// delete checked on disk and through the routes; the lightbox; the chat's
// media selection; the analysis against the fake xAI server program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { startServer, startFakeXai, launchBrowser, openPage, screenshot, apiCall, createAdmin, tempDir, signInPage } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// A small RGB picture filled by colour(x, y) -> [r, g, b].
function png(width, height, colour) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => { let c = 0xffffffff; for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8); return (c ^ 0xffffffff) >>> 0; };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4); sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(width, 0); head.writeUInt32BE(height, 4);
  head[8] = 8; head[9] = 2;
  const rows = [];
  for (let y = 0; y < height; y++) {
    rows.push(Buffer.from([0]));
    for (let x = 0; x < width; x++) rows.push(Buffer.from(colour(x, y)));
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

const EVIL = '<img src=x onerror=window.__pwned=1>.png';
const EVIL_FOLDER = "it's <u>mix";
const NOW = Math.floor(Date.now() / 1000);
// name -> [content, age in seconds]; the library's top folder.
const FILES = {
  'clip.mp4': [Buffer.alloc(300, 1), 100],
  'notes.md': ['# Notes\n', 200],
  'script.py': ['print(1)\n', 300],
  'big.png': [png(96, 64, (x, y) => [40 + x, 20 + y, 160]), 400],
  [EVIL]: [png(8, 8, () => [200, 60, 60]), 500],
  'sunset.png': [png(48, 32, (x, y) => [250, 120 + y * 3, 40]), 600],
  'trips/inside.png': [png(8, 8, () => [60, 200, 60]), 50],
  'trips/day1/deep.txt': ['deep', 60],
  [EVIL_FOLDER + '/x.txt']: ['x', 70]
};
const META = { 'sunset.png.json': { tags: ['Beach', 'sky'], description: 'Warm sky\nsecond line' } };

const mediaDir = (server) => path.join(server.workspace, 'uploads/kelvox-media');

function seedLibrary(server) {
  const media = mediaDir(server);
  for (const [name, [content, age]] of Object.entries(FILES)) {
    const file = path.join(media, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
    fs.utimesSync(file, NOW - age, NOW - age);
  }
  const metas = path.join(server.workspace, 'uploads/asset-meta');
  fs.mkdirSync(metas, { recursive: true });
  for (const [name, meta] of Object.entries(META)) fs.writeFileSync(path.join(metas, name), JSON.stringify(meta));
}

// Runs fn(ctx) with kelvox (talking to the fake xAI server on `script`), a
// seeded library and a page on `route`. ctx.assetQueries collects the query
// strings of the page's GET /api/assets; ctx.posts every POST path.
async function withAssets({ script = { replies: [] }, viewport, storage = {}, route = '/assets', allow = [] } = {}, fn) {
  const fake = await startFakeXai(script);
  let server;
  let page;
  try {
    server = await startServer({ env: { XAI_API_KEY: 'test-key', KELVOX_XAI_BASE_URL: fake.url } });
    seedLibrary(server);
    const token = await createAdmin(server);
    page = await openPage(browser, { viewport, allow });
    const call = (method, r, body) => apiCall(server, method, r, body, token);
    const ctx = { server, fake, page, call, token, assetQueries: [], posts: [] };
    page.on('request', (req) => {
      const url = new URL(req.url());
      if (req.method() === 'GET' && url.pathname === '/api/assets') ctx.assetQueries.push(url.search);
      if (req.method() === 'POST') ctx.posts.push(url.pathname);
    });
    await signInPage(page, server, token, { route, storage });
    if (route === '/assets') await page.locator('.as-grid').waitFor();
    await fn(ctx);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    page.check();
  } finally {
    if (page) await page.closeAll();
    if (server) await server.stop();
    await fake.stop();
  }
}

const shownNames = (page) => page.locator('.as-asset .as-name').allInnerTexts();
const folderNames = (page) => page.locator('.as-folder .as-name').allInnerTexts();
const card = (page, id) => page.locator('.as-asset[data-id=' + JSON.stringify(id) + ']');
const folderCard = (page, name) => page.locator('.as-folder').filter({ has: page.getByText(name, { exact: true }) });
// Waits until the shown asset names are `names` (in order).
async function namesBecome(page, names) {
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('.as-asset .as-name')]
    .map((e) => e.textContent)) === want, JSON.stringify(names), { timeout: 10000 }).catch(() => {});
  assert.deepEqual(await shownNames(page), names);
}
const toastSeen = (page, text) => page.locator('.toast', { hasText: text }).first().waitFor();

async function listed(ctx, folder = '') {
  const r = await ctx.call('GET', '/api/assets' + (folder ? '?folder=' + encodeURIComponent(folder) : ''));
  assert.equal(r.status, 200, r.text);
  return r.json.map((a) => a.type === 'folder' ? a.path + '/' : a.id).sort();
}

test('browsing: filters, sorts, search, folders with the breadcrumb, names holding HTML shown as text', async () => {
  await withAssets({}, async ({ page, assetQueries }) => {
    const byDate = ['clip.mp4', 'notes.md', 'script.py', 'big.png', EVIL, 'sunset.png'];
    assert.deepEqual(await shownNames(page), byDate);
    assert.deepEqual((await folderNames(page)).sort(), [EVIL_FOLDER, 'trips'].sort());
    assert.equal(await page.locator('.as-asset img[src="x"]').count(), 0);
    // Thumbnails: the image's thumbnail copy, the video itself, an icon with the extension.
    assert.equal(await card(page, 'big.png').locator('img').getAttribute('src'), '/uploads/thumbs/th_big.png');
    assert.equal(await card(page, 'clip.mp4').locator('video').getAttribute('src'), '/uploads/kelvox-media/clip.mp4');
    assert.equal(await card(page, 'script.py').locator('.as-ext').textContent(), 'py');
    // Tags and the description's first line.
    assert.deepEqual(await card(page, 'sunset.png').locator('.as-tag').allInnerTexts(), ['Beach', 'sky']);
    assert.equal(await card(page, 'sunset.png').locator('.as-desc').innerText(), 'Warm sky');
    await screenshot(page, 'assets-desktop');

    // Filters keep the folders; sorting works on what the filter shows.
    const filters = [
      ['Images', ['big.png', EVIL, 'sunset.png']],
      ['Videos', ['clip.mp4']],
      ['Docs', ['notes.md']],
      ['Code', ['script.py']],
      ['All', byDate]
    ];
    for (const [label, names] of filters) {
      await page.click('.as-filter >> text=' + label);
      assert.deepEqual(await shownNames(page), names, label);
      assert.equal(await page.locator('.as-folder').count(), 2, label);
    }
    const sizes = Object.fromEntries(Object.entries(FILES).map(([n, [c]]) => [n, Buffer.byteLength(c)]));
    const sorts = [
      ['name', [...byDate].sort((a, b) => a.localeCompare(b))],
      ['size', [...byDate].sort((a, b) => sizes[b] - sizes[a])],
      ['date', byDate]
    ];
    for (const [key, names] of sorts) {
      await page.selectOption('#asSort', key);
      assert.deepEqual(await shownNames(page), names, key);
    }
    await page.click('.as-filter >> text=Images');
    await page.selectOption('#asSort', 'size');
    assert.deepEqual(await shownNames(page), ['big.png', 'sunset.png', EVIL]);
    await page.click('.as-filter >> text=All');
    await page.selectOption('#asSort', 'date');

    // Search: Enter or the button asks the server; a tag from the meta file matches.
    await page.fill('#asSearch', 'BEACH');
    await page.press('#asSearch', 'Enter');
    await namesBecome(page, ['sunset.png']);
    await page.locator('#asClear').waitFor();
    assert.equal(assetQueries.at(-1), '?q=BEACH');
    await page.fill('#asSearch', 'clip');
    await page.click('.as-bar >> text=Search');
    await namesBecome(page, ['clip.mp4']);
    await page.click('#asClear');
    await namesBecome(page, byDate);
    assert.equal(await page.locator('#asClear').count(), 0);
    assert.equal(await page.inputValue('#asSearch'), '');

    // Folders and the breadcrumb, two levels down and back.
    assert.equal(await page.locator('.as-crumbs').count(), 0);
    await folderCard(page, 'trips').click();
    await namesBecome(page, ['inside.png']);
    assert.deepEqual(await folderNames(page), ['day1']);
    await folderCard(page, 'day1').click();
    await namesBecome(page, ['deep.txt']);
    assert.equal(await page.locator('.as-crumbs').textContent(), 'Assets/trips/day1');
    assert.equal(assetQueries.at(-1), '?folder=trips%2Fday1');
    await page.click('.as-crumbs >> text=trips');
    await namesBecome(page, ['inside.png']);
    await page.click('.as-crumbs >> text=Assets');
    await namesBecome(page, byDate);
    assert.equal(await page.locator('.as-crumbs').count(), 0);

    // A folder whose name holds a quote and markup opens, and its name is text.
    await folderCard(page, EVIL_FOLDER).click();
    await namesBecome(page, ['x.txt']);
    assert.equal(await page.locator('.as-crumb.current').innerText(), EVIL_FOLDER);
    assert.equal(await page.locator('.as-crumbs u').count(), 0);
    assert.equal(assetQueries.at(-1), '?' + new URLSearchParams({ folder: EVIL_FOLDER }));
  });
});

test('organising: upload, rename, new folder, drag-move and delete, checked on disk and through the routes', async () => {
  await withAssets({ allow: [/status of 409/] }, async (ctx) => {
    const { page, server } = ctx;
    const media = mediaDir(server);

    // Upload: stored under a fresh name in the library's top folder.
    const dir = tempDir('kelvox-assets-upload-');
    const photo = path.join(dir, 'photo.png');
    const picture = png(20, 20, () => [30, 30, 220]);
    fs.writeFileSync(photo, picture);
    await page.setInputFiles('#asUploadInput', photo);
    await toastSeen(page, 'Uploaded: photo.png');
    const stored = fs.readdirSync(media).filter((n) => /^upload_img_[0-9a-f]{8}\.png$/.test(n));
    assert.equal(stored.length, 1);
    assert.deepEqual(fs.readFileSync(path.join(media, stored[0])), picture);
    await card(page, stored[0]).waitFor();

    // A file over 50 MiB is refused before any request.
    const huge = path.join(dir, 'huge.mp4');
    fs.writeFileSync(huge, '');
    fs.truncateSync(huge, 50 * 1024 * 1024 + 1);
    const uploadsBefore = ctx.posts.filter((p) => p === '/api/upload').length;
    await page.setInputFiles('#asUploadInput', huge);
    await toastSeen(page, 'File too large (max 50MB)');
    assert.equal(ctx.posts.filter((p) => p === '/api/upload').length, uploadsBefore);
    fs.rmSync(dir, { recursive: true, force: true });

    // Rename: the prompt holds the current name; the file follows on disk.
    await card(page, stored[0]).locator('.as-act[title="Rename"]').click();
    assert.equal(await page.inputValue('#kelPromptInput'), stored[0]);
    assert.equal(await page.locator('.modal-head').innerText(), 'Rename Asset');
    await page.fill('#kelPromptInput', '  renamed.png ');
    await page.press('#kelPromptInput', 'Enter');
    await toastSeen(page, 'Renamed');
    await card(page, 'renamed.png').waitFor();
    assert.ok(fs.existsSync(path.join(media, 'renamed.png')));
    assert.ok(!fs.existsSync(path.join(media, stored[0])));
    // A name that exists is refused and changes nothing.
    await card(page, 'renamed.png').locator('.as-act[title="Rename"]').click();
    await page.fill('#kelPromptInput', 'big.png');
    await page.click('#kelModalOk');
    await toastSeen(page, 'Rename failed: name already exists');
    assert.deepEqual(fs.readFileSync(path.join(media, 'renamed.png')), picture);

    // New folder in the current folder.
    await page.click('.as-bar >> text=New Folder');
    assert.equal(await page.locator('.modal-head').innerText(), 'New Folder');
    await page.fill('#kelPromptInput', 'album');
    await page.click('#kelModalOk');
    await toastSeen(page, 'Folder created');
    await folderCard(page, 'album').waitFor();
    assert.ok(fs.statSync(path.join(media, 'album')).isDirectory());

    // Dragging a card onto a folder moves the file there.
    await card(page, 'renamed.png').dragTo(folderCard(page, 'album'));
    await toastSeen(page, 'Moved');
    await page.waitForFunction(() => !document.querySelector('.as-asset[data-id="renamed.png"]'));
    assert.ok(fs.existsSync(path.join(media, 'album/renamed.png')));
    assert.ok(!fs.existsSync(path.join(media, 'renamed.png')));
    assert.deepEqual(await listed(ctx, 'album'), ['album/renamed.png']);
    await folderCard(page, 'album').click();
    await card(page, 'album/renamed.png').waitFor();
    await page.click('.as-crumbs >> text=Assets');
    await card(page, 'big.png').waitFor();

    // Delete asks first; Cancel keeps the file, Delete removes it.
    await card(page, 'big.png').locator('.as-act[title="Delete"]').click();
    assert.equal(await page.locator('.modal-body').innerText(), 'Delete this asset permanently?');
    await page.click('#kelModalCancel');
    assert.ok(fs.existsSync(path.join(media, 'big.png')));
    await card(page, 'big.png').locator('.as-act[title="Delete"]').click();
    await page.click('#kelModalOk');
    await toastSeen(page, 'Asset deleted');
    await page.waitForFunction(() => !document.querySelector('.as-asset[data-id="big.png"]'));
    assert.ok(!fs.existsSync(path.join(media, 'big.png')));
    assert.ok(!(await listed(ctx)).includes('big.png'));
    assert.deepEqual(await listed(ctx), [EVIL_FOLDER + '/', EVIL, 'album/', 'clip.mp4', 'notes.md', 'script.py',
      'sunset.png', 'trips/'].sort());
  });
});

test('clicks: the lightbox for pictures and videos, a new tab for documents, Shift+click and "Use in chat" fill the chat selection', async () => {
  // A stored chat whose reply holds a picture in context.
  const messages = [{ role: 'user', content: 'draw' },
    { role: 'assistant', content: 'here', media: [{ url: '/uploads/kelvox-media/sunset.png', type: 'image', inContext: true }] }];
  const storage = { kel_last_session: 'demo', kel_msgs_demo: JSON.stringify(messages) };
  // The page asks the server for its copy of "demo", which it does not have (404).
  await withAssets({ storage, route: '/chat', allow: [/status of 404/] }, async ({ page, server }) => {
    // The chat shows the stored picture in its selection; removing it empties the bar.
    await page.locator('#selectedMedia .sm-item').waitFor();
    await page.click('#selectedMedia .sm-x');
    assert.equal(await page.locator('#selectedMedia .sm-item').count(), 0);

    // Loading the library gathers the in-context media of the shown messages again.
    await page.click('.nav-link[data-route="/assets"]');
    await page.locator('.as-grid').waitFor();
    assert.equal(await card(page, 'sunset.png').locator('.as-use').innerText(), 'Selected');

    // Pictures and videos open in the lightbox; a click beside the media closes it.
    await card(page, 'big.png').click();
    assert.equal(await page.locator('#kelLightbox img').getAttribute('src'), '/uploads/kelvox-media/big.png');
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('#kelLightbox').count(), 0);
    await card(page, 'clip.mp4').locator('.as-thumb').click();
    assert.equal(await page.locator('#kelLightbox video').getAttribute('src'), '/uploads/kelvox-media/clip.mp4');
    await page.mouse.click(5, 5);
    // Documents and code open in a new tab.
    const opened = page.context().waitForEvent('request', (r) => r.url() === server.url + '/uploads/kelvox-media/notes.md');
    const [tab] = await Promise.all([page.context().waitForEvent('page'), card(page, 'notes.md').click()]);
    await opened;
    assert.notEqual(tab, page);
    if (!tab.isClosed()) await tab.close();

    // Shift+click on a picture selects it instead of opening the lightbox.
    await card(page, 'big.png').click({ modifiers: ['Shift'] });
    assert.equal(await page.locator('#kelLightbox').count(), 0);
    assert.equal(await card(page, 'big.png').locator('.as-use').innerText(), 'Selected');
    assert.ok(await card(page, 'big.png').evaluate((el) => el.classList.contains('selected')));
    await card(page, 'clip.mp4').locator('.as-use').click();
    assert.equal(await card(page, 'clip.mp4').locator('.as-use').innerText(), 'Selected');
    assert.equal(await page.locator('#kelLightbox').count(), 0);
    await screenshot(page, 'assets-selected');

    const bar = async () => {
      await page.click('.nav-link[data-route="/chat"]');
      await page.locator('#chatInput').waitFor();
      const titles = await page.locator('#selectedMedia .sm-item').evaluateAll((els) => els.map((e) => e.title));
      const count = await page.locator('#selectedMedia .sm-count').innerText();
      await page.click('.nav-link[data-route="/assets"]');
      await page.locator('.as-grid').waitFor();
      return [count, titles];
    };
    const url = (n) => '/uploads/kelvox-media/' + n;
    assert.deepEqual(await bar(), ['3/3 active', [url('sunset.png'), url('big.png'), url('clip.mp4')]]);
    // A second click and a second Shift+click take them out again.
    await card(page, 'clip.mp4').locator('.as-use').click();
    assert.equal(await card(page, 'clip.mp4').locator('.as-use').innerText(), 'Use in chat');
    await card(page, 'big.png').click({ modifiers: ['Shift'] });
    assert.deepEqual(await bar(), ['1/1 active', [url('sunset.png')]]);
    assert.ok(fs.existsSync(path.join(mediaDir(server), 'big.png')));
  });
});

test('"Analyze with AI": the model call, the stored analysis, the dialog, re-analysis and failures', async () => {
  const analysis = { description: 'A violet gradient.\nSoft <b>edges</b>.', tags: ['gradient', '<i>violet</i>', 'calm', 'fourth'] };
  const script = { replies: [
    { turn: { text: '```json\n' + JSON.stringify(analysis) + '\n```' } },
    { turn: { text: '[1, 2]' } },
    { path: '/v1/chat/completions', status: 401, body: { error: 'bad key' } }
  ] };
  await withAssets({ script, allow: [/status of 502/] }, async ({ page, server, fake }) => {
    await card(page, 'big.png').locator('.as-act[title="Analyze with AI"]').click();
    await toastSeen(page, 'Analyzing asset...');
    await toastSeen(page, 'Analysis complete');
    const dialog = page.locator('#kelAsAnalysis');
    await dialog.waitFor();
    assert.equal(await dialog.locator('.as-dialog-head').innerText(), 'AI Analysis');
    assert.equal(await dialog.locator('img').getAttribute('src'), '/uploads/kelvox-media/big.png');
    assert.equal(await dialog.locator('.as-dialog-name').innerText(), 'big.png');
    assert.equal(await dialog.locator('.as-dialog-desc').innerText(), analysis.description);
    assert.deepEqual(await dialog.locator('.as-tag').allInnerTexts(), analysis.tags);
    assert.equal(await dialog.locator('b, i').count(), 0);
    await screenshot(page, 'assets-analysis');

    // The model saw the picture; the analysis is stored and listed.
    const calls = fake.requests().filter((r) => r.path === '/v1/chat/completions');
    assert.equal(calls.length, 1);
    const sent = JSON.parse(calls[0].body).messages[1].content[1].image_url.url;
    assert.equal(sent, 'data:image/png;base64,' + fs.readFileSync(path.join(mediaDir(server), 'big.png')).toString('base64'));
    const meta = JSON.parse(fs.readFileSync(path.join(server.workspace, 'uploads/asset-meta/big.png.json'), 'utf8'));
    assert.deepEqual(meta, analysis);
    // The card shows three tags and the description's first line, which opens the dialog again.
    await page.mouse.click(5, 5);
    assert.equal(await dialog.count(), 0);
    assert.deepEqual(await card(page, 'big.png').locator('.as-tag').allInnerTexts(), analysis.tags.slice(0, 3));
    assert.equal(await card(page, 'big.png').locator('.as-desc').innerText(), 'A violet gradient.');
    await card(page, 'big.png').locator('.as-desc').click();
    await dialog.waitFor();
    assert.equal(await page.locator('#kelLightbox').count(), 0);
    await dialog.locator('text=Close').click();
    assert.equal(await dialog.count(), 0);

    // An answer without a description: done, but nothing to show.
    await card(page, 'notes.md').locator('.as-act[title="Analyze with AI"]').click();
    await toastSeen(page, 'No analysis data yet. Click the brain icon to analyze.');
    assert.equal(await dialog.count(), 0);

    // Re-analyze from the dialog; the model failing keeps the stored analysis.
    await card(page, 'big.png').locator('.as-desc').click();
    await dialog.locator('text=Re-analyze').click();
    await toastSeen(page, 'Analysis failed: API call failed: {"error":"bad key"}');
    assert.equal(fake.requests().filter((r) => r.path === '/v1/chat/completions').length, 3);
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(server.workspace, 'uploads/asset-meta/big.png.json'), 'utf8')),
      analysis);
  });
});

test('phone: two columns, every control reachable, nothing wider than the screen', async () => {
  await withAssets({ viewport: { width: 390, height: 844 } }, async ({ page }) => {
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 390, 'page is ' + width + ' px wide');
    const columns = await page.locator('.as-grid').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
    assert.equal(columns, 2);
    assert.ok(await card(page, 'big.png').locator('.as-act[title="Delete"]').evaluate((el) => getComputedStyle(el.parentNode).opacity === '1'));
    await screenshot(page, 'assets-phone');
    await card(page, 'sunset.png').locator('.as-desc').click();
    await page.locator('#kelAsAnalysis').waitFor();
    await screenshot(page, 'assets-phone-analysis');
  });
});
