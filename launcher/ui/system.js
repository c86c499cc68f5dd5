// Settings rows, the computer's data, the report page, and the start of the page.
'use strict';

Object.assign(T.ru, {
  set: {
    dir: ['Папка игры', s => 'Свободно ' + s + '. Каждая сборка лежит в своей папке внутри этой.'],
    channel: ['Сборка', 'Плейтест получает новое раньше, в стабильной меньше ошибок.'],
    limit: ['Предел загрузки, МБ/с', 'Оставь часть интернета другим программам.'],
    gfx: ['Графика игры', ''],
    route: ['Связь с сервером', 'Ретранслятор помогает, если игра теряет связь через несколько секунд после входа в матч.'],
    after: ['После запуска игры', 'Закрытый лаунчер не занимает память, пока идёт игра.'],
    motion: ['Движение в лаунчере', 'Выключи на слабом компьютере: робот и ворота будут неподвижны.'],
    crash: ['Если игра закрылась со сбоем',
      'Отчёт уходит разработчикам сам. В нём нет паролей, адресов и серийных номеров.'],
    lang: ['Язык', 'Язык лаунчера. У игры свои настройки.'],
    files: ['Файлы игры', 'Проверка сверяет каждый файл и скачивает заново только повреждённые.'],
    help: ['Что-то не работает?', 'Отправь разработчикам отчёт с данными компьютера и журналом игры.'],
  },
  opt: {
    none: 'Нет', stable: 'Стабильная', playtest: 'Плейтест', auto: 'Авто', compat: 'Простая', full: 'Полная',
    direct: 'Прямая', relay: 'Ретранслятор', closeIt: 'Закрыть лаунчер', keep: 'Оставить', on: 'Вкл', off: 'Выкл',
    send: 'Отправить отчёт', dont: 'Ничего', check: 'Проверить', tell: 'Сообщить',
  },
  gfxHint: {
    weak: 'Сейчас простая: компьютер со встроенной видеокартой.',
    crash: 'Сейчас простая: прошлый запуск закончился сбоем.', auto: 'Сейчас полная: компьютер подходит.',
    unknown: 'Сейчас полная: данных о видеокарте нет.',
    compat: 'Простые свет и тени. Для встроенной или старой видеокарты.',
    full: 'Полные свет и тени. Нужна видеокарта с памятью от 2 ГБ.',
  },
  sysCpu: 'Процессор', sysRam: 'Память', sysGpu: 'Видеокарта', sysVram: 'Видеопамять', sysDriver: 'Драйвер',
  sysOs: 'Система', sysScreen: 'Экран', sysWait: 'Собираем данные', sysShared: 'общая с системой',
  cores: c => c + ' ' + plural(c, 'ядро', 'ядра', 'ядер'),
  suggestRelay: 'Игра потеряла связь с сервером. Попробуй ретранслятор.', enable: 'Включить',
  reportTitle: 'Отчёт о проблеме',
  reportLead: 'Отчёт уйдёт разработчикам вместе с твоим позывным. Вот что в нём будет.',
  reportPrivacy: 'Имя пользователя в путях заменено на «~». Серийных номеров, MAC и IP в отчёте нет.',
  partSystem: 'Данные компьютера', partSystemText: 'Справа на этом экране.', partVersions: 'Версии',
  partVersionsText: (launcher, game) => game ? 'Лаунчер ' + launcher + ', игра ' + game + ', код выхода игры.' :
    'Лаунчер ' + launcher + ', код выхода игры.',
  partLauncherLog: 'Журнал лаунчера', partGameLog: 'Журнал игры', noFile: 'Файла нет: игра ещё не запускалась.',
  lastPart: (a, b) => 'Последние ' + a + ' из ' + b + '.', wholeFile: a => 'Весь файл, ' + a + '.',
  send: 'Отправить', sending: 'Отправляем', sent: 'Отправлено', thanks: 'Отчёт отправлен. Спасибо!',
  crashSent: 'Отчёт о сбое отправлен.',
});
Object.assign(T.ru.errors, {'too-large': 'Отчёт слишком большой.', 'bad-report': 'Сервер не принял отчёт.'});

