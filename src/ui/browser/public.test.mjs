// The public unblock page in chromium, on the console listener (/unblock)
// and at "/" of the public listener: a banned visitor's status, reasons
// and lines (markup in a line stays text), the captcha picture, a check of
// another address, two families through detection endpoints, French, and
// the Turnstile widget. The page fetches nothing beyond its host and the
// fixtures, keeps nothing in the browser, and breaks no part of its policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SECRET, publicSuite, solve } from './publicpage.mjs';

const suite = publicSuite();
const { configure, visit, detect4, detect6 } = suite;

const bases = () => [
  ['the console listener', suite.server.url + '/unblock'],
  ['the public listener', suite.server.public + '/'],
];

test('a banned visitor sees status, reasons and lines, markup in a line as text', async () => {
  await configure({});
  for (const [where, url] of bases()) {
    const page = await visit(url, { address: '198.51.100.77' });
    const fam = page.locator('.fam').first();
    await fam.locator('.st.ban').waitFor();
    assert.equal(await fam.locator('.addr').textContent(), '198.51.100.77', where);
    assert.match(await fam.locator('.st').textContent(), /^is blocked right now — since .+, until .+\.( \d+ block\(s\) in the last 30 days\.)?$/, where);
    assert.equal(await page.locator('h1').textContent(), 'Blocked? Unblock yourself');
    const why = await fam.locator('.why').textContent();
    assert.match(why, /Why this block/);
    assert.match(why, /rule sshd · on shop\.example, blog\.example · /, why);
    const lines = await fam.locator('.why pre').textContent();
    assert.match(lines, /Failed password for root from 198\.51\.100\.77/);
    assert.ok(lines.includes(`</script><img src=x onerror="document.title='pwned'"> GET /wp-login.php`), lines);
    assert.equal(await page.locator('img[src="x"]').count(), 0, 'the line made no element');
    assert.equal(await page.title(), 'Blocked? Unblock yourself');
    // The captcha is a picture of a data: URL, and the button is offered.
    const img = fam.locator('.cap-me img');
    const src = await img.getAttribute('src');
    assert.match(src, /^data:image\/svg\+xml;base64,/);
    assert.ok(solve(src) >= 2);
    // A data: picture still decodes after it is put in the page.
    await page.waitForFunction((i) => i.complete && i.naturalWidth > 0, await img.elementHandle());
    assert.ok(await img.evaluate((i) => i.complete && i.naturalWidth > 0), 'the picture loads');
    assert.equal(await fam.locator('button').textContent(), 'Unblock me');
    assert.ok(await fam.locator('button').isVisible());
    assert.match(await fam.locator('.meta').textContent(), /Reverse DNS : No PTR record/);
    assert.match(await fam.locator('.meta').textContent(), /Network : .*FR/);
    // Not offered the whitelist.
    assert.ok(await page.locator('#whitelist').isHidden());
  }
});

// A fresh question is a new picture element: two questions can have the same
// digits, hence the same picture, so its source tells nothing.
async function markQuestion(page) {
  await page.evaluate(() => {
    document.querySelector('#other-cap img').dataset.asked = '1';
  });
}

async function nextQuestion(page) {
  await page.waitForFunction(() => {
    const i = document.querySelector('#other-cap img');
    return i && !i.dataset.asked;
  });
}

test('another address: a wrong answer asks again, the right one shows its status', async () => {
  await configure({});
  for (const [where, url] of bases()) {
    const page = await visit(url);
    await page.locator('.fam .st.ban').waitFor();
    const question = page.locator('#other-cap img');
    const first = await question.getAttribute('src');
    await page.fill('#other-addr', '198.51.100.9');
    await page.fill('#other-cap input', String(solve(first) + 1));
    await markQuestion(page);
    await page.click('#other-check');
    await page.locator('#other-msg.err', { hasText: 'Wrong answer, try again.' }).waitFor();
    await nextQuestion(page);
    const fresh = await question.getAttribute('src');
    await page.fill('#other-cap input', String(solve(fresh)));
    await markQuestion(page);
    await page.click('#other-check');
    const msg = page.locator('#other-msg');
    await page.waitForFunction(() => /^198\.51\.100\.9 /.test(document.querySelector('#other-msg').textContent));
    assert.match(await msg.textContent(), /^198\.51\.100\.9 is blocked right now — since .+, until .+\./, where);
    assert.ok(await page.locator('#other-ask').isVisible(), 'asking is offered');
    // A fresh question once more for the next check.
    await nextQuestion(page);
    // An unbanned address, and a range.
    await page.fill('#other-addr', '192.0.2.250');
    await page.fill('#other-cap input', String(solve(await question.getAttribute('src'))));
    await page.click('#other-check');
    await page.locator('#other-msg.ok', { hasText: '192.0.2.250 is not blocked.' }).waitFor();
    assert.ok(await page.locator('#other-ask').isHidden());
  }
});

