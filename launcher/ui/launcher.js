// The launcher window: the page's copy of the core's state, the screens drawn from it, texts, commands and events.
'use strict';

// ---------------------------------------------------------------- texts

const NB = '\u00a0';
const GB = 1073741824, MB = 1048576;

function ruForm(n, one, few, many) { return n + ' ' + plural(n, one, few, many); }
function enForm(n, one, many) { return n + ' ' + (n === 1 ? one : many); }

const T = {
  ru: {
    tabGame: 'Игра', tabNews: 'Новости', tabSettings: 'Настройки', tabLogin: 'Вход', tabRegister: 'Новый аккаунт',
    profileOnSite: 'Профиль на сайте', doLogout: 'Выйти из аккаунта', minimize: 'Свернуть', close: 'Закрыть',
    loginTitle: 'Вход', loginLead: 'Один аккаунт для лаунчера и игры.', regTitle: 'Новый боец',
    regLead: 'Позывной видят все. Сменить его нельзя.', fieldName: 'Позывной', fieldPass: 'Пароль',
    fieldPass2: 'Пароль ещё раз', show: 'Показать', hide: 'Скрыть', remember: 'Запомнить меня на этом компьютере',
    legalBefore: 'Мне исполнилось 16 лет, и я принимаю ',
    legalLink: 'Условия и Политику конфиденциальности MOLTRIX', doLogin: 'Войти', doRegister: 'Создать',
    wait: 'Секунду', errPass2: 'Пароли не совпадают.',
    gb: 'ГБ', mb: 'МБ', mbs: 'МБ/с', ms: 'мс', h: 'ч', min: 'мин', sec: 'с',
    play: 'Играть', install: 'Установить', update: 'Обновить', pause: 'Пауза', resume: 'Продолжить',
    stop: 'Остановить', again: 'Проверить', launching: 'Запускаем', hideWin: 'Свернуть', change: 'Изменить',
    tagline: 'Командный бой роботов 5×5', toLoad: 'скачать', freeDisk: 'свободно на диске', folder: 'Папка игры',
    prepLead: 'Подготовка загрузки...', prepSub: 'Проверяем файлы и подключаемся к серверу…',
    loadLead: 'Скачиваем игру', updLead: 'Скачиваем обновление', applyLead: 'Собираем файлы игры',
    pauseLead: 'Загрузка на паузе', verifyLead: 'Проверяем файлы игры', speed: 'скорость', left: 'осталось',
    loaded: a => 'из ' + a, saved: 'Можно закрыть лаунчер: загрузка продолжится с этого места.',
    filesOf: n => 'из ' + n + ' файлов', verifyText: 'Скачаем заново только то, что повреждено.',
    updTitle: 'Обновление', version: v => 'Версия ' + v, runTitle: ['Игра', 'идёт'],
    runText: 'Лаунчер не нужен: его можно закрыть.', okTitle: ['Файлы', 'целы'], okText: 'Можно играть.',
    closedTitle: ['Сервер', 'закрыт'],
    closedText: u => 'Идут работы' + (u ? ' до ' + u : '') + '. Игра установлена и ждёт.',
    offTitle: ['Нет', 'связи'],
    offText: 'Сервер не отвечает. Проверь интернет. Если он работает, подожди: мы чиним.',
    nextCheck: 'до новой проверки', noneTitle: ['Скоро', 'здесь'],
    noneText: os => 'Игры для ' + os + ' на этом канале ещё нет. Лаунчер сам покажет, когда она выйдет.',
    manTitle: ['Список', 'не пришёл'], manText: 'Сервер не отдал список файлов игры. Лаунчер повторит сам.',
    need: 'нужно', have: 'свободно',
    srvOn: 'Сервер работает', srvOff: 'Сервер не отвечает', srvClosed: 'Сервер закрыт',
    viaRelay: 'через ретранслятор', chStable: 'Стабильная сборка', chPlaytest: 'Плейтест',
    notInstalled: 'Игра не установлена',
    whatsNew: 'Что нового', allChanges: 'Все изменения', kinds: {new: 'Новое', balance: 'Баланс', fix: 'Починили'},
    event: 'Событие', toEnd: 'до конца', fresh: 'новое', back: 'Назад', onSite: 'Открыть на сайте',
    page: (a, b) => a + ' из ' + b, older: 'Раньше', newer: 'Новее', next: 'Дальше', allNews: 'Все новости на сайте',
    changes: n => ruForm(n, 'изменение', 'изменения', 'изменений'),
    daysLeft: n => ruForm(n, 'день', 'дня', 'дней'),
    startsIn: n => n > 0 ? 'Через ' + ruForm(n, 'день', 'дня', 'дней') : 'Уже идёт',
    season: n => n ? 'Сезон ' + n : 'Сезон',
    okFixed: n => ['Починили', ruForm(n, 'файл', 'файла', 'файлов')],
    launcherUpdating: v => 'Лаунчер обновляется до ' + v, launcherUpdate: v => 'Лаунчер ' + v + ' готов',
    launcherUpdatedTo: v => 'Лаунчер обновлён до ' + v, restart: 'Перезапустить',
    legacyCleanupBlocked: 'Закрой CINDERVOX, чтобы удалить старую игру.',
    legacyCleanupDone: s => 'Старая игра CINDERVOX удалена, освобождено ' + s + '. Загружаем MOLTRIX.',
    problems: {
      'disk-full': {title: ['Мало', 'места'], text: 'Освободи место или выбери папку на другом диске.',
        main: 'Выбрать папку', second: 'Проверить снова'},
      'file-locked': {title: ['Файл', 'занят'],
        text: 'Игра ещё открыта, или файл держит другая программа. Закрой её и продолжи.', main: 'Продолжить'},
      'hash-mismatch': {title: ['Файл', 'повреждён'],
        text: 'Часть игры пришла с ошибкой. Проверка найдёт её и скачает заново.', main: 'Проверить файлы'},
      'network': {title: ['Загрузка', 'прервалась'],
        text: 'Сервер не ответил. Скачанное сохранено, загрузка пойдёт с этого места.', main: 'Продолжить'},
      'start-failed': {title: ['Игра не', 'открылась'], text: 'Проверь файлы игры. Если не поможет, сообщи нам.',
        main: 'Проверить файлы', second: 'Сообщить'},
      'crashed': {title: ['Игра', 'закрылась'], text: 'Произошёл сбой.', main: 'Играть', second: 'Сообщить'},
      'default': {title: ['Не', 'получилось'], text: '', main: 'Повторить', second: 'Сообщить'},
    },
    crashCompat: 'Произошёл сбой. Следующий запуск пойдёт с простой графикой, чтобы игра открылась.',
    errors: {
      'name-short': 'Позывной короче 3 символов.', 'name-long': 'Позывной длиннее 16 символов.',
      'name-start': 'Позывной начинается с буквы.', 'name-symbols': 'В позывном только буквы, цифры, _\u00a0и\u00a0-.',
      'name-mixed': 'Не смешивай русские и латинские буквы.', 'password-short': 'Пароль короче 8 символов.',
      'password-long': 'Пароль длиннее 64 символов.', 'name-taken': 'Этот позывной уже занят.',
      'wrong-name-or-password': 'Неверный позывной или пароль.', 'bad-credentials': 'Неверный позывной или пароль.',
      'too-many-attempts': 'Слишком много попыток. Подожди 10 минут.',
      'launch-code-invalid': 'Код запуска устарел. Нажми «Играть» ещё раз.', 'offline': 'Нет связи с сервером.',
      'network': 'Нет связи с сервером.', 'session-expired': 'Вход устарел. Войди снова.',
      'disk-full': 'Мало места на диске.', 'hash-mismatch': 'Файл повреждён при загрузке.',
      'file-locked': 'Файл игры занят. Закрой игру.', 'start-failed': 'Игра не открылась. Проверь файлы.',
      'not-installed': 'Игра не установлена.', 'no-install-dir': 'Выбери папку для игры.',
      'busy': 'Дождись конца загрузки.', 'running': 'Сначала закрой игру.',
      'too-large': 'Запрос слишком большой.', 'this build is not MOLTRIX': 'Эта сборка не относится к MOLTRIX.',
      'account-banned': 'Аккаунт заблокирован.',
      'legal-required': 'Подтверди, что тебе исполнилось 16 лет и ты принимаешь Условия и Политику конфиденциальности.',
      'default': 'Сервер не принял запрос. Попробуй ещё раз.',
    },
  },
  en: {
    tabGame: 'Game', tabNews: 'News', tabSettings: 'Settings', tabLogin: 'Log in', tabRegister: 'New account',
    profileOnSite: 'Profile on the site', doLogout: 'Log out', minimize: 'Minimize', close: 'Close',
    loginTitle: 'Log in', loginLead: 'One account for the launcher and the game.', regTitle: 'New fighter',
    regLead: 'Other players see your callsign. You cannot change it.', fieldName: 'Callsign', fieldPass: 'Password',
    fieldPass2: 'Password again', show: 'Show', hide: 'Hide', remember: 'Remember me on this computer',
    legalBefore: 'I am at least 16 years old and accept the ', legalLink: 'MOLTRIX Terms and Privacy Policy',
    doLogin: 'Log in', doRegister: 'Create', wait: 'One second', errPass2: 'The passwords are not the same.',
    gb: 'GB', mb: 'MB', mbs: 'MB/s', ms: 'ms', h: 'h', min: 'min', sec: 's',
    play: 'Play', install: 'Install', update: 'Update', pause: 'Pause', resume: 'Continue', stop: 'Stop',
    again: 'Check now', launching: 'Starting', hideWin: 'Minimize', change: 'Change',
    tagline: 'Robot team battle 5×5', toLoad: 'to download', freeDisk: 'free on the disk', folder: 'Game folder',
    prepLead: 'Preparing download...', prepSub: 'Checking files and connecting to the server…',
    loadLead: 'Downloading the game', updLead: 'Downloading the update', applyLead: 'Putting the game files together',
    pauseLead: 'The download is paused', verifyLead: 'Checking the game files', speed: 'speed', left: 'left',
    loaded: a => 'of ' + a, saved: 'You can close the launcher: the download goes on from here.',
    filesOf: n => 'of ' + n + ' files', verifyText: 'Only the damaged files download again.',
    updTitle: 'Update', version: v => 'Version ' + v, runTitle: ['In', 'game'],
    runText: 'You do not need the launcher now: you can close it.', okTitle: ['Files', 'are good'],
    okText: 'You can play.', closedTitle: ['Server', 'closed'],
    closedText: u => 'Maintenance' + (u ? ' until ' + u : '') + '. The game is installed and waits.',
    offTitle: ['No', 'connection'],
    offText: 'The server does not answer. Check your internet. If it works, wait: we are on it.',
    nextCheck: 'to the next check', noneTitle: ['Coming', 'soon'],
    noneText: os => 'There is no ' + os + ' game on this channel yet. The launcher shows it when it is out.',
    manTitle: ['No file', 'list'],
    manText: 'The server did not send the file list of the game. The launcher tries again by itself.',
    need: 'needed', have: 'free',
    srvOn: 'Server is up', srvOff: 'Server does not answer', srvClosed: 'Server is closed',
    viaRelay: 'through the relay', chStable: 'Stable build', chPlaytest: 'Playtest',
    notInstalled: 'The game is not installed',
    whatsNew: 'What is new', allChanges: 'All changes', kinds: {new: 'New', balance: 'Balance', fix: 'Fixed'},
    event: 'Event', toEnd: 'to the end', fresh: 'new', back: 'Back', onSite: 'Open on the site',
    page: (a, b) => a + ' of ' + b, older: 'Older', newer: 'Newer', next: 'Next', allNews: 'All news on the site',
    changes: n => enForm(n, 'change', 'changes'),
    daysLeft: n => enForm(n, 'day', 'days'),
    startsIn: n => n > 0 ? 'In ' + enForm(n, 'day', 'days') : 'It is on',
    season: n => n ? 'Season ' + n : 'Season',
    okFixed: n => ['Repaired', enForm(n, 'file', 'files')],
    launcherUpdating: v => 'The launcher updates to ' + v, launcherUpdate: v => 'Launcher ' + v + ' is ready',
    launcherUpdatedTo: v => 'The launcher is updated to ' + v, restart: 'Restart',
    legacyCleanupBlocked: 'Close CINDERVOX to remove the old game.',
    legacyCleanupDone: s => 'Old game CINDERVOX removed, ' + s + ' freed. Downloading MOLTRIX.',
    problems: {
      'disk-full': {title: ['Not enough', 'space'], text: 'Free some space or select a folder on a different disk.',
        main: 'Select folder', second: 'Check again'},
      'file-locked': {title: ['File', 'in use'],
        text: 'The game is still open, or another program holds the file. Close it and continue.', main: 'Continue'},
      'hash-mismatch': {title: ['Damaged', 'file'],
        text: 'A part of the game arrived with an error. The check finds it and downloads it again.',
        main: 'Check files'},
      'network': {title: ['Download', 'stopped'],
        text: 'The server did not answer. The downloaded part stays, the download goes on from here.',
        main: 'Continue'},
      'start-failed': {title: ['Game did', 'not open'], text: 'Check the game files. If that does not help, tell us.',
        main: 'Check files', second: 'Tell us'},
      'crashed': {title: ['Game', 'closed'], text: 'The game crashed.', main: 'Play', second: 'Tell us'},
      'default': {title: ['It did', 'not work'], text: '', main: 'Try again', second: 'Tell us'},
    },
    crashCompat: 'The game crashed. The next start uses simple graphics, so the game can open.',
    errors: {
      'name-short': 'The callsign is shorter than 3 characters.',
      'name-long': 'The callsign is longer than 16 characters.', 'name-start': 'The callsign starts with a letter.',
      'name-symbols': 'Only letters, digits, _ and - in the callsign.',
      'name-mixed': 'Do not mix Russian and Latin letters.',
      'password-short': 'The password is shorter than 8 characters.',
      'password-long': 'The password is longer than 64 characters.', 'name-taken': 'This callsign is taken.',
      'wrong-name-or-password': 'Wrong callsign or password.', 'bad-credentials': 'Wrong callsign or password.',
      'too-many-attempts': 'Too many attempts. Wait 10 minutes.',
      'launch-code-invalid': 'The launch code expired. Click Play again.',
      'offline': 'No connection to the server.', 'network': 'No connection to the server.',
      'session-expired': 'Your login expired. Log in again.', 'disk-full': 'Not enough disk space.',
      'hash-mismatch': 'A file was damaged in transit.', 'file-locked': 'A game file is in use. Close the game.',
      'start-failed': 'The game did not open. Check the files.', 'not-installed': 'The game is not installed.',
      'no-install-dir': 'Choose a folder for the game.',
      'busy': 'Wait for the end of the download.', 'running': 'Close the game first.',
      'too-large': 'The request is too large.', 'this build is not MOLTRIX': 'This build is not MOLTRIX.',
      'account-banned': 'This account is banned.',
      'legal-required': 'Confirm that you are at least 16 years old and accept the Terms and Privacy Policy.',
      'default': 'The server did not accept the request. Try again.',
    },
  },
};

