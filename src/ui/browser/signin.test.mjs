// Sign-in, sign-out and the shell's behaviour around a session, in chromium.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, signIn, startServer, totp } from './harness.mjs';

let server;
const suite = consoleSuite((s) => {
  server = s.server;
});

const fresh = (options = {}) => suite.open(options);

const errorText = (page) => page.textContent('[data-role="error"]');

describe('sign-in', () => {
  test('with a name and a password', async () => {
    const page = await fresh();
    await signIn(page, server.url, server.admin.name, server.admin.password);
    await page.waitForSelector('#account-button');
    assert.equal(await page.isVisible('#frame'), true);
    console.log(`console page loaded ${page.bytes.total} bytes`);
  });

  test('with a password then a one-time code', async () => {
    const page = await fresh();
    await page.goto(server.url + '/');
    await page.fill('input[name="username"]', server.coded.name);
    await page.fill('input[name="password"]', server.coded.password);
    await page.click('button[type="submit"]');
    await page.waitForSelector('text=This account asks for a one-time code.');
    assert.equal(await page.isVisible('input[name="otp"]'), true);
    await page.fill('input[name="otp"]', totp(server.coded.secret));
    await Promise.all([page.waitForLoadState('load'), page.click('button[type="submit"]')]);
    await page.waitForSelector('#account-button');
  });

  test('with an API token through the mode link', async () => {
    const page = await fresh();
    await page.goto(server.url + '/');
    assert.equal(await page.isVisible('input[name="token"]'), false);
    await page.click('text=Sign in with an API token instead');
    await page.click('button[type="submit"]');
    assert.equal(await errorText(page), 'Paste the token.');
    await page.fill('input[name="token"]', server.adminToken);
    await Promise.all([page.waitForLoadState('load'), page.click('button[type="submit"]')]);
    await page.waitForSelector('#account-button');
  });

  test('refused, then held back after ten refusals', async () => {
    // A server of its own: the refusals hold this address back for a minute.
    const own = await startServer();
    const base = server.url;
    server.url = own.url;
    try {
      const page = await fresh();
      await page.goto(own.url + '/');
    await page.click('button[type="submit"]');
    assert.equal(await errorText(page), 'Name and password.');
    let last = '';
    for (let i = 0; i < 11; i++) {
      await page.fill('input[name="username"]', server.admin.name);
      await page.fill('input[name="password"]', `wrong password ${i}`);
      await page.click('button[type="submit"]');
      await page.waitForFunction((prev) => {
        const t = document.querySelector('[data-role="error"]').textContent;
        return t && t !== prev;
      }, last).catch(() => {});
      last = await errorText(page);
      if (i < 10) assert.equal(last, 'Refused.', `attempt ${i + 1}`);
      await page.evaluate(() => { document.querySelector('[data-role="error"]').textContent = ''; });
      last = '';
    }
    await page.fill('input[name="password"]', 'once more');
    await page.click('button[type="submit"]');
    await page.waitForSelector('text=Too many refused sign-ins — wait a minute.');
    } finally {
      server.url = base;
      await own.stop();
    }
  });

  test('without scripts, through the redirects', async () => {
    const page = await fresh({ javaScriptEnabled: false });
    await page.goto(server.url + '/');
    await page.fill('input[name="username"]', server.admin.name);
    await page.fill('input[name="password"]', 'not the password');
    await page.click('button[type="submit"]');
    await page.waitForURL(/\/\?login=refused$/);
    await page.fill('input[name="username"]', server.admin.name);
    await page.fill('input[name="password"]', server.admin.password);
    await page.click('button[type="submit"]');
    await page.waitForURL((u) => u.pathname === '/' && u.search === '');
    assert.equal(await page.isVisible('#account-button'), true, 'the console page');
  });

  test('a refused form post shows "Refused." and leaves the address clean', async () => {
    const page = await fresh();
    await page.goto(server.url + '/?login=refused');
    assert.equal(await errorText(page), 'Refused.');
    assert.equal(new URL(page.url()).search, '');
  });
});

