// The Servers page: the fleet summary and the machines (with a state change
// for several at once and the fleet repair), join tokens, and one server's
// page with its detail, own addresses, rule differences, its declaration
// within the caller's rights, resync and revoke.
import { can, el, fill, fmtAgo, fmtNumber, fmtTime, isAdmin, shown, state, toast } from './core.js';
import { api } from './api.js';
import { attempt, confirmModal, errorLine, field, modal } from './modals.js';
import { loadServers, serverName, table } from './bits.js';
import { page, tab } from './router.js';

const MACHINE_STATES = [['on', 'on — bans'], ['test', 'test — detects only']];
const RULE_STATES = [['', 'as the library says'], ['on', 'on'], ['test', 'test'], ['off', 'off']];
const LEVELS = ['', 'instant', 'strict', 'standard', 'lenient'];

function serverLink(a) {
  return el('a', { href: `/server/${encodeURIComponent(a.hostname)}` }, shown(a.name || a.hostname));
}

// What a machine runs against what it should run.
function revisionCell(a) {
  if (a.problem) return el('span', { class: 'error', title: a.problem }, 'cannot be configured');
  if (a.pending) return el('span', { class: 'muted', title: `${a.config_revision} → ${a.want_revision}` }, 'updating');
  if (a.current) return el('span', { title: a.config_revision }, 'current');
  return el('span', { class: 'warn', title: a.want_revision ? `wants ${a.want_revision}` : '' }, a.config_revision ? 'behind' : 'not yet');
}

function placeOf(a) {
  return [a.city, a.country].filter(Boolean).map(shown).join(', ');
}

function reputationCell(a) {
  const r = a.reputation;
  if (!r) return '';
  return el('span', { class: r.score > 0 ? 'warn' : null, title: `${r.address}: ${r.reports} report(s), of ${r.of} address(es)` }, `${r.score}%`);
}

function stateCell(a) {
  if (a.revoked) return el('span', { class: 'error' }, 'revoked');
  return shown(a.state);
}

// ---------------------------------------------------------------- machines

function summaryLine(f) {
  const parts = [
    `${fmtNumber(f.servers)} server${f.servers === 1 ? '' : 's'} banning`,
    `${fmtNumber(f.banned_addresses)} address${f.banned_addresses === 1 ? '' : 'es'} banned`,
    `${fmtNumber(f.banned_sanctions)} ban${f.banned_sanctions === 1 ? '' : 's'} in force`,
    `${fmtNumber(f.list_blocks)} held by lists`,
    `${fmtNumber(f.exempted)} exempt`,
  ];
  return el('p', { class: 'summary', 'data-role': 'summary' }, parts.join(' · '));
}

// A PATCH per chosen machine; the answer counts what went and names what
// did not.
function bulkStateDialog(hosts, reload) {
  const choice = el('select', { name: 'state' }, MACHINE_STATES.map(([v, label]) => el('option', { value: v }, label)));
  const err = errorLine();
  modal({
    title: `State of ${hosts.length} server${hosts.length === 1 ? '' : 's'}`,
    body: [el('p', {}, hosts.map(serverName).join(', ')), field('State', choice), err],
    actions: [
      { text: 'Cancel' },
      {
        text: 'Change',
        primary: true,
        onclick: () => attempt(err, async () => {
          const refused = [];
          for (const h of hosts) {
            try {
              await api('PATCH', `/v1/agents/${encodeURIComponent(h)}/declaration`, { state: choice.value });
            } catch (e) {
              refused.push(`${serverName(h)}: ${e.message}`);
            }
          }
          reload();
          if (refused.length) throw new Error(`${hosts.length - refused.length} changed; refused: ${refused.join('; ')}`);
          toast(`${hosts.length} server${hosts.length === 1 ? '' : 's'} now ${choice.value}.`);
        }),
      },
    ],
  });
}

async function repair() {
  try {
    const out = await api('POST', '/v1/fleet/repair');
    toast(`Repair ${out.status}.`);
  } catch (e) {
    toast(e.message, 'error');
  }
}

