// The web UI shell in headless Chromium against the real server: first-run
// setup, sign-in and sign-out, navigation, the footer, the narrow-screen
// drawer, and the same UI served from an extracted UI folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, launchBrowser, openPage, screenshot, apiCall, createAdmin, tempDir, kelvoxBin } from './support/harness.mjs';

const ROUTES = [
  ['/chat', 'Chat'], ['/assets', 'Assets'], ['/tools', 'Tool Forge'], ['/files', 'Files'],
  ['/knowledge', 'Knowledge Base'], ['/apps', 'Apps'], ['/services', 'Services'], ['/usage', 'Usage'],
  ['/system', 'System'], ['/logs', 'Logs'], ['/servers', 'VPS Management'], ['/settings', 'Settings']
];
const UNAUTHORIZED = /status of 401/;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

async function withServer(options, fn) {
  const server = await startServer(options);
  try { await fn(server); } finally { await server.stop(); }
}

const visible = (page, sel) => page.locator(sel).isVisible();

test('a fresh server shows setup; the first account signs in, survives a reload and signs out', async () => {
  await withServer({}, async (server) => {
    const page = await openPage(browser);
    try {
      await page.goto(server.url + '/');
      await page.locator('#setupOverlay').waitFor({ state: 'visible' });
      assert.equal(await visible(page, '#loginOverlay'), false);
      assert.equal(await visible(page, '#app'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'setupUserInput');

      // Refused in the browser: no user name, a short password.
      await page.click('#setupOverlay button');
      assert.equal(await page.textContent('#setupError'), 'Username is required');
      await page.fill('#setupUserInput', 'root');
      await page.fill('#setupPwInput', 'short77');
      await page.click('#setupOverlay button');
      assert.equal(await page.textContent('#setupError'), 'Password must be at least 8 characters');

      await page.fill('#setupPwInput', 'correct-horse');
      await page.press('#setupPwInput', 'Enter');
      await page.locator('#app .nav').waitFor();
      assert.equal(await visible(page, '#setupOverlay'), false);
      const stored = await page.evaluate(() => [localStorage.getItem('kelvox_user'), localStorage.getItem('kelvox_is_admin'),
        (localStorage.getItem('kelvox_token') || '').length]);
      assert.deepEqual(stored, ['root', '1', 64]);

      await page.reload();
      await page.locator('#app .nav').waitFor();
      assert.equal(await visible(page, '#loginOverlay'), false);
      await page.locator('.sf-user').waitFor();

      await page.click('.sf-user button');
      await page.locator('#loginOverlay').waitFor({ state: 'visible' });
      assert.equal(await visible(page, '#app'), false);
      assert.equal(await page.evaluate(() => localStorage.getItem('kelvox_token')), null);
      await screenshot(page, 'sign-in');
      page.check();
    } finally { await page.closeAll(); }
  });
});

test('sign-in: a wrong password shows the server error; a revoked token leads back to sign-in', async () => {
  await withServer({}, async (server) => {
    await createAdmin(server, 'admin', 'correct-horse');
    const page = await openPage(browser, { allow: [UNAUTHORIZED] });
    try {
      await page.goto(server.url + '/');
      await page.locator('#loginOverlay').waitFor({ state: 'visible' });
      await page.fill('#loginUserInput', 'admin');
      await page.press('#loginUserInput', 'Enter');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'loginKeyInput');
      await page.fill('#loginKeyInput', 'wrong-password');
      await page.click('#loginOverlay button');
      await page.waitForFunction(() => document.getElementById('loginError').textContent !== '');
      assert.equal(await page.textContent('#loginError'), 'invalid credentials');

      await page.fill('#loginKeyInput', 'correct-horse');
      await page.press('#loginKeyInput', 'Enter');
      await page.locator('#app .nav').waitFor();
      const token = await page.evaluate(() => localStorage.getItem('kelvox_token'));
      assert.equal((await apiCall(server, 'POST', '/api/auth/logout', {}, token)).status, 200);
      // The next status poll gets 401, drops the token and reloads.
      await page.locator('#loginOverlay').waitFor({ state: 'visible', timeout: 15000 });
      assert.equal(await page.evaluate(() => localStorage.getItem('kelvox_token')), null);
      page.check();
    } finally { await page.closeAll(); }
  });
});

