// The page's redraw, the bridge to the core, the player's actions, the core's events and the window's wiring.
'use strict';

// ---------------------------------------------------------------- redraw

function reducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function drawTexts() {
  document.documentElement.lang = ui.lang;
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
  if (want !== ui.lang) {
    ui.lang = want;
    ui.drawn = null;
  }
  const app = $('app');
  const motion = S.settings && S.settings.motion !== false && !core.still && !reducedMotion();
  app.dataset.motion = motion ? 'on' : 'off';
  drawTexts();
  // an item gone from the news (a new feed, or a reload after one) leaves its reader for the news tab
  if (ui.tab === 'read' && ui.reading && ui.reading.id && !readingItem()) ui.tab = 'news';
  const v = view();
  const page = v.id === 'login' ? 'auth' : ui.tab;
  const entered = app.dataset.tab !== page;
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
    ui.lastKey = null;
  }
  if (page === 'news') drawNews();
  else if (page === 'read') drawRead();
  else if (page === 'settings') drawSettings();
  else if (page === 'report') drawReport();
  else if (page === 'auth') drawAuth();
  drawBar(v, page);
  placeFocus(focused, page, entered);
  takeEarlyKeys();
  keepPage();
  notices();
}

// Whether the control can hold the keyboard focus now: in the page, enabled, not hidden, on the page shown.
function canFocus(el) {
  if (!el || el === document.body || !el.isConnected || el.disabled || el.closest('[hidden]')) return false;
  const section = el.closest('section.page');
  return !section || section.classList.contains('on');
}

// The focus never falls to the page's body: when the focused control goes away, is hidden or disabled (Send on
// the report page, Play while the game starts), and when the sign-in page opens with nothing focused, it moves to
// the name field of the sign-in page, else to the main button or the current tab.
function placeFocus(focused, page, entered) {
  if (canFocus(document.activeElement)) return;
  const lost = focused && focused !== document.body;
  if (!lost && !(entered && page === 'auth')) return;
  const to = [page === 'auth' && $('name'), $('go'), document.querySelector('#tabs .on')].find(canFocus);
  if (to) to.focus();
}

function drawLeft(v) {
  const box = $('left');
  const nodes = v.left.filter(Boolean);
  const key = v.id + '|' + ui.lang + '|' + (ui.problem || '');
  const m = markup(nodes);
  if (key !== ui.lastKey) {
    ui.lastKey = key;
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
    const notesReader = page === 'read' && ui.reading && ui.reading.notes;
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
    const row = rows[Math.min(ui.focusRow, rows.length - 1)];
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
      const installed = S.installed;
      blocks.push(installed ? infoBlock(t('version')(installed.version), chLabel(installed.channel)) :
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
  ui.goAct = main.act || null;

  const second = page === 'report' ? {label: t('back'), act: () => go('settings')} : page === 'auth' ? null : v.second;
  const sb = $('second');
  sb.hidden = !second;
  if (second) put(sb.firstElementChild, second.label);
  ui.secondAct = second ? second.act : null;
}

function go(to) {
  menu(false);
  if (to === 'news') ui.newsPage = 0;
  ui.tab = to;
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
    ui.tab = 'game';
    authMode('login');
    return refresh();
  }, () => {});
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
  // A refused folder comes with its name: "noexec:{folder}".
  if (code.startsWith('noexec:')) {
    ui.problemDir = code.slice(7);
    code = 'noexec';
  }
  if (code === 'session-expired') {
    note(errText(code), null, 6000);
    setTimeout(refresh, 300);
  } else if (code === 'busy' || code === 'running' || code === 'launch-code-invalid') {
    note(errText(code), null, 6000);
  } else {
    ui.problem = code;
    ui.tab = 'game';
    render();
  }
}

function getState() {
  return core.call('get_state', {newsRev: S && Array.isArray(S.news) && S.news.length ? S.newsRev : null});
}

function take(answer) {
  S = CvRules.mergeRemoteState(S, answer);
  if (!shownTask() && S.task && !S.task.done) ui.task = S.task;
  render();
}

function refresh() { return getState().then(take, () => {}); }

function setting(patch) { return core.call('set_settings', {patch}).then(refresh, () => {}); }

function openSite(pathOrUrl) {
  if (pathOrUrl) core.call('open_site_url', {pathOrUrl}).catch(() => {});
}

function note(text, button, ms) {
  clearTimeout(ui.noteTimer);
  put($('note-text'), text);
  const b = $('note-go');
  b.hidden = !button;
  ui.noteAct = button ? button.act : null;
  if (button) put(b, button.label);
  $('note').classList.add('on');
  if (ms > 0) ui.noteTimer = setTimeout(noteOff, ms);
}

function noteOff() {
  clearTimeout(ui.noteTimer);
  $('note').classList.remove('on');
}

function startTask(kind, command) {
  const p = plan();
  const counts = kind === 'verify' ? {totalBytes: 0, totalFiles: 0} : {totalBytes: p.bytes || 0, totalFiles: p.totalFiles || 0};
  ui.task = Object.assign({kind, doneBytes: 0, speedBps: 0, files: 0, paused: false}, counts);
  render();
  core.call(command, {}).catch(code => {
    code = String(code);
    if (code === 'busy') {
      ui.task = null;
      return getState().then(answer => {
        ui.task = null;
        take(answer);
      }, () => render());
    }
    ui.task = null;
    render();
    fail(code);
  });
}

