// The owner-report desk in chromium: the log with its filters and its
// refresh of what changed, a report's page, an answer written in the mail
// editor that reaches the aiosmtpd sink and joins the thread while the
// navigation's badge drops; a desk's hostile HTML mail shown in its
// sandboxed frame runs nothing and fetches nothing, its text readable; an
// attachment downloads; the replies' corrections and the network browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { consoleSuite, eventually, nextToast, signIn } from './harness.mjs';

const suite = consoleSuite();

async function get(path) {
  const res = await fetch(suite.server.url + path);
  assert.equal(res.status, 200, path);
  return res.json();
}

// A signed-in admin's page; with fast, the live refresh at its quickest,
// also while the window is away.
async function openConsole({ fast = false } = {}) {
  const prefs = { name: 'moatwarden.prefs', value: JSON.stringify({ cadence: 1, whenAway: 'full' }) };
  const page = await suite.open({
    viewport: { width: 1280, height: 900 },
    acceptDownloads: true,
    storageState: fast ? { cookies: [], origins: [{ origin: new URL(suite.server.url).origin, localStorage: [prefs] }] } : undefined,
  });
  await signIn(page, suite.server.url, suite.server.admin.name, suite.server.admin.password);
  return page;
}

const logRow = (page, value) => page.locator('[data-role="log"] tr[data-report]', { hasText: value });

test('the log filters, and a reply arriving shows without a reload', async () => {
  const page = await openConsole({ fast: true });
  await page.locator('#nav [data-count="reports"]', { hasText: '2' }).waitFor();
  await page.click('#nav a[data-page="reports"]');
  await logRow(page, '203.0.113.5').waitFor();
  assert.equal(await page.locator('[data-role="log"] tr[data-report]').count(), 3);
  assert.match(await logRow(page, '192.0.2.7').textContent(), /MW-1a2b3c4d.*2 to read/);
  assert.match(await page.textContent('[data-role="stats"]'), /3 reports · 1 sent · 1 failed · 1 bounced/);

  await page.selectOption('select[name="outcome"]', 'failed');
  await eventually(async () => assert.equal(await page.locator('[data-role="log"] tr[data-report]').count(), 1));
  assert.equal(await page.locator('[data-role="log"] tr[data-report]').getAttribute('data-outcome'), 'failed');
  await page.selectOption('select[name="outcome"]', '');
  await page.fill('input[name="q"]', 'att.example');
  await eventually(async () => {
    const rows = page.locator('[data-role="log"] tr[data-report]');
    assert.equal(await rows.count(), 1);
    assert.match(await rows.textContent(), /203\.0\.113\.5/);
  });
  await page.fill('input[name="q"]', '');
  await page.selectOption('select[name="response"]', 'silent');
  await eventually(async () => assert.match(await page.textContent('[data-role="log"]'), /No report here/));
  await page.selectOption('select[name="response"]', '');
  await logRow(page, '198.51.100.9').waitFor();

  // A desk answers the failed report: the refresh asks only for what
  // changed and the row takes the reply in.
  const delta = page.waitForRequest((r) => r.url().includes('/v1/owner-reports/list?') && r.url().includes('changed_since='));
  const res = await fetch(suite.server.url + '/test/desk-reply', { method: 'POST' });
  assert.equal(res.status, 204);
  await delta;
  await logRow(page, '198.51.100.9').locator('[data-role="to-read"]').waitFor();
  assert.equal(await page.locator('[data-role="log"] tr[data-report]').count(), 3);
  await page.locator('#nav [data-count="reports"]', { hasText: '3' }).waitFor();
});

