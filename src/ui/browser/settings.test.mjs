// The Settings pages, driven as an administrator would: every tab shows the
// values in force and saves one of them into the configuration tree, a
// value the loader refuses shows its words and leaves the file as it was,
// the AbuseIPDB key stays masked until revealed, a test mail reaches the
// aiosmtpd fixture, and a validation lists the errors of a broken tree.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import { consoleSuite, eventually, nextToast, saveForm, signIn } from './harness.mjs';

let server;
let admin;
const suite = consoleSuite(async (s) => {
  server = s.server;
  admin = await s.open();
  await signIn(admin, server.url, server.admin.name, server.admin.password);
});

const controllerYaml = () => readFileSync(`${server.conf}/controller.yaml`, 'utf8');

// Opens a tab of Settings and waits for the card it draws.
async function openTab(fragment, card) {
  await admin.goto(`${server.url}/settings#${fragment}`);
  await admin.waitForSelector(`${card} form, ${card} dl`);
}

const valueOf = (selector) => admin.inputValue(selector);

// Types value into a form's field and saves; the form drawn again shows
// what is in force (shown), and controller.yaml says inFile.
async function saveValue(form, name, value, shown, inFile) {
  await admin.fill(`${form} [name="${name}"]`, value);
  await saveForm(admin, form);
  await eventually(async () => assert.equal(await valueOf(`${form} [name="${name}"]`), shown));
  assert.match(controllerYaml(), inFile);
}

test('General: the console page and mail save, and a test mail reaches the fixture', async () => {
  await openTab('general', '#settings-console');
  assert.equal(await valueOf('#settings-console input[name="session"]'), '12h');
  await saveValue('form[data-form="console"]', 'session', '7d', '7d', /^console_session: 7d$/m);

  // A refusal of the handler's own shows its words and writes nothing.
  const before = controllerYaml();
  await admin.fill('#settings-console input[name="session"]', '31d');
  await admin.click('form[data-form="console"] button[type="submit"]');
  await admin.waitForSelector('form[data-form="console"] .error:not([hidden])');
  assert.equal(await admin.textContent('form[data-form="console"] .error'), 'session: between 10m and 30d');
  assert.equal(controllerYaml(), before);

  // The mail account, pointed at the fixture; a password shows only as set.
  const smtp = await (await fetch(`${server.url}/test/smtp`, { method: 'POST' })).json();
  await admin.waitForSelector('#settings-mail form');
  await admin.fill('#settings-mail input[name="smtp"]', smtp.plain);
  await admin.fill('#settings-mail input[name="from"]', 'moatwarden@example.org');
  await admin.selectOption('#settings-mail select[name="security"]', 'none');
  await admin.fill('#settings-mail input[name="imap_password"]', 'imap-Secret-77');
  await saveForm(admin, 'form[data-form="mail"]');
  await admin.waitForSelector('#settings-mail >> text=IMAP password (set)');
  assert.match(await admin.textContent('#settings-mail dl'), /Sendingset up/);
  assert.doesNotMatch(await admin.textContent('#main'), /imap-Secret-77/);
  assert.match(controllerYaml(), /imap_password: imap-Secret-77/);

  await admin.fill('#settings-mail input[name="to"]', 'ops@example.org');
  await admin.click('#settings-mail button:text-is("Send a test mail")');
  await admin.waitForSelector('#settings-mail [data-role="sent"]:not([hidden])');
  assert.equal(await admin.textContent('#settings-mail [data-role="sent"]'), 'Sent to ops@example.org.');
  const mail = await eventually(async () => {
    const got = await (await fetch(`${server.url}/test/mail`)).json();
    const m = got.find((x) => x.to.includes('ops@example.org'));
    assert.ok(m, JSON.stringify(got));
    return m;
  });
  assert.match(mail.raw, /^Subject: \[Moatwarden\] test message\r?$/m);
  assert.match(mail.raw, /Sent by ada from the console at /);

  // A recipient that would add a header is refused.
  await admin.fill('#settings-mail input[name="to"]', 'ops@example.org, other@example.org');
  await admin.click('#settings-mail button:text-is("Send a test mail")');
  await admin.waitForSelector('#settings-mail [data-role="mail-test"] + .error:not([hidden])');
  assert.equal(await admin.textContent('#settings-mail [data-role="mail-test"] + .error'), 'to: one e-mail address, like ops@example.org');
});

