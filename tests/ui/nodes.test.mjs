// Nodes in the chat view against real routes: instance A lists instance B
// (a second real server whose agent talks to the fake xAI server), and the
// nodes panel, the @ mention and the chat target send chats to B through A.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, startFakeXai, launchBrowser, openPage, apiCall, createAdmin, signInPage, screenshot } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const MODELS = [{ id: 'veda-4-fast-reasoning', name: 'veda-4-fast-reasoning', type: 'chat' }];

async function send(page, text) {
  await page.fill('#chatInput', text);
  await page.press('#chatInput', 'Control+Enter');
}

test('a second real instance: panel, mention and chat target chat with it through this one', async () => {
  const fake = await startFakeXai({ replies: [{ turn: { text: 'pong from B' } }, { turn: { text: 'again from B' } }] });
  let a;
  let b;
  let page;
  try {
    b = await startServer({ env: { XAI_API_KEY: 'b-key', KELVOX_XAI_BASE_URL: fake.url } });
    a = await startServer();
    const token = await createAdmin(a);
    const port = Number(new URL(b.url).port);
    const added = await apiCall(a, 'POST', '/api/nodes', { ip: '127.0.0.1', port, label: 'nodeB' }, token);
    assert.equal(added.status, 200, added.text);
    const id = added.json.node.id;
    for (let i = 0; i < 200; i++) {
      const list = await apiCall(a, 'GET', '/api/nodes', undefined, token);
      if (list.json.nodes[0].status === 'connected') break;
      await sleep(25);
    }

    page = await openPage(browser);
    await page.route('**/api/status', (r) => r.fulfill({ json: { model: 'veda-4-fast-reasoning', has_xai_key: true, workspace: a.workspace, build: 'test' } }));
    await page.route('**/api/models', (r) => r.fulfill({ json: MODELS }));
    await signInPage(page, a, token);
    await page.locator('#chatInput').waitFor();

    // The panel lists B as connected, with its address and version.
    await page.click('#nodesBtn');
    const nodeB = page.locator('.np-node', { hasText: 'nodeB' });
    await nodeB.locator('.np-dot.green, .np-dot.amber').waitFor();
    assert.match(await nodeB.locator('.np-sub').innerText(), new RegExp('^127\\.0\\.0\\.1:' + port + ' \u00b7 \\d+ ms \u00b7 v2\\.3\\.3$'));

    // A mention sends the rest of the text to B; B's agent answers.
    await page.fill('#chatInput', '');
    await page.type('#chatInput', '@node');
    await page.locator('.mention-item', { hasText: 'nodeB' }).click();
    await page.type('#chatInput', 'ping');
    await page.press('#chatInput', 'Control+Enter');
    await page.locator('.msg-assistant .md', { hasText: 'pong from B' }).waitFor();
    await page.locator('#sendBtn').waitFor();
    assert.deepEqual(await page.locator('.msg-who').allInnerTexts(), ['You \u2192 nodeB', 'nodeB']);

    // B as the chat target: a plain message goes there too.
    await nodeB.click();
    await page.locator('#kelChatTarget .tc-text', { hasText: 'nodeB' }).waitFor();
    await send(page, 'once more');
    await page.locator('.msg-assistant .md', { hasText: 'again from B' }).waitFor();
    await page.locator('#sendBtn').waitFor();
    await screenshot(page, 'nodes-chat-with-peer');

    const asked = fake.requests().filter((r) => r.method === 'POST').map((r) => JSON.stringify(r.body));
    assert.equal(asked.length, 2, asked.join('\n'));
    assert.ok(asked[0].includes('ping') && !asked[0].includes('@nodeB'), asked[0]);
    assert.ok(asked[1].includes('once more'), asked[1]);
    assert.ok(id);
    page.check();
  } finally {
    if (page) await page.closeAll();
    if (a) await a.stop();
    if (b) await b.stop();
    await fake.stop();
  }
});
