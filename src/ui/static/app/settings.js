// The Settings pages: General (the console page and mail with its test),
// AbuseIPDB reporting with the watch of the fleet's own addresses, the
// public page, geo data, the fleet's defaults, retention and the database,
// the configuration in force with reload and validate, and the running
// system. Each form shows the values in force and saves only what was
// changed through its route; the server's refusal is shown as it says it.
// Secrets show only as set or not; the AbuseIPDB key stays masked until
// revealed.
import { el, fill, fmtNumber, fmtTime, isZeroTime, outLink, shown, toast } from './core.js';
import { api } from './api.js';
import { attempt, confirmModal, errorLine, field, show } from './modals.js';
import { table } from './bits.js';
import { tab } from './router.js';

// ---------------------------------------------------------------- pieces

function card(id, title, ...children) {
  return el('section', { class: 'card', id }, el('h2', {}, title), children);
}

function loading(box) {
  fill(box, el('p', { class: 'muted' }, 'Loading…'));
}

export function facts(pairs) {
  return el('dl', { class: 'facts' }, pairs.filter((p) => p).map(([k, v]) => [el('dt', {}, k), el('dd', {}, v)]));
}

const yesNo = (b) => (b ? 'yes' : 'no');
const when = (t) => (isZeroTime(t) ? '—' : fmtTime(t));

function bytes(n) {
  const v = Number(n || 0);
  if (v >= 1 << 30) return `${(v / (1 << 30)).toFixed(1)} GiB`;
  if (v >= 1 << 20) return `${(v / (1 << 20)).toFixed(1)} MiB`;
  if (v >= 1 << 10) return `${(v / (1 << 10)).toFixed(1)} KiB`;
  return `${fmtNumber(v)} B`;
}

// Names typed as "a, b, c" and a list shown the same way.
const splitNames = (text) => String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
const joinNames = (list) => (Array.isArray(list) ? list.join(', ') : '');

// One control of a settings form. f: {key, label, kind, value, options,
// hint, isSet}. kind: text (default), select, check, or secret — a secret
// shows whether it is set and takes a new value, or its removal; what is
// stored never reaches the page.
function control(f) {
  const name = f.key;
  if (f.kind === 'area') {
    // A text whose every character counts: compared and sent as typed.
    const current = String(f.value ?? '');
    const area = el('textarea', { name, rows: String(f.rows || 8), 'aria-label': f.label });
    area.value = current;
    return { key: name, node: el('label', { class: 'field wide' }, el('span', {}, f.label), area), changed: () => area.value !== current, value: () => area.value };
  }
  if (f.kind === 'check') {
    const box = el('input', { type: 'checkbox', name, checked: Boolean(f.value) });
    return {
      key: name,
      node: el('label', { class: 'field check' }, el('span', {}, f.label), box),
      changed: () => box.checked !== Boolean(f.value),
      value: () => box.checked,
    };
  }
  if (f.kind === 'select') {
    const current = String(f.value ?? '');
    const options = f.options.some(([v]) => v === current) ? f.options : [[current, current], ...f.options];
    const s = el('select', { name }, options.map(([v, label]) => el('option', { value: v, selected: v === current }, label)));
    return { key: name, node: field(f.label, s), changed: () => s.value !== current, value: () => s.value };
  }
  if (f.kind === 'secret') {
    const input = el('input', { type: 'password', name, autocomplete: 'new-password', placeholder: f.isSet ? 'set — type to replace' : 'not set' });
    const remove = el('input', { type: 'checkbox', name: `${name}-remove`, 'aria-label': `remove ${f.label}` });
    const nodes = [field(`${f.label} (${f.isSet ? 'set' : 'not set'})`, input)];
    if (f.isSet && !f.keepOnly) nodes.push(el('label', { class: 'field check' }, el('span', {}, `Remove ${f.label.toLowerCase()}`), remove));
    return {
      key: name,
      node: nodes,
      changed: () => input.value !== '' || remove.checked,
      value: () => (remove.checked ? '' : input.value),
    };
  }
  const current = String(f.value ?? '');
  const input = el('input', { name, value: current, placeholder: f.hint || null, autocomplete: 'off' });
  return { key: name, node: field(f.label, input), changed: () => input.value.trim() !== current, value: () => input.value.trim() };
}