let lang = 'ru';

function t(key) {
  let v = T[lang] ? T[lang][key] : undefined;
  if (v === undefined || v === null) v = T.ru[key];
  return v === undefined || v === null ? key : v;
}

function errText(code) {
  const table = t('errors');
  const v = table[String(code)];
  return v ? v : table.default;
}

function plural(n, one, few, many) {
  const a = n % 10, b = n % 100;
  if (a === 1 && b !== 11) return one;
  if (a >= 2 && a <= 4 && (b < 12 || b > 14)) return few;
  return many;
}

function comma(text) { return lang === 'ru' ? String(text).replace('.', ',') : String(text); }

function fmtBytes(n) {
  if (!(n > 0)) return '0' + NB + t('mb');
  const g = n / GB;
  if (g >= 1) return comma((g >= 100 ? g.toFixed(0) : g.toFixed(1)) + NB + t('gb'));
  return comma(Math.max(1, Math.round(n / MB)) + NB + t('mb'));
}

function fmtLeft(seconds) {
  const s = Math.max(0, Math.round(seconds) || 0);
  if (s >= 3600) return Math.floor(s / 3600) + NB + t('h') + ' ' + Math.floor(s % 3600 / 60) + NB + t('min');
  if (s >= 60) return Math.round(s / 60) + NB + t('min');
  return s + NB + t('sec');
}

