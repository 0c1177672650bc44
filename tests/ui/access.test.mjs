// The page for everyone, against the real server: a keyboard-only walk
// (sign-in, a reopened chat as it looked live, tool cards, History, a
// confirm, Escape, the file tree), names on every field, toasts that let
// clicks through, and readable secondary text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, screenshot, createAdmin } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// A saved chat as the agent leaves it: reasoning, a shell command, an edit
// with its diff, and the answer, spread over three stored assistant messages.
function writeChat(home, name) {
  const diff = '--- a.txt\n+++ a.txt\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n';
  const messages = [
    { role: 'user', content: 'fix the file' },
    { role: 'assistant', content: '', reasoning_content: 'First look at it.',
      tool_calls: [{ id: 'c1', name: 'run_shell', arguments: JSON.stringify({ command: 'cat a.txt' }) }] },
    { role: 'tool', tool_call_id: 'c1', content: JSON.stringify({ exit_code: 0, stdout: 'one\ntwo <b>x</b>\nthree\n' }) },
    { role: 'assistant', content: '', reasoning_content: 'Now edit line two.',
      tool_calls: [{ id: 'c2', name: 'edit_file', arguments: JSON.stringify({ path: 'a.txt', edits: [] }) }] },
    { role: 'tool', tool_call_id: 'c2', content: JSON.stringify({ edits_applied: 1, path: 'a.txt', status: 'ok', diff }) },
    { role: 'assistant', content: 'Line two is now upper case.' }
  ];
  const dir = path.join(home, '.kelvox', 'sessions', name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'session.json'), JSON.stringify({ mode: 'Agent', messages }, null, 2));
}

// Presses Tab until an element matching `selector` (and holding `text`)
// has the focus; fails when none ever does.
async function tabTo(page, selector, text = '', max = 80) {
  for (let i = 0; i < max; i++) {
    const there = await page.evaluate(([s, t]) => {
      const el = document.activeElement;
      return !!el && el.matches(s) && el.textContent.includes(t);
    }, [selector, text]);
    if (there) return;
    await page.keyboard.press('Tab');
  }
  throw new Error('Tab never reached ' + selector + ' ' + text);
}

// Fields on the page without a name a screen reader could say.
async function unnamedFields(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('input, select, textarea')).filter((el) => {
    if (el.type === 'hidden' || el.type === 'file' || !el.offsetParent) return false;
    if (el.getAttribute('aria-label') || el.closest('label')) return false;
    return !(el.id && document.querySelector('label[for="' + CSS.escape(el.id) + '"]'));
  }).map((el) => el.outerHTML.slice(0, 80)));
}

