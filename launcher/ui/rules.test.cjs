// The page's rules object, outside the page: node --test rules.test.cjs
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const R = require('./rules.js');

test('callsign rules', () => {
  const cases = [
    ['', 'name-short'], [undefined, 'name-short'], ['ab', 'name-short'], ['abc', null],
    ['a'.repeat(16), null], ['a'.repeat(17), 'name-long'],
    ['_abc', 'name-start'], ['1abc', 'name-start'],
    ['Рысь', null], ['ёжик', null], ['Ёжик', null], ['abcЖЖ', 'name-mixed'], ['a1_-b', null],
    ['ab c', 'name-symbols'], ['ab.c', 'name-symbols'], ['abі', 'name-symbols'], ['abЖ.', 'name-symbols'],
  ];
  for (const [name, want] of cases) assert.equal(R.nameError(name), want, String(name));
});

test('password and legal rules', () => {
  assert.equal(R.passwordError('1234567'), 'password-short');
  assert.equal(R.passwordError('12345678'), null);
  assert.equal(R.passwordError('x'.repeat(64)), null);
  assert.equal(R.passwordError('x'.repeat(65)), 'password-long');
  assert.equal(R.passwordError('        '), null);
  assert.equal(R.registerLegalError(false), 'legal-required');
  assert.equal(R.registerLegalError(undefined), 'legal-required');
  assert.equal(R.registerLegalError(true), null);
});

test('task states and side commands', () => {
  const cases = [
    [null, null, null], [{kind: 'download', done: true}, null, null],
    [{kind: 'prepare'}, 'downloading', 'cancel'], [{kind: 'prepare', paused: true}, 'paused', 'cancel'],
    [{kind: 'download'}, 'downloading', 'pause'], [{kind: 'apply', paused: true}, 'paused', 'resume'],
    [{kind: 'other'}, 'downloading', 'pause'],
    [{kind: 'verify'}, 'verifying', 'cancel'], [{kind: 'verify', paused: true}, 'paused', 'cancel'],
  ];
  for (const [task, ui, side] of cases) {
    assert.equal(R.taskUiState(task), ui, JSON.stringify(task));
    assert.equal(R.taskSideCommand(task), side, JSON.stringify(task));
  }
});

test('indeterminate progress', () => {
  const cases = [
    [null, false], [{kind: 'prepare'}, true], [{kind: 'prepare', totalBytes: 10}, true],
    [{kind: 'download', doneBytes: 0, totalBytes: 1000}, true],
    [{kind: 'download', doneBytes: 0, totalBytes: 1000, paused: true}, false],
    [{kind: 'download', doneBytes: 1, totalBytes: 1000}, false],
    [{kind: 'download', doneBytes: 5, totalBytes: 0}, true],
    [{kind: 'apply', doneBytes: 0, files: 0, totalBytes: 1000}, true],
    [{kind: 'apply', doneBytes: 0, files: 1, totalBytes: 1000}, false],
    [{kind: 'verify', doneBytes: 512, totalBytes: 1000}, false],
  ];
  for (const [task, want] of cases) assert.equal(R.isProgressIndeterminate(task), want, JSON.stringify(task));
});

test('repair lock', () => {
  const ok = {installed: {channel: 'stable', version: '1'}, running: false, launching: false};
  assert.equal(R.isRepairDisabled(ok, null), false);
  assert.equal(R.isRepairDisabled(null, null), true);
  assert.equal(R.isRepairDisabled({...ok, installed: null}, null), true);
  assert.equal(R.isRepairDisabled({...ok, running: true}, null), true);
  assert.equal(R.isRepairDisabled({...ok, launching: true}, null), true);
  assert.equal(R.isRepairDisabled(ok, {kind: 'download'}), true);
  assert.equal(R.isRepairDisabled(ok, {kind: 'download', done: true}), false);
});

test('merge keeps a start and the news list', () => {
  const prev = {launching: true, news: [{id: 'a'}]};
  const kept = R.mergeRemoteState(prev, {running: false}, 0);
  assert.equal(kept.launching, true);
  assert.equal(kept.news, prev.news);
  assert.equal(R.mergeRemoteState(prev, {running: true}, 0).launching, false);
  const first = R.mergeRemoteState(null, {launching: true}, 0);
  assert.equal(first.launching, false);
  assert.deepEqual(first.news, []);
  const fresh = [{id: 'b'}];
  assert.equal(R.mergeRemoteState(prev, {news: fresh}, 0).news, fresh);
});

