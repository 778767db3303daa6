// Starts console_testserver and chromium for the browser tests, and checks
// what every answer and page must hold.
import { spawn } from 'node:child_process';
import { createHmac } from 'node:crypto';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.MOAT_CHROMIUM || '/usr/bin/chromium';

// Starts the test server; resolves to the fixture it prints (url and
// credentials) and a stop function, whose promise settles once the server
// has ended.
export function startServer() {
  const bin = process.env.CONSOLE_TESTSERVER;
  if (!bin) throw new Error('CONSOLE_TESTSERVER is not set');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  // The server removes its directory once its input closes and it has shut
  // down, which a signal would cut short; only one that hangs is killed.
  const stop = () => {
    child.stdin.end();
    const kill = setTimeout(() => child.kill('SIGKILL'), 10000);
    return exited.finally(() => clearTimeout(kill));
  };
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    // Its start (store, keys, geo databases, the shipped library) took over
    // 20 s on a machine loaded a dozen times over. One that does not start
    // is stopped, or it would hold the test file open until ctest's limit.
    const timer = setTimeout(() => {
      child.stdin.end();
      child.kill('SIGTERM');
      reject(new Error('console_testserver did not start'));
    }, 60000);
    child.on('exit', (code) => reject(new Error(`console_testserver ended with ${code}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      const fixture = JSON.parse(line);
      resolve({ ...fixture, stop });
    });
  });
}

export async function launch() {
  const args = ['--no-first-run', '--disable-gpu', '--disable-dev-shm-usage'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: CHROMIUM, args, headless: true });
}

const SECURITY_HEADERS = ['content-security-policy', 'x-content-type-options', 'x-frame-options', 'referrer-policy'];

// A page that records console errors, policy violations, answers lacking
// the security headers and requests to another origin. Every GET of the
// console API that fails counts (the shell must ask only for what exists and
// what the caller may see), unless the test expects it with allowGet.
// Refusals of a person's own actions (a wrong password, a refused save) log
// a console error of their own; strict counts those too.
export async function watchedPage(context, base, { strict = false } = {}) {
  const page = await context.newPage();
  const problems = [];
  const bytes = { total: 0 };
  const origin = new URL(base).origin;
  const allowedGets = [];
  page.allowGet = (status) => allowedGets.push(status);
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const refusal = /^Failed to load resource: the server responded with a status of (40[0139]|422|429)\b/.test(m.text());
    // The init script below is offered to every frame, and a frame sandboxed
    // of every right refuses it, now and then saying so; what such a frame
    // may hold is checked by the tests that show one.
    const sandboxed = /^Blocked script execution in 'about:srcdoc' because the document's frame is sandboxed/.test(m.text());
    if (sandboxed) return;
    if (strict || !refusal) problems.push(`console: ${m.text()} (${m.location()?.url || ''})`);
  });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) problems.push(`request to another origin: ${r.url()}`);
  });
  page.on('response', async (r) => {
    const url = r.url();
    if (!url.startsWith(origin)) return;
    const path = new URL(url).pathname;
    if (r.request().method() === 'GET' && path.startsWith('/v1/') && r.status() >= 400 && !allowedGets.includes(r.status())) {
      problems.push(`GET ${path} answered ${r.status()}`);
    }
    // The console API's answers are JSON; /test/ is the test server's own.
    if (!path.startsWith('/v1/') && !path.startsWith('/test/')) {
      const h = r.headers();
      for (const name of SECURITY_HEADERS) if (!h[name]) problems.push(`${path}: no ${name}`);
    }
    try {
      bytes.total += (await r.body()).length;
    } catch {
      // redirects have no body
    }
  });
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
    // Toasts leave by themselves after a few seconds: their texts are kept
    // as they come, for a test slower than that on a loaded machine.
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) {
          if (n.nodeType === 1 && n.classList.contains('toast') && n.parentElement?.id === 'toasts') window.__toasts.push(n.textContent);
        }
      }
    }).observe(document, { childList: true, subtree: true });
  });
  page.problems = async () => {
    let v = [];
    try {
      v = await page.evaluate(() => window.__violations || []);
    } catch {
      v = [];
    }
    return [...problems, ...v.map((x) => `policy violation: ${x}`)];
  };
  page.bytes = bytes;
  return page;
}

// The first toast a watched page showed since the last call, whether or
// not it is still shown; the rest are dropped, and so are the shown ones.
// When blocker (a selector of an error line, as a dialog that stayed open
// shows) matches first, it throws with that line's text.
export async function nextToast(page, blocker = null) {
  await page.waitForFunction((sel) => window.__toasts.length || (sel && document.querySelector(sel)), blocker);
  const got = await page.evaluate((sel) => {
    if (!window.__toasts.length) return { error: document.querySelector(sel).textContent };
    const [first] = window.__toasts.splice(0);
    document.getElementById('toasts')?.replaceChildren();
    return { toast: first };
  }, blocker);
  if (got.error !== undefined) throw new Error(`it says: ${got.error}`);
  return got.toast;
}

// A test file's one console server and one browser, started before its
// tests, then ready(suite) for the file's own set-up (node runs the root
// before hooks side by side, so a file's set-up cannot be a hook of its
// own). open() gives a watched page in a new context; after the tests, no
// page opened so must have met a problem.
export function consoleSuite(ready = () => {}) {
  const suite = { server: null, browser: null, pages: [] };
  before(async () => {
    suite.server = await startServer();
    suite.browser = await launch();
    await ready(suite);
  });
  after(async () => {
    const found = [];
    for (const p of suite.pages) found.push(...(await p.problems()));
    await suite.browser?.close();
    await suite.server?.stop();
    assert.deepEqual(found, [], 'no console error, policy violation, missing header or outside request');
  });
  suite.open = async (contextOptions = {}, watch = {}) => {
    const page = await watchedPage(await suite.browser.newContext(contextOptions), suite.server.url, watch);
    suite.pages.push(page);
    return page;
  };
  return suite;
}

// RFC 6238 code of a base32 secret at time t (seconds).
export function totp(secret, t = Date.now() / 1000) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  const clean = secret.toUpperCase().replace(/=+$/, '').replace(/\s/g, '');
  let bits = '';
  for (const c of clean) bits += alphabet.indexOf(c).toString(2).padStart(5, '0');
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(t / 30)));
  const mac = createHmac('sha1', key).update(counter).digest();
  const off = mac[mac.length - 1] & 15;
  const n = (mac.readUInt32BE(off) & 0x7fffffff) % 1000000;
  return String(n).padStart(6, '0');
}

// Signs in through the page's form with a name and a password.
export async function signIn(page, base, name, password) {
  await page.goto(base + '/');
  await page.fill('input[name="username"]', name);
  await page.fill('input[name="password"]', password);
  // The form reloads the page once it is signed in: the next load is that
  // one (the page's own load has passed, so waiting for "load" would not).
  await Promise.all([page.waitForEvent('load'), page.click('button[type="submit"]')]);
  // Then the shell's first calls, which can take seconds on a loaded
  // machine.
  await page.waitForSelector('#main h1, #main p');
}

// Runs check (a function of assertions) until it passes, and past timeout
// throws its last failure: for a state the page reaches in its own time,
// checked as it would be at once.
export async function eventually(check, { timeout = 30000, every = 100 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await new Promise((res) => setTimeout(res, every));
  }
}

// Resolves as promise does, or rejects with what it waited for after
// timeout: a wait of the test's own with the bound of the page's waits.
export function within(promise, what, timeout = 30000) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`waited ${timeout} ms for ${what}`)), timeout);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Saves a settings form and waits for its tab to be drawn again from the
// server's answer, so that what the next step types lands in the new form.
export async function saveForm(page, form) {
  const drawn = await page.$(form);
  await page.click(`${form} button[type="submit"]`);
  assert.equal(await nextToast(page, `${form} .error:not([hidden])`), 'Saved.');
  await page.waitForFunction((f) => !f.isConnected, drawn);
}
