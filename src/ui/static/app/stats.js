// Statistics under a window of whole UTC days: the busiest countries,
// networks, rules and servers with their per-day counts, each table
// searchable and saved as CSV made here from the answer.
import { el, fill, fmtNumber, shown } from './core.js';
import { api } from './api.js';
import { page } from './router.js';
import { serverName } from './bits.js';
import { svg } from './chart.js';

const KINDS = [['country', 'Countries'], ['asn', 'Networks'], ['rule', 'Rules'], ['agent', 'Servers']];
const SPANS = [7, 30, 90, 365];
const DAY = 86400 * 1000;

// A field as CSV writes it: quoted when it holds a comma, a quote or a line
// break, or begins with a blank.
export function csvField(v) {
  const s = String(v ?? '');
  return /[",\r\n]/.test(s) || s.startsWith(' ') ? `"${s.replace(/"/g, '""')}"` : s;
}

// The rows of one kind as a CSV text: key, label, total and one column per
// day, oldest first, named by its UTC date.
export function csvOf(days, rows, now = Date.now()) {
  const today = Math.floor(now / DAY);
  const dates = Array.from({ length: days }, (_, i) => new Date((today - days + 1 + i) * DAY).toISOString().slice(0, 10));
  const lines = [['key', 'label', 'total', ...dates].map(csvField).join(',')];
  for (const r of rows) lines.push([r.key, r.label || '', r.n, ...r.days].map(csvField).join(','));
  return `${lines.join('\n')}\n`;
}

function spark(daysList) {
  const max = Math.max(1, ...daysList);
  const w = 2 * daysList.length;
  const root = svg('svg', { class: 'spark', viewBox: `0 0 ${w} 20`, width: String(Math.min(160, w * 2)), height: '20', 'aria-hidden': 'true' });
  daysList.forEach((n, i) => {
    if (n) root.append(svg('rect', { x: String(i * 2), y: String(20 - (18 * n) / max), width: '1.5', height: String((18 * n) / max) }));
  });
  return root;
}

function keyText(kind, r) {
  if (kind === 'asn') return `AS${r.key}`;
  if (kind === 'agent') return serverName(r.key);
  return r.key;
}

// Saves text under name; the file never leaves the browser.
function download(name, text) {
  const a = el('a', { download: name, hidden: true });
  a.href = `data:text/csv;charset=utf-8,${encodeURIComponent(text)}`;
  document.body.append(a);
  a.click();
  a.remove();
}

function kindCard(kind, title, answer) {
  const rows = answer.kinds[kind] || [];
  const search = el('input', { type: 'search', name: `filter-${kind}`, placeholder: 'Search', 'aria-label': `Search ${title.toLowerCase()}`, autocomplete: 'off' });
  const body = el('tbody', {});
  const count = el('span', { class: 'muted' });
  const matching = () => {
    const q = search.value.trim().toLowerCase();
    return rows.filter((r) => !q || `${keyText(kind, r)} ${r.key} ${r.label || ''}`.toLowerCase().includes(q));
  };
  const draw = () => {
    const list = matching();
    fill(count, `${fmtNumber(list.length)} of ${fmtNumber(rows.length)}`);
    fill(body, list.map((r) => el('tr', { 'data-key': r.key },
      el('td', { 'data-label': 'Key' }, shown(keyText(kind, r))),
      el('td', { 'data-label': 'Name' }, shown(r.label || '')),
      el('td', { 'data-label': 'Total' }, fmtNumber(r.n)),
      el('td', { 'data-label': 'Days' }, spark(r.days)))));
  };
  search.addEventListener('input', draw);
  const csv = el('button', { type: 'button', class: 'ghost', 'data-role': 'csv', onclick: () =>
    download(`stats-${kind}-${answer.days}d.csv`, csvOf(answer.days, matching())) }, 'CSV');
  draw();
  return el('section', { class: 'card stats-kind', 'data-kind': kind },
    el('div', { class: 'card-head' }, el('h2', {}, title), count, search, csv),
    el('div', { class: 'table-wrap' }, el('table', { class: 'stack stats' },
      el('thead', {}, el('tr', {}, ['Key', 'Name', 'Total', 'Days'].map((h) => el('th', {}, h)))), body)));
}

function render(main) {
  const span = el('select', { name: 'days', 'aria-label': 'Window' },
    SPANS.map((d) => el('option', { value: String(d), selected: d === 30 }, `last ${d} days`)));
  const status = el('p', { class: 'muted', role: 'status' });
  const cards = el('div', { class: 'stats-grid' });
  fill(main, el('h1', {}, 'Stats'), el('div', { class: 'filters' }, span), status, cards);
  let generation = 0;
  const load = async () => {
    const mine = ++generation;
    status.textContent = 'Loading…';
    try {
      const answer = await api('GET', `/v1/stats?days=${span.value}&top=500`);
      if (mine !== generation) return;
      status.textContent = `Enforced sanctions by the day they started, over the last ${answer.days} days.`;
      fill(cards, KINDS.map(([kind, title]) => kindCard(kind, title, answer)));
    } catch (e) {
      if (mine === generation) status.textContent = e.message;
    }
  };
  span.addEventListener('change', load);
  load();
  return () => {
    generation++;
  };
}

page('stats', { title: 'Stats', render });
