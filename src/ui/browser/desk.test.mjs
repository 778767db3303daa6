// The owner-report desk's settings and tools in chromium: the "Abuse
// reports" settings tab saves a value into controller.yaml, a value the
// loader refuses shows its words with what was typed still in the form, the
// own account's password shows only as set; a preview of a text not saved;
// a reply template saved and inserted into an answer; a block desk set on a
// network's owner record; a failing desk dismissed and retried.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { consoleSuite, eventually, saveForm, signIn } from './harness.mjs';

let server;
let admin;
const suite = consoleSuite(async (s) => {
  server = s.server;
  admin = await s.open({ viewport: { width: 1280, height: 900 } });
  await signIn(admin, server.url, server.admin.name, server.admin.password);
});


const controllerYaml = () => readFileSync(`${server.conf}/controller.yaml`, 'utf8');

test('Abuse reports: a setting saves, one the loader refuses keeps what was typed', async () => {
  await admin.goto(`${server.url}/settings#reports`);
  const form = 'form[data-form="owner-reports"]';
  await admin.waitForSelector(form);
  assert.equal(await admin.inputValue(`${form} [name="daily_limit"]`), '200');
  assert.match(await admin.textContent('#desk-texts [data-text="template"]'), /built-in/);

  await admin.fill(`${form} [name="daily_limit"]`, '50');
  await saveForm(admin, form);
  await eventually(async () => assert.equal(await admin.inputValue(`${form} [name="daily_limit"]`), '50'));
  assert.match(controllerYaml(), /^ {2}daily_limit: 50$/m);

  // The handler's own check, then the loader's refusal: both leave the
  // file alone and the typed values in the form.
  const before = controllerYaml();
  await admin.fill(`${form} [name="lines"]`, '21');
  await admin.click(`${form} button[type="submit"]`);
  await admin.waitForSelector(`${form} .error:not([hidden])`);
  assert.equal(await admin.textContent(`${form} .error`), 'lines: 0 (the default) to 20');
  await admin.fill(`${form} [name="lines"]`, '5');
  await admin.fill(`${form} [name="rules_only"]`, 'local-ssh, ssh-[');
  await admin.click(`${form} button[type="submit"]`);
  await eventually(async () => assert.match(await admin.textContent(`${form} .error`), /^refused by the loader and reverted:\n.*owner_reports\.rules: /));
  assert.equal(await admin.inputValue(`${form} [name="rules_only"]`), 'local-ssh, ssh-[');
  assert.equal(await admin.inputValue(`${form} [name="lines"]`), '5');
  assert.equal(controllerYaml(), before);

  // The own account: a password shows only as set, and an empty field
  // keeps it.
  const acc = 'form[data-form="account"]';
  await admin.check(`${acc} [name="own"]`);
  await admin.fill(`${acc} [name="smtp"]`, '127.0.0.1:2525');
  await admin.fill(`${acc} [name="password"]`, 'fixture-secret-1');
  await saveForm(admin, acc);
  await eventually(async () => assert.match(await admin.textContent('#desk-account'), /SMTP password \(set\)/));
  await admin.fill(`${acc} [name="user"]`, 'reports');
  await saveForm(admin, acc);
  await eventually(async () => assert.equal(await admin.inputValue(`${acc} [name="user"]`), 'reports'));
  assert.match(controllerYaml(), /password: fixture-secret-1/);
  assert.doesNotMatch(await admin.textContent('#main'), /fixture-secret-1/);
});

test('Abuse reports: a preview renders the text as edited, not saved', async () => {
  await admin.goto(`${server.url}/settings#reports`);
  await admin.waitForSelector('#desk-texts textarea[name="template"]');
  const before = controllerYaml();
  await admin.fill('#desk-texts textarea[name="subject"]', 'About {ip} and <b>you</b>');
  await admin.fill('#desk-texts textarea[name="template"]', 'Hello from {org}: {ip} was banned by {rule}.\nQuote [{tag}].');
  await admin.click('#desk-texts [data-role="preview-report"]');
  const body = admin.locator('#desk-texts [data-role="preview-body"]');
  await body.waitFor();
  const ip = await admin.textContent('#desk-texts tr[data-placeholder="ip"] td:nth-child(3)');
  assert.ok(ip, 'the ban has an address');
  assert.match(await body.textContent(), new RegExp(`^Hello from .*: ${ip.replace(/\./g, '\\.')} was banned by .+\\.\\nQuote \\[MW-[0-9a-f]{8}\\]\\.`));
  assert.match(await admin.textContent('#desk-texts [data-role="preview-subject"]'), new RegExp(`^About ${ip.replace(/\./g, '\\.')} and <b>you</b>`));
  assert.equal(await admin.locator('#desk-texts [data-role="preview"] b').count(), 0);
  assert.equal(await admin.locator('#desk-texts tr[data-placeholder]').count(), 21);
  assert.equal(controllerYaml(), before);
});