// A form over fields whose changed values save(changed) sends; then done()
// draws the values in force again. Refusals show under the form.
export function settingsForm(name, fields, save, done, label = 'Save') {
  const controls = fields.map(control);
  const err = errorLine();
  const button = el('button', { type: 'submit' }, label);
  const form = el('form', { class: 'settings-form', 'data-form': name },
    el('div', { class: 'grid2' }, controls.map((c) => c.node)), err, el('div', { class: 'row' }, button));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const changed = {};
    for (const c of controls) if (c.changed()) changed[c.key] = c.value();
    if (!Object.keys(changed).length) {
      show(err, 'Nothing changed.');
      return;
    }
    button.disabled = true;
    const saved = await attempt(err, () => save(changed));
    button.disabled = false;
    if (saved) {
      toast('Saved.');
      done();
    }
  });
  return form;
}

// A tab drawn by load(box) into its own box, again after every save.
export function tabOf(draw) {
  return (container) => {
    const box = el('div', { class: 'settings' });
    fill(container, box);
    const again = async () => {
      try {
        await draw(box, again);
      } catch (e) {
        fill(box, el('p', { class: 'error' }, e.message));
      }
    };
    loading(box);
    again();
  };
}

// Cards one after another in box, each drawn by its own loader (which
// draws it again after a save), a failure shown in its own card.
export async function cards(box, list) {
  const boxes = list.map(([id]) => el('section', { class: 'card', id }));
  fill(box, boxes);
  await Promise.all(list.map(([, draw], i) => {
    loading(boxes[i]);
    return draw(boxes[i]).catch((e) => fill(boxes[i], el('p', { class: 'error' }, e.message)));
  }));
}

const SELECT_ON_OFF = [['', 'unset'], ['on', 'on'], ['off', 'off']];

// ---------------------------------------------------------------- general

async function consoleCard(box) {
  const c = await api('GET', '/v1/console');
  const redraw = () => consoleCard(box);
  const eff = c.reporter_effective || {};
  fill(box, el('h2', {}, 'Console'),
    settingsForm('console', [
      { key: 'session', label: 'Sign-in lasts (10m to 30d; empty: 12h)', value: c.session },
      { key: 'console_url', label: 'Console address', value: c.console_url, hint: 'https://moat.example.org' },
      { key: 'org', label: 'Reporter organisation', value: c.reporter?.org },
      { key: 'contact', label: 'Reporter contact', value: c.reporter?.contact, hint: 'abuse@example.org' },
      { key: 'domain', label: 'Reporter domain', value: c.reporter?.domain, hint: 'example.org' },
    ], (changed) => {
      const body = {};
      if ('session' in changed) body.session = changed.session;
      if ('console_url' in changed) body.console_url = changed.console_url;
      if (['org', 'contact', 'domain'].some((k) => k in changed)) {
        body.reporter = {};
        for (const k of ['org', 'contact', 'domain']) body.reporter[k] = k in changed ? changed[k] : (c.reporter?.[k] || '');
      }
      return api('PATCH', '/v1/console', body);
    }, redraw),
    el('p', { class: 'muted', 'data-role': 'effective' },
      `Reports and X-ARF documents name: ${shown(eff.org) || '—'} <${shown(eff.contact) || '—'}> ${shown(eff.domain) || '—'}`));
}

async function mailCard(box) {
  const m = await api('GET', '/v1/mail');
  const redraw = () => mailCard(box);
  const to = el('input', { name: 'to', type: 'email', placeholder: 'your account’s address', autocomplete: 'off' });
  const testErr = errorLine();
  const sent = el('p', { class: 'muted', 'data-role': 'sent', hidden: true });
  const testButton = el('button', { type: 'button', class: 'ghost' }, 'Send a test mail');
  testButton.addEventListener('click', async () => {
    sent.hidden = true;
    testButton.disabled = true;
    await attempt(testErr, async () => {
      const q = to.value.trim() ? `?to=${encodeURIComponent(to.value.trim())}` : '';
      const res = await api('POST', `/v1/mail/test${q}`);
      sent.textContent = `Sent to ${(res?.to || []).map(shown).join(', ')}.`;
      sent.hidden = false;
    });
    testButton.disabled = false;
  });
  fill(box, el('h2', {}, 'Mail'),
    facts([
      ['Sending', m.configured ? 'set up' : 'not set up: an SMTP server and a sender are needed'],
      ['Reading replies', m.imap_configured ? 'set up' : 'not set up'],
      ['Owner reports keep a copy', m.keep_sent ? `yes, in ${shown(m.sent_folder) || 'the sent folder'}` : 'no'],
    ]),
    settingsForm('mail', [
      { key: 'smtp', label: 'SMTP server (host or host:port)', value: m.smtp },
      { key: 'user', label: 'SMTP user', value: m.user },
      { key: 'password', label: 'SMTP password', kind: 'secret', isSet: m.password_set },
      { key: 'from', label: 'Sender', value: m.from, hint: 'moatwarden@example.org' },
      { key: 'security', label: 'Security', kind: 'select', value: m.security, options: [['', 'unset'], ['tls', 'tls'], ['starttls', 'starttls'], ['none', 'none']] },
      { key: 'imap', label: 'IMAP server', value: m.imap },
      { key: 'imap_user', label: 'IMAP user', value: m.imap_user },
      { key: 'imap_password', label: 'IMAP password', kind: 'secret', isSet: m.imap_password_set },
      { key: 'imap_security', label: 'IMAP security', kind: 'select', value: m.imap_security, options: [['', 'unset'], ['tls', 'tls'], ['starttls', 'starttls']] },
    ], (changed) => api('PATCH', '/v1/mail', changed), redraw),
    el('h3', {}, 'Test mail'),
    el('div', { class: 'row', 'data-role': 'mail-test' }, to, testButton), testErr, sent);
}

