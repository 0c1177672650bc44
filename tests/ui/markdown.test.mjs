// Markdown and diagram rendering in headless Chromium: the block and inline
// rules, refusal of script and unsafe links, diagrams with pan, zoom and PNG
// export, and a page that still renders when the diagram library is missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer, launchBrowser, openPage, screenshot, apiCall } from './support/harness.mjs';

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  server = await startServer();
  await apiCall(server, 'POST', '/api/auth/accounts', { username: 'admin', password: '' });
});
after(async () => {
  if (server) await server.stop();
  if (browser) await browser.close();
});

async function appPage(options) {
  const page = await openPage(browser, options);
  await page.goto(server.url + '/');
  await page.locator('#app .nav').waitFor();
  return page;
}

// Renders `text` into the view as a message would be, and runs the diagram step.
async function show(page, text) {
  await page.evaluate(async (t) => {
    document.getElementById('kelView').innerHTML = '<div class="md" id="mdTest">' + window.md(t) + '</div>';
    await window.renderMermaidBlocks();
  }, text);
  return page.locator('#mdTest');
}

test('block rules: headings, lists, quotes, rules, tables and code boxes with Copy', async () => {
  const page = await appPage();
  try {
    const box = await show(page, [
      '# One', '#### Four', '##### not a heading', '- a', '* b', '', '1. first', '2. second',
      '> quoted **bold**', '---', '| H1 | H2 |', '|---|---|', '| c1 | `c2` |', '| d1 || d2 |',
      'no separator:', '| A | B |', '| lost | row |', '| kept | row |',
      '```js', 'const x = "<b>";', '```', 'after'
    ].join('\n'));
    const shape = await box.evaluate((el) => Array.from(el.children).map((c) => c.tagName + (c.className ? '.' + c.className : '')));
    assert.deepEqual(shape, ['H1', 'H4', 'P', 'UL', 'OL', 'BLOCKQUOTE', 'HR', 'TABLE', 'P', 'TABLE', 'DIV.code-box', 'P']);
    assert.equal(await box.locator('ul li').count(), 2);
    assert.deepEqual(await box.locator('ol li').allTextContents(), ['first', 'second']);
    assert.equal(await box.locator('blockquote strong').textContent(), 'bold');
    const tables = box.locator('table');
    assert.deepEqual(await tables.nth(0).locator('th').allTextContents(), ['H1', 'H2']);
    assert.deepEqual(await tables.nth(0).locator('tbody tr').evaluateAll((rows) => rows.map((r) => r.textContent)), ['c1c2', 'd1d2']);
    assert.deepEqual(await tables.nth(1).locator('tbody td').allTextContents(), ['kept', 'row']);
    assert.equal(await box.locator('.code-box .code-head span').textContent(), 'js');
    assert.equal(await box.locator('.code-box pre').textContent(), 'const x = "<b>";');
    assert.match(await box.locator('.code-box pre').getAttribute('id'), /^cb[0-9a-z]{6}$/);
    await box.locator('.copy-btn').click();
    await page.locator('.toast', { hasText: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'const x = "<b>";');
    page.check();
  } finally { await page.closeAll(); }
});

test('inline rules: media, links, emphasis, code and mentions', async () => {
  // The media named below do not exist: their 404s are expected.
  const page = await appPage({ allow: [/status of 404/] });
  try {
    const box = await show(page, [
      '![a "quoted" alt](/uploads/pic.png) and ![clip](/uploads/v.MP4)',
      '**b** *i* ~~s~~ `co*de*` [site](https://example.com/a?x=1&y=2) [mail](mailto:a@b.c) [rel](docs/x.md) [top](#t)',
      'hi @alice and @bob.smith!'
    ].join('\n'));
    const img = box.locator('figure img');
    assert.equal(await img.getAttribute('src'), '/uploads/pic.png');
    assert.equal(await img.getAttribute('alt'), 'a "quoted" alt');
    assert.equal(await box.locator('figure figcaption').first().textContent(), 'a "quoted" alt');
    const video = box.locator('figure video');
    assert.equal(await video.getAttribute('src'), '/uploads/v.MP4');
    assert.equal(await video.getAttribute('preload'), 'metadata');
    assert.equal(await video.evaluate((v) => v.controls), true);
    assert.equal(await box.locator('strong').textContent(), 'b');
    assert.deepEqual(await box.locator('em').allTextContents(), ['i']);
    assert.equal(await box.locator('del').textContent(), 's');
    assert.equal(await box.locator('code').textContent(), 'co*de*');
    const links = await box.locator('a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href'), a.target, a.rel]));
    assert.deepEqual(links, [
      ['site', 'https://example.com/a?x=1&y=2', '_blank', 'noopener'], ['mail', 'mailto:a@b.c', '_blank', 'noopener'],
      ['rel', 'docs/x.md', '_blank', 'noopener'], ['top', '#t', '_blank', 'noopener']]);
    assert.deepEqual(await box.locator('.mention').allTextContents(), ['@alice', '@bob.smith!']);

    await img.click();
    await page.locator('#kelLightbox img').waitFor();
    await page.mouse.click(5, 5);
    await page.locator('#kelLightbox').waitFor({ state: 'detached' });
    page.check();
  } finally { await page.closeAll(); }
});

