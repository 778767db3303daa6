// Pages are real paths and a tab within a page is the URL fragment. Modules
// register their pages and tabs as they load; start() boots the console.
import { $$, can, el, emit, fill, isAdmin, on, state } from './core.js';
import { api, optional } from './api.js';
import { showSignIn } from './login.js';
import { clearAll } from './refresh.js';

const pages = new Map(); // first path segment → {title, render}
const tabs = new Map(); // first path segment → [{name, title, render, adminOnly}]

// What the owner role may see; the others lead to Servers.
const OWNER_HIDDEN = new Set(['stats', 'settings', 'requests', 'reports']);
const OWNER_NEEDS = { lists: ['lists', 'read'], rules: ['rules', 'read'] };
const KNOWN = ['', 'servers', 'server', 'rules', 'lists', 'stats', 'requests', 'reports', 'settings', 'address'];
const TITLES = { '': 'Home', servers: 'Servers', server: 'Server', rules: 'Rules', lists: 'Lists', stats: 'Stats', requests: 'Requests', reports: 'Reports', settings: 'Settings', address: 'Address' };
// What a page this build lacks will hold, and what serves meanwhile.
const ABOUT = {
  '': 'The fleet at a glance: bans in force, the latest bans and where they come from.',
  servers: 'Every enrolled machine with its version, last contact and bans in force; meanwhile “moatwarden-controller agents” prints them.',
  server: 'One machine’s state, declaration and bans; meanwhile “moatwarden-controller agents” prints the fleet.',
  rules: 'The rule library and its packs, to read and edit; meanwhile edit the configuration directory and reload.',
  lists: 'The block and exempt lists; meanwhile edit them in the configuration directory and reload.',
  stats: 'What was banned by country, network, rule and machine, over a window you choose.',
  requests: 'Visitors’ unblock requests from the public page, waiting and decided.',
  reports: 'Abuse reports and the desks’ replies, as threads.',
  address: 'What the fleet did with one address; meanwhile “moatwarden-controller why ADDRESS” lists its sanctions.',
};

// page('servers', {title, render(main, ctx) → cleanup?})
export function page(name, def) {
  pages.set(name, def);
}

// tab('settings', 'access', {title, render(container, ctx) → cleanup?, adminOnly})
export function tab(pageName, name, def) {
  const list = tabs.get(pageName) || [];
  list.push({ name, ...def });
  tabs.set(pageName, list);
}

export function allowed(name) {
  if (isAdmin()) return true;
  if (OWNER_HIDDEN.has(name)) return false;
  const need = OWNER_NEEDS[name];
  return need ? can(need[0], need[1]) : true;
}

let cleanup = null;

function parse() {
  const parts = location.pathname.split('/').slice(1).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  return { name: parts[0] || '', rest: parts.slice(1).filter((p) => p !== ''), tab: location.hash.slice(1), path: location.pathname };
}

export function navigate(path, { replace = false } = {}) {
  if (replace) history.replaceState(null, '', path);
  else history.pushState(null, '', path);
  route();
}

function markNav(name) {
  for (const a of $$('#nav a[data-page]')) {
    const p = a.dataset.page;
    a.hidden = !allowed(p);
    a.classList.toggle('active', p === name || (p === 'servers' && name === 'server'));
  }
}

function notBuilt(main, name) {
  const about = ABOUT[name];
  fill(main, el('h1', {}, TITLES[name] || 'Not found'),
    el('p', { class: 'muted about' }, about ? `Not in this build yet — ${about}` : 'There is no such page.'));
}

function renderTabs(main, name, ctx) {
  const list = (tabs.get(name) || []).filter((t) => !t.adminOnly || isAdmin());
  const current = list.find((t) => t.name === ctx.tab) || list[0];
  const bar = el('nav', { class: 'tabs', 'aria-label': 'Tabs' }, list.map((t) =>
    el('a', { href: `#${t.name}`, class: t === current ? 'active' : null, 'aria-current': t === current ? 'page' : null }, t.title)));
  const body = el('div', { class: 'tab-body' });
  fill(main, el('h1', {}, TITLES[name] || name), bar, body);
  return current.render(body, { ...ctx, tab: current.name });
}

export function route() {
  if (typeof cleanup === 'function') cleanup();
  cleanup = null;
  clearAll();
  const main = document.getElementById('main');
  if (!main) return;
  const ctx = parse();
  if (!allowed(ctx.name)) {
    navigate('/servers', { replace: true });
    return;
  }
  markNav(ctx.name);
  document.title = `${TITLES[ctx.name] || 'Moatwarden'} · Moatwarden`;
  const def = pages.get(ctx.name);
  try {
    if (def) cleanup = def.render(main, ctx);
    else if (tabs.has(ctx.name)) cleanup = renderTabs(main, ctx.name, ctx);
    else notBuilt(main, ctx.name);
  } catch (e) {
    fill(main, el('p', { class: 'error' }, String(e.message || e)));
  }
  emit('routed', ctx);
}

// Links of the older fragment-only form (#/servers, #/server/web1) become paths.
function rewriteOldLink() {
  const hash = location.hash;
  if (location.pathname !== '/' || !hash.startsWith('#')) return;
  const text = hash.startsWith('#/') ? hash.slice(2) : hash.slice(1);
  const [first, ...rest] = text.split('/');
  if (!first || !KNOWN.includes(first)) return;
  history.replaceState(null, '', `/${[first, ...rest].join('/')}`);
}

function interceptLinks() {
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    const a = e.target.closest?.('a[href]');
    if (!a || a.target || a.hasAttribute('download')) return;
    const href = a.getAttribute('href');
    if (!href || !href.startsWith('/') || href.startsWith('//') || href.startsWith('/ui/') || href.startsWith('/v1/')) return;
    e.preventDefault();
    navigate(href);
  });
  window.addEventListener('popstate', route);
  window.addEventListener('hashchange', () => {
    rewriteOldLink();
    route();
  });
}

async function loadPrefs() {
  try {
    const p = await api('GET', '/v1/me/prefs');
    state.views = Array.isArray(p?.views) ? p.views : [];
    if (p?.theme) state.theme = p.theme;
    state.signature = p?.signature || '';
    if (p?.display && typeof p.display === 'object') Object.assign(state.display, p.display);
  } catch {
    // the defaults stand
  }
  emit('prefs', state);
}

// Loaders a module adds to the boot, each run once the caller is known (so
// it can ask only for what this caller may call), e.g. the geo state or the
// release check of the modules that show them.
const bootSteps = [];
export function atBoot(fn) {
  bootSteps.push(fn);
}

// Boot: version, own identity, the modules' own loaders and preferences.
export async function start() {
  rewriteOldLink();
  interceptLinks();
  on('signed-out', showSignIn);
  const [version, me] = await Promise.allSettled([optional('GET', '/v1/version'), api('GET', '/v1/me')]);
  if (me.status !== 'fulfilled') {
    if (me.reason?.status !== 401) fill(document.getElementById('main'), el('p', { class: 'error' }, String(me.reason?.message || me.reason)));
    return;
  }
  state.me = me.value;
  state.version = version.status === 'fulfilled' ? version.value : null;
  const v = document.getElementById('version');
  if (v && state.version?.controller) v.textContent = state.version.controller;
  await Promise.allSettled(bootSteps.map((fn) => fn(state)));
  await loadPrefs();
  emit('booted', state);
  route();
}