const general = (box) => cards(box, [['settings-console', consoleCard], ['settings-mail', mailCard]]);

// -------------------------------------------------------------- reporting

function keyView(r) {
  const shownKey = el('code', { 'data-role': 'key' }, r.key_masked || '');
  const err = errorLine();
  if (!r.key_set) return el('dd', {}, 'not set');
  let revealed = false;
  const button = el('button', { type: 'button', class: 'ghost' }, 'Reveal');
  button.addEventListener('click', async () => {
    if (revealed) {
      shownKey.textContent = r.key_masked || '';
      button.textContent = 'Reveal';
      revealed = false;
      return;
    }
    await attempt(err, async () => {
      const got = await api('GET', '/v1/reporting?reveal=1');
      shownKey.textContent = got?.key || '';
      button.textContent = 'Hide';
      revealed = true;
    });
  });
  return el('dd', {}, el('div', { class: 'row' }, shownKey, r.key_hint ? el('span', { class: 'muted' }, r.key_hint) : null, button), err);
}

async function reportingCard(box) {
  const r = await api('GET', '/v1/reporting');
  const redraw = () => reportingCard(box);
  const a = r.allowance;
  fill(box, el('h2', {}, 'AbuseIPDB reporting'),
    el('p', { class: 'muted' }, 'The controller reports the bans of the machines whose declaration says reporting: controller.'),
    el('dl', { class: 'facts' },
      el('dt', {}, 'Reporting'), el('dd', { 'data-role': 'configured' }, r.configured ? 'on' : 'off'),
      el('dt', {}, 'API key'), keyView(r),
      el('dt', {}, 'Machines reported for'), el('dd', {}, r.agents?.length ? r.agents.map(shown).join(', ') : 'none'),
      r.own_reporters ? [el('dt', {}, 'Machines reporting themselves'), el('dd', {}, r.own_reporters.map(shown).join(', '))] : null,
      a ? [el('dt', {}, 'Today'), el('dd', {}, `${fmtNumber(a.sent_today)} sent, ${fmtNumber(a.remaining)} of ${fmtNumber(a.limit)} left${a.auto ? ' (the provider’s limit)' : ''}; resets ${when(a.resets_at)}`)] : null,
      r.sent_total !== undefined ? [el('dt', {}, 'Sent since start'), el('dd', {}, fmtNumber(r.sent_total))] : null,
      r.rules?.only?.length ? [el('dt', {}, 'Only rules'), el('dd', {}, r.rules.only.map(shown).join(', '))] : null),
    settingsForm('reporting', [
      { key: 'key', label: 'API key', kind: 'secret', isSet: r.key_set },
      { key: 'daily_limit', label: 'Daily limit (auto or a number; empty: unset)', value: r.daily_limit },
      { key: 'enabled', label: 'Reporting switched on', kind: 'check', value: r.enabled },
      { key: 'rules_except', label: 'Rules never reported (comma-separated)', value: joinNames(r.rules?.except) },
    ], (changed) => {
      const body = { ...changed };
      if ('rules_except' in body) body.rules_except = splitNames(body.rules_except);
      return api('PATCH', '/v1/reporting', body);
    }, redraw));
}

function ownRows(list) {
  return (list || []).map((o) => el('tr', { 'data-address': o.value },
    el('td', {}, shown(o.value)),
    el('td', {}, (o.agents || []).map(shown).join(', ')),
    el('td', { 'data-role': 'score' }, o.checked_at ? `${o.score}%` : '—'),
    el('td', {}, fmtNumber(o.reports)),
    el('td', {}, when(o.last_reported)),
    el('td', {}, when(o.checked_at)),
    el('td', {}, o.error ? el('span', { class: 'error' }, shown(o.error)) : o.alerted_at ? el('span', { class: 'warn' }, `alert at ${o.alerted_score}%`) : '')));
}

