// The block and exempt lists and the exemption sources: the lists with
// their state, one list in detail, lists created from the catalogue or by
// kind (previewed first), scopes changed with a dry run shown as before and
// after; the sources switched, scoped and refreshed. Owners see their own
// machines only and switch presets and sources on them.
import { el, fill, fmtNumber, fmtTime, isAdmin, isZeroTime, shown, toast } from './core.js';
import { api } from './api.js';
import { page, navigate } from './router.js';
import { attempt, errorLine, field, modal, confirmModal } from './modals.js';
import { table } from './bits.js';
import { scopeText } from './check.js';

const KINDS = [
  ['prefixes', 'Fixed prefixes'],
  ['asn', 'A whole AS'],
  ['country', 'A country'],
  ['url', 'A published list (URL)'],
  ['offenders', 'Offending subnets'],
];

// Scope words as typed ("fleet, web1, pack:base, group:web, except:db1") to
// a scope body; empty text is nowhere (null).
export function scopeFromText(text) {
  const s = { fleet: false, agents: [], packs: [], groups: [], except: [] };
  let any = false;
  for (const raw of String(text || '').split(/[\s,]+/)) {
    const w = raw.trim();
    if (!w) continue;
    any = true;
    if (w.toLowerCase() === 'fleet') s.fleet = true;
    else if (w.startsWith('pack:')) s.packs.push(w.slice(5));
    else if (w.startsWith('group:')) s.groups.push(w.slice(6));
    else if (w.startsWith('except:')) s.except.push(w.slice(7));
    else s.agents.push(w);
  }
  return any ? s : null;
}

function scopeWords(scope) {
  if (!scope) return '';
  return [scope.fleet ? 'fleet' : null, ...(scope.agents || []), ...(scope.packs || []).map((p) => `pack:${p}`),
    ...(scope.groups || []).map((g) => `group:${g}`), ...(scope.except || []).map((e) => `except:${e}`)]
    .filter(Boolean).join(', ');
}

function stateOf(l) {
  if (l.pending) return el('span', { class: 'badge', 'data-role': 'pending' }, 'pending');
  if (l.error) return el('span', { class: 'error', 'data-role': 'error' }, shown(l.error));
  return el('span', { class: 'muted' }, 'ok');
}

function when(t) {
  return isZeroTime(t) || !t ? 'never' : fmtTime(t);
}

// Before and after of a dry run, side by side.
function changeView(change) {
  return el('div', { class: 'change', 'data-role': 'change' },
    el('p', { class: 'muted' }, shown(change.path)),
    el('div', { class: 'columns' },
      el('div', {}, el('h3', {}, 'Before'), el('pre', { 'data-role': 'before' }, change.before || '(no file)')),
      el('div', {}, el('h3', {}, 'After'), el('pre', { 'data-role': 'after' }, change.after || '(removed)'))));
}

// ---- the overview ----

function listRows(lists) {
  return lists.map((l) => el('tr', { 'data-list': l.name },
    el('td', {}, el('a', { href: `/lists/${encodeURIComponent(l.name)}` }, shown(l.name))),
    el('td', {}, l.kind),
    el('td', {}, shown(l.what)),
    el('td', { 'data-role': 'entries' }, fmtNumber(l.entries)),
    el('td', {}, stateOf(l)),
    el('td', {}, fmtNumber(l.orders)),
    el('td', {}, shown(scopeText(l.block))),
    el('td', {}, shown(scopeText(l.exempt))),
    el('td', {}, when(l.applied_at))));
}

function previewSummary(p) {
  const lines = [];
  if (p.kind === 'url') lines.push(`${fmtNumber(p.count)} entries fetched`);
  else if (p.kind === 'offenders') {
    lines.push(`${fmtNumber(p.count)} subnets over ${p.window}, ${fmtNumber(p.attackers)} attackers, ${fmtNumber(p.blocked_addresses)} addresses blocked`);
  } else {
    lines.push(`${fmtNumber(p.count)} prefixes: ${fmtNumber(p.addresses)} IPv4 addresses, ${fmtNumber(p.addresses6)} IPv6 /64s${p.label ? ` — ${p.label}` : ''}`);
  }
  const sample = (p.sample || []).slice(0, 50).map((s) => (typeof s === 'string' ? s : s.prefix));
  return el('div', { 'data-role': 'preview' }, el('p', {}, lines.join('')),
    sample.length ? el('pre', { class: 'sample' }, sample.join('\n')) : el('p', { class: 'muted' }, 'Nothing to show.'));
}

