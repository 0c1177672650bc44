// The Files view in headless Chromium against the real server: the explorer
// tree and its per-folder listings, tabs with line numbers, editing with
// snapshot undo/redo, revert, saving (checked on disk), closing modified
// tabs, failed loads and saves, the explorer root and the narrow-screen tree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, screenshot, createAdmin } from './support/harness.mjs';

const EVIL = '<img src=x onerror=window.__pwned=1>.txt';
const QUOTED = "it's \"odd\".txt";
const SERVER_ERROR = /status of (413|500)/;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

function seed(ws) {
  const put = (rel, text) => {
    fs.mkdirSync(path.dirname(path.join(ws, rel)), { recursive: true });
    fs.writeFileSync(path.join(ws, rel), text);
  };
  put('src/main.c', 'int main() {\n  return 0;\n}\n');
  put('src/lib/util.h', '#pragma once\n');
  put('notes.md', 'hello\n');
  put('long.txt', Array.from({ length: 300 }, (_, i) => 'line ' + (i + 1)).join('\n'));
  put(EVIL, 'evil\n');
  put(QUOTED, 'quoted\n');
}

// A signed-in page on the Files view of a fresh server with the seeded
// workspace. ctx.lists records every folder listed.
async function withFiles({ viewport, touch = false, clock = false, allow = [] } = {}, fn) {
  const server = await startServer();
  let page;
  try {
    seed(server.workspace);
    const token = await createAdmin(server);
    page = await openPage(browser, { viewport, touch, allow });
    await page.addInitScript((t) => {
      localStorage.setItem('kelvox_token', t);
      localStorage.setItem('kelvox_user', 'admin');
      localStorage.setItem('kelvox_is_admin', '1');
    }, token);
    if (clock) await page.clock.install();
    const lists = [];
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (u.pathname === '/api/files/list') lists.push(u.searchParams.get('dir'));
    });
    await page.goto(server.url + '/#/files');
    await page.locator('.fx-row', { hasText: 'notes.md' }).waitFor();
    // Time stands still unless the test moves it.
    if (clock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await fn({ server, page, lists, ws: server.workspace });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    page.check();
  } finally {
    if (page) await page.closeAll();
    await server.stop();
  }
}

const row = (page, name) => page.locator('.fx-row', { has: page.locator('.fx-name', { hasText: name }) }).first();
const tabNames = (page) => page.locator('.fx-tab .fx-tab-name').allInnerTexts();
const text = (page) => page.locator('#fxText');
const onDisk = (ws, rel) => fs.readFileSync(path.join(ws, rel), 'utf8');

async function openFile(page, name) {
  await row(page, name).click();
  await page.locator('#fxText').waitFor();
  await page.waitForFunction((n) => {
    const t = document.querySelector('.fx-tab.active .fx-tab-name');
    return t && t.textContent.startsWith(n);
  }, name.split('/').pop());
}

async function typeAtEnd(page, s) {
  await text(page).focus();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(s);
}