const OWN_HEAD = ['Address', 'Machines', 'Score', 'Reports', 'Last reported', 'Checked', ''];

async function ownCard(box) {
  const o = await api('GET', '/v1/reputation/own');
  const redraw = () => ownCard(box);
  const rows = el('div', { 'data-role': 'own' }, table(OWN_HEAD, ownRows(o.addresses), 'No public address among the machines.'));
  const err = errorLine();
  const check = el('button', { type: 'button', class: 'ghost' }, 'Check now');
  check.addEventListener('click', async () => {
    check.disabled = true;
    await attempt(err, async () => {
      const res = await api('POST', '/v1/reputation/own/check');
      fill(rows, table(OWN_HEAD, ownRows(res.addresses), 'No public address among the machines.'));
      if (res.error) show(err, res.error);
    });
    check.disabled = false;
  });
  // One address's rating: the stored one, or AbuseIPDB asked now.
  const value = el('input', { name: 'lookup', placeholder: 'an address or a range', autocomplete: 'off' });
  const fresh = el('input', { type: 'checkbox', name: 'fresh' });
  const lookErr = errorLine();
  const found = el('div', { 'data-role': 'lookup' });
  const look = el('form', { class: 'row' }, value, el('label', { class: 'field inline check' }, el('span', {}, 'ask AbuseIPDB now'), fresh),
    el('button', { type: 'submit', class: 'ghost' }, 'Look up'));
  look.addEventListener('submit', (e) => {
    e.preventDefault();
    const v = value.value.trim();
    if (!v) return;
    attempt(lookErr, async () => {
      const res = await api('GET', `/v1/reputation/${encodeURIComponent(v)}?${fresh.checked ? 'fresh=1' : 'cached=1'}`);
      const rep = res.reputation;
      const left = res.checks_left >= 0 ? `${fmtNumber(res.checks_left)} of ${fmtNumber(res.checks_limit)} checks left today` : 'checks left: not known yet';
      fill(found, rep
        ? facts([['Address', shown(rep.Value)], ['Score', `${rep.Score}%`], ['Reports', `${fmtNumber(rep.Reports)} by ${fmtNumber(rep.Users)} reporter(s)`],
          ['Last reported', when(rep.LastReported)], ['Network', [rep.ISP, rep.Domain, rep.Country].filter(Boolean).map(shown).join(' · ') || '—'],
          ['Usage', shown(rep.Usage) || '—'], ['Checked', when(rep.CheckedAt)]])
        : el('p', { class: 'muted' }, 'Nothing stored for it.'),
      el('p', { class: 'muted' }, res.enabled ? left : 'No AbuseIPDB key at start: only stored ratings.'));
    });
  });
  fill(box, el('h2', {}, 'Our own addresses’ reputation'),
    el('p', { class: 'muted' }, o.key_set ? 'Checked daily at AbuseIPDB; an alert goes out once per rise above the threshold.' : 'No AbuseIPDB key: the addresses show their stored ratings only.'),
    rows, el('div', { class: 'row' }, check), err,
    settingsForm('own-reputation', [
      { key: 'check', label: 'Check daily', kind: 'check', value: o.check },
      { key: 'alert', label: 'Alert', kind: 'check', value: o.alert },
      { key: 'alert_above', label: 'Alert above (percent)', value: String(o.alert_above ?? 0) },
      { key: 'notify', label: 'Mail (console accounts, comma-separated)', value: joinNames(o.notify) },
    ], (changed) => {
      const body = { ...changed };
      if ('alert_above' in body) {
        const n = Number(body.alert_above);
        if (!/^-?\d+$/.test(body.alert_above)) throw new Error('alert_above: a percentage, 0 to 100');
        body.alert_above = n;
      }
      return api('PATCH', '/v1/reputation/own', body);
    }, redraw),
    el('h3', {}, 'Look up an address'), look, lookErr, found);
}

const reporting = (box) => cards(box, [['settings-reporting', reportingCard], ['settings-own-reputation', ownCard]]);

// ----------------------------------------------------------- public page

