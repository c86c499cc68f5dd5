// News, the reader, the settings rows, the report page, the header and the stage.
import assert from 'node:assert/strict';
import {after, before, describe, test} from 'node:test';
import {NB, calls, coreState, haveChromium, inBrowser, layoutFaults, open, serve, show, tab, text} from
  './harness.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';
// a 1 × 1 PNG
const DOT = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const item = (id, over = {}) => Object.assign({id, title: 'Новость ' + id, titleEn: 'News ' + id, text: 'Кратко',
  dateIso: '2026-12-09'}, over);

// Runs in the page before its scripts: counts the callbacks of timers and animation frames that fire, by kind
// ("interval 100", "timeout", "frame"), in window.__wakes, and lets a test hide and show the page as a hidden
// or minimised window does.
function watchPage() {
  window.__wakes = {};
  const wrap = (name, kind) => {
    const real = window[name];
    window[name] = function (fn, ...rest) {
      const key = kind(rest[0]);
      return real.call(window, typeof fn !== 'function' ? fn : (...a) => {
        window.__wakes[key] = (window.__wakes[key] || 0) + 1;
        return fn(...a);
      }, ...rest);
    };
  };
  wrap('setInterval', delay => 'interval ' + Math.round(delay));
  wrap('setTimeout', () => 'timeout');
  wrap('requestAnimationFrame', () => 'frame');
  window.__setHidden = hidden => {
    Object.defineProperty(document, 'hidden', {configurable: true, get: () => hidden});
    Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => hidden ? 'hidden' : 'visible'});
    document.dispatchEvent(new Event('visibilitychange'));
  };
}