test('two families through the detection endpoints, both the visitor\'s own', async () => {
  await configure({ ipv4_url: detect4(), ipv6_url: detect6(), detect_secret: SECRET });
  for (const [where, url] of bases()) {
    const page = await visit(url);
    const fams = page.locator('.fam');
    await page.waitForFunction(() => document.querySelectorAll('.fam .st.ban').length === 2);
    assert.deepEqual(await fams.locator('.label').allTextContents(), ['IPv4', 'IPv6'], where);
    assert.equal(await fams.nth(1).locator('.addr').textContent(), '::1');
    // Lines and reasons are shown only for an address that is the caller's.
    assert.match(await fams.nth(1).locator('.why pre').textContent(), /GET \/admin\.php from ::1/);
    assert.match(await fams.nth(0).locator('.why').textContent(), /rule sshd/);
    assert.deepEqual(await fams.locator('button').allTextContents(), ['Unblock both my addresses', 'Unblock both my addresses']);
  }
  // Without the proof the IPv6 address is only asked for.
  await configure({ ipv4_url: detect4(), ipv6_url: detect6() });
  const page = await visit(suite.server.url + '/unblock');
  await page.waitForFunction(() => document.querySelectorAll('.fam .st.ban').length === 2);
  const six = page.locator('.fam').nth(1);
  assert.equal(await six.locator('.why').textContent(), '');
  assert.equal(await six.locator('button').textContent(), 'Ask to unblock it');
  assert.equal(await page.locator('.fam').nth(0).locator('button').textContent(), 'Unblock me');
});

test('French by Accept-Language and by lang', async () => {
  await configure({ title: 'Accès <bloqué> & "levé"' });
  for (const [where, url] of bases()) {
    // The browser's own language sets its Accept-Language.
    const byHeader = await visit(url, { locale: 'fr-CA' });
    await byHeader.locator('.fam .st.ban').waitFor();
    assert.equal(await byHeader.getAttribute('html', 'lang'), 'fr', where);
    assert.equal(await byHeader.locator('h1').textContent(), 'Accès <bloqué> & "levé"');
    assert.equal(await byHeader.title(), 'Accès <bloqué> & "levé"');
    assert.match(await byHeader.locator('.fam .st').textContent(), /^est bloquée en ce moment — depuis le /);
    assert.equal(await byHeader.locator('#other-check').textContent(), 'Vérifier');
    const byQuery = await visit(url + '?lang=fr', { locale: 'en-GB' });
    await byQuery.locator('.fam .st.ban').waitFor();
    assert.equal(await byQuery.locator('#yours').textContent(), 'Votre adresse');
    const english = await visit(url + '?lang=de', { locale: 'en-GB' });
    await english.locator('.fam .st.ban').waitFor();
    assert.equal(await english.locator('#yours').textContent(), 'Your address');
  }
});

test('the Turnstile widget earns a check', async () => {
  await configure({ captcha: 'turnstile', turnstile_site: 'fixture-site', turnstile_secret: 'fixture-secret', footer: 'Example Org', footer_url: 'javascript:alert(1)', contact: 'https://help.example.org/blocked' });
  for (const [where, url] of bases()) {
    const page = await visit(url);
    await page.locator('.fam .st.ban').waitFor();
    const frame = page.frameLocator('#other-cap iframe');
    await frame.locator('#human').waitFor();
    // The refusal resets the widget, which loads its frame anew: the click
    // belongs to the new frame, not to the one going away.
    const widget = await (await page.$('#other-cap iframe')).contentFrame();
    await widget.evaluate(() => { document.body.dataset.spent = '1'; });
    // Without the widget's answer the check is refused.
    await page.fill('#other-addr', '198.51.100.9');
    await page.click('#other-check');
    await page.locator('#other-msg.err', { hasText: 'Wrong answer, try again.' }).waitFor();
    await widget.waitForFunction(() => document.readyState === 'complete' && document.body && !document.body.dataset.spent && document.getElementById('human'));
    await frame.locator('#human').click();
    await frame.locator('#state', { hasText: 'Success!' }).waitFor();
    await page.click('#other-check');
    await page.waitForFunction(() => /^198\.51\.100\.9 /.test(document.querySelector('#other-msg').textContent));
    assert.match(await page.locator('#other-msg').textContent(), /^198\.51\.100\.9 is blocked right now/, where);
    // The footer links only a web address; the contact is one.
    assert.equal(await page.locator('#contact-line a').count(), 1);
    assert.equal(await page.locator('#contact-line a').getAttribute('href'), 'https://help.example.org/blocked');
    assert.equal(await page.locator('#contact-line a').textContent(), 'help.example.org/blocked');
    assert.match(await page.locator('#contact-line').textContent(), /^Still blocked\? help\.example\.org\/blocked · Example Org$/);
  }
});