async function publicPage(box, again) {
  const p = await api('GET', '/v1/public');
  const text = (key, label, hint) => ({ key, label, value: p[key], hint });
  const choice = (key, label, options) => ({ key, label, kind: 'select', value: p[key], options });
  fill(box, card('settings-public', 'Public page',
    facts([
      ['Captcha in force', p.captcha_mode || 'none'],
      ['Mail to visitors', p.mail_configured ? 'possible' : 'not set up (Settings → General → Mail)'],
    ]),
    settingsForm('public', [
      choice('unblock', 'Unblock page', SELECT_ON_OFF),
      choice('unblock_other', 'Unblock other addresses', [['on', 'on'], ['off', 'off']]),
      text('page_url', 'Page address', 'https://unblock.example.org'),
      text('listen_public', 'Own listener (address:port)', ':8080'),
      choice('captcha', 'Captcha', [['', 'unset'], ['off', 'off'], ['on', 'on'], ['builtin', 'builtin'], ['turnstile', 'turnstile']]),
      text('turnstile_site', 'Turnstile site key'),
      { key: 'turnstile_secret', label: 'Turnstile secret', kind: 'secret', isSet: p.turnstile_secret_set },
      choice('language', 'Language', [['', 'unset'], ['auto', 'auto'], ['en', 'en'], ['fr', 'fr']]),
      choice('email', 'Visitor’s e-mail', [['', 'off'], ['optional', 'optional'], ['required', 'required']]),
      { key: 'whitelist_after', label: 'Whitelist after (unblocks; 0: never)', value: String(p.whitelist_after ?? 0) },
      choice('whitelist', 'Whitelist means', [['', 'unset'], ['manual', 'manual'], ['lift', 'lift'], ['exempt', 'exempt']]),
      text('contact', 'Contact'),
      text('title', 'Title'),
      text('footer', 'Footer'),
      text('footer_url', 'Footer link'),
      text('ipv4_host', 'IPv4 detection host'),
      text('ipv6_host', 'IPv6 detection host'),
      text('ipv4_url', 'IPv4 detection address'),
      text('ipv6_url', 'IPv6 detection address'),
      { key: 'detect_secret', label: 'Detection secret', kind: 'secret', isSet: p.detect_secret_set },
      choice('show_lines', 'Show log lines', SELECT_ON_OFF),
      choice('show_rule', 'Show the rule', SELECT_ON_OFF),
      choice('mail_visitor', 'Mail the visitor', SELECT_ON_OFF),
      { key: 'notify_requests', label: 'Tell of requests (accounts, comma-separated)', value: joinNames(p.notify_requests) },
      { key: 'notify_unblocks', label: 'Tell of self-service unblocks', value: joinNames(p.notify_unblocks) },
    ], (changed) => api('PATCH', '/v1/public', changed), again)));
}

// ---------------------------------------------------------------- geo data

function editionRows(list) {
  return (list || []).map((e) => el('tr', { 'data-edition': e.key },
    el('td', {}, shown(e.name)),
    el('td', {}, shown(e.gives)),
    el('td', {}, e.held ? `held${e.month ? ` (${shown(e.month)})` : ''}` : 'not held'),
    el('td', {}, e.bytes ? bytes(e.bytes) : '')));
}

function geoFacts(g) {
  return facts([
    ['Databases', g.enabled ? 'loaded' : 'none loaded'],
    g.source !== undefined ? ['Source', shown(g.source) || 'off'] : null,
    g.country_db ? ['Country', shown(g.country_db)] : null,
    g.asn_db ? ['Networks', shown(g.asn_db)] : null,
    g.built ? ['Built', when(g.built)] : null,
    g.edition ? ['Edition', shown(g.edition)] : null,
    g.fetched_at ? ['Fetched', when(g.fetched_at)] : null,
    g.city_db ? ['City', `${shown(g.city_db)}${g.city_bytes ? `, ${bytes(g.city_bytes)}` : ''}`] : null,
    g.refresh ? ['Refresh', g.refresh] : null,
    g.lists_follow ? ['Lists', g.lists_follow] : null,
    g.needed_by?.length ? ['Needed by', g.needed_by.map(shown).join('; ')] : null,
    g.own_files ? ['Own files', ['country', 'asn', 'city'].map((k) => `${k}: ${shown(g.own_files[k]) || '—'}`).join(' · ')] : null,
    g.attribution ? ['Attribution', g.attribution] : null,
  ]);
}