// The create dialog: the kind's fields, the preview first, then a dry run
// or the write.
function openCreate(onDone, preset = null) {
  const kind = el('select', { name: 'kind' }, KINDS.map(([k, t]) => el('option', { value: k }, t)));
  const name = el('input', { name: 'name', placeholder: 'derived when left empty' });
  const description = el('input', { name: 'description' });
  const value = el('textarea', { name: 'value', rows: 4, placeholder: 'one prefix a line' });
  const block = el('input', { name: 'block', value: 'fleet', placeholder: 'fleet, web1, group:web, except:db1' });
  const exempt = el('input', { name: 'exempt', placeholder: 'nowhere' });
  const result = el('div', { class: 'preview' });
  const line = errorLine();
  let previewed = false;
  const hints = { prefixes: 'one prefix a line', asn: 'AS number, e.g. 3215', country: 'country code, e.g. FR', url: 'https://…', offenders: 'addresses within a window, e.g. 3 30d' };
  kind.addEventListener('change', () => {
    value.placeholder = hints[kind.value];
    previewed = false;
  });
  value.addEventListener('input', () => { previewed = false; });
  if (preset) {
    kind.value = 'url';
    kind.disabled = true;
    value.value = preset.urls.join('\n');
    value.disabled = true;
    description.value = preset.description;
  }
  const body = () => {
    const b = {};
    if (name.value.trim()) b.name = name.value.trim();
    if (description.value.trim() || preset) b.description = description.value.trim();
    if (preset) b.preset = preset.name;
    const v = value.value.trim();
    if (!preset) {
      if (kind.value === 'prefixes') b.prefixes = v.split(/\s+/).filter(Boolean);
      if (kind.value === 'asn') b.asn = Number(v.replace(/^as/i, '')) || 0;
      if (kind.value === 'country') b.country = v;
      if (kind.value === 'url') b.urls = v.split(/\s+/).filter(Boolean);
      if (kind.value === 'offenders') {
        const [addresses, within] = v.split(/\s+/);
        b.offenders = { addresses: Number(addresses) || 1, ...(within ? { within } : {}) };
      }
    }
    const bs = scopeFromText(block.value);
    const es = scopeFromText(exempt.value);
    if (bs) b.block = bs;
    if (es) b.exempt = es;
    return b;
  };
  modal({
    title: preset ? `Add ${preset.name}` : 'New list',
    wide: true,
    body: [preset ? el('p', { class: 'muted' }, shown(preset.attribution)) : field('Kind', kind), field('Name', name),
      field('Description', description), preset ? null : field('What', value), field('Blocks on', block),
      field('Exempts on', exempt), result, line],
    actions: [
      { text: 'Cancel' },
      { text: 'Preview', onclick: () => attempt(line, async () => {
        fill(result, el('p', { class: 'muted' }, 'Previewing…'));
        const p = await api('POST', '/v1/lists/preview', body());
        fill(result, previewSummary(p));
        previewed = true;
      }).then(() => false) },
      { text: 'Dry run', onclick: () => attempt(line, async () => {
        fill(result, changeView(await api('POST', '/v1/lists?preview=1', body())));
      }).then(() => false) },
      { text: 'Create', primary: true, onclick: async () => {
        if (!previewed) {
          line.textContent = 'Preview the list first.';
          line.hidden = false;
          return false;
        }
        const done = await attempt(line, async () => {
          const made = await api('POST', '/v1/lists', body());
          toast(`List ${made.name} written`);
          onDone();
        });
        return done;
      } },
    ],
  });
}

function catalogueRows(rows, reload) {
  return rows.map((c) => {
    let action;
    if (isAdmin()) {
      action = c.list
        ? el('a', { href: `/lists/${encodeURIComponent(c.list)}` }, `in use: ${c.list}`)
        : el('button', { type: 'button', 'data-action': 'add', onclick: () => openCreate(reload, c) }, 'Add…');
    } else {
      const box = el('input', { type: 'checkbox', 'data-action': 'on-mine', checked: c.on_mine ? true : null });
      box.addEventListener('change', async () => {
        box.disabled = true;
        try {
          await api('POST', '/v1/lists/own', { preset: c.name, on: box.checked });
          toast(`${c.name} ${box.checked ? 'on' : 'off'} for your servers`);
          reload();
        } catch (e) {
          box.checked = !box.checked;
          toast(e.message, 'error');
        } finally {
          box.disabled = false;
        }
      });
      action = el('label', {}, box, ' on my servers');
    }
    return el('tr', { 'data-preset': c.name },
      el('td', {}, el('strong', {}, shown(c.name))),
      el('td', {}, shown(c.description), c.note ? el('div', { class: 'muted' }, shown(c.note)) : null,
        el('div', { class: 'muted' }, shown(c.attribution))),
      el('td', {}, c.refresh),
      el('td', {}, action));
  });
}

