// A loopback stand-in for the Vultr API v2, for browser tests (point
// KELVOX_VULTR_BASE_URL at its url):
//   GET    /v2/plans | /v2/regions | /v2/os        the catalogue given
//   GET    /v2/account | /v2/account/bandwidth | /v2/billing/pending-charges
//   GET    /v2/instances                           {"instances": [...]}
//   POST   /v2/instances                           201 {"instance": {...}} (pending, no address yet)
//   DELETE /v2/instances/<id>                      204, 404 when unknown
// A request without "Authorization: Bearer <key>" answers 401. Every request
// is recorded as { method, path, body }.
import http from 'node:http';

export async function startFakeVultr({ key = 'vultr-test-key', plans = [], regions = [], os = [], account = {},
  bandwidth = {}, charges = [], instances = [] } = {}) {
  const state = { instances: instances.map((i) => Object.assign({}, i)), created: 0 };
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const path = req.url.split('?')[0];
      requests.push({ method: req.method, path, body });
      const send = (status, value) => {
        res.writeHead(status, value === undefined ? {} : { 'Content-Type': 'application/json' });
        res.end(value === undefined ? '' : JSON.stringify(value));
      };
      if (req.headers.authorization !== 'Bearer ' + key) return send(401, { error: 'Invalid API token.', status: 401 });
      const reads = {
        '/v2/plans': () => ({ plans }),
        '/v2/regions': () => ({ regions }),
        '/v2/os': () => ({ os }),
        '/v2/account': () => ({ account }),
        '/v2/account/bandwidth': () => ({ bandwidth }),
        '/v2/billing/pending-charges': () => ({ pending_charges: charges }),
        '/v2/instances': () => ({ instances: state.instances })
      };
      if (req.method === 'GET' && reads[path]) return send(200, reads[path]());
      if (req.method === 'POST' && path === '/v2/instances') {
        let b;
        try { b = JSON.parse(body); } catch (e) { return send(400, { error: 'Invalid JSON.' }); }
        const instance = { id: 'inst-' + (++state.created), label: b.label || '', hostname: '', status: 'pending',
          power_status: 'stopped', main_ip: '0.0.0.0', region: b.region, plan: b.plan, os: '', ram: 0, vcpu_count: 0 };
        state.instances.push(instance);
        return send(201, { instance });
      }
      const m = /^\/v2\/instances\/([^/]+)$/.exec(path);
      if (m && req.method === 'DELETE') {
        const id = decodeURIComponent(m[1]);
        const before = state.instances.length;
        state.instances = state.instances.filter((i) => i.id !== id);
        return state.instances.length < before ? send(204) : send(404, { error: 'Invalid instance-id.' });
      }
      send(404, { error: 'Not found.' });
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: 'http://127.0.0.1:' + server.address().port,
    key,
    requests: () => requests.slice(),
    instances: () => state.instances.slice(),
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(() => resolve()); })
  };
}
