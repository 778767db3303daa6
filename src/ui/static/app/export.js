// Downloads of sanctions: the export dialog over the feed's current filter
// (the summary shown, or a file with its format, fields, lines and cap),
// and the report of one network for its abuse desk.
import { can, el, fill, fmtNumber, fmtTime } from './core.js';
import { api } from './api.js';
import { table } from './bits.js';
import { errorLine, field, modal, show } from './modals.js';

const FORMATS = [
  ['csv', 'CSV, for spreadsheets'],
  ['txt', 'Text, to paste into a mail'],
  ['json', 'JSON, for tooling'],
  ['list', 'A list of addresses'],
  ['xarf', 'X-ARF documents (ZIP)'],
];
const FIELDS = [
  ['time', 'when'], ['server', 'server'], ['rule', 'rule'], ['decision', 'threshold and hits'],
  ['until', 'until'], ['origin', 'network and country'], ['target', 'targets'],
];
const DEFAULT_FIELDS = new Set(['time', 'server', 'rule', 'decision', 'until']);

// The file's options as a form; query() gives them as parameters.
function fileOptions() {
  const format = el('select', { name: 'format' }, FORMATS.map(([v, t]) => el('option', { value: v }, t)));
  const boxes = FIELDS.map(([v, t]) => el('label', { class: 'check' },
    el('input', { type: 'checkbox', name: 'field', value: v, checked: DEFAULT_FIELDS.has(v) }), t));
  const lines = el('input', { name: 'lines', type: 'number', min: '0', max: '20', value: '3' });
  const max = el('input', { name: 'max', type: 'number', min: '1', placeholder: 'all' });
  const node = el('div', { class: 'file-options' },
    field('Format', format),
    el('fieldset', {}, el('legend', {}, 'Columns (the address always)'), boxes),
    can('logs', 'read') ? field('Log lines per sanction', lines) : null,
    field('At most', max));
  const query = () => {
    const p = new URLSearchParams();
    p.set('format', format.value);
    // An empty fields value would mean the default columns: a comma asks
    // for the address alone.
    p.set('fields', boxes.map((b) => b.firstChild).filter((b) => b.checked).map((b) => b.value).join(',') || ',');
    if (can('logs', 'read')) p.set('lines', lines.value || '0');
    if (max.value) p.set('max', max.value);
    return p;
  };
  return { node, query, inputs: [format, lines, max, ...boxes.map((b) => b.firstChild)] };
}

// A link that downloads path with the options' query, kept up to date.
function downloadLink(path, opts, base, text) {
  const a = el('a', { class: 'button primary', download: '', 'data-role': 'download' }, text);
  const update = () => {
    const p = new URLSearchParams(base);
    for (const [k, v] of opts.query()) p.set(k, v);
    a.href = `${path}?${p}`;
  };
  for (const i of opts.inputs) i.addEventListener('input', update);
  update();
  return a;
}

function topList(title, rows, of) {
  if (!rows.length) return null;
  return el('section', { class: 'summary-list' }, el('h3', {}, title),
    table(['', 'Sanctions', 'Share'], rows.map((r) => el('tr', {},
      el('td', { class: 'key' }, r.label ? `${r.key} ${r.label}` : r.key),
      el('td', {}, fmtNumber(r.n)),
      el('td', {}, of ? `${(r.n * 100 / of).toFixed(1)}%` : ''))), ''));
}

function summaryPart(holder, s) {
  fill(holder,
    el('p', { 'data-role': 'summary-totals' },
      `${fmtNumber(s.sanctions)} sanctions from ${fmtNumber(s.addresses)} addresses on ${fmtNumber(s.servers)} server(s), `,
      `${fmtTime(s.since)} to ${fmtTime(s.until)}.`),
    s.peak ? el('p', { class: 'muted' }, `Busiest step: ${fmtTime(s.peak.at)}, ${fmtNumber(s.peak.bans + s.peak.test)}.`) : null,
    topList('Countries', s.countries, s.sanctions),
    topList('Networks', s.networks.map((r) => ({ ...r, key: `AS${r.key}` })), s.sanctions),
    topList('Rules', s.rules, s.sanctions),
    topList('Servers', s.by_server, s.sanctions),
    topList('Targets', s.targets, s.sanctions),
    topList('Usernames tried', s.usernames, s.sanctions),
    s.lines && s.read ? el('p', { class: 'muted' },
      `From the log lines of ${fmtNumber(s.read)} sanctions, ${fmtNumber(s.web)} with a web request.`) : null,
    s.lines ? topList('User agents', s.user_agents, s.web) : null,
    s.lines ? topList('Requests', s.requests, s.web) : null,
    s.lines ? topList('Statuses', s.statuses, s.web) : null);
}

// The export dialog of the filter's parameters (the feed's, since included).
export function openExport(filter) {
  const summary = el('div', { class: 'summary', 'data-role': 'summary' }, el('p', { class: 'muted' }, 'Counting…'));
  const error = errorLine();
  const opts = fileOptions();
  const summaryQuery = new URLSearchParams(filter);
  const link = (format, text) => el('a', { download: '', 'data-role': `summary-${format}`,
    href: `/v1/sanctions/summary?${new URLSearchParams([...summaryQuery, ['format', format]])}` }, text);
  const dialog = modal({
    title: 'Export', wide: true,
    body: [
      el('h3', {}, 'Summary'), summary, el('p', {}, 'Download the summary as ', link('txt', 'text'), ' or ', link('csv', 'CSV'), '.'),
      el('h3', {}, 'File'), opts.node, error,
      el('p', {}, downloadLink('/v1/sanctions/export', opts, filter, 'Download the file')),
    ],
  });
  dialog.box.dataset.export = '';
  api('GET', `/v1/sanctions/summary?${summaryQuery}`)
    .then((s) => summaryPart(summary, s))
    .catch((e) => {
      fill(summary);
      show(error, e.message);
    });
  return dialog;
}

// The report of one network over the last days, for its abuse desk.
export function networkReport(asn) {
  const opts = fileOptions();
  const since = el('select', { name: 'since' },
    [['7d', 'the last 7 days'], ['', 'the last 30 days'], ['all', 'everything on record']].map(([v, t]) =>
      el('option', { value: v }, t)));
  opts.inputs.push(since);
  const query = opts.query;
  opts.query = () => {
    const p = query();
    if (since.value) p.set('since', since.value);
    return p;
  };
  return el('section', { class: 'network-report', 'data-role': 'network-report' },
    el('h3', {}, 'Report to the network'),
    field('Window', since), opts.node,
    el('p', {}, downloadLink(`/v1/networks/AS${asn}/report`, opts, '', 'Download the report')));
}