async function geo(box, again) {
  const g = await api('GET', '/v1/geoip');
  const fetched = Array.isArray(g.editions);
  const err = errorLine();
  const refresh = el('button', { type: 'button', class: 'ghost' }, 'Fetch now');
  refresh.addEventListener('click', async () => {
    refresh.disabled = true;
    const done = await attempt(err, async () => {
      const res = await api('POST', '/v1/geoip/refresh');
      if (res?.error) throw new Error(res.error);
    });
    refresh.disabled = false;
    if (done) {
      toast('Fetched.');
      again();
    }
  });
  fill(box, card('settings-geo', 'Geo data',
    geoFacts(g),
    fetched
      ? [table(['Edition', 'Gives', 'State', 'Size'], editionRows(g.editions), 'No editions.'),
        settingsForm('geo', [
          { key: 'source', label: 'Fetch from', kind: 'select', value: g.source || '', options: [['', 'off'], ['dbip', 'DB-IP (monthly lite editions)']] },
          { key: 'city', label: 'City database too', kind: 'check', value: g.city },
        ], (changed) => api('PATCH', '/v1/geoip', changed), again),
        el('div', { class: 'row' }, refresh), err]
      : el('p', { class: 'muted' }, 'The databases are the operator’s own files (geoip.country / geoip.asn in controller.yaml): replace them and reload.')));
}

// ------------------------------------------------------------------ fleet

async function fleet(box, again) {
  const [v6, d] = await Promise.all([api('GET', '/v1/ipv6'), api('GET', '/v1/agent-defaults')]);
  const dflt = d.defaults || {};
  fill(box,
    card('settings-ipv6', 'IPv6 widening',
      el('p', { class: 'muted' }, v6.active
        ? `A ban widens to the /${v6.widen_to} once ${v6.after_points} of its /${v6.unit}s are banned within the window.`
        : `Offenders are judged at their /${v6.unit}; nothing widens.`),
      settingsForm('ipv6', [
        { key: 'widen_to', label: 'Widen to', kind: 'select', value: v6.widen_to, options: [['', 'off'], ['56', '/56'], ['48', '/48']] },
        { key: 'widen_after', label: 'After (banned /64s in a window)', value: v6.widen_after === '0/0s' ? '' : v6.widen_after, hint: '4/24h' },
      ], (changed) => api('PATCH', '/v1/ipv6', changed), again)),
    card('settings-agent-defaults', 'Machine defaults',
      el('p', { class: 'muted' }, 'What a machine does where its declaration says nothing; each takes a change at its next sync.'),
      settingsForm('agent-defaults', [
        { key: 'agent_state', label: 'State', kind: 'select', value: d.agent_state, options: [['on', 'on — bans'], ['test', 'test — detects only'], ['off', 'off']] },
        { key: 'sync_every', label: `Sync every (5s to 1h; default ${dflt.sync_every || '30s'})`, value: d.sync_every, hint: dflt.sync_every },
        { key: 'fleet_batch', label: `Fleet batch (10 to 10000; default ${dflt.fleet_batch ?? 500})`, value: d.fleet_batch, hint: String(dflt.fleet_batch ?? '') },
      ], (changed) => api('PATCH', '/v1/agent-defaults', changed), again)));
}

// ----------------------------------------------------- retention and db

const SPANS = [
  ['evidence', 'Evidence lines and fields'],
  ['samples', 'Samples'],
  ['hits', 'Hit episodes'],
  ['hit_lines', 'Lines of hit episodes'],
  ['sanctions', 'Ended sanctions'],
];

function pruneForm(redraw) {
  const inputs = [...SPANS.map(([k, label]) => [`${k}_older_than`, label]), ['fields_older_than', 'Captured fields only']]
    .map(([k, label]) => [k, el('input', { name: k, placeholder: k === 'sanctions_older_than' ? 'kept' : 'the span in force', autocomplete: 'off' }), label]);
  const err = errorLine();
  const result = el('div', { 'data-role': 'removed' });
  const form = el('form', { class: 'settings-form', 'data-form': 'prune' },
    el('p', { class: 'muted' }, 'Removes now what is older than each span (30d, 12h; all: everything).'),
    el('div', { class: 'grid2' }, inputs.map(([, input, label]) => field(label, input))), err,
    el('div', { class: 'row' }, el('button', { type: 'submit', class: 'danger' }, 'Prune now')), result);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (!(await confirmModal('Prune', 'Remove this history from the database for good?', 'Prune', true))) return;
    const body = {};
    for (const [k, input] of inputs) if (input.value.trim()) body[k] = input.value.trim();
    await attempt(err, async () => {
      const res = await api('POST', '/v1/maintenance/prune', body);
      const removed = Object.entries(res?.removed || {});
      fill(result, el('p', {}, `Removed: ${removed.map(([t, n]) => `${t} ${fmtNumber(n)}`).join(', ')}.`));
      redraw();
    });
  });
  return form;
}