test('every sidebar route renders its view; unknown routes show Chat; the footer shows the status', async () => {
  await withServer({}, async (server) => {
    await createAdmin(server);
    const page = await openPage(browser);
    try {
      await page.goto(server.url + '/');
      await page.fill('#loginKeyInput', 'correct-horse');
      await page.press('#loginKeyInput', 'Enter');
      await page.locator('#app .nav').waitFor();
      assert.deepEqual(await page.$$eval('.nav-link', (as) => as.map((a) => a.textContent)), ROUTES.map((r) => ({ '/tools': 'Tools', '/servers': 'Servers' })[r[0]] || r[1]));
      for (const [route, title] of ROUTES) {
        await page.click('.nav-link[data-route="' + route + '"]');
        // The hash changes at once; the view is drawn on the hashchange event after it.
        await page.waitForFunction((r) => location.hash === '#' + r &&
          !!document.querySelector('.nav-link.active[data-route="' + r + '"]'), route);
        assert.equal(await page.textContent('.view-head h2'), title, route);
        assert.deepEqual(await page.$$eval('.nav-link.active', (as) => as.map((a) => a.dataset.route)), [route]);
        assert.equal(await page.locator('#kelView').count(), 1);
        await screenshot(page, 'view' + route.replace(/\//g, '-'));
      }
      // An unknown route shows Chat without highlighting it; an empty hash is /chat.
      for (const [hash, active] of [['#/nowhere', []], ['#/', []], ['#', ['/chat']]]) {
        await page.evaluate((h) => { location.hash = h; }, hash);
        await page.waitForFunction(() => document.querySelector('.view-head h2').textContent === 'Chat');
        assert.deepEqual(await page.$$eval('.nav-link.active', (as) => as.map((a) => a.dataset.route)), active, hash);
      }

      const status = (await apiCall(server, 'GET', '/api/status', undefined,
        await page.evaluate(() => localStorage.getItem('kelvox_token')))).json;
      await page.locator('#kelStatus.status-ok').waitFor();
      const footer = await page.textContent('#kelSidebarFooter');
      assert.match(footer, /Status: Connected/);
      assert.ok(footer.includes('Model: ' + status.model.slice(0, 25)), footer);
      const wsTitle = await page.getAttribute('#kelWorkspace', 'title');
      assert.equal(wsTitle, status.workspace);
      assert.equal(await page.textContent('#kelBuild'), 'build ' + (status.build || '\u2014'));
      await screenshot(page, 'shell');
      page.check();
    } finally { await page.closeAll(); }
  });
});

// One swipe from `from` to `to` ([x, y]), taking `ms` milliseconds. The
// touch events are dispatched in the page, so a loaded machine cannot
// stretch the gesture past the drawer's time limit.
async function swipe(page, from, to, ms = 0) {
  await page.evaluate(async ([from, to, ms]) => {
    const at = (p) => new Touch({ identifier: 1, target: document.body, clientX: p[0], clientY: p[1] });
    const fire = (type, p) => document.body.dispatchEvent(new TouchEvent(type, {
      bubbles: true, cancelable: true, touches: type === 'touchend' ? [] : [at(p)], changedTouches: [at(p)] }));
    fire('touchstart', from);
    fire('touchmove', [(from[0] + to[0]) / 2, (from[1] + to[1]) / 2]);
    if (ms) await new Promise((r) => setTimeout(r, ms));
    fire('touchend', to);
  }, [from, to, ms]);
}

test('at 390x844 the sidebar is a drawer that opens and closes by swipe', async () => {
  await withServer({}, async (server) => {
    await apiCall(server, 'POST', '/api/auth/accounts', { username: 'admin', password: '' });
    const page = await openPage(browser, { viewport: { width: 390, height: 844 }, touch: true });
    try {
      await page.goto(server.url + '/');
      await page.locator('#app .nav').waitFor();
      const sidebarX = () => page.evaluate(() => document.getElementById('kelSidebar').getBoundingClientRect().right);
      const settled = async (open) => {
        await page.waitForFunction((o) => {
          const r = document.getElementById('kelSidebar').getBoundingClientRect();
          return o ? r.left >= 0 : r.right <= 0;
        }, open);
      };
      await settled(false);
      assert.ok(await sidebarX() <= 0);
      await swipe(page, [200, 400], [340, 400]);  // not from the edge
      await swipe(page, [10, 400], [200, 400], 450);  // too slow
      await swipe(page, [10, 400], [40, 400]);  // too short
      await swipe(page, [10, 400], [70, 470]);  // steeper than 1.1
      await page.waitForTimeout(350);
      await settled(false);
      await swipe(page, [10, 400], [200, 380]);
      await settled(true);
      assert.equal(await page.evaluate(() => document.getElementById('kelSidebarOverlay').classList.contains('open')), true);
      await screenshot(page, 'mobile-drawer');
      await swipe(page, [300, 400], [100, 400]);
      await settled(false);
      // The menu button opens it too, and a link closes it.
      await page.click('.menu-btn');
      await settled(true);
      await page.click('.nav-link[data-route="/logs"]');
      await settled(false);
      assert.equal(await page.textContent('.view-head h2'), 'Logs');
      await screenshot(page, 'mobile-logs');
      page.check();
    } finally { await page.closeAll(); }
  });
});

// The markup of the app and the overlays after load, without the random ids.
async function loadedDom(page, url) {
  await page.goto(url);
  await page.locator('#app .nav').waitFor();
  await page.locator('#kelStatus.status-ok').waitFor();
  await page.waitForLoadState('networkidle');  // the view's own requests have filled it
  return page.evaluate(() => {
    const ws = document.getElementById('kelWorkspace');
    ws.textContent = ''; ws.title = '';  // each server has its own workspace
    // The Settings view shows the server's workspace and port too.
    const field = document.getElementById('stWorkspace');
    if (field) field.setAttribute('value', '');
    const port = document.getElementById('stPort');
    if (port) port.textContent = '';
    return document.body.innerHTML.replace(/<script[^]*?<\/script>/g, '').replace(/>\s+</g, '><').trim();
  });
}

test('an extracted UI folder serves the same UI, with its theme linked', async () => {
  const home = tempDir('kelvox-ui-home-');
  try {
    const dir = path.join(home, 'myui');
    execFileSync(kelvoxBin, ['serve', '--ui-init', '--ui-dir', dir], { env: { ...process.env, HOME: home } });
    fs.writeFileSync(path.join(dir, 'themes/light.css'), ':root{--bg-body:#ffffff}');
    let embeddedDom;
    await withServer({ home }, async (server) => {
      await apiCall(server, 'POST', '/api/auth/accounts', { username: 'admin', password: '' });
      const page = await openPage(browser);
      try { embeddedDom = await loadedDom(page, server.url + '/#/settings'); page.check(); } finally { await page.closeAll(); }
    });
    await withServer({ home, args: ['--ui-dir', dir, '--ui-theme', 'light'] }, async (server) => {
      const page = await openPage(browser);
      try {
        assert.equal(await loadedDom(page, server.url + '/#/settings'), embeddedDom);
        assert.equal(await page.getAttribute('#theme-css', 'href'), '/ui/themes/light.css');
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, 'rgb(255, 255, 255)');
        page.check();
      } finally { await page.closeAll(); }
    });
    // --ui-embedded wins over --ui-dir.
    await withServer({ home, args: ['--ui-dir', dir, '--ui-embedded'] }, async (server) => {
      const page = await openPage(browser);
      try {
        assert.equal(await loadedDom(page, server.url + '/#/settings'), embeddedDom);
        assert.equal(await page.locator('#theme-css').count(), 0);
        assert.equal(await page.locator('style').count(), 1);
        page.check();
      } finally { await page.closeAll(); }
    });
  } finally { fs.rmSync(home, { recursive: true, force: true }); }
});

test('client helpers: formatting, the request helper, toasts and the confirm and prompt dialogs', async () => {
  await withServer({}, async (server) => {
    await apiCall(server, 'POST', '/api/auth/accounts', { username: 'admin', password: '' });
    const page = await openPage(browser, { allow: [/status of 404/] });
    try {
      await page.goto(server.url + '/');
      await page.locator('#app .nav').waitFor();
      const formatted = await page.evaluate(() => {
        const now = Date.now();
        return [fmtNum(1500), fmtNum(2500000), fmtNum(999), fmtNum(undefined), fmtNum(null),
          timeAgo(now - 90000), timeAgo(Math.floor((now - 90000) / 1000)), timeAgo(now / 1000 + 60), timeAgo(0),
          timeAgo(now / 1000 - 7200), timeAgo(now / 1000 - 3 * 86400),
          formatFileSize(1023), formatFileSize(1536), formatFileSize(3 * 1048576),
          esc('<a href="x">&</a>'), esc(undefined), jsArg("it's \\ \"q\""), fmtDate(0), fmtTime(0).length];
      });
      assert.deepEqual(formatted, ['1.5k', '2.5M', '999', '--', '--', '1m ago', '1m ago', 'just now', '',
        '2h ago', '3d ago', '1023B', '1.5KB', '3.0MB',
        '&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;', '', "it\\'s \\\\ &quot;q&quot;", 'Jan 1', 8]);

      // Errors carry the server's message and show as an error toast unless silent.
      const failed = await page.evaluate(() => api('/api/no-such-route').then(() => 'ok', (e) => e.message));
      assert.equal(failed, 'not found');
      await page.locator('.toast.error', { hasText: 'not found' }).waitFor();
      await page.evaluate(() => api('/api/no-such-route', { silent: true }).catch(() => {}));
      await page.waitForTimeout(100);
      assert.equal(await page.locator('.toast.error').count(), 1);
      await page.locator('.toast.error').waitFor({ state: 'detached', timeout: 6000 });

      // Confirm: the action runs onOk; the backdrop cancels with onCancel.
      await page.evaluate(() => kelConfirm('Remove <b>it</b>?', () => { window.__ok = 1; }));
      await page.locator('.modal-backdrop.show').waitFor();
      assert.equal(await page.textContent('.modal-body'), 'Remove <b>it</b>?');
      assert.deepEqual(await page.$$eval('.modal-foot button', (bs) => bs.map((b) => [b.textContent, b.className])),
        [['Cancel', 'btn'], ['Delete', 'btn btn-danger']]);
      await page.click('.modal-foot .btn-danger');
      await page.waitForFunction(() => document.getElementById('kelModal').innerHTML === '');
      await page.evaluate(() => kelConfirm('Sure?', () => { window.__ok = 2; }, { danger: false, title: 'Check', onCancel: () => { window.__cancel = 1; } }));
      await page.locator('.modal-backdrop.show').waitFor();
      assert.equal(await page.textContent('.modal-head'), 'Check');
      assert.equal(await page.textContent('.modal-foot .btn-primary'), 'Confirm');
      await page.mouse.click(5, 5);
      await page.waitForFunction(() => document.getElementById('kelModal').innerHTML === '');
      assert.deepEqual(await page.evaluate(() => [window.__ok, window.__cancel]), [1, 1]);

      // Prompt: the field holds the default, selected; Enter submits, Escape closes.
      await page.evaluate(() => kelPrompt('Name?', 'draft', (v) => { window.__name = v; }));
      await page.locator('#kelPromptInput:focus').waitFor();
      assert.equal(await page.evaluate(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd].join()), '0,5');
      await page.keyboard.type('final');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.getElementById('kelModal').innerHTML === '');
      assert.equal(await page.evaluate(() => window.__name), 'final');
      await page.evaluate(() => kelPrompt('Again?', '', () => { window.__again = 1; }, { inputType: 'password' }));
      await page.locator('#kelPromptInput[type=password]:focus').waitFor();
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.getElementById('kelModal').innerHTML === '');
      assert.equal(await page.evaluate(() => window.__again), undefined);
      page.check();
    } finally { await page.closeAll(); }
  });
});
