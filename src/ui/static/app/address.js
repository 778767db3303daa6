// An address's, a country's or a network's page as a dialog. /address/ADDR
// opens the address's dialog over the address check (check.js), which
// /address alone shows: the offender view with its enclosing networks'
// sanctions, where it is banned, orders and lifts; for administrators the
// network holding it, its activity by announced prefix and a prefix's
// sanctions.
import { can, el, fill, fmtAgo, fmtNumber, fmtTime, isAdmin, shown, state } from './core.js';
import { api } from './api.js';
import { page } from './router.js';
import { serverName, table } from './bits.js';
import { modal } from './modals.js';
import { renderCheck, scopeText } from './check.js';
import { networkReport } from './export.js';

const enc = encodeURIComponent;

function stateOf(s) {
  return s.active ? 'in force' : s.enforced ? s.state : 'recorded';
}

function sanctionRows(list) {
  return list.map((s) => el('tr', { 'data-id': String(s.id), class: s.active ? 'active' : 'past' },
    el('td', { class: 'value' }, shown(s.value)),
    el('td', {}, serverName(s.agent)),
    el('td', {}, shown(s.rule)),
    el('td', { title: s.start }, fmtAgo(s.start)),
    el('td', {}, stateOf(s)),
    el('td', {}, (s.targets || []).map((t) => el('span', { class: 'chip' }, shown(t))))));
}

function blockedText(blocked) {
  return (blocked || []).map((c) => el('div', { class: `cover ${c.role}`, 'data-list': c.list },
    el('strong', {}, shown(c.list)), ` ${c.role === 'exempt' ? 'exempts' : 'blocks'} `, el('code', {}, shown(c.prefix)),
    c.scope ? el('span', { class: 'muted' }, ` on ${shown(scopeText(c.scope))}`) : null));
}

function offenderPart(holder, o) {
  const where = o.where?.length
    ? el('p', { 'data-role': 'where' }, 'Banned now on ', o.where.map(serverName).join(', '), '.')
    : el('p', { class: 'muted', 'data-role': 'where' }, 'Not banned anywhere now.');
  const parts = [where,
    el('h3', {}, `Sanctions (${fmtNumber(o.sanctions.length)})`),
    table(['Value', 'Server', 'Rule', 'Started', 'State', 'Targets'], sanctionRows(o.sanctions), 'No sanction of this address or its networks.')];
  if (o.orders?.length) {
    parts.push(el('h3', {}, 'Ban orders'), table(['Server', 'By', 'Reason', 'Length', 'Given'], o.orders.map((x) => el('tr', { 'data-role': 'order' },
      el('td', {}, x.agent ? serverName(x.agent) : 'whole fleet'), el('td', {}, shown(x.by)), el('td', {}, shown(x.reason || '')),
      el('td', {}, shown(x.duration)), el('td', { title: x.created_at }, fmtTime(x.created_at)))), ''));
  }
  if (o.lifts?.length) {
    parts.push(el('h3', {}, 'Lifts'), table(['Server', 'By', 'Reason', 'When'], o.lifts.map((l) => el('tr', { 'data-role': 'lift' },
      el('td', {}, serverName(l.agent)), el('td', {}, shown(l.by)), el('td', {}, shown(l.reason || '')),
      el('td', { title: l.at }, fmtTime(l.at)))), ''));
  }
  fill(holder, parts);
}

// The sanctions of asn inside one announced prefix, below the activity.
async function prefixSanctions(holder, asn, prefix) {
  fill(holder, el('p', { class: 'muted' }, `Loading the sanctions in ${prefix}…`));
  try {
    const a = await api('GET', `/v1/networks/${enc(asn)}/sanctions?p=${enc(prefix)}&since=all`);
    fill(holder, el('h3', {}, `Sanctions in ${a.prefix}`),
      a.blocked?.length ? el('div', { class: 'covers' }, blockedText(a.blocked)) : null,
      table(['Value', 'Server', 'Rule', 'Started', 'State', 'Targets'], sanctionRows(a.sanctions), 'None in this prefix.'),
      a.sampled ? el('p', { class: 'muted' }, 'Only the newest 50,000 sanctions of the network were looked at.') : null);
  } catch (e) {
    fill(holder, el('p', { class: 'error' }, e.message));
  }
}

function activityRow(r, asn, below) {
  return el('tr', { 'data-prefix': r.prefix },
    el('td', { class: 'value' }, el('button', { type: 'button', class: 'link', onclick: () => prefixSanctions(below, asn, r.prefix) }, r.prefix)),
    el('td', {}, fmtNumber(r.sanctions)), el('td', {}, fmtNumber(r.addresses)), el('td', {}, fmtNumber(r.banned_now)),
    el('td', {}, fmtNumber(r.counting_addresses)), el('td', {}, blockedText(r.blocked)));
}