function fmtSpeed(bps) { return comma(((bps || 0) / MB).toFixed(1)) + NB + t('mbs'); }

function fmtCount(n) { return String(Math.round(n || 0)).replace(/\B(?=(\d{3})+(?!\d))/g, NB); }

function days(text) {
  const at = Date.parse(text);
  if (Number.isNaN(at)) return 0;
  return Math.max(0, Math.ceil((at - Date.now()) / 86400000));
}

function newsDate(item) {
  if (typeof item.dateIso === 'string') {
    const at = Date.parse(item.dateIso.slice(0, 10));
    if (!Number.isNaN(at) && item.dateIso.length >= 10) {
      return new Date(at).toLocaleDateString(lang === 'en' ? 'en-US' : 'ru-RU',
        {day: 'numeric', month: 'long', timeZone: 'UTC'});
    }
  }
  return item.date ? String(item.date) : '';
}

function pick(obj, key) {
  if (!obj) return '';
  if (lang === 'en' && obj[key + 'En']) return obj[key + 'En'];
  return obj[key] ? obj[key] : '';
}

// ---------------------------------------------------------------- page builders

const $ = id => document.getElementById(id);

function h(tag, attrs, ...kids) {
  const parts = String(tag || '').split(/(?=[.#])/).filter(Boolean);
  const name = parts.length && !/^[.#]/.test(parts[0]) ? parts.shift() : 'div';
  const el = document.createElement(name);
  for (const p of parts) {
    if (p[0] === '.') el.classList.add(p.slice(1));
    else el.id = p.slice(1);
  }
  if (name === 'button') el.type = 'button';
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'style') el.style.cssText = v;
    else if (k in el && k !== 'list') el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const kid of kids.flat(Infinity)) {
    if (kid === null || kid === undefined || kid === false) continue;
    el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}

function put(el, text) {
  text = String(text);
  if (el.textContent !== text) el.textContent = text;
}

function markup(nodes) { return nodes.map(n => n.outerHTML).join(''); }

// A node is replaced only when its content changes: the web view loses a click whose node is swapped mid-press.
function swap(box, nodes, key) {
  if (key === undefined) key = markup(nodes);
  if (box.dataset.m === key) return false;
  box.replaceChildren(...nodes);
  box.dataset.m = key;
  return true;
}

function fit(el, size, max) {
  if (el.querySelector('img')) return;
  el.style.fontSize = size + 'px';
  const w = el.offsetWidth;
  if (w > max) el.style.fontSize = Math.floor(size * max / w) + 'px';
}

function leanUp(box) {
  const height = box.clientHeight;
  for (const c of box.children) {
    c.style.marginLeft = Math.round(0.2 * (height - c.offsetTop - c.offsetHeight)) + 'px';
  }
}

function shortPath(path, max) {
  path = String(path || '');
  if (path.length <= max) return path;
  const sep = path.includes('\\') ? '\\' : '/';
  const parts = path.split(sep);
  let head, rest;
  if (path.startsWith(sep)) {
    head = sep + (parts[1] || '');
    rest = parts.slice(2);
  } else {
    head = parts[0];
    rest = parts.slice(1);
  }
  let tail = rest.length ? rest[rest.length - 1] : '';
  for (let i = rest.length - 2; i >= 0; i--) {
    if (head.length + tail.length + rest[i].length + 4 > max) break;
    tail = rest[i] + sep + tail;
  }
  return head + sep + '…' + sep + tail;
}

// ---------------------------------------------------------------- page state

let S = null;
let task = null;
let tab = 'game';
let problem = null;
let checked = null;
let reading = null;
let newsPage = 0, readPage = 0, focusRow = 0;
let nextCheck = Date.now() + 15000;
let problem_compat = false;
let entering = false;
const touched = new Set();
let lastKey = null, drawn = null;
let goAct = null, secondAct = null;

function shownTask() { return task && !task.done ? task : null; }
function busy() { return !!shownTask() || !!(S && (S.running || S.launching)); }
function remote() { return S && S.channels ? S.channels[S.channel] || null : null; }
function plan() { return (S && S.plan) || {kind: 'none', bytes: 0, files: 0, totalFiles: 0}; }

function stateId() {
  if (!S.account) return 'login';
  const ui = CvRules.taskUiState(task);
  if (ui) return ui;
  if (S.running) return 'running';
  if (S.launching) return 'launching';
  if (problem) return 'problem';
  if (S.server && !S.server.online) return S.server.maintenance ? 'closed' : 'offline';
  if (S.manifestError) return 'manifest';
  if (!remote()) return 'none';
  if (plan().kind !== 'none') return plan().kind;
  if (checked !== null) return 'checked';
  return 'ready';
}

function liveLook() { return S.event || S.season || null; }

function baseLook() {
  const l = liveLook() || {};
  return {theme: l.theme || 'blue', bot: l.bot || 'null', snow: !!l.snow};
}

// The numbers of a shown task, shared by the progress screen and the lower bar.
function taskInfo(tk) {
  const verify = tk.kind === 'verify', prep = tk.kind === 'prepare', paused = !!tk.paused;
  const upd = !!S.installed && !verify;
  const done = tk.doneBytes || 0;
  const total = tk.totalBytes > 0 ? tk.totalBytes : prep && plan().bytes > 0 ? plan().bytes : 0;
  const p = total > 0 ? Math.min(1, done / total) : 0;
  const indet = CvRules.isProgressIndeterminate(Object.assign({}, tk, {totalBytes: total}));
  const lead = paused ? t('pauseLead') : prep ? t('prepLead') : verify ? t('verifyLead') :
    tk.kind === 'apply' ? t('applyLead') : upd ? t('updLead') : t('loadLead');
  const secs = !prep && tk.speedBps > 0 && total > done ? (total - done) / tk.speedBps : 0;
  return {verify, prep, paused, upd, done, total, p, pct: Math.floor(p * 100), indet, lead, secs};
}

function titleNode(v, cls) {
  const lines = Array.isArray(v) ? v : [v];
  return h('div.title' + (cls || ''), {}, lines.map(l => h('div', {}, l)));
}

function factsNode(facts) {
  facts = facts.filter(Boolean);
  if (!facts.length) return null;
  return h('div.facts', {}, facts.map(f => h('div', {}, h('b.num', {id: f[2] || null}, f[0]), h('span', {}, f[1]))));
}

function logoNode() { return h('div.title', {}, h('img', {src: 'art/logo.svg', alt: 'MOLTRIX'})); }

function taskView(id) {
  const tk = shownTask(), k = taskInfo(tk);
  const stage = k.verify ? {theme: 'green', bot: 'relay'} : k.upd ? {theme: 'pink', bot: 'prism'} :
    {theme: 'blue', bot: 'null'};
  Object.assign(stage, {gl: 420, gr: 1300, paint: k.p, run: !k.paused});
  const bar = h('div.prog-bar' + (k.indet ? '.indet' : '') + (k.paused ? '.paused' : ''),
    {role: 'progressbar', 'aria-label': k.lead, 'aria-valuemin': 0, 'aria-valuemax': 100,
      'aria-valuenow': k.indet ? null : k.pct},
    h('i', {style: k.indet ? null : 'width:' + (k.p * 100).toFixed(2) + '%'}));
  let facts;
  if (k.verify || tk.kind === 'apply') {
    facts = [tk.totalFiles > 0 && [fmtCount(tk.files), t('filesOf')(fmtCount(tk.totalFiles))],
      k.total > 0 && [fmtBytes(k.done), t('loaded')(fmtBytes(k.total))]];
  } else {
    facts = [!k.paused && k.secs > 0 && [fmtLeft(k.secs), t('left')], !k.paused && [fmtSpeed(tk.speedBps), t('speed')],
      k.total > 0 && [fmtBytes(k.done), t('loaded')(fmtBytes(k.total))]];
  }
  const sub = k.prep ? t('prepSub') : tk.kind === 'apply' ? null : k.verify ? t('verifyText') : t('saved');
  const main = k.prep ? {label: t('stop'), calm: true, busy: true} : k.verify ? {label: t('stop'), calm: true} :
    k.paused ? {label: t('resume')} : {label: t('pause'), calm: true};
  main.act = act.side;
  return {
    id, stage, main, run: k.p, indet: k.indet, lead: k.lead, secs: k.secs,
    left: [h('div.lead', {}, k.lead),
      h('div.title.pct', {}, h('span.num', {}, String(k.pct)), h('small', {}, '%')), bar, factsNode(facts),
      sub && h('div.lines', {}, h('div.line', {}, sub))],
  };
}

function problemAction(code) {
  switch (code) {
    case 'disk-full': return [act.folder, act.load];
    case 'file-locked': case 'network': return [act.load, null];
    case 'hash-mismatch': return [S.installed ? act.repair : act.load, null];
    case 'start-failed': return [act.repair, act.report];
    case 'crashed': return [act.play, act.report];
    default: return [() => { problem = null; act.check(); }, act.report];
  }
}

function osName(platform) {
  const p = String(platform || '');
  return p.startsWith('windows') ? 'Windows' : p.startsWith('macos') ? 'macOS' : 'Linux';
}

function view() {
  const id = stateId();
  const wide = {gl: 420, gr: 1300};
  if (id === 'downloading' || id === 'paused' || id === 'verifying') return taskView(id);
  if (id === 'install') {
    const dir = S.settings ? S.settings.installDir : '';
    return {
      id, stage: Object.assign({theme: 'blue', bot: 'null', paint: 0}, wide),
      left: [logoNode(), h('div.lead', {}, t('tagline')),
        factsNode([[fmtBytes(plan().bytes), t('toLoad')], [fmtBytes(S.disk && S.disk.freeBytes), t('freeDisk')]]),
        h('div.box', {}, h('div', {}, h('small', {}, t('folder')), h('b', {title: dir}, shortPath(dir, 24))),
          h('button.plate', {onclick: () => act.folder()}, t('change')))],
      main: {label: t('install'), act: act.load},
    };
  }
  if (id === 'update') {
    const r = remote(), ns = notes();
    const lines = ['new', 'balance', 'fix'].map(kind => ns.find(n => n.kind === kind)).filter(Boolean)
      .map(n => h('div.line', {}, h('b', {}, t('kinds')[n.kind]), h('span', {}, n.text)));
    return {
      id, stage: {theme: 'pink', bot: 'prism'},
      left: [titleNode(t('updTitle')), h('div.lead', {}, t('version')(r ? r.version : '') + ', ' + fmtBytes(plan().bytes)),
        lines.length ? h('div.lines', {}, lines) : null],
      main: {label: t('update'), act: act.load},
    };
  }
  if (id === 'problem') {
    const P = t('problems'), e = P[problem] || P.default;
    const text = !P[problem] ? errText(problem) : problem === 'crashed' && problem_compat ? t('crashCompat') : e.text;
    const left = [titleNode(e.title), h('div.text', {}, text)];
    if (problem === 'disk-full') {
      const free = (S.disk && S.disk.freeBytes) || 0, need = plan().bytes || 0;
      const share = need > 0 ? Math.min(1, free / need) : 1;
      left.push(h('div.box.disk', {}, h('div.r', {}, h('span', {}, h('b', {}, fmtBytes(free)), ' ' + t('have')),
        h('span', {}, h('b', {}, fmtBytes(need)), ' ' + t('need'))),
        h('div.bar', {}, h('i', {style: 'width:' + (share * 100).toFixed(2) + '%'}))));
    }
    const [main, second] = problemAction(problem);
    return {
      id, stage: {theme: 'yellow', bot: 'apex'}, left, main: {label: e.main, act: main},
      second: e.second ? {label: e.second, act: second} : null,
    };
  }
  const nightLook = {theme: 'violet', bot: 'ninja'};
  if (id === 'closed' || id === 'offline') {
    const m = S.server.maintenance;
    const secs = secsToCheck();
    return {
      id, stage: nightLook,
      left: [titleNode(t(id === 'closed' ? 'closedTitle' : 'offTitle')),
        h('div.text', {}, m ? t('closedText')(m.untilText || '') : t('offText')),
        factsNode([[secs + NB + t('sec'), t('nextCheck'), 'tick']])],
      main: {label: t('again'), act: act.check},
    };
  }
  if (id === 'manifest') {
    return {id, stage: nightLook, left: [titleNode(t('manTitle')), h('div.text', {}, t('manText'))],
      main: {label: t('again'), act: act.check}};
  }
  if (id === 'none') {
    return {id, stage: nightLook, left: [titleNode(t('noneTitle')), h('div.text', {}, t('noneText')(osName(S.platform)))],
      main: {label: t('again'), act: act.check, calm: true}};
  }
  if (id === 'checked') {
    return {id, stage: {theme: 'green', bot: 'relay'},
      left: [titleNode(checked > 0 ? t('okFixed')(checked) : t('okTitle')), h('div.text', {}, t('okText'))],
      main: {label: t('play'), act: act.play}};
  }
  if (id === 'running') {
    return {id, stage: baseLook(), left: [titleNode(t('runTitle')), h('div.text', {}, t('runText'))],
      main: {label: t('hideWin'), act: act.min, calm: true}};
  }
  // ready, launching (login draws the sign-in page instead)
  const l = liveLook();
  let left;
  if (l && pick(l, 'name')) {
    left = [h('div.lead', {}, l === S.event ? t('event') : t('season')(l.number)),
      titleNode(pick(l, 'name').split(' ').filter(Boolean)), h('div.text', {}, pick(l, 'text')),
      l.endsIso ? factsNode([[t('daysLeft')(days(l.endsIso)), t('toEnd')]]) : null];
  } else {
    left = [logoNode(), h('div.lead', {}, t('tagline'))];
  }
  const main = id === 'launching' ? {label: t('launching'), busy: true, off: true} : {label: t('play'), act: act.play};
  return {id, stage: baseLook(), left, main};
}

function pageLook(page, v) {
  if (page === 'auth') return {theme: 'blue', bot: 'null', gl: 500, gr: 1060, cx: 850};
  if (page === 'news') {
    const th = v.stage.theme === 'winter' ? 'blue' : v.stage.theme === 'signal' ? 'violet' : v.stage.theme;
    return {theme: th, bot: '', gl: -140, gr: 1300, paint: 1};
  }
  if (page === 'read') {
    if (reading && reading.notes) return {theme: 'pink', bot: 'prism', gl: -140, gr: 1300, cx: 320, panel: [500, 1300]};
    return {theme: v.stage.theme, bot: '', gl: -140, gr: 1300, panel: [470, 1300]};
  }
  if (page === 'settings') return {theme: 'blue', bot: 'null', gl: 700, gr: 1300, cx: 1048, panel: [-140, 880]};
  if (page === 'report') {
    return {theme: 'blue', bot: 'relay', gl: 700, gr: 1300, cx: 1150, over: true, panel: [-140, 880]};
  }
  return v.stage;
}

// ---------------------------------------------------------------- redraw

function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function drawTexts() {
  document.documentElement.lang = lang;
  for (const el of document.querySelectorAll('[data-t]')) {
    if (el.id !== 'eye') put(el, t(el.dataset.t));
  }
  for (const el of document.querySelectorAll('[data-t-title]')) {
    const v = t(el.dataset.tTitle);
    if (el.title !== v) {
      el.title = v;
      el.setAttribute('aria-label', v);
    }
  }
}

function render() {
  if (!S) return;
  const want = S.settings && S.settings.language === 'en' ? 'en' : 'ru';
  if (want !== lang) {
    lang = want;
    drawn = null;
  }
  const app = $('app');
  const motion = S.settings && S.settings.motion !== false && !core.still && !reducedMotion();
  app.dataset.motion = motion ? 'on' : 'off';
  drawTexts();
  const v = view();
  const page = v.id === 'login' ? 'auth' : tab;
  app.dataset.state = v.id;
  app.dataset.tab = page;
  const focused = document.activeElement;
  for (const sec of document.querySelectorAll('section.page')) sec.classList.toggle('on', sec.id === 'p-' + page);
  const wrap = $('who-wrap');
  wrap.hidden = !S.account;
  if (!S.account) menu(false);
  put($('who-name'), S.account ? S.account.name : '');
  drawTabs(page);
  Stage.set(pageLook(page, v));
  if (page === 'game') {
    drawLeft(v);
    drawCards(v);
  } else {
    lastKey = null;
  }
  if (page === 'news') drawNews();
  else if (page === 'read') drawRead();
  else if (page === 'settings') drawSettings();
  else if (page === 'report') drawReport();
  else if (page === 'auth') drawAuth();
  drawBar(v, page);
  keepFocus(focused);
  notices();
}

// The keyboard focus of a page that goes away moves to the main button, else to the current tab.
function keepFocus(focused) {
  const gone = focused && focused.closest && focused.closest('section.page');
  if (!gone || gone.classList.contains('on')) return;
  const to = !$('go').disabled ? $('go') : document.querySelector('#tabs .on');
  if (to) to.focus();
}

function drawLeft(v) {
  const box = $('left');
  const nodes = v.left.filter(Boolean);
  const key = v.id + '|' + lang + '|' + (problem || '');
  const m = markup(nodes);
  if (key !== lastKey) {
    lastKey = key;
    nodes.forEach((n, i) => {
      n.classList.add('in');
      n.style.setProperty('--i', i);
    });
    box.dataset.m = '';
  }
  if (swap(box, nodes, m)) {
    const title = [...box.querySelectorAll('.title')].find(e => !e.classList.contains('pct'));
    if (title) fit(title, 104, 350);
    leanUp(box);
  }
}

function drawTabs(page) {
  let tabs;
  if (S.account) {
    const unread = (S.news || []).filter(n => !isRead(n)).length;
    const notesReader = page === 'read' && reading && reading.notes;
    tabs = [
      {id: 'game', label: t('tabGame'), on: page === 'game' || notesReader},
      {id: 'news', label: t('tabNews'), on: page === 'news' || (page === 'read' && !notesReader), badge: unread || 0},
      {id: 'settings', label: t('tabSettings'), on: page === 'settings' || page === 'report'},
    ];
  } else {
    const mode = $('auth').dataset.mode;
    tabs = [{id: 'login', label: t('tabLogin'), on: mode === 'login'},
      {id: 'register', label: t('tabRegister'), on: mode === 'register'}];
  }
  const box = $('tabs');
  const key = JSON.stringify(tabs);
  if (box.dataset.k === key) return;
  box.dataset.k = key;
  const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement.dataset.tab : null;
  box.replaceChildren(...tabs.map(x => h('button', {
    className: x.on ? 'on' : '', 'data-tab': x.id, 'aria-current': x.on ? 'page' : null,
    onclick: () => {
      if (S.account) return go(x.id);
      authMode(x.id);
      drawTabs('auth');
      check();
    },
  }, h('span', {}, x.label), x.badge ? h('em.num', {}, String(x.badge)) : null)));
  if (focused) {
    const again = box.querySelector('[data-tab="' + focused + '"]');
    if (again) again.focus();
  }
}

function infoBlock(line, sub, opts) {
  opts = opts || {};
  return h('div.blk' + (opts.long ? '.long' : ''), {},
    h('b', {}, opts.lamp ? h('i.lamp' + (opts.lamp === 'no' ? '.no' : '')) : null, line), h('small', {}, sub || NB));
}

function drawBar(v, page) {
  const blocks = [];
  if (page === 'settings') {
    const rows = ROWS();
    const row = rows[Math.min(focusRow, rows.length - 1)];
    if (row) blocks.push(infoBlock(row.name, row.hint, {long: true}));
  } else {
    const tk = shownTask();
    if (tk && page !== 'game') {
      const k = taskInfo(tk);
      blocks.push(infoBlock(k.indet && k.pct === 0 ? k.lead : k.lead + ' ' + k.pct + NB + '%',
        k.secs > 0 ? t('left') + ' ' + fmtLeft(k.secs) : ''));
    }
    const srv = S.server || {};
    const line = srv.online ? t('srvOn') : srv.maintenance ? t('srvClosed') : t('srvOff');
    let sub = '';
    if (srv.online) {
      const bits = [];
      if (typeof srv.pingMs === 'number') bits.push(srv.pingMs + NB + t('ms'));
      if (S.settings && S.settings.route === 'relay') bits.push(t('viaRelay'));
      sub = bits.join(', ');
    }
    blocks.push(infoBlock(line, sub, {lamp: srv.online ? 'yes' : 'no'}));
    if (page !== 'auth') {
      const chLabel = ch => t(ch === 'stable' ? 'chStable' : 'chPlaytest');
      blocks.push(S.installed ? infoBlock(t('version')(S.installed.version), chLabel(S.installed.channel)) :
        infoBlock(t('notInstalled'), chLabel(S.channel)));
    }
  }
  swap($('info'), blocks);

  const strip = $('bar-run'), tk = shownTask();
  if (tk) {
    const k = taskInfo(tk);
    strip.classList.toggle('indet', k.indet);
    strip.style.transform = k.indet ? '' : 'scaleX(' + Math.max(0.01, k.p) + ')';
  } else {
    strip.classList.remove('indet');
    strip.style.transform = 'scaleX(0)';
  }

  const main = page === 'auth' ? authMain() : page === 'report' ? reportMain() : v.main;
  const goBtn = $('go');
  const cls = 'call' + (main.calm ? ' calm' : '') + (main.busy ? ' busy' : '');
  const label = goBtn.firstElementChild;
  const changed = goBtn.className !== cls || label.textContent !== main.label;
  goBtn.className = cls;
  goBtn.disabled = !!main.off;
  put(label, main.label);
  if (changed) fit(label, main.calm ? 34 : 40, 222);
  goAct = main.act || null;

  const second = page === 'report' ? {label: t('back'), act: () => go('settings')} : page === 'auth' ? null : v.second;
  const sb = $('second');
  sb.hidden = !second;
  if (second) put(sb.firstElementChild, second.label);
  secondAct = second ? second.act : null;
}

function go(to) {
  menu(false);
  if (to === 'news') newsPage = 0;
  tab = to;
  if (to === 'report') openReport();
  render();
}

// ---------------------------------------------------------------- header

function menu(open) {
  const wrap = $('who-wrap');
  wrap.classList.toggle('open', open);
  $('who').setAttribute('aria-expanded', open ? 'true' : 'false');
}

function logout() {
  menu(false);
  core.call('logout', {}).then(() => {
    tab = 'game';
    authMode('login');
    return refresh();
  }, () => {});
}

// ---------------------------------------------------------------- sign-in page

function authMode(mode) {
  const form = $('auth');
  if (form.dataset.mode !== mode) {
    form.dataset.mode = mode;
    put($('auth-msg'), '');
    touched.clear();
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
    label: entering ? t('wait') : t(reg ? 'doRegister' : 'doLogin'), act: submit, busy: entering,
    off: entering || (!!p && p.field !== 'f-legal'),
  };
}

function markFields(ids) {
  for (const id of ['f-name', 'f-pass', 'f-pass2', 'f-legal']) $(id).classList.toggle('bad', ids.includes(id));
}

function check() {
  markFields([]);
  put($('auth-msg'), '');
  const p = formProblem();
  if (p && p.field && touched.has(p.field)) {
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
  if (entering) return;
  for (const id of ['f-name', 'f-pass', 'f-pass2', 'f-legal']) touched.add(id);
  check();
  if (formProblem()) return;
  const reg = $('auth').dataset.mode === 'register';
  entering = true;
  render();
  core.call(reg ? 'register' : 'login',
    {name: $('name').value.trim(), password: $('pass').value, remember: $('remember').classList.contains('on')})
    .then(() => {
      $('pass').value = '';
      $('pass2').value = '';
      entering = false;
      tab = 'game';
      return refresh();
    }, code => {
      entering = false;
      code = String(code);
      put($('auth-msg'), errText(code));
      const bad = code.startsWith('bad-credentials') || code.startsWith('wrong-name') ? ['f-name', 'f-pass'] :
        code.startsWith('name-') ? ['f-name'] : code.startsWith('password-') ? ['f-pass'] : [];
      render();
      markFields(bad);
    });
}

function wireAuth() {
  const form = $('auth');
  form.addEventListener('submit', e => {
    e.preventDefault();
    submit();
  });
  for (const id of ['name', 'pass', 'pass2']) {
    const input = $(id);
    input.addEventListener('input', check);
    input.addEventListener('blur', () => {
      if (input.value) touched.add(input.parentElement.id);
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
    if (box.id === 'accept-legal') touched.add('f-legal');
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

// ---------------------------------------------------------------- core

// Window operations that fail change nothing on the page.
function shellWindow(op) {
  new Promise(done => done(window.cvShell.window[op]())).catch(() => {});
}

const core = typeof window.cvShell === 'object' && window.cvShell ? {
  call: (command, args) => new Promise(done => done(window.cvShell.invoke(command, args || {}))).catch(e => {
    throw String(e);
  }),
  on: (event, handler) => window.cvShell.listen(event, m => handler(m ? m.payload : null)),
  win: op => shellWindow(op === 'min' ? 'minimize' : 'close'),
} : demoCore();

function run(command, args) {
  return core.call(command, args || {}).then(() => true, code => {
    fail(String(code));
    return false;
  });
}

function fail(code) {
  if (code === 'session-expired') {
    note(errText(code), null, 6000);
    setTimeout(refresh, 300);
  } else if (code === 'busy' || code === 'running' || code === 'launch-code-invalid') {
    note(errText(code), null, 6000);
  } else {
    problem = code;
    tab = 'game';
    render();
  }
}

function getState() {
  return core.call('get_state', {newsRev: S && Array.isArray(S.news) && S.news.length ? S.newsRev : null});
}

function take(answer) {
  S = CvRules.mergeRemoteState(S, answer);
  if (!shownTask() && S.task && !S.task.done) task = S.task;
  render();
}

function refresh() { return getState().then(take, () => {}); }

function setting(patch) { return core.call('set_settings', {patch}).then(refresh, () => {}); }

function openSite(pathOrUrl) {
  if (pathOrUrl) core.call('open_site_url', {pathOrUrl}).catch(() => {});
}

let noteTimer = null;

function note(text, button, ms) {
  clearTimeout(noteTimer);
  put($('note-text'), text);
  const b = $('note-go');
  b.hidden = !button;
  noteAct = button ? button.act : null;
  if (button) put(b, button.label);
  $('note').classList.add('on');
  if (ms > 0) noteTimer = setTimeout(noteOff, ms);
}

let noteAct = null;

function noteOff() {
  clearTimeout(noteTimer);
  $('note').classList.remove('on');
}

function startTask(kind, command) {
  const p = plan();
  const counts = kind === 'verify' ? {totalBytes: 0, totalFiles: 0} : {totalBytes: p.bytes || 0, totalFiles: p.totalFiles || 0};
  task = Object.assign({kind, doneBytes: 0, speedBps: 0, files: 0, paused: false}, counts);
  render();
  core.call(command, {}).catch(code => {
    code = String(code);
    if (code === 'busy') {
      task = null;
      return getState().then(answer => {
        task = null;
        take(answer);
      }, () => render());
    }
    task = null;
    render();
    fail(code);
  });
}

const act = {
  play() {
    problem = null;
    checked = null;
    S.launching = true;
    render();
    run('play').then(ok => {
      if (!ok) {
        S.launching = false;
        render();
      }
    });
  },
  load() {
    if (busy()) return;
    problem = null;
    checked = null;
    tab = 'game';
    if (cleanupAutoInstall) {
      cleanupAutoInstall = false;
      cleanupAutoStarted = true;
      core.call('ack_legacy_cleanup_notice', {}).catch(() => {});
    }
    startTask('prepare', 'start_update');
  },
  repair() {
    if (CvRules.isRepairDisabled(S, task)) return;
    problem = null;
    checked = null;
    tab = 'game';
    startTask('verify', 'start_repair');
  },
  side() {
    const command = CvRules.taskSideCommand(task);
    if (!command) return;
    if (command === 'pause') task = Object.assign({}, task, {paused: true, speedBps: 0});
    if (command === 'resume') task = Object.assign({}, task, {paused: false});
    render();
    run(command);
  },
  check() {
    nextCheck = Date.now() + 15000;
    drawTick();
    run('check_server').then(refresh);
  },
  folder() {
    run('pick_install_dir').then(ok => {
      if (!ok) return;
      return getState().then(answer => {
        take(answer);
        if (problem === 'disk-full' && S.disk && S.disk.freeBytes > plan().bytes) {
          problem = null;
          render();
        }
      }, () => {});
    });
  },
  report() { go('report'); },
  min() { core.win('min'); },
};

// ---------------------------------------------------------------- events

core.on('progress', p => {
  const fresh = !shownTask() || task.kind !== p.kind || !!task.paused !== !!p.paused;
  task = p;
  if (!S) return;
  if (fresh) {
    problem = null;
    checked = null;
  }
  render();
});

core.on('task_done', p => {
  p = p || {};
  task = null;
  if (p.error) {
    problem = String(p.error);
    tab = 'game';
  } else if (p.kind === 'verify' && !p.cancelled) {
    checked = p.repaired || 0;
  }
  refresh();
});

core.on('game', p => {
  p = p || {};
  if (S) S.launching = false;
  problem_compat = !!p.fallback;
  if (p.startFailed) problem = 'start-failed';
  else if (p.crashed) problem = 'crashed';
  if (problem && !p.running) tab = 'game';
  refresh();
});

core.on('launcher_updating', p => note(t('launcherUpdating')((p || {}).version), null, 0));
core.on('launcher_updated', p => note(t('launcherUpdate')((p || {}).version),
  {label: t('restart'), act: () => core.call('restart_launcher', {}).catch(() => {})}, 0));
core.on('legacy_cleanup', p => {
  if (!S) return;
  S.legacyCleanup = p;
  render();
});
core.on('remote', () => refresh());

// ---------------------------------------------------------------- notices

let toldUpdate = false, cleanupNoteState = '', cleanupAutoInstall = false, cleanupAutoStarted = false;

function notices() {
  const c = S.legacyCleanup;
  if (c) {
    if (c.state === 'blocked') {
      if (cleanupNoteState !== 'blocked') {
        cleanupNoteState = 'blocked';
        note(t('legacyCleanupBlocked'), null, 0);
      }
    } else {
      if (cleanupNoteState === 'blocked') {
        cleanupNoteState = '';
        noteOff();
      }
      if (c.noticePending && cleanupNoteState !== 'done') {
        cleanupNoteState = 'done';
        cleanupAutoInstall = true;
        note(t('legacyCleanupDone')(fmtBytes(c.freedBytes || 0)), null, 12000);
        if (S.installed) {
          cleanupAutoInstall = false;
          core.call('ack_legacy_cleanup_notice', {}).catch(() => {});
        }
      }
      if (cleanupAutoInstall && !cleanupAutoStarted && S.account && !S.installed && S.server && S.server.online &&
          plan().kind === 'install' && !busy() && !problem) {
        cleanupAutoInstall = false;
        cleanupAutoStarted = true;
        core.call('ack_legacy_cleanup_notice', {}).catch(() => {});
        act.load();
        return;
      }
    }
  }
  const cleanupActive = (c && (c.state === 'blocked' || c.noticePending)) || cleanupNoteState !== '';
  if (cleanupActive) {
    toldUpdate = true;
  } else if (!toldUpdate && S.launcherUpdatedTo) {
    toldUpdate = true;
    note(t('launcherUpdatedTo')(S.launcherUpdatedTo), null, 6000);
  }
}

// ---------------------------------------------------------------- news

function newsId(item) {
  if (item.id) return String(item.id);
  if (item.slug) return String(item.slug);
  return (item.dateIso || item.date || '') + ':' + (item.title || '');
}

function readIds() { return (S.settings && S.settings.readNewsIds) || []; }
function isRead(item) { return readIds().includes(newsId(item)); }

const FALLBACK = ['art/news_squad.webp', 'art/news_signal.webp', 'art/news_royale.webp'];
function newsImg(item, index) { return item.image ? item.image : FALLBACK[index % 3]; }

const HEADS = ['новое', 'добавлено', 'баланс', 'изменения', 'исправлено', 'исправления', 'фикс', 'new', 'added',
  'balance', 'changed', 'fixed', 'fix'];
const FIX_HEAD = ['исправ', 'починен', 'устран', 'фикс', 'fix', 'resolved', 'patched'];
const BALANCE_HEAD = ['баланс', 'измен', 'увелич', 'уменьш', 'снижен', 'повышен', 'ослаблен', 'усилен', 'balance',
  'changed', 'buffed', 'nerfed', 'adjusted', 'reduced', 'increased'];
const HEAD_RE = new RegExp('^\\[?(' + HEADS.join('|') + ')\\]?\\s*[:—-]\\s*([\\s\\S]*)$', 'i');

function wordStart(text, words) {
  return words.some(w => new RegExp('(^|[^\\p{L}\\p{N}_])' + w, 'iu').test(text));
}

function noteKind(raw) {
  if (raw && typeof raw === 'object') {
    const k = String(raw.kind || '').toLowerCase();
    const text = String(raw.text || '').trim();
    return {kind: k.includes('fix') ? 'fix' : /balance|tuning|change/.test(k) ? 'balance' : 'new', text};
  }
  const whole = String(raw || '').trim();
  const m = HEAD_RE.exec(whole);
  const head = (m ? m[1] : whole).toLowerCase();
  const text = m ? m[2].trim() : whole;
  const low = whole.toLowerCase();
  if (FIX_HEAD.some(w => head.startsWith(w)) ||
      (!m && (/вылет|краш|ошибк/.test(low) || wordStart(whole, ['crash', 'bug'])))) {
    return {kind: 'fix', text};
  }
  if (BALANCE_HEAD.some(w => head.startsWith(w)) ||
      (!m && (/урон|отдач|разброс/.test(low) || wordStart(whole, ['damage', 'recoil', 'spread'])))) {
    return {kind: 'balance', text};
  }
  return {kind: 'new', text};
}

function notes() {
  const items = S && S.notes && Array.isArray(S.notes.items) ? S.notes.items : [];
  return items.map(noteKind).filter(n => n.text).map(n => ({
    kind: n.kind,
    text: (n.text[0].toUpperCase() + n.text.slice(1)).replace(/(\d) (?=[%\p{L}])/gu, '$1' + NB),
  }));
}

function notesVersion() {
  if (S.notes && S.notes.version) return S.notes.version;
  const r = remote();
  if (r && r.version) return r.version;
  return S.installed && S.installed.version ? S.installed.version : '';
}

function smallLine(item) { return item.startsIso ? t('startsIn')(days(item.startsIso)) : newsDate(item); }

function cards(v) {
  const eventNews = S.event && S.event.newsId;
  const list = (S.news || []).filter(n => !(eventNews && n.id === eventNews) &&
    !(v.stage.theme === 'signal' && n.kind === 'season'));
  const out = list.slice(0, 2).map((item, i) => ({
    img: newsImg(item, i), name: pick(item, 'title'), line: smallLine(item), fresh: !isRead(item), h: 152,
    open: () => read(item),
  }));
  const ns = notes();
  if (ns.length) {
    out.push({name: v.id === 'update' ? t('allChanges') : t('whatsNew'), line: t('changes')(ns.length), h: 78,
      open: readNotes});
  }
  return out;
}

function drawCards(v) {
  const list = cards(v);
  const key = [lastKey, (S.news || []).map(newsId).join(','), readIds().join(','), notes().length].join('|');
  if (drawn === key) return;
  drawn = key;
  let top = 542 - list.reduce((s, c) => s + c.h, 0) - 12 * Math.max(0, list.length - 1);
  const nodes = list.map((c, i) => {
    const left = 0.2 * (608 - top - c.h) - 388;
    const node = h('div.cw.in', {style: 'top:' + top + 'px;left:' + left.toFixed(1) + 'px;--i:' + (i + 2)},
      h('button.card' + (c.img ? '' : '.ink'), {style: '--h:' + c.h + 'px', onclick: c.open},
        c.img ? h('img', {src: c.img, alt: ''}) : null,
        c.fresh ? h('em.tag', {}, t('fresh')) : null,
        h('span.tx', {}, h('small', {}, c.line), h('b', {}, c.name))));
    top += c.h + 12;
    return node;
  });
  $('cards').replaceChildren(...nodes);
}

function tileBox(n, pos) {
  if (pos === 0) return {left: 34, top: 34, w: 566 + 0.2 * 488, ht: 488};
  const row = n > 2 ? Math.floor((pos - 1) / 2) : pos - 1;
  const col = n > 2 ? (pos - 1) % 2 : 0;
  const ht = n === 1 ? 488 : 238;
  const wide = n <= 2 || (n === 3 && pos === 3);
  const w = (wide ? 516 : 252) + 0.2 * ht;
  const top = 34 + row * 250;
  return {left: 612 + col * (w + 12) + 0.2 * (522 - top - ht), top, w, ht};
}

function drawNews() {
  const all = S.news || [];
  const pages = Math.max(1, Math.ceil(all.length / 5));
  const items = all.slice(newsPage * 5, newsPage * 5 + 5);
  const key = [newsPage, lang, all.map(n => newsId(n) + (isRead(n) ? '+' : '-')).join(',')].join('|');
  const grid = $('news-grid');
  if (grid.dataset.k === key) return;
  grid.dataset.k = key;
  const small = items.length - 1;
  grid.replaceChildren(...items.map((item, pos) => {
    const b = tileBox(small, pos);
    return h('div.cw.in', {style: 'left:' + b.left.toFixed(1) + 'px;top:' + b.top + 'px;--i:' + pos},
      h('button.tile' + (pos === 0 ? '.big' : ''), {style: 'width:' + b.w.toFixed(1) + 'px;--h:' + b.ht + 'px',
        onclick: () => read(item)},
      h('img', {src: newsImg(item, pos), alt: ''}), isRead(item) ? null : h('em.tag', {}, t('fresh')),
      h('span.tx', {}, h('small', {}, smallLine(item)), h('b', {}, pick(item, 'title')),
        pos === 0 ? h('span.sub', {}, pick(item, 'text')) : null)));
  }));
  const pager = [];
  if (pages > 1) {
    pager.push(h('button.plate.ink', {disabled: newsPage === 0, onclick: () => { newsPage--; render(); }}, t('newer')),
      h('span.num', {}, t('page')(newsPage + 1, pages)),
      h('button.plate.ink', {disabled: newsPage >= pages - 1, onclick: () => { newsPage++; render(); }}, t('older')));
  }
  pager.push(h('span.fill'), h('button.plate.white', {onclick: () => openSite('/news?from=launcher')}, t('allNews')));
  $('news-pager').replaceChildren(...pager);
}

function read(item) {
  reading = {item};
  readPage = 0;
  tab = 'read';
  if (!isRead(item)) {
    const id = newsId(item);
    if (S.settings) S.settings.readNewsIds = readIds().concat([id]);
    core.call('mark_news_read', {id}).catch(() => {});
  }
  render();
}

function readNotes() {
  reading = {notes: true};
  readPage = 0;
  tab = 'read';
  render();
}

const KIND_COLOURS = {new: '#2b49f0', balance: '#b5179e', fix: '#0a7d4e'};

function drawRead() {
  if (!reading) reading = {notes: true};
  const item = reading.item, box = $('read-body');
  const id = item ? 'i:' + newsId(item) : 'n:' + notesVersion();
  if (box.dataset.k === [id, readPage, lang].join('|')) return;
  const img = $('read-img');
  img.hidden = !item;
  if (item) img.src = newsImg(item, 0);
  else img.removeAttribute('src');
  put($('read-date'), item ? newsDate(item) : t('version')(notesVersion()));
  put($('read-title'), item ? pick(item, 'title') : t('whatsNew'));
  let body;
  if (item) {
    const list = v => (Array.isArray(v) ? v : v ? [v] : []).filter(x => x !== '' && x !== null);
    let paras = lang === 'en' ? list(item.bodyEn) : [];
    if (!paras.length) paras = list(item.body);
    if (!paras.length) paras = [pick(item, 'text')];
    body = paras.map(p => h('p', {}, String(p)));
  } else {
    const ns = notes();
    body = ['new', 'balance', 'fix'].filter(k => ns.some(n => n.kind === k)).map(k => h('section',
      {style: '--kc:' + KIND_COLOURS[k]}, h('h2', {}, t('kinds')[k]),
      h('ul', {}, ns.filter(n => n.kind === k).map(n => h('li', {}, n.text)))));
  }
  box.style.transform = '';
  box.replaceChildren(...body);
  const pages = Math.max(1, Math.round((box.scrollWidth + 60) / 650));
  if (readPage > pages - 1) readPage = pages - 1;
  box.style.transform = 'translateX(' + (-readPage * 650) + 'px)';
  box.dataset.k = [id, readPage, lang].join('|');
  const link = item ? (item.url || (item.slug ? '/news/' + item.slug + '?from=launcher' : '/news?from=launcher')) :
    (S.notes && S.notes.url) || '/patches/' + notesVersion() + '?from=launcher';
  const btns = [h('button.plate.white', {onclick: () => go(item ? 'news' : 'game')}, t('back'))];
  if (pages > 1) {
    btns.push(h('span.num', {}, t('page')(readPage + 1, pages)), h('button.plate.white', {
      onclick: () => {
        readPage = (readPage + 1) % pages;
        render();
      },
    }, t('next')));
  }
  btns.push(h('span.fill'), h('button.plate.white', {onclick: () => openSite(link)}, t('onSite')));
  $('read-btns').replaceChildren(...btns);
}

// ---------------------------------------------------------------- wiring

function secsToCheck() { return Math.max(0, Math.ceil((nextCheck - Date.now()) / 1000)); }

// Writes the countdown of the closed and offline screens; gives the seconds shown, or null without a countdown.
function drawTick() {
  const tick = $('tick');
  if (!tick) return null;
  const secs = secsToCheck();
  put(tick, secs + NB + t('sec'));
  return secs;
}

function wire() {
  const header = $('top');
  header.addEventListener('mousedown', e => {
    if (e.button !== 0 || !e.target.hasAttribute('data-drag')) return;
    if (window.cvShell && window.cvShell.window) shellWindow('startDragging');
  });
  $('who').addEventListener('click', () => menu(!$('who-wrap').classList.contains('open')));
  document.addEventListener('click', e => {
    if (!$('who-wrap').contains(e.target)) menu(false);
  });
  $('who-profile').addEventListener('click', () => {
    menu(false);
    openSite('/account?from=launcher');
  });
  $('who-logout').addEventListener('click', logout);
  $('win-min').addEventListener('click', () => core.win('min'));
  $('win-close').addEventListener('click', () => core.win('close'));
  $('go').addEventListener('click', () => goAct && goAct());
  $('second').addEventListener('click', () => secondAct && secondAct());
  $('note-go').addEventListener('click', () => noteAct && noteAct());
  document.addEventListener('keydown', e => {
    if (e.key !== 'Escape') return;
    if ($('who-wrap').classList.contains('open')) return menu(false);
    if (!S || !S.account || tab === 'game') return;
    go(tab === 'report' ? 'settings' : tab === 'read' && reading && reading.item ? 'news' : 'game');
  });
  wireAuth();
  setInterval(() => {
    if (S && !document.hidden && drawTick() === 0) act.check();
  }, 1000);
  setInterval(() => {
    if (!S || shownTask()) return;
    getState().then(answer => {
      if (!shownTask()) take(answer);
    }, () => {});
  }, 15000);
}

wire();
