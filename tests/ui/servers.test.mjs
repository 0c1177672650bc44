// The Servers view in headless Chromium against real servers: a second real
// instance added as a node, tested, opened in the remote overlay and
// removed; this node's card; and, with a loopback stand-in for the Vultr API,
// the account panel, the instance list, the deploy dialog and destroy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, screenshot, apiCall, createAdmin, signInPage } from './support/harness.mjs';
import { startFakeVultr } from './support/fakeVultr.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { if (browser) await browser.close(); });

const EVIL = '<img src=x onerror="window.__pwned=1">';
const PHONE = { width: 390, height: 844 };
const toastSeen = (page, text) => page.locator('.toast', { hasText: text }).first().waitFor();
const nodeCard = (page, label) => page.locator('.vps-node').filter({ has: page.getByText(label, { exact: true }) });
const rowsOf = (card) => card.locator('.vps-rows > div').allInnerTexts();

async function nodesOf(server, token) {
  const r = await apiCall(server, 'GET', '/api/nodes', undefined, token);
  assert.equal(r.status, 200, r.text);
  return r.json.nodes;
}

test('nodes: a second real instance added, connected, tested, opened and removed; this node', async () => {
  let a;
  let b;
  let page;
  try {
    b = await startServer();
    const bToken = await createAdmin(b);
    a = await startServer();
    const token = await createAdmin(a);
    const bPort = Number(new URL(b.url).port);
    // The overlay's frame asks this server's proxy without the page's bearer
    // token (a frame's navigation cannot carry one): behind a sign-in it gets 401.
    page = await openPage(browser, { allow: [/status of 400/, /status of 401/] });
    const frameRefusals = [];
    page.on('response', (r) => { if (r.status() === 401) frameRefusals.push(new URL(r.url()).pathname); });
    await signInPage(page, a, token, { route: '/servers' });
    assert.equal(await page.locator('.view-head h2').innerText(), 'VPS Management');
    assert.deepEqual(await page.locator('.vps-section h3').allInnerTexts(),
      ['VULTR ACCOUNT', 'THIS NODE', 'VULTR INSTANCES', 'CONNECTED NODES']);

    // Without a Vultr key: the account hint, a deploy button that only says so.
    await page.getByText('Add your Vultr API key in Settings to load balance, billing, and bandwidth.').waitFor();
    assert.match(await page.locator('#vpsDeployBtn').getAttribute('class'), /vps-off/);
    await page.click('#vpsDeployBtn');
    await toastSeen(page, 'Set your Vultr API key in Settings first');
    assert.equal(await page.locator('.modal-box').count(), 0);

    // This node: its status.
    const local = page.locator('#vpsLocal .vps-card');
    assert.equal(await local.locator('.vps-name').innerText(), 'Local');
    assert.equal(await local.locator('.vps-state').innerText(), 'running');
    const status = (await apiCall(a, 'GET', '/api/status', undefined, token)).json;
    assert.deepEqual(await rowsOf(local), ['Workspace: ' + a.workspace, 'Model: ' + status.model, 'Port: ' + new URL(a.url).port]);
    await page.getByText('No connected nodes').waitFor();
    await page.getByText('No Vultr instances').waitFor();
    await screenshot(page, 'servers-empty-desktop');

    // Add Node: the host is required; a port that is no number is sent as 8080.
    await page.click('#vpsAddNode');
    assert.equal(await page.locator('.modal-head').innerText(), 'Add Node');
    await page.click('#vpsAddNodeOk');
    await toastSeen(page, 'Host is required');
    const sent = [];
    await page.route('**/api/nodes', async (route) => {
      if (route.request().method() !== 'POST') return route.fallback();
      sent.push(route.request().postDataJSON());
      return route.fulfill({ status: 400, json: { error: 'refused here' } });
    });
    await page.fill('#vpsNodeHost', '  10.9.8.7 ');
    await page.fill('#vpsNodePort', 'abc');
    await page.click('#vpsAddNodeOk');
    await toastSeen(page, 'Failed: refused here');
    assert.deepEqual(sent, [{ ip: '10.9.8.7', port: 8080, label: '10.9.8.7' }]);
    assert.equal(await page.locator('#vpsAddNodeOk').innerText(), 'Add Node');
    assert.equal(await page.locator('#vpsAddNodeOk').isEnabled(), true);
    await page.unroute('**/api/nodes');
    await screenshot(page, 'servers-add-node-desktop');

    // The second instance, with its administrator's token.
    const label = 'node B ' + EVIL;
    await page.fill('#vpsNodeLabel', label);
    await page.fill('#vpsNodeHost', '127.0.0.1');
    await page.fill('#vpsNodePort', String(bPort));
    await page.fill('#vpsNodeUser', 'admin');
    await page.fill('#vpsNodeToken', bToken);
    await page.click('#vpsAddNodeOk');
    await toastSeen(page, 'Node added \u2014 connection test in progress');
    assert.equal(await page.locator('.modal-box').count(), 0);
    const card = nodeCard(page, label);
    await card.waitFor();
    let nodes = await nodesOf(a, token);
    assert.equal(nodes.length, 1);
    assert.equal(nodes[0].label, label);
    assert.equal(nodes[0].port, bPort);
    assert.equal(nodes[0].username, 'admin');

    // Test: connected, with its latency, version and workspace.
    await card.getByRole('button', { name: 'Test' }).click();
    await toastSeen(page, /^Node connected \(\d+ms\)$/);
    await card.locator('.vps-state', { hasText: 'connected' }).waitFor();
    assert.ok((await card.locator('.vps-dot').getAttribute('class')).includes('vps-dot-green'));
    nodes = await nodesOf(a, token);
    assert.equal(nodes[0].status, 'connected');
    const rows = await rowsOf(card);
    assert.deepEqual(rows.filter((r) => !/^(Latency|Version): /.test(r)),
      ['Host: 127.0.0.1', 'Port: ' + bPort, 'Workspace: ' + b.workspace, 'User: admin']);
    // The latency changes with every check (the mesh checks nodes too).
    assert.ok(rows.some((r) => /^Latency: \d+ms$/.test(r)), rows.join('\n'));
    assert.ok(rows.includes('Version: ' + nodes[0].version), rows.join('\n'));
    assert.equal(await card.getByRole('link', { name: 'Open' }).getAttribute('href'), 'http://127.0.0.1:' + bPort);
    await screenshot(page, 'servers-node-desktop');

    // Remote UI: the peer's own page in the overlay, through this server.
    await card.getByRole('button', { name: 'Remote UI' }).click();
    const frame = page.locator('#remoteUiOverlay iframe');
    await frame.waitFor();
    assert.equal(await frame.getAttribute('src'), '/api/nodes/' + encodeURIComponent(nodes[0].id) + '/proxy/');
    await page.locator('#remoteUiOverlay .rui-label', { hasText: label }).waitFor();
    await page.locator('#remoteUiOverlay').getByTitle('Close').click();
    assert.deepEqual([...new Set(frameRefusals)], ['/api/nodes/' + nodes[0].id + '/proxy/']);

    // A wrong token: the test says so.
    await page.click('#vpsAddNode');
    await page.fill('#vpsNodeLabel', 'wrong token');
    await page.fill('#vpsNodeHost', '127.0.0.1');
    await page.fill('#vpsNodePort', String(bPort));
    await page.fill('#vpsNodeToken', 'not-the-token');
    await page.click('#vpsAddNodeOk');
    await toastSeen(page, 'Node added');
    await nodeCard(page, 'wrong token').getByRole('button', { name: 'Test' }).click();
    await nodeCard(page, 'wrong token').locator('.vps-state', { hasText: 'auth failed' }).waitFor();
    assert.ok((await nodeCard(page, 'wrong token').locator('.vps-dot').getAttribute('class')).includes('vps-dot-amber'));
    assert.equal(await nodeCard(page, 'wrong token').getByRole('button', { name: 'Remote UI' }).count(), 0);

    // Remove: confirmed by name, gone from the routes.
    await card.getByRole('button', { name: 'Remove' }).click();
    assert.equal(await page.locator('.modal-head').innerText(), 'Remove Node');
    assert.equal(await page.locator('.modal-body').innerText(), 'Remove node "' + label + '"?');
    await page.click('#kelModalOk');
    await toastSeen(page, 'Node removed');
    await card.waitFor({ state: 'detached' });
    assert.deepEqual((await nodesOf(a, token)).map((n) => n.label), ['wrong token']);

    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    page.check();
  } finally {
    if (page) await page.closeAll();
    if (a) await a.stop();
    if (b) await b.stop();
  }
});

