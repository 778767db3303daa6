// Abuse reports and the desks' replies, as threads: the log of reports with
// its filters and a refresh that asks only for what changed, a report's page
// (the mail as the desk received it, its thread, the sanction and its lines,
// other sanctions and reports of the address, the answer box), the replies
// with their corrections, and the network browser. The navigation's badge
// counts the replies still to read, asked every 10 s.
//
// Mail comes from strangers: a reply's text is shown as text, its HTML only
// inside a frame sandboxed of every right, under the console's own policy.
import { $$, el, fill, fmtNumber, fmtTime, isAdmin, isZeroTime, shown, toast } from './core.js';
import { api } from './api.js';
import { every } from './refresh.js';
import { attempt, confirmModal, errorLine, field, modal } from './modals.js';
import { page, tab } from './router.js';
import { facts, settingsForm, tabOf } from './settings.js';
import { pager, pollForAdmin, table } from './bits.js';
import { mailEditor, showPreview } from './editor.js';
import { templatePicker } from './templates.js';
import { reportLink } from './tickets.js';

const KINDS = ['ack', 'ticket', 'resolved', 'refusal', 'info', 'human', 'unknown', 'bounce', 'ours'];
const PERIODS = [['all', 'Any time'], ['24h', 'Last 24 hours'], ['7d', 'Last 7 days'], ['30d', 'Last 30 days'], ['90d', 'Last 90 days']];
const BROWSE_DAYS = [['7', '7 days'], ['30', '30 days'], ['90', '90 days'], ['365', 'A year'], ['0', 'Every day stored']];
const PAGE = 50;
const POLL_MS = 10000;

// ---- the navigation's badge ----

let freshAt = 0; // when a fresher count than the polled one was shown

function showBadge(n, enabled = true) {
  for (const b of $$('#nav [data-count="reports"]')) {
    b.textContent = n > 0 ? fmtNumber(n) : '';
    b.hidden = !(n > 0);
    b.title = enabled ? 'Replies to read' : 'Owner reports are off';
  }
}

// A count read with the page's own answers (never held by the server).
function freshBadge(n) {
  freshAt = Date.now();
  showBadge(n);
}

async function pollBadge() {
  if (!isAdmin()) return;
  const asked = Date.now();
  try {
    const c = await api('GET', '/v1/owner-reports/count', undefined, { quiet401: true });
    // The server holds this answer up to 10 s: one older than a count the
    // page showed since would bring back what was just read.
    if (asked - freshAt < POLL_MS + 1000) return;
    showBadge(c.to_read || 0, c.enabled);
  } catch {
    // the last count stays
  }
}

pollForAdmin(pollBadge, POLL_MS);

// ---- shared pieces ----

const when = (t) => el('span', { title: t }, fmtTime(t));
const idPath = (id) => encodeURIComponent(String(id));

