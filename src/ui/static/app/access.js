// Settings → Access: people, clients (tenants) with their permissions and
// servers, and API tokens.
import { el, fill, fmtAgo, fmtTime, isZeroTime, roleWord, shown, toast } from './core.js';
import { api } from './api.js';
import { attempt, confirmModal, errorLine, field, modal } from './modals.js';
import { table } from './bits.js';
import { tab } from './router.js';

// The role of an account or token in the one set of words: admin, or owner
// of a client.
function roleOf(role, owner) {
  return owner ? `owner of ${shown(owner)}` : roleWord(role);
}

// A secret shown this once, with a copy button.
function secretBox(label, value) {
  const input = el('input', { readonly: true, value, class: 'secret', 'aria-label': label });
  return el('div', { class: 'secret-box' },
    el('p', {}, `${label} — shown this once; keep it now.`),
    el('div', { class: 'row' }, input,
      el('button', { type: 'button', class: 'ghost', onclick: () => navigator.clipboard?.writeText(value).then(() => toast('Copied.')) }, 'Copy')));
}

// ---------------------------------------------------------------- people

function newPersonDialog(owners, reload) {
  const name = el('input', { name: 'name', autocomplete: 'off' });
  const password = el('input', { name: 'password', type: 'password', autocomplete: 'new-password' });
  const email = el('input', { name: 'email', type: 'email' });
  const owner = el('select', { name: 'owner' }, el('option', { value: '' }, 'admin'), owners.map((o) => el('option', { value: o.name }, `owner of ${shown(o.name)}`)));
  const err = errorLine();
  modal({
    title: 'New person',
    body: [field('Name', name), field('Password (12 characters or more)', password), field('E-mail', email), field('Role', owner), err],
    actions: [
      { text: 'Cancel' },
      {
        text: 'Create',
        primary: true,
        onclick: () => attempt(err, async () => {
          const body = { name: name.value, password: password.value };
          if (email.value.trim()) body.email = email.value.trim();
          if (owner.value) body.owner = owner.value;
          await api('POST', '/v1/accounts', body);
          toast(`${body.name} created.`);
          reload();
        }),
      },
    ],
  });
}

function personDialog(account, reload) {
  const path = `/v1/accounts/${encodeURIComponent(account.Name)}`;
  const email = el('input', { name: 'email', type: 'email', value: account.Email || '' });
  const password = el('input', { name: 'password', type: 'password', autocomplete: 'new-password' });
  const err = errorLine();
  const codeArea = el('div', {});
  const codeButtons = () => fill(codeArea,
    account.TOTP
      ? el('button', { type: 'button', class: 'ghost', onclick: () => attempt(err, async () => {
        await api('DELETE', `${path}/totp`);
        account.TOTP = false;
        codeButtons();
        reload();
      }) }, 'Turn one-time codes off')
      : el('button', { type: 'button', class: 'ghost', onclick: () => attempt(err, async () => {
        const res = await api('POST', `${path}/totp`);
        account.TOTP = true;
        fill(codeArea, secretBox('The one-time-code secret', res.secret), secretBox('Or this address for an authenticator app', res.uri));
        reload();
      }) }, 'Turn one-time codes on'));
  codeButtons();
  const actions = [
    { text: 'Close' },
    account.Disabled
      ? { text: 'Remove', danger: true, onclick: async () => {
        if (!(await confirmModal('Remove', `Remove ${shown(account.Name)} for good? The audit trail keeps its history.`, 'Remove', true))) return false;
        return attempt(err, async () => {
          await api('DELETE', `${path}?purge=1`);
          reload();
        });
      } }
      : { text: 'Disable', danger: true, onclick: async () => {
        if (!(await confirmModal('Disable', `Disable ${shown(account.Name)}? Its sessions end now, and no route enables it again.`, 'Disable', true))) return false;
        return attempt(err, async () => {
          await api('DELETE', path);
          reload();
        });
      } },
    {
      text: 'Save',
      primary: true,
      onclick: () => attempt(err, async () => {
        if (email.value.trim() !== (account.Email || '')) await api('PATCH', path, { email: email.value.trim() });
        if (password.value) await api('POST', `${path}/password`, { password: password.value });
        reload();
      }),
    },
  ];
  modal({
    title: shown(account.Name),
    body: [
      el('dl', { class: 'facts' },
        el('dt', {}, 'Role'), el('dd', {}, roleOf(account.Role, account.Owner)),
        el('dt', {}, 'Created'), el('dd', {}, `${fmtTime(account.CreatedAt)} by ${shown(account.CreatedBy) || '—'}`),
        el('dt', {}, 'Last sign-in'), el('dd', {}, isZeroTime(account.LastLogin) ? 'never' : fmtAgo(account.LastLogin)),
        el('dt', {}, 'State'), el('dd', {}, account.Disabled ? 'disabled' : 'enabled')),
      account.Disabled ? null : [field('E-mail', email), field('New password', password), codeArea],
      err,
    ],
    actions: account.Disabled ? actions.filter((a) => a.text !== 'Save') : actions,
  });
}