test('AbuseIPDB reporting: the key is masked until revealed, the watch saves its threshold', async () => {
  const key = 'abcdef0123456789KEYxyz-98765z';
  await openTab('reporting/abuseipdb', '#settings-reporting');
  await admin.waitForSelector('#settings-reporting dd:text-is("not set")');
  await admin.fill('#settings-reporting input[name="key"]', key);
  await saveForm(admin, 'form[data-form="reporting"]');
  await admin.waitForSelector('#settings-reporting [data-role="key"]');
  const masked = await admin.textContent('#settings-reporting [data-role="key"]');
  assert.equal(masked, `abcdef${'•'.repeat(16)}98765z`);
  assert.doesNotMatch(await admin.textContent('#main'), /0123456789KEY/);
  await admin.click('#settings-reporting button:text-is("Reveal")');
  await eventually(async () => assert.equal(await admin.textContent('#settings-reporting [data-role="key"]'), key));
  await admin.click('#settings-reporting button:text-is("Hide")');
  assert.equal(await admin.textContent('#settings-reporting [data-role="key"]'), masked);
  const audit = await admin.evaluate(() => fetch('/v1/audit?action=reporting-key-reveal', { headers: { 'X-Moat-UI': '1' } }).then((r) => r.json()));
  assert.equal(audit.length, 1);
  assert.equal(audit[0].Detail, '');

  await admin.waitForSelector('#settings-own-reputation form[data-form="own-reputation"]');
  await saveValue('form[data-form="own-reputation"]', 'alert_above', '30', '30', /alert_above: 30/);
  // The enrolled machines are listed by their public addresses.
  await admin.waitForSelector('#settings-own-reputation tr[data-address="198.51.100.77"]');
  assert.match(await admin.textContent('#settings-own-reputation tr[data-address="198.51.100.77"]'), /^198\.51\.100\.77db1/);
});

test('Public page: a value saves, one the loader refuses shows its words and reverts', async () => {
  await openTab('public', '#settings-public');
  await saveValue('form[data-form="public"]', 'title', 'Unblock yourself', 'Unblock yourself', /title: Unblock yourself/);
  const before = controllerYaml();

  await admin.fill('#settings-public input[name="page_url"]', 'unblock.example');
  await admin.click('form[data-form="public"] button[type="submit"]');
  await admin.waitForSelector('form[data-form="public"] .error:not([hidden])');
  const said = await admin.textContent('form[data-form="public"] .error');
  assert.match(said, /^refused by the loader and reverted:\n/);
  assert.match(said, /public\.page_url: "unblock\.example"/);
  assert.equal(controllerYaml(), before);
});

test('Geo data and Fleet: each saves one value', async () => {
  await openTab('geo', '#settings-geo');
  assert.equal(await admin.isChecked('#settings-geo input[name="city"]'), false);
  // The city database comes only with the fetched editions.
  await admin.check('#settings-geo input[name="city"]');
  await admin.click('form[data-form="geo"] button[type="submit"]');
  await admin.waitForSelector('form[data-form="geo"] .error:not([hidden])');
  assert.match(await admin.textContent('form[data-form="geo"] .error'), /^refused by the loader and reverted:\n.*geoip\.city: /);
  await admin.selectOption('#settings-geo select[name="source"]', 'dbip');
  await saveForm(admin, 'form[data-form="geo"]');
  await eventually(async () => assert.equal(await admin.isChecked('#settings-geo input[name="city"]'), true));
  assert.equal(await admin.inputValue('#settings-geo select[name="source"]'), 'dbip');
  assert.match(controllerYaml(), /city: "?on"?/);
  await admin.click('#settings-geo button:text-is("Fetch now")');
  assert.equal(await nextToast(admin, '#settings-geo > .error:not([hidden])'), 'Fetched.');

  await openTab('fleet', '#settings-ipv6');
  await admin.selectOption('#settings-ipv6 select[name="widen_to"]', '48');
  await admin.fill('#settings-ipv6 input[name="widen_after"]', '4/24h');
  await saveForm(admin, 'form[data-form="ipv6"]');
  await admin.waitForSelector('#settings-ipv6 >> text=A ban widens to the /48 once 4 of its /64s');
  await admin.waitForSelector('#settings-agent-defaults form');
  await saveValue('form[data-form="agent-defaults"]', 'sync_every', '1m', '1m', /^sync_every: 1m$/m);
});