// Mail HTML made inert before the frame gets it: the frame's sandbox and
// the console's policy already stop scripts, forms, navigation and foreign
// loads; this keeps them from being tried at all, so nothing is fetched and
// the browser has nothing to refuse.
const PAIRED = /<(\/?)(script|iframe|object|applet|frameset|noembed|noframes|template)\b/gi;
const SINGLE = /<(\/?)(meta|link|base|embed|frame|form|portal)\b/gi;
const URL_ATTRS = /([\s/"'])(src|srcset|href|xlink:href|background|poster|data|action|formaction|lowsrc|dynsrc|ping|longdesc|manifest|codebase|classid|archive|usemap|imagesrcset)(\s*=)/gi;
const HANDLERS = /([\s/"'])(on[a-z]+\s*=)/gi;
export function inertHTML(html) {
  return String(html ?? '')
    .replace(PAIRED, '<$1template')
    .replace(SINGLE, '<$1x-$2')
    .replace(URL_ATTRS, '$1data-inert-$2$3')
    .replace(HANDLERS, '$1data-inert-$2')
    .replace(/url\s*\(/gi, 'inert(')
    .replace(/@import/gi, '@inert');
}

function mailFrame(html) {
  const frame = el('iframe', { class: 'mail-html', sandbox: '', referrerpolicy: 'no-referrer', title: 'The mail as HTML', 'data-role': 'html' });
  frame.srcdoc = inertHTML(html);
  return frame;
}

function files(reply) {
  if (!reply.files?.length) return null;
  return el('ul', { class: 'files', 'data-role': 'files' }, reply.files.map((f) => el('li', {},
    el('a', { href: `/v1/owner-reports/replies/${idPath(reply.id)}/files/${idPath(f.n)}`, download: '' }, shown(f.name || `file ${f.n}`)),
    ' ', el('span', { class: 'muted' }, `${shown(f.type || 'unknown type')}, ${fmtNumber(f.size)} bytes`))));
}

// One message of a thread: its head, its text, its HTML on demand, its
// attachments.
function message(r, actions = []) {
  const body = el('div', { class: 'mail-body' });
  const textView = el('pre', { class: 'mail-text', 'data-role': 'text' }, r.text || '(no text)');
  body.append(textView);
  let htmlToggle = null;
  if (r.html) {
    let frame = null;
    htmlToggle = el('button', { type: 'button', class: 'ghost', 'data-role': 'show-html', 'aria-pressed': 'false' }, 'As HTML');
    htmlToggle.addEventListener('click', () => {
      const showing = !frame || frame.hidden;
      if (!frame) {
        frame = mailFrame(r.html);
        body.append(el('p', { class: 'muted small' }, 'Shown without its scripts, forms, links and remote images.'), frame);
      }
      frame.hidden = !showing;
      textView.hidden = showing;
      htmlToggle.setAttribute('aria-pressed', showing ? 'true' : 'false');
      htmlToggle.textContent = showing ? 'As text' : 'As HTML';
    });
  }
  const kind = el('span', { class: `kind ${KINDS.includes(r.kind) ? r.kind : ''}`, 'data-role': 'kind' }, shown(r.kind));
  return el('article', { class: `mail${r.kind === 'ours' ? ' ours' : ''}${r.to_read ? ' to-read' : ''}`, 'data-reply': r.id },
    el('header', { class: 'mail-head' },
      el('strong', { 'data-role': 'from' }, shown(r.from)), ' ', kind, ' ', when(r.received_at),
      r.ticket ? el('span', { class: 'muted' }, ` ticket ${shown(r.ticket)}`) : null,
      r.to_read ? el('span', { class: 'badge' }, 'to read') : null,
      !isZeroTime(r.handled_at) ? el('span', { class: 'muted' }, ` handled by ${shown(r.handled_by)}`) : null),
    el('div', { class: 'mail-subject', 'data-role': 'subject' }, shown(r.subject)),
    body, files(r),
    el('div', { class: 'mail-actions' }, htmlToggle, actions));
}

// A dialog that writes one mail through the editor and posts it to path;
// done gets the stored mail.
function composeDialog({ title, path, to = '', toRequired = false, subject = '', quote = null, done, button = 'Send' }) {
  const toInput = el('input', { name: 'to', type: 'email', value: to, placeholder: toRequired ? 'someone@example.net' : 'the desk', autocomplete: 'off' });
  const subjectInput = el('input', { name: 'subject', type: 'text', value: subject, placeholder: 'the usual subject', autocomplete: 'off' });
  const editor = mailEditor({ label: 'Your text' });
  const line = errorLine();
  modal({
    title,
    wide: true,
    body: [field('To', toInput), field('Subject', subjectInput),
      quote ? el('p', { class: 'muted' }, `Quotes ${shown(quote.from)}, ${fmtTime(quote.at)}.`) : null,
      templatePicker(editor), editor.node, line],
    actions: [
      { text: 'Cancel' },
      {
        text: button,
        primary: true,
        onclick: () => attempt(line, async () => {
          const words = editor.words();
          const body = { text: words.text };
          if (words.html) body.html = words.html;
          if (toInput.value.trim()) body.to = toInput.value.trim();
          if (subjectInput.value.trim()) body.subject = subjectInput.value.trim();
          const sent = await api('POST', path, body);
          toast(`Sent to ${shown(sent?.text?.split('\n')[0]?.replace(/^To: /, '') || 'the desk')}`);
          done?.(sent);
        }),
      },
    ],
  });
}

// ---- the log ----

function responseOf(r) {
  if (!r.reply) return el('span', { class: 'muted' }, r.outcome === 'sent' ? 'no answer' : '');
  return el('span', {}, el('span', { class: `kind ${r.reply.kind}` }, shown(r.reply.kind)),
    r.replies > 1 ? ` · ${fmtNumber(r.replies)} mails` : '',
    r.to_read ? el('span', { class: 'badge', 'data-role': 'to-read' }, ` ${fmtNumber(r.to_read)} to read`) : null);
}

function logRow(r, names) {
  const name = names?.[String(r.asn)] || '';
  return el('tr', { 'data-report': r.id, 'data-outcome': r.outcome },
    el('td', {}, when(r.sent_at)),
    el('td', {}, el('a', { href: `/reports/${idPath(r.id)}`, 'data-role': 'open' }, r.tag || `#${r.id}`)),
    el('td', { class: 'value' }, el('a', { href: `/address/${encodeURIComponent(r.value)}` }, shown(r.value))),
    el('td', {}, `AS${r.asn}`, name ? el('span', { class: 'muted' }, ` ${shown(name)}`) : null),
    el('td', {}, shown(r.recipient)),
    el('td', { class: `outcome ${r.outcome}` }, shown(r.outcome), r.detail ? el('div', { class: 'muted small' }, shown(r.detail)) : null),
    el('td', {}, responseOf(r)));
}

function statsLine(s) {
  if (!s) return '';
  return `${fmtNumber(s.total)} reports · ${fmtNumber(s.sent)} sent · ${fmtNumber(s.failed)} failed · ${fmtNumber(s.bounced)} bounced · ${fmtNumber(s.answered)} answered · ${fmtNumber(s.today)} today`;
}

function renderLog(box) {
  const outcome = el('select', { name: 'outcome', 'aria-label': 'Outcome' },
    el('option', { value: '' }, 'Any outcome'), ['sent', 'failed', 'bounced'].map((o) => el('option', { value: o }, o)));
  const response = el('select', { name: 'response', 'aria-label': 'Response' },
    el('option', { value: '' }, 'Any response'), el('option', { value: 'toread' }, 'To read'),
    el('option', { value: 'answered' }, 'Answered'), el('option', { value: 'silent' }, 'Silent'),
    KINDS.map((k) => el('option', { value: k }, `Reply: ${k}`)));
  const q = el('input', { type: 'search', name: 'q', placeholder: 'Address, desk, rule, AS or network name', 'aria-label': 'Search' });
  const period = el('select', { name: 'period', 'aria-label': 'Period' }, PERIODS.map(([v, t]) => el('option', { value: v }, t)));
  const status = el('p', { class: 'muted', role: 'status', 'data-role': 'status' });
  const stats = el('p', { class: 'muted', 'data-role': 'stats' });
  const list = el('div', { 'data-role': 'log' });
  const pages = pager(PAGE, () => load());
  fill(box, el('div', { class: 'filters' }, outcome, response, q, period), stats, status, list, pages.node);

  let generation = 0;
  let shownRows = []; // the page as shown, highest id first
  let names = {};
  let seenNow = 0; // the server's time of the last answer
  let total = 0;
  const params = () => {
    const p = new URLSearchParams({ limit: String(PAGE) });
    if (outcome.value) p.set('outcome', outcome.value);
    if (response.value) p.set('response', response.value);
    if (q.value.trim()) p.set('q', q.value.trim());
    if (period.value !== 'all') p.set('period', period.value);
    return p;
  };
  const draw = () => {
    fill(list, table(['Sent', 'Report', 'Address', 'Network', 'Desk', 'Outcome', 'Response'], shownRows.map((r) => logRow(r, names)), 'No report here.'));
    pages.shown(shownRows.length, total);
  };
  const took = (answer) => {
    seenNow = answer.now || seenNow;
    total = answer.total ?? total;
    Object.assign(names, answer.names || {});
    stats.textContent = statsLine(answer.stats);
    freshBadge(answer.to_read || 0);
  };
  const load = async () => {
    const mine = ++generation;
    const p = params();
    if (pages.offset()) p.set('offset', String(pages.offset()));
    try {
      const answer = await api('GET', `/v1/owner-reports/list?${p}`);
      if (mine !== generation) return;
      names = {};
      shownRows = answer.reports || [];
      took(answer);
      status.textContent = '';
      draw();
    } catch (e) {
      if (mine === generation) status.textContent = e.message;
    }
  };
  // The first page asks only for newer reports and those with new replies,
  // and merges them in; a later page is read again whole.
  const refresh = async () => {
    if (pages.offset() || !seenNow) return load();
    const mine = generation;
    const p = params();
    p.set('after', String(shownRows[0]?.id || 0));
    p.set('changed_since', String(seenNow));
    try {
      const answer = await api('GET', `/v1/owner-reports/list?${p}`);
      if (mine !== generation) return;
      const before = total;
      took(answer);
      // Rows are drawn again only when something changed, so that a row
      // being read or clicked stays put.
      if (!answer.reports?.length && total === before) return;
      const byID = new Map(shownRows.map((r) => [r.id, r]));
      for (const r of answer.reports || []) byID.set(r.id, r);
      shownRows = [...byID.values()].sort((a, b) => b.id - a.id).slice(0, PAGE);
      draw();
    } catch {
      // the next tick tries again
    }
  };
  let typing = null;
  const again = () => {
    pages.reset();
    load();
  };
  q.addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(again, 250);
  });
  for (const s of [outcome, response, period]) s.addEventListener('change', again);
  load();
  const stop = every(refresh);
  return () => {
    generation++;
    clearTimeout(typing);
    stop();
  };
}

// ---- a report's page ----

function sanctionView(s) {
  const facts = [['Rule', shown(s.rule)], ['Machine', shown(s.agent)], ['State', shown(s.state)], ['Enforced', s.enforced ? 'yes' : 'no'],
    ['Start', when(s.start)], ['End', when(s.end)], ['Hits', fmtNumber(s.hits)], ['Threshold', shown(s.threshold)],
    ['Origin', `${shown(s.country)} AS${s.asn} ${shown(s.as_name)}`]];
  return el('section', { class: 'card', 'data-role': 'sanction' }, el('h2', {}, 'The sanction'),
    el('dl', { class: 'facts' }, facts.flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, v)])),
    s.lines?.length
      ? el('ul', { class: 'evidence', 'data-role': 'lines' }, s.lines.map((l) => el('li', {}, el('span', { class: 'muted' }, fmtTime(l.at)), ' ', el('code', {}, shown(l.raw)))))
      : el('p', { class: 'muted' }, 'No log lines kept.'));
}

