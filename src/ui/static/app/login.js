// The sign-in form's behaviour, and sign-out.
//
// Without scripts the form posts to /ui/login and the server answers with
// redirects; with them it sends JSON and shows the answer in place.

document.documentElement.classList.add('js');

const TEXT = {
  refused: 'Refused.',
  busy: 'Too many refused sign-ins — wait a minute.',
  codeHeld: 'Too many wrong codes for this account — its code step is held for ten minutes.',
  code: 'This account asks for a one-time code.',
  token: 'Paste the token.',
  password: 'Name and password.',
  toToken: 'Sign in with an API token instead',
  toPassword: 'Sign in with a name and a password',
};

function say(form, role, text) {
  const line = form.querySelector(`[data-role="${role}"]`);
  if (!line) return;
  line.textContent = text || '';
  line.hidden = !text;
}

function setMode(form, mode) {
  form.dataset.modeNow = mode;
  const link = form.querySelector('[data-role="mode"]');
  if (link) link.textContent = mode === 'token' ? TEXT.toPassword : TEXT.toToken;
  say(form, 'error', '');
  const first = form.querySelector(mode === 'token' ? 'input[name="token"]' : 'input[name="username"]');
  if (first && form.offsetParent !== null) first.focus();
}

function showCode(form) {
  form.querySelector('[data-step="code"]')?.classList.add('open');
  say(form, 'note', TEXT.code);
  form.querySelector('input[name="otp"]')?.focus();
}

async function submit(form, event) {
  event.preventDefault();
  say(form, 'error', '');
  const value = (name) => form.querySelector(`input[name="${name}"]`)?.value ?? '';
  let body;
  if (form.dataset.modeNow === 'token') {
    const token = value('token').trim();
    if (!token) return say(form, 'error', TEXT.token);
    body = { token };
  } else {
    const name = value('username');
    const password = value('password');
    if (!name || !password) return say(form, 'error', TEXT.password);
    body = { name, password };
    if (form.querySelector('[data-step="code"]')?.classList.contains('open')) body.code = value('otp').trim();
  }
  const button = form.querySelector('button[type="submit"]');
  if (button) button.disabled = true;
  try {
    const res = await fetch('/ui/login', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json', 'X-Moat-UI': '1' },
      body: JSON.stringify(body),
    });
    if (res.ok) {
      location.reload();
      return;
    }
    let data = null;
    try {
      data = await res.json();
    } catch {
      data = null;
    }
    if (res.status === 429) say(form, 'error', /one-time codes/.test(data?.error || '') ? TEXT.codeHeld : TEXT.busy);
    else if (data && data.next === 'code') showCode(form);
    else say(form, 'error', TEXT.refused);
  } catch {
    say(form, 'error', TEXT.refused);
  } finally {
    if (button) button.disabled = false;
  }
}

function wire(form) {
  if (form.dataset.wired) return;
  form.dataset.wired = '1';
  setMode(form, 'password');
  form.addEventListener('submit', (e) => submit(form, e));
  form.querySelector('[data-role="mode"]')?.addEventListener('click', (e) => {
    e.preventDefault();
    setMode(form, form.dataset.modeNow === 'token' ? 'password' : 'token');
  });
  // The failure redirect of a form post without scripts.
  const params = new URLSearchParams(location.search);
  if (params.get('login') === 'refused') {
    say(form, 'error', TEXT.refused);
    params.delete('login');
    const query = params.toString();
    history.replaceState(history.state, '', location.pathname + (query ? `?${query}` : '') + location.hash);
  }
}

// Shows the console page's own copy of the form in place of the page, for a
// session that ended while the page was open.
export function showSignIn() {
  const section = document.getElementById('signin');
  if (!section) return;
  for (const id of ['frame', 'nav']) {
    const node = document.getElementById(id);
    if (node) node.hidden = true;
  }
  section.hidden = false;
  const form = section.querySelector('[data-signin]');
  if (form) {
    wire(form);
    setMode(form, form.dataset.modeNow || 'password');
  }
}

export async function signOut() {
  try {
    await fetch('/ui/logout', { method: 'POST', credentials: 'same-origin', headers: { 'X-Moat-UI': '1' } });
  } finally {
    showSignIn();
  }
}

for (const form of document.querySelectorAll('[data-signin]')) wire(form);
