// The sign-in and registration page.
'use strict';

function authMode(mode) {
  const form = $('auth');
  if (form.dataset.mode !== mode) {
    form.dataset.mode = mode;
    put($('auth-msg'), '');
    ui.touched.clear();
    setCheck($('accept-legal'), false);
  }
  drawAuth();
}

function drawAuth() {
  const form = $('auth'), reg = form.dataset.mode === 'register';
  const title = $('auth-title');
  const changed = title.textContent !== t(reg ? 'regTitle' : 'loginTitle');
  put(title, t(reg ? 'regTitle' : 'loginTitle'));
  put($('auth-lead'), t(reg ? 'regLead' : 'loginLead'));
  $('pass').autocomplete = reg ? 'new-password' : 'current-password';
  put($('eye'), t($('pass').type === 'password' ? 'show' : 'hide'));
  if (changed || !title.style.fontSize) {
    title.style.width = 'max-content';
    fit(title, reg ? 80 : 92, 424);
    leanUp(form);
  }
}

function formProblem() {
  const reg = $('auth').dataset.mode === 'register';
  const name = $('name').value.trim(), pass = $('pass').value;
  if (!reg) return !name || !pass ? {field: null, text: null} : null;
  let code = CvRules.nameError(name);
  if (code) return {field: 'f-name', text: errText(code)};
  code = CvRules.passwordError(pass);
  if (code) return {field: 'f-pass', text: errText(code)};
  if ($('pass2').value !== pass) return {field: 'f-pass2', text: t('errPass2')};
  code = CvRules.registerLegalError($('accept-legal').classList.contains('on'));
  if (code) return {field: 'f-legal', text: errText(code)};
  return null;
}

function authMain() {
  const reg = $('auth').dataset.mode === 'register';
  const p = formProblem();
  return {
    label: ui.entering ? t('wait') : t(reg ? 'doRegister' : 'doLogin'), act: submit, busy: ui.entering,
    off: ui.entering || (!!p && p.field !== 'f-legal'),
  };
}

function markFields(ids) {
  for (const id of ['f-name', 'f-pass', 'f-pass2', 'f-legal']) $(id).classList.toggle('bad', ids.includes(id));
}

function check() {
  markFields([]);
  put($('auth-msg'), '');
  const p = formProblem();
  if (p && p.field && ui.touched.has(p.field)) {
    markFields([p.field]);
    put($('auth-msg'), p.text);
  }
  // a field that loses focus as the form goes away must not draw the bar of the sign-in page
  if (S && $('app').dataset.tab === 'auth') drawBar(view(), 'auth');
}

function setCheck(box, on) {
  box.classList.toggle('on', on);
  box.setAttribute('aria-checked', on ? 'true' : 'false');
}

function submit() {
  if (ui.entering) return;
  for (const id of ['f-name', 'f-pass', 'f-pass2', 'f-legal']) ui.touched.add(id);
  check();
  if (formProblem()) return;
  const reg = $('auth').dataset.mode === 'register';
  ui.entering = true;
  render();
  core.call(reg ? 'register' : 'login',
    {name: $('name').value.trim(), password: $('pass').value, remember: $('remember').classList.contains('on')})
    .then(() => {
      $('pass').value = '';
      $('pass2').value = '';
      ui.entering = false;
      ui.tab = 'game';
      return refresh();
    }, code => {
      ui.entering = false;
      code = String(code);
      put($('auth-msg'), errText(code));
      const bad = code.startsWith('bad-credentials') || code.startsWith('wrong-name') ? ['f-name', 'f-pass'] :
        code.startsWith('name-') ? ['f-name'] : code.startsWith('password-') ? ['f-pass'] : [];
      render();
      markFields(bad);
    });
}

// Characters typed before the first state is drawn reach no field: the name field takes them when the first drawing
// opens the sign-in page with the focus in it, and they are dropped otherwise.
let earlyKeys = '';

function takeEarlyKeys() {
  const keys = earlyKeys, name = $('name');
  earlyKeys = '';
  if (!keys || document.activeElement !== name) return;
  name.value = (name.value + keys).slice(0, name.maxLength);
  check();
}

function wireAuth() {
  document.addEventListener('keydown', e => {
    if (!S && e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey) earlyKeys += e.key;
  });
  const form = $('auth');
  form.addEventListener('submit', e => {
    e.preventDefault();
    submit();
  });
  for (const id of ['name', 'pass', 'pass2']) {
    const input = $(id);
    input.addEventListener('input', check);
    input.addEventListener('blur', () => {
      if (input.value) ui.touched.add(input.parentElement.id);
      check();
    });
  }
  $('eye').addEventListener('click', () => {
    const type = $('pass').type === 'password' ? 'text' : 'password';
    $('pass').type = type;
    $('pass2').type = type;
    put($('eye'), t(type === 'password' ? 'show' : 'hide'));
  });
  const toggle = box => {
    setCheck(box, !box.classList.contains('on'));
    if (box.id === 'accept-legal') ui.touched.add('f-legal');
    check();
  };
  for (const box of [$('remember'), $('accept-legal')]) {
    box.addEventListener('click', () => toggle(box));
    box.addEventListener('keydown', e => {
      if (e.key === ' ' || e.key === 'Enter') {
        e.preventDefault();
        toggle(box);
      }
    });
  }
  $('legal-label').addEventListener('click', e => {
    if (e.target.closest('#legal-link')) return;
    toggle($('accept-legal'));
  });
  $('legal-link').addEventListener('click', e => {
    e.preventDefault();
    openSite($('legal-link').href);
  });
}