function contactView(c, setting) {
  if (!c && !setting) return null;
  const parts = [];
  if (c) {
    parts.push(el('dt', {}, 'Desk'), el('dd', { 'data-role': 'desk' }, shown(c.email), ' ', el('span', { class: 'muted' }, `(${shown(c.source)}, ${fmtTime(c.checked_at)})`),
      c.bouncing ? el('span', { class: 'warn' }, ` bouncing since ${fmtTime(c.bounced_at)}: ${shown(c.bounce)}`) : null,
      c.failing ? el('span', { class: 'warn' }, ` failing: ${fmtNumber(c.failing.count)} delays, ${shown(c.failing.reason)}`) : null,
      c.error ? el('span', { class: 'error' }, ` ${shown(c.error)}`) : null));
  }
  if (setting) parts.push(el('dt', {}, 'Reporting'), el('dd', {}, shown(setting.reporting || 'default'), setting.format ? ` · ${shown(setting.format)}` : ''));
  return el('dl', { class: 'facts' }, parts);
}

function renderReport(main, id) {
  const back = el('a', { href: '/reports' }, '← Reports');
  fill(main, back, el('h1', {}, 'Report'), el('p', { class: 'muted' }, 'Loading…'));
  let gone = false;
  const load = async () => {
    let d;
    try {
      d = await api('GET', `/v1/owner-reports/${idPath(id)}`);
    } catch (e) {
      if (!gone) fill(main, back, el('h1', {}, 'Report'), el('p', { class: 'error' }, e.message));
      return;
    }
    if (gone) return;
    const r = d.report;
    const reload = () => {
      load();
      pollBadge();
    };
    const handled = el('button', { type: 'button', class: 'ghost', 'data-role': 'handled', onclick: async () => {
      try {
        const a = await api('POST', `/v1/owner-reports/${idPath(r.id)}/handled`);
        toast(`${fmtNumber(a.handled)} marked handled`);
        reload();
      } catch (e) {
        toast(e.message, 'error');
      }
    } }, 'Mark all handled');
    const forward = el('button', { type: 'button', class: 'ghost', 'data-role': 'forward', onclick: () => composeDialog({
      title: `Forward ${r.tag || `report ${r.id}`}`, path: `/v1/owner-reports/${idPath(r.id)}/forward`, toRequired: true, button: 'Forward', done: reload,
    }) }, 'Forward…');
    // The answer box, on the page itself.
    const editor = mailEditor({ label: 'Your answer' });
    const to = el('input', { name: 'to', type: 'email', placeholder: shown(r.recipient), autocomplete: 'off' });
    const subject = el('input', { name: 'subject', type: 'text', value: d.answer_subject || '', autocomplete: 'off' });
    const line = errorLine();
    const send = el('button', { type: 'button', class: 'primary', 'data-role': 'send' }, 'Send answer');
    send.addEventListener('click', async () => {
      send.disabled = true;
      const ok = await attempt(line, async () => {
        const words = editor.words();
        const body = { text: words.text };
        if (words.html) body.html = words.html;
        if (to.value.trim()) body.to = to.value.trim();
        if (subject.value.trim()) body.subject = subject.value.trim();
        await api('POST', `/v1/owner-reports/${idPath(r.id)}/reply`, body);
      });
      send.disabled = false;
      if (ok) {
        toast('Answer sent');
        reload();
      }
    });
    const answerBox = d.answer_subject !== undefined
      ? el('section', { class: 'card answer', 'data-role': 'answer' }, el('h2', {}, 'Answer the desk'),
        d.answer_quotes ? el('p', { class: 'muted' }, `Quotes ${shown(d.answer_quotes.from)}, ${fmtTime(d.answer_quotes.at)}.`) : null,
        field('To', to), field('Subject', subject), templatePicker(editor), editor.node, line, el('div', { class: 'actions' }, send))
      : el('p', { class: 'muted' }, 'Answers need the owner-report sender, which this controller does not run.');
    const received = d.text !== undefined
      ? el('section', { class: 'card', 'data-role': 'received' }, el('h2', {}, 'The mail as the desk received it'),
        el('div', { class: 'mail-subject' }, shown(d.subject)), el('pre', { class: 'mail-text' }, d.text))
      : d.text_error ? el('p', { class: 'warn', 'data-role': 'text-error' }, `The mail cannot be shown again: ${shown(d.text_error)}`) : null;
    const thread = d.thread || [];
    // Each sanction with the reports made of it, by their tags.
    const bySanction = new Map();
    for (const o of [r, ...(d.reports || [])]) {
      if (!o.sanction_id) continue;
      if (!bySanction.has(o.sanction_id)) bySanction.set(o.sanction_id, []);
      bySanction.get(o.sanction_id).push(o);
    }
    const otherSanctions = d.sanctions?.length
      ? table(['', 'Start', 'Machine', 'Rule', 'State', 'Hits', 'Reports'], d.sanctions.map((s) => el('tr', { class: s.this ? 'this' : null, 'data-sanction': s.id },
        el('td', {}, s.this ? 'this one' : ''), el('td', {}, when(s.start)), el('td', {}, shown(s.agent)), el('td', {}, shown(s.rule)),
        el('td', {}, shown(s.state)), el('td', {}, fmtNumber(s.hits)),
        el('td', {}, (bySanction.get(s.id) || []).map((o) => [reportLink(o), ' '])))), '')
      : el('p', { class: 'muted' }, 'None.');
    const otherReports = d.reports?.length
      ? table(['Sent', 'Report', 'Desk', 'Outcome', 'Response'], d.reports.map((o) => el('tr', {},
        el('td', {}, when(o.sent_at)), el('td', {}, el('a', { href: `/reports/${idPath(o.id)}` }, o.tag || `#${o.id}`)),
        el('td', {}, shown(o.recipient)), el('td', {}, shown(o.outcome)), el('td', {}, responseOf(o)))), '')
      : el('p', { class: 'muted' }, 'None.');
    fill(main, back,
      el('h1', { 'data-role': 'title' }, r.tag || `Report ${r.id}`, ' ', el('span', { class: 'muted' }, shown(r.value))),
      el('dl', { class: 'facts' },
        el('dt', {}, 'Address'), el('dd', {}, el('a', { href: `/address/${encodeURIComponent(r.value)}` }, shown(r.value)), r.kind ? ` (${shown(r.kind)})` : ''),
        el('dt', {}, 'Network'), el('dd', {}, `AS${r.asn}`, d.as_name ? ` ${shown(d.as_name)}` : ''),
        el('dt', {}, 'Desk'), el('dd', {}, shown(r.recipient)),
        el('dt', {}, 'Sent'), el('dd', {}, when(r.sent_at), ` from ${shown(d.from)}`, r.by ? ` by ${shown(r.by)}` : ''),
        el('dt', {}, 'Outcome'), el('dd', { 'data-role': 'outcome' }, shown(r.outcome), r.detail ? ` — ${shown(r.detail)}` : ''),
        el('dt', {}, 'Rule'), el('dd', {}, shown(r.rule), ' on ', shown(r.agent))),
      contactView(d.contact, d.setting),
      received,
      el('section', { class: 'card', 'data-role': 'thread' },
        el('div', { class: 'section-head' }, el('h2', {}, `Thread (${fmtNumber(thread.length)})`), el('span', {}, handled, ' ', forward)),
        thread.length ? thread.map((m) => message(m)) : el('p', { class: 'muted' }, 'No mail in this thread yet.')),
      answerBox,
      d.sanction ? sanctionView(d.sanction) : el('p', { class: 'muted', 'data-role': 'no-sanction' }, 'The sanction of this report is gone.'),
      el('section', { class: 'card', 'data-role': 'sanctions' }, el('h2', {}, 'Sanctions of this address'), otherSanctions),
      el('section', { class: 'card', 'data-role': 'reports' }, el('h2', {}, 'Other reports of this address'), otherReports));
    document.title = `${r.tag || 'Report'} · Moatwarden`;
  };
  load();
  return () => {
    gone = true;
  };
}