async function people(box, owners) {
  const reload = () => people(box, owners);
  let accounts;
  try {
    accounts = await api('GET', '/v1/accounts');
  } catch (e) {
    fill(box, el('p', { class: 'error' }, e.message));
    return;
  }
  const rows = (accounts || []).map((a) => el('tr', { class: a.Disabled ? 'muted' : null },
    el('td', {}, el('button', { type: 'button', class: 'link', onclick: () => personDialog(a, reload) }, shown(a.Name))),
    el('td', {}, roleOf(a.Role, a.Owner)),
    el('td', {}, shown(a.Email) || '—'),
    el('td', {}, a.TOTP ? 'on' : 'off'),
    el('td', {}, isZeroTime(a.LastLogin) ? 'never' : fmtAgo(a.LastLogin)),
    el('td', {}, a.Disabled ? 'disabled' : '')));
  fill(box,
    el('div', { class: 'section-head' }, el('h2', {}, 'People'),
      el('button', { type: 'button', onclick: () => newPersonDialog(owners, reload) }, 'New person')),
    table(['Name', 'Role', 'E-mail', 'One-time codes', 'Last sign-in', ''], rows, 'Nobody yet.'));
}

// --------------------------------------------------------------- clients

function permissionPicker(areas, held) {
  const selects = areas.map((a) => {
    const s = el('select', { name: a.area, 'aria-label': a.area },
      el('option', { value: '' }, 'none'),
      a.levels.map((l) => el('option', { value: l, selected: held?.[a.area] === l }, l)));
    return [a.area, s];
  });
  return {
    nodes: el('div', { class: 'grid2' }, selects.map(([area, s]) => field(area, s))),
    value: () => Object.fromEntries(selects.filter(([, s]) => s.value).map(([area, s]) => [area, s.value])),
  };
}

function clientDialog(owner, areas, reload) {
  const isNew = !owner;
  const name = el('input', { name: 'name', autocomplete: 'off' });
  const note = el('input', { name: 'note', value: owner?.note || '' });
  const picker = permissionPicker(areas, owner?.permissions);
  const machine = el('input', { name: 'machine', placeholder: 'host name', autocomplete: 'off' });
  const servers = el('ul', { class: 'chips' });
  const err = errorLine();
  const path = owner ? `/v1/owners/${encodeURIComponent(owner.name)}` : '';
  const drawServers = (o) => fill(servers, (o.resources || []).map((r) => el('li', {}, shown(r.value),
    el('button', { type: 'button', class: 'ghost', 'aria-label': `take ${shown(r.value)} back`, onclick: () => attempt(err, async () => {
      const next = await api('DELETE', `${path}/resources`, { kind: r.kind, value: r.value });
      drawServers(next);
      reload();
    }) }, '×'))));
  if (owner) drawServers(owner);
  const actions = [{ text: 'Close' }];
  if (owner) {
    actions.push({ text: 'Delete', danger: true, onclick: async () => {
      if (!(await confirmModal('Delete', `Delete the client ${shown(owner.name)}?`, 'Delete', true))) return false;
      return attempt(err, async () => {
        await api('DELETE', path);
        reload();
      });
    } });
  }
  actions.push({
    text: isNew ? 'Create' : 'Save',
    primary: true,
    onclick: () => attempt(err, async () => {
      if (isNew) await api('POST', '/v1/owners', { name: name.value.trim(), note: note.value, permissions: picker.value() });
      else await api('PATCH', path, { note: note.value, permissions: picker.value() });
      reload();
    }),
  });
  modal({
    title: isNew ? 'New client' : `Client ${shown(owner.name)}`,
    wide: true,
    body: [
      isNew ? field('Name', name) : null,
      field('Note', note),
      el('h3', {}, 'Permissions'),
      picker.nodes,
      owner ? [
        el('h3', {}, 'Servers'),
        servers,
        el('div', { class: 'row' }, machine, el('button', { type: 'button', class: 'ghost', onclick: () => attempt(err, async () => {
          const next = await api('POST', `${path}/resources`, { kind: 'machine', value: machine.value.trim() });
          machine.value = '';
          drawServers(next);
          reload();
        }) }, 'Give')),
      ] : null,
      err,
    ],
    actions,
  });
}

