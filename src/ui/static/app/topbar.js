// The home page's top bar: an address lookup, the fleet in four numbers
// taken from the answers the page already holds, and the latest bans.
import { el, fill, fmtAgo, fmtNumber } from './core.js';
import { navigate } from './router.js';

export function lookupForm() {
  const input = el('input', { name: 'address', placeholder: 'Look up an address', 'aria-label': 'Address', autocomplete: 'off' });
  const form = el('form', { class: 'lookup', role: 'search' }, input, el('button', { type: 'submit' }, 'Look up'));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const v = input.value.trim();
    if (v) navigate(`/address/${encodeURIComponent(v)}`);
  });
  return form;
}

function figure(label, value, name) {
  return el('div', { class: 'figure', 'data-figure': name }, el('strong', {}, value === null ? '—' : fmtNumber(value)), el('span', { class: 'muted' }, label));
}

// held: {feed: {total, list}, series, facets}
export function drawFigures(holder, held) {
  const buckets = held.series?.buckets || [];
  const last = buckets.length ? buckets[buckets.length - 1] : null;
  const hits = buckets.length ? buckets.reduce((s, b) => s + b.hits + b.test_hits, 0) : null;
  fill(holder,
    figure('sanctions in the window', held.feed ? held.feed.total : null, 'sanctions'),
    figure('bans in force', last ? last.in_force : null, 'in-force'),
    figure('countries', held.facets ? held.facets.countries.length : null, 'countries'),
    figure('hits in the window', hits, 'hits'));
}

export function drawLatest(holder, rows) {
  const latest = (rows || []).filter((r) => r.enforced).slice(0, 5);
  fill(holder, el('h3', {}, 'Latest bans'), latest.length
    ? el('ul', { class: 'latest' }, latest.map((r) => el('li', {},
      el('a', { href: `/address/${encodeURIComponent(r.value)}` }, r.value), ' ',
      el('span', { class: 'muted' }, `${r.agent} · ${fmtAgo(r.start)}`))))
    : el('p', { class: 'muted' }, 'None yet.'));
}
