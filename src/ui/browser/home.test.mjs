// The home page over the test server's fixture: two machines, sanctions
// from several countries and a range, watched addresses, a tenant.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { consoleSuite, eventually, signIn, within } from './harness.mjs';

let server;
const suite = consoleSuite((s) => {
  server = s.server;
});

async function open(who) {
  const page = await suite.open({ viewport: { width: 1280, height: 800 } });
  await signIn(page, server.url, who.name, who.password);
  return page;
}

test('chart, map, rail and feed show the fixture', async () => {
  const page = await open(server.admin);
  // The sign-in's own page load settles first: an answer of that load
  // taken for ours would lose its body at the navigation below.
  await page.waitForLoadState('networkidle');
  // Each refresh asks for the feed once, and one facets and one series
  // answer serve the chart, the map and the rail alike.
  const asked = { '/v1/sanctions': 0, '/v1/sanctions/facets': 0, '/v1/sanctions/series': 0 };
  page.on('request', (r) => {
    const path = new URL(r.url()).pathname;
    if (path in asked) asked[path]++;
  });
  // An answer to the page the load below leaves may have no body left to
  // read; any answer read whole has the buckets of the same window.
  let answer = null;
  const series = page.waitForResponse(async (r) => {
    if (!r.url().includes('/v1/sanctions/series')) return false;
    answer = await r.json().catch(() => null);
    return answer !== null;
  });
  await page.goto(server.url + '/');
  await series;
  await page.waitForSelector('svg.chart g.bucket', { state: 'attached' });
  assert.equal(await page.$$eval('svg.chart g.bucket', (g) => g.length), answer.buckets.length);
  await page.waitForSelector('svg.map path[data-code="DE"]', { state: 'attached' });
  const coloured = await page.$$eval('svg.map path', (ps) => ps.filter((p) => /\bs[1-5]\b/.test(p.getAttribute('class'))).map((p) => p.dataset.code).sort());
  for (const code of ['BR', 'CN', 'DE', 'FR', 'US']) assert.ok(coloured.includes(code), `${code} coloured: ${coloured}`);
  assert.ok(await page.$('svg.map circle[data-code="SG"]'), 'a spot for Singapore');
  await page.waitForSelector('#rail [data-list="agent"] li');
  const servers = await page.$$eval('#rail [data-list="agent"] button', (b) => b.map((x) => x.textContent));
  assert.deepEqual(servers.sort(), ['web1', 'web2']);
  assert.ok((await page.$$eval('#rail [data-list="rules"] button', (b) => b.map((x) => x.textContent))).includes('sshd'));
  await page.waitForSelector('table.feed tbody tr');
  assert.ok(await page.$('table.feed td.value >> text=198.51.100.0/24'));
  await page.waitForLoadState('networkidle');
  // A refresh may start meanwhile, its three asks seen one by one.
  await eventually(() => {
    const feeds = asked['/v1/sanctions'];
    assert.ok(feeds >= 1, JSON.stringify(asked));
    assert.deepEqual(asked, { '/v1/sanctions': feeds, '/v1/sanctions/facets': feeds, '/v1/sanctions/series': feeds });
  });
});

test('the console reads places from its geo databases', async () => {
  const page = await open(server.admin);
  const get = (path) => page.evaluate((p) => fetch(p, { headers: { 'X-Moat-UI': '1' } }).then((r) => r.json()), path);
  const [row] = (await get('/v1/sanctions?q=192.0.2.7')).sanctions;
  assert.deepEqual([row.value, row.lat, row.lon], ['192.0.2.7', 52.52, 13.4]);
  const watched = (await get('/v1/watched?agent=web1')).watched;
  assert.ok(watched.length > 0 && watched.every((w) => w.city === 'Berlin' && w.lat === 52.52), JSON.stringify(watched));
});

test('a filter survives a reload, and the rail narrows the feed', async () => {
  const page = await open(server.admin);
  await page.goto(server.url + '/');
  await page.waitForSelector('#rail [data-list="agent"] li');
  await page.click('#rail [data-list="agent"] button:text-is("web2")');
  await page.waitForFunction(() => new URLSearchParams(location.search).get('agent') === 'web2');
  await page.waitForFunction(() => [...document.querySelectorAll('table.feed tbody tr[data-id]')].every((tr) => tr.children[2].textContent === 'web2'));
  await page.fill('form.filters input[name="country"]', 'CN');
  await page.click('form.filters button[type="submit"]');
  await page.waitForFunction(() => new URLSearchParams(location.search).get('country') === 'CN');
  await page.reload();
  await page.waitForSelector('table.feed tbody tr[data-id]');
  assert.equal(await page.inputValue('form.filters input[name="country"]'), 'CN');
  assert.equal(await page.inputValue('form.filters input[name="agent"]'), 'web2');
  const countries = await page.$$eval('table.feed tbody tr[data-id]', (rows) => rows.map((r) => r.children[4].textContent));
  assert.ok(countries.length > 0 && countries.every((c) => c === 'CN'), String(countries));
});

