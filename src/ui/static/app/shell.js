// The console page's header: the menu of narrow screens, Sign out, and what
// the header drops once the session has ended (by sign-out or behind the
// page's back).
import { $$, on, state } from './core.js';
import { signOut } from './login.js';
import { clearAll } from './refresh.js';

const top = document.getElementById('top');
const menuButton = document.getElementById('menu-button');

function setMenu(open) {
  if (!top || !menuButton) return;
  top.classList.toggle('open', open);
  menuButton.setAttribute('aria-expanded', open ? 'true' : 'false');
}

// Nothing of the signed-in header stays: no pages, no account, no live
// refresh, no notice about the caller.
function clearHeader() {
  clearAll();
  setMenu(false);
  state.me = null;
  for (const id of ['menu', 'menu-button', 'live', 'notice-exempt', 'notice-geo', 'notice-build']) {
    const node = document.getElementById(id);
    if (node) node.hidden = true;
  }
}

on('signed-out', clearHeader);
on('routed', () => setMenu(false));

document.getElementById('signout-button')?.addEventListener('click', async () => {
  await signOut();
  clearHeader();
});

menuButton?.addEventListener('click', () => setMenu(!top.classList.contains('open')));
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && top?.classList.contains('open')) {
    setMenu(false);
    menuButton.focus();
  }
});
document.addEventListener('click', (e) => {
  if (top?.classList.contains('open') && !top.contains(e.target)) setMenu(false);
});
for (const a of $$('#nav a')) a.addEventListener('click', () => setMenu(false));