test('the tree lists each folder when first opened; tabs show line numbers; names with markup stay text', async () => {
  await withFiles({}, async ({ page, lists }) => {
    assert.match(await page.locator('.fx-tree-head').textContent(), /^Explorer/);
    assert.equal(await page.locator('#fxRoot').innerText(), 'Workspace root');
    assert.equal(await page.locator('.fx-empty h3').innerText(), 'Select a file to edit');
    assert.equal(await page.locator('.fx-empty p').innerText(), 'Browse the workspace in the file tree on the left');
    // Folders first, then files; the names as plain text.
    assert.deepEqual(await page.locator('#fxTree > .fx-row .fx-name').allInnerTexts(),
      ['src', EVIL, QUOTED, 'long.txt', 'notes.md']);
    assert.equal(await page.locator('#fxTree img').count(), 0);
    assert.deepEqual(lists, ['']);

    // Expanding a folder lists it once, with a spinner while the reply is held back.
    let release;
    const held = new Promise((r) => { release = r; });
    const srcListing = (u) => u.pathname === '/api/files/list' && u.searchParams.get('dir') === 'src';
    await page.route(srcListing, async (route) => { await held; await route.continue(); });
    await row(page, 'src').click();
    await page.locator('#fxTree .fx-loading .spinner').waitFor();
    release();
    await row(page, 'main.c').waitFor();
    await page.unroute(srcListing);
    await row(page, 'lib').click();
    await row(page, 'util.h').waitFor();
    await row(page, 'src').click();
    assert.equal(await row(page, 'main.c').count(), 0);
    await row(page, 'src').click();
    await row(page, 'util.h').waitFor();  // still expanded, from the cache
    assert.deepEqual(lists, ['', 'src', 'src/lib']);

    // Tabs: the last path component, the file highlighted while active,
    // line numbers that follow the text.
    await openFile(page, 'main.c');
    assert.equal(await page.locator('.fx-path').innerText(), 'src/main.c');
    assert.equal(await text(page).inputValue(), 'int main() {\n  return 0;\n}\n');
    assert.equal(await page.locator('#fxGutter').textContent(), '1\n2\n3\n4\n');
    assert.equal(await text(page).getAttribute('spellcheck'), 'false');
    assert.ok(await row(page, 'main.c').evaluate((el) => el.classList.contains('active')));
    await openFile(page, EVIL);
    await openFile(page, QUOTED);
    assert.deepEqual(await tabNames(page), ['main.c', EVIL, QUOTED]);
    assert.equal(await text(page).inputValue(), 'quoted\n');
    assert.equal(await row(page, 'main.c').evaluate((el) => el.classList.contains('active')), false);
    await page.locator('.fx-tab', { hasText: 'main.c' }).click();  // an open tab is reused
    assert.deepEqual(await tabNames(page), ['main.c', EVIL, QUOTED]);
    assert.equal(await text(page).inputValue(), 'int main() {\n  return 0;\n}\n');

    // A long file: the line numbers scroll with the text.
    await openFile(page, 'long.txt');
    assert.equal((await page.locator('#fxGutter').textContent()).split('\n').length - 1, 300);
    await text(page).evaluate((el) => { el.scrollTop = 2000; el.dispatchEvent(new Event('scroll')); });
    await page.waitForFunction(() => document.getElementById('fxGutter').scrollTop > 0);
    const [a, b] = await page.evaluate(() => [document.getElementById('fxText').scrollTop,
      document.getElementById('fxGutter').scrollTop]);
    assert.equal(a, b);
    await text(page).evaluate((el) => { el.scrollTop = 0; el.dispatchEvent(new Event('scroll')); });
    await openFile(page, 'main.c');
    await screenshot(page, 'files-desktop');
  });
});

test('editing: the modified mark, Tab, Revert, Ctrl+S to disk, and closing a modified tab asks first', async () => {
  await withFiles({}, async ({ page, ws }) => {
    await openFile(page, 'notes.md');
    assert.equal(await page.locator('.fx-editor-head .btn', { hasText: 'Revert' }).count(), 0);
    await typeAtEnd(page, 'x');
    assert.deepEqual(await tabNames(page), ['notes.md *']);
    assert.equal(await page.locator('#fxGutter').textContent(), '1\n2\n');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#fxGutter').textContent(), '1\n2\n3\n');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Backspace');
    assert.deepEqual(await tabNames(page), ['notes.md']);  // back to the saved text

    // Revert returns to the saved text; undo then returns to the edit.
    await typeAtEnd(page, 'draft');
    await page.click('.fx-editor-head .btn:has-text("Revert")');
    assert.equal(await text(page).inputValue(), 'hello\n');
    assert.deepEqual(await tabNames(page), ['notes.md']);
    assert.equal(await page.locator('.fx-editor-head .btn', { hasText: 'Revert' }).count(), 0);
    await page.click('#fxUndo');
    assert.equal(await text(page).inputValue(), 'hello\ndraft');
    assert.deepEqual(await tabNames(page), ['notes.md *']);
    await page.click('#fxRedo');
    assert.equal(await text(page).inputValue(), 'hello\n');

    // Tab inserts two spaces; Ctrl+S writes the file.
    await typeAtEnd(page, 'a');
    await page.keyboard.press('Tab');
    await page.keyboard.type('b');
    await page.keyboard.press('Control+s');
    await page.locator('.toast.success', { hasText: 'File saved' }).waitFor();
    assert.equal(onDisk(ws, 'notes.md'), 'hello\na  b');
    assert.deepEqual(await tabNames(page), ['notes.md']);
    await page.click('.fx-editor-head .btn:has-text("Save")');  // the button saves too
    await page.locator('.toast.success').nth(1).waitFor();

    // Closing: an unmodified tab closes at once; a modified one asks.
    await openFile(page, 'long.txt');
    await row(page, 'src').click();
    await openFile(page, 'main.c');
    await page.locator('.fx-tab', { hasText: 'notes.md' }).click();
    await typeAtEnd(page, ' unsaved');
    await screenshot(page, 'files-desktop-modified');
    const close = () => page.locator('.fx-tab.active .fx-tab-close').click();
    await close();
    assert.equal(await page.locator('#kelModal .modal-head').innerText(), 'Unsaved Changes');
    assert.equal(await page.locator('#kelModal .modal-body').innerText(), 'Discard unsaved changes?');
    await page.click('#kelModalCancel');
    assert.deepEqual(await tabNames(page), ['notes.md *', 'long.txt', 'main.c']);
    await close();
    assert.equal(await page.locator('#kelModalOk').innerText(), 'Discard');
    await page.click('#kelModalOk');
    // The tab now at the same place becomes active; the file is untouched.
    assert.deepEqual(await tabNames(page), ['long.txt', 'main.c']);
    assert.equal(await page.locator('.fx-tab.active .fx-tab-name').innerText(), 'long.txt');
    assert.equal(onDisk(ws, 'notes.md'), 'hello\na  b');
    await page.locator('.fx-tab', { hasText: 'main.c' }).click();
    await close();
    assert.equal(await page.locator('#kelModal .modal-box').count(), 0);
    assert.equal(await page.locator('.fx-tab.active .fx-tab-name').innerText(), 'long.txt');
    await close();
    assert.equal(await page.locator('.fx-empty h3').innerText(), 'Select a file to edit');

    // Unsaved edits survive a visit to another view.
    await openFile(page, 'main.c');
    await typeAtEnd(page, '// kept');
    await page.click('.nav-link[data-route="/knowledge"]');
    await page.click('.nav-link[data-route="/files"]');
    assert.match(await text(page).inputValue(), /\/\/ kept$/);
    assert.deepEqual(await tabNames(page), ['main.c *']);
  });
});

