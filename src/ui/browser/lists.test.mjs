// The lists page as an administrator and as a tenant uses it: a prefixes
// list and a published list of the fixture's https server previewed and
// created (the published one pending, then holding its entries), an
// exemption source enabled and refreshed, a write the loader refuses shown
// with its text; a tenant sees its own machine only and switches a preset
// on for it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, signIn } from './harness.mjs';

let server;
let admin;
let owner;
const suite = consoleSuite(async (s) => {
  server = s.server;
  admin = await suite.open({ viewport: { width: 1400, height: 900 } });
  await signIn(admin, server.url, server.admin.name, server.admin.password);
  owner = await suite.open({ viewport: { width: 1400, height: 900 } });
  await signIn(owner, server.url, server.lister.name, server.lister.password);
});

const list = (name) => `[data-role="lists"] tr[data-list="${name}"]`;

async function create(page, { kind, name, value, block }) {
  await page.click('button[data-action="new"]');
  await page.selectOption('.modal select[name="kind"]', kind);
  await page.fill('.modal input[name="name"]', name);
  await page.fill('.modal textarea[name="value"]', value);
  await page.fill('.modal input[name="block"]', block);
  // Not before a preview.
  await page.click('.modal button:text-is("Create")');
  await page.waitForSelector('.modal .error:text-is("Preview the list first.")');
  await page.click('.modal button:text-is("Preview")');
  await page.waitForSelector('.modal [data-role="preview"]');
  const preview = await page.textContent('.modal [data-role="preview"]');
  await page.click('.modal button:text-is("Dry run")');
  await page.waitForSelector('.modal [data-role="after"]');
  const after = await page.textContent('.modal [data-role="after"]');
  await page.click('.modal button:text-is("Create")');
  await page.waitForSelector('.modal', { state: 'detached' });
  return { preview, after };
}

test('an administrator previews and creates a prefixes list and a published list', async () => {
  await admin.goto(`${server.url}/lists`);
  await admin.waitForSelector(list('blocked'));
  const made = await create(admin, { kind: 'prefixes', name: 'office-block', value: '198.51.100.7/24\n203.0.113.9/32', block: 'fleet, except:web1' });
  assert.match(made.preview, /^2 prefixes: 257 IPv4 addresses/);
  assert.match(made.after, /198\.51\.100\.0\/24/);
  await admin.waitForSelector(`${list('office-block')} td[data-role="entries"]:text-is("2")`);

  const feed = `${server.lists}/drop.txt`;
  const published = await create(admin, { kind: 'url', name: 'drop', value: feed, block: 'group:web' });
  assert.match(published.preview, /^3 entries fetched/);
  await admin.waitForSelector(list('drop'));
  // Held once its first fetch is in (pending until then).
  await admin.waitForSelector(`${list('drop')} td[data-role="entries"]:text-is("3")`);
  assert.equal(await admin.$(`${list('drop')} [data-role="pending"]`), null);

  await admin.click(`${list('drop')} a`);
  await admin.waitForSelector('pre[data-role="entries"]');
  assert.match(await admin.textContent('pre[data-role="entries"]'), /198\.51\.100\.9\/32/);
  await admin.click('button[data-action="fetch"]');
  // Kept as it came: the toast leaves by itself after a few seconds.
  await admin.waitForFunction(() => window.__toasts.some((t) => /fetched: unchanged/i.test(t)));
});

test('an administrator enables a source, sees it refreshed, and reads a refusal', async () => {
  await admin.goto(`${server.url}/lists`);
  const row = '[data-role="sources"] tr[data-source="semrush"]';
  await admin.waitForSelector(row);
  await admin.check(`${row} input[data-action="enable"]`);
  await admin.waitForSelector(`${row} td[data-role="refreshed"]:has-text("entries")`);

  // A custom source may not take a shipped name: the loader refuses it and
  // the dialog shows why.
  await admin.click('button[data-action="custom"]');
  await admin.fill('.modal input[name="name"]', 'googlebot');
  await admin.fill('.modal input[name="url"]', `${server.lists}/office.txt`);
  await admin.click('.modal button:text-is("Add")');
  await admin.waitForSelector('.modal .error:has-text("refused by the loader and reverted:")');
  await admin.click('.modal .close');
});

test('a tenant sees its own machine only and switches a preset on for it', async () => {
  await owner.goto(`${server.url}/lists`);
  await owner.waitForSelector(list('office-block'));
  // Another tenant's machine never shows, even as an exception.
  assert.doesNotMatch(await owner.textContent('[data-role="lists"]'), /web1|db1/);
  assert.equal(await owner.$('button[data-action="new"]'), null);
  const preset = '[data-role="catalogue"] tr[data-preset="baidu"]';
  await owner.check(`${preset} input[data-action="on-mine"]`);
  await owner.waitForSelector(list('baidu'));
  assert.match(await owner.textContent(`${list('baidu')}`), /web2/);
  assert.equal(await owner.isChecked(`${preset} input[data-action="on-mine"]`), true);
});