Object.assign(T.en, {
  set: {
    dir: ['Game folder', s => s + ' free. Each build has its own folder in this one.'],
    channel: ['Build', 'The playtest gets new things first, the stable build has fewer bugs.'],
    limit: ['Download limit, MB/s', 'Leave a part of your internet for other programs.'],
    gfx: ['Game graphics', ''],
    route: ['Server connection', 'The relay helps if the game loses the server some seconds after you enter a match.'],
    after: ['After the game starts', 'A closed launcher uses no memory while you play.'],
    motion: ['Motion in the launcher', 'Turn it off on a slow computer: the robot and the gate stand still.'],
    crash: ['If the game crashes',
      'The report goes to the developers by itself. It has no passwords, addresses or serial numbers.'],
    lang: ['Language', 'The language of the launcher. The game has its own settings.'],
    files: ['Game files', 'The check compares each file and downloads only the damaged ones.'],
    help: ['Something does not work?',
      'Send the developers a report with the data of your computer and the game log.'],
  },
  opt: {
    none: 'None', stable: 'Stable', playtest: 'Playtest', auto: 'Auto', compat: 'Simple', full: 'Full',
    direct: 'Direct', relay: 'Relay', closeIt: 'Close the launcher', keep: 'Keep it', on: 'On', off: 'Off',
    send: 'Send a report', dont: 'Nothing', check: 'Check', tell: 'Tell us',
  },
  gfxHint: {
    weak: 'Simple now: the computer has an integrated GPU.', crash: 'Simple now: the last start ended with a crash.',
    auto: 'Full now: your computer is good for it.', unknown: 'Full now: there is no data about the GPU.',
    compat: 'Simple light and shadows. For an integrated or old GPU.',
    full: 'Full light and shadows. Needs a GPU with 2 GB of memory or more.',
  },
  sysCpu: 'Processor', sysRam: 'Memory', sysGpu: 'GPU', sysVram: 'GPU memory', sysDriver: 'Driver',
  sysOs: 'System', sysScreen: 'Screen', sysWait: 'Collecting the data', sysShared: 'shared with the system',
  cores: c => c + ' cores',
  suggestRelay: 'The game lost the server. Try the relay.', enable: 'Turn on',
  reportTitle: 'Problem report',
  reportLead: 'The report goes to the developers with your callsign. This is what it has.',
  reportPrivacy: 'The user name in paths changes to “~”. There are no serial numbers, MAC or IP addresses.',
  partSystem: 'Computer data', partSystemText: 'On the right of this screen.', partVersions: 'Versions',
  partVersionsText: (launcher, game) => game ? 'Launcher ' + launcher + ', game ' + game + ', exit code of the game.' :
    'Launcher ' + launcher + ', exit code of the game.',
  partLauncherLog: 'Launcher log', partGameLog: 'Game log', noFile: 'No file: the game did not run yet.',
  lastPart: (a, b) => 'The last ' + a + ' of ' + b + '.', wholeFile: a => 'The whole file, ' + a + '.',
  send: 'Send', sending: 'Sending', sent: 'Sent', thanks: 'The report is sent. Thank you!',
  crashSent: 'The crash report is sent.',
});
Object.assign(T.en.errors, {'too-large': 'The report is too large.', 'bad-report': 'The server did not accept the report.'});

// ---------------------------------------------------------------- settings page

const LIMITS = [0, 50, 20, 10, 5, 2, 1];

function gfxHint() {
  const g = S.graphics || {mode: 'auto', reason: 'unknown'};
  const hints = t('gfxHint');
  if (g.mode === 'compat' || g.mode === 'full') return hints[g.mode];
  return hints[g.reason] || hints.auto;
}

