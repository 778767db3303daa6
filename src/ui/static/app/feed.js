// The sanctions feed: the filter bar (mirrored in the page address), the
// time window, the list polled as deltas, evidence for those who may read
// logs, the Watching tab over the agents' watched addresses and the Hits tab
// over their hit episodes.
import { can, el, fmtAgo, fmtNumber, fmtTime } from './core.js';
import { api } from './api.js';
import { serverName } from './bits.js';

// Parameters of the page address that make the filter.
export const FILTER_KEYS = ['q', 'agent', 'rules', 'country', 'asn', 'state', 'win'];
export const WINDOWS = { '1h': 3600, '6h': 6 * 3600, '24h': 86400, '7d': 7 * 86400, '30d': 30 * 86400 };
export const DEFAULT_WINDOW = '24h';

export function readFilter(search = location.search) {
  const p = new URLSearchParams(search);
  const f = {};
  for (const k of FILTER_KEYS) f[k] = p.get(k) || '';
  if (!WINDOWS[f.win]) f.win = DEFAULT_WINDOW;
  f.evidence = p.get('evidence') === '1';
  return f;
}

// Writes the filter into the page address without a new history entry.
export function writeFilter(f) {
  const p = new URLSearchParams();
  for (const k of FILTER_KEYS) if (f[k] && !(k === 'win' && f[k] === DEFAULT_WINDOW)) p.set(k, f[k]);
  if (f.evidence) p.set('evidence', '1');
  const text = p.toString();
  history.replaceState(null, '', `${location.pathname}${text ? `?${text}` : ''}${location.hash}`);
}

// The filter as query parameters of the API; since is the window's start,
// cut to the minute so that polls share the server's memo slots.
export function apiParams(f, { since = true } = {}) {
  const p = new URLSearchParams();
  for (const k of ['q', 'agent', 'rules', 'country', 'asn', 'state']) if (f[k]) p.set(k, f[k]);
  if (since) {
    const start = Math.floor((Date.now() / 1000 - WINDOWS[f.win]) / 60) * 60;
    p.set('since', new Date(start * 1000).toISOString().replace('.000Z', 'Z'));
  }
  return p;
}

// A list fetched as deltas: the first answer is whole, each later one
// names what changed, what went and the new order.
export function deltaList(kind, keyOf) {
  let token = '';
  let rows = new Map();
  let order = [];
  return {
    reset() {
      token = '';
    },
    async fetch(path, params) {
      const p = new URLSearchParams(params);
      p.set('delta', token || '1');
      const a = await api('GET', `${path}?${p}`);
      if (a.delta) {
        for (const r of a.changed) rows.set(keyOf(r), r);
        for (const k of a.removed) rows.delete(k);
        order = a.order;
      } else {
        rows = new Map((a[kind] || []).map((r) => [keyOf(r), r]));
        order = (a[kind] || []).map(keyOf);
      }
      token = a.delta_token || '';
      return { answer: a, list: order.map((k) => rows.get(k)).filter(Boolean) };
    },
  };
}

function evidenceRows(lines) {
  return el('ul', { class: 'evidence' }, lines.map((l) => el('li', {},
    el('span', { class: 'muted' }, fmtTime(l.at)), ' ', el('code', {}, l.raw),
    l.fields ? el('span', { class: 'fields' }, Object.entries(l.fields).map(([k, v]) => el('span', { class: 'chip' }, `${k}=${v}`))) : null)));
}

function originText(r) {
  return [r.country, r.asn ? `AS${r.asn}` : '', r.as_name].filter(Boolean).join(' · ');
}

// The table of sanctions; onPick narrows the filter by a cell's value.
export function sanctionsTable(rows, onPick) {
  const body = el('tbody', {});
  for (const r of rows) {
    const stateText = r.active ? 'in force' : r.enforced ? r.state : 'recorded';
    const tr = el('tr', { 'data-id': String(r.id), class: r.active ? 'active' : 'past' },
      el('td', { title: r.start }, fmtAgo(r.start)),
      el('td', { class: 'value' }, el('a', { href: `/address/${encodeURIComponent(r.value)}` }, r.value)),
      el('td', {}, el('button', { type: 'button', class: 'link', onclick: () => onPick('agent', r.agent) }, serverName(r.agent))),
      el('td', {}, el('button', { type: 'button', class: 'link', onclick: () => onPick('rules', r.rule) }, r.rule)),
      el('td', {}, r.country ? el('button', { type: 'button', class: 'link', onclick: () => onPick('country', r.country) }, r.country) : ''),
      el('td', { class: 'origin' }, originText({ ...r, country: '' })),
      el('td', {}, el('span', { class: `state ${r.active ? 'in-force' : r.enforced ? 'ended' : 'recorded'}` }, stateText)));
    body.append(tr);
    if (r.evidence?.length) {
      body.append(el('tr', { class: 'evidence-row' }, el('td', { colspan: '7' }, evidenceRows(r.evidence),
        r.reported_values?.length ? el('p', { class: 'muted' }, `Addresses named: ${r.reported_values.join(', ')}`) : null)));
    }
  }
  return el('table', { class: 'feed' },
    el('thead', {}, el('tr', {}, ['When', 'Address', 'Server', 'Rule', 'Country', 'Network', 'State'].map((h) => el('th', {}, h)))), body);
}

