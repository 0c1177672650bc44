// Runs that outlive the page: a reload during a run rejoins it and shows
// its end, a second device sees the server's newer copy, and Stop ends a
// slow command. Real server, fake xAI program, headless Chromium.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, startFakeXai, launchBrowser, openPage, screenshot, apiCall, createAdmin, signInPage } from './support/harness.mjs';

const MODELS = [{ id: 'veda-4-fast-reasoning', name: 'veda-4-fast-reasoning', type: 'chat', reasoning: true }];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const shell = (id, command) => ({ id, name: 'run_shell', arguments: JSON.stringify({ command }) });

// A page signed in on a server that talks to the fake xAI program.
async function withRun(script, fn) {
  const fake = await startFakeXai(script);
  let server;
  const pages = [];
  try {
    server = await startServer({ env: { XAI_API_KEY: 'test-key', KELVOX_XAI_BASE_URL: fake.url } });
    const token = await createAdmin(server);
    const open = async (storage = {}, viewport) => {
      // 404s: the nodes list (no such routes yet), a session not saved yet.
      const page = await openPage(browser, { viewport, allow: [/status of 404/] });
      pages.push(page);
      await page.route('**/api/models', (r) => r.fulfill({ json: MODELS }));
      await signInPage(page, server, token, { storage });
      await page.locator('#chatInput').waitFor();
      return page;
    };
    const status = async () => (await apiCall(server, 'GET', '/api/chat/status', undefined, token)).json;
    await fn({ server, fake, open, status, token });
    for (const p of pages) p.check();
  } finally {
    for (const p of pages) await p.closeAll();
    if (server) await server.stop();
    await fake.stop();
  }
}

async function send(page, text) {
  await page.fill('#chatInput', text);
  await page.press('#chatInput', 'Control+Enter');
}

test('a reload during a run rejoins it with Stop and shows its end; another device gets the server copy', async () => {
  const script = { replies: [
    { turn: { tool_calls: [shell('c1', 'sleep 2; echo rested')] } },
    { turn: { text: 'All done after the nap.' } },
    { turn: { tool_calls: [{ id: 'w1', name: 'write_file', arguments: JSON.stringify({ path: 'a.txt', content: 'a\n' }) }] } },
    { turn: { text: ['Second ', 'answer ', 'arrives ', 'slowly.'], pause_ms: 600 } }
  ] };
  await withRun(script, async ({ open, status, server }) => {
    const page = await open();
    await send(page, 'nap please');
    await page.locator('.tool-card.running').waitFor();
    const session = await page.evaluate(() => localStorage.getItem('kel_last_session'));

    // Reload while the command runs: the chat is there, running, with Stop.
    await page.reload();
    await page.locator('#stopBtn').waitFor();
    assert.equal(await page.locator('.chat-empty').count(), 0);
    assert.equal(await page.locator('.msg-user .msg-bubble').first().innerText(), 'nap please');
    await screenshot(page, 'runs-rejoined');
    await page.locator('.md', { hasText: 'All done after the nap.' }).waitFor({ timeout: 20000 });
    await page.locator('#sendBtn').waitFor();
    assert.deepEqual(await page.locator('.tool-card .tc-status').allInnerTexts(), ['Success']);

    // Reload after the first card: the card, then the final answer.
    await send(page, 'write and talk');
    await page.locator('.tool-card.ok').nth(1).waitFor();
    await page.locator('.md', { hasText: 'Second' }).waitFor();
    await page.reload();
    await page.locator('#stopBtn').waitFor();
    assert.equal(await page.locator('.tool-card .tc-name', { hasText: 'write_file' }).count(), 1);
    await page.locator('.md', { hasText: 'Second answer arrives slowly.' }).waitFor({ timeout: 20000 });
    await page.locator('#sendBtn').waitFor();
    assert.deepEqual((await status()).running, []);
    assert.equal(fs.readFileSync(path.join(server.workspace, 'a.txt'), 'utf8'), 'a\n');

    // A second device with a stale copy of the session: the server's newer copy wins.
    const stale = JSON.stringify([{ role: 'user', content: 'nap please' }]);
    const other = await open({ kel_last_session: session, ['kel_msgs_' + session]: stale }, { width: 390, height: 844 });
    await other.locator('.md', { hasText: 'Second answer arrives slowly.' }).waitFor();
    assert.deepEqual(await other.locator('.msg-user .msg-bubble').allInnerTexts(), ['nap please', 'write and talk']);
    await screenshot(other, 'runs-second-device-phone');
  });
});