// ---- exemption sources ----

function sourceRows(sources, reload) {
  return sources.map((s) => {
    const cells = [el('td', {}, el('strong', {}, shown(s.name)), s.custom ? el('span', { class: 'badge' }, ' custom') : null,
      el('div', { class: 'muted' }, shown(s.note)))];
    if (isAdmin()) {
      const box = el('input', { type: 'checkbox', 'data-action': 'enable', checked: s.enabled ? true : null });
      box.addEventListener('change', async () => {
        box.disabled = true;
        try {
          await api('PATCH', '/v1/sources', box.checked ? { enable: [s.name] } : { disable: [s.name] });
          toast(`${s.name} ${box.checked ? 'enabled' : 'disabled'}`);
          reload();
        } catch (e) {
          box.checked = !box.checked;
          toast(e.message, 'error');
        } finally {
          box.disabled = false;
        }
      });
      cells.push(el('td', {}, box));
      const scope = el('input', { value: scopeWords(s.on), 'aria-label': `Where ${s.name} applies` });
      scope.addEventListener('change', async () => {
        try {
          await api('PATCH', '/v1/sources', { on: { [s.name]: scopeFromText(scope.value) } });
          toast(`${s.name} scope written`);
          reload();
        } catch (e) {
          toast(e.message, 'error');
        }
      });
      cells.push(el('td', {}, scope));
    } else {
      const mine = Object.values(s.mine || {});
      const box = el('input', { type: 'checkbox', 'data-action': 'source-mine', checked: mine.length && mine.every(Boolean) ? true : null, disabled: s.enabled ? null : true });
      box.addEventListener('change', async () => {
        box.disabled = true;
        try {
          await api('POST', '/v1/sources/own', { name: s.name, on: box.checked });
          reload();
        } catch (e) {
          box.checked = !box.checked;
          toast(e.message, 'error');
        } finally {
          box.disabled = false;
        }
      });
      cells.push(el('td', {}, el('label', {}, box, ' on my servers')), el('td', {}, shown(scopeText(s.on))));
    }
    cells.push(
      el('td', { 'data-role': 'refreshed' }, s.refreshed_at ? `${fmtTime(s.refreshed_at)}, ${fmtNumber(s.entries)} entries` : 'never'),
      el('td', { class: 'error', 'data-role': 'last-error' }, s.last_error ? shown(s.last_error) : ''));
    if (isAdmin()) {
      const again = el('button', { type: 'button', 'data-action': 'refresh', onclick: async () => {
        again.disabled = true;
        try {
          const [one] = await api('POST', `/v1/sources/${encodeURIComponent(s.name)}/refresh`);
          toast(one.error ? one.error : `${s.name}: ${one.entries || 0} entries`, one.error ? 'error' : 'info');
        } catch (e) {
          toast(e.body?.[0]?.error || e.message, 'error');
        } finally {
          again.disabled = false;
          reload();
        }
      } }, 'Refresh now');
      const actions = [again];
      if (s.custom) {
        actions.push(el('button', { type: 'button', class: 'danger', onclick: async () => {
          if (!(await confirmModal('Remove source', `Remove the custom source ${s.name}?`, 'Remove', true))) return;
          try {
            await api('DELETE', `/v1/sources/custom/${encodeURIComponent(s.name)}`);
            reload();
          } catch (e) {
            toast(e.message, 'error');
          }
        } }, 'Remove'));
      }
      cells.push(el('td', {}, actions));
    }
    return el('tr', { 'data-source': s.name }, cells);
  });
}

function openCustom(onDone) {
  const name = el('input', { name: 'name' });
  const url = el('input', { name: 'url', placeholder: 'https://…' });
  const format = el('select', { name: 'format' }, ['lines', 'cidr-lines', 'json-prefixes', 'ips-anywhere'].map((f) => el('option', { value: f }, f)));
  const note = el('input', { name: 'note' });
  const line = errorLine();
  modal({
    title: 'Custom exemption source',
    body: [field('Name', name), field('URL', url), field('Format', format), field('Note', note), line],
    actions: [{ text: 'Cancel' }, { text: 'Add', primary: true, onclick: () => attempt(line, async () => {
      await api('POST', '/v1/sources/custom', { name: name.value, url: url.value.trim(), format: format.value, note: note.value });
      onDone();
    }) }],
  });
}

