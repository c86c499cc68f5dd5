// A stand-in core for a plain browser: answers every command from test data and imitates the core's events.
// The page's scripts share one global scope, so every name here starts with "demo" (or DEMO_).
'use strict';

const DEMO_GB = 1073741824, DEMO_MB = 1048576;
const DEMO_NEW = '2026.1209.1', DEMO_OLD = '2026.1203.2';
const DEMO_SIZE = Math.round(6.4 * DEMO_GB);
const DEMO_PASSWORD = 'wrongpass';

// The running stand-in: the situation the address names ("#download~still~en"), whether it stands still, the
// state it answers with, the page's listeners and the task it imitates.
const demo = {situation: '', still: false, st: null, listeners: {}, job: null};

function demoEmptyPlan() { return {kind: 'none', files: 0, totalFiles: 3117, bytes: 0}; }
function demoInstallPlan() { return {kind: 'install', files: 3117, totalFiles: 3117, bytes: DEMO_SIZE}; }
function demoDay(n) { return new Date(Date.now() + n * 86400000).toISOString().slice(0, 10); }

function demoSoon() {
  const d = new Date();
  d.setHours(d.getHours() + 2, 0, 0, 0);
  return d.toISOString();
}

function demoSystem() {
  return {
    class: 'normal', why: [],
    info: {
      cpu: 'AMD Ryzen 5 5600', cores: 6, threads: 12, ramMb: 16310, os: 'Windows 11 Home',
      screens: ['2560x1440 @1.25'],
      gpus: [{name: 'NVIDIA GeForce RTX 3060', vendor: 'nvidia', memoryMb: 12288, driver: '32.0.15.8157',
        integrated: false}],
    },
  };
}

function demoSeasons() {
  return [{id: 's1', number: 1, name: 'СИГНАЛ', nameEn: 'SIGNAL', theme: 'signal', bot: 'signal',
    startsIso: demoDay(-8), endsIso: demoDay(41), text: 'Первый сезон: новые карты и награды.',
    textEn: 'The first season: new maps and rewards.'}];
}

function demoNews() {
  return [
    {id: 'winter', kind: 'event', dateIso: '2026-12-09', image: 'art/news_winter.webp', startsIso: '2026-12-20',
      title: 'Новый год', titleEn: 'New Year', text: 'Снег на всех картах и зимние награды.',
      textEn: 'Snow on every map and winter rewards.',
      body: ['С 20 декабря на всех картах идёт снег.', 'За победы в матчах дают зимние наклейки.',
        'Робот WINTER доступен всем до конца события.', 'С праздником, бойцы!'],
      bodyEn: ['From December 20 snow falls on every map.', 'Match wins give winter stickers.',
        'The WINTER robot is open to everyone until the event ends.']},
    {id: 'royale', kind: 'mode', dateIso: '2026-12-05', image: 'art/news_royale.webp',
      title: 'Батл-рояль: шесть отрядов по три', titleEn: 'Battle royale: six squads of three',
      text: 'Новый режим на большой карте.', textEn: 'A new mode on a big map.',
      body: ['Шесть отрядов по три бойца сходятся на одной карте.', 'Зона сжимается каждые две минуты.'],
      bodyEn: ['Six squads of three meet on one map; the zone shrinks every two minutes.']},
    {id: 'signal', kind: 'season', dateIso: '2026-12-01', image: 'art/news_signal.webp',
      title: 'Сезон 1 «Сигнал» начался', titleEn: 'Season 1 Signal is live',
      text: 'Новый сезон, новый робот.', textEn: 'A new season, a new robot.',
      body: ['Первый сезон принёс робота SIGNAL и три карты.'],
      bodyEn: ['The first season brings the SIGNAL robot and three maps.']},
    {id: 'squad', kind: 'mode', dateIso: '2026-11-28', image: 'art/news_squad.webp',
      title: 'Командный бой 5×5', titleEn: 'Team battle 5×5', text: 'Классика вернулась.',
      textEn: 'The classic is back.', body: ['Пять на пять, три раунда, одна победа.'],
      bodyEn: ['Five against five, three rounds, one win.']},
    {id: 'medic', kind: 'shop', dateIso: '2026-11-25', image: 'art/news_medic.webp',
      title: '«Скорая» для RELAY', titleEn: 'Ambulance for RELAY', text: 'Новая окраска в магазине.',
      textEn: 'A new finish in the shop.', body: ['Окраска «Скорая» для робота RELAY уже в магазине.'],
      bodyEn: ['The Ambulance finish for the RELAY robot is in the shop.']},
  ];
}

