// The address check as an administrator uses it: a pasted list with one bad
// entry, an address a list covers and one under a ban, each address linked;
// and one address opened by its own page address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, signIn } from './harness.mjs';

let server;
let admin;
const suite = consoleSuite(async (s) => {
  server = s.server;
  admin = await suite.open({ viewport: { width: 1280, height: 800 } });
  await signIn(admin, server.url, server.admin.name, server.admin.password);
});

const row = (address) => `table.address-check tbody tr[data-address="${address}"]`;

test('a pasted list: a bad entry refused in its row, a covered address, a banned one', async () => {
  await admin.goto(`${server.url}/address`);
  await admin.fill('textarea[name="text"]', '192.0.2.7, 198.51.100.9\nnot-an-address; 203.0.113.200 192.0.2.7');
  await admin.click('.check-form button:text-is("Check")');
  await admin.waitForSelector(row('203.0.113.200'));
  const order = await admin.$$eval('table.address-check tbody tr', (rows) => rows.map((r) => r.dataset.address));
  assert.deepEqual(order, ['192.0.2.7', '198.51.100.9', 'not-an-address', '203.0.113.200']);

  assert.equal(await admin.textContent(`${row('not-an-address')} td.error`), 'not an address');
  assert.equal(await admin.$(`${row('not-an-address')} a`), null, 'a refused entry links nowhere');

  // Covered by the fixture's list, with its prefix and where it applies.
  assert.match(await admin.textContent(`${row('192.0.2.7')} .cover[data-list="blocked"]`), /^blocked blocks 192\.0\.2\.0\/28 on group:web$/);
  // Banned on web1, with the state and times.
  assert.match(await admin.textContent(`${row('198.51.100.9')} .ban`), /^web1 · sshd · active /);
  assert.equal(await admin.$(`${row('198.51.100.9')} .cover`), null);
  assert.match(await admin.textContent('[data-role="summary"]'), /^4 checked, 1 with neither list nor ban\.$/);
  assert.equal(await admin.getAttribute(`${row('198.51.100.9')} a`, 'href'), '/address/198.51.100.9');
});

test('one address by its page address is checked at once', async () => {
  await admin.goto(`${server.url}/address/192.0.2.7`);
  await admin.waitForSelector(row('192.0.2.7'));
  assert.equal(await admin.inputValue('textarea[name="text"]'), '192.0.2.7');
  assert.match(await admin.textContent(`${row('192.0.2.7')} .ban`), /^web1 · web · active /);
  assert.equal(await admin.$('[data-role="unchecked"]'), null);
});
