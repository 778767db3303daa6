// The fleet's dialogs: ban an address (one server or the fleet with
// exceptions), lift it (after seeing which bans cover it), lift what a rule
// holds, exempt it; and the Servers page's tabs of standing orders and
// exemptions. Other modules open the dialogs from a sanction or an address.
import { el, fill, fmtTime, isAdmin, shown, state, toast } from './core.js';
import { api } from './api.js';
import { attempt, confirmModal, errorLine, field, modal } from './modals.js';
import { serverName, table } from './bits.js';
import { tab } from './router.js';

const DURATIONS = [['1h', '1 hour'], ['24h', '1 day'], ['7d', '7 days'], ['30d', '30 days'], ['permanent', 'permanently']];

function servers(n) {
  return `${n} server${n === 1 ? '' : 's'}`;
}

function input(name, value = '', attrs = {}) {
  return el('input', { name, autocomplete: 'off', value, ...attrs });
}

function checkbox(name, checked = false) {
  return el('input', { type: 'checkbox', name, checked });
}

function check(label, box) {
  return el('label', { class: 'field inline check' }, box, ' ', label);
}

// The servers a caller may name, as the Servers page last listed them
// (state.servers); without a list, names are typed.
async function serverChoices() {
  return Array.isArray(state.servers) ? state.servers.map((a) => a.hostname || a).filter(Boolean) : [];
}

// A list to pick from, or, when the servers cannot be listed, a name to
// type (empty: the whole fleet).
function serverSelect(names, chosen, { fleet }) {
  if (!names.length) {
    return input('agent', chosen || '', { placeholder: fleet ? 'empty: the whole fleet' : 'your server' });
  }
  const options = [];
  if (fleet) options.push(el('option', { value: '' }, 'the whole fleet'));
  for (const n of names) options.push(el('option', { value: n, selected: n === chosen }, serverName(n)));
  if (chosen && !names.includes(chosen)) options.push(el('option', { value: chosen, selected: true }, serverName(chosen)));
  return el('select', { name: 'agent' }, options);
}

// The exceptions of a fleet-wide ban: host names or group:<name>, one per
// comma.
function exceptList(text) {
  return text.split(',').map((s) => s.trim()).filter(Boolean);
}

// ban({value, agent}): a ban order for one server or the fleet.
export async function openBan({ value = '', agent = '' } = {}) {
  const admin = isAdmin();
  const names = await serverChoices();
  const v = input('value', value, { placeholder: '192.0.2.7 or 198.51.100.0/24' });
  const where = serverSelect(names, agent || (admin ? '' : names[0]), { fleet: admin });
  const except = input('except', '', { placeholder: 'web1, group:web' });
  const exceptField = field('Except (fleet-wide only)', except);
  const duration = el('select', { name: 'duration' }, DURATIONS.map(([d, label]) => el('option', { value: d, selected: d === '24h' }, label)));
  const reason = input('reason');
  const preset = el('select', { name: 'report_as' }, el('option', { value: '' }, 'no report'));
  const err = errorLine();
  const sync = () => { exceptField.hidden = where.value.trim() !== ''; };
  where.addEventListener('change', sync);
  where.addEventListener('input', sync);
  sync();
  const body = [field('Address or range', v), field('Where', where), exceptField, field('For', duration), field('Reason', reason)];
  if (admin) {
    body.push(field('Report as', preset));
    api('GET', '/v1/presets').then((list) => {
      for (const p of list || []) preset.append(el('option', { value: p.name }, p.says ? `${p.name} — ${p.says}` : p.name));
    }).catch(() => {});
  }
  body.push(err);
  modal({
    title: 'Ban',
    body,
    actions: [
      { text: 'Cancel' },
      {
        text: 'Ban',
        danger: true,
        onclick: () => attempt(err, async () => {
          const req = { value: v.value, duration: duration.value, reason: reason.value };
          if (where.value.trim()) req.agent = where.value.trim();
          else if (except.value.trim()) req.except = exceptList(except.value);
          if (admin && preset.value) req.report_as = preset.value;
          const out = await api('POST', '/v1/bans', req);
          toast(`${out.value} ${out.duration} on ${out.fleet ? `the fleet (${servers(out.agents.length)} now)` : serverName(out.agents[0])}.`);
        }),
      },
    ],
  });
}

