// The visitors' requests from the public page: every view with its count,
// a search and a period, pages of rows, and the decisions on a pending
// request (approve as a lift or an exemption, or deny). The navigation
// shows how many wait, asked again every half minute. What a visitor wrote
// (note, e-mail, browser) is only ever shown as text.
import { $$, el, fill, fmtNumber, fmtTime, isAdmin, isZeroTime, shown, toast } from './core.js';
import { api } from './api.js';
import { every } from './refresh.js';
import { errorLine, field, modal, attempt, confirmModal } from './modals.js';
import { page } from './router.js';
import { pager, pollForAdmin } from './bits.js';

const VIEWS = [
  ['all', 'All'],
  ['pending', 'Pending'],
  ['decided', 'Decided'],
  ['self', 'Self-unblocks'],
];
const PERIODS = [
  ['all', 'Any time'],
  ['24h', 'Last 24 hours'],
  ['7d', 'Last 7 days'],
  ['30d', 'Last 30 days'],
];
const KINDS = { whitelist: 'Whitelist', 'unblock-other': 'Unblock another', unblock: 'Self-unblock' };
const PAGE = 40;
const POLL_MS = 30000;

// ---- the navigation's count ----


export async function refreshCount() {
  const badges = $$('#nav [data-count="requests"]');
  if (!badges.length || !isAdmin()) return;
  try {
    const c = await api('GET', '/v1/requests/count', undefined, { quiet401: true });
    for (const b of badges) {
      b.textContent = c.pending > 0 ? fmtNumber(c.pending) : '';
      b.hidden = !(c.pending > 0);
      b.title = c.enabled ? '' : 'The public page is off';
    }
  } catch {
    // the last count stays
  }
}

pollForAdmin(refreshCount, POLL_MS);

// ---- the page ----

function addr(value) {
  return String(value ?? '').replace(/\/(32|128)$/, '');
}

function decisionOf(r) {
  if (r.outcome === 'pending') return el('strong', { class: 'pending' }, 'pending');
  const parts = [el('strong', { class: r.outcome }, shown(r.outcome))];
  if (r.by) parts.push(' by ', shown(r.by));
  if (!isZeroTime(r.decided_at)) parts.push(' ', el('span', { class: 'muted', title: r.decided_at }, fmtTime(r.decided_at)));
  return parts;
}

function approveDialog(r, done) {
  const action = el('select', { name: 'action' },
    el('option', { value: 'exempt', selected: r.kind === 'whitelist' }, 'Exempt the address everywhere'),
    el('option', { value: 'lift', selected: r.kind !== 'whitelist' }, 'Lift its bans on every machine'));
  const span = el('input', { name: 'for', type: 'text', placeholder: 'for good, or 30d, 12h…', autocomplete: 'off' });
  const note = el('input', { name: 'note', type: 'text', autocomplete: 'off', placeholder: 'asked on the public page…' });
  const forField = field('For', span);
  const sync = () => {
    forField.hidden = action.value !== 'exempt';
  };
  action.addEventListener('change', sync);
  sync();
  const line = errorLine();
  modal({
    title: `Approve ${addr(r.value)}`,
    body: [el('p', { class: 'muted' }, `${KINDS[r.kind] || shown(r.kind)} asked by ${shown(r.ip)}`),
      field('Action', action), forField, field('Note', note), line],
    actions: [
      { text: 'Cancel' },
      {
        text: 'Approve',
        primary: true,
        onclick: () => attempt(line, async () => {
          const body = { action: action.value, note: note.value.trim() };
          if (action.value === 'exempt' && span.value.trim()) body.for = span.value.trim();
          await api('POST', `/v1/requests/${encodeURIComponent(r.id)}/approve`, body);
          toast(`${addr(r.value)}: approved`);
          done();
        }),
      },
    ],
  });
}

async function deny(r, done) {
  if (!(await confirmModal(`Deny ${addr(r.value)}?`, `The request of ${shown(r.ip)} is closed; nothing is lifted or exempted.`, 'Deny', true))) return;
  try {
    await api('POST', `/v1/requests/${encodeURIComponent(r.id)}/deny`);
    toast(`${addr(r.value)}: denied`);
  } catch (e) {
    toast(e.message, 'error');
  }
  done();
}

