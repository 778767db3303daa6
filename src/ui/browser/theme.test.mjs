// Both palettes, at a desktop and a phone size: backgrounds match their
// tokens, text stands out, and nothing scrolls sideways on a phone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { PNG } from 'pngjs';
import { consoleSuite, signIn } from './harness.mjs';

const shots = process.env.MOAT_SCREENSHOTS || '/tmp/moat-screenshots';
let server;
const suite = consoleSuite((s) => {
  server = s.server;
  mkdirSync(shots, { recursive: true });
});

function rgb(text) {
  const m = text.match(/\d+(\.\d+)?/g).map(Number);
  return m.slice(0, 3);
}

function luminance([r, g, b]) {
  const f = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
}

function contrast(a, b) {
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The most common colour of the screenshot: the page's background.
function dominant(png) {
  const counts = new Map();
  for (let i = 0; i < png.data.length; i += 4 * 7) {
    const key = `${png.data[i]},${png.data[i + 1]},${png.data[i + 2]}`;
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  return [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0].split(',').map(Number);
}

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 3);

const SIZES = [[1280, 800], [390, 844]];
const SCHEMES = [['dark', 'dark'], ['light', 'light'], ['system', 'dark'], ['system', 'light']];

test('palettes, contrast and width', async () => {
  const seen = {};
  for (const [w, h] of SIZES) {
    for (const [theme, scheme] of SCHEMES) {
      const page = await suite.open({ viewport: { width: w, height: h }, colorScheme: scheme });
      const context = page.context();
      await context.addInitScript((t) => localStorage.setItem('moatwarden.prefs', JSON.stringify({ theme: t })), theme);
      for (const [name, path] of [['signin', '/'], ['access', '/settings#access'], ['activity', '/settings#activity']]) {
        if (name === 'signin') await page.goto(server.url + path);
        else {
          if (!(await page.isVisible('#frame'))) await signIn(page, server.url, server.themer.name, server.themer.password);
          await page.goto(server.url + path);
          await page.waitForSelector(name === 'access' ? '#access-tokens h2' : 'table.audit tbody tr');
        }
        const colours = await page.evaluate(() => {
          const cs = getComputedStyle(document.body);
          const root = getComputedStyle(document.documentElement);
          return { bg: cs.backgroundColor, fg: cs.color, token: root.getPropertyValue('--bg').trim(), panel: root.getPropertyValue('--panel').trim(), scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth };
        });
        const file = `${shots}/${name}-${theme}-${scheme}-${w}x${h}.png`;
        const png = PNG.sync.read(await page.screenshot({ path: file }));
        const bg = rgb(colours.bg);
        const token = colours.token.match(/^#([0-9a-f]{6})$/i) ? [0, 2, 4].map((i) => parseInt(colours.token.slice(1 + i, 3 + i), 16)) : bg;
        assert.ok(near(bg, token), `${file}: body background ${colours.bg} is the --bg token ${colours.token}`);
        const hex = (t) => [0, 2, 4].map((i) => parseInt(t.slice(1 + i, 3 + i), 16));
        const panel = /^#[0-9a-f]{6}$/i.test(colours.panel) ? hex(colours.panel) : bg;
        const most = dominant(png);
        assert.ok(near(most, bg) || near(most, panel), `${file}: the screenshot is mostly the page or panel token (${most})`);
        assert.ok(contrast(rgb(colours.fg), bg) >= 4.5, `${file}: text contrast ${contrast(rgb(colours.fg), bg).toFixed(2)}`);
        if (w < 500) assert.equal(colours.scroll, 0, `${file}: no sideways scroll`);
        seen[`${scheme}`] = bg;
      }
      await context.close();
    }
  }
  assert.ok(!near(seen.dark, seen.light), 'dark differs from light');
});