function ROWS() {
  const st = S.settings || {}, opt = t('opt'), set = t('set');
  const locked = busy();
  const row = (id, rest) => Object.assign({id, name: set[id][0], hint: set[id][1]}, rest);
  const choice = (label, on, action, disabled) => ({label, on, action, disabled: !!disabled});
  const limit = typeof st.limitMBps === 'number' ? st.limitMBps : 0;
  const gfx = st.graphicsMode || 'auto';
  const closeIt = st.autoCloseOnLaunch !== false, crash = st.crashReports === true, motion = st.motion !== false;
  const channels = S.channels || {};
  return [
    row('dir', {hint: set.dir[1](fmtBytes(S.disk && S.disk.freeBytes)), value: st.installDir || '',
      action: {label: t('change'), action: act.folder, disabled: locked}}),
    row('channel', {options: ['stable', 'playtest'].map(c => choice(opt[c], S.channel === c, () => setChannel(c),
      locked || !channels[c]))}),
    row('limit', {numeric: true, options: LIMITS.map(n => choice(n ? String(n) : opt.none, limit === n,
      () => setting({limitMBps: n})))}),
    row('gfx', {hint: gfxHint(), options: ['auto', 'compat', 'full'].map(m => choice(opt[m], gfx === m,
      () => setting({graphicsMode: m})))}),
    row('route', {options: ['direct', 'relay'].map(r => choice(opt[r], (st.route === 'relay') === (r === 'relay'),
      () => setRoute(r)))}),
    row('after', {options: [choice(opt.closeIt, closeIt, () => setting({autoCloseOnLaunch: true})),
      choice(opt.keep, !closeIt, () => setting({autoCloseOnLaunch: false}))]}),
    row('crash', {options: [choice(opt.send, crash, () => setting({crashReports: true})),
      choice(opt.dont, !crash, () => setting({crashReports: false}))]}),
    row('motion', {options: [choice(opt.on, motion, () => setting({motion: true})),
      choice(opt.off, !motion, () => setting({motion: false}))]}),
    row('lang', {options: [choice('Русский', st.language === 'ru', () => setting({language: 'ru'})),
      choice('English', st.language === 'en', () => setting({language: 'en'}))]}),
    row('files', {action: {label: opt.check, action: act.repair, disabled: CvRules.isRepairDisabled(S, task)}}),
    row('help', {action: {label: opt.tell, action: () => go('report'), disabled: false}}),
  ];
}

function setChannel(channel) {
  run('set_channel', {channel}).then(ok => {
    if (!ok) return;
    checked = null;
    return refresh();
  });
}

function setRoute(route) {
  noteOff();
  return core.call('set_settings', {patch: {route}}).catch(() => {}).then(refresh)
    .then(() => core.call('check_server', {}).catch(() => {})).then(refresh);
}

function focusOn(i) {
  if (focusRow === i) return;
  focusRow = i;
  for (const [n, el] of [...$('rows').children].entries()) el.classList.toggle('at', n === i);
  drawBar(view(), 'settings');
}

function drawSettings() {
  const rows = ROWS(), box = $('rows');
  const key = JSON.stringify([lang, rows.map(r => [r.value, r.hint, (r.options || []).map(o => [o.on, o.disabled]),
    r.action ? r.action.disabled : null])]);
  if (box.dataset.k === key) return;
  box.dataset.k = key;
  const focused = document.activeElement && box.contains(document.activeElement) ? document.activeElement.dataset.k : null;
  box.replaceChildren(...rows.map((r, i) => {
    const buttons = (r.options || []).map((o, j) => h('button.opt' + (o.on ? '.on' : '') + (r.numeric && j ? '.num' : ''),
      {disabled: o.disabled, 'data-k': r.id + j, 'aria-pressed': o.on ? 'true' : 'false', onclick: o.action}, o.label));
    if (r.action) {
      buttons.push(h('button.opt.do', {disabled: r.action.disabled, 'data-k': r.id + 'do', onclick: r.action.action},
        r.action.label));
    }
    return h('div.row' + (i === focusRow ? '.at' : ''), {
      style: '--rw:' + Math.round(880 + (608 - 14 - 53 * i) * 0.2) + 'px',
      onmouseenter: () => focusOn(i), onfocusin: () => focusOn(i),
    }, h('span.lbl', {}, r.name), r.id === 'dir' ? h('span.val', {title: r.value}, shortPath(r.value, 38)) : null,
    buttons);
  }));
  if (focused) {
    const again = box.querySelector('[data-k="' + focused + '"]');
    if (again) again.focus();
  }
}

// ---------------------------------------------------------------- report page

let reportState = 'wait', preview = null;

function openReport() {
  reportState = 'wait';
  preview = null;
  core.call('report_preview', {}).then(answer => {
    preview = answer;
    if (answer && answer.signedIn) reportState = 'list';
  }, code => note(errText(String(code)), null, 6000)).then(() => {
    if (tab === 'report') render();
  });
}

function reportMain() {
  const label = reportState === 'sending' ? t('sending') : reportState === 'sent' ? t('sent') : t('send');
  return {label, busy: reportState === 'sending', off: reportState !== 'list', act: sendReport};
}

