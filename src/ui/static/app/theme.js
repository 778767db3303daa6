// Theme (system, dark, light), remembered with the account, and the colour
// bans are drawn in.
import { emit, localPrefs, on, saveLocalPrefs, state } from './core.js';
import { api } from './api.js';

const THEMES = ['system', 'dark', 'light'];
const LABEL = { system: 'Theme: system', dark: 'Theme: dark', light: 'Theme: light' };
// The header is narrow: a sign in the button, the words for readers and on hover.
const SIGN = { system: '◐', dark: '☾', light: '☀' };
const ACCENT_RE = /^#[0-9a-fA-F]{6}$/;

// The accent lives in a constructed style sheet, not a style attribute.
const accentSheet = typeof CSSStyleSheet === 'function' && 'replaceSync' in CSSStyleSheet.prototype ? new CSSStyleSheet() : null;
if (accentSheet) document.adoptedStyleSheets = [...document.adoptedStyleSheets, accentSheet];

export function applyTheme(theme) {
  const t = THEMES.includes(theme) ? theme : 'system';
  state.theme = t;
  if (t === 'system') delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = t;
  const button = document.getElementById('theme-button');
  if (button) {
    button.textContent = SIGN[t];
    button.setAttribute('aria-label', LABEL[t]);
    button.title = LABEL[t];
  }
  saveLocalPrefs({ theme: t });
}

export function applyAccent(accent) {
  const a = String(accent || '');
  document.documentElement.dataset.accent = a === 'blue' ? 'blue' : 'red';
  if (accentSheet) accentSheet.replaceSync(ACCENT_RE.test(a) ? `:root { --ban: ${a}; }` : '');
}

export async function setTheme(theme) {
  applyTheme(theme);
  emit('theme', theme);
  if (state.me?.kind === 'account') {
    try {
      await api('PUT', '/v1/me/prefs', { theme });
    } catch {
      // kept in this browser all the same
    }
  }
}

// Before the boot: this browser's last choice, so the page does not flash.
applyTheme(localPrefs().theme || 'system');

const button = document.getElementById('theme-button');
if (button) {
  button.addEventListener('click', () => {
    const next = THEMES[(THEMES.indexOf(state.theme) + 1) % THEMES.length];
    setTheme(next);
  });
}

on('prefs', () => {
  applyTheme(state.theme);
  applyAccent(state.display.banAccent);
});

export { THEMES };