function coveringTable(bans) {
  return table(['Value', 'Server', 'Rule', 'Ends'], bans.map((b) => el('tr', {},
    el('td', {}, b.value), el('td', {}, serverName(b.agent)), el('td', {}, shown(b.rule)), el('td', {}, fmtTime(b.end)))),
  'No ban in force covers it.');
}

// lift({value, agent}): shows the bans in force that cover the value, then
// lifts it there (or on the one server named).
export async function openLift({ value = '', agent = '' } = {}) {
  const admin = isAdmin();
  const names = await serverChoices();
  const v = input('value', value);
  const where = serverSelect(names, agent || (admin ? '' : names[0]), { fleet: admin });
  const reason = input('reason');
  const withdraw = checkbox('withdraw_report');
  const covering = el('div', { class: 'covering' });
  const err = errorLine();
  // The table is replaced only once the answer is there, and only for a
  // new value: a layout that moved under the pointer would lose a click.
  let looked = null;
  const look = async () => {
    const asked = v.value.trim();
    if (asked === looked) return;
    looked = asked;
    if (!asked) {
      fill(covering);
      return;
    }
    try {
      const c = await api('GET', `/v1/covering?value=${encodeURIComponent(asked)}`);
      // An answer that comes after the next value's was asked for is stale.
      if (asked !== looked) return;
      fill(covering, coveringTable(c.bans),
        c.widest ? el('p', { class: 'muted' }, `The widest is ${c.widest}${c.siblings ? `, under which ${c.siblings} values were banned in 30 days` : ''}: lifting lifts it too.`) : null);
    } catch (e) {
      if (asked === looked) fill(covering, el('p', { class: 'error' }, e.message));
    }
  };
  v.addEventListener('change', look);
  const body = [field('Address or range', v), covering, field('Where', where), field('Reason', reason)];
  if (admin) body.push(check('Also withdraw the controller’s own abuse report', withdraw));
  body.push(err);
  modal({
    title: 'Lift',
    wide: true,
    body,
    actions: [
      { text: 'Cancel' },
      {
        text: 'Lift',
        primary: true,
        onclick: () => attempt(err, async () => {
          const req = { value: v.value, reason: reason.value };
          if (where.value.trim()) req.agent = where.value.trim();
          if (admin && withdraw.checked) req.withdraw_report = true;
          const out = await api('POST', '/v1/lifts', req);
          const on = out.agents.length ? `Lifted on ${out.agents.map(serverName).join(', ')}.` : 'Nothing lifted.';
          toast(out.note ? `${on} ${out.note}` : on);
        }),
      },
    ],
  });
  look();
}

// ruleLift(rule): every ban the rule holds in force, optionally only the
// recent ones.
export function openRuleLift(rule) {
  const since = input('since', '', { placeholder: '24h (empty: all)' });
  const reason = input('reason');
  const err = errorLine();
  modal({
    title: `Lift every ban of ${rule}`,
    body: [field('Started within', since), field('Reason', reason), err],
    actions: [
      { text: 'Cancel' },
      {
        text: 'Lift them',
        danger: true,
        onclick: () => attempt(err, async () => {
          const out = await api('POST', `/v1/rules/${encodeURIComponent(rule)}/lift`, { since: since.value, reason: reason.value });
          toast(`${out.lifted} lifted${out.refused ? `, ${out.refused} refused` : ''}${out.more ? ' — more remain, run it again' : ''}.`);
        }),
      },
    ],
  });
}

const KINDS = [['ip', 'Address'], ['range', 'Range'], ['asn', 'Network (AS number)'], ['country', 'Country']];

function kindOf(value) {
  const v = String(value || '').trim();
  if (/^as\d+$/i.test(v) || /^\d+$/.test(v)) return 'asn';
  if (/^[a-z]{2}$/i.test(v)) return 'country';
  if (v.includes('/')) return 'range';
  return 'ip';
}

