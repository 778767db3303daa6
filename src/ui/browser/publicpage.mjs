// What the public page's browser tests share: the test console, chromium
// and two address-detection endpoints for a test file, a visitor's page
// that records what it must never do, and the reading of the built-in
// captcha's picture.
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import http from 'node:http';
import { after, before } from 'node:test';
import { launch, startServer } from './harness.mjs';

export const SECRET = 'detect-fixture-secret';

// An address-detection endpoint of one family: the visitor's address as it
// reached it (over IPv4 the forwarded one, which the tests set), with a
// token dated now and signed with secret.
export function detector(host, secret) {
  const srv = http.createServer((req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', '*');
    if (req.method === 'OPTIONS') {
      res.statusCode = 204;
      res.end();
      return;
    }
    const ip = host === '::1' ? req.socket.remoteAddress : req.headers['x-forwarded-for'] || req.socket.remoteAddress;
    const ts = Math.floor(Date.now() / 1000);
    const token = createHmac('sha256', secret).update(`${ip}|${ts}`).digest('hex');
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ ip, rdns: 'No reverse DNS', ts, token }));
  });
  return new Promise((resolve) => srv.listen(0, host, () => resolve(srv)));
}

// A page of a visitor at address (the peer is loopback, so the console
// takes the forwarded address as the caller's) that may fetch only from
// the allowed origins; page.problems() lists page errors, console errors
// other than the refusals tests ask for, policy violations, requests to
// other origins, cookies and stored items.
export async function visitorPage(browser, url, { address, headers = {}, locale, allowed = [] }) {
  const context = await browser.newContext({ extraHTTPHeaders: { 'X-Forwarded-For': address, ...headers }, locale });
  const page = await context.newPage();
  const origins = [new URL(url).origin, ...allowed];
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // Refusals the tests ask for, and the public listener's missing icon.
    if (/^Failed to load resource: the server responded with a status of (400|404|503)\b/.test(m.text())) return;
    problems.push(`console: ${m.text()}`);
  });
  page.on('request', (r) => {
    const u = r.url();
    if (u.startsWith('data:')) return;
    if (!origins.includes(new URL(u).origin)) problems.push(`request to another origin: ${u}`);
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page.problems = async () => {
    const out = [...problems];
    try {
      for (const v of await page.evaluate(() => window.__violations || [])) out.push(`policy violation: ${v}`);
      const stored = await page.evaluate(() => localStorage.length + sessionStorage.length);
      if (stored) out.push(`${stored} item(s) stored`);
    } catch {
      // a page already closed
    }
    const cookies = await context.cookies();
    if (cookies.length) out.push(`cookies: ${cookies.map((c) => c.name).join(', ')}`);
    return out;
  };
  await page.goto(url);
  return page;
}

// One test file's fixtures: started before its tests, stopped after them,
// when every page a visitor opened must show no problem. The IPv6
// endpoint is named localhost (an IPv6 literal cannot stand in a policy),
// which only [::1] answers on its port.
export function publicSuite() {
  const suite = { pages: [] };
  let visitors = 0;
  before(async () => {
    suite.server = await startServer();
    suite.browser = await launch();
    suite.det4 = await detector('127.0.0.1', SECRET);
    suite.det6 = await detector('::1', SECRET);
  });
  after(async () => {
    const found = [];
    for (const p of suite.pages) found.push(...(await p.problems()));
    await suite.browser?.close();
    await suite.server?.stop();
    suite.det4?.close();
    suite.det6?.close();
    assert.deepEqual(found, [], 'no page error, policy violation, outside request, cookie or stored item');
  });
  suite.detect4 = () => `http://127.0.0.1:${suite.det4.address().port}/detect`;
  suite.detect6 = () => `http://localhost:${suite.det6.address().port}/detect`;
  // The live public settings: the page on, the builtin captcha, and these.
  suite.configure = async (settings) => {
    const r = await fetch(suite.server.url + '/test/public', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ unblock: 'on', captcha: 'on', ...settings }),
    });
    assert.equal(r.status, 204, await r.text());
  };
  // A visitor's page, which may fetch from its host, the widget and the
  // detection endpoints only.
  suite.visit = async (url, { address = `198.51.100.${100 + ++visitors}`, headers = {}, locale } = {}) => {
    const allowed = [new URL(suite.server.widget).origin, new URL(suite.detect4()).origin, new URL(suite.detect6()).origin];
    const page = await visitorPage(suite.browser, url, { address, headers, locale, allowed });
    suite.pages.push(page);
    return page;
  };
  return suite;
}

// The sum a captcha picture (a data: URL) asks for, read through the
// segment table.
export function solve(src) {
  const svg = Buffer.from(src.slice(src.indexOf(',') + 1), 'base64').toString();
  const shapes = { '6,2,18,8': 'a', '24,8,8,36': 'b', '24,48,8,36': 'c', '6,84,18,8': 'd', '0,48,8,36': 'e', '0,8,8,36': 'f', '6,43,18,8': 'g' };
  const digits = { abcdef: 0, bc: 1, abdeg: 2, abcdg: 3, bcfg: 4, acdfg: 5, acdefg: 6, abc: 7, abcdefg: 8, abcdfg: 9 };
  const lit = ['', ''];
  for (const m of svg.matchAll(/<rect x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)" rx="2"\/>/g)) {
    const [x, y, w, h] = m.slice(1).map(Number);
    const side = x >= 102 ? 1 : 0;
    const seg = shapes[[x - (side ? 102 : 2), y, w, h].join(',')];
    if (seg) lit[side] += seg;
  }
  const [a, b] = lit.map((s) => digits[[...s].sort().join('')]);
  assert.ok(a >= 1 && b >= 1, svg);
  return a + b;
}
