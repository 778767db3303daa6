// The fleet's dialogs as an administrator drives them: a fleet-wide ban
// with an exception, a lift that first shows the bans covering the address,
// an exemption that lifts, its removal, and a refusal kept in the dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSuite, nextToast, signIn } from './harness.mjs';

let server;
let admin;
const suite = consoleSuite(async (s) => {
  server = s.server;
  admin = await suite.open();
  await signIn(admin, server.url, server.admin.name, server.admin.password);
});

async function tabOf(name) {
  await admin.goto(`${server.url}/servers#${name}`);
  await admin.waitForSelector('.tab-body .row button');
}

// The toast an action left; a dialog still open shows why there is none.
const toastText = () => nextToast(admin, '.modal .error:not([hidden])');

test('a refused ban stays open with its reason, a fleet-wide ban with an exception lands', async () => {
  await tabOf('orders');
  await admin.click('.tab-body button:text-is("Ban…")');
  await admin.fill('.modal input[name="value"]', 'nonsense');
  await admin.click('.modal button:text-is("Ban")');
  await admin.waitForSelector('.modal .error:text("is not an address or a range")');
  await admin.fill('.modal input[name="value"]', '198.51.100.9');
  await admin.fill('.modal input[name="except"]', 'web2');
  await admin.selectOption('.modal select[name="duration"]', '7d');
  await admin.fill('.modal input[name="reason"]', 'scanner');
  await admin.waitForSelector('.modal select[name="report_as"] option[value="default"]', { state: 'attached' });
  await admin.selectOption('.modal select[name="report_as"]', 'default');
  await admin.click('.modal button:text-is("Ban")');
  // web1 and db1: web2 is the exception.
  assert.match(await toastText(), /198\.51\.100\.9\/32 for 7d on the fleet \(2 servers now\)/);
  await tabOf('orders');
  const row = await admin.textContent('.tab-body tbody tr');
  assert.match(row, /198\.51\.100\.9\/32/);
  assert.match(row, /the fleet except web2/);
  assert.match(row, /7d/);
});

test('a lift shows what covers the value asked last, whichever answer comes last', async () => {
  await tabOf('orders');
  // The answer for the value the dialog opens with comes only after the one
  // for the value typed next has been drawn.
  const first = (url) => {
    const u = new URL(url);
    return u.pathname === '/v1/covering' && u.searchParams.get('value') === '192.0.2.250';
  };
  let release;
  const held = new Promise((res) => { release = res; });
  await admin.route(first, async (route) => {
    await held;
    await route.continue();
  });
  try {
    await admin.evaluate(() => import('/ui/app/dialogs.js').then((m) => { m.openLift({ value: '192.0.2.250' }); }));
    await admin.fill('.modal input[name="value"]', '198.51.100.9');
    await admin.dispatchEvent('.modal input[name="value"]', 'change');
    await admin.waitForSelector('.modal .covering td:text-is("198.51.100.0/24")');
    const late = admin.waitForEvent('requestfinished', (r) => first(r.url()));
    release();
    await late;
    // The page has had the late answer when a frame has passed after it.
    await admin.evaluate(() => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 100))));
    assert.match(await admin.textContent('.modal .covering'), /198\.51\.100\.0\/24/);
    assert.doesNotMatch(await admin.textContent('.modal .covering'), /No ban in force covers it\./);
  } finally {
    release();
    await admin.unroute(first);
    // The tabs' next visit is the same page: the dialog must not stay.
    await admin.keyboard.press('Escape');
    await admin.waitForSelector('.modal', { state: 'detached' });
  }
});

test('a lift shows what covers the address first', async () => {
  await tabOf('orders');
  await admin.click('.tab-body button:text-is("Lift…")');
  await admin.fill('.modal input[name="value"]', '198.51.100.9');
  await admin.dispatchEvent('.modal input[name="value"]', 'change');
  // web1's ban of the /24 around it.
  await admin.waitForSelector('.modal .covering td:text-is("198.51.100.0/24")');
  assert.match(await admin.textContent('.modal .covering'), /web1/);
  await admin.click('.modal button:text-is("Lift")');
  assert.match(await toastText(), /Lifted on web1\./);
});

test('an exemption lifts what it covers, shows, and goes again', async () => {
  await tabOf('exemptions');
  await admin.click('.tab-body button:text-is("Exempt…")');
  await admin.fill('.modal input[name="value"]', '192.0.2.7');
  await admin.fill('.modal input[name="note"]', 'our office');
  await admin.click('.modal button:text-is("Exempt")');
  assert.match(await toastText(), /Exempt: loaded and pushed\./);
  await admin.waitForSelector('.tab-body td:text-is("192.0.2.7")');
  assert.match(await admin.textContent('.tab-body tbody'), /our office/);
  await admin.click('.tab-body tr:has(td:text-is("192.0.2.7")) button:text-is("Remove")');
  await admin.click('.modal button:text-is("Remove")');
  assert.match(await toastText(), /192\.0\.2\.7 is no longer exempt\./);
  await admin.waitForSelector('.tab-body p.muted:text("No exemptions.")');
});
