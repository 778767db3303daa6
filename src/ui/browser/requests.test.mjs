// Visitors' requests in chromium, from the public page to the console: three
// self-unblocks within the hour offer the whitelist form, whose request
// (the e-mail asked for) waits on the console's Requests page with the
// navigation's count; an "Ask to unblock it" request is denied there; the
// whitelist is approved as an exemption, which the console's exemptions
// file then holds. The visitor's note, markup in it, shows as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { watchedPage, signIn } from './harness.mjs';
import { publicSuite } from './publicpage.mjs';

const suite = publicSuite();
const ADDR = '198.51.100.210';
const NOTE = '<b>bold</b> please';

test('a whitelist and another address asked from the page, decided in the console', async () => {
  await suite.configure({ captcha: '', ban: [`${ADDR}/32`] });
  const page = await suite.visit(suite.server.url + '/unblock', { address: ADDR });
  const fam = page.locator('.fam').first();
  for (let i = 0; i < 3; i++) {
    if (i > 0) {
      await suite.configure({ captcha: '', ban: [`${ADDR}/32`] });
      await page.reload();
    }
    await fam.locator('.st.ban').waitFor();
    assert.ok(await page.locator('#whitelist').isHidden(), `offered after ${i} self-unblock(s)`);
    await fam.locator('button').click();
    await fam.locator('.msg.ok', { hasText: 'Done' }).waitFor();
  }
  await page.reload();
  await page.locator('#whitelist').waitFor({ state: 'visible' });

  await page.fill('#note', NOTE);
  await page.click('#wl-send');
  await page.locator('#em-msg.err').waitFor();
  await page.fill('#em', 'Visitor@Example.org');
  await page.click('#wl-send');
  await page.locator('#wl-msg.ok', { hasText: 'Sent' }).waitFor();

  // Another address, under a ban of web1's.
  await page.fill('#other-addr', '198.51.100.77');
  await page.click('#other-check');
  await page.locator('#other-ask').waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#other-ask'), 'Ask to unblock it');
  await page.click('#other-ask');
  await page.locator('#other-msg.ok', { hasText: 'Sent' }).waitFor();

  const admin = await watchedPage(await suite.browser.newContext({ viewport: { width: 1280, height: 800 } }), suite.server.url);
  await signIn(admin, suite.server.url, suite.server.admin.name, suite.server.admin.password);
  await admin.locator('#nav [data-count="requests"]', { hasText: '2' }).waitFor();
  await admin.click('#nav a[data-page="requests"]');
  const wl = admin.locator('table.requests tbody tr', { hasText: 'Whitelist' });
  const other = admin.locator('table.requests tbody tr', { hasText: 'Unblock another' });
  await wl.waitFor();
  assert.equal(await wl.getAttribute('data-outcome'), 'pending');
  assert.equal(await wl.locator('.note').textContent(), NOTE);
  assert.equal(await wl.locator('.note b').count(), 0, 'the note is no markup');
  assert.equal(await wl.locator('.email').textContent(), 'visitor@example.org');
  assert.equal(await wl.locator('td.value').textContent(), ADDR);
  assert.equal(await other.locator('td.value').textContent(), '198.51.100.77');
  assert.match(await admin.textContent('nav.tabs a[data-view="pending"]'), /^Pending 2$/);

  await other.locator('button.deny').click();
  await admin.click('.modal button:text-is("Deny")');
  await admin.locator('table.requests tbody tr[data-outcome="denied"]', { hasText: 'Unblock another' }).waitFor();
  await admin.locator('#nav [data-count="requests"]', { hasText: '1' }).waitFor();

  await wl.locator('button.approve').click();
  assert.equal(await admin.inputValue('.modal select[name="action"]'), 'exempt');
  await admin.fill('.modal input[name="note"]', 'a regular of ours');
  await admin.click('.modal button:text-is("Approve")');
  await admin.locator('table.requests tbody tr[data-outcome="approved"]', { hasText: 'Whitelist' }).waitFor();
  assert.match(await wl.locator('td.outcome').textContent(), /^approved by /);
  await admin.locator('#nav [data-count="requests"]').waitFor({ state: 'hidden' });

  // The console's own file holds the entry, and it is in force.
  const exemptions = await admin.evaluate(async () => (await fetch('/v1/exemptions', { headers: { 'X-Moat-UI': '1' } })).json());
  const entry = exemptions.find((e) => e.ip === ADDR);
  assert.ok(entry, JSON.stringify(exemptions));
  assert.equal(entry.file, 'exemptions-cli.yaml');
  assert.equal(entry.note, 'a regular of ours');

  await admin.click('nav.tabs a[data-view="decided"]');
  await admin.waitForFunction(() => document.querySelectorAll('table.requests tbody tr').length === 2);
  assert.deepEqual(await admin.problems(), []);
});