// ---- the replies ----

function moveDialog(r, done) {
  const ref = el('input', { name: 'report', type: 'text', placeholder: 'MW-1a2b3c4d or a report number', autocomplete: 'off' });
  const line = errorLine();
  modal({
    title: 'Tie to another report',
    body: [field('Report', ref), line],
    actions: [{ text: 'Cancel' }, {
      text: 'Move', primary: true,
      onclick: () => attempt(line, async () => {
        await api('PATCH', `/v1/owner-reports/replies/${idPath(r.id)}`, { report: ref.value });
        toast('Moved');
        done();
      }),
    }],
  });
}

async function threadDialog(r) {
  let t;
  try {
    t = await api('GET', `/v1/owner-reports/replies/${idPath(r.id)}/thread`);
  } catch (e) {
    toast(e.message, 'error');
    return;
  }
  modal({
    title: `With ${shown(t.with)}`,
    wide: true,
    body: [el('p', { class: 'muted' }, `Mail exchanged in the last 90 days; ours go from ${shown(t.from)}.`),
      el('div', { class: 'thread', 'data-role': 'correspondent' }, (t.replies || []).length ? t.replies.map((m) => message(m)) : el('p', { class: 'muted' }, 'Nothing.'))],
  });
}

function replyActions(r, done) {
  const kind = el('select', { name: 'kind', 'aria-label': 'Kind', 'data-role': 'set-kind' }, KINDS.map((k) => el('option', { value: k, selected: k === r.kind }, k)));
  kind.addEventListener('change', async () => {
    try {
      await api('PATCH', `/v1/owner-reports/replies/${idPath(r.id)}`, { kind: kind.value });
      done();
    } catch (e) {
      toast(e.message, 'error');
      kind.value = r.kind;
    }
  });
  const handled = !isZeroTime(r.handled_at);
  return [
    kind,
    el('button', { type: 'button', class: 'ghost', 'data-role': 'toggle-handled', onclick: async () => {
      try {
        await api('PATCH', `/v1/owner-reports/replies/${idPath(r.id)}`, { handled: !handled });
        done();
      } catch (e) {
        toast(e.message, 'error');
      }
    } }, handled ? 'To read again' : 'Handled'),
    el('button', { type: 'button', class: 'ghost', 'data-role': 'move', onclick: () => moveDialog(r, done) }, 'Move…'),
    el('button', { type: 'button', class: 'ghost', 'data-role': 'thread', onclick: () => threadDialog(r) }, 'Thread'),
    r.kind !== 'ours' ? el('button', { type: 'button', class: 'ghost', 'data-role': 'answer', onclick: () => composeDialog({
      title: `Answer ${shown(r.from)}`, path: `/v1/owner-reports/replies/${idPath(r.id)}/reply`, done,
    }) }, 'Answer…') : null,
    el('button', { type: 'button', class: 'ghost', 'data-role': 'forward', onclick: () => composeDialog({
      title: 'Forward this mail', path: `/v1/owner-reports/replies/${idPath(r.id)}/forward`, toRequired: true, button: 'Forward', done,
    }) }, 'Forward…'),
  ];
}

function renderReplies(box) {
  const kind = el('select', { name: 'kind', 'aria-label': 'Kind' }, el('option', { value: '' }, 'Every kind'), el('option', { value: 'toread' }, 'To read'),
    KINDS.map((k) => el('option', { value: k }, k)));
  const q = el('input', { type: 'search', name: 'q', placeholder: 'Sender, subject, text, ticket, address or network', 'aria-label': 'Search' });
  const asn = el('input', { type: 'text', name: 'asn', placeholder: 'AS', 'aria-label': 'AS', size: '10' });
  const open = el('input', { type: 'checkbox', name: 'open' });
  const counts = el('p', { class: 'chips', 'data-role': 'by-kind' });
  const status = el('p', { class: 'muted', role: 'status' });
  const list = el('div', { 'data-role': 'replies' });
  const ack = el('button', { type: 'button', class: 'ghost', 'data-role': 'acknowledge' }, 'Acknowledge all to read');
  const retie = el('button', { type: 'button', class: 'ghost', 'data-role': 'retie' }, 'Tie by timing');
  // Pages go by id: the newest, then those below the last one shown.
  const newest = el('button', { type: 'button', class: 'ghost', name: 'newest' }, '← Newest');
  const older = el('button', { type: 'button', class: 'ghost', name: 'older' }, 'Older →');
  fill(box, el('div', { class: 'filters' }, kind, q, asn, el('label', { class: 'check' }, open, ' Not handled only'), ack, retie), counts, status, list,
    el('div', { class: 'pager' }, newest, older));

  let generation = 0;
  let before = 0;
  let lowest = 0;
  const load = async () => {
    const mine = ++generation;
    const p = new URLSearchParams({ limit: String(PAGE) });
    if (before) p.set('before', String(before));
    if (kind.value) p.set('kind', kind.value);
    if (q.value.trim()) p.set('q', q.value.trim());
    if (asn.value.trim()) p.set('asn', asn.value.trim());
    if (open.checked) p.set('open', '1');
    try {
      const a = await api('GET', `/v1/owner-reports/replies?${p}`);
      if (mine !== generation) return;
      freshBadge(a.to_read || 0);
      fill(counts, `${fmtNumber(a.to_read)} to read · `, KINDS.filter((k) => a.by_kind?.[k]).map((k) => el('span', { class: 'chip' }, `${k} ${fmtNumber(a.by_kind[k])}`)));
      const replies = a.replies || [];
      status.textContent = replies.length ? '' : 'No reply here.';
      lowest = replies.length ? replies[replies.length - 1].id : 0;
      newest.disabled = !before;
      older.disabled = replies.length < PAGE;
      fill(list, replies.map((r) => {
        const th = a.threads?.[String(r.report_id)];
        const name = a.names?.[String(r.asn)];
        return el('div', { class: 'reply-row' },
          r.report_id
            ? el('p', { class: 'muted small' }, 'Report ', reportLink({ id: r.report_id, n: th?.n, to_read: th?.to_read }), ` · ${shown(r.value)} · AS${r.asn}`,
              name ? ` ${shown(name)}` : '', r.tie ? ` · tied by ${shown(r.tie)}` : '')
            : el('p', { class: 'muted small' }, 'Tied to no report'),
          message(r, replyActions(r, () => load())));
      }));
    } catch (e) {
      if (mine === generation) status.textContent = e.message;
    }
  };
  ack.addEventListener('click', async () => {
    const scope = q.value.trim() || asn.value.trim() ? 'the replies to read that match the search' : 'every reply to read';
    if (!(await confirmModal('Acknowledge', `Mark ${scope} handled?`, 'Acknowledge'))) return;
    try {
      const body = { all: true, q: q.value };
      const n = Number(String(asn.value).trim().replace(/^as/i, ''));
      if (Number.isInteger(n) && n > 0) body.asn = n;
      const a = await api('POST', '/v1/owner-reports/replies/acknowledge', body);
      toast(`${fmtNumber(a.acknowledged)} acknowledged`);
      load();
    } catch (e) {
      toast(e.message, 'error');
    }
  });
  retie.addEventListener('click', async () => {
    try {
      const a = await api('POST', '/v1/owner-reports/replies/retie');
      toast(`${fmtNumber(a.tied)} tied`);
      load();
    } catch (e) {
      toast(e.message, 'error');
    }
  });
  const again = () => {
    before = 0;
    load();
  };
  newest.addEventListener('click', again);
  older.addEventListener('click', () => {
    before = lowest;
    load();
  });
  let typing = null;
  for (const input of [q, asn]) {
    input.addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(again, 250);
    });
  }
  for (const s of [kind, open]) s.addEventListener('change', again);
  load();
  return () => {
    generation++;
    clearTimeout(typing);
  };
}