test('undo takes a snapshot 500 ms after the last keystroke and keeps at most 25', async () => {
  await withFiles({ clock: true }, async ({ page }) => {
    await openFile(page, 'notes.md');
    const undo = page.locator('#fxUndo');
    const redo = page.locator('#fxRedo');
    assert.ok(await undo.isDisabled());
    assert.ok(await redo.isDisabled());

    // "A", a 300 ms pause, "B": one snapshot 500 ms after the B, not before.
    await typeAtEnd(page, 'A');
    await page.clock.runFor(300);
    await page.keyboard.type('B');
    await page.clock.runFor(499);
    await page.keyboard.type('C');
    await page.clock.runFor(500);
    await page.keyboard.type('D');
    await page.clock.runFor(500);
    const steps = [];
    while (await undo.isEnabled()) {
      await undo.click();
      steps.push(await text(page).inputValue());
    }
    assert.deepEqual(steps, ['hello\nABC', 'hello\n']);
    assert.deepEqual(await tabNames(page), ['notes.md']);
    await redo.click();
    await redo.click();
    assert.equal(await text(page).inputValue(), 'hello\nABCD');
    assert.ok(await redo.isDisabled());
    // Typing after an undo drops the snapshots after it.
    await undo.click();
    await typeAtEnd(page, 'E');
    await page.clock.runFor(500);
    assert.ok(await redo.isDisabled());
    await undo.click();
    assert.equal(await text(page).inputValue(), 'hello\nABC');

    // The opened text and 24 pauses make 25 snapshots; the 26th drops the
    // oldest, the 27th the next one.
    await openFile(page, QUOTED);
    const undoAll = async () => {
      let n = 0;
      while (await undo.isEnabled()) { await undo.click(); n++; }
      const oldest = await text(page).inputValue();
      while (await redo.isEnabled()) await redo.click();
      return [n, oldest];
    };
    for (let i = 1; i <= 26; i++) {
      await typeAtEnd(page, String.fromCharCode(96 + i));
      await page.clock.runFor(500);
      if (i >= 24) assert.deepEqual(await undoAll(), [24, 'quoted\n' + 'ab'.slice(0, i - 24)], 'after pause ' + i);
    }
    assert.equal(await text(page).inputValue(), 'quoted\nabcdefghijklmnopqrstuvwxyz');
  });
});

