// The shell a new user lives in: every page for every role without a console
// error, the header on a wide and a phone screen, dialogs that stay within
// the window and keep the keyboard, and what the pages show of names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, signIn } from './harness.mjs';

let server;
const suite = consoleSuite((s) => {
  server = s.server;
});

// Every console error counts here, a refusal's too.
const open = (viewport = { width: 1280, height: 800 }) => suite.open({ viewport }, { strict: true });

async function signInWithToken(page, token) {
  await page.goto(server.url + '/');
  await page.click('text=Sign in with an API token instead');
  await page.fill('input[name="token"]', token);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type="submit"]')]);
  await page.waitForSelector('#main h1');
}

const PATHS = ['/', '/servers', '/server/web1', '/rules', '/lists', '/stats', '/requests', '/reports',
  '/settings#access', '/settings#activity', '/address/192.0.2.1'];

test('every page, for every role, without a console error', async () => {
  const roles = [
    ['admin', (p) => signIn(p, server.url, server.admin.name, server.admin.password)],
    ['owner', (p) => signIn(p, server.url, server.owner.name, server.owner.password)],
    ['admin token', (p) => signInWithToken(p, server.adminToken)],
  ];
  for (const [role, enter] of roles) {
    const page = await open();
    await enter(page);
    for (const [i, path] of PATHS.entries()) {
      // A whole load (the boot again) for every other page, the router's own
      // move for the rest.
      if (i % 2 === 0) {
        await page.goto(server.url + path);
      } else {
        await page.evaluate((p) => import('/ui/app/router.js').then((m) => m.navigate(p)), path);
      }
      // The header is drawn after the boot's calls; a page's own calls end
      // with what they draw.
      await page.waitForSelector('#main h1');
      if (role !== 'owner' && path === '/settings#access') await page.waitForSelector('#access-tokens h2');
      if (role !== 'owner' && path === '/settings#activity') await page.waitForSelector('table.audit tbody tr');
      const about = await page.$('#main .about');
      if (about) {
        const text = await about.textContent();
        assert.match(text, /^Not in this build yet — \S/, `${role} ${path}`);
        const lines = await about.evaluate((n) => Math.round(n.getBoundingClientRect().height / parseFloat(getComputedStyle(n).lineHeight)));
        assert.equal(lines, 1, `${role} ${path}: one line`);
      }
    }
    await page.waitForLoadState('networkidle');
    assert.deepEqual(await page.problems(), [], role);
  }
});

// The header, the page and a dialog at one size.
async function layout(page, size) {
  const measure = () => page.evaluate(() => {
    const top = document.getElementById('top').getBoundingClientRect();
    const links = [...document.querySelectorAll('#nav a[data-page]')].filter((a) => a.getClientRects().length);
    // Whatever the header shows stands apart: nothing drawn over another.
    const items = [...document.querySelectorAll('#top .brand, #nav a, #live > *, .tools > *, #menu-button')]
      .filter((n) => n.getClientRects().length && getComputedStyle(n).display !== 'none' && !n.closest('.menu[hidden]'))
      .filter((n) => !document.getElementById('top').classList.contains('open') || !n.closest('#menu'))
      .map((n) => [n.id || n.textContent.trim(), n.getBoundingClientRect()]);
    const overlaps = [];
    for (let i = 0; i < items.length; i++) {
      for (let j = i + 1; j < items.length; j++) {
        const [a, ra] = items[i];
        const [b, rb] = items[j];
        if (ra.left < rb.right - 0.5 && rb.left < ra.right - 0.5 && ra.top < rb.bottom - 0.5 && rb.top < ra.bottom - 0.5) overlaps.push(`${a} / ${b}`);
      }
    }
    return {
      overlaps,
      header: top.height,
      rows: new Set(links.map((a) => Math.round(a.getBoundingClientRect().top))).size,
      links: links.length,
      scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    };
  });
  // With the live control shown, the header's widest form.
  await page.evaluate(() => import('/ui/app/refresh.js').then((m) => m.every(() => {})));
  await page.waitForSelector('#live:not([hidden])');
  const m = await measure();
  assert.equal(m.scroll, 0, `${size}: no sideways scroll`);
  assert.deepEqual(m.overlaps, [], `${size}: nothing in the header overlaps`);
  if (size === 'wide') {
    assert.equal(m.links, 7, 'the pages stand in the header');
    assert.equal(m.rows, 1, 'the navigation does not wrap');
  } else {
    assert.ok(m.header <= 64, `the phone header is ${m.header} px tall`);
    assert.equal(m.links, 0, 'the pages wait in the menu');
    await page.click('#menu-button');
    await page.waitForSelector('#nav a[data-page="settings"]', { state: 'visible' });
    assert.equal((await measure()).scroll, 0, 'the open menu does not scroll sideways');
    await page.click('#nav a[data-page="settings"]');
    await page.waitForSelector('#nav', { state: 'hidden' });
    assert.equal(await page.evaluate(() => location.pathname), '/settings');
    await page.click('#menu-button');
  }
}

