// Settings → Activity: the audit trail, one page at a time, narrowed on the
// server.
import { el, fill, fmtNumber, fmtTime } from './core.js';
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
    el('div', { class: 'table-wrap' }, el('table', { class: 'audit' },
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
        el('td', { title: e.At }, fmtTime(e.At)),
        el('td', {}, e.Who),
        el('td', {}, e.Action),
        el('td', {}, e.Target),
        el('td', { class: 'detail' }, e.Detail)));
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
  fill(bar,
    select('who', 'Who', facets?.who, filter.who, (e) => { filter.who = e.target.value; reset(); }),
    select('action', 'Action', facets?.actions, filter.action, (e) => { filter.action = e.target.value; reset(); }),
    search,
    el('button', { type: 'submit' }, 'Search'),
    facets ? el('span', { class: 'muted' }, `${fmtNumber(facets.total)} entries in all`) : null);
  bar.addEventListener('submit', (e) => {
    e.preventDefault();
    filter.q = search.value;
    reset();
  });
  reset();
}

tab('settings', 'activity', { title: 'Activity', render, adminOnly: true });