// ---- the network browser ----

function renderBrowse(box, openOwner) {
  const kind = el('select', { name: 'kind', 'aria-label': 'By' }, [['asn', 'Networks'], ['country', 'Countries'], ['city', 'Cities']].map(([v, t]) => el('option', { value: v }, t)));
  const days = el('select', { name: 'days', 'aria-label': 'Days' }, BROWSE_DAYS.map(([v, t]) => el('option', { value: v, selected: v === '30' }, t)));
  const filter = el('input', { type: 'search', name: 'filter', placeholder: 'Narrow the rows', 'aria-label': 'Narrow' });
  const status = el('p', { class: 'muted', role: 'status' });
  const list = el('div', { 'data-role': 'browse' });
  fill(box, el('div', { class: 'filters' }, kind, days, filter), status, list);
  let answer = null;
  const draw = () => {
    if (!answer) return;
    const needle = filter.value.trim().toLowerCase();
    const rows = (answer.rows || []).filter((r) => !needle || `${r.key} ${r.label || ''}`.toLowerCase().includes(needle)).slice(0, 500);
    const asn = answer.kind === 'asn';
    const head = asn ? ['Network', 'Name', 'Bans', 'Days', 'Reporting', 'Desk', 'Sent', 'Response'] : [answer.kind === 'city' ? 'City' : 'Country', 'Country', 'Bans', 'Days'];
    status.textContent = asn ? `Owner reports ${answer.master ? 'on' : 'off'}; networks without a setting ${answer.default ? 'are' : 'are not'} reported.` : '';
    fill(list, table(head, rows.map((r) => {
      const cells = [el('td', {}, asn && openOwner ? el('button', { type: 'button', class: 'ghost', 'data-role': 'owner', onclick: () => openOwner(r.key) }, `AS${r.key}`) : asn ? `AS${r.key}` : shown(r.key)), el('td', {}, shown(r.label || '')), el('td', {}, fmtNumber(r.n)), el('td', {}, fmtNumber(r.days))];
      if (asn) {
        const s = answer.settings?.[r.key];
        const c = answer.contacts?.[r.key];
        const resp = answer.responses?.[r.key];
        cells.push(el('td', {}, shown(s?.reporting || 'default')),
          el('td', {}, c ? shown(c.email) : el('span', { class: 'muted' }, 'none'), c?.bouncing ? el('span', { class: 'warn' }, ' bouncing') : null),
          el('td', {}, fmtNumber(answer.sent?.[r.key] || 0)),
          el('td', {}, resp ? `${shown(resp.kind)}${resp.to_read ? `, ${fmtNumber(resp.to_read)} to read` : ''}` : ''));
      }
      return el('tr', { 'data-key': r.key }, cells);
    }), 'Nothing banned in this period.'));
  };
  let generation = 0;
  const load = async () => {
    const mine = ++generation;
    try {
      const a = await api('GET', `/v1/networks/browse?kind=${encodeURIComponent(kind.value)}&days=${encodeURIComponent(days.value)}`);
      if (mine !== generation) return;
      answer = a;
      draw();
    } catch (e) {
      if (mine === generation) status.textContent = e.message;
    }
  };
  kind.addEventListener('change', load);
  days.addEventListener('change', load);
  filter.addEventListener('input', draw);
  load();
  return () => {
    generation++;
  };
}

// ---- a network's owner ----

const REPORTING = [['', 'the default'], ['on', 'always'], ['off', 'never']];
const FORMATS = [['xarf', 'words and X-ARF'], ['text', 'words only']];
const NET_FORMATS = [['', 'the default'], ...FORMATS];
const asPath = (asn) => `/v1/networks/${encodeURIComponent(String(asn))}`;

// Draws a card with draw(box), its failure shown in its place.
const drawCard = (box, draw) => draw(box).catch((e) => fill(box, el('p', { class: 'error' }, e.message)));

function blockRows(blocks, remove) {
  return (blocks || []).map((b) => el('tr', { 'data-block': b.cell },
    el('td', {}, shown(b.block)), el('td', {}, shown(b.cell)), el('td', {}, shown(b.email)),
    el('td', {}, shown(b.source), b.bouncing ? el('span', { class: 'warn' }, ' bouncing') : null, b.error ? el('span', { class: 'error' }, ` ${shown(b.error)}`) : null),
    el('td', {}, b.source === 'manual' ? el('button', { type: 'button', class: 'ghost', 'data-role': 'remove-block', onclick: () => remove(b.cell) }, 'Remove') : '')));
}

