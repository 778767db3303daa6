// The console's files build the DOM from text nodes and attributes only:
// no markup parsing, no code from strings, no inline handlers or styles, no
// javascript: links. This reads every file of static/ and names each break.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, extname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('../static/', import.meta.url));
const publicPage = fileURLToPath(new URL('../../api/public_page/unblock.html', import.meta.url));

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

const SCRIPT_RULES = [
  [/\binnerHTML\b/, 'innerHTML'],
  [/\bouterHTML\b/, 'outerHTML'],
  [/\binsertAdjacentHTML\b/, 'insertAdjacentHTML'],
  [/\bdocument\.write(ln)?\b/, 'document.write'],
  [/\beval\s*\(/, 'eval'],
  [/\bFunction\s*\(/, 'Function'],
  [/\bsetTimeout\s*\(\s*['"`]/, 'setTimeout with a string'],
  [/javascript:/i, 'a javascript: link'],
  [/\.style\s*(\.|\[|=)/, 'a style attribute written'],
  [/setAttribute\(\s*['"`](style|on\w+)['"`]/i, 'a style or handler attribute'],
  [/\bcreateContextualFragment\b|\bDOMParser\b/, 'markup parsing'],
];

const MARKUP_RULES = [
  [/\son[a-z]+\s*=/i, 'an inline handler'],
  [/\sstyle\s*=/i, 'a style attribute'],
  [/<script(?![^>]*\ssrc=)[^>]*>/i, 'an inline script'],
  [/<style\b/i, 'an inline style sheet'],
  [/javascript:/i, 'a javascript: link'],
  [/\b(src|href)\s*=\s*["']?(https?:)?\/\//i, 'a file from another origin'],
];

// Comments may name what is forbidden.
function code(text) {
  return text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1').replace(/<!--[\s\S]*?-->/g, '');
}

test('no file of the console uses a forbidden form', () => {
  const found = [];
  for (const path of files(root)) {
    const ext = extname(path);
    const rules = ext === '.js' ? SCRIPT_RULES : ext === '.html' ? MARKUP_RULES : [];
    if (!rules.length) continue;
    const lines = code(readFileSync(path, 'utf8')).split('\n');
    lines.forEach((line, i) => {
      for (const [re, what] of rules) {
        if (re.test(line)) found.push(`${relative(root, path)}:${i + 1}: ${what}: ${line.trim()}`);
      }
    });
  }
  assert.deepEqual(found, []);
});

// The public page is one document with one inline script (its nonce a slot
// of the template) and one style sheet; everything else keeps the rules.
test('the public page keeps the same forms beside its one script and style', () => {
  const text = code(readFileSync(publicPage, 'utf8'));
  const scripts = [...text.matchAll(/<script\b[^>]*>/gi)].map((m) => m[0]);
  assert.deepEqual(scripts, ['<script nonce="%s">']);
  assert.equal([...text.matchAll(/<style\b/gi)].length, 1);
  const script = text.slice(text.indexOf(scripts[0]) + scripts[0].length, text.indexOf('</script>'));
  const style = text.slice(text.indexOf('<style>'), text.indexOf('</style>'));
  const markup = text.replace(script, '').replace(style, '');
  const found = [];
  const check = (part, rules, where) =>
    part.split('\n').forEach((line, i) => {
      for (const [re, what] of rules) if (re.test(line)) found.push(`${where}:${i + 1}: ${what}: ${line.trim()}`);
    });
  check(script, SCRIPT_RULES, 'script');
  check(markup, MARKUP_RULES.filter(([, what]) => what !== 'an inline script' && what !== 'an inline style sheet'), 'markup');
  assert.doesNotMatch(style, /@import|url\(/i);
  assert.deepEqual(found, []);
});

// Markup from outside reaches the page only as a frame's srcdoc, and only on
// a frame made in the same statement block with every sandbox right taken
// away (the attribute present and empty).
test('srcdoc is set only on a frame sandboxed of every right', () => {
  const found = [];
  for (const path of files(root).filter((p) => p.endsWith('.js'))) {
    const lines = code(readFileSync(path, 'utf8')).split('\n');
    lines.forEach((line, i) => {
      if (!/\bsrcdoc\b/.test(line) || /key === 'srcdoc'/.test(line)) return;
      const made = lines.slice(Math.max(0, i - 3), i).join('\n');
      const frame = /\.srcdoc\s*=/.test(line) && /el\('iframe', \{[^}]*\bsandbox: ''/.test(made);
      if (!frame) found.push(`${relative(root, path)}:${i + 1}: ${line.trim()}`);
    });
  }
  assert.deepEqual(found, []);
});

test('the style sheet fetches nothing from another origin', () => {
  for (const path of files(root).filter((p) => p.endsWith('.css'))) {
    const text = code(readFileSync(path, 'utf8'));
    assert.doesNotMatch(text, /@import|url\(\s*['"]?(https?:)?\/\//i, relative(root, path));
  }
});

test('the check itself catches each form', () => {
  const samples = ['x.innerHTML = y', 'document.write(1)', 'eval(s)', 'new Function("a")', 'el.style.color = "red"', 'a.href = "javascript:void 0"', "n.setAttribute('onclick', f)"];
  for (const s of samples) assert.ok(SCRIPT_RULES.some(([re]) => re.test(code(s))), s);
  for (const s of ['<a onclick="x()">', '<div style="color:red">', '<script>alert(1)</script>', '<img src="https://example.com/x.png">']) {
    assert.ok(MARKUP_RULES.some(([re]) => re.test(code(s))), s);
  }
});