async function sizesCard(box) {
  const m = await api('GET', '/v1/maintenance');
  const err = errorLine();
  const vacuum = el('button', { type: 'button', class: 'ghost' }, 'Vacuum');
  vacuum.addEventListener('click', async () => {
    if (!(await confirmModal('Vacuum', 'Rebuild the database file now? Writes wait while it runs.', 'Vacuum'))) return;
    vacuum.disabled = true;
    const done = await attempt(err, () => api('POST', '/v1/maintenance/vacuum'));
    vacuum.disabled = false;
    if (done) {
      toast('Vacuumed.');
      sizesCard(box);
    }
  });
  const rows = Object.entries(m.sizes || {}).filter(([k]) => k !== 'bytes')
    .map(([k, n]) => el('tr', { 'data-table': k }, el('td', {}, k), el('td', {}, fmtNumber(n))));
  fill(box, el('h2', {}, 'Database'),
    facts([['File', shown(m.store)], ['On disk', el('span', { 'data-role': 'bytes' }, bytes(m.sizes?.bytes))]]),
    table(['Table', 'Rows'], rows, 'No tables.'),
    el('div', { class: 'row' }, vacuum), err);
}

async function retention(box, again) {
  const r = await api('GET', '/v1/retention');
  const spans = card('settings-retention', 'Retention',
    el('p', { class: 'muted' }, 'How long each kind of history stays; the daily sweep applies it. Type default to go back to the built-in span.'),
    settingsForm('retention', SPANS.map(([k, label]) => ({ key: k, label: `${label}${r.defaulted?.[k] ? ' (default)' : ''}`, value: r[k] })),
      (changed) => api('PATCH', '/v1/retention', changed), again));
  const db = el('section', { class: 'card', id: 'settings-database' });
  const prune = card('settings-prune', 'Prune', pruneForm(() => sizesCard(db).catch(() => {})));
  fill(box, spans, db, prune);
  loading(db);
  await sizesCard(db).catch((e) => fill(db, el('p', { class: 'error' }, e.message)));
}

// ---------------------------------------------------------- configuration

function summary(c) {
  const counts = ['parsers', 'rules', 'policies', 'report_presets', 'exemptions', 'trust']
    .map((k) => `${fmtNumber(c[k])} ${k.replace('_', ' ')}`).join(' · ');
  const id = (x) => (x ? `${shown(x.org) || '—'} <${shown(x.contact) || '—'}> ${shown(x.domain) || '—'}` : '—');
  const revs = Object.entries(c.revisions || {}).map(([name, rev]) => el('tr', { 'data-machine': name },
    el('td', {}, shown(name)), el('td', { class: rev.startsWith('error: ') ? 'error' : null }, shown(rev))));
  return el('div', { 'data-role': 'summary' },
    facts([
      ['Directory', shown(c.root)],
      ['Library', counts],
      ['Machines declared', fmtNumber(c.declared_agents)],
      ['Level', shown(c.level)],
      ['Reporting', shown(c.reporting)],
      c.reports_for ? ['Reported for', c.reports_for.map(shown).join(', ')] : null,
      c.reports_sent ? ['Reports made', Object.entries(c.reports_sent).map(([s, n]) => `${shown(s)} ${fmtNumber(n)}`).join(', ')] : null,
      ['Lift', shown(c.lift)],
      ['Sources refresh', shown(c.sources_refresh) || '—'],
      ['Sign-in lasts', shown(c.console_session)],
      c.console_url ? ['Console address', shown(c.console_url)] : null,
      ['Reporter', id(c.reporter)],
      ['Reporter in use', id(c.reporter_effective)],
    ]),
    el('h3', {}, 'Bundle revisions'),
    table(['Machine', 'Revision'], revs, 'No machine declared.'),
    c.notes ? [el('h3', {}, 'Notes'), el('ul', { 'data-role': 'notes' }, c.notes.map((n) => el('li', {}, shown(n))))] : null);
}