test('model text never injects markup or script, and unsafe targets stay text', async () => {
  const page = await appPage();
  try {
    page.on('dialog', (d) => { page.xss = true; d.dismiss(); });
    const attacks = [
      '<img src=x onerror="window.__xss=1">',
      '<script>window.__xss=2</script>',
      '[click](javascript:window.__xss=3)',
      '[click](JaVaScRiPt:window.__xss=4)',
      '[click]( javascript:window.__xss=5)',
      '[page](data:text/html,<script>alert(1)</script>)',
      '![pic](javascript:window.__xss=6)',
      '![pic](data:text/html;base64,PHNjcmlwdD4=)',
      '[x](vbscript:msgbox)',
      '[q](https://x.test/"onmouseover="window.__xss=7)',
      '![q" onerror="window.__xss=8](/a.png)',
      '`<img src=x onerror=window.__xss=9>`',
      '```', '<svg onload=window.__xss=10>', '```',
      '| <b onclick=x>cell</b> |', '|---|', '| <i>r</i> |',
      '@<img/src=x/onerror=window.__xss=11>'
    ].join('\n');
    const box = await show(page, attacks);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(page.xss, undefined);
    // The only elements are those the renderer makes; the only handlers its own.
    const handlers = await box.evaluate((el) => Array.from(el.querySelectorAll('*')).flatMap((n) =>
      Array.from(n.attributes).filter((a) => /^on/i.test(a.name)).map((a) => n.tagName + ' ' + a.name + '=' + a.value)));
    assert.deepEqual(handlers.filter((h) => !/^(IMG onclick=openLightbox\(this\.src\)|BUTTON onclick=copyCode\('cb[0-9a-z]{6}'\))$/.test(h)), []);
    assert.equal(await box.locator('script, svg, b, i').count(), 0);
    const hrefs = await box.locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs, ['https://x.test/"onmouseover="window.__xss=7']);
    const srcs = await box.locator('img').evaluateAll((is) => is.map((i) => i.getAttribute('src')));
    assert.deepEqual(srcs, ['/a.png']);
    assert.match(await box.textContent(), /\[click\]\(javascript:window\.__xss=3\)/);
    assert.match(await box.textContent(), /\[page\]\(data:text\/html/);
    page.check();
  } finally { await page.closeAll(); }
});

const FLOW = 'graph TD\n  A[Start here] --> B{Is it a long decision label that wraps?}\n  B -->|yes| C[Done]\n  B -->|no| A';

