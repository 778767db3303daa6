// What the fleet does with one address or a pasted list of them: where each
// lies, the block and exempt lists that cover it, and its bans on record.
// The page of /address (address.js): /address/ADDR checks that one address
// at once beneath its dialog.
import { el, fill, fmtNumber, fmtTime, isAdmin, shown } from './core.js';
import { api } from './api.js';

// Where a list applies, in words: "fleet", machines, "pack:…", "group:…",
// then the machines it leaves out.
export function scopeText(scope) {
  if (!scope) return '';
  const words = [];
  if (scope.fleet) words.push('fleet');
  for (const a of scope.agents || []) words.push(a);
  for (const p of scope.packs || []) words.push(`pack:${p}`);
  for (const g of scope.groups || []) words.push(`group:${g}`);
  let text = words.join(', ');
  if ((scope.except || []).length) text += ` except ${scope.except.join(', ')}`;
  return text;
}

function origin(row) {
  const parts = [];
  if (row.country) parts.push(row.country);
  if (row.asn) parts.push(`AS${row.asn}${row.as_name ? ` ${row.as_name}` : ''}`);
  return parts.join(' · ');
}

function lists(row) {
  return (row.covered || []).map((c) => el('div', { class: `cover ${c.role}`, 'data-list': c.list },
    el('strong', {}, shown(c.list)), ` ${c.role === 'exempt' ? 'exempts' : 'blocks'} `, el('code', {}, c.prefix),
    c.scope ? el('span', { class: 'muted' }, ` on ${shown(scopeText(c.scope))}`) : null));
}

function bans(row) {
  return (row.banned || []).map((b) => el('div', { class: `ban ${b.state}` },
    `${shown(b.agent)} · ${shown(b.rule)} · `, el('strong', {}, b.state), ' ',
    el('span', { class: 'muted', title: `${b.start} – ${b.end}` }, `${fmtTime(b.start)} – ${fmtTime(b.end)}`)));
}

function resultRow(row) {
  const address = row.error
    ? shown(row.address)
    : el('a', { href: `/address/${encodeURIComponent(row.address)}` }, shown(row.address));
  return el('tr', { 'data-address': row.address, class: row.error ? 'refused' : null },
    el('td', { class: 'value', 'data-label': 'Address' }, address),
    el('td', { 'data-label': 'Origin' }, shown(origin(row))),
    el('td', { 'data-label': 'Lists' }, lists(row)),
    el('td', { 'data-label': 'Bans' }, bans(row)),
    el('td', { class: 'error', 'data-label': 'Error' }, row.error ? shown(row.error) : ''));
}

function drawResults(holder, answer) {
  const notices = [];
  if ((answer.unchecked || []).length) {
    notices.push(el('p', { class: 'notice', 'data-role': 'unchecked' }, 'Not checked against these lists: ',
      answer.unchecked.map((u) => shown(u)).join('; ')));
  }
  if (answer.truncated) {
    notices.push(el('p', { class: 'notice', 'data-role': 'truncated' }, `Only the first ${fmtNumber(answer.checked)} addresses were checked.`));
  }
  const clean = answer.results.filter((r) => !r.error && !(r.covered || []).length && !(r.banned || []).length).length;
  fill(holder, notices,
    el('p', { class: 'muted', 'data-role': 'summary' },
      `${fmtNumber(answer.checked)} checked, ${fmtNumber(clean)} with neither list nor ban.`),
    el('div', { class: 'table-wrap' }, el('table', { class: 'address-check stack' },
      el('thead', {}, el('tr', {}, ['Address', 'Origin', 'Lists', 'Bans', 'Error'].map((h) => el('th', {}, h)))),
      el('tbody', {}, answer.results.map(resultRow)))));
}

export function renderCheck(main, ctx) {
  const given = ctx.rest.join('/');
  const text = el('textarea', { name: 'text', rows: 5, 'aria-label': 'Addresses', placeholder: 'Paste addresses, or type one: blanks, line ends, commas and semicolons separate them' }, given);
  const button = el('button', { type: 'submit' }, 'Check');
  const status = el('p', { class: 'muted', role: 'status' });
  const results = el('div', { class: 'results' });
  const form = el('form', { class: 'card check-form' }, text, el('div', { class: 'actions' }, button), status);
  fill(main, el('h1', {}, 'Address check'), form, results);
  if (!isAdmin()) {
    fill(form, el('p', { class: 'muted' }, 'The address check is for administrators.'));
    return null;
  }
  let generation = 0;
  const run = async (body) => {
    const mine = ++generation;
    button.disabled = true;
    status.textContent = 'Checking…';
    try {
      const answer = await api('POST', '/v1/addresses/check', body);
      if (mine !== generation) return;
      status.textContent = '';
      drawResults(results, answer);
    } catch (e) {
      if (mine !== generation) return;
      status.textContent = e.message;
      results.replaceChildren();
    } finally {
      if (mine === generation) button.disabled = false;
    }
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    run({ text: text.value });
  });
  if (given) run({ addresses: [given] });
  return () => {
    generation++;
  };
}

