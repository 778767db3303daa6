// The live control: every page's refresh runs through here, so one switch
// pauses and resumes them all. A page that refreshes registers with every();
// the control is shown only while one is registered.
import { el, fill, localPrefs, saveLocalPrefs } from './core.js';

export const CADENCES = [1, 2, 3, 5, 10, 30];
const AWAY = { slow: 'Away: slow', full: 'Away: full', pause: 'Away: pause' };

const tasks = new Set();
let timer = null;
let prefs = localPrefs();

function away() {
  return document.hidden || !document.hasFocus();
}

function period() {
  if (prefs.paused) return null;
  let s = CADENCES.includes(prefs.cadence) ? prefs.cadence : 5;
  if (away()) {
    if (prefs.whenAway === 'pause') return null;
    if (prefs.whenAway !== 'full') s *= 10;
  }
  return s * 1000;
}

async function tick() {
  timer = null;
  await Promise.allSettled([...tasks].map((t) => t.fn()));
  schedule();
}

function schedule() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  const holder = document.getElementById('live');
  if (holder) holder.hidden = !tasks.size;
  const ms = period();
  if (ms !== null && tasks.size) timer = setTimeout(tick, ms);
}

// Runs fn at the live cadence until the returned function is called (the
// router calls it when the page is left). fn is not run at once.
export function every(fn) {
  const task = { fn };
  tasks.add(task);
  schedule();
  return () => {
    tasks.delete(task);
    schedule();
  };
}

// Drops every task (the router does it on each page change).
export function clearAll() {
  tasks.clear();
  schedule();
}

export function paused() {
  return prefs.paused;
}

export function setPaused(p) {
  prefs = saveLocalPrefs({ paused: Boolean(p) });
  render();
  schedule();
}

function render() {
  const holder = document.getElementById('live');
  if (!holder) return;
  const toggle = el('button', {
    type: 'button',
    class: `ghost live-toggle${prefs.paused ? ' paused' : ''}`,
    'aria-pressed': prefs.paused ? 'true' : 'false',
    onclick: () => setPaused(!prefs.paused),
  }, prefs.paused ? 'Paused' : 'Live');
  const cadence = el('select', {
    'aria-label': 'Refresh every',
    onchange: (e) => {
      prefs = saveLocalPrefs({ cadence: Number(e.target.value) });
      schedule();
    },
  }, CADENCES.map((s) => el('option', { value: s, selected: s === prefs.cadence }, `${s} s`)));
  const whenAway = el('select', {
    'aria-label': 'While the window is away',
    onchange: (e) => {
      prefs = saveLocalPrefs({ whenAway: e.target.value });
      schedule();
    },
  }, Object.entries(AWAY).map(([k, v]) => el('option', { value: k, selected: k === prefs.whenAway }, v)));
  fill(holder, toggle, cadence, whenAway);
}

for (const ev of ['visibilitychange', 'focus', 'blur']) {
  (ev === 'visibilitychange' ? document : window).addEventListener(ev, () => {
    // Coming back: refresh now rather than at the end of a long away period.
    if (!away() && !prefs.paused && tasks.size) {
      if (timer !== null) clearTimeout(timer);
      tick();
      return;
    }
    schedule();
  });
}

render();