function sourcesSection(holder, sources, reload) {
  const head = isAdmin() ? ['Source', 'Enabled', 'Applies on', 'Refreshed', 'Last error', ''] : ['Source', 'Mine', 'Applies on', 'Refreshed', 'Last error'];
  const parts = [el('h2', {}, 'Exemption sources')];
  if (isAdmin()) {
    const every = el('input', { name: 'refresh', placeholder: 'refresh interval, e.g. 24h', 'aria-label': 'Refresh interval' });
    every.addEventListener('change', async () => {
      try {
        await api('PATCH', '/v1/sources', { refresh: every.value.trim() });
        toast('Refresh interval written');
      } catch (e) {
        toast(e.message, 'error');
      }
    });
    parts.push(el('div', { class: 'actions' }, every,
      el('button', { type: 'button', 'data-action': 'custom', onclick: () => openCustom(reload) }, 'Custom source…')));
  }
  parts.push(table(head, sourceRows(sources, reload), 'No exemption source applies here.'));
  fill(holder, parts);
}

async function overview(main) {
  const listsBox = el('div', { 'data-role': 'lists' }, el('p', { class: 'muted' }, 'Loading…'));
  const catalogueBox = el('div', { 'data-role': 'catalogue' });
  const sourcesBox = el('div', { 'data-role': 'sources' });
  const reload = () => load();
  fill(main, el('h1', {}, 'Lists'),
    isAdmin() ? el('div', { class: 'actions' }, el('button', { type: 'button', class: 'primary', 'data-action': 'new', onclick: () => openCreate(reload) }, 'New list…')) : null,
    listsBox, el('h2', {}, 'Catalogue'), catalogueBox, sourcesBox);
  let live = true;
  async function load() {
    const [lists, catalogue, sources] = await Promise.allSettled([
      api('GET', '/v1/lists'), api('GET', '/v1/lists/catalogue'), api('GET', '/v1/sources')]);
    if (!live) return;
    if (lists.status === 'fulfilled') {
      fill(listsBox, table(['List', 'Kind', 'What', 'Entries', 'State', 'Orders', 'Blocks on', 'Exempts on', 'Applied'], listRows(lists.value), 'No lists.'));
    } else fill(listsBox, el('p', { class: 'error' }, lists.reason.message));
    if (catalogue.status === 'fulfilled') {
      fill(catalogueBox, table(['Preset', 'What', 'Refresh', ''], catalogueRows(catalogue.value, reload), 'The catalogue is empty.'));
    } else fill(catalogueBox, el('p', { class: 'error' }, catalogue.reason.message));
    // Not under the hands of someone typing a scope or an interval.
    const typing = sourcesBox.contains(document.activeElement) && document.activeElement.tagName === 'INPUT' && document.activeElement.type !== 'checkbox';
    if (sources.status === 'fulfilled') {
      if (!typing) sourcesSection(sourcesBox, sources.value, reload);
    } else fill(sourcesBox, el('p', { class: 'error' }, sources.reason.message));
  }
  await load();
  const timer = setInterval(() => { load().catch(() => {}); }, 5000);
  return () => {
    live = false;
    clearInterval(timer);
  };
}

// ---- one list ----

function partRows(parts) {
  return parts.map((p) => el('tr', {}, el('td', {}, el('code', {}, p.prefix)),
    el('td', {}, p.asn ? `AS${p.asn} ${shown(p.as_name || '')}` : ''), el('td', {}, fmtNumber(p.attackers)),
    el('td', {}, `${p.share}%`), el('td', {}, fmtTime(p.since)), el('td', {}, p.until ? fmtTime(p.until) : '')));
}

function openScopes(l, onDone) {
  const block = el('input', { name: 'block', value: scopeWords(l.block) });
  const exempt = el('input', { name: 'exempt', value: scopeWords(l.exempt) });
  const result = el('div');
  const line = errorLine();
  const path = `/v1/lists/${encodeURIComponent(l.name)}`;
  const body = () => ({ block: scopeFromText(block.value), exempt: scopeFromText(exempt.value) });
  modal({
    title: `Where ${l.name} applies`,
    wide: true,
    body: [field('Blocks on', block), field('Exempts on', exempt), result, line],
    actions: [
      { text: 'Cancel' },
      { text: 'Dry run', onclick: () => attempt(line, async () => { fill(result, changeView(await api('PATCH', `${path}?preview=1`, body()))); }).then(() => false) },
      { text: 'Write', primary: true, onclick: () => attempt(line, async () => { await api('PATCH', path, body()); onDone(); }) },
    ],
  });
}

