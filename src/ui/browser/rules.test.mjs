// The Rules page over the test server's tree: a pack created through its
// preview, a rule's threshold changed, a refused save that names the
// loader's errors and leaves the file as it was, the pattern tester, a raw
// file checked and then saved, and the owner's view of its one machine.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { consoleSuite, nextToast, signIn } from './harness.mjs';

let server;
let admin;
const suite = consoleSuite(async (s) => {
  server = s.server;
  admin = await suite.open({ viewport: { width: 1280, height: 800 } });
  await signIn(admin, server.url, server.admin.name, server.admin.password);
});

const onDisk = (rel) => readFileSync(`${server.conf}/${rel}`, 'utf8');

const toastText = (page = admin) => nextToast(page);

// Fills the open editor, previews, checks the after text, saves.
async function previewAndSave(page, fields, after) {
  for (const [name, value] of Object.entries(fields)) await page.fill(`.modal [name="${name}"]`, value);
  await page.click('.modal button:text-is("Preview")');
  const pre = await page.waitForSelector('.modal pre.after');
  assert.match(await pre.textContent(), after);
  await page.click('.modal button:text-is("Save")');
}

test('a pack is created from the page through its preview', async () => {
  await admin.goto(`${server.url}/rules#packs`);
  await admin.waitForSelector('.tab-body tr[data-name="local"]');
  assert.match(await admin.textContent('.tab-body tr[data-name="openssh"]'), /shipped/);
  assert.match(await admin.textContent('.tab-body tr[data-name="local"]'), /yours/);
  await admin.click('.tab-body button:text-is("New pack…")');
  await previewAndSave(admin, { name: 'edge', description: 'the edge', rules: 'ssh\nlocal-ssh' }, /pack: edge[\s\S]*- local-ssh[\s\S]*- ssh/);
  assert.match(await toastText(), /Pack edge saved and loaded\./);
  await admin.waitForSelector('.tab-body tr[data-name="edge"]');
  assert.match(onDisk('packs/edge.yaml'), /^# SPDX-License-Identifier/);
});

test('a rule\'s threshold is changed, and the machine view shows why it differs', async () => {
  await admin.goto(`${server.url}/rules#library`);
  await admin.waitForSelector('.tab-body tr[data-name="local-ssh"]');
  assert.equal(await admin.textContent('.tab-body tr[data-name="local-ssh"] td.threshold'), '5/10m');
  await admin.click('.tab-body tr[data-name="local-ssh"] button:text-is("Edit…")');
  await previewAndSave(admin, { threshold: '4/1m' }, /threshold: 4\/1m/);
  assert.match(await toastText(), /Rule local-ssh saved and loaded\./);
  await admin.waitForSelector('.tab-body tr[data-name="local-ssh"] td.threshold:text-is("4/1m")');
  assert.match(onDisk('rules/local-ssh.yaml'), /^description: SSH guessing, the local way$/m, 'the other keys stay');

  await admin.goto(`${server.url}/rules#machine`);
  await admin.selectOption('select[name="machine"]', 'web1');
  // The tab asks for its first machine at once and for web1 on the change;
  // only web1's row names its own threshold.
  const row = await admin.waitForSelector('.tab-body tr[data-name="local-ssh"]:has-text("threshold 3/1m")');
  assert.match(await row.textContent(), /threshold 3\/1m/);
});

test('a save the loader refuses shows its errors, and the file stays as it was', async () => {
  const before = onDisk('packs/local.yaml');
  await admin.goto(`${server.url}/rules#packs`);
  await admin.click('.tab-body tr[data-name="local"] button:text-is("Edit…")');
  await previewAndSave(admin, { rules: 'local-ssh\nno-such-rule' }, /- no-such-rule/);
  const err = await admin.waitForSelector('.modal .error:not([hidden])');
  const text = await err.textContent();
  assert.match(text, /^refused by the loader and reverted:\n/);
  assert.match(text, /no-such-rule/);
  assert.equal(onDisk('packs/local.yaml'), before);
  await admin.click('.modal button:text-is("Back")');
  await admin.keyboard.press('Escape');
});

test('the tester shows each line\'s fields and byte span', async () => {
  await admin.goto(`${server.url}/rules#parsers`);
  await admin.waitForSelector('.tab-body tr[data-name="local-login"]');
  await admin.click('.tab-body tr[data-name="local-login"] button:text-is("Try")');
  assert.equal(await admin.inputValue('[name="tester_regex"]'), '^(?P<ip>\\S+) login (?P<user>\\w+)');
  await admin.fill('[name="tester_lines"]', '192.0.2.5 login alice\n<b>not</b> a login\n');
  await admin.click('.tester button:text-is("Try")');
  await admin.waitForSelector('.tester-out tbody tr');
  const rows = await admin.$$eval('.tester-out tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.deepEqual(rows[0], ['192.0.2.5 login alice', 'yes', 'yes', 'ip = 192.0.2.5user = alice', '0–21']);
  // A log line with markup comes back as text.
  assert.equal(rows[1][0], '<b>not</b> a login');
  assert.equal(await admin.$('.tester-out b:text-is("not")'), null);
  assert.match(await admin.textContent('.tester-out .summary'), /1 of 2 lines matched · groups: ip, user/);
  // A pattern that does not compile says why.
  await admin.fill('[name="tester_regex"]', '(?P<ip>');
  await admin.click('.tester button:text-is("Try")');
  const err = await admin.waitForSelector('.tester .error:not([hidden])');
  assert.match(await err.textContent(), /^regex does not compile: /);
});

test('a raw file is checked by the loader, then saved', async () => {
  await admin.goto(`${server.url}/rules#files`);
  await admin.fill('[name="file_path"]', 'packs/local.yaml');
  await admin.click('.raw-editor button:text-is("Open")');
  await admin.waitForFunction(() => document.querySelector('[name="file_content"]').value.includes('pack: local'));
  const text = `${await admin.inputValue('[name="file_content"]')}description: kept by hand\n`;
  await admin.fill('[name="file_content"]', text);
  await admin.click('.raw-editor button:text-is("Check")');
  await admin.waitForSelector('[data-role="file-note"]:text-matches("loads with this text")');
  assert.doesNotMatch(onDisk('packs/local.yaml'), /kept by hand/, 'a check saves nothing');
  await admin.click('.raw-editor button:text-is("Save")');
  assert.match(await toastText(), /packs\/local\.yaml saved and loaded\./);
  assert.equal(onDisk('packs/local.yaml'), text);
  // A new file on trial leaves nothing behind.
  await admin.fill('[name="file_path"]', 'packs/trial.yaml');
  await admin.fill('[name="file_content"]', 'pack: trial\nrules: [nope]\n');
  await admin.click('.raw-editor button:text-is("Check")');
  const err = await admin.waitForSelector('.raw-editor .error:not([hidden])');
  assert.match(await err.textContent(), /nope/);
  assert.equal(existsSync(`${server.conf}/packs/trial.yaml`), false);
});

test('the owner sees only its machine\'s effective rules', async () => {
  const owner = await suite.open({ viewport: { width: 1280, height: 800 } });
  await signIn(owner, server.url, server.owner.name, server.owner.password);
  await owner.goto(`${server.url}/rules`);
  await owner.waitForSelector('.tab-body tr[data-name="local-ssh"]');
  assert.deepEqual(await owner.$$eval('.tabs a', (as) => as.map((a) => a.textContent)), ['By machine']);
  assert.deepEqual(await owner.$$eval('select[name="machine"] option', (os) => os.map((o) => o.value)), ['web1']);
  assert.equal(await owner.$('button:text-is("New rule…")'), null);
});
