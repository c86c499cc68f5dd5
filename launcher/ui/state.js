// The core's state as the page keeps it, the page's own variables in one object, and the answers drawn from them.
'use strict';

// the core's state as get_state last gave it, with the events since; null until the first answer
let S = null;

const ui = {
  task: null, // the task as the page shows it; progress events replace it
  lang: 'ru', tab: 'game',
  problem: null, problemDir: null, problem_compat: false, checked: null, nextCheck: Date.now() + 15000,
  reading: null, newsPage: 0, readPage: 0, focusRow: 0,
  entering: false, touched: new Set(),
  lastKey: null, drawn: null, goAct: null, secondAct: null, noteAct: null, noteTimer: null,
  toldUpdate: false, cleanupNoteState: '', cleanupAutoInstall: false, cleanupAutoStarted: false,
  reportState: 'wait', preview: null,
};

// The page shown, the reader's item (by its id: the core keeps the news) and the problem screen outlive a reload of
// the page (its web process ended and the shell loaded it again; the core keeps the rest): the web view's session
// storage keeps them as long as the window lives.
const KEPT = 'moltrix.page';
let keptText = null;

function keepPage() {
  const {tab, reading, problem, problem_compat} = ui;
  const text = JSON.stringify({tab, reading, problem, problem_compat});
  if (text === keptText) return;
  keptText = text;
  try {
    sessionStorage.setItem(KEPT, text);
  } catch {
    // a page without storage forgets them on a reload
  }
}

function restorePage() {
  try {
    Object.assign(ui, JSON.parse(sessionStorage.getItem(KEPT)));
  } catch {
    // nothing kept, or no storage
  }
}

function shownTask() { return ui.task && !ui.task.done ? ui.task : null; }
function busy() { return !!shownTask() || !!(S && (S.running || S.launching)); }
function remote() { return S && S.channels ? S.channels[S.channel] || null : null; }
function plan() { return (S && S.plan) || {kind: 'none', bytes: 0, files: 0, totalFiles: 0}; }

function stateId() {
  if (!S.account) return 'login';
  const shown = CvRules.taskUiState(ui.task);
  if (shown) return shown;
  if (S.running) return 'running';
  if (S.launching) return 'launching';
  if (ui.problem) return 'problem';
  if (S.server && !S.server.online) return S.server.maintenance ? 'closed' : 'offline';
  if (S.manifestError) return 'manifest';
  if (!remote()) return 'none';
  if (plan().kind !== 'none') return plan().kind;
  if (ui.checked !== null) return 'checked';
  return 'ready';
}
