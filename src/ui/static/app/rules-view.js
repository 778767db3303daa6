// The Rules page: the library's rules with their origin, packs and the
// machines that run each; the packs; parsers with the pattern tester;
// policies; report presets; raw files; and one machine's effective rules
// with the reasons they differ from the library. An owner sees only the
// last, for its own machines.
import { el, fill, isAdmin, shown, state } from './core.js';
import { api } from './api.js';
import { serverName, table } from './bits.js';
import { tab } from './router.js';
import { actions, editPack, editParser, editPolicy, editReport, editRule, rawEditor, tester } from './rules.js';

const ORIGIN = { package: 'shipped', replaced: 'yours, in place of the shipped one', yours: 'yours' };

function originCell(x) {
  return el('span', { class: `origin ${x.origin}`, title: x.file || '' }, ORIGIN[x.origin] || x.origin);
}

const list = (xs) => (xs && xs.length ? xs.map(shown).join(', ') : '—');

// Loads path and fills into with what draw makes of it; again after every
// change the page makes.
function listed(into, path, draw) {
  const reload = async () => {
    try {
      draw(await api('GET', path), reload);
    } catch (e) {
      fill(into, el('p', { class: 'error' }, e.message));
    }
  };
  reload();
  return reload;
}

function newButton(label, open, reload) {
  return el('button', { type: 'button', class: 'primary', onclick: () => open(null, reload) }, label);
}

// ---------------------------------------------------------------- library

function runsCell(r) {
  if (!r.runs.length) return el('span', { class: 'muted' }, 'no machine');
  return el('span', {}, r.runs.map((run, i) => [i ? ', ' : '',
    el('a', { href: `/rules#machine`, 'data-host': run.name, title: run.packs.length ? `from ${run.packs.join(', ')}` : 'added on this machine' },
      serverName(run.name)), run.state !== 'on' ? ` (${run.state})` : '']));
}

function libraryTab(into) {
  listed(into, '/v1/rules', (rules, reload) => {
    const rows = rules.map((r) => el('tr', { 'data-name': r.name },
      el('td', {}, el('b', {}, r.name), r.bans_24h ? el('span', { class: 'muted' }, ` ${r.bans_24h} today`) : null,
        r.description ? el('div', { class: 'muted' }, r.description) : null),
      el('td', {}, originCell(r)),
      el('td', { class: 'threshold' }, r.threshold),
      el('td', {}, r.state),
      el('td', {}, list(r.packs)),
      el('td', {}, runsCell(r)),
      el('td', {}, actions(r, editRule, 'rule', reload))));
    fill(into, el('div', { class: 'toolbar' }, newButton('New rule…', editRule, reload)),
      table(['Rule', 'Origin', 'Threshold', 'State', 'Packs', 'Runs on', ''], rows, 'No rule library is loaded.'));
  });
}

function packsTab(into) {
  listed(into, '/v1/packs', (packs, reload) => {
    const rows = packs.map((p) => el('tr', { 'data-name': p.name },
      el('td', {}, el('b', {}, p.name), p.description ? el('div', { class: 'muted' }, p.description) : null),
      el('td', {}, originCell(p)),
      el('td', { class: 'rules' }, list(p.rules)),
      el('td', {}, p.agents.length ? p.agents.map((a) => `${serverName(a.name)}${a.state ? ` (${a.state})` : ''}`).join(', ') : '—'),
      el('td', {}, actions(p, editPack, 'pack', reload))));
    fill(into, el('div', { class: 'toolbar' }, newButton('New pack…', editPack, reload)),
      table(['Pack', 'Origin', 'Rules', 'Machines', ''], rows, 'No rule library is loaded.'));
  });
}

function parsersTab(into) {
  const listing = el('div', {});
  const trial = el('div', { class: 'tester-box' });
  fill(into, el('h2', {}, 'Pattern tester'), trial, el('h2', {}, 'Parsers'), listing);
  tester(trial);
  listed(listing, '/v1/parsers', (parsers, reload) => {
    const rows = parsers.map((p) => el('tr', { 'data-name': p.name },
      el('td', {}, el('b', {}, p.name), p.inline ? el('div', { class: 'muted' }, `written in rule ${p.rule}`) : null),
      el('td', {}, originCell(p)),
      el('td', {}, p.log),
      el('td', {}, el('code', { class: 'regex' }, p.regex)),
      el('td', {}, list(p.groups)),
      el('td', {}, list(p.used_by)),
      el('td', {}, p.inline ? el('span', { class: 'muted' }, 'edit its rule') : actions(p, editParser, 'parser', reload),
        el('button', { type: 'button', class: 'ghost', onclick: () => tester(trial, { regex: p.regex, prefilter: p.prefilter }) }, 'Try'))));
    fill(listing, el('div', { class: 'toolbar' }, newButton('New parser…', editParser, reload)),
      table(['Parser', 'Origin', 'Log', 'Regex', 'Groups', 'Used by', ''], rows, 'No rule library is loaded.'));
  });
}

