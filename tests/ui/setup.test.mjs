// First run from another machine: the browser reaches the server by a name
// that is not local (a resolver rule maps it to loopback), as a remote
// visitor would. Without the banner's one-time link the page says what to
// do; with it, the first account is created with a password only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, screenshot, apiCall } from './support/harness.mjs';

const REMOTE_NAME = 'kelvox-remote.test';
let browser;
before(async () => { browser = await launchBrowser({ args: ['--host-resolver-rules=MAP ' + REMOTE_NAME + ' 127.0.0.1'] }); });
after(async () => { if (browser) await browser.close(); });

async function remotePage(server, viewport) {
  // The gate's 403s of this visitor, and the nodes list's 404 once in, are expected.
  const page = await openPage(browser, { viewport, allow: [/status of 40[34]/] });
  await page.route(new RegExp('^http://' + REMOTE_NAME.replace(/\./g, '\\.') + ':'), (r) => r.continue());
  page.remote = 'http://' + REMOTE_NAME + ':' + new URL(server.url).port;
  return page;
}

test('a remote first visit: what to do without the link, a password-only account with it', async () => {
  const server = await startServer();
  let page;
  try {
    const link = /http:\/\/\S+:(\d+)\/\?setup=([0-9a-f]+)/.exec(server.output());
    assert.ok(link, 'no setup link in the banner:\n' + server.output());
    const token = link[2];
    page = await remotePage(server);

    // No link, or a wrong one: the plain road, no form, no open-access hint.
    for (const query of ['', '?setup=0123']) {
      await page.goto(page.remote + '/' + query);
      const notice = page.locator('#setupNotice');
      await notice.waitFor();
      const text = await notice.innerText();
      for (const part of ['setup link', 'own machine', 'kelvox --set-master-key']) assert.ok(text.includes(part), text);
      assert.equal(text.includes('not valid'), query !== '');
      assert.equal(await page.locator('#setupForm').isVisible(), false);
      assert.equal(await page.getByText('open access').isVisible(), false);
    }
    await screenshot(page, 'setup-remote-no-link');

    // With the link: the form, and a password is required.
    await page.goto(page.remote + '/?setup=' + token);
    await page.locator('#setupForm').waitFor();
    assert.equal(await page.locator('#setupNotice').isVisible(), false);
    assert.doesNotMatch(await page.locator('#setupHint').innerText(), /open access/);
    await page.locator('#setupForm').getByLabel('Username').fill('ann');
    await page.getByRole('button', { name: 'Create Account' }).click();
    assert.equal(await page.locator('#setupError').innerText(), 'A password is required when setting up from another machine');
    await screenshot(page, 'setup-remote-link');
    await page.locator('#setupForm').getByLabel('Password').fill('remote-secret-1');
    await page.locator('#setupForm').getByLabel('Password').press('Enter');
    await page.locator('#chatInput').waitFor();
    assert.equal(new URL(page.url()).search, '');
    const status = await apiCall(server, 'GET', '/api/auth/status');
    assert.equal(status.json.requires_login, true);
    page.check();
  } finally {
    if (page) await page.closeAll();
    await server.stop();
  }
});

test('a remote visit to a server set up locally without a password: the gate is named, not a missing key', async () => {
  const server = await startServer();
  let page;
  try {
    const created = await apiCall(server, 'POST', '/api/auth/accounts', { username: 'local', password: '' });
    assert.equal(created.status, 200, created.text);
    page = await remotePage(server, { width: 390, height: 844 });
    await page.goto(page.remote + '/');
    const notice = page.locator('#setupNotice');
    await notice.waitFor();
    assert.match(await notice.innerText(), /no password yet, so it answers only its own machine/);
    assert.equal(await page.locator('#app').isVisible(), false);
    assert.equal(await page.getByText('API Key has not been configured').count(), 0);
    await screenshot(page, 'setup-remote-gate-phone');
    page.check();
  } finally {
    if (page) await page.closeAll();
    await server.stop();
  }
});
