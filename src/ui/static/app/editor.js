// The mail editor of answers and forwards: a small rich-text box (bold,
// italic, lists, quotes, links) with a plain-text view. What it sends is
// built by walking its own nodes, every text escaped, so nothing typed or
// pasted is ever read back as markup; a paste goes in as plain text.
import { el, safeHref } from './core.js';
import { api } from './api.js';

const BLOCKS = new Set(['P', 'DIV', 'LI', 'BLOCKQUOTE', 'UL', 'OL', 'H1', 'H2', 'H3', 'PRE']);
const INLINE = { B: 'b', STRONG: 'b', I: 'i', EM: 'i', U: 'u' };

function escapeHTML(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

// The editor's content as simple HTML: paragraphs, breaks, b, i, u, lists,
// quotes and http(s) or mailto links; anything else keeps only its text.
export function htmlOf(root) {
  const walk = (node) => {
    if (node.nodeType === Node.TEXT_NODE) return escapeHTML(node.nodeValue);
    if (node.nodeType !== Node.ELEMENT_NODE) return '';
    const inner = Array.from(node.childNodes).map(walk).join('');
    switch (node.tagName) {
      case 'BR': return '<br>';
      case 'P': case 'DIV': return `<p>${inner}</p>`;
      case 'UL': case 'OL': case 'LI': case 'BLOCKQUOTE': {
        const t = node.tagName.toLowerCase();
        return `<${t}>${inner}</${t}>`;
      }
      case 'A': {
        const href = node.getAttribute('href') || '';
        const ok = href.startsWith('mailto:') || (safeHref(href) && !href.startsWith('/') && !href.startsWith('#'));
        return ok ? `<a href="${escapeHTML(href)}">${inner}</a>` : inner;
      }
      default: {
        const t = INLINE[node.tagName];
        return t ? `<${t}>${inner}</${t}>` : inner;
      }
    }
  };
  return Array.from(root.childNodes).map(walk).join('');
}

// The plain text of the editor's content: blocks on their own lines, list
// items with "- ", quoted lines with "> ", links followed by their address.
export function plainOf(root) {
  const lines = [];
  let line = '';
  const flush = () => {
    lines.push(line);
    line = '';
  };
  const walk = (node, prefix) => {
    if (node.nodeType === Node.TEXT_NODE) {
      line += node.nodeValue.replace(/\n/g, ' ');
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    if (node.tagName === 'BR') {
      lines.push(prefix + line);
      line = '';
      return;
    }
    const block = BLOCKS.has(node.tagName);
    let inner = prefix;
    if (node.tagName === 'BLOCKQUOTE') inner = `${prefix}> `;
    if (block && line) {
      lines.push(prefix + line);
      line = '';
    }
    if (node.tagName === 'LI') line = '- ';
    for (const child of node.childNodes) walk(child, inner);
    if (node.tagName === 'A') {
      const href = node.getAttribute('href') || '';
      if (href && href !== node.textContent) line += ` <${href.replace(/^mailto:/, '')}>`;
    }
    if (block && line) {
      lines.push(inner + line);
      line = '';
    }
  };
  for (const child of root.childNodes) walk(child, '');
  if (line) flush();
  return lines.join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

// Plain text as the editor's paragraphs, built from text nodes.
function fillFromText(root, text) {
  root.replaceChildren();
  appendText(root, text);
}

function appendText(root, text) {
  for (const para of String(text).replace(/\r\n/g, '\n').split(/\n{2,}/)) {
    if (!para.trim()) continue;
    const p = el('p');
    para.split('\n').forEach((l, i) => {
      if (i) p.append(el('br'));
      p.append(document.createTextNode(l));
    });
    root.append(p);
  }
}

// mailEditor({label, text}) → {node, words(), focus(), clear(), plain()}
// words() gives {text, html} as the desk's routes take them: the plain-text
// view sends text only.
export function mailEditor({ label = 'Message', text = '' } = {}) {
  const box = el('div', { class: 'editor-box', contenteditable: 'true', role: 'textbox', 'aria-multiline': 'true', 'aria-label': label, 'data-role': 'rich' });
  const raw = el('textarea', { class: 'editor-plain', rows: '10', 'aria-label': `${label} (plain text)`, 'data-role': 'plain', hidden: true });
  let plainView = false;
  const command = (name, value) => () => {
    box.focus();
    document.execCommand(name, false, value);
  };
  const link = () => {
    const href = window.prompt('Link address (https:// or mailto:)', 'https://');
    if (!href) return;
    if (!href.startsWith('mailto:') && !(safeHref(href) && /^https?:/.test(href))) return;
    command('createLink', href)();
  };
  const toggle = el('button', { type: 'button', class: 'ghost', 'aria-pressed': 'false', 'data-role': 'plain-toggle' }, 'Plain text');
  // A press on a tool keeps the focus (and the selection) in the text.
  const keep = (e) => e.preventDefault();
  const tool = (title, text, onclick) => el('button', { type: 'button', class: 'ghost', title, onmousedown: keep, onclick }, text);
  const tools = [
    tool('Bold', 'B', command('bold')),
    tool('Italic', 'I', command('italic')),
    tool('List', '• List', command('insertUnorderedList')),
    tool('Quote', '“ Quote', command('formatBlock', 'blockquote')),
    tool('Link', 'Link', link),
  ];
  let derived = ''; // the plain text the view was opened with
  toggle.addEventListener('click', () => {
    plainView = !plainView;
    // Back from an unchanged plain view, the formatting stays.
    if (plainView) raw.value = derived = plainOf(box);
    else if (raw.value !== derived) fillFromText(box, raw.value);
    box.hidden = plainView;
    raw.hidden = !plainView;
    for (const t of tools) t.disabled = plainView;
    toggle.setAttribute('aria-pressed', plainView ? 'true' : 'false');
    (plainView ? raw : box).focus();
  });
  // Pasted markup could carry anything: only its text goes in.
  box.addEventListener('paste', (e) => {
    e.preventDefault();
    const t = e.clipboardData?.getData('text/plain') || '';
    document.execCommand('insertText', false, t);
  });
  box.addEventListener('drop', (e) => e.preventDefault());
  fillFromText(box, text);
  const node = el('div', { class: 'editor' }, el('div', { class: 'editor-tools' }, tools, toggle), box, raw);
  return {
    node,
    plain: () => plainView,
    words() {
      if (plainView) return { text: raw.value, html: '' };
      const text = plainOf(box);
      return { text, html: text ? htmlOf(box) : '' };
    },
    focus: () => (plainView ? raw : box).focus(),
    // A template's text goes in after what is written, as its own
    // paragraphs.
    insert(text) {
      if (plainView) raw.value = raw.value.trim() ? `${raw.value.replace(/\s+$/, '')}\n\n${text}` : String(text);
      else appendText(box, text);
    },
    clear() {
      box.replaceChildren();
      raw.value = '';
    },
  };
}

// The report a ban would give with a text and subject not saved yet:
// POST /v1/owner-reports/preview with {template, subject}. Shown in box:
// the recipient, the subject and text as rendered, and the placeholders
// with what each means and its value for that ban.
export async function showPreview(box, template, subject) {
  box.replaceChildren(el('p', { class: 'muted' }, 'Rendering…'));
  let p;
  try {
    p = await api('POST', '/v1/owner-reports/preview', { template, subject });
  } catch (e) {
    box.replaceChildren(el('p', { class: 'error', 'data-role': 'preview-error' }, e.message));
    return;
  }
  const vars = p.vars || {};
  const rows = (p.placeholders || []).map((ph) => el('tr', { 'data-placeholder': ph.name },
    el('td', {}, el('code', {}, `{${ph.name}}`)), el('td', {}, ph.means),
    el('td', {}, el('pre', { class: 'mail-text' }, vars[ph.name] ?? ''))));
  box.replaceChildren(
    el('p', { class: 'muted' }, `The report of ${p.value} (AS${p.asn}, ${p.rule} on ${p.agent}) would go to ${p.to || 'no known desk'}.`),
    el('div', { class: 'mail-subject', 'data-role': 'preview-subject' }, p.subject),
    el('pre', { class: 'mail-text', 'data-role': 'preview-body' }, p.body),
    el('h3', {}, 'Placeholders'),
    el('div', { class: 'table-wrap' }, el('table', { class: 'stack', 'data-role': 'placeholders' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Write'), el('th', {}, 'Means'), el('th', {}, 'Here'))),
      el('tbody', {}, rows))));
}
