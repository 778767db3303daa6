// Settings → Activity: the audit trail, one page at a time, narrowed on the
// server.
import { el, fill, fmtNumber, fmtTime, shown } from './core.js';
import { api } from './api.js';
import { tab } from './router.js';

const PAGE = 100;

function query(filter, before) {
  const q = new URLSearchParams();
  if (filter.who) q.set('who', filter.who);
  if (filter.action) q.set('action', filter.action);
  if (filter.q.trim()) q.set('q', filter.q.trim());
  q.set('limit', String(PAGE));
  if (before) q.set('before', String(before));
  return `/v1/audit?${q}`;
}

// The authors offered while typing in the Who field: the most frequent ones.
const SUGGESTED = 50;

function select(name, label, counts, value, onchange) {
  return el('label', { class: 'field inline' }, el('span', {}, label),
    el('select', { name, onchange }, el('option', { value: '' }, 'all'),
      (counts || []).map((c) => el('option', { value: c.value, selected: c.value === value }, `${c.value} (${fmtNumber(c.n)})`))));
}

async function render(container) {
  const filter = { who: '', action: '', q: '' };
  const bar = el('form', { class: 'filters', role: 'search' });
  const body = el('tbody', {});
  const status = el('p', { class: 'muted' });
  const more = el('button', { type: 'button', class: 'ghost', hidden: true }, 'Older entries');
  fill(container, el('section', { class: 'card' }, bar,
    el('div', { class: 'table-wrap' }, el('table', { class: 'audit stack' },
      el('thead', {}, el('tr', {}, ['When', 'Who', 'Action', 'Target', 'Detail'].map((h) => el('th', {}, h)))), body)),
    status, more));

  let lowest = 0;
  let generation = 0;
  const load = async (before) => {
    const mine = ++generation;
    let entries;
    try {
      entries = await api('GET', query(filter, before));
    } catch (e) {
      status.textContent = e.message;
      return;
    }
    if (mine !== generation) return;
    if (!before) body.replaceChildren();
    for (const e of entries || []) {
      body.append(el('tr', {},
        el('td', { title: e.At, class: 'when', 'data-label': 'When' }, fmtTime(e.At)),
        el('td', { class: 'who', 'data-label': 'Who' }, shown(e.Who)),
        el('td', { 'data-label': 'Action' }, shown(e.Action)),
        el('td', { class: 'target', 'data-label': 'Target' }, shown(e.Target)),
        el('td', { class: 'detail', 'data-label': 'Detail' }, shown(e.Detail))));
      if (!lowest || e.ID < lowest) lowest = e.ID;
    }
    const n = body.children.length;
    status.textContent = n ? `${fmtNumber(n)} entries shown.` : 'No entries.';
    more.hidden = (entries || []).length < PAGE;
  };
  const reset = () => {
    lowest = 0;
    load(0);
  };
  more.addEventListener('click', () => load(lowest));

  let facets = null;
  try {
    facets = await api('GET', '/v1/audit/facets');
  } catch {
    facets = null;
  }
  const search = el('input', { type: 'search', name: 'q', placeholder: 'Search author, target or detail', 'aria-label': 'Search' });
  // With many machines and people a list of every author is too long to
  // pick from: the field takes an exact author, suggesting the frequent ones.
  const who = el('input', { type: 'search', name: 'who', list: 'audit-authors', placeholder: 'any author', autocomplete: 'off' });
  const authors = el('datalist', { id: 'audit-authors' },
    (facets?.who || []).slice(0, SUGGESTED).map((c) => el('option', { value: c.value })));
  const setWho = () => {
    if (filter.who === who.value.trim()) return;
    filter.who = who.value.trim();
    reset();
  };
  who.addEventListener('change', setWho);
  fill(bar,
    el('label', { class: 'field inline' }, el('span', {}, 'Who'), who), authors,
    select('action', 'Action', facets?.actions, filter.action, (e) => { filter.action = e.target.value; reset(); }),
    search,
    el('button', { type: 'submit' }, 'Search'),
    facets ? el('span', { class: 'muted' }, `${fmtNumber(facets.total)} entries in all`) : null);
  bar.addEventListener('submit', (e) => {
    e.preventDefault();
    filter.q = search.value;
    filter.who = who.value.trim();
    reset();
  });
  reset();
}

tab('settings', 'activity', { title: 'Activity', render, adminOnly: true });
