// The screens of the game page and the stage's look on each page, drawn from the page's state.
'use strict';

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
    case 'noexec': return [act.folder, null];
    case 'file-locked': case 'network': return [act.load, null];
    case 'hash-mismatch': return [S.installed ? act.repair : act.load, null];
    case 'start-failed': return [act.repair, act.report];
    case 'crashed': return [act.play, act.report];
    default: return [() => { ui.problem = null; act.check(); }, act.report];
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
        factsNode([[fmtBytes(plan().bytes), t('toLoad')],
          [fmtBytes(S.disk && S.disk.freeBytes), t('freeDisk')]]),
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
    const P = t('problems'), e = P[ui.problem] || P.default;
    const text = !P[ui.problem] ? errText(ui.problem) :
      ui.problem === 'crashed' && ui.problem_compat ? t('crashCompat') :
      typeof e.text === 'function' ? e.text(ui.problemDir || (S.settings ? S.settings.installDir : '')) : e.text;
    const left = [titleNode(e.title), h('div.text', {}, text)];
    if (ui.problem === 'disk-full') {
      const free = (S.disk && S.disk.freeBytes) || 0, need = plan().bytes || 0;
      const share = need > 0 ? Math.min(1, free / need) : 1;
      left.push(h('div.box.disk', {}, h('div.r', {}, h('span', {}, h('b', {}, fmtBytes(free)), ' ' + t('have')),
        h('span', {}, h('b', {}, fmtBytes(need)), ' ' + t('need'))),
        h('div.bar', {}, h('i', {style: 'width:' + (share * 100).toFixed(2) + '%'}))));
    }
    const [main, second] = problemAction(ui.problem);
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
    const text = t('noneText')(osName(S.platform));
    return {id, stage: nightLook, left: [titleNode(t('noneTitle')), h('div.text', {}, text)],
      main: {label: t('again'), act: act.check, calm: true}};
  }
  if (id === 'checked') {
    return {id, stage: {theme: 'green', bot: 'relay'},
      left: [titleNode(ui.checked > 0 ? t('okFixed')(ui.checked) : t('okTitle')), h('div.text', {}, t('okText'))],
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
    if (ui.reading && ui.reading.notes) {
      return {theme: 'pink', bot: 'prism', gl: -140, gr: 1300, cx: 320, panel: [500, 1300]};
    }
    return {theme: v.stage.theme, bot: '', gl: -140, gr: 1300, panel: [470, 1300]};
  }
  if (page === 'settings') return {theme: 'blue', bot: 'null', gl: 700, gr: 1300, cx: 1048, panel: [-140, 880]};
  if (page === 'report') {
    return {theme: 'blue', bot: 'relay', gl: 700, gr: 1300, cx: 1150, over: true, panel: [-140, 880]};
  }
  return v.stage;
}