test('Stop while a tool waits: Stopping… until the session is idle, the open card reads Stopped, the next message goes', async () => {
  const script = { replies: [
    { turn: { tool_calls: [{ id: 'q1', name: 'ask_user', arguments: JSON.stringify({ question: 'Which one?' }) }] } },
    { turn: { text: 'Fresh answer.' } },
    { turn: { tool_calls: [{ id: 'q2', name: 'ask_user', arguments: JSON.stringify({ question: 'And now?' }) }] } }
  ] };
  await withRun(script, async ({ open, status }) => {
    const page = await open();
    // The stop request is held back a moment, so "Stopping…" can be seen.
    await page.route('**/api/chat/stop', async (r) => { await sleep(400); await r.continue(); });
    await send(page, 'ask me');
    await page.locator('.ask-block').waitFor();
    assert.equal(await page.locator('.tool-card .tc-status').innerText(), 'Running...');
    await page.click('#stopBtn');
    await page.locator('#stopBtn', { hasText: 'Stopping\u2026' }).waitFor();
    assert.equal(await page.locator('#stopBtn').isDisabled(), true);
    assert.equal(await page.locator('#streamIndicator').innerText(), 'Stopping\u2026');
    assert.equal(await page.locator('.tool-card .tc-status').innerText(), 'Stopped');
    await page.locator('#sendBtn').waitFor({ timeout: 5000 });
    assert.deepEqual((await status()).running, []);
    assert.equal(await page.locator('.tool-card .tc-status').innerText(), 'Stopped');
    await send(page, 'are you there?');
    await page.locator('.md', { hasText: 'Fresh answer.' }).waitFor({ timeout: 10000 });

    // Stop from a page that rejoined the run after a reload.
    await send(page, 'ask again');
    await page.locator('.ask-block', { hasText: 'And now?' }).waitFor();
    await page.reload();
    await page.locator('#stopBtn', { hasText: 'Stop' }).waitFor();
    await page.click('#stopBtn');
    await page.locator('#sendBtn').waitFor({ timeout: 5000 });
    assert.deepEqual((await status()).running, []);
    assert.deepEqual(await page.locator('.msg-user .msg-bubble').allInnerTexts(), ['ask me', 'are you there?', 'ask again']);
  });
});

// The shell tool honours the run's cancel flag: Stop kills the command's
// process group, so the command never finishes.
test('Stop during a slow command: Stopping…, the card reads Stopped, the command ends, Send returns', async () => {
  const script = { replies: [
    { turn: { tool_calls: [shell('s1', 'sleep 25; echo late > late.txt')] } },
    { turn: { text: 'Fresh answer.' } }
  ] };
  await withRun(script, async ({ open, status, server, fake }) => {
    const page = await open();
    await send(page, 'take a long nap');
    await page.locator('.tool-card.running').waitFor();
    const started = Date.now();
    await page.click('#stopBtn');
    await page.locator('#stopBtn', { hasText: 'Stopping\u2026' }).waitFor();
    assert.equal(await page.locator('.tool-card .tc-status').innerText(), 'Stopped');
    await screenshot(page, 'runs-stopping');
    await page.locator('#sendBtn').waitFor({ timeout: 5000 });
    assert.ok(Date.now() - started < 3000, 'Stop took ' + (Date.now() - started) + ' ms');
    assert.deepEqual(await status(), { busy: false, cancelled: true, running: [] });
    assert.equal(await page.locator('.tool-card .tc-status').innerText(), 'Stopped');
    // The next message is taken at once.
    await send(page, 'are you there?');
    await page.locator('.md', { hasText: 'Fresh answer.' }).waitFor({ timeout: 10000 });
    await sleep(500);
    assert.equal(fs.existsSync(path.join(server.workspace, 'late.txt')), false);
    assert.equal(fake.requests().filter((r) => r.path === '/v1/chat/completions').length, 2);
  });
});