const act = {
  play() {
    ui.problem = null;
    ui.checked = null;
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
    ui.problem = null;
    ui.checked = null;
    ui.tab = 'game';
    if (ui.cleanupAutoInstall) {
      ui.cleanupAutoInstall = false;
      ui.cleanupAutoStarted = true;
      core.call('ack_legacy_cleanup_notice', {}).catch(() => {});
    }
    startTask('prepare', 'start_update');
  },
  repair() {
    if (CvRules.isRepairDisabled(S, ui.task)) return;
    ui.problem = null;
    ui.checked = null;
    ui.tab = 'game';
    startTask('verify', 'start_repair');
  },
  side() {
    const command = CvRules.taskSideCommand(ui.task);
    if (!command) return;
    if (command === 'pause') ui.task = Object.assign({}, ui.task, {paused: true, speedBps: 0});
    if (command === 'resume') ui.task = Object.assign({}, ui.task, {paused: false});
    render();
    run(command);
  },
  check() {
    ui.nextCheck = Date.now() + 15000;
    drawTick();
    run('check_server').then(refresh);
  },
  folder() {
    run('pick_install_dir').then(ok => {
      if (!ok) return;
      return getState().then(answer => {
        take(answer);
        if (ui.problem === 'noexec' || (ui.problem === 'disk-full' && S.disk && S.disk.freeBytes > plan().bytes)) {
          ui.problem = null;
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
  const fresh = !shownTask() || ui.task.kind !== p.kind || !!ui.task.paused !== !!p.paused;
  ui.task = p;
  if (!S) return;
  if (fresh) {
    ui.problem = null;
    ui.checked = null;
  }
  render();
});

core.on('task_done', p => {
  p = p || {};
  ui.task = null;
  if (p.error) {
    ui.problem = String(p.error);
    ui.tab = 'game';
  } else if (p.kind === 'verify' && !p.cancelled) {
    ui.checked = p.repaired || 0;
  }
  refresh();
});

core.on('game', p => {
  p = p || {};
  if (S) S.launching = false;
  ui.problem_compat = !!p.fallback;
  if (p.startFailed) ui.problem = 'start-failed';
  else if (p.crashed) ui.problem = 'crashed';
  if (ui.problem && !p.running) ui.tab = 'game';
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

function notices() {
  const c = S.legacyCleanup;
  if (c) {
    if (c.state === 'blocked') {
      if (ui.cleanupNoteState !== 'blocked') {
        ui.cleanupNoteState = 'blocked';
        note(t('legacyCleanupBlocked'), null, 0);
      }
    } else {
      if (ui.cleanupNoteState === 'blocked') {
        ui.cleanupNoteState = '';
        noteOff();
      }
      if (c.noticePending && ui.cleanupNoteState !== 'done') {
        ui.cleanupNoteState = 'done';
        ui.cleanupAutoInstall = true;
        note(t('legacyCleanupDone')(fmtBytes(c.freedBytes || 0)), null, 12000);
        if (S.installed) {
          ui.cleanupAutoInstall = false;
          core.call('ack_legacy_cleanup_notice', {}).catch(() => {});
        }
      }
      if (ui.cleanupAutoInstall && !ui.cleanupAutoStarted && S.account && !S.installed && S.server && S.server.online &&
          plan().kind === 'install' && !busy() && !ui.problem) {
        ui.cleanupAutoInstall = false;
        ui.cleanupAutoStarted = true;
        core.call('ack_legacy_cleanup_notice', {}).catch(() => {});
        act.load();
        return;
      }
    }
  }
  const cleanupActive = (c && (c.state === 'blocked' || c.noticePending)) || ui.cleanupNoteState !== '';
  if (cleanupActive) {
    ui.toldUpdate = true;
  } else if (!ui.toldUpdate && S.launcherUpdatedTo) {
    ui.toldUpdate = true;
    note(t('launcherUpdatedTo')(S.launcherUpdatedTo), null, 6000);
  }
}

// ---------------------------------------------------------------- wiring

function secsToCheck() { return Math.max(0, Math.ceil((ui.nextCheck - Date.now()) / 1000)); }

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
  $('go').addEventListener('click', () => ui.goAct && ui.goAct());
  $('second').addEventListener('click', () => ui.secondAct && ui.secondAct());
  $('note-go').addEventListener('click', () => ui.noteAct && ui.noteAct());
  document.addEventListener('keydown', e => {
    if (e.key !== 'Escape') return;
    if ($('who-wrap').classList.contains('open')) return menu(false);
    if (!S || !S.account || ui.tab === 'game') return;
    go(ui.tab === 'report' ? 'settings' : ui.tab === 'read' && ui.reading && ui.reading.id ? 'news' : 'game');
  });
  wireAuth();
  whileShown(() => {
    if (S && drawTick() === 0) act.check();
  }, 1000);
  whileShown(() => {
    if (!S || shownTask()) return;
    getState().then(answer => {
      if (!shownTask()) take(answer);
    }, () => {});
  }, 15000);
}

// An interval that sleeps while the page is hidden (the window hidden or minimised) and runs at once when the page
// shows again: nobody sees its work meanwhile, and waking a hidden page costs the processor all the same.
function whileShown(fn, ms) {
  let timer = document.hidden ? 0 : setInterval(fn, ms);
  document.addEventListener('visibilitychange', () => {
    clearInterval(timer);
    timer = 0;
    if (document.hidden) return;
    fn();
    timer = setInterval(fn, ms);
  });
}

wire();