// A dialog fits the window, and Tab and Shift+Tab never leave it.
async function dialogKeepsFocus(page, size) {
  await page.click('#account-button');
  await page.waitForSelector('.modal');
  const box = await page.evaluate(() => {
    const r = document.querySelector('.modal').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, w: innerWidth, h: innerHeight };
  });
  assert.ok(box.top >= 0 && box.bottom <= box.h && box.left >= 0 && box.right <= box.w, `${size}: the dialog is within the window ${JSON.stringify(box)}`);
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < 25; i++) {
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('.modal'))), true, `${size}: ${key} ${i + 1} stays in the dialog`);
    }
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector('.modal', { state: 'detached' });
}

test('the header, the pages and the dialogs at 1280×800 and 390×844', async () => {
  for (const [size, viewport] of [['wide', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
    const page = await open(viewport);
    await page.goto(server.url + '/');
    const card = await page.evaluate(() => document.querySelector('.signin-form').getBoundingClientRect().height / innerHeight);
    assert.ok(card < 0.8, `${size}: the sign-in card keeps to its content (${card.toFixed(2)} of the height)`);
    await signIn(page, server.url, server.admin.name, server.admin.password);
    await layout(page, size);
    await dialogKeepsFocus(page, size);
    for (const path of ['/settings#access', '/settings#activity']) {
      await page.goto(server.url + path);
      await page.waitForSelector(path.endsWith('access') ? '#access-tokens tbody tr' : 'table.audit tbody tr');
      const fit = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        buttons: [...document.querySelectorAll('#main button')].filter((b) => b.getClientRects().length)
          .filter((b) => b.getBoundingClientRect().right > innerWidth + 0.5).map((b) => b.textContent),
      }));
      assert.equal(fit.scroll, 0, `${size} ${path}: no sideways scroll`);
      assert.deepEqual(fit.buttons, [], `${size} ${path}: every button on the screen`);
    }
    // Activity's words break at blanks, not inside a word.
    const broken = await page.evaluate(() => [...document.querySelectorAll('table.audit td.detail, table.audit td.target')]
      .filter((td) => td.textContent && !td.textContent.includes(' ') && td.getClientRects().length > 0)
      .filter((td) => td.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(td).lineHeight)).length);
    assert.equal(broken, 0, `${size}: no word is broken in Activity`);
  }
});

test('Activity finds an author by typing, and names show escaped', async () => {
  const page = await open();
  await signIn(page, server.url, server.admin.name, server.admin.password);
  await page.goto(server.url + '/settings#activity');
  await page.waitForSelector('table.audit tbody tr');
  assert.equal(await page.$('select[name="who"]'), null, 'no list of every author');
  await page.fill('input[name="who"]', 'fixture');
  await page.press('input[name="who"]', 'Enter');
  await page.waitForFunction(() => [...document.querySelectorAll('table.audit tbody tr td.who')].every((td) => td.textContent === 'fixture'));
  await page.goto(server.url + '/settings#access');
  await page.waitForSelector('#access-tokens tbody tr');
  const names = await page.$$eval('#access-tokens td:first-child', (tds) => tds.map((td) => td.textContent));
  assert.ok(names.includes('rtl\\u{202e}gnp.exe'), names.join(', '));
  // One set of role words, the command line's: admin, or owner of a client.
  await page.waitForSelector('#access-people tbody tr');
  const roles = await page.$$eval('#access-people td:nth-child(2), #access-tokens td:nth-child(2)', (tds) => tds.map((td) => td.textContent));
  assert.ok(roles.includes('admin') && roles.some((r) => r.startsWith('owner of ')), roles.join(', '));
  for (const r of roles) assert.match(r, /^(admin|owner of \S+)$/);
  assert.doesNotMatch(await page.textContent('#main'), /\b(administrator|operator)\b/i);
});