test('a ban recorded meanwhile arrives through a delta answer', async () => {
  const page = await open(server.admin);
  // A whole answer (delta=1) still on its way when the ban is recorded
  // would bring it whole and hand the page a token past it, so no delta
  // would name it. The ban waits for a poll that carries a token sent when
  // no whole one is out: the page asks for no whole list after that.
  const feed = (r) => new URL(r.url()).pathname === '/v1/sanctions';
  const whole = new Set();
  let armed = false; // not by the polls of the page before the load below
  let ready;
  const settled = new Promise((res) => { ready = res; });
  page.on('request', (r) => {
    if (!feed(r)) return;
    if (new URL(r.url()).searchParams.get('delta') === '1') whole.add(r);
    else if (armed && !whole.size) ready();
  });
  page.on('requestfinished', (r) => whole.delete(r));
  page.on('requestfailed', (r) => whole.delete(r));
  // The feed asks from the window's start, cut to the minute: a poll in the
  // next minute asks another query, whose token is refused and whose answer
  // is whole. The page's clock stands still (its timers run on) so that
  // every poll asks the same query.
  await page.clock.setFixedTime(Date.now());
  await page.goto(server.url + '/');
  await page.selectOption('#live select[aria-label="Refresh every"]', '1');
  await page.waitForSelector('table.feed tbody tr[data-id]');
  armed = true;
  await within(settled, 'a poll with a token and no whole one out');
  const delta = page.waitForResponse(async (r) => {
    // The first poll asks delta=1; later ones carry the token, which may
    // itself start with a 1.
    const u = new URL(r.url());
    if (u.pathname !== '/v1/sanctions' || u.searchParams.get('delta') === '1') return false;
    // A poll the page dropped has no body left to read: not the one.
    const a = await r.json().catch(() => null);
    return a !== null && a.delta === true && a.changed.some((x) => x.value.startsWith('203.0.113.1'));
  });
  await page.evaluate(() => fetch('/test/ban', { method: 'POST' }));
  await delta;
  await page.waitForSelector('table.feed td.value >> text=/^203\\.0\\.113\\.1\\d\\d$/');
});

test('markup in evidence and names shows as text; the Watching tab lists watched entries', async () => {
  const page = await open(server.admin);
  await page.goto(server.url + '/?evidence=1');
  await page.waitForSelector('ul.evidence code');
  const raw = await page.textContent('ul.evidence code');
  assert.ok(raw.includes('<img src=x onerror=alert(1)>'), raw);
  assert.equal(await page.$('ul.evidence img'), null);
  await page.goto(server.url + '/#watching');
  await page.waitForSelector('table.watched tbody tr[data-key]');
  assert.equal(await page.$$eval('table.watched tbody tr[data-key]', (r) => r.length), 6);
  assert.equal(await page.$('table.watched script'), null);
  assert.equal(await page.$('table.watched i'), null);
});

test('the tenant sees only its machine', async () => {
  const page = await open(server.owner);
  await page.goto(server.url + '/');
  await page.waitForSelector('table.feed tbody tr[data-id]');
  const agents = await page.$$eval('table.feed tbody tr[data-id]', (rows) => rows.map((r) => r.children[2].textContent));
  assert.ok(agents.length > 0 && agents.every((a) => a === 'web1'), String(agents));
  await page.waitForSelector('#rail [data-list="agent"] li');
  assert.deepEqual(await page.$$eval('#rail [data-list="agent"] button', (b) => b.map((x) => x.textContent)), ['web1']);
  await page.goto(server.url + '/#watching');
  await page.waitForSelector('table.watched tbody tr[data-key]');
  const watched = await page.$$eval('table.watched tbody tr[data-key]', (rows) => rows.map((r) => r.children[1].textContent));
  assert.deepEqual([...new Set(watched)], ['web1']);
});

test('the world map tool reproduces world.json', (t) => {
  const tool = fileURLToPath(new URL('../../../tools/worldmap/', import.meta.url));
  if (!existsSync(join(tool, 'node_modules/world-atlas'))) {
    t.skip('tools/worldmap has no node_modules');
    return;
  }
  const dir = mkdtempSync(join(tmpdir(), 'worldmap-'));
  try {
    const out = join(dir, 'world.json');
    const r = spawnSync(process.execPath, [join(tool, 'build.mjs'), out], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    const committed = readFileSync(fileURLToPath(new URL('../static/world.json', import.meta.url)), 'utf8');
    assert.equal(readFileSync(out, 'utf8'), committed);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