function rowOf(r, done) {
  const actions = [];
  if (r.outcome === 'pending' && (r.kind === 'whitelist' || r.kind === 'unblock-other')) {
    actions.push(el('button', { type: 'button', class: 'approve', onclick: () => approveDialog(r, done) }, 'Approve'));
    actions.push(el('button', { type: 'button', class: 'ghost deny', onclick: () => deny(r, done) }, 'Deny'));
  }
  return el('tr', { 'data-id': r.id, 'data-outcome': r.outcome },
    el('td', { 'data-label': 'When', title: r.at }, fmtTime(r.at)),
    el('td', { 'data-label': 'Kind' }, KINDS[r.kind] || shown(r.kind)),
    el('td', { class: 'value', 'data-label': 'Address' }, el('a', { href: `/address/${encodeURIComponent(addr(r.value))}` }, addr(r.value))),
    el('td', { 'data-label': 'From' }, shown(r.ip)),
    el('td', { class: 'visitor', 'data-label': 'Visitor' },
      r.email ? el('div', { class: 'email' }, shown(r.email)) : null,
      r.note ? el('div', { class: 'note' }, shown(r.note)) : null,
      r.ua ? el('div', { class: 'ua muted' }, shown(r.ua)) : null),
    el('td', { class: 'outcome', 'data-label': 'Decision' }, decisionOf(r)),
    el('td', { class: 'actions', 'data-label': '' }, actions));
}

function render(main, ctx) {
  if (!isAdmin()) {
    fill(main, el('h1', {}, 'Requests'), el('p', { class: 'muted' }, 'The requests of the public page are for administrators.'));
    return null;
  }
  const view = VIEWS.some(([v]) => v === ctx.tab) ? ctx.tab : 'all';
  const q = el('input', { type: 'search', name: 'q', placeholder: 'Address, e-mail or note', 'aria-label': 'Search' });
  const period = el('select', { name: 'period', 'aria-label': 'Period' }, PERIODS.map(([v, t]) => el('option', { value: v }, t)));
  const tabs = el('nav', { class: 'tabs', 'aria-label': 'Views' });
  const status = el('p', { class: 'muted', role: 'status' });
  const body = el('tbody');
  const pages = pager(PAGE, () => load());
  fill(main, el('h1', {}, 'Requests'), tabs,
    el('div', { class: 'filters' }, q, period),
    status,
    el('div', { class: 'table-wrap' }, el('table', { class: 'requests stack' },
      el('thead', {}, el('tr', {}, ['When', 'Kind', 'Address', 'From', 'Visitor', 'Decision', ''].map((h) => el('th', {}, h)))),
      body)),
    pages.node);

  let generation = 0;
  const load = async () => {
    const mine = ++generation;
    const params = new URLSearchParams({ limit: String(PAGE), offset: String(pages.offset()) });
    if (view !== 'all') params.set('view', view);
    if (q.value.trim()) params.set('q', q.value.trim());
    if (period.value !== 'all') params.set('period', period.value);
    try {
      const answer = await api('GET', `/v1/requests/page?${params}`);
      if (mine !== generation) return;
      fill(tabs, VIEWS.map(([v, t]) => el('a', { href: `#${v}`, 'data-view': v, class: v === view ? 'active' : null, 'aria-current': v === view ? 'page' : null },
        t, ' ', el('span', { class: 'count' }, fmtNumber(answer.counts?.[v] ?? 0)))));
      const rows = answer.requests || [];
      fill(body, rows.map((r) => rowOf(r, changed)));
      status.textContent = rows.length ? '' : 'No request here.';
      const total = answer.total || 0;
      pages.shown(rows.length, total);
    } catch (e) {
      if (mine !== generation) return;
      status.textContent = e.message;
    }
  };
  const changed = () => {
    load();
    refreshCount();
  };
  let typing = null;
  q.addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      pages.reset();
      load();
    }, 250);
  });
  period.addEventListener('change', () => {
    pages.reset();
    load();
  });
  load();
  const stop = every(load);
  return () => {
    generation++;
    clearTimeout(typing);
    stop();
  };
}

page('requests', { title: 'Requests', render });