async function clients(box, owners, areas, reloadAll) {
  const rows = owners.map((o) => el('tr', {},
    el('td', {}, el('button', { type: 'button', class: 'link', onclick: () => clientDialog(o, areas, reloadAll) }, shown(o.name))),
    el('td', {}, Object.entries(o.permissions || {}).map(([a, l]) => `${a}: ${l}`).join(', ') || 'none'),
    el('td', {}, (o.resources || []).map((r) => shown(r.value)).join(', ') || '—'),
    el('td', {}, shown(o.note))));
  fill(box,
    el('div', { class: 'section-head' }, el('h2', {}, 'Clients'),
      el('button', { type: 'button', onclick: () => clientDialog(null, areas, reloadAll) }, 'New client')),
    table(['Name', 'Permissions', 'Servers', 'Note'], rows, 'No clients.'));
}

// ---------------------------------------------------------------- tokens

function newTokenDialog(owners, reload) {
  const name = el('input', { name: 'name', autocomplete: 'off' });
  const expires = el('input', { name: 'expires', placeholder: 'for example 30d (empty: never)' });
  const owner = el('select', { name: 'owner' }, el('option', { value: '' }, 'admin'), owners.map((o) => el('option', { value: o.name }, `owner of ${shown(o.name)}`)));
  const err = errorLine();
  const result = el('div', {});
  const handle = modal({
    title: 'New API token',
    body: [field('Name', name), field('Lives', expires), field('Role', owner), err, result],
    actions: [
      { text: 'Close' },
      {
        text: 'Create',
        primary: true,
        onclick: async () => {
          await attempt(err, async () => {
            const body = { name: name.value };
            if (expires.value.trim()) body.expires = expires.value.trim();
            if (owner.value) body.owner = owner.value;
            const res = await api('POST', '/v1/tokens', body);
            fill(result, secretBox(`The token ${res.name}`, res.token));
            reload();
          });
          return false;
        },
      },
    ],
  });
  return handle;
}

async function tokens(box, owners) {
  const reload = () => tokens(box, owners);
  let list;
  try {
    list = await api('GET', '/v1/tokens');
  } catch (e) {
    fill(box, el('p', { class: 'error' }, e.message));
    return;
  }
  const rows = (list || []).map((t) => {
    const path = `/v1/tokens/${encodeURIComponent(t.Name)}`;
    return el('tr', { class: t.Revoked ? 'muted' : null },
      el('td', {}, shown(t.Name)),
      el('td', {}, roleOf(t.Role, t.Owner)),
      el('td', {}, `${fmtTime(t.CreatedAt)} by ${shown(t.CreatedBy) || '—'}`),
      el('td', {}, isZeroTime(t.ExpiresAt) ? 'never' : fmtTime(t.ExpiresAt)),
      el('td', {}, isZeroTime(t.LastUsed) ? 'never' : fmtAgo(t.LastUsed)),
      el('td', {}, t.Revoked
        ? el('button', { type: 'button', class: 'ghost', onclick: async () => {
          if (!(await confirmModal('Delete', `Delete the token ${shown(t.Name)}?`, 'Delete', true))) return;
          try {
            await api('DELETE', `${path}?purge=1`);
          } catch (e) {
            toast(e.message, 'error');
          }
          reload();
        } }, 'Delete')
        : el('button', { type: 'button', class: 'ghost', onclick: async () => {
          if (!(await confirmModal('Revoke', `Revoke the token ${shown(t.Name)}? Scripts using it stop at once.`, 'Revoke', true))) return;
          try {
            await api('DELETE', path);
          } catch (e) {
            toast(e.message, 'error');
          }
          reload();
        } }, 'Revoke')));
  });
  fill(box,
    el('div', { class: 'section-head' }, el('h2', {}, 'API tokens'),
      el('button', { type: 'button', onclick: () => newTokenDialog(owners, reload) }, 'New token')),
    table(['Name', 'Role', 'Created', 'Expires', 'Last used', ''], rows, 'No tokens.'));
}

// ------------------------------------------------------------------ page

async function render(container) {
  const peopleBox = el('section', { class: 'card', id: 'access-people' }, el('p', { class: 'muted' }, 'Loading…'));
  const clientsBox = el('section', { class: 'card', id: 'access-clients' });
  const tokensBox = el('section', { class: 'card', id: 'access-tokens' });
  fill(container, peopleBox, clientsBox, tokensBox);
  const load = async () => {
    let owners = [];
    let areas = [];
    try {
      [owners, areas] = await Promise.all([api('GET', '/v1/owners'), api('GET', '/v1/permissions')]);
    } catch (e) {
      fill(clientsBox, el('p', { class: 'error' }, e.message));
    }
    owners = owners || [];
    await Promise.all([people(peopleBox, owners), clients(clientsBox, owners, areas || [], load), tokens(tokensBox, owners)]);
  };
  load();
}

tab('settings', 'access', { title: 'Access', render, adminOnly: true });