function demoNotes() {
  return {
    version: DEMO_NEW, url: null,
    items: [
      {kind: 'new', text: 'карта «Депо» в командном бою'},
      {kind: 'new', text: 'зимние наклейки за победы'},
      {kind: 'new', text: 'отряды по три в батл-рояле'},
      {kind: 'balance', text: 'урон винтовки PRISM снижен на 8 %'},
      {kind: 'balance', text: 'отдача пулемёта APEX меньше'},
      {kind: 'fix', text: 'вылет при смене окна во время матча'},
      {kind: 'fix', text: 'робот застревал в воротах на «Депо»'},
      {kind: 'fix', text: 'таймер раунда шёл после победы'},
    ],
  };
}

function demoStartState(en) {
  return {
    account: {name: 'Рысь'},
    server: {online: true, pingMs: 34},
    channel: 'playtest',
    platform: 'windows-x86_64',
    channels: {stable: null, playtest: {version: DEMO_NEW, size: DEMO_SIZE}},
    manifestError: false,
    installed: {channel: 'playtest', version: DEMO_NEW},
    plan: demoEmptyPlan(),
    settings: {
      installDir: 'D:\\Games\\MOLTRIX', limitMBps: 0, language: en ? 'en' : 'ru', motion: true,
      autoCloseOnLaunch: true, graphicsMode: 'auto', crashReports: true, route: 'direct',
      readNewsIds: ['squad', 'medic'],
    },
    disk: {freeBytes: Math.round(41.6 * DEMO_GB)},
    launcherVersion: '1.3.0',
    launcherUpdatedTo: null,
    running: false,
    task: null,
    legacyCleanup: {state: 'idle', freedBytes: 0, noticePending: false},
    system: demoSystem(),
    graphics: {mode: 'auto', compat: false, reason: 'auto'},
    lastExit: null,
    live: {events: [], maintenance: null, seasons: demoSeasons()},
    newsRev: 1,
    news: demoNews(),
    notes: demoNotes(),
  };
}

function demoEmit(name, payload) { (demo.listeners[name] || []).slice().forEach(fn => fn(payload)); }
function demoCopy(v) { return JSON.parse(JSON.stringify(v)); }

function demoStop() {
  if (demo.job) clearInterval(demo.job.timer);
  demo.job = null;
}

// One step of an imitated task: 150 ms at about 60 MB/s (900 for a check), DEMO_SPEED times faster.
function demoStep(snap, end) {
  if (snap.paused) {
    demoEmit('progress', Object.assign(demoCopy(snap), {speedBps: 0}));
    return;
  }
  const base = (snap.kind === 'verify' ? 900 : 60) * DEMO_MB;
  const speed = base * (0.9 + Math.random() * 0.2) * (window.DEMO_SPEED || 1);
  snap.speedBps = Math.round(speed);
  snap.doneBytes = Math.min(snap.totalBytes, snap.doneBytes + speed * 0.15);
  snap.files = Math.round(snap.totalFiles * snap.doneBytes / snap.totalBytes);
  demoEmit('progress', demoCopy(snap));
  if (snap.doneBytes >= snap.totalBytes) {
    demoStop();
    end();
  }
}

function demoImitate(kind, total, files, end) {
  demoStop();
  const snap = {kind, doneBytes: 0, totalBytes: total, speedBps: 0, files: 0, totalFiles: files, paused: false};
  demo.job = {snap, end, timer: null};
  demoEmit('progress', demoCopy(snap));
  demo.job.timer = setInterval(() => demoStep(snap, end), 150);
}

function demoFreeze(kind, total, share, files, speed, paused) {
  demoEmit('progress', {kind, doneBytes: Math.round(total * share), totalBytes: total, speedBps: Math.round(speed),
    files: Math.round(files * share), totalFiles: files, paused: !!paused});
}

function demoDownloaded() {
  demo.st.installed = {channel: demo.st.channel, version: DEMO_NEW};
  demo.st.plan = demoEmptyPlan();
  demoEmit('task_done', {kind: 'download'});
}

function demoAsInstall() {
  demo.st.installed = null;
  demo.st.plan = demoInstallPlan();
}

function demoAsUpdate() {
  demo.st.installed = {channel: 'playtest', version: DEMO_OLD};
  demo.st.plan = {kind: 'update', files: 41, totalFiles: 3117, bytes: 194 * DEMO_MB};
}

