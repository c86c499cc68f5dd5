// The page's commands, the core's events and the notices, against a stand-in for the shell's bridge.
import assert from 'node:assert/strict';
import {before, describe, test} from 'node:test';
import {GB, NB, calls, coreState, haveChromium, inBrowser, open, show, tab, text} from './harness.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';
const installPlan = {kind: 'install', bytes: 6 * GB, files: 3117, totalFiles: 3117};
const download = {kind: 'download', doneBytes: GB, totalBytes: 6 * GB, speedBps: 25794970, files: 10,
  totalFiles: 3117, paused: false};

const stateOf = page => page.locator('#app').getAttribute('data-state');
const waitState = (page, want) => page.waitForFunction(w => document.getElementById('app').dataset.state === w, want);
const noteText = async page => (await page.locator('#note').getAttribute('class')) === 'on' ? text(page, '#note-text') : '';

describe('commands and events', {skip}, () => {
  let browser, server, page;
  inBrowser(set => ({browser, server, page} = set));
  before(() => open(page, server.url, {state: coreState()}));

  test('Install shows the preparing progress before the core answers', async () => {
    await show(page, coreState({installed: null, plan: installPlan}));
    assert.equal(await stateOf(page), 'install');
    await page.evaluate(() => { window.__handlers.start_update = () => new Promise(() => {}); });
    await page.click('#go');
    assert.equal(await stateOf(page), 'downloading');
    assert.equal(await text(page, '#left .lead'), 'Подготовка загрузки...');
    assert.equal(await page.locator('#left .prog-bar.indet').count(), 1);
    assert.equal((await calls(page, 'start_update')).length, 1);
  });

  test('Install refused with "running" tells so for 6 s and returns to the install screen', async () => {
    await show(page, coreState({installed: null, plan: installPlan}));
    await page.evaluate(() => { window.__handlers.start_update = () => Promise.reject('running'); });
    await page.click('#go');
    await waitState(page, 'install');
    assert.equal(await noteText(page), 'Сначала закрой игру.');
  });

  test('Install refused with "busy" shows the task that already runs', async () => {
    await show(page, coreState({installed: null, plan: installPlan}));
    await page.evaluate(task => {
      window.__handlers.start_update = () => {
        window.__state.task = task;
        return Promise.reject('busy');
      };
    }, download);
    await page.click('#go');
    await page.waitForFunction(() => document.querySelector('#left .pct .num')?.textContent === '16');
    assert.equal(await stateOf(page), 'downloading');
    assert.equal(await noteText(page), '');
  });

  test('Pause shows the paused screen at once without speed; Stop while preparing cancels', async () => {
    await show(page, coreState({installed: null, plan: installPlan, task: download}));
    assert.match(await text(page, '#left .facts'), /24,6\sМБ\/с/);
    await page.evaluate(() => { window.__handlers.pause = () => new Promise(() => {}); });
    await page.click('#go');
    assert.equal(await stateOf(page), 'paused');
    assert.doesNotMatch(await text(page, '#left .facts'), /МБ\/с|осталось/);
    assert.deepEqual((await calls(page, 'pause')).length, 1);
    assert.equal(await text(page, '#go'), 'ПРОДОЛЖИТЬ');

    await page.evaluate(() => window.__emit('progress', {kind: 'prepare', doneBytes: 0, totalBytes: 0, speedBps: 0,
      files: 0, totalFiles: 0, paused: false}));
    await page.click('#go');
    assert.equal((await calls(page, 'cancel')).length, 1);
    await page.evaluate(() => {
      window.__state.task = null;
      window.__emit('task_done', {kind: 'download', cancelled: true});
    });
    await waitState(page, 'install');
  });

  test('a file check ends with the checked screen; a cancelled one with none', async () => {
    const cases = [[{kind: 'verify', repaired: 0}, 'checked', 'ФАЙЛЫ\nЦЕЛЫ'],
      [{kind: 'verify', repaired: 3}, 'checked', 'ПОЧИНИЛИ\n3 ФАЙЛА'], [{kind: 'verify', cancelled: true}, 'ready', null]];
    await show(page, coreState());
    for (const [done, want, title] of cases) {
      await show(page, coreState());
      await page.evaluate(() => { window.__handlers.start_repair = () => new Promise(() => {}); });
      await page.evaluate(() => act.repair());
      assert.equal(await stateOf(page), 'verifying');
      await page.evaluate(d => window.__emit('task_done', d), done);
      await waitState(page, want);
      if (title) assert.equal(await text(page, '#left .title'), title);
    }
  });

  test('a task ending with "this build is not MOLTRIX" shows the default problem with that text', async () => {
    await show(page, coreState({task: download}));
    await page.evaluate(() => {
      window.__state.task = null;
      window.__emit('task_done', {kind: 'download', error: 'this build is not MOLTRIX'});
    });
    await waitState(page, 'problem');
    assert.equal(await text(page, '#left .title'), 'НЕ\nПОЛУЧИЛОСЬ');
    assert.equal(await text(page, '#left .text'), 'Эта сборка не относится к MOLTRIX.');
    assert.equal(await text(page, '#second'), 'СООБЩИТЬ');
  });

  test('the game event brings the crash or start problem to the game page', async () => {
    await show(page, coreState());
    await page.click('#tabs [data-tab="settings"]');
    await page.evaluate(() => window.__emit('game', {running: false, crashed: true, fallback: true}));
    await waitState(page, 'problem');
    assert.equal(await page.locator('#app').getAttribute('data-tab'), 'game');
    assert.match(await text(page, '#left .text'), /Следующий запуск пойдёт с простой графикой/);
    await page.evaluate(() => window.__emit('game', {running: false, startFailed: true}));
    await page.waitForFunction(() => document.querySelector('#left .title').innerText.startsWith('ИГРА НЕ'));
  });

  test('Play refused with "launch-code-invalid" tells so and leaves the ready screen', async () => {
    await show(page, coreState());
    await page.evaluate(() => { window.__handlers.play = () => Promise.reject('launch-code-invalid'); });
    await page.click('#go');
    await page.waitForFunction(() => document.getElementById('note').classList.contains('on'));
    assert.equal(await noteText(page), 'Код запуска устарел. Нажми «Играть» ещё раз.');
    await waitState(page, 'ready');
  });

  test('session-expired tells so and fetches the state again', async () => {
    await show(page, coreState());
    await page.evaluate(() => {
      window.__handlers.play = () => {
        window.__state.account = null;
        return Promise.reject('session-expired');
      };
    });
    await page.click('#go');
    await waitState(page, 'login');
    assert.equal(await noteText(page), 'Вход устарел. Войди снова.');
  });

  test('the cleanup done notice waits for sign-in, then starts the download once', async () => {
    const cleanup = {state: 'done', freedBytes: 6 * GB, noticePending: true};
    await open(page, server.url, {state: coreState({account: null, installed: null, plan: installPlan,
      legacyCleanup: cleanup, launcherUpdatedTo: '1.3.2'})});
    assert.match(await noteText(page), /Старая игра CINDERVOX удалена, освобождено 6,0\sГБ/);
    assert.equal((await calls(page, 'start_update')).length, 0);
    await page.evaluate(() => {
      window.__handlers.start_update = () => new Promise(() => {});
      window.__state.account = {name: 'Рысь'};
      window.__emit('remote', null);
    });
    await waitState(page, 'downloading');
    await page.evaluate(() => refresh());
    assert.equal((await calls(page, 'start_update')).length, 1);
    assert.equal((await calls(page, 'ack_legacy_cleanup_notice')).length, 1);
    assert.doesNotMatch(await noteText(page), /обновлён/);
  });

  test('the cleanup done notice with an installed build is acknowledged at once', async () => {
    await open(page, server.url, {state: coreState({legacyCleanup: {state: 'done', freedBytes: GB,
      noticePending: true}})});
    assert.equal((await calls(page, 'ack_legacy_cleanup_notice')).length, 1);
    assert.equal((await calls(page, 'start_update')).length, 0);
  });

  test('blocked cleanup holds its notice; the updated notice shows only without one', async () => {
    await open(page, server.url, {state: coreState({launcherUpdatedTo: '1.3.2',
      legacyCleanup: {state: 'blocked', freedBytes: 0, noticePending: false}})});
    assert.equal(await noteText(page), 'Закрой CINDERVOX, чтобы удалить старую игру.');
    await page.evaluate(() => window.__emit('legacy_cleanup', {state: 'idle', freedBytes: 0, noticePending: false}));
    assert.equal(await noteText(page), '');
    await open(page, server.url, {state: coreState({launcherUpdatedTo: '1.3.2'})});
    assert.equal(await noteText(page), 'Лаунчер обновлён до 1.3.2');
  });

  test('the self-update notices; Restart calls the core', async () => {
    await show(page, coreState());
    await page.evaluate(() => window.__emit('launcher_updated', {version: '1.4.0'}));
    assert.equal(await noteText(page), 'Лаунчер 1.4.0 готов');
    await page.click('#note-go');
    assert.equal((await calls(page, 'restart_launcher')).length, 1);
  });

  test('a language switch redraws the texts, tabs and bar in English', async () => {
    await show(page, coreState());
    await page.evaluate(() => {
      window.__state.settings.language = 'en';
      window.__emit('remote', null);
    });
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    assert.deepEqual(await page.locator('#tabs button').allInnerTexts(), ['GAME', 'NEWS', 'SETTINGS']);
    assert.equal(await page.locator('#who-profile').textContent(), 'Profile on the site');
    assert.equal(await page.locator('#win-close').getAttribute('title'), 'Close');
    assert.match(await text(page, '#info'), /SERVER IS UP/);
  });

  test('a reload of the page shows the tab, the reader\'s item and the problem screen the player was on',
    async () => {
      const winter = {id: 'winter', title: 'Новый год', text: 'Снег', dateIso: '2026-12-09', body: ['Снег везде.']};
      const cases = [
        ['problem seen from the news tab', () => {
          window.__emit('task_done', {kind: 'download', error: 'file-locked'});
          go('news');
        }, 'problem', 'news', () => ui.problem === 'file-locked'],
        ['reader', () => read(S.news[0]), 'ready', 'read',
          () => document.getElementById('read-title').textContent === 'Новый год'],
        ['report page', () => go('report'), 'ready', 'report', () => window.__calls.some(c => c[0] === 'report_preview')],
      ];
      for (const [name, action, state, tab, also] of cases) {
        // the core still has the news after the reload
        await open(page, server.url, {state: coreState({news: [winter]})});
        await page.evaluate(action);
        await page.waitForFunction(([state, tab]) => {
          const app = document.getElementById('app');
          return app.dataset.state === state && app.dataset.tab === tab;
        }, [state, tab]);
        await page.reload({waitUntil: 'commit'});
        await page.waitForFunction(() => document.getElementById('app')?.dataset.state !== 'start');
        assert.deepEqual(await page.evaluate(() => {
          const app = document.getElementById('app');
          return [app.dataset.state, app.dataset.tab];
        }), [state, tab], name);
        assert.ok(await page.evaluate(also), name);
      }
    });

  test('the reader keeps only its item\'s id; an item gone from the news, at once or by a reload, leaves it for the ' +
    'news tab', async () => {
    const picture = 'data:image/png;base64,' + 'A'.repeat(4000);
    const news = [{id: 'winter', title: 'Новый год', dateIso: '2026-12-09', image: picture}];
    const gone = [
      ['new feed', () => page.evaluate(() => {
        window.__state.news = [{id: 'spring', title: 'Весна', dateIso: '2027-03-01'}];
        window.__state.newsRev = 2;
        return refresh();
      })],
      // the feed the core fetched while the page's process was down no longer has it
      ['reload', async () => {
        await page.evaluate(() => {
          sessionStorage.setItem('moltrix.page', sessionStorage.getItem('moltrix.page').replace('winter', 'autumn'));
        });
        await page.reload({waitUntil: 'commit'});
      }],
    ];
    for (const [name, leave] of gone) {
      await open(page, server.url, {state: coreState({news})});
      await page.evaluate(() => read(S.news[0]));
      assert.equal(await page.locator('#read-img').getAttribute('src'), picture, name);
      assert.ok(!(await page.evaluate(() => sessionStorage.getItem('moltrix.page'))).includes('base64'), name);
      await leave();
      await page.waitForFunction(() => document.getElementById('app')?.dataset.tab === 'news');
      assert.equal(await page.evaluate(() => ui.tab), 'news', name);
    }
  });

  test('offline: the countdown runs from 15 s and then checks the server', async () => {
    const timed = await tab(browser, {clock: true});
    await open(timed, server.url, {state: coreState({server: {online: false, pingMs: null}})});
    assert.equal(await stateOf(timed), 'offline');
    await timed.clock.runFor(5000);
    const left = Number((await text(timed, '#tick')).split(/\s/)[0]);
    assert.ok(left >= 5 && left <= 10, String(left));
    assert.equal((await calls(timed, 'check_server')).length, 0);
    await timed.clock.runFor(11000);
    assert.equal((await calls(timed, 'check_server')).length, 1);
    await timed.clock.runFor(3000);
    const secs = async () => Number((await text(timed, '#tick')).split(NB)[0]);
    assert.ok(await secs() <= 12);
    await timed.evaluate(() => { window.__handlers.check_server = () => new Promise(() => {}); });
    await timed.click('#go');
    // the page's clock also runs on by itself: a busy machine may take a second to read the count
    assert.ok(await secs() >= 14);
    await timed.close();
  });
});