export function watchedTable(rows) {
  const body = el('tbody', {});
  for (const r of rows) {
    body.append(el('tr', { 'data-key': `${r.value}|${r.rule}|${r.agent}`, class: r.gone_at ? 'past' : null },
      el('td', { class: 'value' }, el('a', { href: `/address/${encodeURIComponent(r.value)}` }, r.value)),
      el('td', {}, serverName(r.agent)),
      el('td', {}, r.rule, r.test ? el('span', { class: 'chip' }, 'test') : null),
      el('td', {}, `${fmtNumber(r.count)} / ${fmtNumber(r.need)}`),
      el('td', { title: r.last }, fmtAgo(r.last)),
      el('td', {}, originText(r)),
      el('td', {}, r.banned_on?.length ? `banned on ${r.banned_on.join(', ')}` : r.gone_at ? r.gone_reason : '')));
    if (r.evidence?.length) body.append(el('tr', { class: 'evidence-row' }, el('td', { colspan: '7' }, evidenceRows(r.evidence))));
  }
  return el('table', { class: 'feed watched' },
    el('thead', {}, el('tr', {}, ['Address', 'Server', 'Rule', 'Hits', 'Last', 'Origin', ''].map((h) => el('th', {}, h)))), body);
}

// The Hits tab: stored hit episodes of the window merged with what the
// machines count now, each with its progress towards the rule's threshold.
export function hitsTable(rows) {
  const body = el('tbody', {});
  for (const r of rows) {
    const progress = (r.progress || []).map((p) => `${fmtNumber(p.count)}/${fmtNumber(p.need)} of ${p.threshold}`).join(', ');
    body.append(el('tr', { 'data-key': `${r.value}|${r.rule}|${r.agent}`, class: r.gone_at ? 'past' : null },
      el('td', { class: 'value' }, el('a', { href: `/address/${encodeURIComponent(r.value)}` }, r.value)),
      el('td', {}, serverName(r.agent)),
      el('td', {}, r.rule, r.test ? el('span', { class: 'chip' }, 'test') : null),
      el('td', {}, progress || `${fmtNumber(r.count)} / ${fmtNumber(r.need)}`),
      el('td', { title: r.first }, fmtAgo(r.first)),
      el('td', { title: r.last }, fmtAgo(r.last)),
      el('td', {}, originText(r)),
      el('td', {}, r.exempt ? `exempt: ${r.exempt}` : r.banned_on?.length ? `banned on ${r.banned_on.join(', ')}` : r.gone_at ? r.gone_reason || 'gone' : 'counting')));
    if (r.evidence?.length) body.append(el('tr', { class: 'evidence-row' }, el('td', { colspan: '8' }, evidenceRows(r.evidence))));
  }
  return el('table', { class: 'feed hits' },
    el('thead', {}, el('tr', {}, ['Address', 'Server', 'Rule', 'Progress', 'First', 'Last', 'Origin', ''].map((h) => el('th', {}, h)))), body);
}

// The hits view's parameters for the filter: the window's start, episodes
// that ended too.
export function hitsParams(f, rows) {
  const p = apiParams(f);
  p.delete('state');
  p.set('gone', '1');
  p.set('limit', String(rows));
  if (f.evidence) p.set('evidence', '1');
  return p;
}

// The filter bar; onChange gets the whole new filter.
export function filterBar(f, onChange) {
  const input = (name, label, placeholder) => el('label', { class: 'field inline' }, el('span', {}, label),
    el('input', { name, value: f[name], placeholder, autocomplete: 'off' }));
  const win = el('select', { name: 'win', 'aria-label': 'Window' },
    Object.keys(WINDOWS).map((k) => el('option', { value: k, selected: k === f.win }, `last ${k}`)));
  const stateSel = el('select', { name: 'state', 'aria-label': 'State' },
    [['', 'every state'], ['active', 'in force'], ['past', 'ended'], ['recorded', 'recorded only']].map(([v, t]) =>
      el('option', { value: v, selected: v === f.state }, t)));
  const evidence = can('logs', 'read')
    ? el('label', { class: 'check' }, el('input', { type: 'checkbox', name: 'evidence', checked: f.evidence }), 'Evidence')
    : null;
  const form = el('form', { class: 'filters', role: 'search' },
    input('q', 'Search', 'address, rule, server, network'),
    input('country', 'Country', 'DE, FR'),
    input('asn', 'Network', 'AS3215'),
    input('agent', 'Server', ''),
    input('rules', 'Rules', ''),
    el('label', { class: 'field inline' }, el('span', {}, 'State'), stateSel),
    el('label', { class: 'field inline' }, el('span', {}, 'Window'), win),
    evidence,
    el('button', { type: 'submit' }, 'Apply'),
    el('button', { type: 'button', class: 'ghost', onclick: () => onChange(readFilter('')) }, 'Clear'));
  const read = () => {
    const next = { ...f };
    for (const k of ['q', 'country', 'asn', 'agent', 'rules']) next[k] = form.elements[k].value.trim();
    next.state = stateSel.value;
    next.win = win.value;
    next.evidence = Boolean(form.elements.evidence?.checked);
    return next;
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    onChange(read());
  });
  for (const s of [win, stateSel, form.elements.evidence].filter(Boolean)) s.addEventListener('change', () => onChange(read()));
  return form;
}

export function feedStatus(total, shown) {
  return total ? `${fmtNumber(total)} sanctions, the latest ${fmtNumber(shown)} shown.` : 'No sanction in this window.';
}
