// The rule library's editor: rules, packs, parsers, policies and report
// presets created, changed and deleted, each save shown first as the file
// before and after; the pattern tester; and one file of the tree edited
// raw, checked by the loader before it is saved. Regexes, log lines and
// the loader's errors are shown as text, never as markup.
import { el, fill, toast } from './core.js';
import { api } from './api.js';
import { attempt, confirmModal, errorLine, field, modal, show } from './modals.js';
import { table } from './bits.js';

// The entity kinds: their route and the word a toast uses.
const KINDS = {
  rule: { path: '/v1/rules', word: 'Rule' },
  pack: { path: '/v1/packs', word: 'Pack' },
  parser: { path: '/v1/parsers', word: 'Parser' },
  policy: { path: '/v1/policies', word: 'Policy' },
  report: { path: '/v1/reports', word: 'Report preset' },
};

function routeOf(kind, name) {
  return name ? `${KINDS[kind].path}/${encodeURIComponent(name)}` : KINDS[kind].path;
}

const lines = (text) => String(text || '').split(/[\n,]/).map((s) => s.trim()).filter(Boolean);

// The dry run's two texts side by side, then the real write on Save.
function previewThenSave(kind, name, body, done) {
  const method = name ? 'PATCH' : 'POST';
  return async () => {
    const change = await api(method, `${routeOf(kind, name)}?preview=1`, body);
    const err = errorLine();
    modal({
      title: `${name ? 'Change' : 'Create'} ${change.path}`,
      wide: true,
      body: [
        el('div', { class: 'diff' },
          el('div', {}, el('h3', {}, 'Before'), el('pre', { class: 'before' }, change.before || '(a new file)')),
          el('div', {}, el('h3', {}, 'After'), el('pre', { class: 'after' }, change.after))),
        err,
      ],
      actions: [
        { text: 'Back' },
        {
          text: 'Save',
          primary: true,
          onclick: () => attempt(err, async () => {
            await api(method, routeOf(kind, name), body);
            toast(`${KINDS[kind].word} ${body.name || name} saved and loaded.`);
            done();
          }),
        },
      ],
    });
  };
}

// A form of named inputs in a dialog; collect() turns it into the body.
function editor({ kind, name, title, inputs, collect, done }) {
  const err = errorLine();
  modal({
    title,
    wide: true,
    body: [...inputs.map(([label, input]) => field(label, input)), err],
    actions: [
      { text: 'Cancel' },
      { text: 'Preview', primary: true, onclick: () => attempt(err, previewThenSave(kind, name, collect(), done)) },
    ],
  });
}

const text = (name, value = '', extra = {}) => el('input', { name, value: value ?? '', autocomplete: 'off', ...extra });
const area = (name, value = '') => {
  const t = el('textarea', { name, rows: 3, spellcheck: 'false' });
  t.value = value ?? '';
  return t;
};

// A changed value only: a field left as it was stays out of the body, so
// the file keeps its key as written.
function changed(body, key, input, was) {
  if (input.value !== (was ?? '')) body[key] = input.value;
}

export function editRule(rule, done) {
  const r = rule || {};
  const f = {
    name: text('name', r.name, { readonly: rule ? true : null }),
    dir: text('dir', r.dir),
    description: text('description', r.description),
    parsers: area('parsers', (r.parsers || []).filter((p) => !p.inline).map((p) => p.parser).join('\n')),
    threshold: text('threshold', r.threshold),
    ban: text('ban', r.ban),
    report: text('report', r.report),
    count: text('count', r.count),
    state: el('select', { name: 'state' }, ['on', 'test', 'off'].map((s) => el('option', { value: s, selected: (r.state || 'on') === s }, s))),
  };
  editor({
    kind: 'rule',
    name: rule?.name,
    title: rule ? `Rule ${rule.name}` : 'New rule',
    inputs: [['Name', f.name], ...(rule ? [] : [['Folder under rules/', f.dir]]), ['Description', f.description],
      ['Parsers (one a line)', f.parsers], ['Threshold (5/10m, several apart by commas)', f.threshold], ['Ban policy', f.ban],
      ['Report preset', f.report], ['Count by', f.count], ['State', f.state]],
    collect: () => {
      const body = {};
      if (!rule) {
        body.name = f.name.value.trim();
        if (f.dir.value.trim()) body.dir = f.dir.value.trim();
      }
      for (const k of ['description', 'threshold', 'ban', 'report', 'count', 'state']) changed(body, k, f[k], r[k] ?? (k === 'state' ? 'on' : ''));
      const names = lines(f.parsers.value);
      const had = (r.parsers || []).filter((p) => !p.inline).map((p) => p.parser);
      if (!rule || names.join('\n') !== had.join('\n')) body.parsers = names.map((parser) => ({ parser }));
      return body;
    },
    done,
  });
}

