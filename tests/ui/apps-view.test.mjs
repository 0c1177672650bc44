// The Apps view in headless Chromium against the real server, with the fake
// xAI server drawing icons: create, open, edit in Files, rename, both ways of
// setting an icon and delete, each checked through the routes and on disk;
// tile colours and letters; the context menu by mouse and by a held touch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startFakeXai, launchBrowser, openPage, screenshot, apiCall, createAdmin, signInPage } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const EVIL = 'Notes <img src=x onerror="window.__pwned=1">';
// An 8x8 green PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGMQ2NmIFTEMLQkAIGhSgfYObeYAAAAASUVORK5CYII=', 'base64');

const toastSeen = (page, text) => page.locator('.toast', { hasText: text }).first().waitFor();
const tile = (page, name) => page.locator('.ap-tile').filter({ has: page.getByText(name, { exact: true }) });
// A right-click at a point of the window, on the tile `index`.
const contextMenuAt = (page, index, x, y) => page.locator('.ap-tile').nth(index).evaluate((el, at) =>
  el.dispatchEvent(new MouseEvent('contextmenu', { clientX: at[0], clientY: at[1], bubbles: true, cancelable: true })), [x, y]);

// Runs fn(ctx) with kelvox talking to the fake xAI server and a signed-in
// page on the Apps view. The image API answers with a PNG that a second fake
// serves.
async function withApps({ viewport, touch = false } = {}, fn) {
  const host = await startFakeXai({ replies: [] });
  let fake;
  let server;
  let page;
  try {
    fake = await startFakeXai({ replies: [{ path: '/v1/images/generations',
      body: { data: [{ url: host.url + '/images/png/icon.png' }] } }] });
    server = await startServer({ env: { XAI_API_KEY: 'test-key', KELVOX_XAI_BASE_URL: fake.url } });
    const token = await createAdmin(server);
    page = await openPage(browser, { viewport, touch });
    const call = (method, r, body) => apiCall(server, method, r, body, token);
    const ctx = { server, fake, page, call, token };
    await signInPage(page, server, token, { route: '/apps' });
    await fn(ctx);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    page.check();
  } finally {
    if (page) await page.closeAll();
    if (server) await server.stop();
    if (fake) await fake.stop();
    await host.stop();
  }
}

async function appsOf(ctx) {
  const r = await ctx.call('GET', '/api/apps');
  assert.equal(r.status, 200, r.text);
  return r.json.apps;
}

async function menuAction(page, name, action) {
  await tile(page, name).click({ button: 'right' });
  await page.locator('#apMenu').getByRole('menuitem', { name: action, exact: true }).click();
  assert.equal(await page.locator('#apMenu').count(), 0);
}