const PLANS = [
  { id: 'vc2-1c-1gb', type: 'vc2', locations: ['ewr', 'ams'], monthly_cost: 5, vcpu_count: 1, ram: 1024, disk: 25, bandwidth: 1 },
  { id: 'vc2-2c-4gb', type: 'vc2', locations: ['ams', 'fra'], monthly_cost: 20, vcpu_count: 2, ram: 4096, disk: 80, bandwidth: 3 },
  { id: 'vc2-1c-0.5gb', type: 'vc2', locations: ['ewr'], monthly_cost: 3.5, vcpu_count: 1, ram: 512, disk: 10, bandwidth: 0.5 },
  { id: 'vc2-nowhere', type: 'vc2', locations: [], monthly_cost: 1, vcpu_count: 1, ram: 512, disk: 10, bandwidth: 1 },
  { id: 'vhf-1c-1gb', type: 'vhf', locations: ['ewr'], monthly_cost: 2, vcpu_count: 1, ram: 1024, disk: 32, bandwidth: 1 }
];
const REGIONS = [
  { id: 'ewr', city: 'New Jersey' }, { id: 'ams', city: 'Amsterdam' }, { id: 'fra', city: 'Frankfurt' },
  { id: 'lhr', city: 'London' }, { id: 'zzz', city: EVIL }
];
const OS = [
  { id: 1743, name: 'Ubuntu 22.04 LTS x64', arch: 'x64', family: 'ubuntu' },
  { id: 2285, name: 'Ubuntu 24.04 LTS arm64', arch: 'arm64', family: 'ubuntu' },
  { id: 2284, name: 'Ubuntu 24.04 LTS x64', arch: 'x64', family: 'ubuntu' }
];
const OLD = { id: 'inst-old', label: EVIL, hostname: 'old-host', status: 'active', power_status: 'running',
  main_ip: '198.51.100.4', region: 'ams', plan: 'vc2-1c-1gb', os: 'Ubuntu 24.04 LTS x64', ram: 2048, vcpu_count: 1 };