function demoSignedOut() { demo.st.account = null; }

function demoLogin(a) {
  if (a.password === DEMO_PASSWORD) throw 'bad-credentials';
  demo.st.account = {name: a.name};
  if (demo.situation === 'login' || demo.situation === '') demoAsInstall();
  return null;
}

function demoRegister(a) {
  if (a.name === 'Рысь') throw 'name-taken';
  demo.st.account = {name: a.name};
  demoAsInstall();
  return null;
}

function demoSetSettings(a) {
  Object.assign(demo.st.settings, a.patch || {});
  if (a.patch && 'graphicsMode' in a.patch) {
    demo.st.graphics = {mode: a.patch.graphicsMode, compat: a.patch.graphicsMode === 'compat', reason: 'auto'};
  }
  return null;
}

function demoStartUpdate() {
  const st = demo.st;
  if (st.plan.bytes > st.disk.freeBytes) demoEmit('task_done', {kind: 'download', error: 'disk-full'});
  else demoImitate('download', st.plan.bytes, st.plan.files, demoDownloaded);
  return null;
}

// The closed or offline server comes back at the third check.
function demoCheckServer() {
  const st = demo.st;
  if (demo.situation === 'closed' || demo.situation === 'offline') {
    st.server.checks = (st.server.checks || 0) + 1;
    if (st.server.checks >= 3) st.server = {online: true, pingMs: 36};
  }
  return null;
}

function demoPlay() {
  if (!demo.still) {
    setTimeout(() => {
      demo.st.running = true;
      demoEmit('game', {running: true});
    }, 2600);
  }
  return null;
}

// Sets the job's pause flag when a task is imitated.
function demoPause(paused) {
  if (demo.job) demo.job.snap.paused = paused;
  return null;
}

const DEMO_COMMANDS = {
  get_state: () => demoCopy(demo.st),
  login: demoLogin,
  register: demoRegister,
  logout: () => {
    demo.st.account = null;
    return null;
  },
  set_channel: a => {
    if (demo.st.channels[a.channel]) demo.st.channel = a.channel;
    return null;
  },
  set_settings: demoSetSettings,
  mark_news_read: a => {
    const ids = demo.st.settings.readNewsIds;
    if (!ids.includes(a.id)) ids.push(a.id);
    return null;
  },
  open_site_url: () => null,
  restart_launcher: () => null,
  pick_install_dir: () => {
    demo.st.settings.installDir = 'E:\\MOLTRIX';
    demo.st.disk.freeBytes = 212 * DEMO_GB;
    return null;
  },
  ack_legacy_cleanup_notice: () => {
    demo.st.legacyCleanup.noticePending = false;
    return null;
  },
  start_update: demoStartUpdate,
  start_repair: () => {
    demoImitate('verify', DEMO_SIZE, 3117, () => demoEmit('task_done', {kind: 'verify', repaired: 0}));
    return null;
  },
  pause: () => demoPause(true),
  resume: () => demoPause(false),
  cancel: () => {
    demoStop();
    demoEmit('task_done', {kind: 'verify', cancelled: true});
    return null;
  },
  check_server: demoCheckServer,
  play: demoPlay,
  report_preview: () => ({
    game: {channel: 'playtest', version: DEMO_NEW}, signedIn: true,
    files: [{name: 'launcher.log', fileBytes: 182344, sentBytes: 182344, cut: false},
      {name: 'godot.log', fileBytes: 2412000, sentBytes: 1228800, cut: true}],
  }),
  send_report: () => new Promise(done => setTimeout(() => done(null), 900)),
};