test('an app from creation to deletion through the view, checked through the routes and on disk', async () => {
  await withApps({}, async (ctx) => {
    const { page, server } = ctx;
    await page.getByText('No apps yet').waitFor();
    assert.equal(await page.locator('.ap-empty p').innerText(), 'Ask the AI to create an app, or tap + to create one.');
    await screenshot(page, 'apps-empty-desktop');

    // New App: the name (markup included) is stored and shown as text.
    await page.click('#apNew');
    assert.equal(await page.locator('.modal-head').innerText(), 'New App');
    await page.fill('#kelPromptInput', EVIL);
    await page.click('#kelModalOk');
    await toastSeen(page, 'App created');
    let apps = await appsOf(ctx);
    assert.equal(apps.length, 1);
    const app = apps[0];
    assert.equal(app.name, EVIL);
    await tile(page, EVIL).waitFor();
    assert.equal(await page.locator('.ap-name').innerText(), EVIL);
    assert.equal(await page.locator('.ap-letter').innerText(), 'N');

    // A click opens the app's page in a new tab.
    const [tab] = await Promise.all([page.context().waitForEvent('page'), tile(page, EVIL).click()]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), server.url + '/apps/' + app.slug + '/');
    await tab.close();

    // Edit in Files: exported into the workspace, the Files view focused on it.
    await menuAction(page, EVIL, 'Edit in Files');
    await toastSeen(page, 'Exporting to workspace...');
    await page.locator('.modal-head', { hasText: 'App exported' }).waitFor();
    const folder = 'apps/' + app.slug;
    assert.equal(await page.locator('.modal-body').innerText(),
      'Open Files for this app. Focus the explorer on "' + folder + '" (you can return to the full workspace with "All files")?');
    assert.equal(await page.locator('#kelModalCancel').innerText(), 'Workspace only');
    assert.ok(!(await page.locator('#kelModalOk').getAttribute('class')).includes('btn-danger'));
    await page.click('#kelModalOk');
    await toastSeen(page, 'App files in ' + folder + '/');
    await page.waitForFunction(() => location.hash === '#/files');
    assert.match(await page.locator('#fxRoot').innerText(), new RegExp('^' + folder + '\\s*All files$'));
    await page.locator('.fx-tree', { hasText: 'index.html' }).waitFor();
    const exported = path.join(server.workspace, folder, 'index.html');
    const stored = await ctx.call('GET', '/api/apps/' + app.id + '/files/index.html');
    assert.equal(fs.readFileSync(exported, 'utf8'), stored.json.content);

    // "Workspace only" exports too but leaves the explorer on the whole workspace.
    await page.goto(server.url + '/#/apps');
    await tile(page, EVIL).waitFor();
    await menuAction(page, EVIL, 'Edit in Files');
    await page.locator('.modal-head', { hasText: 'App exported' }).waitFor();
    await page.click('#kelModalCancel');
    await page.waitForFunction(() => location.hash === '#/files');
    assert.equal(await page.locator('#fxRoot').innerText(), 'Workspace root');
    await page.goto(server.url + '/#/apps');

    // Rename: the prompt holds the name; an unchanged name sends nothing.
    await menuAction(page, EVIL, 'Rename');
    assert.equal(await page.inputValue('#kelPromptInput'), EVIL);
    assert.equal(await page.locator('#kelModalOk').innerText(), 'Rename');
    await page.fill('#kelPromptInput', 'Board');
    await page.press('#kelPromptInput', 'Enter');
    await toastSeen(page, 'Renamed');
    await tile(page, 'Board').waitFor();
    assert.equal((await appsOf(ctx))[0].name, 'Board');

    // Manage Icon without images, then with an uploaded one picked.
    await menuAction(page, 'Board', 'Manage Icon');
    assert.equal(await page.locator('.modal-head').innerText(), 'Manage Icon \u2014 Board');
    await page.getByText('No image assets yet. Upload images on the Assets page, or generate with AI above.').waitFor();
    await page.click('#kelModalCancel');
    assert.equal(await page.locator('#kelModal').innerHTML(), '');

    const form = new FormData();
    form.append('file', new Blob([PNG], { type: 'image/png' }), 'logo.png');
    const up = await fetch(server.url + '/api/upload', { method: 'POST', body: form, headers: { Authorization: 'Bearer ' + ctx.token } });
    assert.equal(up.status, 200, await up.text());
    const assets = (await ctx.call('GET', '/api/assets')).json.filter((a) => a.type === 'image');
    assert.equal(assets.length, 1);

    await menuAction(page, 'Board', 'Manage Icon');
    await page.locator('.ap-thumb').waitFor();
    await screenshot(page, 'apps-icon-dialog-desktop');
    await page.click('.ap-thumb');
    await toastSeen(page, 'Icon updated!');
    await page.waitForFunction(() => !!document.querySelector('.ap-tile img.ap-icon'));
    apps = await appsOf(ctx);
    assert.equal(apps[0].icon_url, assets[0].url);
    assert.equal(await page.locator('.ap-tile img').getAttribute('src'),
      assets[0].url + '?v=' + encodeURIComponent(apps[0].updated_at));
    assert.ok(await page.locator('.ap-tile img').evaluate((img) => img.complete && img.naturalWidth === 8));

    // Generate with AI: the prompt's default, the request sent, the file kept.
    await menuAction(page, 'Board', 'Manage Icon');
    await page.click('#apGenIcon');
    assert.equal(await page.locator('.modal-head').innerText(), 'Generate App Icon');
    assert.equal(await page.inputValue('#kelPromptInput'), 'A modern minimalist app icon for Board');
    await page.click('#kelModalOk');
    await toastSeen(page, 'Generating icon...');
    await toastSeen(page, 'Icon set!');
    const iconUrl = '/uploads/kelvox-media/icon_' + app.id + '.png';
    await page.waitForFunction((u) => (document.querySelector('.ap-tile img') || {}).src?.includes(u), iconUrl);
    apps = await appsOf(ctx);
    assert.equal(apps[0].icon_url, iconUrl);
    const drawn = fs.readFileSync(path.join(server.workspace, iconUrl));
    assert.equal(drawn.subarray(1, 4).toString(), 'PNG');
    await page.waitForFunction(() => document.querySelector('.ap-tile img').naturalWidth > 0);
    const sent = ctx.fake.requests().filter((r) => r.path === '/v1/images/generations');
    assert.equal(sent.length, 1);
    assert.equal(JSON.parse(sent[0].body).prompt, 'A modern minimalist app icon for Board');
    await screenshot(page, 'apps-icon-desktop');

    // Delete: confirmed, gone from the routes, its files with it.
    await menuAction(page, 'Board', 'Delete');
    assert.equal(await page.locator('.modal-head').innerText(), 'Delete App');
    assert.equal(await page.locator('.modal-body').innerText(), 'Delete this app and all its files?');
    await page.click('#kelModalOk');
    await toastSeen(page, 'App deleted');
    await page.getByText('No apps yet').waitFor();
    assert.deepEqual(await appsOf(ctx), []);
    assert.equal((await ctx.call('GET', '/api/apps/' + app.id + '/files/index.html')).status, 404);
  });
});

