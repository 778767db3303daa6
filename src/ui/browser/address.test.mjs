// An address's dialog over the address check: the enclosing /24's
// sanctions, where it is banned, its lifts and orders; the network holding
// it with its prefixes and activity; the statistics page's tables, their
// search and CSV; what a tenant does not see; agents' text shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { consoleSuite, signIn } from './harness.mjs';

let server;
let admin;
let owner;
const suite = consoleSuite(async (s) => {
  server = s.server;
  const call = async (method, path, body) => {
    const r = await fetch(server.url + path, {
      method,
      headers: { Authorization: `Bearer ${server.adminToken}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    assert.equal(r.status, 200, `${method} ${path}: ${await r.text()}`);
  };
  // A lift of 198.51.100.9 on web1 and an order for the whole fleet.
  await call('POST', '/v1/lifts', { value: '198.51.100.9', agent: 'web1', reason: 'checked by hand' });
  await call('POST', '/v1/bans', { value: '192.0.2.7', duration: '2h', reason: 'by hand' });
  admin = await suite.open({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  await signIn(admin, server.url, server.admin.name, server.admin.password);
  owner = await suite.open({ viewport: { width: 1280, height: 900 } });
  await signIn(owner, server.url, server.owner.name, server.owner.password);
});

const dialog = (attr, v) => `.modal[data-${attr}="${v}"]`;

test('/address/ADDR opens its dialog over the check: the /24, where, lifts', async () => {
  await admin.goto(`${server.url}/address/198.51.100.9`);
  const box = dialog('address', '198.51.100.9');
  await admin.waitForSelector(`${box} .offender table tbody tr`);
  const values = await admin.$$eval(`${box} .offender table tbody tr td.value`, (tds) => tds.map((t) => t.textContent));
  assert.ok(values.includes('198.51.100.0/24'), values.join(' '));
  assert.ok(values.includes('198.51.100.9'), values.join(' '));
  assert.match(await admin.textContent(`${box} [data-role="where"]`), /^Banned now on web1\.$/);
  const lifts = await admin.$$eval(`${box} tr[data-role="lift"]`, (rows) => rows.map((r) => r.textContent));
  assert.ok(lifts.length >= 1);
  assert.match(lifts[0], /^web1.*checked by hand/);
  // The check beneath has run for the same address.
  assert.equal(await admin.inputValue('textarea[name="text"]'), '198.51.100.9');

  // The network holding it, by announced prefix, and the prefix's sanctions.
  await admin.waitForSelector(`${box} .network-activity tr[data-prefix="198.51.100.0/24"]`);
  assert.match(await admin.textContent(`${box} .network-activity h3`), /^AS3215 Orange/);
  assert.match(await admin.textContent(`${box} [data-role="containing"]`), /198\.51\.100\.0\/24/);
  await admin.click(`${box} tr[data-prefix="198.51.100.0/24"] button`);
  await admin.waitForSelector(`${box} .prefix-sanctions table`);
  const inPrefix = await admin.$$eval(`${box} .prefix-sanctions td.value`, (tds) => tds.map((t) => t.textContent).sort());
  assert.deepEqual(inPrefix, ['198.51.100.0/24', '198.51.100.9']);

  // Closed by hand, the check page stays.
  await admin.keyboard.press('Escape');
  await admin.waitForSelector(box, { state: 'detached' });
  assert.equal(new URL(admin.url()).pathname, '/address');
});

test('a network dialog: its prefixes and its activity', async () => {
  await admin.goto(`${server.url}/address/192.0.2.7`);
  const box = dialog('address', '192.0.2.7');
  await admin.waitForSelector(`${box} .network-activity button[data-role="network"]`);
  await admin.click(`${box} .network-activity button[data-role="network"]`);
  const net = dialog('asn', '3320');
  await admin.waitForSelector(`${net} .network-detail [data-role="network-summary"]`);
  assert.match(await admin.textContent(`${net} [data-role="network-summary"]`), /^Deutsche Telekom: 1 prefixes, 256 IPv4 addresses/);
  assert.deepEqual(await admin.$$eval(`${net} ul.prefixes li`, (li) => li.map((x) => x.textContent)), ['192.0.2.0/24']);
  await admin.waitForSelector(`${net} .network-activity tr[data-prefix="192.0.2.0/24"]`);
  assert.match(await admin.textContent(`${net} [data-role="activity-summary"]`), /^\d+ sanctions of \d+ addresses/);
});

test('orders for admins, agents\' text as text', async () => {
  await admin.goto(`${server.url}/address/192.0.2.7`);
  const box = dialog('address', '192.0.2.7');
  await admin.waitForSelector(`${box} tr[data-role="order"]`);
  assert.match(await admin.textContent(`${box} tr[data-role="order"]`), /^whole fleet/);
  // The fixture's target is markup from an agent: it stands as text.
  const chips = await admin.$$eval(`${box} .offender .chip`, (c) => c.map((x) => x.textContent));
  assert.ok(chips.includes('<b>shop</b>'), chips.join(' '));
  assert.equal(await admin.$(`${box} b`), null);
});

test('Stats: a table searched, its CSV made from the answer', async () => {
  await admin.goto(`${server.url}/stats`);
  const countries = '.stats-kind[data-kind="country"]';
  await admin.waitForSelector(`${countries} tbody tr[data-key="DE"]`);
  const keys = await admin.$$eval(`${countries} tbody tr`, (rows) => rows.map((r) => r.dataset.key));
  assert.ok(keys.includes('FR') && keys.length > 1, keys.join(' '));
  await admin.fill(`${countries} input[type="search"]`, 'de');
  assert.deepEqual(await admin.$$eval(`${countries} tbody tr`, (rows) => rows.map((r) => r.dataset.key)), ['DE']);
  const [download] = await Promise.all([admin.waitForEvent('download'), admin.click(`${countries} button[data-role="csv"]`)]);
  assert.equal(download.suggestedFilename(), 'stats-country-30d.csv');
  const lines = (await readFile(await download.path(), 'utf8')).trim().split('\n');
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^key,label,total,\d{4}-\d\d-\d\d,/);
  assert.equal(lines[0].split(',').length, 33);
  assert.match(lines[1], /^DE,,2,/);
});

test('a tenant sees no Stats and no orders', async () => {
  await owner.goto(`${server.url}/`);
  // The page's links all stand in its HTML; the first route hides what
  // the caller may not open.
  await owner.waitForSelector('#nav a[data-page="servers"]');
  await owner.waitForSelector('#nav a[data-page="stats"][hidden]', { state: 'attached' });
  assert.equal(await owner.isHidden('#nav a[data-page="stats"]'), true);
  await owner.goto(`${server.url}/stats`);
  await owner.waitForURL(/\/servers$/);
  await owner.goto(`${server.url}/address/192.0.2.7`);
  const box = dialog('address', '192.0.2.7');
  await owner.waitForSelector(`${box} .offender table tbody tr`);
  assert.equal(await owner.$(`${box} tr[data-role="order"]`), null);
  assert.equal(await owner.$(`${box} .network-activity table`), null);
});
