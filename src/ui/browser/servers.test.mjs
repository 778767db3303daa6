// The Servers page over the test server's fleet: the machine list with its
// summary, one server's page and its declaration (a save, then one the
// loader refuses), a state set on a chosen machine, a join token minted and
// revoked, and the owner's view of its one machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, nextToast, signIn } from './harness.mjs';

let server;
let admin;
const suite = consoleSuite(async (s) => {
  server = s.server;
  admin = await suite.open({ viewport: { width: 1280, height: 800 } });
  await signIn(admin, server.url, server.admin.name, server.admin.password);
});

// The toast an action left; a dialog or form still showing an error tells why there is none.
const toastText = (page = admin) => nextToast(page, '.modal .error:not([hidden]), form.declaration .error:not([hidden])');

test('the list shows every machine with its display name and the fleet summary', async () => {
  await admin.goto(`${server.url}/servers`);
  await admin.waitForSelector('.tab-body tbody tr[data-host="db1"]');
  const hosts = await admin.$$eval('.tab-body tbody tr', (rows) => rows.map((r) => r.dataset.host));
  assert.deepEqual(hosts, ['db1', 'web1', 'web2']);
  assert.equal(await admin.textContent('tr[data-host="db1"] td:nth-child(2) a'), 'Database one');
  assert.match(await admin.textContent('tr[data-host="db1"]'), /current|not yet|behind/);
  assert.match(await admin.textContent('[data-role="summary"]'), /address(es)? banned/);
});

test('a server page shows its detail and own addresses; its declaration saves, and a refusal says why', async () => {
  await admin.goto(`${server.url}/server/db1`);
  await admin.waitForSelector('form.declaration');
  assert.equal(await admin.textContent('#main h1'), 'Database one');
  assert.match(await admin.textContent('#main table'), /198\.51\.100\.77/);
  await admin.fill('form.declaration input[name="description"]', 'the orders database');
  await admin.click('form.declaration button:text-is("Save")');
  assert.match(await toastText(), /Database one: declaration saved and loaded\./);
  await admin.waitForSelector('form.declaration input[name="description"][value="the orders database"]', { state: 'attached' });

  await admin.fill('form.declaration input[name="rule_name"]', 'no-such-rule');
  await admin.selectOption('form.declaration tr[data-rule=""] select[name="rule_state"]', 'test');
  await admin.click('form.declaration button:text-is("Save")');
  const refusal = await admin.waitForSelector('form.declaration .error:not([hidden])');
  assert.match(await refusal.textContent(), /^refused by the loader and reverted:/);
});

test('a state is set on the chosen machine, a PATCH for each', async () => {
  await admin.goto(`${server.url}/servers`);
  await admin.waitForSelector('tr[data-host="db1"] input[name="chosen"]');
  await admin.check('tr[data-host="db1"] input[name="chosen"]');
  await admin.click('.tab-body button:text-is("Set state…")');
  await admin.selectOption('.modal select[name="state"]', 'test');
  await admin.click('.modal button:text-is("Change")');
  assert.match(await toastText(), /1 server now test\./);
  await admin.waitForSelector('tr[data-host="db1"] td:nth-child(3):text-is("test")');
});

test('a join token is shown once with its enrol line, listed, and revoked', async () => {
  await admin.goto(`${server.url}/servers#tokens`);
  await admin.waitForSelector('.tab-body button:text-is("Mint a token")');
  const before = await admin.$$eval('.tab-body tbody tr', (rows) => rows.length);
  await admin.fill('.tab-body input[name="uses"]', '3');
  await admin.fill('.tab-body input[name="expires"]', '2h');
  await admin.click('.tab-body button:text-is("Mint a token")');
  const line = await (await admin.waitForSelector('[data-role="minted"] input[name="enrol"]')).inputValue();
  assert.match(line, /^moat enrol [A-Za-z0-9_-]{43}$/);
  await admin.waitForFunction((n) => document.querySelectorAll('.tab-body tbody tr').length === n + 1, before);
  const id = await admin.$eval('.tab-body tbody tr', (r) => r.dataset.token);
  assert.match(await admin.textContent(`tr[data-token="${id}"]`), /ada/);
  await admin.click(`tr[data-token="${id}"] button:text-is("Revoke")`);
  await admin.click('.modal button:text-is("Revoke")');
  assert.match(await toastText(), new RegExp(`Token ${id} revoked\\.`));
  await admin.waitForSelector(`tr[data-token="${id}"]`, { state: 'detached' });
});

test('the owner sees only its machine, and its declaration without a form', async () => {
  const owner = await suite.open({ viewport: { width: 1280, height: 800 } });
  await signIn(owner, server.url, server.owner.name, server.owner.password);
  await owner.goto(`${server.url}/servers`);
  await owner.waitForSelector('.tab-body tbody tr');
  assert.deepEqual(await owner.$$eval('.tab-body tbody tr', (rows) => rows.map((r) => r.dataset.host)), ['web1']);
  assert.equal(await owner.$('.tab-body input[name="chosen"]'), null);
  assert.equal(await owner.$('.tabs a[href="#tokens"]'), null);
  await owner.goto(`${server.url}/server/web1`);
  await owner.waitForSelector('#main h2:text("Declaration")');
  assert.equal(await owner.$('form.declaration'), null);
  assert.equal(await owner.$('#main button:text-is("Revoke…")'), null);
});
