// The Knowledge Base view in headless Chromium against the real server:
// articles seeded through the REST API are listed with their tags, searched,
// opened with their line breaks, and deleted (checked through the routes).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, screenshot, apiCall, createAdmin } from './support/harness.mjs';

const EVIL_TITLE = 'Ownership <img src=x onerror=window.__pwned=1>';
const EVIL_CONTENT = 'Line one\nLine two\n\n<script>window.__pwned=2</script><b>bold?</b>\n    indented\ttab';

// tags: a list, the JSON text of a list, text that is no JSON, none.
const ARTICLES = [
  { title: EVIL_TITLE, summary: 'Borrowing rules <em>explained</em>. '.repeat(12), content: EVIL_CONTENT,
    tags: ['rust', 'memory', '<i>x</i>', 'four', 'five'], source_session: 'sess-<1>' },
  { title: 'Docker networks', summary: 'Bridge and host modes', content: 'bridge\nhost', tags: '["net","ops"]' },
  { title: 'Plain note', summary: '', content: 'no tags here', tags: 'not json [' },
  { title: 'Untagged', content: 'nothing' }
];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

// A fresh server with the articles, and a page signed in as `as` (the
// administrator, or a second account without administrator rights).
async function withKnowledge({ articles = ARTICLES, as = 'admin', viewport, allow = [] } = {}, fn) {
  const server = await startServer();
  let page;
  try {
    const admin = await createAdmin(server);
    const call = (method, route, body) => apiCall(server, method, route, body, admin);
    const ids = {};
    for (const a of articles) {
      const r = await call('POST', '/api/articles', a);
      assert.equal(r.status, 200, r.text);
      ids[a.title] = r.json.id;
    }
    let token = admin;
    if (as !== 'admin') {
      assert.equal((await call('POST', '/api/auth/accounts', { username: as, password: 'viewer-pass' })).status, 200);
      token = (await apiCall(server, 'POST', '/api/auth/login', { username: as, password: 'viewer-pass' })).json.token;
    }
    page = await openPage(browser, { viewport, allow });
    await page.addInitScript(([t, u]) => {
      localStorage.setItem('kelvox_token', t);
      localStorage.setItem('kelvox_user', u);
    }, [token, as]);
    await page.goto(server.url + '/#/knowledge');
    await page.locator('.kb-count', { hasText: 'articles' }).waitFor();
    await fn({ server, page, call, ids });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    page.check();
  } finally {
    if (page) await page.closeAll();
    await server.stop();
  }
}

const cardTitles = (page) => page.locator('.kb-card .kb-card-title').allInnerTexts();
const card = (page, title) => page.locator('.kb-card', { has: page.locator('.kb-card-title', { hasText: title }) });

test('the list shows cards with up to four tags, searches and clears; texts with markup stay text', async () => {
  await withKnowledge({}, async ({ page }) => {
    assert.equal(await page.locator('.view-head h2').innerText(), 'Knowledge Base');
    assert.equal(await page.locator('.kb-count').innerText(), '4 articles');
    assert.deepEqual((await cardTitles(page)).sort(), ['Docker networks', EVIL_TITLE, 'Plain note', 'Untagged'].sort());
    assert.equal(await page.locator('.kb-card img, .kb-card em, .kb-card i').count(), 0);
    const tagsOf = (title) => card(page, title).locator('.kb-tag').allInnerTexts();
    for (const [title, tags] of [[EVIL_TITLE, ['rust', 'memory', '<i>x</i>', 'four']], ['Docker networks', ['net', 'ops']],
      ['Plain note', []], ['Untagged', []]]) {
      assert.deepEqual(await tagsOf(title), tags, title);
    }
    assert.match(await card(page, 'Docker networks').locator('.kb-meta').innerText(), /^(\d+s ago|just now) · by admin$/);
    // The summary is held to three lines.
    const lines = await card(page, EVIL_TITLE).locator('.kb-card-summary').evaluate((el) =>
      Math.round(el.clientHeight / parseFloat(getComputedStyle(el).lineHeight)));
    assert.equal(lines, 3);
    await screenshot(page, 'knowledge-desktop');

    // Enter searches; Clear (only while searching) shows all again.
    assert.equal(await page.locator('.kb-search .btn', { hasText: 'Clear' }).count(), 0);
    await page.fill('#kbSearch', 'bridge');
    await page.press('#kbSearch', 'Enter');
    await page.locator('.kb-count', { hasText: '1 articles' }).waitFor();
    assert.deepEqual(await cardTitles(page), ['Docker networks']);
    await page.fill('#kbSearch', 'no such words');
    await page.click('.kb-search .btn:has-text("Search")');
    await page.locator('.kb-empty').waitFor();
    assert.equal(await page.locator('.kb-empty h3').innerText(), 'No articles yet');
    assert.equal(await page.locator('.kb-empty p').innerText(), 'Ask the AI to research a topic \u2014 articles will appear here.');
    await page.click('.kb-search .btn:has-text("Clear")');
    await page.locator('.kb-count', { hasText: '4 articles' }).waitFor();
    assert.equal(await page.inputValue('#kbSearch'), '');
  });
});

