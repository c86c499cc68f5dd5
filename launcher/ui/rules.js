// Decisions the page must take the same way wherever they are needed; pure functions, no page access.
(function (root) {
  'use strict';

  const MIN_NAME = 3, MAX_NAME = 16, MIN_PASSWORD = 8, MAX_PASSWORD = 64;
  const LATE_MS = 3 * 3600000;
  const THEMES = ['blue', 'green', 'pink', 'signal', 'violet', 'winter', 'yellow'];
  const BOTS = ['null', 'prism', 'relay', 'ninja', 'apex', 'winter', 'signal'];
  const MONTHS = {
    ru: ['января', 'февраля', 'марта', 'апреля', 'мая', 'июня', 'июля', 'августа', 'сентября', 'октября', 'ноября',
      'декабря'],
    en: ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October',
      'November', 'December'],
  };

  function isLatin(c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  function isCyrillic(c) {
    const u = c.charCodeAt(0);
    return (u >= 0x430 && u <= 0x44f) || (u >= 0x410 && u <= 0x42f) || u === 0x451 || u === 0x401;
  }
  function isDigit(c) { return c >= '0' && c <= '9'; }

  function nameError(name) {
    if (typeof name !== 'string' || name.length < MIN_NAME) return 'name-short';
    if (name.length > MAX_NAME) return 'name-long';
    if (!isLatin(name[0]) && !isCyrillic(name[0])) return 'name-start';
    let latin = false, cyrillic = false;
    for (const c of name.split('')) {
      if (isLatin(c)) latin = true;
      else if (isCyrillic(c)) cyrillic = true;
      else if (!isDigit(c) && c !== '_' && c !== '-') return 'name-symbols';
    }
    return latin && cyrillic ? 'name-mixed' : null;
  }

  function passwordError(password) {
    if (typeof password !== 'string' || password.length < MIN_PASSWORD) return 'password-short';
    return password.length > MAX_PASSWORD ? 'password-long' : null;
  }

  function registerLegalError(ticked) { return ticked === true ? null : 'legal-required'; }

  function activeTask(task) { return task && !task.done ? task : null; }
  function num(v) { return typeof v === 'number' && isFinite(v) ? v : 0; }

  function taskUiState(task) {
    task = activeTask(task);
    if (!task) return null;
    if (task.paused) return 'paused';
    return task.kind === 'verify' ? 'verifying' : 'downloading';
  }

  function taskSideCommand(task) {
    task = activeTask(task);
    if (!task) return null;
    if (task.kind === 'prepare' || task.kind === 'verify') return 'cancel';
    return task.paused ? 'resume' : 'pause';
  }

  function isProgressIndeterminate(task) {
    task = activeTask(task);
    if (!task || task.paused) return false;
    if (task.kind === 'prepare') return true;
    if (num(task.totalBytes) <= 0) return true;
    if (task.kind === 'download') return num(task.doneBytes) <= 0;
    return num(task.doneBytes) <= 0 && num(task.files) <= 0;
  }

  function isRepairDisabled(state, task) {
    return !state || !state.installed || !!activeTask(task) || !!state.running || !!state.launching;
  }

  // undefined: no value; NaN: a value that does not parse.
  function parseTime(v) {
    if (v === undefined || v === null || v === '') return undefined;
    return typeof v === 'string' ? Date.parse(v) : NaN;
  }

  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

  function look(item) {
    const out = {};
    for (const k of Object.keys(item)) {
      const v = item[k];
      if (v === '' || v === null || v === 0) continue;
      out[k] = v;
    }
    if (!THEMES.includes(out.theme)) delete out.theme;
    if (!BOTS.includes(out.bot)) delete out.bot;
    out.snow = item.snow === true;
    return out;
  }

  function currentLook(list, now) {
    if (!Array.isArray(list)) list = [];
    let best = null, bestStart = -Infinity;
    for (const item of list) {
      if (!isObject(item)) continue;
      const s = parseTime(item.startsIso), e = parseTime(item.endsIso);
      if (Number.isNaN(s) || Number.isNaN(e)) continue;
      const start = s === undefined ? -Infinity : s;
      if (start > now) continue;
      if (e !== undefined && now >= e) continue;
      if (start < bestStart) continue;
      best = item;
      bestStart = start;
    }
    return best ? look(best) : null;
  }

  function pad2(n) { return String(n).padStart(2, '0'); }

  function untilText(endMs, nowMs, lang) {
    const end = new Date(endMs), now = new Date(nowMs);
    const time = pad2(end.getHours()) + ':' + pad2(end.getMinutes());
    if (end.getFullYear() === now.getFullYear() && end.getMonth() === now.getMonth() &&
        end.getDate() === now.getDate()) {
      return time;
    }
    const months = lang === 'en' ? MONTHS.en : MONTHS.ru;
    return end.getDate() + ' ' + months[end.getMonth()] + ', ' + time;
  }

  function maintenanceNow(m, now, lang) {
    if (!isObject(m)) return null;
    const hasStart = m.startsIso !== undefined && m.startsIso !== null && m.startsIso !== '';
    const hasEnd = m.untilIso !== undefined && m.untilIso !== null && m.untilIso !== '';
    if (!hasStart && !hasEnd) return null;
    const s = parseTime(m.startsIso), e = parseTime(m.untilIso);
    if (Number.isNaN(s) || Number.isNaN(e)) return null;
    if (s !== undefined && now < s) return null;
    if (e !== undefined && now < e) return {untilIso: m.untilIso, untilText: untilText(e, now, lang)};
    if (e === undefined || now < e + LATE_MS) return {untilIso: null, untilText: ''};
    return null;
  }

  function liveState(live, now, lang) {
    if (!isObject(live)) live = {};
    return {
      season: currentLook(live.seasons, now),
      event: currentLook(live.events, now),
      maintenance: maintenanceNow(live.maintenance, now, lang),
    };
  }

  function mergeRemoteState(prev, answer, now) {
    if (now === undefined) now = Date.now();
    if (answer.news === undefined || answer.news === null) answer.news = prev && Array.isArray(prev.news) ? prev.news : [];
    answer.launching = !!(prev && prev.launching) && !answer.running;
    const lang = answer.settings ? answer.settings.language : undefined;
    const live = liveState(answer.live, now, lang);
    answer.season = live.season;
    answer.event = live.event;
    if (isObject(answer.server)) answer.server.maintenance = live.maintenance;
    return answer;
  }

  const CvRules = {
    MIN_NAME, MAX_NAME, MIN_PASSWORD, MAX_PASSWORD, LATE_MS, THEMES, BOTS,
    nameError, passwordError, registerLegalError, taskUiState, taskSideCommand, isProgressIndeterminate,
    isRepairDisabled, mergeRemoteState, liveState, untilText,
  };
  root.CvRules = CvRules;
  if (typeof module === 'object' && module && module.exports) module.exports = CvRules;
})(typeof window !== 'undefined' ? window : globalThis);
