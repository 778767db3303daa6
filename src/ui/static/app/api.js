// The one function that calls the console API.
import { el, emit, fill } from './core.js';

export class APIError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

let build = null;

function noteBuild(res) {
  const seen = res.headers.get('X-Moat-Build');
  if (!seen) return;
  if (build === null) {
    build = seen;
    return;
  }
  if (seen !== build) showUpdated();
}

function showUpdated() {
  const line = document.getElementById('notice-build');
  if (!line || !line.hidden) return;
  fill(line, 'The controller was updated. ', el('button', { type: 'button', class: 'link', onclick: () => location.reload() }, 'Reload the page'));
  line.hidden = false;
}

// Calls method path with an optional JSON body. Resolves to the decoded
// answer (null for an empty one); rejects with an APIError carrying the
// answer's error text, or its errors one per line. A 401 also tells the page
// to show the sign-in form.
export async function api(method, path, body, { quiet401 = false } = {}) {
  const init = { method, credentials: 'same-origin', headers: { 'X-Moat-UI': '1', Accept: 'application/json' } };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new APIError(0, 'The controller does not answer.', null);
  }
  noteBuild(res);
  const text = await res.text();
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  if (res.ok) return data;
  if (res.status === 401 && !quiet401) emit('signed-out');
  let message = `${res.status} ${res.statusText}`.trim();
  if (data && Array.isArray(data.errors) && data.errors.length) message = data.errors.join('\n');
  else if (data && typeof data.error === 'string') message = data.error;
  else if (text && !data) message = text.trim();
  throw new APIError(res.status, message, data);
}

// Like api, but 404 and 503 (a part this build lacks) resolve to null.
export async function optional(method, path) {
  try {
    return await api(method, path, undefined, { quiet401: true });
  } catch (e) {
    if (e.status === 404 || e.status === 503) return null;
    throw e;
  }
}