test('an article opens with its line breaks and all tags; delete asks, removes it and reloads the list', async () => {
  await withKnowledge({ allow: [/status of 404/] }, async ({ page, call, ids }) => {
    await card(page, EVIL_TITLE).click();
    await page.locator('.kb-article').waitFor();
    assert.equal(await page.locator('.kb-title').innerText(), EVIL_TITLE);
    assert.match(await page.locator('.kb-article .kb-meta').innerText(), /^(\d+s ago|just now) · by admin · session: sess-<1>$/);
    assert.deepEqual(await page.locator('.kb-article .kb-tag').allInnerTexts(), ARTICLES[0].tags);
    assert.equal(await page.locator('.kb-summary').textContent(), ARTICLES[0].summary);
    const content = page.locator('.kb-content');
    assert.equal(await content.textContent(), EVIL_CONTENT);
    assert.equal(await content.innerText(), EVIL_CONTENT);  // rendered with its breaks and spaces
    assert.equal(await page.locator('.kb-article script, .kb-article b, .kb-article img').count(), 0);
    await screenshot(page, 'knowledge-article');

    await page.click('.kb-article-bar .btn:has-text("Back")');
    await page.locator('.kb-grid').waitFor();
    await card(page, 'Plain note').click();
    await page.locator('.kb-article').waitFor();
    assert.equal(await page.locator('.kb-article .kb-tag').count(), 0);
    assert.equal(await page.locator('.kb-summary').count(), 0);

    await page.click('.kb-article-bar .btn:has-text("Delete")');
    assert.equal(await page.locator('#kelModal .modal-head').innerText(), 'Delete Article');
    assert.equal(await page.locator('#kelModal .modal-body').innerText(), 'Delete this article permanently?');
    await page.click('#kelModalCancel');
    assert.equal((await call('GET', '/api/articles/' + ids['Plain note'])).status, 200);
    await page.click('.kb-article-bar .btn:has-text("Delete")');
    await page.click('#kelModalOk');
    await page.locator('.toast.success', { hasText: 'Article deleted' }).waitFor();
    await page.locator('.kb-count', { hasText: '3 articles' }).waitFor();
    assert.equal((await call('GET', '/api/articles/' + ids['Plain note'])).status, 404);
    assert.equal((await call('GET', '/api/articles')).json.total, 3);

    // An article removed behind the page's back: the toast, and still the list.
    await call('DELETE', '/api/articles/' + ids['Untagged']);
    await card(page, 'Untagged').click();
    await page.locator('.toast.error', { hasText: 'Failed to load article' }).waitFor();
    assert.equal(await page.locator('.kb-article').count(), 0);
    await page.click('.kb-refresh');
    await page.locator('.kb-count', { hasText: '2 articles' }).waitFor();
  });
});

test('a delete the server refuses shows its reason and keeps the article', async () => {
  await withKnowledge({ as: 'viewer', allow: [/status of 403/] }, async ({ page, call, ids }) => {
    await card(page, 'Docker networks').click();
    await page.click('.kb-article-bar .btn:has-text("Delete")');
    await page.click('#kelModalOk');
    await page.locator('.toast.error', { hasText: 'Delete failed: admin access required' }).waitFor();
    assert.equal(await page.locator('.kb-title').innerText(), 'Docker networks');
    assert.equal((await call('GET', '/api/articles/' + ids['Docker networks'])).status, 200);
  });
});

test('no articles: the empty text; at 390x844 the cards and the article fit the screen', async () => {
  await withKnowledge({ articles: [] }, async ({ page }) => {
    assert.equal(await page.locator('.kb-count').innerText(), '0 articles');
    assert.equal(await page.locator('.kb-empty h3').innerText(), 'No articles yet');
  });
  await withKnowledge({ viewport: { width: 390, height: 844 } }, async ({ page }) => {
    const overflow = () => page.evaluate(() => document.getElementById('kelView').scrollWidth >
      document.getElementById('kelView').clientWidth);
    assert.equal(await overflow(), false);
    await screenshot(page, 'knowledge-phone');
    await card(page, EVIL_TITLE).click();
    await page.locator('.kb-article').waitFor();
    assert.equal(await overflow(), false);
    await screenshot(page, 'knowledge-phone-article');
  });
});