async function withVultr(catalogue, { viewport, allow = [] } = {}, fn) {
  const vultr = await startFakeVultr(catalogue);
  let server;
  let page;
  try {
    server = await startServer({ env: { VULTR_API_KEY: vultr.key, KELVOX_VULTR_BASE_URL: vultr.url } });
    const token = await createAdmin(server);
    page = await openPage(browser, { viewport, allow });
    await fn({ vultr, server, token, page, open: () => signInPage(page, server, token, { route: '/servers' }) });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    page.check();
  } finally {
    if (page) await page.closeAll();
    if (server) await server.stop();
    await vultr.stop();
  }
}

test('Vultr: the account panel, the instances, deploying through the dialog and destroying', async () => {
  const catalogue = { plans: PLANS, regions: REGIONS, os: OS, instances: [OLD],
    account: { name: 'Ada ' + EVIL, email: 'ada@example.com', balance: -4.5, pending_charges: 1.25 },
    bandwidth: { current_month_to_date: { gb_in: 1.26, gb_out: 3.04, total_instance_count: 2 } },
    charges: [{ description: 'Cloud Compute', amount: 1 }, { description: 'Bandwidth', amount: 0.25 }] };
  await withVultr(catalogue, { allow: [/status of 400/] }, async ({ vultr, server, token, page, open }) => {
    await open();
    // The account panel.
    const stats = page.locator('#vpsAccount .vps-stat');
    await stats.first().waitFor();
    assert.deepEqual((await stats.allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()), [
      'BALANCE $-4.50 Pending: $1.25',
      'ACCOUNT Ada ' + EVIL + ' ada@example.com',
      'BANDWIDTH (THIS MONTH) 1.3 GB In 3.0 GB Out 2 Instances',
      'BILLING LINES 2 pending charges'
    ]);
    assert.ok((await page.locator('#vpsBalance').getAttribute('class')).includes('vps-amber'));
    for (const name of ['Vultr Console', 'Billing', 'Top Up']) {
      const link = page.locator('#vpsAccount').getByRole('link', { name });
      assert.match(await link.getAttribute('href'), /^https:\/\/my\.vultr\.com\//);
      assert.equal(await link.getAttribute('target'), '_blank');
    }
    assert.doesNotMatch(await page.locator('#vpsDeployBtn').getAttribute('class'), /vps-off/);

    // The instance list.
    const old = page.locator('.vps-instance[data-id="inst-old"]');
    await old.waitFor();
    assert.equal(await old.locator('.vps-name').innerText(), EVIL);
    assert.equal(await old.locator('.vps-state').innerText(), 'active');
    assert.deepEqual(await rowsOf(old), ['IP: 198.51.100.4', 'Region: ams', 'Plan: vc2-1c-1gb', 'OS: Ubuntu 24.04 LTS x64',
      'RAM: 2 GB', 'vCPUs: 1']);
    assert.equal(await old.getByRole('link', { name: 'Open' }).getAttribute('href'), 'http://198.51.100.4');
    await screenshot(page, 'servers-vultr-desktop');

    // The deploy dialog: the balance strip, plans cheapest first, all regions.
    await page.click('#vpsDeployBtn');
    assert.equal(await page.locator('.modal-head').innerText(), 'Deploy VPS Instance');
    const plans = page.locator('.vps-plan');
    await plans.first().waitFor();
    await page.locator('.vps-region').first().waitFor();
    assert.equal((await page.locator('.vps-strip').innerText()).replace(/\s+/g, ' ').trim(), '$-4.50 Pending: $1.25 Top Up');
    assert.deepEqual(await plans.evaluateAll((els) => els.map((e) => e.dataset.plan)), ['vc2-1c-0.5gb', 'vc2-1c-1gb', 'vc2-2c-4gb']);
    assert.equal((await plans.nth(2).innerText()).replace(/\s+/g, ' '), 'vc2-2c-4gb $20/mo 2 vCPU \u00b7 4 GB 80 GB \u00b7 3 TB');
    assert.equal((await plans.nth(0).innerText()).replace(/\s+/g, ' '), 'vc2-1c-0.5gb $3.5/mo 1 vCPU \u00b7 512 MB 10 GB \u00b7 0.5 TB');
    const regionIds = () => page.locator('.vps-region').evaluateAll((els) => els.map((e) => e.dataset.region));
    assert.deepEqual(await regionIds(), ['ewr', 'ams', 'fra', 'lhr', 'zzz']);
    assert.deepEqual(await page.locator('.vps-region').allInnerTexts(), ['\u{1F1FA}\u{1F1F8}\nNew Jersey', '\u{1F1F3}\u{1F1F1}\nAmsterdam',
      '\u{1F1E9}\u{1F1EA}\nFrankfurt', '\u{1F1EC}\u{1F1E7}\nLondon', '\u{1F310}\n' + EVIL]);
    assert.deepEqual(await page.locator('.vps-region.on').evaluateAll((els) => els.map((e) => e.dataset.region)), ['ewr']);
    assert.deepEqual(await page.locator('.vps-config b').allInnerTexts(),
      ['ZazuvizoDE Client Only', 'Full LAMP Stack', 'Blank Server']);
    assert.equal(await page.locator('input[name=vpsConfig]:checked').getAttribute('value'), 'agent-only');
    assert.equal(await page.locator('#vpsDeployOk').isDisabled(), true);

    // A plan offered elsewhere hides the chosen region, which stays chosen.
    await page.click('.vps-plan[data-plan="vc2-2c-4gb"]');
    assert.deepEqual(await regionIds(), ['ams', 'fra']);
    assert.equal(await page.locator('#vpsDeployOk').isEnabled(), true);
    await page.click('.vps-region[data-region="ams"]');
    await page.fill('#vpsDeployLabel', 'web-1');
    await screenshot(page, 'servers-deploy-desktop');

    // The agent profile needs a source to deploy: the refusal keeps the dialog.
    await page.click('#vpsDeployOk');
    await toastSeen(page, 'cannot deploy agent-only: no source to deploy');
    assert.equal(await page.locator('.modal-head').innerText(), 'Deploy VPS Instance');
    assert.equal(await page.locator('#vpsDeployOk').innerText(), 'Deploy Instance');
    assert.equal(vultr.requests().filter((r) => r.method === 'POST').length, 0);

    // A blank server deploys: sent as chosen, listed, and its node registered.
    await page.locator('.vps-config', { hasText: 'Blank Server' }).click();
    assert.equal(await page.inputValue('#vpsDeployLabel'), 'web-1');
    await page.click('#vpsDeployOk');
    await toastSeen(page, 'Instance deployed! It may take a few minutes to provision.');
    assert.equal(await page.locator('.modal-box').count(), 0);
    const posts = vultr.requests().filter((r) => r.method === 'POST');
    assert.equal(posts.length, 1);
    const created = JSON.parse(posts[0].body);
    assert.deepEqual([created.region, created.plan, Number(created.os_id), created.label], ['ams', 'vc2-2c-4gb', 2284, 'web-1']);
    assert.equal(created.user_data, undefined);
    const fresh = page.locator('.vps-instance[data-id="inst-1"]');
    await fresh.waitFor();
    assert.equal(await fresh.locator('.vps-state').innerText(), 'pending');
    assert.ok((await fresh.locator('.vps-dot').getAttribute('class')).includes('vps-dot-red'));
    assert.deepEqual(await rowsOf(fresh), ['IP: Provisioning...', 'Region: ams', 'Plan: vc2-2c-4gb', 'OS: --', 'RAM: 0 GB', 'vCPUs: 0']);
    assert.equal(await fresh.getByRole('link', { name: 'Open' }).count(), 0);
    const node = nodeCard(page, 'web-1');
    await node.waitFor();
    assert.equal(await node.locator('.vps-state').innerText(), 'provisioning');
    assert.ok((await rowsOf(node)).includes('Vultr: inst-1'));
    await screenshot(page, 'servers-deployed-desktop');

    // Destroy: confirmed, gone at the provider, its node with it.
    await fresh.getByRole('button', { name: 'Destroy' }).click();
    assert.equal(await page.locator('.modal-head').innerText(), 'Destroy Instance');
    assert.equal(await page.locator('.modal-body').innerText(), 'Destroy this Vultr instance? This cannot be undone.');
    assert.equal(await page.locator('#kelModalOk').innerText(), 'Destroy');
    await page.click('#kelModalOk');
    await toastSeen(page, 'Instance destroyed');
    await fresh.waitFor({ state: 'detached' });
    assert.deepEqual(vultr.instances().map((i) => i.id), ['inst-old']);
    assert.deepEqual(vultr.requests().filter((r) => r.method === 'DELETE').map((r) => r.path), ['/v2/instances/inst-1']);
    await node.waitFor({ state: 'detached' });
    assert.deepEqual(await nodesOf(server, token), []);
  });
});

test('phone: without vc2 plans the 12 cheapest of the first 20, an account that fails, the empty lists', async () => {
  // 25 plans of another type, dearest first: the first 20 cost 25..6.
  const plans = Array.from({ length: 25 }, (_, i) => ({ id: 'vhf-' + i, type: 'vhf', locations: ['ewr'],
    monthly_cost: 25 - i, vcpu_count: 1, ram: 1024, disk: 32, bandwidth: 1 }));
  await withVultr({ plans, regions: REGIONS.slice(0, 2), os: [] }, { viewport: PHONE, allow: [/status of 502/] },
    async ({ vultr, page, open }) => {
      await page.route('**/api/vultr/account', (r) => r.fulfill({ status: 502, json: { error: 'Vultr API error: ' + EVIL } }));
      await open();
      await page.getByText('Vultr API error: ' + EVIL + ' \u2014 check your Vultr API key in Settings.').waitFor();
      await page.getByText('No Vultr instances').waitFor();
      assert.equal(await page.locator('#vpsInstances .vps-empty p').innerText(),
        'Add your Vultr API key in Settings, then deploy instances here.');
      await page.getByText('No connected nodes').waitFor();
      await screenshot(page, 'servers-phone');

      await page.click('#vpsDeployBtn');
      await page.locator('.vps-plan').first().waitFor();
      assert.deepEqual(await page.locator('.vps-plan').evaluateAll((els) => els.map((e) => e.dataset.plan)),
        Array.from({ length: 12 }, (_, i) => 'vhf-' + (19 - i)));
      assert.equal((await page.locator('.vps-strip').innerText()).replace(/\s+/g, ' ').trim(), '\u2014 Top Up');
      await screenshot(page, 'servers-deploy-phone');
      // Without an Ubuntu 24.04 image the default id is sent.
      await page.click('.vps-plan[data-plan="vhf-19"]');
      await page.locator('.vps-config', { hasText: 'Blank Server' }).click();
      await page.click('#vpsDeployOk');
      await toastSeen(page, 'Instance deployed!');
      const created = JSON.parse(vultr.requests().find((r) => r.method === 'POST').body);
      assert.deepEqual([created.region, created.plan, Number(created.os_id), created.label], ['ewr', 'vhf-19', 2136, 'kelvox-ewr']);

      // Cancel and a click outside close the dialog.
      await page.click('#vpsDeployBtn');
      await page.click('#kelModalCancel');
      assert.equal(await page.locator('.modal-box').count(), 0);
      await page.click('#vpsDeployBtn');
      await page.mouse.click(5, 5);
      assert.equal(await page.locator('.modal-box').count(), 0);
      await page.click('#vpsAddNode');
      await screenshot(page, 'servers-add-node-phone');
    });
});
