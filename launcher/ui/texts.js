// The page's texts in both languages, and the formats of numbers, sizes, times and dates in them.
'use strict';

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
      'noexec': {title: ['Диск не', 'запускает игры'],
        text: d => 'С диска, где лежит папка ' + d + ', программы не запускаются. Выбери папку на другом диске.',
        main: 'Выбрать папку'},
      'default': {title: ['Не', 'получилось'], text: '', main: 'Повторить', second: 'Сообщить'},
    },
    crashCompat: 'Произошёл сбой. Следующий запуск пойдёт с простой графикой, чтобы игра открылась.',
    set: {
      dir: ['Папка игры', s => 'Свободно ' + s + '. Каждая сборка лежит в своей папке внутри этой.'],
      channel: ['Сборка', 'Плейтест получает новое раньше, в стабильной меньше ошибок.'],
      limit: ['Предел загрузки, МБ/с', 'Оставь часть интернета другим программам.'],
      gfx: ['Графика игры', ''],
      route: ['Связь с сервером',
        'Ретранслятор помогает, если игра теряет связь через несколько секунд после входа в матч.'],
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
      'too-large': 'Отчёт слишком большой.', 'this build is not MOLTRIX': 'Эта сборка не относится к MOLTRIX.',
      'account-banned': 'Аккаунт заблокирован.', 'bad-report': 'Сервер не принял отчёт.',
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
      'noexec': {title: ['Drive cannot', 'run games'],
        text: d => 'Programs cannot run from the drive that holds the folder ' + d + '. Select a folder on another drive.',
        main: 'Select folder'},
      'default': {title: ['It did', 'not work'], text: '', main: 'Try again', second: 'Tell us'},
    },
    crashCompat: 'The game crashed. The next start uses simple graphics, so the game can open.',
    set: {
      dir: ['Game folder', s => s + ' free. Each build has its own folder in this one.'],
      channel: ['Build', 'The playtest gets new things first, the stable build has fewer bugs.'],
      limit: ['Download limit, MB/s', 'Leave a part of your internet for other programs.'],
      gfx: ['Game graphics', ''],
      route: ['Server connection',
        'The relay helps if the game loses the server some seconds after you enter a match.'],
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
    partVersionsText: (launcher, game) =>
      game ? 'Launcher ' + launcher + ', game ' + game + ', exit code of the game.' :
        'Launcher ' + launcher + ', exit code of the game.',
    partLauncherLog: 'Launcher log', partGameLog: 'Game log', noFile: 'No file: the game did not run yet.',
    lastPart: (a, b) => 'The last ' + a + ' of ' + b + '.', wholeFile: a => 'The whole file, ' + a + '.',
    send: 'Send', sending: 'Sending', sent: 'Sent', thanks: 'The report is sent. Thank you!',
    crashSent: 'The crash report is sent.',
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
      'too-large': 'The report is too large.', 'this build is not MOLTRIX': 'This build is not MOLTRIX.',
      'account-banned': 'This account is banned.', 'bad-report': 'The server did not accept the report.',
      'legal-required': 'Confirm that you are at least 16 years old and accept the Terms and Privacy Policy.',
      'default': 'The server did not accept the request. Try again.',
    },
  },
};

function t(key) {
  let v = T[ui.lang] ? T[ui.lang][key] : undefined;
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

function comma(text) { return ui.lang === 'ru' ? String(text).replace('.', ',') : String(text); }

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
      return new Date(at).toLocaleDateString(ui.lang === 'en' ? 'en-US' : 'ru-RU',
        {day: 'numeric', month: 'long', timeZone: 'UTC'});
    }
  }
  return item.date ? String(item.date) : '';
}

function pick(obj, key) {
  if (!obj) return '';
  if (ui.lang === 'en' && obj[key + 'En']) return obj[key + 'En'];
  return obj[key] ? obj[key] : '';
}