async function configuration(box) {
  const c = await api('GET', '/v1/config');
  const view = el('div', {}, summary(c));
  const err = errorLine();
  const result = el('div', { 'data-role': 'validation' });
  const validate = el('button', { type: 'button', class: 'ghost' }, 'Validate');
  const reload = el('button', { type: 'button' }, 'Reload');
  validate.addEventListener('click', async () => {
    show(err, '');
    validate.disabled = true;
    fill(result);
    try {
      const res = await api('POST', '/v1/config/validate');
      fill(result, el('p', { class: 'ok' }, `The tree on disk loads: ${fmtNumber(res.config?.declared_agents)} machine(s), ${fmtNumber(res.config?.rules)} rule(s). A reload would be accepted.`));
    } catch (e) {
      const errors = Array.isArray(e.body?.errors) ? e.body.errors : [e.message];
      fill(result, el('p', { class: 'error' }, 'A reload would be refused:'),
        el('ul', { class: 'error', 'data-role': 'errors' }, errors.map((x) => el('li', {}, shown(x)))));
    }
    validate.disabled = false;
  });
  reload.addEventListener('click', async () => {
    fill(result);
    reload.disabled = true;
    const done = await attempt(err, async () => {
      const res = await api('POST', '/v1/config/reload');
      fill(view, summary(res));
    });
    reload.disabled = false;
    if (done) toast('Reloaded.');
  });
  fill(box, card('settings-config', 'Configuration in force',
    el('p', { class: 'muted' }, 'Reload puts the directory’s content in force as SIGHUP does; Validate only says whether it would.'),
    el('div', { class: 'row' }, validate, reload), err, result, view));
}

// ----------------------------------------------------------------- system

function release(x, label) {
  if (!x) return null;
  const bits = [shown(x.latest)];
  if (x.prerelease) bits.push('(prerelease)');
  if (x.published_at && !isZeroTime(x.published_at)) bits.push(`published ${when(x.published_at)}`);
  if (x.newer) bits.push('— newer than this one');
  return [label, el('span', { 'data-role': `release-${label.toLowerCase()}` }, bits.join(' '),
    x.url ? [' ', outLink(x.url, 'release page')] : null)];
}

async function system(box) {
  const [v, u] = await Promise.all([api('GET', '/v1/vitals'), api('GET', '/v1/updates')]);
  const totals = Object.entries(v.totals || {}).map(([k, n]) => el('tr', {}, el('td', {}, k.replaceAll('_', ' ')), el('td', {}, fmtNumber(n)),
    el('td', {}, v.rates?.[k] !== undefined ? `${Number(v.rates[k]).toFixed(2)}/s` : '')));
  fill(box,
    card('settings-vitals', 'Vitals',
      facts([
        ['Version', shown(v.version)],
        ['Up', shown(v.uptime)],
        ['Taken', when(v.at)],
        ['Processor', `${Number(v.cpu_percent || 0).toFixed(1)}% (user ${Number(v.cpu_user_seconds || 0).toFixed(1)} s, system ${Number(v.cpu_system_seconds || 0).toFixed(1)} s)`],
        ['Memory', `${bytes(v.rss_bytes)} resident, ${bytes(v.heap_bytes)} in use`],
        ['Tasks and threads', `${fmtNumber(v.goroutines)} tasks, ${fmtNumber(v.threads)} threads`],
        ['Agents streaming', fmtNumber(v.agents_streaming)],
        ['Sync', `${Number(v.sync_avg_ms || 0).toFixed(1)} ms on average, slowest ${Number(v.sync_slowest_ms || 0).toFixed(1)} ms`],
        ['Console requests', `${Number(v.api_avg_ms || 0).toFixed(1)} ms on average, slowest ${Number(v.api_slowest_ms || 0).toFixed(1)} ms`],
      ]),
      table(['Counter', 'Since start', 'Rate'], totals, 'No counters.')),
    card('settings-updates', 'Releases',
      u.enabled
        ? facts([['Running', shown(u.running)], release(u.controller, 'Controller'), release(u.agent, 'Agent'),
          u.error ? ['Last check', el('span', { class: 'error' }, shown(u.error))] : null,
          !u.controller && !u.agent && !u.error ? ['Checked', 'not yet'] : null])
        : el('p', { class: 'muted' }, 'The release check is off (updates: off in controller.yaml).')));
}

// The pages, in the order of their tabs; Access and Activity follow.
tab('settings', 'general', { title: 'General', render: tabOf(general), adminOnly: true });
tab('settings', 'reporting/abuseipdb', { title: 'AbuseIPDB reporting', render: tabOf(reporting), adminOnly: true });
tab('settings', 'public', { title: 'Public page', render: tabOf(publicPage), adminOnly: true });
tab('settings', 'geo', { title: 'Geo data', render: tabOf(geo), adminOnly: true });
tab('settings', 'fleet', { title: 'Fleet', render: tabOf(fleet), adminOnly: true });
tab('settings', 'retention', { title: 'Retention and database', render: tabOf(retention), adminOnly: true });
tab('settings', 'configuration', { title: 'Configuration', render: tabOf(configuration), adminOnly: true });
tab('settings', 'system', { title: 'System', render: tabOf(system), adminOnly: true });