describe('session', () => {
  test('Sign out in the header shows the sign-in form and clears the header', async () => {
    const page = await fresh();
    await signIn(page, server.url, server.admin.name, server.admin.password);
    await page.evaluate(() => import('/ui/app/refresh.js').then((m) => m.every(() => {})));
    await page.waitForSelector('#live:not([hidden])');
    await page.click('#signout-button');
    await page.waitForSelector('#signin:not([hidden])');
    for (const id of ['account-button', 'signout-button', 'live', 'nav', 'notice-exempt']) {
      assert.equal(await page.isVisible(`#${id}`), false, `${id} is gone`);
    }
    await page.reload();
    await page.waitForSelector('input[name="username"]');
    assert.equal(await page.isVisible('#account-button'), false);
  });

  test('a session ended behind the page shows the form in place at the next call', async () => {
    const page = await fresh();
    page.allowGet(401);
    await signIn(page, server.url, server.victim.name, server.victim.password);
    const admin = await fresh();
    await signIn(admin, server.url, server.admin.name, server.admin.password);
    const res = await admin.evaluate(async (name) => (await fetch(`/v1/accounts/${name}`, { method: 'DELETE', headers: { 'X-Moat-UI': '1' } })).status, server.victim.name);
    assert.equal(res, 200);
    await page.click('#account-button').catch(() => {});
    await page.evaluate(() => import('/ui/app/api.js').then((m) => m.api('GET', '/v1/me').catch(() => {})));
    await page.waitForSelector('#signin:not([hidden])');
    assert.equal(new URL(page.url()).pathname, '/');
  });

  test('a changed build offers the reload', async () => {
    const page = await fresh();
    await signIn(page, server.url, server.admin.name, server.admin.password);
    assert.equal(await page.isVisible('#notice-build'), false);
    await page.evaluate(() => fetch('/test/build', { method: 'POST' }));
    await page.evaluate(() => import('/ui/app/api.js').then((m) => m.api('GET', '/v1/me')));
    await page.waitForSelector('#notice-build >> text=Reload the page');
  });

  test('an old fragment-only link lands on its path', async () => {
    const page = await fresh();
    await signIn(page, server.url, server.admin.name, server.admin.password);
    await page.goto(server.url + '/#/settings');
    await page.waitForSelector('.tabs');
    assert.equal(new URL(page.url()).pathname, '/settings');
  });

  test('the owner role sees only its pages', async () => {
    const page = await fresh();
    await signIn(page, server.url, server.owner.name, server.owner.password);
    // The links all stand in the page's HTML; the first route hides the rest.
    await page.waitForSelector('#nav a[data-page="stats"][hidden]', { state: 'attached' });
    const shown = await page.$$eval('#nav a[data-page]', (as) => as.filter((a) => !a.hidden).map((a) => a.dataset.page));
    assert.deepEqual(shown, ['servers', 'rules']);
    await page.goto(server.url + '/settings');
    await page.waitForFunction(() => location.pathname === '/servers');
    await page.goto(server.url + '/lists');
    await page.waitForFunction(() => location.pathname === '/servers');
  });

  test('the own password is changed from the account dialog, the current one asked', async () => {
    const page = await fresh();
    await signIn(page, server.url, server.changer.name, server.changer.password);
    await page.click('#account-button');
    await page.fill('.modal input[name="password"]', 'a brand new passphrase');
    await page.click('.modal >> text=Save');
    await page.waitForSelector('.modal >> text=Give your current password to set a new one.');
    await page.fill('.modal input[name="current_password"]', 'not it at all');
    await page.click('.modal >> text=Save');
    await page.waitForSelector('.modal >> text=the current password is not right');
    await page.fill('.modal input[name="current_password"]', server.changer.password);
    await page.click('.modal >> text=Save');
    await page.waitForSelector('.modal', { state: 'detached' });
    const other = await fresh();
    await signIn(other, server.url, server.changer.name, 'a brand new passphrase');
    await other.waitForSelector('#account-button');
  });

  test('the live control pauses and resumes a page’s refresh', async () => {
    const page = await fresh();
    await signIn(page, server.url, server.admin.name, server.admin.password);
    // Shown only where a page refreshes: the home page does, Settings does not.
    await page.waitForSelector('#live', { state: 'visible' });
    await page.click('#nav a[data-page="settings"]');
    await page.waitForSelector('#live', { state: 'hidden' });
    await page.evaluate(() => import('/ui/app/refresh.js').then((m) => {
      window.__ticks = 0;
      m.every(() => { window.__ticks++; });
    }));
    await page.selectOption('#live select[aria-label="Refresh every"]', '1');
    await page.selectOption('#live select[aria-label="While the window is away"]', 'full');
    await page.waitForFunction(() => window.__ticks >= 2);
    await page.click('#live >> text=Live');
    const paused = await page.evaluate(() => window.__ticks);
    await page.waitForTimeout(2500);
    assert.equal(await page.evaluate(() => window.__ticks), paused, 'no tick while paused');
    await page.click('#live >> text=Paused');
    await page.waitForFunction((n) => window.__ticks > n, paused);
    // Leaving the page drops its refresh, and the control with it.
    await page.click('#nav a[data-page="settings"]');
    await page.waitForSelector('#live', { state: 'hidden' });
  });

  test('Escape and a click outside close a dialog, and focus returns', async () => {
    const page = await fresh();
    await signIn(page, server.url, server.admin.name, server.admin.password);
    await page.focus('#account-button');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.modal');
    await page.keyboard.press('Escape');
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'account-button');
    await page.click('#account-button');
    await page.waitForSelector('.modal');
    await page.mouse.click(5, 700);
    await page.waitForSelector('.modal', { state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'account-button');
  });
});
