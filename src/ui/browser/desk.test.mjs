// The owner-report desk's settings and tools in chromium: the "Abuse
// reports" settings tab saves a value into controller.yaml, and a value the
// loader refuses shows its words with what was typed still in the form.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { consoleSuite, eventually, nextToast, signIn } from './harness.mjs';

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
  await admin.click(`${form} button[type="submit"]`);
  assert.equal(await nextToast(admin, `${form} .error:not([hidden])`), 'Saved.');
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
  await admin.click(`${acc} button[type="submit"]`);
  assert.equal(await nextToast(admin, `${acc} .error:not([hidden])`), 'Saved.');
  await eventually(async () => assert.match(await admin.textContent('#desk-account'), /SMTP password \(set\)/));
  await admin.fill(`${acc} [name="user"]`, 'reports');
  await admin.click(`${acc} button[type="submit"]`);
  assert.equal(await nextToast(admin, `${acc} .error:not([hidden])`), 'Saved.');
  await eventually(async () => assert.equal(await admin.inputValue(`${acc} [name="user"]`), 'reports'));
  assert.match(controllerYaml(), /password: fixture-secret-1/);
  assert.doesNotMatch(await admin.textContent('#main'), /fixture-secret-1/);
});
