// Links and short labels around sanctions and reports: a report named by
// its MW tag (or its number while it has none), linking to its page, with
// its state in a few words.
import { el, fmtNumber, shown } from './core.js';

const path = (id) => `/reports/${encodeURIComponent(String(id))}`;

// The state of a report: its outcome, then the latest reply's kind and how
// many are still to read, when the row carries them.
export function reportState(r) {
  const parts = [];
  if (r.outcome) parts.push(r.outcome);
  if (r.reply?.kind) parts.push(`answered: ${r.reply.kind}`);
  else if (r.n) parts.push(`${fmtNumber(r.n)} in thread`);
  if (r.to_read) parts.push(`${fmtNumber(r.to_read)} to read`);
  return parts.join(' · ');
}

// A link to the report's page with its state beside it.
export function reportLink(r) {
  const state = reportState(r);
  return el('span', { class: 'report-ref' },
    el('a', { href: path(r.id), class: 'tag', 'data-role': 'report-link' }, r.tag ? shown(r.tag) : `#${r.id}`),
    state ? el('span', { class: `muted small state ${r.outcome || ''}`, 'data-role': 'report-state' }, ` ${state}`) : null);
}
