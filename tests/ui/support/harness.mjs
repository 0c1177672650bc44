// Browser-test support: starts the real kelvox server (temporary HOME, free
// loopback port, waits for /api/health, always stopped), drives Debian's
// Chromium headless through playwright-core, answers the diagram library's
// CDN address from its npm package, refuses every other outside request, and
// fails a test on any page error or console error.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const kelvoxBin = process.env.KELVOX_BIN || path.join(repoRoot, 'build/dev/kelvox');
export const artifactsDir = process.env.KELVOX_UI_ARTIFACTS || path.join(repoRoot, 'build/ui-artifacts');
const chromiumPath = process.env.KELVOX_CHROMIUM || '/usr/bin/chromium';

const mermaidDir = path.join(here, '../node_modules/mermaid');
const mermaidVersion = JSON.parse(fs.readFileSync(path.join(mermaidDir, 'package.json'), 'utf8')).version;
const mermaidBundle = path.join(mermaidDir, 'dist/mermaid.min.js');

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A running `kelvox serve`. stop() kills its whole process group and removes
// the temporary HOME (unless it was given).
export async function startServer({ args = [], home, env: extraEnv = {} } = {}) {
  if (!fs.existsSync(kelvoxBin)) throw new Error('kelvox binary not found at ' + kelvoxBin + ' (set KELVOX_BIN)');
  const ownHome = !home;
  home = home || tempDir('kelvox-ui-home-');
  const workspace = fs.mkdtempSync(path.join(home, 'ws-'));
  const port = await freePort();
  const env = Object.assign({}, process.env, {
    HOME: home,
    TMPDIR: home,
    KELVOX_XAI_BASE_URL: 'http://127.0.0.1:9',
    KELVOX_VULTR_BASE_URL: 'http://127.0.0.1:9'
  });
  for (const k of ['XAI_API_KEY', 'VULTR_API_KEY', 'KELVOX_VAULT_PASSPHRASE']) delete env[k];
  Object.assign(env, extraEnv);
  let output = '';
  const child = spawn(kelvoxBin, ['--workspace', workspace, 'serve', '--port', String(port), '--host', '127.0.0.1', ...args],
    { env, cwd: workspace, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  let exited = false;
  child.on('exit', () => { exited = true; });
  const server = {
    url: 'http://127.0.0.1:' + port,
    home,
    workspace,
    output: () => output,
    async stop() {
      if (!exited) {
        try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* already gone */ }
        for (let i = 0; i < 100 && !exited; i++) await sleep(20);
      }
      if (ownHome) fs.rmSync(home, { recursive: true, force: true });
    }
  };
  const deadline = Date.now() + 30000;
  for (;;) {
    if (exited) { await server.stop(); throw new Error('kelvox serve exited early:\n' + output); }
    try {
      const res = await fetch(server.url + '/api/health');
      if (res.ok) break;
    } catch (e) { /* not listening yet */ }
    if (Date.now() > deadline) { await server.stop(); throw new Error('kelvox serve did not become ready:\n' + output); }
    await sleep(100);
  }
  // The banner is written before the server answers, but its pipe may be
  // read after the answer came in: wait for it, so tests can read it.
  for (let i = 0; i < 100 && !output.includes('Kelvox running at'); i++) await sleep(20);
  return server;
}

// `args`: more Chromium switches (e.g. host resolver rules).
export async function launchBrowser({ args = [] } = {}) {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: ['--no-sandbox', '--disable-gpu', ...args] });
}