function sendReport() {
  if (reportState !== 'list') return;
  reportState = 'sending';
  render();
  core.call('send_report', {}).then(() => {
    reportState = 'sent';
    note(t('thanks'), null, 5000);
  }, code => {
    reportState = 'list';
    note(errText(String(code)), null, 6000);
  }).then(() => {
    if (tab === 'report') render();
  });
}

function reportSize(n) {
  n = n || 0;
  if (n < 1048576) return Math.max(1, Math.round(n / 1024)) + NB + (lang === 'en' ? 'KB' : 'КБ');
  return comma((n / 1048576).toFixed(1)) + NB + t('mb');
}

function fileText(name) {
  const f = ((preview && preview.files) || []).find(x => x && x.name === name);
  if (!f || !f.fileBytes) return t('noFile');
  return f.cut ? t('lastPart')(reportSize(f.sentBytes), reportSize(f.fileBytes)) : t('wholeFile')(reportSize(f.fileBytes));
}

function bestGpu(gpus) {
  let best = null;
  for (const g of gpus || []) {
    if (!best) {
      best = g;
      continue;
    }
    const a = g.integrated ? 1 : 0, b = best.integrated ? 1 : 0;
    if (a < b || (a === b && (g.memoryMb || 0) >= (best.memoryMb || 0))) best = g;
  }
  return best;
}

function screenText(s) {
  return String(s).replace('x', '×').replace(/ @([0-9.]+)/, (m, k) => ', ' + Math.round(parseFloat(k) * 100) + NB + '%');
}

function sysEntries() {
  const info = S.system && S.system.info;
  if (!info) return [[t('sysWait'), '']];
  const out = [];
  out.push([t('sysCpu'), [info.cpu, info.cores ? t('cores')(info.cores) : null].filter(Boolean).join(', ')]);
  out.push([t('sysRam'), fmtBytes((info.ramMb || 0) * 1048576)]);
  const g = bestGpu(info.gpus);
  if (g) {
    out.push([t('sysGpu'), g.name || '']);
    const shared = !g.memoryMb || (g.integrated && g.memoryMb < 1024);
    out.push([t('sysVram'), shared ? t('sysShared') : fmtBytes(g.memoryMb * 1048576)]);
    if (g.driver) out.push([t('sysDriver'), g.driver]);
  }
  out.push([t('sysOs'), info.os || '—']);
  if (Array.isArray(info.screens) && info.screens.length) out.push([t('sysScreen'), info.screens.map(screenText).join('; ')]);
  return out;
}

function drawReport() {
  const parts = preview ? [
    [t('partSystem'), t('partSystemText')],
    [t('partVersions'), t('partVersionsText')(S.launcherVersion || '', preview.game ? preview.game.version : '')],
    [t('partLauncherLog'), fileText('launcher.log')],
    [t('partGameLog'), fileText('godot.log')],
  ] : [];
  const list = entries => entries.flatMap(([term, desc]) => [h('dt', {}, term), h('dd', {}, desc)]);
  swap($('report-parts'), list(parts));
  swap($('report-sys'), list(sysEntries()));
}

// ---------------------------------------------------------------- events and start

core.on('suggest_relay', () => note(t('suggestRelay'), {label: t('enable'), act: () => setRoute('relay')}, 0));
core.on('report_sent', p => {
  if (p && p.kind === 'crash') note(t('crashSent'), null, 8000);
});
core.on('system', () => refresh());

function loadFonts() {
  if (!document.fonts || !document.fonts.load) return Promise.resolve();
  return Promise.all([document.fonts.load('italic 800 20px ZL'), document.fonts.load('600 16px ZL')])
    .catch(() => {});
}

loadFonts().then(refresh).then(() => {
  if (typeof core.after !== 'function') return;
  core.after({
    tab: to => go(to),
    read: id => {
      const item = (S.news || []).find(n => newsId(n) === id);
      if (item) read(item);
    },
    notes: readNotes,
    report: () => go('report'),
    menu: () => menu(true),
    go: () => act.play(),
    auth: mode => {
      authMode(mode);
      render();
    },
    fill: (name, password) => {
      $('name').value = name;
      $('pass').value = password;
      check();
      submit();
    },
  });
});
