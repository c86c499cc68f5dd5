// Settings rows, the computer's data, the report page, and the start of the page.
'use strict';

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
    row('files', {action: {label: opt.check, action: act.repair,
      disabled: CvRules.isRepairDisabled(S, ui.task)}}),
    row('help', {action: {label: opt.tell, action: () => go('report'), disabled: false}}),
  ];
}

function setChannel(channel) {
  run('set_channel', {channel}).then(ok => {
    if (!ok) return;
    ui.checked = null;
    return refresh();
  });
}

function setRoute(route) {
  noteOff();
  return core.call('set_settings', {patch: {route}}).catch(() => {}).then(refresh)
    .then(() => core.call('check_server', {}).catch(() => {})).then(refresh);
}

function focusOn(i) {
  if (ui.focusRow === i) return;
  ui.focusRow = i;
  for (const [n, el] of [...$('rows').children].entries()) el.classList.toggle('at', n === i);
  drawBar(view(), 'settings');
}

function drawSettings() {
  const rows = ROWS(), box = $('rows');
  const key = JSON.stringify([ui.lang, rows.map(r => [r.value, r.hint, (r.options || []).map(o => [o.on, o.disabled]),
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
    return h('div.row' + (i === ui.focusRow ? '.at' : ''), {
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

function openReport() {
  ui.reportState = 'wait';
  ui.preview = null;
  core.call('report_preview', {}).then(answer => {
    ui.preview = answer;
    if (answer && answer.signedIn) ui.reportState = 'list';
  }, code => note(errText(String(code)), null, 6000)).then(() => {
    if (ui.tab === 'report') render();
  });
}

function reportMain() {
  const label = ui.reportState === 'sending' ? t('sending') : ui.reportState === 'sent' ? t('sent') : t('send');
  return {label, busy: ui.reportState === 'sending', off: ui.reportState !== 'list', act: sendReport};
}

function sendReport() {
  if (ui.reportState !== 'list') return;
  ui.reportState = 'sending';
  render();
  core.call('send_report', {}).then(() => {
    ui.reportState = 'sent';
    note(t('thanks'), null, 5000);
  }, code => {
    ui.reportState = 'list';
    note(errText(String(code)), null, 6000);
  }).then(() => {
    if (ui.tab === 'report') render();
  });
}

function reportSize(n) {
  n = n || 0;
  if (n < 1048576) return Math.max(1, Math.round(n / 1024)) + NB + (ui.lang === 'en' ? 'KB' : 'КБ');
  return comma((n / 1048576).toFixed(1)) + NB + t('mb');
}

function fileText(name) {
  const f = ((ui.preview && ui.preview.files) || []).find(x => x && x.name === name);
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
  const parts = ui.preview ? [
    [t('partSystem'), t('partSystemText')],
    [t('partVersions'),
      t('partVersionsText')(S.launcherVersion || '', ui.preview.game ? ui.preview.game.version : '')],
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

restorePage();
// a reload on the report page asks for the preview again
if (ui.tab === 'report') openReport();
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