// The owner record of one network: its desk, the decision and the
// setting, its block desks, a lookup of its desk with the registry's other
// addresses and the switch to one of them.
async function ownerPanel(box, asn, changed) {
  const o = await api('GET', `${asPath(asn)}/owner`);
  const again = () => {
    changed?.();
    return drawCard(box, (b) => ownerPanel(b, asn, changed));
  };
  const s = o.setting || {};
  const blockLine = errorLine();
  const removeBlock = async (cell) => {
    if (await attempt(blockLine, () => api('PATCH', `${asPath(asn)}/owner`, { block: cell, contact: '' }))) again();
  };
  const prefix = el('input', { name: 'block', placeholder: '198.51.100.0/24', autocomplete: 'off' });
  const blockDesk = el('input', { name: 'block_contact', type: 'email', placeholder: 'abuse@example.net', autocomplete: 'off' });
  const setBlock = el('button', { type: 'button', 'data-role': 'set-block' }, 'Set the block’s desk');
  setBlock.addEventListener('click', async () => {
    setBlock.disabled = true;
    const ok = await attempt(blockLine, () => api('PATCH', `${asPath(asn)}/owner`, { block: prefix.value, contact: blockDesk.value }));
    setBlock.disabled = false;
    if (ok) again();
  });

  const sample = el('input', { name: 'sample', placeholder: 'an address of the network (optional)', autocomplete: 'off' });
  const looked = el('div', { 'data-role': 'lookup' });
  const lookLine = errorLine();
  const lookup = el('button', { type: 'button', class: 'ghost', 'data-role': 'refresh-contact' }, 'Look the desk up again');
  const switchTo = async (email) => {
    if (await attempt(lookLine, () => api('POST', `${asPath(asn)}/contact/switch`, { email }))) {
      toast(`The desk is now ${email}`);
      again();
    }
  };
  lookup.addEventListener('click', async () => {
    lookup.disabled = true;
    await attempt(lookLine, async () => {
      const body = sample.value.trim() ? { sample: sample.value.trim() } : {};
      const r = await api('POST', `${asPath(asn)}/contact`, body);
      fill(looked, contactView(r.contact, null),
        r.block ? el('p', { class: 'muted' }, `For the block ${shown(r.block)}.`) : null,
        r.error ? el('p', { class: 'error', 'data-role': 'lookup-error' }, shown(r.error)) : null,
        r.alternates_error ? el('p', { class: 'warn' }, `The registry’s other addresses: ${shown(r.alternates_error)}`) : null,
        r.alternates ? el('ul', { 'data-role': 'alternates' }, r.alternates.map((a) => el('li', {}, shown(a), ' ',
          el('button', { type: 'button', class: 'ghost', 'data-role': 'switch', onclick: () => switchTo(a) }, 'Use this one')))) : null);
    });
    lookup.disabled = false;
  });

  const resp = o.response;
  fill(box, el('h2', {}, `AS${o.asn}`),
    contactView(o.contact, null) || el('p', { class: 'muted' }, 'No desk known yet.'),
    facts([
      ['Reported', `${o.reports ? 'yes' : 'no'} — ${shown(o.why)}`],
      ['Format', o.format === 'text' ? 'words only' : 'words and X-ARF'],
      ['Sent', `${fmtNumber(o.sent_today)} of ${fmtNumber(o.per_network)} today · ${fmtNumber(o.sent_total)} in all`],
      resp ? ['Replies', `${fmtNumber(resp.replies ?? resp.n ?? 0)}${resp.to_read ? `, ${fmtNumber(resp.to_read)} to read` : ''}`] : null,
    ]),
    settingsForm('network-owner', [
      { key: 'reporting', label: 'Reports', kind: 'select', value: s.reporting || '', options: REPORTING },
      { key: 'format', label: 'Format', kind: 'select', value: s.format || '', options: NET_FORMATS },
      { key: 'contact', label: 'Own desk (empty: the one looked up)', value: s.contact, hint: 'abuse@example.net' },
      { key: 'note', label: 'Note', kind: 'area', value: s.note || '', rows: 2 },
    ], (changed) => api('PATCH', `${asPath(asn)}/owner`, changed), again),
    el('h3', {}, 'Block desks'),
    o.blocks ? table(['Block', 'Range', 'Desk', 'Source', ''], blockRows(o.blocks, removeBlock), 'None.') : el('p', { class: 'muted' }, 'No block has a desk of its own.'),
    el('div', { class: 'row' }, field('Block', prefix), field('Its desk', blockDesk), setBlock), blockLine,
    el('h3', {}, 'Look up'),
    el('div', { class: 'row' }, sample, lookup), lookLine, looked,
    o.recent?.length ? [el('h3', {}, 'Latest reports'), table(['Sent', 'Report', 'Address', 'Outcome'], o.recent.map((r) => el('tr', {},
      el('td', {}, when(r.sent_at)), el('td', {}, el('a', { href: `/reports/${idPath(r.id)}` }, r.tag || `#${r.id}`)),
      el('td', {}, shown(r.value)), el('td', {}, shown(r.outcome)))), '')] : null);
}

// ---- the desks: networks with a setting, unsubscribed and failing ----

async function ownerNetworks(box, open) {
  const a = await api('GET', '/v1/owner-reports/networks');
  fill(box, el('h2', {}, 'Networks with a setting'),
    table(['Network', 'Name', 'Reports', 'Format', 'Desk', 'Note', 'Sent', 'By'], (a.networks || []).map((n) => el('tr', { 'data-asn': n.asn },
      el('td', {}, el('button', { type: 'button', class: 'ghost', 'data-role': 'owner', onclick: () => open(n.asn) }, `AS${n.asn}`)),
      el('td', {}, shown(n.name || '')), el('td', {}, shown(n.reporting || 'default')), el('td', {}, shown(n.format || 'default')),
      el('td', {}, shown(n.contact || '')), el('td', {}, shown(n.note || '')), el('td', {}, fmtNumber(n.sent_total)),
      el('td', {}, shown(n.updated_by || '')))), 'No network has a setting of its own.'));
}

async function unsubscribed(box) {
  const list = await api('GET', '/v1/owner-reports/unsubscribes');
  const again = () => drawCard(box, unsubscribed);
  const email = el('input', { name: 'unsubscribe', type: 'email', placeholder: 'abuse@example.net', autocomplete: 'off' });
  const line = errorLine();
  const add = el('button', { type: 'button', 'data-role': 'unsubscribe' }, 'No more reports to this desk');
  add.addEventListener('click', async () => {
    if (await attempt(line, () => api('POST', '/v1/owner-reports/unsubscribes', { email: email.value }))) again();
  });
  fill(box, el('h2', {}, 'Unsubscribed desks'),
    table(['Desk', 'Since', 'How', ''], (list || []).map((u) => el('tr', { 'data-desk': u.email },
      el('td', {}, shown(u.email)), el('td', {}, when(u.at)), el('td', {}, shown(u.via)),
      el('td', {}, el('button', { type: 'button', class: 'ghost', 'data-role': 'resubscribe', onclick: async () => {
        if (await attempt(line, () => api('DELETE', `/v1/owner-reports/unsubscribes/${encodeURIComponent(u.email)}`))) again();
      } }, 'Report again')))), 'No desk asked to stop.'),
    el('div', { class: 'row' }, email, add), line);
}

async function failingDesks(box) {
  const a = await api('GET', '/v1/owner-reports/failing');
  const again = () => drawCard(box, failingDesks);
  const line = errorLine();
  const act = (method, path, said) => async () => {
    if (await attempt(line, () => api(method, path))) {
      toast(said);
      again();
    }
  };
  const nets = (asns) => (asns || []).map((n) => `AS${n}${a.names?.[String(n)] ? ` ${a.names[String(n)]}` : ''}`).join(', ');
  fill(box, el('h2', {}, 'Failing desks'),
    el('p', { class: 'muted' }, `A desk fails after ${fmtNumber(a.after)} delayed deliveries, the last within ${shown(a.for)}; no report goes to it until it is retried.`),
    table(['Desk', 'Delays', 'Since', 'Last', 'Reason', 'Networks', ''], (a.desks || []).map((d) => el('tr', { 'data-desk': d.email, class: d.acked ? 'acked' : null },
      el('td', {}, shown(d.email)), el('td', {}, fmtNumber(d.count)), el('td', {}, when(d.since)), el('td', {}, when(d.last_at)),
      el('td', {}, shown(d.reason)), el('td', {}, shown(nets(d.asns))),
      el('td', {},
        d.acked ? el('span', { class: 'muted', 'data-role': 'acked' }, 'dismissed ') : el('button', { type: 'button', class: 'ghost', 'data-role': 'ack',
          onclick: act('POST', `/v1/owner-reports/failing/${encodeURIComponent(d.email)}/ack`, 'Dismissed') }, 'Dismiss'),
        el('button', { type: 'button', class: 'ghost', 'data-role': 'retry',
          onclick: act('DELETE', `/v1/owner-reports/failing/${encodeURIComponent(d.email)}`, 'Reports to this desk again') }, 'Retry')))), 'No desk is failing.'),
    line);
}

