// Shared pieces: what a server is called on screen, saved views, and the
// exemption and geo notices.
import { can, el, fill, fmtNumber, isAdmin, on, state } from './core.js';
import { api } from './api.js';
import { atBoot } from './router.js';

// Display names by host name, from the last machine list.
let names = new Map();

// Keeps the machine list (the dialogs offer its servers) and its names.
export function loadServers(list) {
  state.servers = Array.isArray(list) ? list : [];
  names = new Map(state.servers.filter((a) => a && a.hostname).map((a) => [a.hostname, a.name || a.hostname]));
}

// A machine's name as the console shows it: its declared name, else the
// host name.
export function serverName(host) {
  const h = String(host ?? '');
  return names.get(h) || h;
}

// The names are there from the start for those who may list the machines.
atBoot(async () => {
  if (!can('activity', 'read')) return;
  try {
    loadServers(await api('GET', '/v1/agents'));
  } catch {
    // the host names stand
  }
});

// Saved views are kept with the account: [{page, name, query}].
export function viewsOf(pageName) {
  return state.views.filter((v) => v && typeof v === 'object' && v.page === pageName);
}

export async function saveView(pageName, name, query) {
  const rest = state.views.filter((v) => !(v && v.page === pageName && v.name === name));
  const views = [...rest, { page: pageName, name, query }];
  await api('PUT', '/v1/me/prefs', { views });
  state.views = views;
}

export async function dropView(pageName, name) {
  const views = state.views.filter((v) => !(v && v.page === pageName && v.name === name));
  await api('PUT', '/v1/me/prefs', { views });
  state.views = views;
}

// On a narrow screen each row stands as a card, its cells labelled.
export function table(head, rows, empty) {
  if (!rows.length) return el('p', { class: 'muted' }, empty);
  for (const row of rows) {
    Array.from(row.children).forEach((td, i) => {
      if (head[i]) td.dataset.label = head[i];
    });
  }
  return el('div', { class: 'table-wrap' }, el('table', { class: 'stack' },
    el('thead', {}, el('tr', {}, head.map((h) => el('th', {}, h)))),
    el('tbody', {}, rows)));
}

// A small hover text without markup.
export function tip(node, text) {
  node.setAttribute('title', text);
  return node;
}

function exemptNotice() {
  const line = document.getElementById('notice-exempt');
  if (!line) return;
  const me = state.me;
  if (!me || me.address_exempt || !isAdmin()) {
    line.hidden = true;
    return;
  }
  fill(line, `The address this console is reached from (${me.address}) is not exempt on every machine: a mistake could ban you from your own servers.`);
  line.hidden = false;
}

// The geo state, for the notice and the pages that show origins.
atBoot(async () => {
  try {
    state.geo = await api('GET', '/v1/geoip');
  } catch {
    state.geo = null;
  }
});

// What the notice says of the geo state: nothing while a database is
// loaded or nothing needs one.
export function geoWarning(geo) {
  if (!geo) return '';
  if (geo.error) return geo.error;
  if (geo.enabled || !(geo.needed_by || []).length) return '';
  const what = geo.needed_by.join('; ');
  return geo.fetchable
    ? `no database is loaded, yet ${what} need one — fetch the DB-IP editions under Settings`
    : `no database is loaded, yet ${what} need one — set geoip in controller.yaml`;
}

function geoNotice() {
  const line = document.getElementById('notice-geo');
  if (!line) return;
  const warning = geoWarning(state.geo);
  if (!warning) {
    line.hidden = true;
    return;
  }
  fill(line, el('span', {}, `Geo data: ${warning}`));
  line.hidden = false;
}

on('booted', () => {
  exemptNotice();
  geoNotice();
});

// Pages of size rows by offset: the Newer and Older buttons with the range
// shown between them. load is called after each move; shown(n, total) says
// what the last page held.
export function pager(size, load) {
  let offset = 0;
  const prev = el('button', { type: 'button', class: 'ghost', name: 'prev' }, '← Newer');
  const next = el('button', { type: 'button', class: 'ghost', name: 'next' }, 'Older →');
  const where = el('span', { class: 'muted' });
  prev.addEventListener('click', () => {
    offset = Math.max(0, offset - size);
    load();
  });
  next.addEventListener('click', () => {
    offset += size;
    load();
  });
  return {
    node: el('div', { class: 'pager' }, prev, where, next),
    offset: () => offset,
    reset() {
      offset = 0;
    },
    shown(n, total) {
      where.textContent = total ? `${fmtNumber(offset + 1)}–${fmtNumber(offset + n)} of ${fmtNumber(total)}` : '';
      prev.disabled = offset === 0;
      next.disabled = offset + n >= total;
    },
  };
}

// Runs fn for an administrator once the console has booted and then every
// ms, until the session ends: the navigation's counters.
export function pollForAdmin(fn, ms) {
  let timer = null;
  on('booted', () => {
    if (!isAdmin()) return;
    fn();
    if (timer === null) timer = setInterval(fn, ms);
  });
  on('signed-out', () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  });
}