test('a report answered from its page, the hostile mail inert, an attachment saved', async () => {
  const page = await openConsole();
  await page.goto(suite.server.url + '/reports');
  await logRow(page, '192.0.2.7').locator('a[data-role="open"]').click();
  await page.locator('h1[data-role="title"]', { hasText: 'MW-1a2b3c4d' }).waitFor();
  const thread = page.locator('[data-role="thread"]');
  await thread.locator('article.mail').nth(2).waitFor();
  assert.equal(await thread.locator('article.mail').count(), 3);
  // The sanction's log line, markup in it, as text.
  const line = page.locator('[data-role="lines"] code');
  assert.match(await line.textContent(), /<img src=x onerror=alert\(1\)> Failed password/);
  assert.equal(await page.locator('[data-role="lines"] img').count(), 0);
  assert.match(await page.textContent('[data-role="sanctions"]'), /this one/);
  assert.match(await page.textContent('.facts [data-role="desk"]'), /abuse@telekom\.example/);

  // The hostile mail: its text first, then its HTML in the frame.
  await page.evaluate(() => {
    window.__ran = [];
    window.addEventListener('message', (e) => window.__ran.push(String(e.data)));
  });
  const hostile = thread.locator('article.mail', { hasText: 'noc@telekom.example' });
  assert.equal(await hostile.locator('[data-role="text"]').textContent(), 'We blocked the customer behind 192.0.2.7.');
  await hostile.locator('[data-role="show-html"]').click();
  const frameEl = hostile.locator('iframe[data-role="html"]');
  await frameEl.waitFor();
  assert.equal(await frameEl.getAttribute('sandbox'), '');
  assert.ok(await frameEl.getAttribute('srcdoc'), 'the mail goes in srcdoc');
  const frame = await (await frameEl.elementHandle()).contentFrame();
  await frame.waitForLoadState('load');
  await eventually(async () => assert.match(await frame.textContent('body'), /We blocked the customer behind 192\.0\.2\.7\./));
  assert.match(await frame.textContent('body'), /our portal/);
  // Nothing of the mail that could run is left in the frame.
  assert.equal(await frame.locator('script, iframe, object, embed, meta[http-equiv], form, [onerror], [onload]').count(), 0);
  // A round trip through the page's own loop after the frame's load: any
  // message a script of the mail posted would be in by now.
  await page.evaluate(() => new Promise((res) => setTimeout(res, 0)));
  assert.deepEqual(await page.evaluate(() => window.__ran), []);
  assert.equal((await get('/test/beacon?count')).hits, 0, 'the mail fetched nothing');
  assert.equal(await page.title(), 'MW-1a2b3c4d · Moatwarden');
  assert.equal(await page.locator('img[src*="track.png"], form[action*="beacon"]').count(), 0);

  // The person's attachment, downloaded as a file.
  const jana = thread.locator('article.mail', { hasText: 'jana@telekom.example' });
  const [download] = await Promise.all([page.waitForEvent('download'), jana.locator('[data-role="files"] a').click()]);
  assert.equal(download.suggestedFilename(), 'sshd log.txt');
  assert.equal(await readFile(await download.path(), 'utf8'), 'Failed password for root from 192.0.2.7 port 50122 ssh2\n');

  // The answer, written in the editor with a bold word, checked in the
  // plain-text view and sent.
  const answer = page.locator('[data-role="answer"]');
  assert.match(await answer.locator('input[name="subject"]').inputValue(), /MW-1a2b3c4d/);
  await answer.locator('[data-role="rich"]').click();
  await page.keyboard.type('Thank you, ');
  await answer.locator('button[title="Bold"]').click();
  await page.keyboard.type('Jana');
  await answer.locator('button[title="Bold"]').click();
  await page.keyboard.type('.');
  await answer.locator('[data-role="plain-toggle"]').click();
  const plain = answer.locator('[data-role="plain"]');
  await plain.waitFor();
  assert.equal(await plain.inputValue(), 'Thank you, Jana.');
  await answer.locator('[data-role="plain-toggle"]').click();
  assert.equal(await answer.locator('[data-role="rich"] b').textContent(), 'Jana');
  await answer.locator('[data-role="send"]').click();
  assert.equal(await nextToast(page, '[data-role="answer"] .error:not([hidden])'), 'Answer sent');

  const mail = await eventually(async () => {
    const got = await get('/test/desk-mail');
    assert.equal(got.length, 1);
    return got[0];
  });
  assert.deepEqual(mail.to, ['abuse@telekom.example']);
  assert.match(mail.raw, /^Subject: .*MW-1a2b3c4d/m);
  assert.match(mail.raw, /^In-Reply-To: </m);
  assert.match(mail.raw, /Thank you, Jana\./);

  await thread.locator('article.mail.ours').waitFor();
  assert.equal(await thread.locator('article.mail').count(), 4);
  assert.match(await thread.locator('article.mail.ours [data-role="text"]').textContent(), /^To: abuse@telekom\.example\n\nThank you, Jana\./);
  assert.equal(await thread.locator('article.mail.to-read').count(), 0, 'the answer settles the thread');
  // Only the other report's reply (the first test's) is left to read.
  await eventually(async () => assert.ok(
    await page.locator('#nav [data-count="reports"]').evaluate((b) => b.hidden || b.textContent === '1')), { timeout: 40000 });
});

test('replies corrected, a correspondent\'s thread, the network browser', async () => {
  const page = await openConsole();
  await page.goto(suite.server.url + '/reports#replies');
  const list = page.locator('[data-role="replies"]');
  const ack = list.locator('article.mail', { hasText: 'noreply@telekom.example' });
  await ack.waitFor();
  await ack.locator('select[data-role="set-kind"]').selectOption('info');
  await eventually(async () => assert.equal(await list.locator('article.mail', { hasText: 'noreply@telekom.example' }).locator('[data-role="kind"]').textContent(), 'info'));
  assert.match(await page.textContent('[data-role="by-kind"]'), /info 1/);

  await list.locator('article.mail', { hasText: 'jana@telekom.example' }).locator('[data-role="thread"]').click();
  const dialog = page.locator('.modal [data-role="correspondent"]');
  await dialog.locator('article.mail').first().waitFor();
  assert.match(await dialog.textContent(), /the customer is informed/);
  await page.keyboard.press('Escape');

  await page.goto(suite.server.url + '/reports#networks');
  const row = page.locator('[data-role="browse"] tr[data-key="3320"]');
  await row.waitFor();
  assert.match(await row.textContent(), /AS3320.*abuse@telekom\.example/);
});