const at = iso => Date.parse(iso);

test('current season and event by the clock', () => {
  const live = {
    seasons: [
      {id: 1, startsIso: '2026-10-01', endsIso: '2026-12-01'},
      {id: 2, startsIso: '2026-12-01', endsIso: '2027-01-19', theme: 'signal', bot: 'signal', newsId: ''},
      {id: 3, startsIso: '2027-01-19'},
      {id: 4, startsIso: 'soon'},
    ],
    events: [
      {id: 'a', startsIso: '2026-12-01', endsIso: '', theme: 'lava', bot: 'dragon', snow: 'yes'},
      {id: 'b', startsIso: '2026-12-08T10:00:00Z'},
    ],
  };
  const noon = R.liveState(live, at('2026-12-09T12:00:00Z'), 'en');
  assert.equal(noon.season.id, 2);
  assert.equal(noon.season.theme, 'signal');
  assert.equal('newsId' in noon.season, false);
  assert.equal(noon.event.id, 'b');
  assert.equal(R.liveState(live, at('2027-01-19T00:00:00Z'), 'en').season.id, 3);
  const only = R.liveState({events: [live.events[0]]}, at('2026-12-09T12:00:00Z'), 'en').event;
  assert.equal('theme' in only, false);
  assert.equal('bot' in only, false);
  assert.equal(only.snow, false);
  assert.equal('number' in R.liveState({seasons: [{id: 'z', number: 0}]}, 0, 'en').season, false);
  const none = {season: null, event: null, maintenance: null};
  assert.deepEqual(R.liveState(undefined, 0, 'ru'), none);
  assert.deepEqual(R.liveState({seasons: 'x', events: [null, 3]}, 0, 'ru'), none);
});

test('maintenance and its end text', () => {
  const start = new Date(2026, 11, 9, 12, 0).getTime(), end = new Date(2026, 11, 9, 14, 0).getTime();
  const m = {startsIso: new Date(start).toISOString(), untilIso: new Date(end).toISOString()};
  assert.equal(R.liveState({maintenance: m}, start - 1, 'ru').maintenance, null);
  assert.deepEqual(R.liveState({maintenance: m}, start + 3600000, 'ru').maintenance,
    {untilIso: m.untilIso, untilText: '14:00'});
  assert.deepEqual(R.liveState({maintenance: m}, end + 3600000, 'ru').maintenance, {untilIso: null, untilText: ''});
  assert.equal(R.liveState({maintenance: m}, end + R.LATE_MS, 'ru').maintenance, null);
  const next = new Date(2026, 11, 10, 9, 30).getTime();
  assert.equal(R.untilText(next, start, 'ru'), '10 декабря, 09:30');
  assert.equal(R.untilText(next, start, 'en'), '10 December, 09:30');
  assert.deepEqual(R.liveState({maintenance: {startsIso: m.startsIso}}, start + 3600000, 'ru').maintenance,
    {untilIso: null, untilText: ''});
  assert.equal(R.liveState({maintenance: {}}, start, 'ru').maintenance, null);
  assert.equal(R.liveState({maintenance: {untilIso: '14:00'}}, start, 'ru').maintenance, null);
});

test('merge sets the live looks and the maintenance', () => {
  const now = new Date(2026, 11, 9, 12, 0).getTime();
  const answer = {
    server: {online: false, pingMs: null}, settings: {language: 'ru'},
    live: {seasons: [{id: 's', startsIso: '2026-12-01'}], events: [],
      maintenance: {startsIso: new Date(now - 1000).toISOString(), untilIso: new Date(now + 7200000).toISOString()}},
  };
  const s = R.mergeRemoteState(null, answer, now);
  assert.equal(s.season.id, 's');
  assert.equal(s.event, null);
  assert.equal(s.server.maintenance.untilIso, answer.live.maintenance.untilIso);
  const bare = R.mergeRemoteState(null, {server: {online: true}}, now);
  assert.equal(bare.season, null);
  assert.equal(bare.server.maintenance, null);
});