test('diagrams render with clamped pan and zoom and save a real PNG', async () => {
  const page = await appPage();
  try {
    // The library is loaded by the first diagram, not by the page.
    assert.equal(await page.evaluate(() => typeof window.mermaid), 'undefined');
    assert.equal(await page.locator('script[src*="mermaid"]').count(), 0);
    const box = await show(page, 'Before\n```mermaid\n' + FLOW + '\n```\nBetween\n```mermaid\ngraph LR\n  X --> Y');
    const diagrams = box.locator('.mermaid-render');
    assert.equal(await diagrams.count(), 2);  // the second fence is still open
    await diagrams.nth(0).locator('svg').waitFor();
    await diagrams.nth(1).locator('svg').waitFor();
    assert.match(await diagrams.nth(0).getAttribute('id'), /^mm[0-9a-z]{6}$/);
    assert.deepEqual(await box.locator(':scope > p').allTextContents(), ['Before', 'Between']);
    await page.waitForFunction(() => document.querySelector('#mdTest .mermaid-render')._pz);
    const scale = () => diagrams.nth(0).evaluate((el) => el._pz.s);
    const initial = await scale();
    assert.ok(initial > 0 && initial <= 0.92, 'fits at ' + initial);

    await diagrams.nth(0).hover();
    for (let i = 0; i < 40; i++) await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => document.querySelector('#mdTest .mermaid-render')._pz.s === 5);
    for (let i = 0; i < 60; i++) await page.mouse.wheel(0, 100);
    await page.waitForFunction(() => document.querySelector('#mdTest .mermaid-render')._pz.s === 0.15);
    await diagrams.nth(0).locator('.pz-controls button', { hasText: 'Reset' }).click();
    assert.equal(await scale(), initial);
    await diagrams.nth(0).locator('.pz-controls button', { hasText: '+' }).click();
    assert.ok(Math.abs(await scale() - initial * 1.3) < 1e-9);

    // Dragging pans.
    const before = await diagrams.nth(0).evaluate((el) => [el._pz.x, el._pz.y]);
    const r = await diagrams.nth(0).boundingBox();
    await page.mouse.move(r.x + 50, r.y + 200);
    await page.mouse.down();
    await page.mouse.move(r.x + 110, r.y + 230, { steps: 4 });
    await page.mouse.up();
    const moved = await diagrams.nth(0).evaluate((el) => [el._pz.x, el._pz.y]);
    assert.deepEqual([Math.round(moved[0] - before[0]), Math.round(moved[1] - before[1])], [60, 30]);
    await screenshot(page, 'diagram');

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      diagrams.nth(0).locator('.pz-controls button', { hasText: 'Save PNG' }).click()
    ]);
    assert.match(download.suggestedFilename(), /^agent-flow-\d{4}-\d{2}-\d{2}\.png$/);
    const png = fs.readFileSync(await download.path());
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.ok(png.length > 2000, 'PNG of ' + png.length + ' bytes');
    const width = png.readUInt32BE(16);
    assert.ok(width > 200, 'PNG width ' + width);
    await page.locator('.toast', { hasText: 'PNG exported' }).waitFor();
    page.check();
  } finally { await page.closeAll(); }
});

test('a broken diagram shows its error in place and the rest renders', async () => {
  const page = await appPage({ allow: [/[Pp]arse error|Syntax error|Error: /] });
  try {
    const box = await show(page, 'top\n```mermaid\ngraph TD\n  A --> (((\n```\nbottom');
    await box.locator('.mermaid-error').waitFor();
    assert.match(await box.locator('.mermaid-error').textContent(), /^Diagram error: /);
    assert.deepEqual(await box.locator(':scope > p').allTextContents(), ['top', 'bottom']);
    page.check();
  } finally { await page.closeAll(); }
});

test('without the diagram library the message still renders, the diagram as its source', async () => {
  const page = await appPage({ mermaid: false });
  try {
    const box = await show(page, '# Title\n```mermaid\n' + FLOW + '\n```\ntext after');
    assert.equal(await page.evaluate(() => typeof window.mermaid), 'undefined');
    assert.equal(await box.locator('h1').textContent(), 'Title');
    assert.deepEqual(await box.locator(':scope > p').allTextContents(), ['text after']);
    // The diagram shows its source instead of an empty box.
    assert.equal(await box.locator('.mermaid-render pre code').textContent(), FLOW);
    page.check();
  } finally { await page.closeAll(); }
});
