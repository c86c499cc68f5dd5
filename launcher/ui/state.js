// The page's mutable state, all in one object, and the answers drawn from it alone.
'use strict';

const ui = {
  state: null, // the core's state as get_state last gave it, with the events since
  task: null, // the task as the page shows it; progress events replace it
  lang: 'ru', tab: 'game',
  problem: null, problemCompat: false, checked: null, nextCheck: Date.now() + 15000,
  reading: null, newsPage: 0, readPage: 0, focusRow: 0,
  entering: false, touched: new Set(),
  lastKey: null, drawn: null, goAct: null, secondAct: null, noteAct: null, noteTimer: null,
  toldUpdate: false, cleanupNoteState: '', cleanupAutoInstall: false, cleanupAutoStarted: false,
  reportState: 'wait', preview: null,
};

function shownTask() { return ui.task && !ui.task.done ? ui.task : null; }
function busy() { return !!shownTask() || !!(ui.state && (ui.state.running || ui.state.launching)); }
function remote() { return ui.state && ui.state.channels ? ui.state.channels[ui.state.channel] || null : null; }
function plan() { return (ui.state && ui.state.plan) || {kind: 'none', bytes: 0, files: 0, totalFiles: 0}; }

function stateId() {
  if (!ui.state.account) return 'login';
  const shown = CvRules.taskUiState(ui.task);
  if (shown) return shown;
  if (ui.state.running) return 'running';
  if (ui.state.launching) return 'launching';
  if (ui.problem) return 'problem';
  if (ui.state.server && !ui.state.server.online) return ui.state.server.maintenance ? 'closed' : 'offline';
  if (ui.state.manifestError) return 'manifest';
  if (!remote()) return 'none';
  if (plan().kind !== 'none') return plan().kind;
  if (ui.checked !== null) return 'checked';
  return 'ready';
}
