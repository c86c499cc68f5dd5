// A stand-in core for a plain browser: answers every command from test data and imitates the core's events.
'use strict';

function demoCore() {
  const GB = 1073741824, MB = 1048576;
  const NEW = '2026.1209.1', OLD = '2026.1203.2';
  const SIZE = Math.round(6.4 * GB);
  const TEST_PASSWORD = 'wrongpass';
  const emptyPlan = () => ({kind: 'none', files: 0, totalFiles: 3117, bytes: 0});
  const installPlan = () => ({kind: 'install', files: 3117, totalFiles: 3117, bytes: SIZE});
  const day = n => new Date(Date.now() + n * 86400000).toISOString().slice(0, 10);
  const soon = () => {
    const d = new Date();
    d.setHours(d.getHours() + 2, 0, 0, 0);
    return d.toISOString();
  };

  const parts = String(location.hash || '').replace(/^#/, '').split('~');
  const flags = parts.slice(1);
  const still = flags.includes('still');
  const en = flags.includes('en');

  const st = {
    account: {name: 'Рысь'},
    server: {online: true, pingMs: 34},
    channel: 'playtest',
    platform: 'windows-x86_64',
    channels: {stable: null, playtest: {version: NEW, size: SIZE}},
    manifestError: false,
    installed: {channel: 'playtest', version: NEW},
    plan: emptyPlan(),
    settings: {
      installDir: 'D:\\Games\\MOLTRIX', limitMBps: 0, language: en ? 'en' : 'ru', motion: true,
      autoCloseOnLaunch: true, graphicsMode: 'auto', crashReports: true, route: 'direct',
      readNewsIds: ['squad', 'medic'],
    },
    disk: {freeBytes: Math.round(41.6 * GB)},
    launcherVersion: '1.3.0',
    launcherUpdatedTo: null,
    running: false,
    task: null,
    legacyCleanup: {state: 'idle', freedBytes: 0, noticePending: false},
    system: {
      class: 'normal', why: [],
      info: {
        cpu: 'AMD Ryzen 5 5600', cores: 6, threads: 12, ramMb: 16310, os: 'Windows 11 Home',
        screens: ['2560x1440 @1.25'],
        gpus: [{name: 'NVIDIA GeForce RTX 3060', vendor: 'nvidia', memoryMb: 12288, driver: '32.0.15.8157',
          integrated: false}],
      },
    },
    graphics: {mode: 'auto', compat: false, reason: 'auto'},
    lastExit: null,
    live: {
      events: [], maintenance: null,
      seasons: [{id: 's1', number: 1, name: 'СИГНАЛ', nameEn: 'SIGNAL', theme: 'signal', bot: 'signal',
        startsIso: day(-8), endsIso: day(41), text: 'Первый сезон: новые карты и награды.',
        textEn: 'The first season: new maps and rewards.'}],
    },
    newsRev: 1,
    news: [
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
    ],
    notes: {
      version: NEW, url: null,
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
    },
  };

  const listeners = {};
  const emit = (name, payload) => (listeners[name] || []).slice().forEach(fn => fn(payload));
  const copy = v => JSON.parse(JSON.stringify(v));
  let job = null;

  function stop() {
    if (job) clearInterval(job.timer);
    job = null;
  }

  function imitate(kind, total, files, end) {
    stop();
    const snap = {kind, doneBytes: 0, totalBytes: total, speedBps: 0, files: 0, totalFiles: files, paused: false};
    job = {snap, end, timer: null};
    emit('progress', copy(snap));
    job.timer = setInterval(() => {
      if (snap.paused) {
        emit('progress', Object.assign(copy(snap), {speedBps: 0}));
        return;
      }
      const base = (kind === 'verify' ? 900 : 60) * MB;
      const speed = base * (0.9 + Math.random() * 0.2) * (window.DEMO_SPEED || 1);
      snap.speedBps = Math.round(speed);
      snap.doneBytes = Math.min(total, snap.doneBytes + speed * 0.15);
      snap.files = Math.round(files * snap.doneBytes / total);
      emit('progress', copy(snap));
      if (snap.doneBytes >= total) {
        stop();
        end();
      }
    }, 150);
  }

  function freeze(kind, total, share, files, speed, paused) {
    emit('progress', {kind, doneBytes: Math.round(total * share), totalBytes: total, speedBps: Math.round(speed),
      files: Math.round(files * share), totalFiles: files, paused: !!paused});
  }

  const downloaded = () => {
    st.installed = {channel: st.channel, version: NEW};
    st.plan = emptyPlan();
    emit('task_done', {kind: 'download'});
  };

  const commands = {
    get_state: () => copy(st),
    login: a => {
      if (a.password === TEST_PASSWORD) throw 'bad-credentials';
      st.account = {name: a.name};
      if (name === 'login' || name === '') {
        st.installed = null;
        st.plan = installPlan();
      }
      return null;
    },
    register: a => {
      if (a.name === 'Рысь') throw 'name-taken';
      st.account = {name: a.name};
      st.installed = null;
      st.plan = installPlan();
      return null;
    },
    logout: () => {
      st.account = null;
      return null;
    },
    set_channel: a => {
      if (st.channels[a.channel]) st.channel = a.channel;
      return null;
    },
    set_settings: a => {
      Object.assign(st.settings, a.patch || {});
      if (a.patch && 'graphicsMode' in a.patch) {
        st.graphics = {mode: a.patch.graphicsMode, compat: a.patch.graphicsMode === 'compat', reason: 'auto'};
      }
      return null;
    },
    mark_news_read: a => {
      if (!st.settings.readNewsIds.includes(a.id)) st.settings.readNewsIds.push(a.id);
      return null;
    },
    open_site_url: () => null,
    restart_launcher: () => null,
    pick_install_dir: () => {
      st.settings.installDir = 'E:\\MOLTRIX';
      st.disk.freeBytes = 212 * GB;
      return null;
    },
    ack_legacy_cleanup_notice: () => {
      st.legacyCleanup.noticePending = false;
      return null;
    },
    start_update: () => {
      if (st.plan.bytes > st.disk.freeBytes) {
        emit('task_done', {kind: 'download', error: 'disk-full'});
        return null;
      }
      imitate('download', st.plan.bytes, st.plan.files, downloaded);
      return null;
    },
    start_repair: () => {
      imitate('verify', SIZE, 3117, () => emit('task_done', {kind: 'verify', repaired: 0}));
      return null;
    },
    pause: () => {
      if (job) job.snap.paused = true;
      return null;
    },
    resume: () => {
      if (job) job.snap.paused = false;
      return null;
    },
    cancel: () => {
      stop();
      emit('task_done', {kind: 'verify', cancelled: true});
      return null;
    },
    check_server: () => {
      if (name === 'closed' || name === 'offline') {
        st.server.checks = (st.server.checks || 0) + 1;
        if (st.server.checks >= 3) st.server = {online: true, pingMs: 36};
      }
      return null;
    },
    play: () => {
      if (!still) {
        setTimeout(() => {
          st.running = true;
          emit('game', {running: true});
        }, 2600);
      }
      return null;
    },
    report_preview: () => ({
      game: {channel: 'playtest', version: NEW}, signedIn: true,
      files: [{name: 'launcher.log', fileBytes: 182344, sentBytes: 182344, cut: false},
        {name: 'godot.log', fileBytes: 2412000, sentBytes: 1228800, cut: true}],
    }),
    send_report: () => new Promise(done => setTimeout(() => done(null), 900)),
  };

  const asInstall = () => {
    st.installed = null;
    st.plan = installPlan();
  };
  const asUpdate = () => {
    st.installed = {channel: 'playtest', version: OLD};
    st.plan = {kind: 'update', files: 41, totalFiles: 3117, bytes: 194 * MB};
  };
  const signedOut = () => {
    st.account = null;
  };

  const STATES = {
    login: [signedOut],
    register: [signedOut, ui => ui.auth('register')],
    autherror: [signedOut, ui => ui.fill('Рысь', TEST_PASSWORD)],
    install: [asInstall],
    preparing: [asInstall, () => emit('progress', {kind: 'prepare', doneBytes: 0, totalBytes: SIZE, speedBps: 0,
      files: 0, totalFiles: 3117, paused: false})],
    download: [asInstall, () => freeze('download', SIZE, 0.47, 3117, 24.6 * MB)],
    paused: [asInstall, () => freeze('download', SIZE, 0.47, 3117, 0, true)],
    apply: [asInstall, () => freeze('apply', SIZE, 0.88, 3117, 0)],
    update: [asUpdate],
    updating: [asUpdate, () => freeze('download', 194 * MB, 0.71, 41, 22.1 * MB)],
    verify: [null, () => freeze('verify', SIZE, 0.64, 3117, 0)],
    checked: [null, () => emit('task_done', {kind: 'verify', repaired: 3})],
    ready: [null],
    event: [() => st.live.events.push({id: 'ny', name: 'НОВЫЙ ГОД', nameEn: 'NEW YEAR', theme: 'winter',
      bot: 'winter', snow: true, startsIso: day(-1), endsIso: day(32), text: 'Снег, подарки и зимний робот.',
      textEn: 'Snow, gifts and the winter robot.', newsId: 'winter'})],
    launching: [null, ui => ui.go()],
    running: [() => { st.running = true; }],
    closed: [() => {
      st.server = {online: false, pingMs: null};
      st.live.maintenance = {startsIso: day(-1), untilIso: soon()};
    }],
    offline: [() => { st.server = {online: false, pingMs: null}; }],
    disk: [() => {
      asInstall();
      st.disk.freeBytes = Math.round(2.1 * GB);
      st.settings.installDir = 'C:\\Games\\MOLTRIX';
    }, () => emit('task_done', {kind: 'download', error: 'disk-full'})],
    locked: [asUpdate, () => emit('task_done', {kind: 'download', error: 'file-locked'})],
    broken: [null, () => emit('task_done', {kind: 'download', error: 'hash-mismatch'})],
    neterror: [asInstall, () => {
      freeze('download', SIZE, 0.47, 3117, 0);
      emit('task_done', {kind: 'download', error: 'network'});
    }],
    startfail: [null, () => emit('game', {running: false, startFailed: true})],
    crash: [null, () => emit('game', {running: false, crashed: true, fallback: true})],
    manifest: [() => {
      asUpdate();
      st.manifestError = true;
    }],
    nobuild: [() => {
      st.channels.playtest = null;
      st.platformMissing = true;
      st.installed = null;
      st.platform = 'linux-x86_64';
    }],
    news: [null, ui => ui.tab('news')],
    read: [null, ui => ui.read('winter')],
    notes: [asUpdate, ui => ui.notes()],
    settings: [null, ui => ui.tab('settings')],
    report: [null, ui => ui.report()],
    account: [null, ui => ui.menu()],
    newlauncher: [null, () => emit('launcher_updated', {version: '1.4.0'})],
    newsload: [asInstall, ui => {
      freeze('download', SIZE, 0.47, 3117, 24.6 * MB);
      ui.tab('news');
    }],
    cleanup: [() => {
      signedOut();
      st.legacyCleanup = {state: 'done', freedBytes: Math.round(6.4 * GB), noticePending: true};
    }],
    cleanupblocked: [() => {
      signedOut();
      st.legacyCleanup = {state: 'blocked', freedBytes: 0, noticePending: false};
    }],
  };

  const name = parts[0];
  const situation = Object.prototype.hasOwnProperty.call(STATES, name) ? STATES[name] : STATES.login;
  if (situation[0]) situation[0]();

  return {
    still,
    after(ui) {
      if (situation[1]) situation[1](ui);
    },
    call(command, args) {
      const handler = Object.prototype.hasOwnProperty.call(commands, command) ? commands[command] : null;
      const wait = still ? 0 : command === 'login' || command === 'register' ? 700 : 10;
      return new Promise(done => setTimeout(done, wait)).then(() => {
        if (!handler) throw 'unknown command ' + command;
        return handler(args || {});
      });
    },
    on(event, callback) {
      (listeners[event] = listeners[event] || []).push(callback);
    },
    win() {},
  };
}