describe('pages', {skip}, () => {
  let server, other, page, browser;
  inBrowser(set => ({server, page, browser} = set));
  before(async () => {
    other = await serve();
    await open(page, server.url, {state: coreState()});
  });
  after(() => other?.close());

  test('feed texts stay text, and only own files and data URIs load as pictures', async () => {
    const evil = '<img src="x" onerror="window.__hacked = 1">Взлом';
    await show(page, coreState({news: [
      item('a', {title: evil, image: other.url + 'art/news_squad.webp'}), item('b', {image: DOT})]}));
    await page.waitForFunction(() => [...document.querySelectorAll('#cards img')].every(i => i.complete));
    assert.equal(await page.locator('#cards .card b').first().textContent(), evil);
    assert.equal(await page.evaluate(() => window.__hacked), undefined);
    assert.equal(await page.locator('#cards img[src="x"]').count(), 0);
    const widths = await page.locator('#cards img').evaluateAll(imgs => imgs.map(i => i.naturalWidth));
    assert.deepEqual(widths, [0, 1]);
    assert.deepEqual(other.hits, []);
  });

  test('the news tab pages five items; an unread item loses its mark at once when opened', async () => {
    const news = ['1', '2', '3', '4', '5', '6'].map(id => item(id));
    await show(page, coreState({news, settings: {...coreState().settings, readNewsIds: ['2']}}));
    assert.equal(await text(page, '#tabs [data-tab="news"] em'), '5');
    await page.click('#tabs [data-tab="news"]');
    assert.equal(await page.locator('#news-grid .tile').count(), 5);
    assert.match(await text(page, '#news-pager'), /1 из 2/);
    await page.click('#news-pager button:has-text("Раньше")');
    assert.equal(await page.locator('#news-grid .tile').count(), 1);
    assert.equal(await page.locator('#news-grid .tile.big').count(), 1);
    await page.click('#news-grid .tile');
    assert.equal(await page.locator('#app').getAttribute('data-tab'), 'read');
    assert.equal(await text(page, '#tabs [data-tab="news"] em'), '4');
    assert.deepEqual(await calls(page, 'mark_news_read'), [['mark_news_read', {id: '6'}]]);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#app').getAttribute('data-tab'), 'news');
    await page.click('#news-pager button:has-text("Все новости на сайте")');
    assert.deepEqual((await calls(page, 'open_site_url')).pop(), ['open_site_url', {pathOrUrl: '/news?from=launcher'}]);
  });

  test('tiles of a page of two and of four; an item without id or slug is read under date and title', async () => {
    await show(page, coreState({news: [item('1'), item('2')]}));
    await page.evaluate(() => go('news'));
    const two = await page.locator('#news-grid .tile').evaluateAll(t => t.map(x => [x.offsetWidth, x.offsetHeight]));
    assert.deepEqual(two, [[664, 488], [614, 488]]);
    await show(page, coreState({news: ['1', '2', '3', '4'].map(id => item(id))}));
    await page.evaluate(() => go('news'));
    const four = await page.locator('#news-grid .tile').evaluateAll(t => t.map(x => x.offsetWidth));
    assert.deepEqual(four, [664, 300, 300, 564]);
    assert.equal(await page.evaluate(() => newsId({dateIso: '2026-12-09', title: 'T'})), '2026-12-09:T');
  });

  test('titles of two lines, 400 characters or one 46-letter word stay on their card and above the reader\'s text',
    async () => {
      const body = ['Длинный текст новости, который занимает больше одной колонки читалки. '.repeat(20)];
      const titles = [['two', 'Заголовок новости в две строки: он длиннее читалки'],
        ['long', 'Очень длинный заголовок новости, '.repeat(13).slice(0, 400)],
        ['word', 'Сверхдлинноесловобезпробеловдляпроверкичиталки'.slice(0, 46)]];
      for (const [id, title] of titles) {
        await show(page, coreState({news: [item(id, {title, body})]}));
        const off = await page.evaluate(() => [...document.querySelectorAll('.card')].filter(card => {
          const c = card.getBoundingClientRect(), b = card.querySelector('b').getBoundingClientRect();
          return b.top < c.top || b.bottom > c.bottom || b.right > c.right;
        }).length);
        assert.equal(off, 0, id + ': a title beyond its card');
        await page.evaluate(() => read(S.news[0]));
        await page.waitForFunction(() => [...document.images].every(i => i.complete));
        assert.deepEqual(await page.evaluate(layoutFaults), [], id);
        const [lines, room] = await page.evaluate(() => [document.getElementById('read-title').offsetHeight,
          document.querySelector('#read .sheet').offsetHeight]);
        if (id === 'two') assert.ok(lines > 80, 'two lines of the full size');
        assert.ok(room >= 280, id + ': ' + room + ' px left for the text');
      }
    });

  test('release notes: kinds, no-break space before %, reader link, English body fallback', async () => {
    const kinds = await page.evaluate(() => [
      noteKind('Баланс: урон снижен'), noteKind('Исправлен вылет'), noteKind('The game crashes less'),
      noteKind('New - fixed a crash'), noteKind('Scrash is a word'), noteKind({kind: 'Tuning', text: ' x '}),
    ]);
    assert.deepEqual(kinds, [{kind: 'balance', text: 'урон снижен'}, {kind: 'fix', text: 'Исправлен вылет'},
      {kind: 'fix', text: 'The game crashes less'}, {kind: 'new', text: 'fixed a crash'},
      {kind: 'new', text: 'Scrash is a word'}, {kind: 'balance', text: 'x'}]);
    await show(page, coreState({settings: {...coreState().settings, language: 'en'},
      notes: {version: '2026.1209.1', items: ['new: урон на 8 %'], url: null},
      news: [item('e', {body: ['Русский текст'], bodyEn: []})]}));
    await page.click('.card.ink');
    assert.match(await text(page, '#read-body'), new RegExp('Урон на 8' + NB + '%'));
    await page.click('#read-btns button:has-text("Open on the site")');
    assert.deepEqual((await calls(page, 'open_site_url')).pop(),
      ['open_site_url', {pathOrUrl: '/patches/2026.1209.1?from=launcher'}]);
    await page.evaluate(() => read(S.news[0]));
    assert.equal(await text(page, '#read-body'), 'Русский текст');
  });

  test('settings rows follow the state and keep their buttons while nothing changes', async () => {
    const settings = {...coreState().settings, limitMBps: 7, graphicsMode: undefined, autoCloseOnLaunch: undefined,
      crashReports: undefined};
    await show(page, coreState({settings, graphics: null}));
    await page.click('#tabs [data-tab="settings"]');
    const on = await page.locator('#rows .opt.on').evaluateAll(b => b.map(x => x.dataset.k));
    assert.deepEqual(on, ['channel0', 'gfx0', 'route0', 'after0', 'crash1', 'motion1', 'lang0']);
    assert.equal(await page.locator('[data-k="channel1"]').isDisabled(), true);
    await page.hover('[data-k="gfx1"]');
    assert.equal(await text(page, '#info small'), 'Сейчас полная: данных о видеокарте нет.');
    await page.focus('[data-k="limit2"]');
    await page.evaluate(() => refresh());
    assert.equal(await page.evaluate(() => document.activeElement.dataset.k), 'limit2');
    await page.click('[data-k="limit2"]');
    assert.deepEqual((await calls(page, 'set_settings')).pop(), ['set_settings', {patch: {limitMBps: 20}}]);
    await page.evaluate(() => window.__emit('progress', {kind: 'download', doneBytes: 1, totalBytes: 9, speedBps: 1,
      files: 0, totalFiles: 1, paused: false}));
    for (const k of ['dirdo', 'channel0', 'filesdo']) assert.equal(await page.locator(`[data-k="${k}"]`).isDisabled(), true);
    assert.equal(await page.locator('[data-k="gfx2"]').isDisabled(), false);
  });

  test('the relay suggestion switches the route and checks the server', async () => {
    await show(page, coreState());
    await page.evaluate(() => window.__emit('suggest_relay', null));
    assert.equal(await text(page, '#note-text'), 'Игра потеряла связь с сервером. Попробуй ретранслятор.');
    const before = (await calls(page, 'get_state')).length;
    await page.click('#note-go');
    assert.equal(await page.evaluate(() => {
      document.activeElement.blur();
      document.getElementById('note-go').focus();
      return document.activeElement.id;
    }), '', 'the hidden notice takes no focus');
    await page.waitForFunction(n => window.__calls.filter(c => c[0] === 'get_state').length === n + 2, before);
    assert.deepEqual(await page.evaluate(() => window.__calls.slice(-4).map(c => c[0])),
      ['set_settings', 'get_state', 'check_server', 'get_state']);
  });

  test('the report page: preview, computer data and sending', async () => {
    const info = {cpu: 'Intel Core i5', cores: 4, threads: 8, ramMb: 8192, os: 'macOS 15.1', screens: ['2560x1440 @1.25'],
      gpus: [{name: 'Big', memoryMb: 16384, integrated: true, driver: ''},
        {name: 'First', memoryMb: 12288, integrated: false, driver: ''},
        {name: 'Last', memoryMb: 12288, integrated: false, driver: '31.0'}]};
    await show(page, coreState({system: {info}}));
    await page.evaluate(() => {
      window.__handlers.report_preview = () => Promise.resolve({game: {channel: 'stable', version: '2026.1209.1'},
        signedIn: true, files: [{name: 'launcher.log', fileBytes: 182344, sentBytes: 182344, cut: false},
          {name: 'godot.log', fileBytes: 2412000, sentBytes: 1228800, cut: true}]});
      window.__handlers.send_report = () => Promise.resolve(null);
    });
    await page.evaluate(() => go('report'));
    await page.waitForFunction(() => document.querySelectorAll('#report-parts dd').length === 4);
    const parts = await page.locator('#report-parts dd').allTextContents();
    assert.deepEqual(parts.slice(1), ['Лаунчер 1.3.2, игра 2026.1209.1, код выхода игры.', 'Весь файл, 178' + NB + 'КБ.',
      'Последние 1,2' + NB + 'МБ из 2,3' + NB + 'МБ.']);
    const sys = await page.locator('#report-sys dd').allTextContents();
    assert.deepEqual(sys, ['Intel Core i5, 4 ядра', '8,0' + NB + 'ГБ', 'Last', '12,0' + NB + 'ГБ', '31.0', 'macOS 15.1',
      '2560×1440, 125' + NB + '%']);
    await page.click('#go');
    await page.waitForFunction(() => document.querySelector('#go').textContent === 'Отправлено');
    assert.equal(await page.locator('#go').isDisabled(), true);
    assert.equal(await text(page, '#note-text'), 'Отчёт отправлен. Спасибо!');
    await page.click('#second');
    assert.equal(await page.locator('#app').getAttribute('data-tab'), 'settings');
    const sizes = await page.evaluate(() => [reportSize(1), reportSize(1048575), reportSize(1048576)]);
    assert.deepEqual(sizes, ['1' + NB + 'КБ', '1024' + NB + 'КБ', '1,0' + NB + 'МБ']);
  });

  test('the header drags the window only from its own background, wordmark and filler', async () => {
    await show(page, coreState());
    for (const target of ['#top .fill', '#logo', '#tabs button', '#who', '#win-min']) {
      await page.locator(target).first().dispatchEvent('mousedown', {button: 0});
    }
    await page.locator('#top .fill').dispatchEvent('mousedown', {button: 2});
    assert.equal((await calls(page, 'window.startDragging')).length, 2);
    await page.click('#win-min');
    assert.equal((await calls(page, 'window.minimize')).length, 1);
  });

  test('the stage: robot centres, head poses, paint', async () => {
    await show(page, coreState());
    const got = await page.evaluate(async () => {
      const out = {};
      const bot = document.getElementById('bot');
      const settle = () => new Promise(r => setTimeout(r, 300));
      Stage.set({});
      await settle();
      out.plain = bot.style.translate;
      Stage.set({bot: 'prism'});
      await settle();
      out.prism = bot.style.translate;
      Stage.set({bot: 'prism', cx: 100});
      out.given = bot.style.translate;
      Stage.set({gl: 100, gr: 500, paint: 0.5, run: true});
      out.half = [document.getElementById('paint').style.clipPath, document.getElementById('edge-p').className];
      Stage.set({gl: 100, gr: 500, paint: 1});
      out.full = [document.getElementById('paint').style.clipPath, document.getElementById('edge-p').className];
      return out;
    });
    assert.equal(got.plain, '534px 54px');
    assert.equal(got.prism, '403.33px 32.67px');
    assert.equal(got.given, '-244.67px 32.67px');
    assert.match(got.half[0], /polygon\(-18\.4px 0px, 421\.6px 0px, 300px 608px, -140px 608px\)/);
    assert.equal(got.half[1], 'edge run');
    assert.match(got.full[0], /625\.6px 0px, 504px 608px/);
    assert.equal(got.full[1], 'edge');
  });

  test('the head follows the pointer while motion runs', async () => {
    await show(page, coreState({settings: {...coreState().settings, motion: true}}));
    await page.waitForFunction(() => document.getElementById('bot').style.opacity === '1');
    await page.evaluate(() => {
      const c = document.getElementById('bot').getContext('2d');
      const draw = c.drawImage.bind(c);
      c.drawImage = (...a) => {
        if (a.length === 9) window.__pose = a[1] / a[3] + 6 * a[2] / a[4];
        return draw(...a);
      };
    });
    // the "null" robot stands at 680
    for (const [x, pose] of [[680, 8], [1240, 16], [120, 0], [960, 12]]) {
      await page.mouse.move(x, 300);
      await page.waitForFunction(p => window.__pose === p, pose);
    }
    await page.evaluate(() => {
      S.settings.motion = false;
      render();
    });
    await page.mouse.move(120, 300);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__pose), 12);
  });

  // A page on the test's clock, with motion on and the robot shown, that counts its wakes; `hidden` loads it in a
  // hidden window.
  async function still(state, {hidden = false} = {}) {
    const timed = await tab(browser, {clock: true});
    await timed.addInitScript(watchPage);
    if (hidden) await timed.addInitScript(() => window.__setHidden(true));
    await open(timed, server.url, {state});
    await timed.waitForFunction(() => document.getElementById('bot').style.opacity === '1');
    await timed.clock.pauseAt(Date.now() + 60000);
    return timed;
  }
  // The wakes of each kind while the clock runs for `ms`.
  async function wakesOver(timed, ms) {
    await timed.evaluate(() => { window.__wakes = {}; });
    await timed.clock.runFor(ms);
    return timed.evaluate(() => window.__wakes);
  }
  const moving = over => coreState(Object.assign({settings: {...coreState().settings, motion: true}}, over));

  test('the breath takes 10 steps a second, and its timer sleeps while the page is hidden, motion is off or the ' +
       'game runs', async () => {
    const timed = await still(moving());
    const transform = () => timed.evaluate(() => document.getElementById('bot').style.transform);
    assert.equal((await wakesOver(timed, 2000))['interval 100'], 20);
    assert.match(await transform(), /^translateY\(-?\d(\.\d{1,3})?px\) scale\(1(\.\d{1,5})?, 1(\.\d{1,5})?\)$/);
    const stops = [
      ['hidden', () => window.__setHidden(true), () => window.__setHidden(false)],
      ['motion off', () => {
        S.settings.motion = false;
        render();
      }, () => {
        S.settings.motion = true;
        render();
      }],
      ['game running', () => {
        window.__state.running = true;
        window.__emit('game', {running: true});
      }, () => {
        window.__state.running = false;
        window.__emit('game', {running: false});
      }],
    ];
    for (const [name, stop, go] of stops) {
      await timed.evaluate(stop);
      assert.equal((await wakesOver(timed, 1000))['interval 100'], undefined, name);
      assert.equal(await transform(), '', name);
      await timed.evaluate(go);
      assert.equal((await wakesOver(timed, 1000))['interval 100'], 10, name);
    }
    await timed.close();
  });

  test('the head turns at the rate of one step a frame but wakes the page only for a new pose', async () => {
    const timed = await still(moving());
    // the head faces the robot's centre (680), and the next glance is seconds away
    await timed.evaluate(() => document.dispatchEvent(new PointerEvent('pointermove', {clientX: 680})));
    await timed.clock.runFor(2000);
    await timed.evaluate(() => {
      const c = document.getElementById('bot').getContext('2d');
      const draw = c.drawImage.bind(c);
      window.__poses = [];
      c.drawImage = (...a) => {
        if (a.length === 9) window.__poses.push([a[1] / a[3] + 6 * a[2] / a[4], performance.now()]);
        return draw(...a);
      };
      window.__from = performance.now();
      Stage.lookAt(1);
    });
    const wakes = await wakesOver(timed, 1000);
    const {poses, from} = await timed.evaluate(() => ({poses: window.__poses, from: window.__from}));
    // frame by frame: the direction goes 0.14 of the way, and snaps within 0.01
    const expected = [];
    for (let d = 0, frame = 1, last = 8; d !== 1; frame++) {
      d += (1 - d) * 0.14;
      if (1 - d < 0.01) d = 1;
      const pose = Math.round((d + 1) * 8);
      if (pose !== last) expected.push([pose, frame]);
      last = pose;
    }
    assert.deepEqual(poses.map(p => p[0]), expected.map(e => e[0]));
    poses.forEach(([pose, at], i) => {
      assert.ok(Math.abs(at - from - expected[i][1] * 1000 / 60) < 1000 / 60, pose + ' at ' + (at - from));
    });
    assert.equal(wakes.frame, undefined);
    assert.ok(wakes.timeout <= expected.length + 1, JSON.stringify(wakes));
    await timed.close();
  });

  test('snow falls at 24 frames a second and its timer sleeps while the page is hidden', async () => {
    const day = 86400000;
    const timed = await still(moving({live: {seasons: [], maintenance: null, events: [{id: 'ny', name: 'НОВЫЙ ГОД',
      theme: 'winter', bot: 'winter', snow: true, startsIso: new Date(Date.now() - day).toISOString(),
      endsIso: new Date(Date.now() + 30 * day).toISOString()}]}}));
    // A frame every 1000/24 ms puts the 24th on the second's end, just before or after it as the fake clock's
    // sums of that fraction round: half a frame more counts it either way.
    const second = 1000 + 1000 / 48;
    assert.equal((await wakesOver(timed, second))['interval 42'], 24);
    await timed.evaluate(() => window.__setHidden(true));
    assert.equal((await wakesOver(timed, second))['interval 42'], undefined);
    await timed.evaluate(() => window.__setHidden(false));
    assert.equal((await wakesOver(timed, second))['interval 42'], 24);
    await timed.close();
  });

  test('a hidden page wakes for nothing, and asks for the state at once when it shows again', async () => {
    const timed = await still(moving());
    await timed.evaluate(() => window.__setHidden(true));
    assert.deepEqual(await wakesOver(timed, 20000), {});
    const asked = (await calls(timed, 'get_state')).length;
    await timed.evaluate(() => window.__setHidden(false));
    assert.equal((await calls(timed, 'get_state')).length, asked + 1);
    await timed.close();
  });

  test('a page loaded hidden arms no glance until it shows', async () => {
    const timed = await still(moving(), {hidden: true});
    assert.deepEqual(await wakesOver(timed, 20000), {});
    await timed.evaluate(() => window.__setHidden(false));
    // a glance comes within 9 s and turns the head
    assert.ok((await wakesOver(timed, 9000)).timeout >= 1);
    await timed.close();
  });

  test('the robot breathes only while motion runs and no game runs', async () => {
    await show(page, coreState({settings: {...coreState().settings, motion: true}}));
    assert.equal(await page.locator('#app').getAttribute('data-motion'), 'on');
    await page.waitForFunction(() => /translateY/.test(document.getElementById('bot').style.transform));
    await page.evaluate(() => {
      window.__state.running = true;
      window.__emit('game', {running: true});
    });
    await page.waitForFunction(() => document.getElementById('app').dataset.state === 'running');
    await page.waitForFunction(() => document.getElementById('bot').style.transform === '');
  });
});
