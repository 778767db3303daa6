// The one dialog primitive: closed by its button, Escape or a click outside,
// after which focus goes back to where it was. While it is open, the
// keyboard stays inside it.
import { el } from './core.js';

const open = [];
const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

function focusables(box) {
  return Array.from(box.querySelectorAll(FOCUSABLE)).filter((n) => !n.hidden && n.getClientRects().length);
}

function onKey(e) {
  if (!open.length) return;
  const box = open[open.length - 1].box;
  if (e.key === 'Escape') {
    e.preventDefault();
    open[open.length - 1].close();
    return;
  }
  if (e.key !== 'Tab') return;
  const all = focusables(box);
  if (!all.length) {
    e.preventDefault();
    box.focus();
    return;
  }
  const first = all[0];
  const last = all[all.length - 1];
  const at = document.activeElement;
  if (e.shiftKey && (at === first || !box.contains(at))) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (at === last || !box.contains(at))) {
    e.preventDefault();
    first.focus();
  }
}

// Focus that lands outside the top dialog (a click on the page behind, a
// script) is brought back.
function onFocusIn(e) {
  if (!open.length) return;
  const box = open[open.length - 1].box;
  if (!box.contains(e.target)) (focusables(box)[0] || box).focus();
}

// The pieces of a dialog's form: a labelled input, and an error line shown
// with a text and hidden without one.
export function field(label, input) {
  return el('label', { class: 'field' }, el('span', {}, label), input);
}

export function errorLine() {
  return el('p', { class: 'error', role: 'alert', hidden: true });
}

export function show(line, text) {
  line.textContent = text || '';
  line.hidden = !text;
}

// Runs fn, showing its error in line; resolves to false on failure so a
// dialog stays open.
export async function attempt(line, fn) {
  show(line, '');
  try {
    await fn();
    return true;
  } catch (e) {
    show(line, e.message);
    return false;
  }
}

// modal({title, body: [nodes], actions: [{text, primary, onclick}]}) → {close, box}
// An action's onclick may return false to keep the dialog open, or a promise.
export function modal({ title, body = [], actions = [], wide = false, onClose } = {}) {
  const before = document.activeElement;
  const holder = document.getElementById('modals') || document.body;
  let closed = false;
  const handle = {
    close() {
      if (closed) return;
      closed = true;
      backdrop.remove();
      open.splice(open.indexOf(handle), 1);
      if (!open.length) {
        document.removeEventListener('keydown', onKey);
        document.removeEventListener('focusin', onFocusIn);
      }
      if (onClose) onClose();
      if (before && typeof before.focus === 'function' && document.contains(before)) before.focus();
    },
  };
  const buttons = actions.map((a) =>
    el('button', {
      type: 'button',
      class: a.primary ? 'primary' : a.danger ? 'danger' : 'ghost',
      onclick: async (e) => {
        const btn = e.currentTarget;
        btn.disabled = true;
        try {
          const keep = a.onclick ? await a.onclick(handle) : undefined;
          if (keep !== false) handle.close();
        } finally {
          btn.disabled = false;
        }
      },
    }, a.text),
  );
  const close = el('button', { type: 'button', class: 'ghost close', 'aria-label': 'Close', onclick: () => handle.close() }, '×');
  const box = el('div', { class: `modal${wide ? ' wide' : ''}`, role: 'dialog', 'aria-modal': 'true', 'aria-label': title, tabindex: '-1' },
    el('div', { class: 'modal-head' }, el('h2', {}, title), close),
    el('div', { class: 'modal-body' }, body),
    buttons.length ? el('div', { class: 'modal-actions' }, buttons) : null);
  const backdrop = el('div', { class: 'backdrop', onmousedown: (e) => {
    // No default action: it would move focus to the page after ours returned.
    if (e.target === backdrop) {
      e.preventDefault();
      handle.close();
    }
  } }, box);
  handle.box = box;
  holder.append(backdrop);
  if (!open.length) {
    document.addEventListener('keydown', onKey);
    document.addEventListener('focusin', onFocusIn);
  }
  open.push(handle);
  (box.querySelector('input, select, textarea') || box).focus();
  return handle;
}

// A yes/no question; resolves to true when confirmed.
export function confirmModal(title, text, yes = 'Confirm', danger = false) {
  return new Promise((resolve) => {
    let answer = false;
    modal({
      title,
      body: [el('p', {}, text)],
      actions: [
        { text: 'Cancel' },
        { text: yes, primary: !danger, danger, onclick: () => { answer = true; } },
      ],
      onClose: () => resolve(answer),
    });
  });
}
