// An app page in headless Chromium against the real server: the page runs in
// the server's sandbox (an opaque origin), loads the generated client script
// and uses its own database and the main database's view through it, with the
// sign-in gate closed. Records what a sandboxed page really sends.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, apiCall, createAdmin, screenshot } from './support/harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const PAGE = `<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>Notes</title>
<script src="/apps/notes/_sdk.js"></script></head>
<body><pre id="out">running</pre>
<script>
(async () => {
  const out = {};
  try {
    out.origin = String(window.origin);
    await kelvox.db.execute('CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, body TEXT)');
    out.insert = await kelvox.db.execute('INSERT INTO notes(body) VALUES(?1)', ['hello <b>world</b>']);
    out.rows = (await kelvox.db.query('SELECT id, body FROM notes')).rows;
    out.schema = await kelvox.db.schema();
    out.mine = await kelvox.main.query('my_app', ['someone-else']);
    try { await kelvox.db.execute("ATTACH DATABASE 'x.db' AS x"); } catch (e) { out.denied = { status: e.status, code: e.body.code }; }
  } catch (e) {
    out.error = String(e && e.message) + ' ' + JSON.stringify(e && e.body);
  }
  document.getElementById('out').textContent = JSON.stringify(out, null, 1);
  window.__result = out;
})();
</script></body></html>`;

test('an app page uses its database through the client script from inside the sandbox', async () => {
  const server = await startServer();
  let page;
  try {
    const admin = await createAdmin(server);
    const created = await apiCall(server, 'POST', '/api/apps', { name: 'Notes' }, admin);
    assert.equal(created.status, 200, created.text);
    assert.equal(created.json.slug, 'notes');
    const saved = await apiCall(server, 'PUT', '/api/apps/' + created.json.id + '/files/index.html',
      { content: PAGE }, admin);
    assert.equal(saved.status, 200, saved.text);

    // The refused ATTACH shows as a failed resource load.
    page = await openPage(browser, { allow: [/status of 403 \(Forbidden\)/] });
    const seen = [];
    page.on('request', async (request) => {
      const url = request.url();
      if (!url.includes('/api/apps/') && !url.endsWith('/_sdk.js')) return;
      const headers = await request.allHeaders();
      seen.push({ method: request.method(), path: new URL(url).pathname, referer: headers.referer, origin: headers.origin });
    });
    const sdkReply = page.waitForResponse((r) => r.url().endsWith('/apps/notes/_sdk.js'));
    await page.goto(server.url + '/apps/notes/');
    const sdk = await sdkReply;
    assert.equal(sdk.status(), 200);
    assert.equal(sdk.headers()['cache-control'], 'no-store');
    await page.waitForFunction(() => window.__result !== undefined);
    const result = await page.evaluate(() => window.__result);
    assert.equal(result.error, undefined, JSON.stringify(result));
    assert.equal(result.origin, 'null', 'the page runs in an opaque origin');
    assert.deepEqual(result.insert, { changes: 1, last_insert_rowid: 1 });
    assert.deepEqual(result.rows, [{ id: 1, body: 'hello <b>world</b>' }]);
    assert.deepEqual(result.schema.tables, [{ name: 'notes', columns: [
      { name: 'id', type: 'INTEGER', notnull: 0, pk: 1 }, { name: 'body', type: 'TEXT', notnull: 0, pk: 0 }] }]);
    assert.equal(result.schema.size_cap_mb, 256);
    assert.equal(result.mine.count, 1);
    assert.equal(result.mine.rows[0].slug, 'notes');
    assert.deepEqual(result.denied, { status: 403, code: 'sandbox_denied' });

    // What the sandboxed page sends with its database calls: "Origin: null"
    // and no Referer at all (Chromium sends none from an opaque origin, even
    // under a Referrer-Policy of unsafe-url). The gate lets the app-facing
    // routes through for it, and the Referer rule passes a request without one.
    const calls = seen.filter((s) => s.path.startsWith('/api/apps/notes/') && s.method !== 'OPTIONS');
    assert.ok(calls.length >= 5, JSON.stringify(seen));
    for (const call of calls) {
      assert.equal(call.origin, 'null', JSON.stringify(call));
      assert.equal(call.referer, undefined, JSON.stringify(call));
    }
    await screenshot(page, 'app-page-notes');
    page.check();
  } finally {
    if (page) await page.closeAll();
    await server.stop();
  }
});
