// Settings → Access and Activity, driven as an administrator would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, signIn, totp } from './harness.mjs';

let server;
let admin;
const suite = consoleSuite(async (s) => {
  server = s.server;
  admin = await open();
  await signIn(admin, server.url, server.admin.name, server.admin.password);
});
const open = () => suite.open();

async function access() {
  await admin.goto(server.url + '/settings#access');
  await admin.waitForSelector('#access-people h2');
  await admin.waitForSelector('#access-tokens h2');
}

test('create a person, enrol a code, sign in as it with the code', async () => {
  await access();
  await admin.click('text=New person');
  await admin.fill('.modal input[name="name"]', 'carol');
  await admin.fill('.modal input[name="password"]', 'carol has a long password');
  await admin.fill('.modal input[name="email"]', 'carol@example.org');
  await admin.click('.modal button:text-is("Create")');
  await admin.waitForSelector('#access-people >> text=carol');
  await admin.click('#access-people button:text-is("carol")');
  await admin.click('.modal >> text=Turn one-time codes on');
  const secret = await admin.inputValue('.modal .secret-box input.secret >> nth=0');
  assert.match(secret, /^[A-Z2-7]{16,}$/);
  await admin.click('.modal .close');

  const page = await open();
  await page.goto(server.url + '/');
  await page.fill('input[name="username"]', 'carol');
  await page.fill('input[name="password"]', 'carol has a long password');
  await page.click('button[type="submit"]');
  await page.waitForSelector('text=This account asks for a one-time code.');
  await page.fill('input[name="otp"]', totp(secret));
  await Promise.all([page.waitForLoadState('load'), page.click('button[type="submit"]')]);
  await page.waitForSelector('#account-button');
});

test('a token shown once, revoked, and a page using it returns to sign-in', async () => {
  await access();
  await admin.click('text=New token');
  await admin.fill('.modal input[name="name"]', 'script-1');
  await admin.fill('.modal input[name="expires"]', '30d');
  await admin.click('.modal button:text-is("Create")');
  await admin.waitForSelector('.modal .secret-box');
  const token = await admin.inputValue('.modal .secret-box input.secret');
  assert.equal(token.length, 43);
  await admin.click('.modal .close');

  const page = await open();
  page.allowGet(401);
  await page.goto(server.url + '/');
  await page.click('text=Sign in with an API token instead');
  await page.fill('input[name="token"]', token);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type="submit"]')]);
  await page.waitForSelector('#account-button');

  await access();
  await admin.click('#access-tokens tr:has-text("script-1") >> text=Revoke');
  await admin.click('.modal button:text-is("Revoke")');
  await admin.waitForSelector('#access-tokens tr:has-text("script-1") >> text=Delete');

  await page.evaluate(() => import('/ui/app/api.js').then((m) => m.api('GET', '/v1/me').catch(() => {})));
  await page.waitForSelector('#signin:not([hidden])');
});

test('a client with permissions and a machine', async () => {
  await access();
  await admin.click('text=New client');
  await admin.fill('.modal input[name="name"]', 'globex');
  await admin.selectOption('.modal select[name="lists"]', 'read');
  await admin.click('.modal button:text-is("Create")');
  await admin.waitForSelector('#access-clients >> text=globex');
  await admin.click('#access-clients button:text-is("globex")');
  await admin.fill('.modal input[name="machine"]', 'db7');
  await admin.click('.modal >> text=Give');
  await admin.waitForSelector('.modal .chips >> text=db7');
  await admin.click('.modal .close');
  // The table behind the dialog is fetched again after the grant, not at once.
  const row = await admin.textContent('#access-clients tr:has-text("globex"):has-text("db7")');
  assert.match(row, /lists: read/);
  assert.match(row, /db7/);
});

test('the Activity page shows these steps, older ones by page', async () => {
  await admin.goto(server.url + '/settings#activity');
  await admin.waitForSelector('table.audit tbody tr');
  const text = await admin.textContent('table.audit');
  for (const want of ['carol', 'totp', 'globex']) assert.ok(text.includes(want), want);
  const first = await admin.$$eval('table.audit tbody tr', (rows) => rows.length);
  assert.equal(first, 100, 'the fixture writes more than one page');
  await admin.click('text=Older entries');
  await admin.waitForFunction((n) => document.querySelectorAll('table.audit tbody tr').length > n, first);
  await admin.selectOption('select[name="action"]', 'totp');
  await admin.waitForFunction(() => [...document.querySelectorAll('table.audit tbody tr td:nth-child(3)')].every((td) => td.textContent === 'totp'));
});
