// Reply templates: the answers kept ready for the desks, shared by every
// account. A picker beside an editor inserts one as paragraphs of text;
// its manager lists, saves and deletes them.
import { el, fill, fmtTime, shown, toast } from './core.js';
import { api } from './api.js';
import { attempt, confirmModal, errorLine, field, modal } from './modals.js';

export async function listTemplates() {
  const a = await api('GET', '/v1/templates');
  return a.templates || [];
}

// The manager: every template with its edit and delete, and a form that
// saves a new one or the one being edited. changed() follows each save
// or deletion.
export function manageTemplates(changed) {
  const list = el('div', { 'data-role': 'template-list' });
  const name = el('input', { name: 'template-name', type: 'text', autocomplete: 'off', maxlength: '120' });
  const body = el('textarea', { name: 'template-body', rows: '8', 'aria-label': 'Text' });
  const line = errorLine();
  let editing = 0;
  const heading = el('h3', {}, 'New template');
  const reset = () => {
    editing = 0;
    name.value = '';
    body.value = '';
    heading.textContent = 'New template';
  };
  const draw = async () => {
    let all;
    try {
      all = await listTemplates();
    } catch (e) {
      fill(list, el('p', { class: 'error' }, e.message));
      return;
    }
    fill(list, all.length ? el('ul', { class: 'templates' }, all.map((t) => el('li', { 'data-template': t.id },
      el('strong', {}, shown(t.name)), ' ', el('span', { class: 'muted small' }, `${fmtTime(t.updated_at)}${t.updated_by ? ` by ${shown(t.updated_by)}` : ''}`),
      el('pre', { class: 'mail-text' }, t.body),
      el('button', { type: 'button', class: 'ghost', 'data-role': 'edit', onclick: () => {
        editing = t.id;
        name.value = t.name;
        body.value = t.body;
        heading.textContent = `Editing “${t.name}”`;
        name.focus();
      } }, 'Edit'),
      el('button', { type: 'button', class: 'ghost danger', 'data-role': 'delete', onclick: async () => {
        if (!(await confirmModal('Delete template', `Delete “${t.name}” for every account?`, 'Delete', true))) return;
        try {
          await api('DELETE', `/v1/templates/${encodeURIComponent(String(t.id))}`);
          if (editing === t.id) reset();
          toast('Deleted');
          draw();
          changed?.();
        } catch (e) {
          toast(e.message, 'error');
        }
      } }, 'Delete')))) : el('p', { class: 'muted' }, 'No template yet.'));
  };
  const handle = modal({
    title: 'Reply templates',
    wide: true,
    body: [list, heading, field('Name', name), field('Text', body), line],
    actions: [
      { text: 'New', onclick: () => { reset(); return false; } },
      {
        text: 'Save',
        primary: true,
        onclick: async () => {
          await attempt(line, async () => {
            const saved = await api('POST', '/v1/templates', { id: editing, name: name.value, body: body.value });
            toast(`Saved “${shown(saved.name)}”`);
            reset();
            await draw();
            changed?.();
          });
          return false;
        },
      },
    ],
  });
  draw();
  return handle;
}

// A picker of templates for editor (a mailEditor): choose one and insert it.
export function templatePicker(editor) {
  const select = el('select', { name: 'template', 'aria-label': 'Template' }, el('option', { value: '' }, 'Templates…'));
  const insert = el('button', { type: 'button', class: 'ghost', 'data-role': 'insert-template', disabled: true }, 'Insert');
  let all = [];
  const load = async () => {
    try {
      all = await listTemplates();
    } catch {
      all = [];
    }
    const chosen = select.value;
    fill(select, el('option', { value: '' }, all.length ? 'Templates…' : 'No template yet'),
      all.map((t) => el('option', { value: String(t.id), selected: String(t.id) === chosen }, shown(t.name))));
    insert.disabled = !select.value;
  };
  select.addEventListener('change', () => {
    insert.disabled = !select.value;
  });
  insert.addEventListener('click', () => {
    const t = all.find((x) => String(x.id) === select.value);
    if (t) editor.insert(t.body);
  });
  const manage = el('button', { type: 'button', class: 'ghost', 'data-role': 'manage-templates', onclick: () => manageTemplates(load) }, 'Manage…');
  load();
  return el('div', { class: 'row template-picker' }, select, insert, manage);
}
