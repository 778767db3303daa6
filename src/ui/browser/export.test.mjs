// The export dialog over the feed's filter: the summary shown with the
// agents' text as text, a CSV and a summary downloaded; a tenant's files
// hold only its machine; the network report from a network's dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { consoleSuite, signIn } from './harness.mjs';

let server;
let admin;
let owner;
const suite = consoleSuite(async (s) => {
  server = s.server;
  admin = await suite.open({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  await signIn(admin, server.url, server.admin.name, server.admin.password);
  owner = await suite.open({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  await signIn(owner, server.url, server.owner.name, server.owner.password);
});

const box = '.modal[data-export]';

async function openExport(page) {
  await page.goto(`${server.url}/`);
  await page.click('button[data-role="export"]');
  await page.waitForSelector(`${box} [data-role="summary-totals"]`);
}

async function download(page, selector) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return { name: file.suggestedFilename(), text: await readFile(await file.path(), 'utf8') };
}

test('the summary shows the agents\' words as text; CSV and summary download', async () => {
  await openExport(admin);
  const totals = await admin.textContent(`${box} [data-role="summary-totals"]`);
  assert.match(totals, /^\d+ sanctions from \d+ addresses on 2 server\(s\)/);
  const keys = await admin.$$eval(`${box} .summary td.key`, (tds) => tds.map((t) => t.textContent));
  assert.ok(keys.includes('<b>bot</b>/N'), keys.join(' | '));
  assert.ok(keys.includes('GET /<script>alert(1)</script>'), keys.join(' | '));
  assert.equal(await admin.$(`${box} .summary b`), null);
  assert.equal(await admin.$(`${box} .summary script`), null);

  const csv = await download(admin, `${box} a[data-role="download"]`);
  assert.match(csv.name, /^moatwarden-export-\d{8}T\d{4}-\d{8}T\d{4}\.csv$/);
  const lines = csv.text.trim().split('\n');
  assert.match(lines[0], /^banned_at_utc,address,enforced,server,rule,threshold,hits,ban_until_utc,line_at_utc,log_line,src_port$/);
  assert.ok(lines.some((l) => l.includes(',web2,')), lines.join('\n'));

  const txt = await download(admin, `${box} a[data-role="summary-txt"]`);
  assert.match(txt.name, /^moatwarden-summary-.*\.txt$/);
  assert.match(txt.text, /^Moatwarden summary\nSelection: everything on record\n/);

  // The options change the link: a list of addresses alone.
  await admin.selectOption(`${box} select[name="format"]`, 'list');
  for (const b of await admin.$$(`${box} input[name="field"]:checked`)) await b.uncheck();
  const list = await download(admin, `${box} a[data-role="download"]`);
  assert.ok(list.name.endsWith('.list'), list.name);
  assert.ok(list.text.split('\n').includes('192.0.2.7'), list.text);
});

test('a tenant\'s export and summary hold only its machine', async () => {
  await openExport(owner);
  const servers = await owner.$$eval(`${box} .summary-list`, (lists) => lists
    .filter((l) => l.querySelector('h3').textContent === 'Servers')
    .flatMap((l) => Array.from(l.querySelectorAll('td.key')).map((t) => t.textContent)));
  assert.deepEqual(servers, ['web1']);
  const csv = await download(owner, `${box} a[data-role="download"]`);
  const rows = csv.text.trim().split('\n').slice(1);
  assert.ok(rows.length > 0);
  assert.ok(rows.every((r) => r.split(',')[3] === 'web1'), rows.join('\n'));
  const summary = await download(owner, `${box} a[data-role="summary-csv"]`);
  assert.ok(!summary.text.includes('web2'), summary.text);
});

test('a network\'s dialog downloads its report', async () => {
  await admin.goto(`${server.url}/address/198.51.100.9`);
  await admin.click('.modal[data-address="198.51.100.9"] button[data-role="network"]');
  const report = '.modal[data-asn="3215"] [data-role="network-report"]';
  await admin.waitForSelector(report);
  await admin.selectOption(`${report} select[name="format"]`, 'txt');
  const file = await download(admin, `${report} a[data-role="download"]`);
  assert.match(file.name, /^moatwarden-AS3215-\d{8}T\d{4}-\d{8}T\d{4}\.txt$/);
  assert.match(file.text, /^Abuse report - AS3215 Orange\n/);
  assert.match(file.text, /\n== 198\.51\.100\.0\/24\n/);
});