test('a keyboard-only walk: sign-in, a reopened chat as it looked live, cards, History, confirm, Escape, files', async () => {
  const server = await startServer();
  // 401: the wrong password on purpose; 404: the nodes list.
  const page = await openPage(browser, { allow: [/status of 40[14]/] });
  try {
    await createAdmin(server, 'admin', 'correct-horse');
    writeChat(server.home, 'walked');
    fs.writeFileSync(path.join(server.workspace, 'a.txt'), 'one\nTWO\nthree\n');
    await page.goto(server.url + '/');
    await page.evaluate(() => localStorage.setItem('kel_last_session', 'walked'));
    await page.reload();

    // Sign-in: a stale error goes when the form is sent again.
    await page.locator('#loginUserInput:focus').waitFor();
    await page.keyboard.type('admin');
    await page.keyboard.press('Enter');
    await page.keyboard.type('wrong-password');
    await page.keyboard.press('Enter');
    await page.locator('#loginError', { hasText: /./ }).waitFor();
    await page.fill('#loginKeyInput', '');
    await page.keyboard.type('correct-horse');
    await page.keyboard.press('Enter');
    await page.locator('#chatInput').waitFor();
    assert.equal(await page.textContent('#loginError'), '');

    // The reopened chat is one reply: both reasonings, both cards, the answer.
    await page.locator('.md', { hasText: 'Line two is now upper case.' }).waitFor();
    assert.deepEqual(await page.locator('.msg-who').allInnerTexts(), ['You', 'Agent']);
    assert.deepEqual(await page.locator('.thinking summary').allInnerTexts(),
      ['Reasoning (17 chars)', 'Reasoning (18 chars)']);
    assert.deepEqual(await page.locator('.tool-card .tc-name').allInnerTexts(), ['run_shell', 'edit_file']);
    assert.equal(await page.locator('.msg-who').first().evaluate((el) => getComputedStyle(el).color), 'rgba(255, 255, 255, 0.5)');

    // Tool cards open from the keyboard; the shell card shows its output as text.
    await tabTo(page, '.tc-head', 'run_shell');
    await page.keyboard.press('Enter');
    const shell = page.locator('.tool-card').first();
    await shell.locator('.tc-stdout').waitFor();
    assert.equal(await shell.locator('.tc-stdout').textContent(), 'one\ntwo <b>x</b>\nthree\n');
    assert.equal(await shell.locator('.exit-badge').innerText(), 'exit 0');
    await tabTo(page, '.tc-head', 'edit_file');
    await page.keyboard.press(' ');
    const edit = page.locator('.tool-card').nth(1);
    assert.deepEqual(await edit.locator('.tc-diff div').allInnerTexts(),
      ['--- a.txt', '+++ a.txt', '@@ -1,3 +1,3 @@', ' one', '-two', '+TWO', ' three']);
    await screenshot(page, 'access-reopened-chat');

    // History: open, reach a row, Escape closes the popover; Enter on a row opens that chat.
    await tabTo(page, '#historyBtn');
    await page.keyboard.press('Enter');
    await tabTo(page, '.session-main');
    await screenshot(page, 'access-history-focus');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#pop-history').isVisible(), false);
    await page.evaluate(() => window.newChat());
    assert.equal(await page.locator('.msg').count(), 0);
    await tabTo(page, '#historyBtn');
    await page.keyboard.press('Enter');
    await tabTo(page, '.session-main', 'walked');
    await page.keyboard.press('Enter');
    await page.locator('.md', { hasText: 'Line two is now upper case.' }).waitFor();

    // A confirm takes the focus (Cancel, as it would delete) and Escape cancels it.
    await page.click('#historyBtn');
    await page.locator('.session-row button[title="Delete"]').first().focus();
    await page.keyboard.press('Enter');
    await page.locator('#kelModalCancel:focus').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#kelModalBackdrop').waitFor({ state: 'detached' });
    assert.ok(fs.existsSync(path.join(server.home, '.kelvox', 'sessions', 'walked', 'session.json')));

    // The lightbox has a close button and Escape closes it.
    await page.evaluate(() => window.openLightbox('/nothing.png'));
    assert.equal(await page.locator('#kelLightbox button[aria-label="Close"]').count(), 1);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#kelLightbox').count(), 0);

    // Files: a tree row opens with Enter.
    await page.goto(server.url + '/#/files');
    await tabTo(page, '.fx-row.fx-file[title$="a.txt"]');
    await page.keyboard.press('Enter');
    await page.locator('#fxText').waitFor();
    assert.equal(await page.inputValue('#fxText'), 'one\nTWO\nthree\n');

    // Every field of these views has a name.
    for (const route of ['/chat', '/files', '/assets', '/tools', '/system', '/logs', '/settings']) {
      await page.goto(server.url + '/#' + route);
      await page.waitForTimeout(400);
      assert.deepEqual(await unnamedFields(page), [], route);
    }
    page.check();
  } finally {
    await page.closeAll();
    await server.stop();
  }
});

test('toasts sit above the input row and let clicks through; secondary text is readable', async () => {
  const server = await startServer();
  try {
    await createAdmin(server, 'admin', '');
    for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      const page = await openPage(browser, { viewport, allow: [/status of 404/] });
      try {
        await page.goto(server.url + '/');
        await page.locator('#sendBtn').waitFor();
        await page.evaluate(() => { for (let i = 0; i < 3; i++) window.toast('A long notice number ' + i + ' that wraps a little', 'warning'); });
        await page.locator('.toast').first().waitFor();
        await screenshot(page, 'access-toasts-' + viewport.width);
        const send = await page.locator('#sendBtn').boundingBox();
        const input = await page.locator('.input-row').boundingBox();
        for (const box of await page.locator('.toast').evaluateAll((ts) => ts.map((t) => t.getBoundingClientRect().toJSON()))) {
          assert.ok(box.bottom <= input.y + 1, 'a toast covers the input row: ' + JSON.stringify(box));
        }
        const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y).id, { x: send.x + send.width / 2, y: send.y + send.height / 2 });
        assert.equal(hit, 'sendBtn');
        assert.equal(await page.locator('.toast').first().evaluate((t) => getComputedStyle(t).pointerEvents), 'none');
        // Text meant to be read uses the secondary colour, not the faint one.
        const colours = await page.evaluate(() => ['.sf-muted', '#kelBuild'].map((s) => {
          const el = document.querySelector(s);
          return el ? getComputedStyle(el).color : s + ' missing';
        }));
        assert.deepEqual(colours, ['rgba(255, 255, 255, 0.5)', 'rgba(255, 255, 255, 0.5)']);
        page.check();
      } finally { await page.closeAll(); }
    }
  } finally {
    await server.stop();
  }
});