function renderMachines(box) {
  const admin = isAdmin();
  const chosen = new Set();
  // After a change the list is asked for under an address of its own: the
  // answer of the last second is kept for the same address.
  const load = async ({ fresh = false } = {}) => {
    let list;
    let summary = null;
    const query = fresh ? `?at=${Date.now()}` : '';
    try {
      [list, summary] = await Promise.all([api('GET', `/v1/agents${query}`), admin ? api('GET', `/v1/fleet${query}`) : null]);
    } catch (e) {
      fill(box, el('p', { class: 'error' }, e.message));
      return;
    }
    loadServers(list);
    const head = admin ? ['', 'Server', 'State', 'Configuration', 'Version', 'Bans', 'Place', 'Reputation', 'Last seen']
      : ['Server', 'State', 'Configuration', 'Version', 'Bans', 'Place', 'Reputation', 'Last seen'];
    const bulk = el('button', { type: 'button', class: 'ghost', disabled: true, onclick: () => bulkStateDialog([...chosen], () => load({ fresh: true })) }, 'Set state…');
    const rows = list.map((a) => {
      const cells = [];
      if (admin) {
        const box = el('input', { type: 'checkbox', name: 'chosen', value: a.hostname, 'aria-label': `choose ${a.hostname}`, disabled: a.revoked });
        box.addEventListener('change', () => {
          if (box.checked) chosen.add(a.hostname);
          else chosen.delete(a.hostname);
          bulk.disabled = !chosen.size;
        });
        cells.push(el('td', {}, box));
      }
      cells.push(el('td', {}, serverLink(a)), el('td', {}, stateCell(a)), el('td', {}, revisionCell(a)),
        el('td', {}, shown(a.agent_version)), el('td', {}, fmtNumber(a.active_bans)), el('td', {}, placeOf(a)),
        el('td', {}, reputationCell(a)), el('td', { title: fmtTime(a.last_seen) }, fmtAgo(a.last_seen)));
      return el('tr', { dataset: { host: a.hostname } }, cells);
    });
    chosen.clear();
    fill(box,
      summary ? summaryLine(summary) : null,
      admin ? el('div', { class: 'row' }, bulk, el('button', { type: 'button', class: 'ghost', onclick: repair }, 'Repair the sharing')) : null,
      table(head, rows, 'No server is enrolled yet — mint a join token and run moat enrol on it.'));
  };
  load();
}

// ---------------------------------------------------------------- join tokens

function mintedBox(out) {
  const line = `moat enrol ${out.token}`;
  const input = el('input', { readonly: true, value: line, class: 'secret', name: 'enrol', 'aria-label': 'The enrol line' });
  return el('div', { class: 'secret-box', 'data-role': 'minted' },
    el('p', {}, `A token for ${out.uses} enrolment${out.uses === 1 ? '' : 's'} until ${fmtTime(out.expires_at)} — shown this once. On the machine to enrol:`),
    el('div', { class: 'row' }, input,
      el('button', { type: 'button', class: 'ghost', onclick: () => navigator.clipboard?.writeText(line).then(() => toast('Copied.')) }, 'Copy')),
    out.controller ? el('p', { class: 'muted' }, `The agent reaches the controller at ${out.controller}.`) : null);
}

function renderTokens(box) {
  const minted = el('div', {});
  const load = async () => {
    let list;
    try {
      list = await api('GET', '/v1/join-tokens');
    } catch (e) {
      fill(box, el('p', { class: 'error' }, e.message));
      return;
    }
    const uses = el('input', { name: 'uses', type: 'number', min: '1', max: '100', value: '1' });
    const expires = el('input', { name: 'expires', value: '1h', placeholder: '1h, 7d' });
    const err = errorLine();
    const mint = el('button', { type: 'button', class: 'primary', onclick: () => attempt(err, async () => {
      const out = await api('POST', '/v1/join-tokens', { uses: Number(uses.value) || 1, expires: expires.value.trim() });
      fill(minted, mintedBox(out));
      load();
    }) }, 'Mint a token');
    const revoke = async (t) => {
      if (!await confirmModal('Revoke the token', `Token ${t.id} will enrol no machine any more.`, 'Revoke', true)) return;
      try {
        await api('DELETE', `/v1/join-tokens/${t.id}`);
        toast(`Token ${t.id} revoked.`);
      } catch (e) {
        toast(e.message, 'error');
      }
      load();
    };
    fill(box,
      el('div', { class: 'row' }, field('Enrolments', uses), field('Valid for', expires), mint), err, minted,
      table(['Token', 'Made', 'By', 'Until', 'Uses left', 'Last used by', ''], list.map((t) => el('tr', { dataset: { token: t.id } },
        el('td', {}, String(t.id)), el('td', {}, fmtTime(t.created_at)), el('td', {}, shown(t.created_by)),
        el('td', {}, fmtTime(t.expires_at)), el('td', {}, String(t.uses_left)), el('td', {}, t.last_used ? serverName(t.last_used) : '—'),
        el('td', {}, el('button', { type: 'button', class: 'ghost', onclick: () => revoke(t) }, 'Revoke')))),
      'No token can enrol a machine now.'));
  };
  load();
}

// ---------------------------------------------------------------- one server