test('tile colours and letters, and the context menu kept inside the window', async () => {
  await withApps({}, async (ctx) => {
    const { page } = ctx;
    // Name -> [letter, colour]; equal names share a colour; the long name's
    // hash leaves the 32-bit range, the rocket's turns negative.
    const cases = [
      ['Twin', 'T', '#dc2626'],
      ['zeta', 'Z', '#dc2626'],
      ['Board', 'B', '#059669'],
      ['a much longer application name that overflows 32 bits', 'A', '#6d28d9'],
      ['\u{1F680} Rocket', '\u{1F680}', '#d97706']
    ];
    for (const [name] of cases) assert.equal((await ctx.call('POST', '/api/apps', { name })).status, 200);
    const twin = await ctx.call('POST', '/api/apps', { name: 'Twin', slug: 'twin-2' });
    assert.equal(twin.status, 200, twin.text);
    // A nameless app shows "A" on the first palette colour.
    const unnamed = await ctx.call('POST', '/api/apps', { name: 'x', slug: 'unnamed' });
    assert.equal((await ctx.call('PUT', '/api/apps/' + unnamed.json.id, { name: '' })).status, 200);
    cases.push(['', 'A', '#7c3aed']);

    await page.reload();
    await page.locator('.ap-tile').nth(6).waitFor();
    const shown = await page.locator('.ap-tile').evaluateAll((tiles) => tiles.map((t) => {
      const letter = t.querySelector('.ap-letter');
      return [t.querySelector('.ap-name').textContent, letter.textContent, letter.style.background];
    }));
    const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ');
    for (const [name, letter, colour] of cases) {
      const matches = shown.filter((s) => s[0] === name);
      assert.equal(matches.length, name === 'Twin' ? 2 : 1, name);
      for (const m of matches) {
        assert.equal(m[1], letter, name);
        assert.equal(m[2], 'linear-gradient(135deg, rgb(' + rgb(colour) + '), rgba(' + rgb(colour) + ', 0.6))', name);
      }
    }
    await screenshot(page, 'apps-tiles-desktop');

    // Right-click near the bottom right corner: the menu stays inside.
    await contextMenuAt(page, 0, 1270, 790);
    const menu = page.locator('#apMenu');
    assert.deepEqual(await menu.getByRole('menuitem').allInnerTexts(),
      ['Open', 'Edit in Files', 'Rename', 'Manage Icon', 'Delete']);
    assert.equal(await menu.locator('.ap-menu-sep').count(), 2);
    const box = await menu.boundingBox();
    assert.equal(box.x, 1280 - 190);
    assert.equal(Math.round(box.y), Math.round(800 - box.height - 10));
    await screenshot(page, 'apps-menu-desktop');
    // The next click elsewhere closes it without acting.
    await page.click('.ap-head .ap-count');
    assert.equal(await menu.count(), 0);
    assert.equal(await page.locator('.modal-backdrop').count(), 0);
  });
});

test('phone: the drawer, and a held touch opening the menu without opening the app', async () => {
  await withApps({ viewport: { width: 390, height: 844 }, touch: true }, async (ctx) => {
    const { page } = ctx;
    await page.getByText('No apps yet').waitFor();
    await screenshot(page, 'apps-empty-phone');
    for (const name of ['Notes', 'Board', 'Weather station', EVIL]) await ctx.call('POST', '/api/apps', { name });
    await page.reload();
    await tile(page, 'Weather station').waitFor();
    await screenshot(page, 'apps-tiles-phone');

    const opened = [];
    page.context().on('page', (p) => opened.push(p.url()));
    const target = await tile(page, 'Board').boundingBox();
    const x = target.x + target.width / 2;
    const y = target.y + target.height / 2;
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    await page.locator('#apMenu').waitFor();
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await screenshot(page, 'apps-menu-phone');
    const box = await page.locator('#apMenu').boundingBox();
    assert.ok(box.x + 190 <= 390 && box.y + box.height <= 844 - 10, JSON.stringify(box));

    // A short tap on an item runs it; the menu closes.
    await page.locator('#apMenu').getByRole('menuitem', { name: 'Rename' }).tap();
    assert.equal(await page.inputValue('#kelPromptInput'), 'Board');
    await page.click('#kelModalCancel');
    assert.equal(await page.locator('#apMenu').count(), 0);
    assert.deepEqual(opened, []);

    // A touch outside closes a menu.
    await contextMenuAt(page, 0, 40, 200);
    await page.locator('#apMenu').waitFor();
    await page.touchscreen.tap(200, 700);
    assert.equal(await page.locator('#apMenu').count(), 0);
    assert.deepEqual(opened, []);
  });
});