test('a file that cannot be loaded is never saved; a failed save keeps the tab modified', async () => {
  await withFiles({ allow: [SERVER_ERROR] }, async ({ page, ws }) => {
    fs.writeFileSync(path.join(ws, 'big.log'), 'x'.repeat(1100 * 1024));
    await page.evaluate(() => filesShowAll());  // lists the new file
    await openFile(page, 'big.log');
    assert.equal(await text(page).inputValue(), 'Error loading file');
    assert.ok(await page.locator('.toast.error', { hasText: '1MB' }).count() >= 1);
    assert.equal(await text(page).getAttribute('readonly'), '');
    assert.ok(await page.locator('#fxSave').isDisabled());
    await text(page).focus();
    await page.keyboard.press('Control+s');
    assert.equal(fs.statSync(path.join(ws, 'big.log')).size, 1100 * 1024);

    // The file turns into a folder behind the editor's back: the save fails.
    await openFile(page, 'notes.md');
    await typeAtEnd(page, 'more');
    fs.rmSync(path.join(ws, 'notes.md'));
    fs.mkdirSync(path.join(ws, 'notes.md'));
    await page.keyboard.press('Control+s');
    await page.locator('.toast.error', { hasText: 'failed to open file for writing' }).waitFor();
    assert.deepEqual(await tabNames(page), ['big.log', 'notes.md *']);
    assert.equal(await page.locator('.toast.success').count(), 0);
    assert.ok(fs.statSync(path.join(ws, 'notes.md')).isDirectory());
    fs.rmdirSync(path.join(ws, 'notes.md'));
    await page.click('#fxSave');
    await page.locator('.toast.success', { hasText: 'File saved' }).waitFor();
    assert.equal(onDisk(ws, 'notes.md'), 'hello\nmore');
    assert.deepEqual(await tabNames(page), ['big.log', 'notes.md']);
  });
});

test('an explorer root starts the tree in its folder until "All files"', async () => {
  await withFiles({}, async ({ page, lists }) => {
    await page.click('.nav-link[data-route="/chat"]');
    await page.evaluate(() => filesSetExplorerRoot('src'));
    await page.click('.nav-link[data-route="/files"]');
    await row(page, 'main.c').waitFor();
    assert.deepEqual(await page.locator('#fxTree > .fx-row .fx-name').allInnerTexts(), ['lib', 'main.c']);
    assert.match(await page.locator('#fxRoot').innerText(), /^src\s*All files$/);
    await openFile(page, 'main.c');
    assert.equal(await page.locator('.fx-path').innerText(), 'src/main.c');
    await page.click('#fxRoot .btn');
    await row(page, 'notes.md').waitFor();
    assert.equal(await page.locator('#fxRoot').innerText(), 'Workspace root');
    assert.deepEqual(lists, ['', 'src', '']);

    // Browse reports the folder picked in the browser's picker, or that there is none.
    for (const [picked, message] of [['proj<b>', 'Selected folder: proj<b>'],
      [null, 'Directory browsing is not supported in this browser \u2014 please type the path manually']]) {
      await page.evaluate((p) => { window.showDirectoryPicker = p ? async () => ({ name: p }) : undefined; }, picked);
      await page.click('.fx-tree-head .btn');
      await page.locator('.toast', { hasText: message }).waitFor();
    }
  });
});

// One swipe dispatched in the page (see shell.test.mjs).
async function swipe(page, from, to) {
  await page.evaluate(([from, to]) => {
    const at = (p) => new Touch({ identifier: 1, target: document.body, clientX: p[0], clientY: p[1] });
    const fire = (type, p) => document.body.dispatchEvent(new TouchEvent(type, {
      bubbles: true, cancelable: true, touches: type === 'touchend' ? [] : [at(p)], changedTouches: [at(p)] }));
    fire('touchstart', from);
    fire('touchend', to);
  }, [from, to]);
}

test('at 390x844 the tree is a drawer: the button or an edge swipe opens it, a second swipe opens the menu', async () => {
  await withFiles({ viewport: { width: 390, height: 844 }, touch: true }, async ({ page }) => {
    const treeShown = (open) => page.waitForFunction((o) => {
      const r = document.querySelector('.fx-tree-col').getBoundingClientRect();
      return o ? r.left >= 0 : r.right <= 0;
    }, open);
    const sidebarOpen = () => page.evaluate(() => document.getElementById('kelSidebar').classList.contains('open'));
    await treeShown(false);
    await page.click('.fx-tree-btn');
    await treeShown(true);
    await screenshot(page, 'files-phone-tree');
    await openFile(page, 'notes.md');  // opening a file closes the tree
    await treeShown(false);
    await screenshot(page, 'files-phone');

    await swipe(page, [10, 400], [200, 400]);
    await treeShown(true);
    assert.equal(await sidebarOpen(), false);
    await swipe(page, [300, 400], [100, 400]);
    await treeShown(false);
    await swipe(page, [10, 400], [200, 400]);
    await treeShown(true);
    await swipe(page, [10, 400], [200, 400]);
    await treeShown(false);
    assert.equal(await sidebarOpen(), true);
  });
});
