// DOM building, formatting and the state every module shares.
//
// The console shows text that comes from agents, mail and visitors, so the
// DOM is only ever built from text nodes and attributes: nothing here (or in
// any module) parses markup.

const SAFE_SCHEMES = ['http:', 'https:'];

// True when href may be put in a link: a path of this console, or an
// absolute http or https address.
export function safeHref(href) {
  const text = String(href ?? '');
  if (text.startsWith('/') && !text.startsWith('//')) return true;
  if (text.startsWith('#')) return true;
  try {
    return SAFE_SCHEMES.includes(new URL(text).protocol);
  } catch {
    return false;
  }
}

// el('a', {href: '/x', class: 'y', onclick: fn}, 'text', child, ...)
// Attributes are set as attributes, functions under on* become listeners,
// children are nodes or text (null and false are skipped, arrays flattened).
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      node.addEventListener(key.slice(2).toLowerCase(), value);
      continue;
    }
    if (key.startsWith('on') || key === 'style' || key === 'srcdoc') {
      throw new Error(`el: ${key} is not set this way`);
    }
    if ((key === 'href' || key === 'src' || key === 'action') && !safeHref(value)) continue;
    if (key === 'dataset') {
      for (const [k, v] of Object.entries(value)) node.dataset[k] = String(v);
      continue;
    }
    node.setAttribute(key, value === true ? '' : String(value));
  }
  append(node, children);
  return node;
}

export function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Empties node and fills it with children.
export function fill(node, ...children) {
  node.replaceChildren();
  return append(node, children);
}

export const $ = (selector, root = document) => root.querySelector(selector);
export const $$ = (selector, root = document) => Array.from(root.querySelectorAll(selector));

// A link that leaves the console opens in a new tab, and only for http(s).
export function outLink(href, text) {
  if (!safeHref(href) || String(href).startsWith('/')) return document.createTextNode(text ?? href);
  return el('a', { href, target: '_blank', rel: 'noopener noreferrer' }, text ?? href);
}

// ---- formatting ----

// Text that came from outside (names, audit entries) with the characters
// that hide or reorder what is shown (controls, bidirectional and other
// format characters, separators other than the blank) written as \u escapes.
const HIDDEN = /[\p{C}\p{Zl}\p{Zp}]|(?! )\p{Zs}/gu;
export function shown(text) {
  return String(text ?? '').replace(HIDDEN, (c) => `\\u{${c.codePointAt(0).toString(16)}}`);
}

const ZERO_TIME = '0001-01-01T00:00:00Z';

export function isZeroTime(t) {
  return !t || t === ZERO_TIME || t.startsWith('0001-01-01');
}

export function fmtTime(t) {
  if (isZeroTime(t)) return '—';
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return String(t);
  const tz = state.display.tz || undefined;
  try {
    return d.toLocaleString(undefined, { timeZone: tz, year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
  } catch {
    return d.toLocaleString();
  }
}

export function fmtAgo(t, now = Date.now()) {
  if (isZeroTime(t)) return 'never';
  const s = Math.round((now - new Date(t).getTime()) / 1000);
  if (Number.isNaN(s)) return String(t);
  const abs = Math.abs(s);
  const unit = abs < 60 ? [abs, 's'] : abs < 3600 ? [Math.floor(abs / 60), 'min'] : abs < 86400 ? [Math.floor(abs / 3600), 'h'] : [Math.floor(abs / 86400), 'd'];
  return s >= 0 ? `${unit[0]} ${unit[1]} ago` : `in ${unit[0]} ${unit[1]}`;
}

export function fmtNumber(n) {
  return Number(n ?? 0).toLocaleString();
}

// ---- shared state ----

// Display settings the server keeps with the account, with their defaults.
export const DISPLAY_DEFAULTS = { tz: '', banAccent: '', feedEvery: 5, feedRows: 50, showRequests: true, rail: true };

export const state = {
  me: null, // GET /v1/me
  version: null, // GET /v1/version
  geo: null, // GET /v1/geoip, null when not there
  updates: null, // GET /v1/updates, null when not there
  views: [], // saved views, kept with the account
  theme: 'system',
  signature: '',
  display: { ...DISPLAY_DEFAULTS },
};

// ---- preferences of this browser (not of the account) ----

const LOCAL_KEY = 'moatwarden.prefs';
const LOCAL_DEFAULTS = { cadence: 5, whenAway: 'slow', paused: false, theme: '' };

export function localPrefs() {
  let stored = {};
  try {
    stored = JSON.parse(localStorage.getItem(LOCAL_KEY) || '{}');
  } catch {
    stored = {};
  }
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) stored = {};
  return { ...LOCAL_DEFAULTS, ...stored };
}

export function saveLocalPrefs(change) {
  const next = { ...localPrefs(), ...change };
  try {
    localStorage.setItem(LOCAL_KEY, JSON.stringify(next));
  } catch {
    // a full or disabled storage only loses the preference
  }
  return next;
}

// ---- small events between modules ----

const bus = new EventTarget();
export function on(name, fn) {
  const handler = (e) => fn(e.detail);
  bus.addEventListener(name, handler);
  return () => bus.removeEventListener(name, handler);
}
export function emit(name, detail) {
  bus.dispatchEvent(new CustomEvent(name, { detail }));
}

// ---- toasts ----

export function toast(text, kind = 'info') {
  const holder = document.getElementById('toasts');
  if (!holder) return;
  const t = el('div', { class: `toast ${kind}`, role: kind === 'error' ? 'alert' : 'status' }, text);
  holder.append(t);
  setTimeout(() => t.remove(), kind === 'error' ? 8000 : 4000);
}

// Whether the caller is an administrator.
export function isAdmin() {
  return state.me?.role === 'admin' || state.me?.role === 'operator';
}

// The one word for a role: "operator" is an older name of admin.
export function roleWord(role) {
  return role === 'operator' ? 'admin' : String(role ?? '');
}

// Whether an owner's permissions reach level on area (levels lowest first).
const LEVELS = { activity: ['read'], exemptions: ['write'], fleet: ['write'], lists: ['read', 'write'], logs: ['read'], reputation: ['read'], rules: ['read', 'switch', 'write'], sanctions: ['write'] };
export function can(area, level) {
  if (isAdmin()) return true;
  const held = state.me?.permissions?.[area];
  const order = LEVELS[area] || [];
  return held !== undefined && order.indexOf(held) >= order.indexOf(level) && order.indexOf(level) >= 0;
}