// A network's activity by announced prefix; from an address, its heading
// opens the network's own dialog.
function activityPart(holder, a, fromAddress = false) {
  const below = el('div', { class: 'prefix-sanctions' });
  const single = (label, r, role) => (r ? el('p', { 'data-role': role }, `${label} `, el('code', {}, r.prefix), ': ',
    `${fmtNumber(r.sanctions)} sanctions, ${fmtNumber(r.banned_now)} in force, ${fmtNumber(r.counting_addresses)} counting`,
    r.blocked?.length ? blockedText(r.blocked) : null) : null);
  fill(holder,
    el('h3', {}, `AS${a.asn} ${a.name || ''}`.trim()),
    fromAddress ? el('button', { type: 'button', class: 'ghost', 'data-role': 'network', onclick: () => openNetwork(a.asn) }, `The network AS${a.asn}`) : null,
    el('p', { class: 'muted', 'data-role': 'activity-summary' },
      `${fmtNumber(a.sanctions)} sanctions of ${fmtNumber(a.addresses)} addresses, ${fmtNumber(a.banned_now)} in force, `,
      `${fmtNumber(a.counting_addresses)} addresses counting now; ${fmtNumber(a.quiet_prefixes)} quiet prefixes.`),
    single('In', a.containing, 'containing'), single('This address', a.address, 'address'),
    table(['Prefix', 'Sanctions', 'Addresses', 'In force', 'Counting', 'Lists'], a.prefixes.map((r) => activityRow(r, a.asn, below)), 'No activity in its prefixes.'),
    below);
}

async function load(holder, path, draw) {
  fill(holder, el('p', { class: 'muted' }, 'Loading…'));
  try {
    draw(holder, await api('GET', path));
  } catch (e) {
    fill(holder, el('p', { class: 'error' }, e.message));
  }
}

// The dialog of one address or range.
export function openAddress(value, { onClose } = {}) {
  const offender = el('div', { class: 'offender' });
  const network = el('div', { class: 'network-activity' });
  const dialog = modal({ title: `Address ${value}`, wide: true, body: [offender, network], onClose });
  dialog.box.dataset.address = value;
  load(offender, `/v1/offenders/${value.split('/').map(enc).join('/')}`, offenderPart);
  // Only a loaded database knows the network; asking without one is refused.
  if (isAdmin() && !value.includes('/') && state.geo?.enabled) {
    load(network, `/v1/addresses/${enc(value)}/network`, (h, a) => activityPart(h, a, true));
  }
  return dialog;
}

// The dialog of one network: its announced prefixes and, for
// administrators, its activity.
export function openNetwork(asn) {
  const detail = el('div', { class: 'network-detail' });
  const activity = el('div', { class: 'network-activity' });
  const report = can('activity', 'read') ? networkReport(asn) : null;
  const dialog = modal({ title: `Network AS${asn}`, wide: true, body: [detail, activity, report] });
  dialog.box.dataset.asn = String(asn);
  load(detail, `/v1/networks/${enc(asn)}`, (h, n) => fill(h,
    el('p', { 'data-role': 'network-summary' }, `${shown(n.name || 'unnamed')}: ${fmtNumber(n.prefix_count)} prefixes, `,
      `${fmtNumber(n.ipv4_addresses)} IPv4 addresses, ${fmtNumber(n.ipv6_networks)} IPv6 /64 networks.`),
    el('ul', { class: 'prefixes' }, n.prefixes.slice(0, 200).map((p) => el('li', {}, el('code', {}, p))))));
  if (isAdmin()) load(activity, `/v1/networks/${enc(asn)}/activity`, activityPart);
  return dialog;
}

// The dialog of one country: its latest sanctions.
export function openCountry(code, { narrow } = {}) {
  const list = el('div', { class: 'country-sanctions' });
  const actions = narrow ? [{ text: `Narrow the feed to ${code}`, primary: true, onclick: () => narrow(code) }] : [];
  const dialog = modal({ title: `Country ${code}`, wide: true, body: [list], actions });
  dialog.box.dataset.country = code;
  load(list, `/v1/sanctions?country=${enc(code)}&limit=50`, (h, a) => fill(h,
    el('p', { class: 'muted' }, `${fmtNumber(a.total)} sanctions, the latest ${fmtNumber(a.sanctions.length)} shown.`),
    table(['Value', 'Server', 'Rule', 'Started', 'State', 'Targets'], sanctionRows(a.sanctions), 'None.')));
  return dialog;
}

// Links to /address/… from feed rows and the top bar open the dialog over
// the address check.
function render(main, ctx) {
  const done = renderCheck(main, ctx);
  const given = ctx.rest.join('/');
  const own = location.pathname;
  // Closed by hand, the page left is the check.
  const back = () => {
    if (location.pathname === own) history.replaceState(null, '', '/address');
  };
  const dialog = given ? openAddress(given, { onClose: back }) : null;
  return () => {
    if (dialog) dialog.close();
    if (typeof done === 'function') done();
  };
}

page('address', { title: 'Address', render });