// exempt({value, agent}): an exemption for the fleet or one server, and
// optionally the lift of what it covers.
export async function openExempt({ value = '', agent = '', onDone } = {}) {
  const admin = isAdmin();
  const names = await serverChoices();
  const kind = el('select', { name: 'kind' }, KINDS.map(([k, label]) => el('option', { value: k, selected: k === kindOf(value) }, label)));
  const v = input('value', value);
  const where = serverSelect(names, agent || (admin ? '' : names[0]), { fleet: admin });
  const forSpan = input('for', '', { placeholder: '30d (empty: no end)' });
  const note = input('note');
  const lift = checkbox('lift', true);
  const withdraw = checkbox('withdraw_report');
  const err = errorLine();
  const body = [field('Kind', kind), field('Value', v), field('Where', where), field('For', forSpan), field('Note', note),
    check('Lift the bans it covers', lift)];
  if (admin) body.push(check('Also withdraw the controller’s own abuse report', withdraw));
  body.push(err);
  modal({
    title: 'Exempt',
    body,
    actions: [
      { text: 'Cancel' },
      {
        text: 'Exempt',
        primary: true,
        onclick: () => attempt(err, async () => {
          const req = { [kind.value]: v.value, for: forSpan.value, note: note.value, lift: lift.checked };
          if (where.value.trim()) req.agent = where.value.trim();
          if (admin && withdraw.checked) req.withdraw_report = true;
          const out = await api('POST', '/v1/exemptions', req);
          const lifted = out.lifted_on ? ` Lifted on ${servers(out.lifted_on.length)}.` : out.lifted !== undefined ? ` ${out.lifted} lifted${out.more ? ', more remain' : ''}.` : '';
          toast(`Exempt: ${out.status}.${lifted}`);
          if (onDone) onDone();
        }),
      },
    ],
  });
}

// ---------------------------------------------------------------- tabs

function renderOrders(box) {
  const load = async () => {
    let rows;
    try {
      rows = await api('GET', '/v1/bans');
    } catch (e) {
      fill(box, el('p', { class: 'error' }, e.message));
      return;
    }
    fill(box,
      el('div', { class: 'row' }, el('button', { type: 'button', class: 'primary', onclick: () => openBan() }, 'Ban…')),
      table(['Value', 'Where', 'For', 'By', 'Reason', 'Placed', ''], rows.map((b) => el('tr', {},
        el('td', {}, b.value),
        el('td', {}, b.everywhere ? `the fleet${b.except ? ` except ${b.except.join(', ')}` : ''}` : (b.agents || []).map(serverName).join(', ')),
        el('td', {}, b.duration),
        el('td', {}, shown(b.by)),
        el('td', {}, shown(b.reason || '')),
        el('td', {}, fmtTime(b.created_at)),
        el('td', {}, el('button', { type: 'button', class: 'ghost', onclick: () => openLift({ value: b.value }) }, 'Lift…')))),
      'No standing orders.'));
  };
  load();
}

function renderExemptions(box) {
  const load = async () => {
    let rows;
    try {
      rows = await api('GET', '/v1/exemptions');
    } catch (e) {
      fill(box, el('p', { class: 'error' }, e.message));
      return;
    }
    const remove = async (x) => {
      const value = x.ip || x.range || x.asn || x.country;
      const where = x.agent ? ` on ${serverName(x.agent)}` : '';
      if (!await confirmModal('Remove the exemption', `${value}${where} will be banned again like any other.`, 'Remove', true)) return;
      try {
        await api('DELETE', '/v1/exemptions', x.agent ? { value, agent: x.agent } : { value });
        toast(`${value} is no longer exempt${where}.`);
      } catch (e) {
        toast(e.message, 'error');
      }
      load();
    };
    fill(box,
      el('div', { class: 'row' }, el('button', { type: 'button', class: 'primary', onclick: () => openExempt({ onDone: load }) }, 'Exempt…')),
      table(['Exempt', 'Until', 'Note', 'Where', 'From', ''], rows.map((x) => el('tr', {},
        el('td', {}, x.ip || x.range || x.asn || x.country),
        el('td', {}, x.until || ''),
        el('td', {}, shown(x.note || '')),
        el('td', {}, x.agent ? serverName(x.agent) : 'the fleet'),
        el('td', {}, x.file || x.source),
        el('td', {}, x.removable ? el('button', { type: 'button', class: 'ghost', onclick: () => remove(x) }, 'Remove') : ''))),
      'No exemptions.'));
  };
  load();
}

tab('servers', 'orders', { title: 'Standing orders', render: renderOrders, adminOnly: true });
tab('servers', 'exemptions', { title: 'Exemptions', render: renderExemptions });