function policiesTab(into) {
  listed(into, '/v1/policies', (policies, reload) => {
    const rows = policies.map((p) => el('tr', { 'data-name': p.name },
      el('td', {}, el('b', {}, p.name)),
      el('td', {}, originCell(p)),
      el('td', {}, list(p.durations)),
      el('td', {}, p.ports),
      el('td', {}, [p.memory ? `remembers ${p.memory}` : '', p.tighten ? ` · tightens ${p.tighten}` : '', p.reputation ? ` · reputation ${p.reputation}` : ''].join('') || '—'),
      el('td', {}, list(p.used_by)),
      el('td', {}, actions(p, editPolicy, 'policy', reload))));
    fill(into, el('div', { class: 'toolbar' }, newButton('New policy…', editPolicy, reload)),
      table(['Policy', 'Origin', 'Durations', 'Ports', 'Repeat offences', 'Used by', ''], rows, 'No rule library is loaded.'));
  });
}

function reportsTab(into) {
  listed(into, '/v1/reports', (reports, reload) => {
    const rows = reports.map((p) => el('tr', { 'data-name': p.name },
      el('td', {}, el('b', {}, p.name), p.builtin ? el('div', { class: 'muted' }, 'built in') : null),
      el('td', {}, originCell(p)),
      el('td', {}, `${p.to} · ${p.when}`),
      el('td', {}, list(p.categories)),
      el('td', {}, p.says),
      el('td', {}, list(p.used_by)),
      el('td', {}, actions(p, editReport, 'report', reload))));
    fill(into, el('div', { class: 'toolbar' }, newButton('New preset…', editReport, reload)),
      table(['Preset', 'Origin', 'Goes to', 'Categories', 'Says', 'Used by', ''], rows, 'No rule library is loaded.'));
  });
}

// ---------------------------------------------------------------- one machine

function machinesOf() {
  if (!isAdmin()) return (state.me?.servers || []).slice().sort();
  return (state.servers || []).map((a) => a.hostname).filter(Boolean).sort();
}

function machineTab(into) {
  const hosts = machinesOf();
  if (!hosts.length) {
    fill(into, el('p', { class: 'muted' }, 'No machine to show.'));
    return;
  }
  const choice = el('select', { name: 'machine' }, hosts.map((h) => el('option', { value: h }, serverName(h))));
  const out = el('div', {});
  let asked = 0; // only the latest choice's answer is drawn
  const show = async () => {
    const mine = ++asked;
    try {
      const rules = await api('GET', `/v1/agents/${encodeURIComponent(choice.value)}/rules`);
      if (mine !== asked) return;
      const rows = rules.map((r) => el('tr', { 'data-name': r.name },
        el('td', {}, el('b', {}, r.name), r.category ? el('div', { class: 'muted' }, r.category) : null),
        el('td', {}, r.added ? 'added here' : list(r.packs)),
        el('td', { class: 'threshold' }, r.threshold),
        el('td', {}, r.state),
        el('td', {}, r.ban || '—'),
        el('td', { class: 'why' }, r.why.length ? el('ul', {}, r.why.map((w) => el('li', {}, w))) : el('span', { class: 'muted' }, 'as the library says'))));
      fill(out, table(['Rule', 'From', 'Threshold', 'State', 'Ban', 'Why it differs'], rows, 'This machine runs no rule.'));
    } catch (e) {
      fill(out, el('p', { class: 'error' }, e.message));
    }
  };
  choice.addEventListener('change', show);
  fill(into, el('label', { class: 'field' }, el('span', {}, 'Machine'), choice), out);
  show();
}

tab('rules', 'library', { title: 'Library', render: libraryTab, adminOnly: true });
tab('rules', 'packs', { title: 'Packs', render: packsTab, adminOnly: true });
tab('rules', 'parsers', { title: 'Parsers', render: parsersTab, adminOnly: true });
tab('rules', 'policies', { title: 'Policies', render: policiesTab, adminOnly: true });
tab('rules', 'reports', { title: 'Report presets', render: reportsTab, adminOnly: true });
tab('rules', 'files', { title: 'Files', render: rawEditor, adminOnly: true });
tab('rules', 'machine', { title: 'By machine', render: machineTab });
