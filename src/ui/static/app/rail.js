// The side panel of the home page: the servers and the rules in view, each
// with its count; a click narrows the feed to it.
import { el, fill, fmtNumber, state } from './core.js';
import { serverName } from './bits.js';

function list(title, items, name, onPick, current, label = (k) => k) {
  return el('section', { class: 'rail-list', 'data-list': name }, el('h3', {}, title),
    items.length
      ? el('ul', {}, items.map((f) => el('li', { class: f.key === current ? 'active' : null },
        el('button', { type: 'button', class: 'link', onclick: () => onPick(name, f.key === current ? '' : f.key) }, label(f.key)),
        el('span', { class: 'muted' }, fmtNumber(f.n)))))
      : el('p', { class: 'muted' }, 'None in view.'));
}

// Fills the panel from a facets answer; hidden when the preference says so.
export function showRail(facets, filter, onPick) {
  const rail = document.getElementById('rail');
  if (!rail) return;
  if (state.display.rail === false) {
    rail.hidden = true;
    return;
  }
  fill(rail,
    list('Servers', facets?.fields?.agent || [], 'agent', onPick, filter.agent, serverName),
    list('Rules', facets?.rules || [], 'rules', onPick, filter.rules));
  rail.hidden = false;
}

export function hideRail() {
  const rail = document.getElementById('rail');
  if (!rail) return;
  rail.replaceChildren();
  rail.hidden = true;
}