// A fresh browser context and page on `server`. Page errors and console
// errors are collected; check() throws when any arrived that `allow` (a list
// of regular expressions) does not cover. With mermaid: false the diagram
// library's address is unreachable.
export async function openPage(browser, { viewport = { width: 1280, height: 800 }, mermaid = true, allow = [],
  touch = false } = {}) {
  const context = await browser.newContext({ viewport, hasTouch: touch, isMobile: touch, acceptDownloads: true });
  const errors = [];
  await context.route((url) => !/^https?:\/\/127\.0\.0\.1[:/]/.test(url.href), async (route) => {
    const url = route.request().url();
    const m = /\/npm\/mermaid@([^/]+)\/dist\/mermaid\.min\.js$/.exec(url);
    if (m && mermaid) {
      if (m[1] !== mermaidVersion) {
        errors.push('the page loads mermaid ' + m[1] + ' but the test package holds ' + mermaidVersion);
        return route.abort();
      }
      return route.fulfill({ path: mermaidBundle, contentType: 'application/javascript',
        headers: { 'Access-Control-Allow-Origin': '*' } });
    }
    return route.abort();
  });
  // The chat view lists peer nodes on opening; until the server has the
  // nodes routes, their 404 is answered here as an empty list.
  await context.route(/\/api\/nodes$/, async (route) => {
    const reply = await route.fetch();
    if (reply.status() === 404) return route.fulfill({ json: { nodes: [] } });
    return route.fulfill({ response: reply });
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write']);
  const page = await context.newPage();
  const allowed = [...allow];
  if (!mermaid) allowed.push(/Failed to load resource: net::ERR_FAILED/);
  page.on('pageerror', (e) => errors.push('page error: ' + (e.stack || e.message)));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (allowed.some((re) => re.test(text))) return;
    errors.push('console error: ' + text);
  });
  page.check = () => {
    if (errors.length) throw new Error(errors.join('\n'));
  };
  page.allowConsole = (re) => allowed.push(re);
  page.closeAll = () => context.close();
  return page;
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name + '.png');
  await page.screenshot({ path: file });
  return file;
}

// JSON request helper for setting up server state from the test.
export async function apiCall(server, method, route, body, token) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers.Authorization = 'Bearer ' + token;
  const res = await fetch(server.url + route, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
  return { status: res.status, json, text };
}

// Leaves `token` and the user in the page's storage as a sign-in would, then
// opens `route` (the chat when empty). `storage` adds or replaces items.
export async function signInPage(page, server, token, { route = '', user = 'admin', isAdmin = true, storage = {} } = {}) {
  await page.goto(server.url + '/');
  await page.evaluate((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); },
    Object.assign({ kelvox_token: token, kelvox_user: user, kelvox_is_admin: isAdmin ? '1' : '0' }, storage));
  if (route) await page.goto(server.url + '/#' + route);
  await page.reload();
}

// Creates the first (administrator) account through the API; returns its token.
export async function createAdmin(server, username = 'admin', password = 'correct-horse') {
  const r = await apiCall(server, 'POST', '/api/auth/accounts', { username, password });
  if (!r.json || !r.json.token) throw new Error('account creation failed: ' + r.text);
  return r.json.token;
}

export const fakeXaiBin = process.env.KELVOX_FAKE_XAI || path.join(path.dirname(kelvoxBin), 'tests/fake_xai');

// The fake xAI server program serving `script` (see tests/support/FakeXaiServer.h
// for the format). requests() reads what it recorded; stop() ends it.
export async function startFakeXai(script) {
  if (!fs.existsSync(fakeXaiBin)) throw new Error('fake_xai not found at ' + fakeXaiBin + ' (set KELVOX_FAKE_XAI)');
  const dir = tempDir('kelvox-fake-xai-');
  const scriptFile = path.join(dir, 'script.json');
  const requestsFile = path.join(dir, 'requests.jsonl');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn(fakeXaiBin, [scriptFile, '--requests', requestsFile], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('fake_xai did not start: ' + err)), 10000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^(\d+)\s*$/m.exec(out);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('fake_xai exited ' + code + ': ' + err)); });
  });
  let exited = false;
  child.on('exit', () => { exited = true; });
  return {
    url: 'http://127.0.0.1:' + port,
    requests() {
      if (!fs.existsSync(requestsFile)) return [];
      return fs.readFileSync(requestsFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        for (let i = 0; i < 100 && !exited; i++) await sleep(20);
        if (!exited) child.kill('SIGKILL');
      }
      fs.rmSync(dir, { recursive: true, force: true });
    }
  };
}