function renderNetworks(box) {
  const browse = el('div');
  const owner = el('section', { class: 'card', id: 'network-owner', hidden: true });
  const networks = el('section', { class: 'card', id: 'owner-networks' });
  const unsub = el('section', { class: 'card', id: 'desk-unsubscribes' });
  const failing = el('section', { class: 'card', id: 'desk-failing' });
  const asnInput = el('input', { name: 'owner_asn', placeholder: 'AS number', 'aria-label': 'AS number', size: '10' });
  const openOwner = (asn) => {
    owner.hidden = false;
    fill(owner, el('p', { class: 'muted' }, 'Loading…'));
    drawCard(owner, (b) => ownerPanel(b, asn, () => drawCard(networks, (n) => ownerNetworks(n, openOwner))));
    owner.scrollIntoView?.({ block: 'nearest' });
  };
  const go = el('button', { type: 'button', class: 'ghost', 'data-role': 'open-owner', onclick: () => openOwner(asnInput.value.trim().replace(/^as/i, '')) }, 'Open');
  fill(box, browse, el('div', { class: 'row' }, asnInput, go), owner, networks, failing, unsub);
  const stop = renderBrowse(browse, openOwner);
  for (const [card, draw] of [[networks, (b) => ownerNetworks(b, openOwner)], [failing, failingDesks], [unsub, unsubscribed]]) {
    fill(card, el('p', { class: 'muted' }, 'Loading…'));
    drawCard(card, draw);
  }
  return stop;
}

// ---- the page ----

const TABS = [['log', 'Reports', renderLog], ['replies', 'Replies', renderReplies], ['networks', 'Networks', renderNetworks]];

function render(main, ctx) {
  if (!isAdmin()) {
    fill(main, el('h1', {}, 'Reports'), el('p', { class: 'muted' }, 'The owner-report desk is for administrators.'));
    return null;
  }
  if (ctx.rest[0]) return renderReport(main, ctx.rest[0]);
  const current = TABS.find(([name]) => name === ctx.tab) || TABS[0];
  const body = el('div', { class: 'tab-body' });
  fill(main, el('h1', {}, 'Reports'),
    el('nav', { class: 'tabs', 'aria-label': 'Tabs' }, TABS.map(([name, title]) =>
      el('a', { href: `#${name}`, class: name === current[0] ? 'active' : null, 'aria-current': name === current[0] ? 'page' : null }, title))),
    body);
  return current[2](body);
}

page('reports', { title: 'Reports', render });

// ---- the settings tab ----

const SECURITY = [['', 'unset'], ['tls', 'tls'], ['starttls', 'starttls'], ['none', 'none']];
const IMAP_SECURITY = [['', 'unset'], ['tls', 'tls'], ['starttls', 'starttls']];
const timeOf = (t) => (t && !isZeroTime(t) ? fmtTime(t) : '—');
const nameList = (text) => String(text || '').split(',').map((x) => x.trim()).filter(Boolean);
const asNumber = (text) => (/^-?\d+$/.test(String(text).trim()) ? Number(text) : text);

function deskFacts(o) {
  return facts([
    ['Sender', o.wired ? `running${o.considered !== undefined ? `, past ban ${fmtNumber(o.considered)}` : ''}` : 'not running in this controller'],
    ['Mail', o.mail_configured ? `set up, from ${shown(o.from) || '—'}` : 'not set up: an SMTP relay and a From under General → Mail'],
    ['Sent', `${fmtNumber(o.sent_today)} today · ${fmtNumber(o.sent_total)} in all`],
    ['Networks', `${fmtNumber(o.networks_on)} always reported · ${fmtNumber(o.networks_off)} never`],
    o.replies ? ['Replies', `${fmtNumber(o.replies.total)} · ${fmtNumber(o.replies.to_read)} to read`] : null,
    o.rdap_paused_until ? ['RDAP', `paused until ${fmtTime(o.rdap_paused_until)}`] : null,
  ]);
}