function detailList(pairs) {
  return el('dl', { class: 'facts' }, pairs.filter(([, v]) => v !== undefined && v !== null && v !== '').map(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
}

function addressTable(list) {
  return table(['Address', 'Score', 'Reports', 'Checked'], (list || []).map((o) => el('tr', {},
    el('td', {}, o.value), el('td', {}, o.checked_at ? `${o.score}%` : '—'), el('td', {}, String(o.reports)),
    el('td', {}, o.checked_at ? fmtTime(o.checked_at) : 'never'))), 'No public address is known for it.');
}

function select(name, options, value) {
  return el('select', { name }, options.map(([v, label]) => el('option', { value: v, selected: v === (value || '') }, label)));
}

// The declaration form: an administrator edits every key, an owner the
// rule overrides (states with switch, more with write) and, with fleet
// write, the two sharing switches. Only what changed is sent.
function declarationForm(host, decl, done) {
  const admin = isAdmin();
  const fleetWrite = can('fleet', 'write');
  const rulesWrite = can('rules', 'write');
  const rulesSwitch = can('rules', 'switch');
  const err = errorLine();
  const texts = {};
  const textField = (key, label, placeholder = '') => {
    texts[key] = el('input', { name: key, value: decl[key] || '', placeholder, autocomplete: 'off' });
    return field(label, texts[key]);
  };
  const parts = [];
  if (admin) {
    parts.push(textField('name', 'Display name'), textField('description', 'Description'), textField('group', 'Group', 'web/eu'));
    texts.state = select('state', MACHINE_STATES, decl.state);
    texts.level = select('level', LEVELS.map((l) => [l, l || '—']), decl.level);
    texts.lift = select('lift', [['owners', 'owners and administrators'], ['admin', 'administrators only']], decl.lift);
    texts.reporting = select('reporting', [['agent', 'the agent'], ['controller', 'the controller'], ['off', 'off']], decl.reporting);
    parts.push(field('State', texts.state), field('Level', texts.level), field('Lifted by', texts.lift), field('Reports sent by', texts.reporting),
      textField('sync_every', 'Sync every', '30s'), textField('fleet_batch', 'Fleet batch', '1000'));
  }
  const offer = el('input', { type: 'checkbox', name: 'offer', checked: decl.offer, disabled: !fleetWrite });
  const enforce = el('input', { type: 'checkbox', name: 'enforce', checked: decl.enforce, disabled: !fleetWrite });
  const switches = [el('label', { class: 'check' }, offer, 'Shares its bans with the fleet'),
    el('label', { class: 'check' }, enforce, 'Enforces the fleet’s bans')];

  // Rule overrides: one row each, and one for a rule not overridden yet.
  const rows = [];
  const ruleRow = (rule, ov = {}) => {
    const st = select('rule_state', RULE_STATES, ov.state);
    st.disabled = !rulesSwitch;
    const level = el('input', { name: 'rule_level', value: ov.level || '', placeholder: 'strict', disabled: !rulesWrite });
    const threshold = el('input', { name: 'rule_threshold', value: ov.threshold || '', placeholder: '5/10m', disabled: !rulesWrite });
    const remove = el('input', { type: 'checkbox', name: 'rule_remove', disabled: !rulesWrite });
    const name = rule === null ? el('input', { name: 'rule_name', placeholder: 'rule name', autocomplete: 'off', disabled: !rulesSwitch }) : null;
    rows.push({ rule, ov, st, level, threshold, remove, name });
    return el('tr', { dataset: { rule: rule ?? '' } }, el('td', {}, name || rule), el('td', {}, st), el('td', {}, level), el('td', {}, threshold),
      el('td', {}, rule === null ? '' : el('label', {}, remove, ' remove')));
  };
  const ruleRows = Object.entries(decl.rules || {}).map(([r, ov]) => ruleRow(r, ov));
  ruleRows.push(ruleRow(null));
  const overrides = [el('h3', {}, 'Rule overrides'), table(['Rule', 'State', 'Level', 'Threshold', ''], ruleRows, '')];

  const collect = () => {
    const body = {};
    for (const [key, input] of Object.entries(texts)) {
      if (input.value !== (decl[key] || '')) body[key] = input.value;
    }
    if (fleetWrite) {
      if (offer.checked !== decl.offer) body.offer = offer.checked;
      if (enforce.checked !== decl.enforce) body.enforce = enforce.checked;
    }
    const rules = {};
    for (const r of rows) {
      const rule = r.rule ?? r.name.value.trim();
      if (!rule) continue;
      if (r.rule !== null && r.remove.checked) {
        rules[rule] = null;
        continue;
      }
      const ov = {};
      if (r.st.value !== (r.ov.state || '')) ov.state = r.st.value;
      if (r.level.value.trim() !== (r.ov.level || '')) ov.level = r.level.value.trim();
      if (r.threshold.value.trim() !== (r.ov.threshold || '')) ov.threshold = r.threshold.value.trim();
      if (Object.keys(ov).length) rules[rule] = ov;
    }
    if (Object.keys(rules).length) body.rules = rules;
    return body;
  };
  const save = el('button', { type: 'button', class: 'primary', onclick: () => attempt(err, async () => {
    const body = collect();
    if (!Object.keys(body).length) {
      toast('Nothing changed.');
      return;
    }
    await api('PATCH', `/v1/agents/${encodeURIComponent(host)}/declaration`, body);
    toast(`${serverName(host)}: declaration saved and loaded.`);
    done();
  }) }, 'Save');
  return el('form', { class: 'declaration', 'data-role': 'declaration', onsubmit: (e) => e.preventDefault() },
    parts.length ? el('div', { class: 'grid2' }, parts) : null, switches, overrides, err, el('div', { class: 'row' }, save));
}

function serverActions(host, reload) {
  const resync = async () => {
    try {
      const out = await api('POST', `/v1/agents/${encodeURIComponent(host)}/resync`);
      toast(`${serverName(host)}: ${out.status}.`);
    } catch (e) {
      toast(e.message, 'error');
    }
  };
  const revoke = async () => {
    if (!await confirmModal('Revoke', `${serverName(host)} will be refused from its next contact on, until it enrols again with a new join token.`, 'Revoke', true)) return;
    try {
      const out = await api('POST', `/v1/agents/${encodeURIComponent(host)}/revoke`);
      toast(`${serverName(host)}: ${out.status}.`);
    } catch (e) {
      toast(e.message, 'error');
    }
    reload();
  };
  return el('div', { class: 'row' },
    el('button', { type: 'button', class: 'ghost', onclick: resync }, 'Resync its history'),
    el('button', { type: 'button', class: 'danger', onclick: revoke }, 'Revoke…'));
}

function renderServer(main, ctx) {
  const host = ctx.rest[0] || '';
  const body = el('div', {});
  fill(main, el('p', {}, el('a', { href: '/servers' }, '← Servers')), el('h1', {}, shown(serverName(host))), body);
  const load = async () => {
    let a;
    let decl = null;
    try {
      a = await api('GET', `/v1/agents/${encodeURIComponent(host)}`);
      if (can('rules', 'read')) decl = await api('GET', `/v1/agents/${encodeURIComponent(host)}/declaration`);
    } catch (e) {
      fill(body, el('p', { class: 'error' }, e.message));
      return;
    }
    fill(main.querySelector('h1'), shown(a.name || a.hostname));
    const editable = isAdmin() || can('rules', 'switch') || can('fleet', 'write');
    fill(body,
      detailList([
        ['Host name', a.hostname],
        ['State', a.revoked ? 'revoked' : a.state],
        ['Group', a.group],
        ['Configuration', a.problem ? a.problem : revisionCell(a)],
        ['Runs', a.config_revision || '—'],
        ['Should run', a.want_revision],
        ['Agent version', a.agent_version],
        ['Bans in force', fmtNumber(a.active_bans)],
        ['Last seen', `${fmtAgo(a.last_seen)} (${fmtTime(a.last_seen)})`],
        ['Last address', a.last_addr],
        ['Place', placeOf(a)],
        ['Clock', a.clock_skew ? `${a.clock_skew} s off` : 'in step'],
        ['Level', a.level],
        ['Lifted by', a.lift],
        ['Reports sent by', a.reporting],
      ]),
      isAdmin() ? serverActions(host, load) : null,
      el('h2', {}, 'Own addresses'), addressTable(a.addresses),
      el('h2', {}, 'Rules changed for it'),
      a.differs_from_defaults?.length ? el('ul', { class: 'differs' }, a.differs_from_defaults.map((d) => el('li', {}, shown(d))))
        : el('p', { class: 'muted' }, 'It runs the library’s rules as they are.'),
      decl ? [el('h2', {}, decl.declared ? 'Declaration' : 'Declaration (none yet: the defaults)'),
        editable ? declarationForm(host, decl, load) : detailList([['Level', decl.level], ['State', decl.state]])] : null);
  };
  load();
}

tab('servers', 'machines', { title: 'Servers', render: renderMachines });
tab('servers', 'tokens', { title: 'Join tokens', render: renderTokens, adminOnly: true });
page('server', { title: 'Server', render: renderServer });