// The situations the address may name: how the state starts, and what happens once the page stands.
const DEMO_STATES = {
  login: [demoSignedOut],
  register: [demoSignedOut, ui => ui.auth('register')],
  autherror: [demoSignedOut, ui => ui.fill('Рысь', DEMO_PASSWORD)],
  install: [demoAsInstall],
  preparing: [demoAsInstall, () => demoEmit('progress', {kind: 'prepare', doneBytes: 0, totalBytes: DEMO_SIZE,
    speedBps: 0, files: 0, totalFiles: 3117, paused: false})],
  download: [demoAsInstall, () => demoFreeze('download', DEMO_SIZE, 0.47, 3117, 24.6 * DEMO_MB)],
  paused: [demoAsInstall, () => demoFreeze('download', DEMO_SIZE, 0.47, 3117, 0, true)],
  apply: [demoAsInstall, () => demoFreeze('apply', DEMO_SIZE, 0.88, 3117, 0)],
  update: [demoAsUpdate],
  updating: [demoAsUpdate, () => demoFreeze('download', 194 * DEMO_MB, 0.71, 41, 22.1 * DEMO_MB)],
  verify: [null, () => demoFreeze('verify', DEMO_SIZE, 0.64, 3117, 0)],
  checked: [null, () => demoEmit('task_done', {kind: 'verify', repaired: 3})],
  ready: [null],
  event: [() => demo.st.live.events.push({id: 'ny', name: 'НОВЫЙ ГОД', nameEn: 'NEW YEAR', theme: 'winter',
    bot: 'winter', snow: true, startsIso: demoDay(-1), endsIso: demoDay(32), text: 'Снег, подарки и зимний робот.',
    textEn: 'Snow, gifts and the winter robot.', newsId: 'winter'})],
  launching: [null, ui => ui.go()],
  running: [() => { demo.st.running = true; }],
  closed: [() => {
    demo.st.server = {online: false, pingMs: null};
    demo.st.live.maintenance = {startsIso: demoDay(-1), untilIso: demoSoon()};
  }],
  offline: [() => { demo.st.server = {online: false, pingMs: null}; }],
  disk: [() => {
    demoAsInstall();
    demo.st.disk.freeBytes = Math.round(2.1 * DEMO_GB);
    demo.st.settings.installDir = 'C:\\Games\\MOLTRIX';
  }, () => demoEmit('task_done', {kind: 'download', error: 'disk-full'})],
  locked: [demoAsUpdate, () => demoEmit('task_done', {kind: 'download', error: 'file-locked'})],
  broken: [null, () => demoEmit('task_done', {kind: 'download', error: 'hash-mismatch'})],
  neterror: [demoAsInstall, () => {
    demoFreeze('download', DEMO_SIZE, 0.47, 3117, 0);
    demoEmit('task_done', {kind: 'download', error: 'network'});
  }],
  startfail: [null, () => demoEmit('game', {running: false, startFailed: true})],
  crash: [null, () => demoEmit('game', {running: false, crashed: true, fallback: true})],
  manifest: [() => {
    demoAsUpdate();
    demo.st.manifestError = true;
  }],
  nobuild: [() => {
    demo.st.channels.playtest = null;
    demo.st.platformMissing = true;
    demo.st.installed = null;
    demo.st.platform = 'linux-x86_64';
  }],
  news: [null, ui => ui.tab('news')],
  read: [null, ui => ui.read('winter')],
  notes: [demoAsUpdate, ui => ui.notes()],
  settings: [null, ui => ui.tab('settings')],
  report: [null, ui => ui.report()],
  account: [null, ui => ui.menu()],
  newlauncher: [null, () => demoEmit('launcher_updated', {version: '1.4.0'})],
  newsload: [demoAsInstall, ui => {
    demoFreeze('download', DEMO_SIZE, 0.47, 3117, 24.6 * DEMO_MB);
    ui.tab('news');
  }],
  cleanup: [() => {
    demoSignedOut();
    demo.st.legacyCleanup = {state: 'done', freedBytes: Math.round(6.4 * DEMO_GB), noticePending: true};
  }],
  cleanupblocked: [() => {
    demoSignedOut();
    demo.st.legacyCleanup = {state: 'blocked', freedBytes: 0, noticePending: false};
  }],
};

function demoOwn(table, key) { return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : null; }

// Answers like the core: a little later, sign-in and registration later still; nothing waits when standing still.
function demoCall(command, args) {
  const handler = demoOwn(DEMO_COMMANDS, command);
  const wait = demo.still ? 0 : command === 'login' || command === 'register' ? 700 : 10;
  return new Promise(done => setTimeout(done, wait)).then(() => {
    if (!handler) throw 'unknown command ' + command;
    return handler(args || {});
  });
}

function demoCore() {
  const parts = String(location.hash || '').replace(/^#/, '').split('~');
  const flags = parts.slice(1);
  demo.situation = parts[0];
  demo.still = flags.includes('still');
  demo.st = demoStartState(flags.includes('en'));
  const situation = demoOwn(DEMO_STATES, demo.situation) || DEMO_STATES.login;
  if (situation[0]) situation[0]();
  return {
    still: demo.still,
    after(ui) {
      if (situation[1]) situation[1](ui);
    },
    call: demoCall,
    on(event, callback) {
      (demo.listeners[event] = demo.listeners[event] || []).push(callback);
    },
    win() {},
  };
}
