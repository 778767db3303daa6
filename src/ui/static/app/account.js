// The signed-in person's own dialog: name, e-mail, password and display
// preferences kept with the account (Sign out stands in the header).
import { DISPLAY_DEFAULTS, el, emit, roleWord, shown, state, toast } from './core.js';
import { api } from './api.js';
import { errorLine, field, modal, show } from './modals.js';
import { THEMES, applyAccent, setTheme } from './theme.js';

function identity(me) {
  return el('dl', { class: 'facts' },
    el('dt', {}, 'Name'), el('dd', {}, shown(me.name)),
    el('dt', {}, 'Role'), el('dd', {}, roleWord(me.role)),
    el('dt', {}, 'Signed in with'), el('dd', {}, me.kind === 'account' ? 'a password' : 'an API token'),
    me.owner ? [el('dt', {}, 'Client'), el('dd', {}, shown(me.owner))] : null,
    me.kind === 'account' ? [el('dt', {}, 'One-time codes'), el('dd', {}, me.totp ? 'on' : 'off')] : null,
    el('dt', {}, 'Your address'), el('dd', {}, me.address));
}

function profileForm(me) {
  const username = el('input', { name: 'username', value: me.name, autocomplete: 'username' });
  const email = el('input', { name: 'email', type: 'email', value: me.email || '', autocomplete: 'email' });
  const current = el('input', { name: 'current_password', type: 'password', autocomplete: 'current-password' });
  const password = el('input', { name: 'password', type: 'password', autocomplete: 'new-password' });
  const err = errorLine();
  const save = async () => {
    show(err, '');
    const body = {};
    if (username.value.trim() !== me.name) body.username = username.value.trim();
    if (email.value.trim() !== (me.email || '')) body.email = email.value.trim();
    if (password.value) {
      if (!current.value) {
        show(err, 'Give your current password to set a new one.');
        return false;
      }
      body.password = password.value;
      body.current_password = current.value;
    }
    if (!Object.keys(body).length) return true;
    try {
      const res = await api('PATCH', '/v1/me', body);
      state.me = { ...state.me, name: res.name, email: body.email ?? state.me.email };
      if (res.changed?.length) toast(`Saved: ${res.changed.join(', ')}.`);
      emit('me', state.me);
      return true;
    } catch (e) {
      show(err, e.message);
      return false;
    }
  };
  return {
    nodes: [
      el('h3', {}, 'You'),
      field('Name', username),
      field('E-mail', email),
      field('Current password', current),
      field('New password', password),
      err,
    ],
    save,
  };
}

function displayForm() {
  const d = { ...DISPLAY_DEFAULTS, ...state.display };
  const theme = el('select', { name: 'theme' }, THEMES.map((t) => el('option', { value: t, selected: t === state.theme }, t)));
  const tz = el('input', { name: 'tz', value: d.tz, placeholder: 'this browser’s', maxlength: '64' });
  const accent = el('select', { name: 'banAccent' },
    [['', 'red (default)'], ['blue', 'blue']].map(([v, t]) => el('option', { value: v, selected: v === d.banAccent }, t)),
    /^#/.test(d.banAccent) ? el('option', { value: d.banAccent, selected: true }, d.banAccent) : null);
  const feedEvery = el('input', { name: 'feedEvery', type: 'number', min: '1', max: '60', value: d.feedEvery });
  const feedRows = el('input', { name: 'feedRows', type: 'number', min: '10', max: '200', value: d.feedRows });
  const showRequests = el('input', { name: 'showRequests', type: 'checkbox', checked: Boolean(d.showRequests) });
  const rail = el('input', { name: 'rail', type: 'checkbox', checked: Boolean(d.rail) });
  const signature = el('textarea', { name: 'signature', rows: '3' }, state.signature || '');
  const err = errorLine();
  const save = async () => {
    show(err, '');
    const display = {
      tz: tz.value.trim(),
      banAccent: accent.value,
      feedEvery: Number(feedEvery.value),
      feedRows: Number(feedRows.value),
      showRequests: showRequests.checked,
      rail: rail.checked,
    };
    try {
      await api('PUT', '/v1/me/prefs', { signature: signature.value, display, theme: theme.value });
      Object.assign(state.display, display);
      state.signature = signature.value.replace(/\r\n/g, '\n').trim();
      applyAccent(display.banAccent);
      await setTheme(theme.value);
      emit('prefs', state);
      return true;
    } catch (e) {
      show(err, e.message);
      return false;
    }
  };
  return {
    nodes: [
      el('h3', {}, 'Display'),
      field('Theme', theme),
      field('Time zone', tz),
      field('Colour of bans', accent),
      field('Feed refresh (s)', feedEvery),
      field('Feed rows', feedRows),
      el('label', { class: 'check' }, showRequests, ' Show the requests behind each ban'),
      el('label', { class: 'check' }, rail, ' Show the side panel'),
      field('Signature under answers to abuse desks', signature),
      err,
    ],
    save,
  };
}

export function openAccount() {
  const me = state.me;
  if (!me) return;
  if (me.kind !== 'account') {
    modal({
      title: 'Account',
      body: [identity(me), el('p', { class: 'muted' }, 'An API token has no account to change — sign in as a person to keep settings.')],
      actions: [{ text: 'Close', primary: true }],
    });
    return;
  }
  const profile = profileForm(me);
  const display = displayForm();
  modal({
    title: 'Account',
    wide: true,
    body: [identity(me), el('div', { class: 'columns' }, el('div', {}, profile.nodes), el('div', {}, display.nodes))],
    actions: [
      { text: 'Cancel' },
      { text: 'Save', primary: true, onclick: async () => (await profile.save()) && (await display.save()) },
    ],
  });
}

document.getElementById('account-button')?.addEventListener('click', openAccount);