test('Retention and database: a span saves, prune and vacuum run', async () => {
  await openTab('retention', '#settings-retention');
  assert.equal(await valueOf('#settings-retention input[name="evidence"]'), '90d');
  await saveValue('form[data-form="retention"]', 'evidence', '45D', '45d', /evidence: 45d/);
  await admin.waitForSelector('#settings-database tr[data-table="sanctions"]');

  await admin.fill('#settings-prune input[name="samples_older_than"]', 'forever');
  await admin.click('#settings-prune button:text-is("Prune now")');
  await admin.click('.modal button:text-is("Prune")');
  await admin.waitForSelector('#settings-prune .error:not([hidden])');
  assert.match(await admin.textContent('#settings-prune .error'), /^samples_older_than: /);
  await admin.fill('#settings-prune input[name="samples_older_than"]', '');
  await admin.click('#settings-prune button:text-is("Prune now")');
  await admin.click('.modal button:text-is("Prune")');
  await admin.waitForSelector('#settings-prune [data-role="removed"] p');
  assert.match(await admin.textContent('#settings-prune [data-role="removed"]'), /^Removed: .*evidence \d+/);

  await admin.click('#settings-database button:text-is("Vacuum")');
  await admin.click('.modal button:text-is("Vacuum")');
  assert.equal(await nextToast(admin, '#settings-database .error:not([hidden])'), 'Vacuumed.');
});

test('System: the vitals and the releases seen', async () => {
  await openTab('system', '#settings-vitals');
  assert.match(await admin.textContent('#settings-vitals dl'), /Version0\.1\.0/);
  await admin.waitForSelector('#settings-updates [data-role="release-controller"]');
  assert.match(await admin.textContent('#settings-updates [data-role="release-controller"]'), /^v0\.2\.0 .*newer than this one/);
  assert.match(await admin.textContent('#settings-updates [data-role="release-agent"]'), /^v0\.1\.5-rc\.1 \(prerelease\)/);
});

test('Configuration: validate lists the errors of a broken tree, reload refuses it', async () => {
  await openTab('configuration', '#settings-config');
  await admin.waitForSelector('#settings-config tr[data-machine="web1"]');
  await admin.click('#settings-config button:text-is("Validate")');
  await admin.waitForSelector('#settings-config [data-role="validation"] p');
  assert.match(await admin.textContent('#settings-config [data-role="validation"]'), /^The tree on disk loads: 3 machine\(s\)/);

  const good = controllerYaml();
  writeFileSync(`${server.conf}/controller.yaml`, `${good}no_such_setting: 1\n`);
  try {
    await admin.click('#settings-config button:text-is("Validate")');
    await admin.waitForSelector('#settings-config [data-role="errors"] li');
    const errors = await admin.$$eval('#settings-config [data-role="errors"] li', (lis) => lis.map((li) => li.textContent));
    assert.ok(errors.some((e) => /controller\.yaml:\d+: .*no_such_setting/.test(e)), errors.join('\n'));
    await admin.click('#settings-config button:text-is("Reload")');
    await admin.waitForSelector('#settings-config > .error:not([hidden])');
    assert.match(await admin.textContent('#settings-config > .error'), /^configuration refused — the running one stays:\n/);
  } finally {
    writeFileSync(`${server.conf}/controller.yaml`, good);
  }
  await admin.click('#settings-config button:text-is("Reload")');
  assert.equal(await nextToast(admin, '#settings-config > .error:not([hidden])'), 'Reloaded.');
  await admin.waitForSelector('#settings-config tr[data-machine="db1"]');
});

test('the tabs sit beside Access and Activity, and a tenant sees none of them', async () => {
  await admin.goto(`${server.url}/settings`);
  await admin.waitForSelector('#settings-console form');
  const tabs = await admin.$$eval('#main nav.tabs a', (as) => as.map((a) => a.textContent));
  assert.deepEqual(tabs, ['General', 'AbuseIPDB reporting', 'Public page', 'Geo data', 'Fleet', 'Retention and database',
    'Configuration', 'System', 'Access', 'Activity', 'Abuse reports']);
  await admin.click('#main nav.tabs a:text-is("Access")');
  await admin.waitForSelector('#access-tokens h2');

  const owner = await suite.open();
  await signIn(owner, server.url, server.owner.name, server.owner.password);
  await owner.goto(`${server.url}/settings#general`);
  await owner.waitForFunction(() => location.pathname === '/servers');
});