async function abuseReports(box, again) {
  const o = await api('GET', '/v1/owner-reports');
  const patch = (body) => api('PATCH', '/v1/owner-reports', body);
  const pick = (changed, map) => {
    const body = {};
    for (const [k, v] of Object.entries(changed)) body[k] = map?.[k] ? map[k](v) : v;
    return patch(body);
  };
  const numbers = { daily_limit: asNumber, per_network: asNumber, lines: asNumber };
  const lists = { rules_only: nameList, rules_except: nameList };
  const a = o.account || {};
  const b = o.bounces || {};
  const g = o.registries || {};
  const eff = o.reporter_effective || {};

  const settings = el('section', { class: 'card', id: 'desk-settings' }, el('h2', {}, 'Reports'), deskFacts(o),
    settingsForm('owner-reports', [
      { key: 'enabled', label: 'Mail reports to the networks’ abuse desks', kind: 'check', value: o.enabled },
      { key: 'default', label: 'Also networks without a setting of their own', kind: 'check', value: o.default },
      { key: 'subnets', label: 'Report blocked subnets too', kind: 'check', value: o.subnets },
      { key: 'format', label: 'Format', kind: 'select', value: o.format === 'text' ? 'text' : 'xarf', options: FORMATS },
      { key: 'daily_limit', label: 'Reports a day in all (0: 200)', value: o.daily_limit },
      { key: 'per_network', label: 'A day to one network (0: 20)', value: o.per_network },
      { key: 'lines', label: 'Log lines quoted (0: 3)', value: o.lines },
      { key: 'copy_to', label: 'Blind copy to', value: o.copy_to, hint: 'abuse-copies@example.org' },
      { key: 'delay', label: `Wait after a ban (in force: ${shown(o.delay_effective)})`, value: o.delay, hint: '15s' },
      { key: 'rules_only', label: 'Only these rules (a, b)', value: (o.rules?.only || []).join(', ') },
      { key: 'rules_except', label: 'Not these rules (a, b)', value: (o.rules?.except || []).join(', ') },
    ], (changed) => pick(changed, { ...numbers, ...lists }), again));

  const signer = el('section', { class: 'card', id: 'desk-signer' }, el('h2', {}, 'Who signs the reports'),
    el('p', { class: o.reporter_complete ? 'muted' : 'warn', 'data-role': 'effective' },
      `In force: ${shown(eff.org) || '—'} <${shown(eff.contact) || '—'}> ${shown(eff.domain) || '—'}`,
      o.reporter_complete ? '' : ' — incomplete: reports cannot be signed'),
    settingsForm('reporter', [
      { key: 'org', label: 'Organisation', value: o.reporter?.org },
      { key: 'contact', label: 'Abuse contact', value: o.reporter?.contact, hint: 'abuse@example.org' },
      { key: 'domain', label: 'Domain', value: o.reporter?.domain, hint: 'example.org' },
    ], (changed) => {
      const r = {};
      for (const k of ['org', 'contact', 'domain']) r[k] = k in changed ? changed[k] : (o.reporter?.[k] || '');
      return patch({ reporter: r });
    }, again));

  // The account is sent whole; a password left empty keeps the stored one.
  const ACCOUNT = ['smtp', 'user', 'password', 'security', 'imap', 'imap_user', 'imap_password', 'imap_security'];
  const account = el('section', { class: 'card', id: 'desk-account' }, el('h2', {}, 'The reports’ own mail account'),
    el('p', { class: 'muted' }, a.own ? 'Reports go out through this account.' : 'Reports go out through the account under General → Mail.'),
    settingsForm('account', [
      { key: 'own', label: 'An account of their own', kind: 'check', value: a.own },
      { key: 'smtp', label: 'SMTP server', value: a.smtp },
      { key: 'user', label: 'SMTP user', value: a.user },
      { key: 'password', label: 'SMTP password', kind: 'secret', isSet: a.password_set, keepOnly: true },
      { key: 'security', label: 'Security', kind: 'select', value: a.security, options: SECURITY },
      { key: 'imap', label: 'IMAP server', value: a.imap },
      { key: 'imap_user', label: 'IMAP user', value: a.imap_user },
      { key: 'imap_password', label: 'IMAP password', kind: 'secret', isSet: a.imap_password_set, keepOnly: true },
      { key: 'imap_security', label: 'IMAP security', kind: 'select', value: a.imap_security, options: IMAP_SECURITY },
    ], (changed) => {
      const own = 'own' in changed ? changed.own : Boolean(a.own);
      if (!own) return patch({ account: { own: false } });
      const acc = { own: true };
      for (const k of ACCOUNT) acc[k] = k in changed ? changed[k] : (k.endsWith('password') ? '' : (a[k] || ''));
      return patch({ account: acc });
    }, again));

  // Each text shows the built-in one when none is written; sent back
  // unchanged, the server stores it empty again.
  const TEXTS = [['subject', 'Subject', o.subject, o.default_subject, 1], ['template', 'Text', o.template, o.default_template, 14],
    ['subnet_subject', 'Subject on subnets', o.subnet_subject, o.default_subnet_subject, 1], ['subnet_template', 'Text on subnets', o.subnet_template, o.default_subnet_template, 10]];
  // The preview renders what the fields hold now, saved or not.
  const preview = el('div', { class: 'preview', 'data-role': 'preview' });
  const previewButton = el('button', { type: 'button', class: 'ghost', 'data-role': 'preview-report', onclick: () => showPreview(preview,
    texts.querySelector('textarea[name="template"]').value, texts.querySelector('textarea[name="subject"]').value) }, 'Preview the report');
  const texts = el('section', { class: 'card', id: 'desk-texts' }, el('h2', {}, 'Texts'),
    el('ul', { class: 'muted', 'data-role': 'texts' }, TEXTS.map(([k, label, own]) => el('li', { 'data-text': k }, `${label}: ${own ? 'your own' : 'the built-in one'}`))),
    settingsForm('texts', TEXTS.map(([key, label, own, builtIn, rows]) => ({ key, label, kind: 'area', value: own || builtIn, rows })),
      (changed) => patch(changed), again),
    el('div', { class: 'row' }, TEXTS.filter(([, , own]) => own).map(([k, label, , builtIn]) => el('button', {
      type: 'button', class: 'ghost', 'data-role': `builtin-${k}`,
      onclick: () => {
        const area = texts.querySelector(`textarea[name="${k}"]`);
        if (area) area.value = builtIn;
      },
    }, `${label}: the built-in one`)), previewButton), preview);

  const action = (line, name, text, path, said, ask) => el('button', {
    type: 'button', class: 'ghost', 'data-role': name,
    onclick: async (e) => {
      if (ask && !(await confirmModal(text, ask, text))) return;
      e.target.disabled = true;
      const ok = await attempt(line, async () => toast(said(await api('POST', path))));
      e.target.disabled = false;
      if (ok) again();
    },
  }, text);
  const mailboxLine = errorLine();
  const registriesLine = errorLine();
  const mailbox = el('section', { class: 'card', id: 'desk-mailbox' }, el('h2', {}, 'Mailbox'),
    facts([
      ['Account', b.imap_configured ? 'an IMAP server and user are set' : 'no IMAP account'],
      ['Bounced reports', fmtNumber(b.bounced_total)],
      b.last_check !== undefined ? ['Last check', timeOf(b.last_check)] : null,
      b.last_error ? ['Last error', el('span', { class: 'error', 'data-role': 'mailbox-error' }, shown(b.last_error))] : null,
      b.found !== undefined ? ['Since start', `${fmtNumber(b.found)} bounces settled · ${fmtNumber(b.purged)} mails purged`] : null,
      b.last_purge ? ['Last purge', timeOf(b.last_purge)] : null,
    ]),
    settingsForm('mailbox', [
      { key: 'bounces', label: 'Read the mailbox', kind: 'check', value: b.read },
      { key: 'bounces_folder', label: 'Folder read', value: b.folder, hint: 'INBOX' },
      { key: 'keep_sent', label: 'Keep a copy of each report', kind: 'check', value: b.keep_sent },
      { key: 'sent_folder', label: 'Folder of the copies', value: b.sent_folder, hint: 'Sent' },
      { key: 'every', label: `Longest wait between passes (in force: ${shown(o.every_effective)})`, value: o.every, hint: '10m' },
      { key: 'purge', label: 'Delete mail older than (empty: never)', value: o.purge, hint: '30d' },
    ], (changed) => patch(changed), again),
    mailboxLine, el('div', { class: 'row' },
      action(mailboxLine, 'check', 'Check now', '/v1/owner-reports/bounces/check', (r) => `${fmtNumber(r.matched)} matched · ${fmtNumber(r.bounces)} bounces · ${fmtNumber(r.replies)} replies`),
      action(mailboxLine, 'purge', 'Purge now', '/v1/owner-reports/purge', (r) => `${fmtNumber(r.purged)} mails deleted`, 'Delete the mail older than the purge age now?')));

  const sources = Object.values(g.sources || {});
  const registries = el('section', { class: 'card', id: 'desk-registries' }, el('h2', {}, 'Registries'),
    facts([
      ['Index', g.wired ? `${g.loaded ? 'open' : 'not built yet'}${g.building ? ', building' : ''}` : 'not kept by this controller'],
      ['Registries', (g.names || []).join(', ') || '—'],
      g.last_run !== undefined ? ['Last build', timeOf(g.last_run)] : null,
      g.last_error ? ['Last error', el('span', { class: 'error' }, shown(g.last_error))] : null,
    ]),
    sources.length ? table(['Registry', 'Blocks', 'Built', 'Error'], sources.map((x) => el('tr', { 'data-source': x.name },
      el('td', {}, shown(x.name)), el('td', {}, fmtNumber(x.blocks)), el('td', {}, timeOf(x.built_at)), el('td', {}, shown(x.error || ''))))) : null,
    settingsForm('registries', [
      { key: 'registries', label: 'Keep a local index of the registries', kind: 'check', value: g.enabled },
      { key: 'registries_every', label: `Rebuilt when older than (in force: ${shown(g.every_effective)})`, value: g.every, hint: '7d' },
    ], (changed) => patch(changed), again),
    registriesLine, el('div', { class: 'row' }, action(registriesLine, 'rebuild', 'Rebuild now', '/v1/owner-reports/registries/refresh', () => 'Build started')));

  fill(box, settings, signer, account, texts, mailbox, registries);
}

tab('settings', 'reports', { title: 'Abuse reports', render: tabOf(abuseReports), adminOnly: true });