export function editPack(pack, done) {
  const p = pack || {};
  const f = { name: text('name', p.name, { readonly: pack ? true : null }), description: text('description', p.description), rules: area('rules', (p.rules || []).join('\n')) };
  editor({
    kind: 'pack',
    name: pack?.name,
    title: pack ? `Pack ${pack.name}` : 'New pack',
    inputs: [['Name', f.name], ['Description', f.description], ['Rules (one a line)', f.rules]],
    collect: () => {
      const body = { description: f.description.value, rules: lines(f.rules.value) };
      if (!pack) body.name = f.name.value.trim();
      return body;
    },
    done,
  });
}

export function editParser(parser, done) {
  const p = parser || {};
  const f = {
    name: text('name', p.name, { readonly: parser ? true : null }), dir: text('dir', p.dir), log: text('log', p.log),
    prefilter: text('prefilter', p.prefilter), regex: area('regex', p.regex), time_field: text('time_field', p.time_field),
    time_format: text('time_format', p.time_format),
  };
  editor({
    kind: 'parser',
    name: parser?.name,
    title: parser ? `Parser ${parser.name}` : 'New parser',
    inputs: [['Name', f.name], ...(parser ? [] : [['Folder under parsers/', f.dir]]), ['Log', f.log], ['Prefilter', f.prefilter],
      ['Regex', f.regex], ['Time field', f.time_field], ['Time format', f.time_format]],
    collect: () => {
      const body = {};
      if (!parser) {
        body.name = f.name.value.trim();
        if (f.dir.value.trim()) body.dir = f.dir.value.trim();
      }
      for (const k of ['log', 'prefilter', 'regex', 'time_field', 'time_format']) changed(body, k, f[k], p[k]);
      return body;
    },
    done,
  });
}

export function editPolicy(policy, done) {
  const p = policy || {};
  const f = {
    name: text('name', p.name, { readonly: policy ? true : null }), durations: text('durations', (p.durations || []).join(', ')),
    ports: text('ports', p.ports), memory: text('memory', p.memory), tighten: text('tighten', p.tighten),
    duration_start: text('duration_start', p.duration_start), reputation: text('reputation', p.reputation),
  };
  editor({
    kind: 'policy',
    name: policy?.name,
    title: policy ? `Policy ${policy.name}` : 'New policy',
    inputs: [['Name', f.name], ['Durations (apart by commas)', f.durations], ['Ports', f.ports], ['Memory', f.memory],
      ['Tighten', f.tighten], ['Duration starts at', f.duration_start], ['Reputation (90/30d)', f.reputation]],
    collect: () => {
      const body = {};
      if (!policy) body.name = f.name.value.trim();
      if (f.durations.value !== (p.durations || []).join(', ')) body.durations = lines(f.durations.value);
      for (const k of ['ports', 'memory', 'tighten', 'duration_start', 'reputation']) changed(body, k, f[k], p[k]);
      return body;
    },
    done,
  });
}

export function editReport(report, done) {
  const p = report || {};
  const f = {
    name: text('name', p.name, { readonly: report ? true : null }), to: text('to', p.to), when: text('when', p.when),
    categories: text('categories', (p.categories || []).join(', ')), says: text('says', p.says), brief: text('brief', p.brief),
    include: text('include', (p.include || []).join(', ')),
  };
  editor({
    kind: 'report',
    name: report?.name,
    title: report ? `Report preset ${report.name}` : 'New report preset',
    inputs: [['Name', f.name], ['To', f.to], ['When', f.when], ['Categories', f.categories], ['Says', f.says], ['Brief', f.brief], ['Include', f.include]],
    collect: () => {
      const body = {};
      if (!report) body.name = f.name.value.trim();
      for (const k of ['to', 'when', 'says', 'brief']) changed(body, k, f[k], p[k]);
      for (const k of ['categories', 'include']) if (f[k].value !== (p[k] || []).join(', ')) body[k] = lines(f[k].value);
      return body;
    },
    done,
  });
}

export async function deleteEntity(kind, name, done) {
  if (!(await confirmModal(`Delete ${name}`, `The ${kind} ${name} goes from the configuration directory, then the tree is reloaded.`, 'Delete', true))) return;
  try {
    await api('DELETE', routeOf(kind, name));
    toast(`${KINDS[kind].word} ${name} deleted.`);
  } catch (e) {
    toast(e.message, 'error');
  }
  done();
}