test('a reply template saved, then inserted into an answer as paragraphs', async () => {
  await admin.goto(`${server.url}/reports`);
  await admin.locator('[data-role="log"] tr[data-report]', { hasText: '192.0.2.7' }).locator('a[data-role="open"]').click();
  // The sanction's row names its report by its tag, with its state.
  const tag = admin.locator('[data-role="sanctions"] tr.this [data-role="report-link"]');
  await tag.waitFor();
  assert.equal(await tag.textContent(), 'MW-1a2b3c4d');
  assert.match(await tag.getAttribute('href'), /^\/reports\/\d+$/);
  assert.match(await admin.textContent('[data-role="sanctions"] tr.this [data-role="report-state"]'), /sent/);
  const answer = admin.locator('[data-role="answer"]');
  await answer.locator('[data-role="manage-templates"]').click();
  const dialog = admin.locator('.modal[aria-label="Reply templates"]');
  await dialog.locator('input[name="template-name"]').fill('Thanks');
  await dialog.locator('textarea[name="template-body"]').fill('Thank you for the quick answer.\n\nWe see <b>192.0.2.7</b> no more.\nRegards');
  await dialog.locator('button:text-is("Save")').click();
  await dialog.locator('[data-template] strong', { hasText: 'Thanks' }).waitFor();
  await dialog.locator('button.close').click();
  const picker = answer.locator('select[name="template"]');
  await eventually(async () => assert.equal(await picker.locator('option', { hasText: 'Thanks' }).count(), 1));
  await picker.selectOption({ label: 'Thanks' });
  await answer.locator('[data-role="insert-template"]').click();
  const rich = answer.locator('[data-role="rich"]');
  await rich.locator('p').nth(1).waitFor();
  assert.deepEqual(await rich.locator('p').allTextContents(), ['Thank you for the quick answer.', 'We see <b>192.0.2.7</b> no more.Regards']);
  assert.equal(await rich.locator('p:nth-child(2) br').count(), 1);
  assert.equal(await rich.locator('b').count(), 0);
});

test('a network’s block desk set and removed from its owner record', async () => {
  await admin.goto(`${server.url}/reports#networks`);
  await admin.fill('input[name="owner_asn"]', 'AS3320');
  await admin.click('[data-role="open-owner"]');
  const owner = admin.locator('#network-owner');
  await owner.locator('h2', { hasText: 'AS3320' }).waitFor();
  assert.match(await owner.locator('[data-role="desk"]').textContent(), /abuse@telekom\.example/);
  // A desk that is no address is refused, what was typed stays.
  await owner.locator('input[name="block"]').fill('198.51.100.7/24');
  await owner.locator('input[name="block_contact"]').fill('noc at telekom');
  await owner.locator('[data-role="set-block"]').click();
  await owner.locator('p.error:not([hidden])').waitFor();
  assert.equal(await owner.locator('input[name="block_contact"]').inputValue(), 'noc at telekom');
  await owner.locator('input[name="block_contact"]').fill('noc@telekom.example');
  await owner.locator('[data-role="set-block"]').click();
  // The block is stored masked.
  const row = owner.locator('tr[data-block="198.51.100.0/24"]');
  await row.waitFor();
  assert.match(await row.textContent(), /noc@telekom\.example.*manual/);
  await row.locator('[data-role="remove-block"]').click();
  await owner.locator('text=No block has a desk of its own.').waitFor();
});

test('a failing desk dismissed, then retried', async () => {
  await admin.goto(`${server.url}/reports#networks`);
  const row = admin.locator('#desk-failing tr[data-desk="abuse@orange.example"]');
  await row.waitFor();
  assert.match(await row.textContent(), /abuse@orange\.example3.*452 4\.2\.2 mailbox full.*AS3215/);
  await row.locator('[data-role="ack"]').click();
  await row.locator('[data-role="acked"]').waitFor();
  assert.equal(await row.locator('[data-role="ack"]').count(), 0);
  await row.locator('[data-role="retry"]').click();
  await admin.locator('#desk-failing', { hasText: 'No desk is failing.' }).waitFor();
  const left = await admin.evaluate(() => fetch('/v1/owner-reports/failing', { headers: { 'X-Moat-UI': '1' } }).then((r) => r.json()));
  assert.deepEqual(left.desks, []);
});