async function detail(main, name) {
  const box = el('div', {}, el('p', { class: 'muted' }, 'Loading…'));
  fill(main, el('h1', {}, el('a', { href: '/lists' }, 'Lists'), ' › ', name), box);
  let live = true;
  const path = `/v1/lists/${encodeURIComponent(name)}`;
  async function load() {
    let d;
    try {
      d = await api('GET', path);
    } catch (e) {
      if (live) fill(box, el('p', { class: 'error' }, e.message));
      return;
    }
    if (!live) return;
    const l = d.list;
    const facts = [
      ['Kind', l.kind], ['What', l.what], ['Description', l.description], ['Entries', fmtNumber(l.entries)],
      ['State', stateOf(l)], ['Orders', fmtNumber(l.orders)], ['Blocks on', scopeText(l.block) || 'nowhere'],
      ['Exempts on', scopeText(l.exempt) || 'nowhere'], ['Applied', when(l.applied_at)], ['File', l.file],
    ];
    if (l.kind === 'url') facts.push(['URLs', (l.urls || []).join(' ')], ['Fetched', when(l.fetched_at)], ['Refresh', l.refresh], ['Attribution', l.attribution || '']);
    const actions = [];
    if (isAdmin()) {
      actions.push(el('button', { type: 'button', 'data-action': 'scopes', onclick: () => openScopes(l, load) }, 'Change scopes…'));
      if (l.kind === 'url') {
        actions.push(el('button', { type: 'button', 'data-action': 'fetch', onclick: async () => {
          try {
            const got = await api('POST', `${path}/refresh`);
            toast(got.changed ? 'Fetched: changed' : 'Fetched: unchanged');
          } catch (e) {
            toast(e.message, 'error');
          }
          load();
        } }, 'Fetch now'));
      }
      actions.push(el('button', { type: 'button', class: 'danger', 'data-action': 'delete', onclick: async () => {
        let change;
        try {
          change = await api('DELETE', `${path}?preview=1`);
        } catch (e) {
          toast(e.message, 'error');
          return;
        }
        modal({
          title: `Delete ${l.name}`,
          wide: true,
          body: [changeView(change)],
          actions: [{ text: 'Cancel' }, { text: 'Delete', danger: true, onclick: async () => {
            try {
              await api('DELETE', path);
              navigate('/lists');
            } catch (e) {
              toast(e.message, 'error');
              return false;
            }
          } }],
        });
      } }, 'Delete…'));
    }
    fill(box,
      el('dl', { class: 'facts' }, facts.map(([k, v]) => [el('dt', {}, k), el('dd', {}, typeof v === 'string' ? shown(v) : v)])),
      actions.length ? el('div', { class: 'actions' }, actions) : null,
      d.parts ? [el('h2', {}, 'Standing parts'), table(['Prefix', 'Network', 'Attackers', 'Share', 'Since', ''], partRows(d.parts), 'None.')] : null,
      d.past ? [el('h2', {}, 'Past parts'), table(['Prefix', 'Network', 'Attackers', 'Share', 'Since', 'Until'], partRows(d.past), 'None.')] : null,
      el('h2', {}, 'Entries'),
      d.entries_error ? el('p', { class: 'error', 'data-role': 'entries-error' }, shown(d.entries_error))
        : el('div', {}, el('p', { class: 'muted' }, `${fmtNumber(d.entry_count || 0)} entries${(d.entry_count || 0) > (d.entries || []).length ? `, the first ${(d.entries || []).length} shown` : ''}`),
          el('pre', { 'data-role': 'entries' }, (d.entries || []).join('\n'))));
  }
  await load();
  const timer = setInterval(() => { load().catch(() => {}); }, 5000);
  return () => {
    live = false;
    clearInterval(timer);
  };
}

function render(main, ctx) {
  let stop = null;
  let gone = false;
  const started = ctx.rest.length ? detail(main, ctx.rest.join('/')) : overview(main);
  started.then((fn) => {
    if (gone) fn();
    else stop = fn;
  }).catch((e) => fill(main, el('p', { class: 'error' }, String(e.message || e))));
  return () => {
    gone = true;
    if (stop) stop();
  };
}

page('lists', { title: 'Lists', render });