// A row's buttons: a shipped entity is replaced by a file of one's own
// rather than edited, so it gets none.
export function actions(item, edit, kind, done) {
  if (item.origin === 'package') return el('span', { class: 'muted' }, 'shipped');
  return el('span', { class: 'actions' },
    el('button', { type: 'button', class: 'ghost', onclick: () => edit(item, done) }, 'Edit…'),
    item.builtin ? null : el('button', { type: 'button', class: 'ghost danger', onclick: () => deleteEntity(kind, item.name, done) }, 'Delete'));
}

// ---------------------------------------------------------------- tester

export function tester(into, start = {}) {
  const regex = area('tester_regex', start.regex);
  const prefilter = text('tester_prefilter', start.prefilter);
  const sample = el('textarea', { name: 'tester_lines', rows: 6, spellcheck: 'false' });
  const err = errorLine();
  const out = el('div', { class: 'tester-out' });
  const run = async () => {
    show(err, '');
    try {
      const res = await api('POST', '/v1/parsers/test', { regex: regex.value, prefilter: prefilter.value, lines: sample.value.split('\n') });
      const rows = res.lines.map((l) => el('tr', { class: l.matched ? 'matched' : null },
        el('td', {}, el('code', {}, l.line)),
        el('td', {}, l.prefiltered ? 'yes' : 'no'),
        el('td', {}, l.matched ? 'yes' : 'no'),
        el('td', { class: 'fields' }, Object.entries(l.fields || {}).map(([k, v]) => el('div', {}, el('b', {}, k), ' = ', el('code', {}, v)))),
        el('td', { class: 'span' }, l.span ? `${l.span[0]}–${l.span[1]}` : '')));
      fill(out,
        el('p', { class: 'summary' }, `${res.matched} of ${res.lines.length} line${res.lines.length === 1 ? '' : 's'} matched · groups: ${res.groups.join(', ') || 'none'}`),
        res.warning ? el('p', { class: 'warn' }, res.warning) : null,
        table(['Line', 'Prefilter', 'Match', 'Fields', 'Bytes'], rows, 'No lines to try.'));
    } catch (e) {
      fill(out);
      show(err, e.message);
    }
  };
  fill(into, el('form', { class: 'tester check-form', onsubmit: (e) => { e.preventDefault(); run(); } },
    field('Regex', regex), field('Prefilter', prefilter), field('Log lines, one a line', sample),
    el('button', { type: 'submit', class: 'primary' }, 'Try'), err, out));
}

// ---------------------------------------------------------------- raw files

export function rawEditor(into) {
  const path = text('file_path', 'controller.yaml');
  const content = el('textarea', { name: 'file_content', rows: 20, spellcheck: 'false', class: 'raw' });
  const err = errorLine();
  const note = el('p', { class: 'muted', 'data-role': 'file-note' });
  // Only the answer to the latest open, check or save is shown: the first
  // open (of controller.yaml) can answer after one the user asked for.
  let latest = 0;
  const load = async () => {
    const mine = ++latest;
    show(err, '');
    note.textContent = '';
    try {
      const f = await api('GET', `/v1/files/${path.value.split('/').map(encodeURIComponent).join('/')}`);
      if (mine !== latest) return;
      content.value = f.content;
      note.textContent = `${f.path} as it is on disk.`;
    } catch (e) {
      if (mine === latest) show(err, e.message);
    }
  };
  const put = (validate) => async () => {
    const mine = ++latest;
    show(err, '');
    note.textContent = '';
    try {
      const res = await api('PUT', `/v1/files/${path.value.split('/').map(encodeURIComponent).join('/')}${validate ? '?validate=1' : ''}`, { content: content.value });
      if (validate) {
        if (mine === latest) note.textContent = `${res.path}: the tree loads with this text. Nothing was saved.`;
      } else {
        toast(`${res.path} saved and loaded.`);
      }
    } catch (e) {
      if (mine === latest) show(err, e.message);
    }
  };
  fill(into, el('div', { class: 'raw-editor check-form' },
    el('div', { class: 'row' }, field('File', path), el('button', { type: 'button', class: 'ghost', onclick: load }, 'Open')),
    content,
    el('div', { class: 'row' },
      el('button', { type: 'button', class: 'ghost', onclick: put(true) }, 'Check'),
      el('button', { type: 'button', class: 'primary', onclick: put(false) }, 'Save')),
    note, err));
  load();
}

