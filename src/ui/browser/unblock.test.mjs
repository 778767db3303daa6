// Self-unblock in chromium against the test console: a banned visitor reads
// the builtin captcha off its picture and lifts its ban, then sees it gone;
// with e-mail required the box asks and refuses a bad address, and the
// visitor's French mail reaches the aiosmtpd fixture; both families go
// with one press; a notice's unsubscribe link confirms, then its button
// unsubscribes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SECRET, publicSuite, solve } from './publicpage.mjs';

const suite = publicSuite();
const { configure, detect4, detect6 } = suite;
const visit = (url, address, { locale } = {}) => suite.visit(url, { address, locale });

// The messages the aiosmtpd fixture holds once one matches, asked until
// the deadline of the page's own waits (a count of tries would shrink on a
// loaded machine, where each ask takes longer).
async function mailTo(address, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const r = await fetch(suite.server.url + '/test/mail');
    const all = await r.json();
    const found = all.filter((m) => m.to.includes(address));
    if (found.length) return found;
    if (Date.now() > end) break;
    await new Promise((res) => setTimeout(res, 100));
  }
  assert.fail(`no mail to ${address}`);
}

// A message's body with its quoted-printable undone.
function bodyOf(raw) {
  const qp = raw.slice(raw.indexOf('\r\n\r\n') + 4).replace(/=\r\n/g, '');
  const bytes = [];
  for (let i = 0; i < qp.length; i++) {
    if (qp[i] === '=' && /^[0-9A-F]{2}$/i.test(qp.slice(i + 1, i + 3))) {
      bytes.push(parseInt(qp.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      bytes.push(qp.charCodeAt(i));
    }
  }
  return Buffer.from(bytes).toString('utf8').replace(/\r\n/g, '\n');
}

// Answers the card's captcha from its picture and presses the button.
async function press(fam) {
  const src = await fam.locator('.cap-me img').getAttribute('src');
  await fam.locator('.cap-me input').fill(String(solve(src)));
  await fam.locator('button').click();
}

test('a banned visitor solves the captcha and unblocks itself', async () => {
  await configure({ ban: ['198.51.100.201/32'] });
  const page = await visit(suite.server.url + '/unblock', '198.51.100.201');
  const fam = page.locator('.fam').first();
  await fam.locator('.st.ban').waitFor();
  assert.equal(await fam.locator('button').textContent(), 'Unblock me');
  await press(fam);
  await fam.locator('.msg.ok', { hasText: 'Done — the block is lifted' }).waitFor();
  // The card reloads 4 s later (its timer and the asks after it may take
  // longer on a loaded machine): the address is free.
  await fam.locator('.st.ok', { hasText: 'is not blocked' }).waitFor();
  assert.ok(await fam.locator('button').isHidden());
});

test('with e-mail required the box asks, refuses a bad address, then mails in French', async () => {
  await configure({ email: 'required', smtp: true, ban: ['198.51.100.202/32'], show_lines: 'on' });
  const page = await visit(suite.server.url + '/unblock?lang=fr', '198.51.100.202', { locale: 'en-GB' });
  const fam = page.locator('.fam').first();
  await fam.locator('.st.ban').waitFor();
  assert.ok(await page.locator('#mailbox').isVisible());
  await fam.locator('button').click();
  await page.locator('#em-msg.err', { hasText: 'Votre adresse e-mail est nécessaire.' }).waitFor();
  await page.fill('#em', 'pas une adresse');
  await fam.locator('button').click();
  await page.locator('#em-msg.err', { hasText: "Ce n'est pas une adresse e-mail." }).waitFor();
  await page.fill('#em', 'Visiteur@Example.org');
  await press(fam);
  await fam.locator('.msg.ok', { hasText: 'Ce qui vous a bloqué a été envoyé à votre adresse e-mail.' }).waitFor();
  const [mail] = await mailTo('visiteur@example.org');
  const body = bodyOf(mail.raw);
  assert.ok(body.startsWith('Bonjour,\n\nVotre adresse 198.51.100.202 avait été bloquée'), body);
  assert.match(body, /Failed password for root from 198\.51\.100\.202/);
  assert.match(body, /\n-- \nCe message est envoyé une fois/);
});

test('two families lift with one press', async () => {
  await configure({ ipv4_url: detect4(), ipv6_url: detect6(), detect_secret: SECRET, ban: ['198.51.100.203/32'] });
  const page = await visit(suite.server.url + '/unblock', '198.51.100.203');
  await page.waitForFunction(() => document.querySelectorAll('.fam .st.ban').length === 2);
  const fams = page.locator('.fam');
  assert.deepEqual(await fams.locator('button').allTextContents(), ['Unblock both my addresses', 'Unblock both my addresses']);
  await press(fams.nth(0));
  await fams.nth(0).locator('.msg.ok', { hasText: 'Done' }).waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.fam .st.ok').length === 2);
});

test('an unsubscribe link confirms, then its button unsubscribes', async () => {
  await configure({ smtp: true, page_url: suite.server.url + '/unblock', notify_unblocks: ['notices'], ban: ['198.51.100.204/32'] });
  const page = await visit(suite.server.url + '/unblock', '198.51.100.204');
  const fam = page.locator('.fam').first();
  await fam.locator('.st.ban').waitFor();
  await press(fam);
  await fam.locator('.msg.ok', { hasText: 'Done' }).waitFor();
  const [notice] = await mailTo('notices@example.org');
  const link = /\r\nList-Unsubscribe: <([^>]+)>\r\n/.exec(notice.raw)?.[1];
  assert.ok(link && link.startsWith(suite.server.url + '/unsubscribe?t='), notice.raw);
  assert.match(bodyOf(notice.raw), /^198\.51\.100\.204 lifted its own ban from the public page, /);

  const confirm = await visit(link, '198.51.100.204');
  assert.equal(await confirm.locator('h1').textContent(), 'Stop these notifications?');
  assert.match(await confirm.locator('main').textContent(), /Moatwarden will stop e-mailing notices about addresses unblocking themselves\./);
  await confirm.locator('button', { hasText: 'Stop these e-mails' }).click();
  await confirm.locator('h1', { hasText: 'Done' }).waitFor();
  assert.match(await confirm.locator('main').textContent(), /will not e-mail notices about addresses unblocking themselves again/);
});
