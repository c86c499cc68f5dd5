// The page's screens drawn from the core's state, the texts and their formats, and the demo core.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {GB, NB, calls, coreState, haveChromium, inBrowser, open, settled, show, tab, text} from './harness.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';

// Presses the key until the element matching the selector has the focus.
async function focusBy(page, key, selector) {
  for (let i = 0; i < 40 && !(await page.evaluate(s => document.activeElement.matches(s), selector)); i++) {
    await page.keyboard.press(key);
  }
  assert.ok(await page.evaluate(s => document.activeElement.matches(s), selector), selector);
}

// The pixels of a part of the page as it looks now: RGBA, row by row. The page decodes the picture and hands the
// bytes back as Base64, which crosses to node far faster than a list of numbers.
async function pixels(page, clip) {
  const png = (await page.screenshot({clip})).toString('base64');
  const raw = await page.evaluate(async b64 => {
    const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), c => c.charCodeAt(0))]));
    const c = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    c.drawImage(bitmap, 0, 0);
    const data = c.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let text = '';
    for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode(...data.subarray(i, i + 0x8000));
    return btoa(text);
  }, png);
  return Buffer.from(raw, 'base64');
}

// The contrast ratio of two colours [r, g, b] as the accessibility guidelines measure it.
function contrast(a, b) {
  const linear = v => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  const lum = c => 0.2126 * linear(c[0]) + 0.7152 * linear(c[1]) + 0.0722 * linear(c[2]);
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The focused element is on screen, has a name and looks different without the focus.
async function focusShows(page) {
  const el = page.locator(':focus');
  const box = await el.boundingBox();
  assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= 1280 && box.y + box.height <= 760, 'on screen');
  assert.ok(await el.isVisible(), 'visible');
  assert.match(await el.ariaSnapshot(), /^- \w+ "[^"]+"/, 'named');
  const clip = {x: box.x - 8, y: box.y - 8, width: box.width + 16, height: box.height + 16};
  // the window's web view clips the outline of a cut shape whole: only the page's own mark counts there
  await page.evaluate(() => {
    const at = document.activeElement;
    if (getComputedStyle(at).clipPath !== 'none') at.style.outline = 'none';
  });
  const focused = await pixels(page, clip);
  const id = await page.evaluate(() => {
    const at = document.activeElement;
    at.setAttribute('data-was', '');
    at.blur();
    return at.id;
  });
  const plain = await pixels(page, clip);
  await page.focus('[data-was]');
  await page.evaluate(() => {
    const at = document.querySelector('[data-was]');
    at.removeAttribute('data-was');
    at.style.outline = '';
  });
  let apart = 0;
  for (let i = 0; i < focused.length; i += 4) {
    const d = [0, 1, 2].reduce((sum, k) => sum + Math.abs(focused[i + k] - plain[i + k]), 0);
    if (d > 60) apart++;
  }
  assert.ok(apart >= 100, 'a focus mark on ' + (id || await el.textContent()) + ': ' + apart + ' pixels');
}

describe('screens', {skip}, () => {
  let server, page, browser;
  inBrowser(set => ({server, page, browser} = set));

  test('formats sizes, times, speeds, counts and plurals', async () => {
    await open(page, server.url, {state: coreState()});
    const got = await page.evaluate(() => {
      const out = {};
      const plurals = [1, 21, 101, 2, 3, 4, 22, 104, 0, 5, 11, 12, 13, 14, 19, 111, 112];
      out.plural = plurals.map(n => plural(n, 'one', 'few', 'many'));
      const bytes = [undefined, 0, -5, 1, 500, 1572864, 52428800, 1073741824, 1610612736, 107374182400,
        107333000000];
      out.ru = bytes.map(fmtBytes);
      out.left = [59, 60, 89, 90, 3570, 3599, 3600, 3725, -4].map(fmtLeft);
      out.speed = fmtSpeed(25794970);
      out.counts = [fmtCount(3117), fmtCount(12)];
      out.t = [t('nothing-such'), t('problems').default.text];
      ui.lang = 'en';
      out.en = [fmtBytes(1073741824), fmtSpeed(25794970), t('daysLeft')(1), t('daysLeft')(0), t('daysLeft')(2)];
      out.startsIn = [t('startsIn')(0), t('startsIn')(days(new Date(Date.now() + 3600000).toISOString())),
        t('startsIn')(days('not a date'))];
      out.dates = [newsDate({dateIso: '2026-12-09T23:30:00-05:00'}), newsDate({dateIso: 'bad', date: 'вчера'})];
      out.closed = t('closedText')('');
      out.path = shortPath('/Users/player/Games/MOLTRIX/playtest', 24);
      ui.lang = 'ru';
      return out;
    });
    assert.deepEqual(got.plural, ['one', 'one', 'one', 'few', 'few', 'few', 'few', 'few', 'many', 'many', 'many',
      'many', 'many', 'many', 'many', 'many', 'many']);
    assert.deepEqual(got.ru, ['0 МБ', '0 МБ', '0 МБ', '1 МБ', '1 МБ', '2 МБ', '50 МБ', '1,0 ГБ', '1,5 ГБ', '100 ГБ',
      '100,0 ГБ'].map(s => s.replace(' ', NB)));
    assert.deepEqual(got.left, ['59 с', '1 мин', '1 мин', '2 мин', '60 мин', '60 мин', '1 ч 0 мин', '1 ч 2 мин', '0 с']
      .map(s => s.replace(/(\d) (?=[а-я])/g, '$1' + NB)));
    assert.equal(got.speed, '24,6' + NB + 'МБ/с');
    assert.deepEqual(got.counts, ['3' + NB + '117', '12']);
    assert.deepEqual(got.t, ['nothing-such', '']);
    assert.deepEqual(got.en, ['1.0' + NB + 'GB', '24.6' + NB + 'MB/s', '1 day', '0 days', '2 days']);
    assert.deepEqual(got.startsIn, ['It is on', 'In 1 day', 'It is on']);
    assert.deepEqual(got.dates, ['December 9', 'вчера']);
    assert.equal(got.closed, 'Maintenance. The game is installed and waits.');
    assert.equal(got.path, '/Users/…/playtest');
  });

  test('the screen state follows the state in its order', async () => {
    const task = {kind: 'download', doneBytes: 10, totalBytes: 100, speedBps: 1, files: 1, totalFiles: 9, paused: false};
    const cases = [
      [{account: null, task, running: true}, 'login'],
      [{task, running: true}, 'downloading'],
      [{running: true}, 'running'],
      [{server: {online: false, pingMs: null}}, 'offline'],
      [{server: {online: false, pingMs: null},
        live: {maintenance: {startsIso: '2020-01-01', untilIso: new Date(Date.now() + 3600000).toISOString()}}},
      'closed'],
      [{manifestError: true}, 'manifest'],
      [{channels: {stable: null, playtest: null}}, 'none'],
      [{plan: {kind: 'update', bytes: 5, files: 1, totalFiles: 9}}, 'update'],
      [{}, 'ready'],
    ];
    await open(page, server.url, {state: coreState()});
    for (const [over, want] of cases) {
      await show(page, coreState(over));
      assert.equal(await page.locator('#app').getAttribute('data-state'), want, JSON.stringify(over));
      if (want === 'none') assert.match(await text(page, '#left'), /macOS/);
      if (want === 'login') assert.equal(await page.locator('#p-auth').getAttribute('class'), 'page on');
      }
  });

  test('a preparing task without a total shows the plan bytes and an indeterminate bar', async () => {
    await open(page, server.url, {
      state: coreState({installed: null, plan: {kind: 'install', bytes: 6 * GB, files: 3117, totalFiles: 3117},
        task: {kind: 'prepare', doneBytes: 0, totalBytes: 0, speedBps: 0, files: 0, totalFiles: 0, paused: false}}),
    });
    assert.equal(await page.locator('#left .prog-bar.indet').count(), 1);
    assert.match(await text(page, '#left .facts'), /из 6,0\sГБ/);
    assert.equal(await text(page, '#go'), 'ОСТАНОВИТЬ');
    assert.match(await page.locator('#go').getAttribute('class'), /calm busy/);
  });

  test('a verify snapshot with files but no bytes shows only the file count', async () => {
    await open(page, server.url, {
      state: coreState({task: {kind: 'verify', doneBytes: 0, totalBytes: 0, speedBps: 0, files: 5, totalFiles: 3117,
        paused: false}}),
    });
    assert.equal(await page.locator('#app').getAttribute('data-state'), 'verifying');
    const facts = await page.locator('#left .facts > div').allInnerTexts();
    assert.equal(facts.length, 1);
    assert.match(facts[0], /^5\s+из 3\s117 файлов$/);
  });

  test('the full-disk problem with a plan of 0 bytes fills the bar', async () => {
    await open(page, server.url, {state: coreState({plan: {kind: 'none', bytes: 0, files: 0,
      totalFiles: 0}})});
    await page.evaluate(() => fail('disk-full'));
    assert.equal(await page.locator('#left .box.disk .bar i').getAttribute('style'), 'width: 100%;');
    assert.equal(await text(page, '#second'), 'ПРОВЕРИТЬ СНОВА');
  });

  test('a folder on a drive that runs no program: the problem names it and offers another folder', async () => {
    await open(page, server.url, {state: coreState({})});
    await page.evaluate(() => fail('noexec:/media/stick/games'));
    assert.equal(await page.locator('#app').getAttribute('data-state'), 'problem');
    assert.equal(await text(page, '#left .text'),
      'С диска, где лежит папка /media/stick/games, программы не запускаются. Выбери папку на другом диске.');
    assert.equal(await text(page, '#go'), 'ВЫБРАТЬ ПАПКУ');
    assert.equal(await page.locator('#second').isHidden(), true);
  });

  test('an update without notes shows only the title and the version line', async () => {
    await open(page, server.url, {
      state: coreState({plan: {kind: 'update', bytes: 194 * 1048576, files: 41, totalFiles: 3117}}),
    });
    assert.equal(await page.locator('#left > *').count(), 2);
    assert.equal(await text(page, '#left .lead'), 'Версия 2026.1209.1, 194' + NB + 'МБ');
  });

  test('demo core: no fragment shows the sign-in page; download with still and en stands at 47 %', async () => {
    await open(page, server.url, {fragment: '#nothing'});
    assert.equal(await page.locator('#app').getAttribute('data-state'), 'login');
    await open(page, server.url, {fragment: '#download~still~en'});
    await page.waitForFunction(() => document.getElementById('app').dataset.state === 'downloading');
    assert.equal(await page.locator('#app').getAttribute('data-motion'), 'off');
    assert.equal(await text(page, '#left .pct .num'), '47');
    assert.equal(await text(page, '#left .lead'), 'Downloading the game');
  });

  test('demo core: signing in from the sign-in page leads to install; the test password is refused', async () => {
    await open(page, server.url, {fragment: '#login~still'});
    await page.fill('#name', 'Рысь');
    await page.fill('#pass', 'wrongpass');
    await page.click('#go');
    await page.waitForFunction(() => document.getElementById('auth-msg').textContent !== '');
    assert.equal(await text(page, '#auth-msg'), 'Неверный позывной или пароль.');
    assert.deepEqual(await page.locator('.field.bad').evaluateAll(e => e.map(x => x.id)), ['f-name', 'f-pass']);
    await page.fill('#pass', 'something');
    await page.click('#go');
    await page.waitForFunction(() => document.getElementById('app').dataset.state === 'install');
    assert.equal(await page.locator('#pass').inputValue(), '');
  });

  test('demo core, keyboard only: sign in, install, pause, settings, report sent, back, Play', async () => {
    await open(page, server.url, {fragment: '#login~still~en'});
    assert.ok(await page.evaluate(() => document.activeElement.id === 'name'), 'the sign-in page starts in the name');
    await page.keyboard.type('Lynx');
    await focusBy(page, 'Tab', '#pass');
    await page.keyboard.type('password1');
    // keys, the control they reach first, then the state, page and main button that follow, and where the focus is
    const journey = async steps => {
      for (const [keys, reach, state, shown, label, focus] of steps) {
        if (reach) {
          await focusBy(page, ...reach);
          await focusShows(page);
        }
        for (const key of keys) await page.keyboard.press(key);
        await page.waitForFunction(([state, shown, label]) => document.getElementById('app').dataset.state === state &&
          document.getElementById('app').dataset.tab === shown && document.getElementById('go').textContent === label,
        [state, shown, label]);
        if (shown !== 'settings') assert.match(await text(page, '#info'), /SERVER IS UP[\s\S]*(NOT INSTALLED|VERSION)/i);
        assert.ok(await page.evaluate(s => document.activeElement.matches(s), focus), focus + ' after ' + label);
        await focusShows(page);
      }
    };
    await journey([
      [['Enter'], null, 'install', 'game', 'Install', '#go'],
      [['Enter'], null, 'downloading', 'game', 'Pause', '#go'],
      [['Enter'], null, 'paused', 'game', 'Continue', '#go'],
      [['Enter'], ['Shift+Tab', '#tabs [data-tab="settings"]'], 'paused', 'settings', 'Continue', '#tabs .on'],
      [['Enter'], ['Tab', '[data-k="helpdo"]'], 'paused', 'report', 'Send', '#tabs .on'],
      // Send disables itself while it sends and after
      [['Enter'], ['Tab', '#go'], 'paused', 'report', 'Sent', '#tabs .on'],
      [['Escape'], null, 'paused', 'settings', 'Continue', '#tabs .on'],
      [['Escape'], null, 'paused', 'game', 'Continue', '#tabs [data-tab="settings"]'],
    ]);
    await page.evaluate(() => { window.DEMO_SPEED = 1e6; });
    // Play disables itself while the game starts
    await journey([
      [['Enter'], ['Tab', '#go'], 'ready', 'game', 'Play', '#go'],
      [['Enter'], null, 'launching', 'game', 'Starting', '#tabs .on'],
    ]);
  });

  test('with motion on, keys typed as soon as the sign-in page is drawn sign in: at start, after a sign-out, after ' +
    'a reload, and with the first keys typed before the state came', async () => {
    const typing = await tab(browser);
    // as in the window, the state comes after the page has drawn its markup once; with #held, once the test says
    await typing.addInitScript(() => {
      const invoke = window.cvShell.invoke;
      const held = new Promise(done => { window.__release = done; });
      const drawn = () => new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
      window.cvShell.invoke = (command, args) => {
        if (command !== 'get_state') return invoke(command, args);
        window.__asked = true;
        return (location.hash === '#held' ? held : drawn()).then(() => invoke(command, args));
      };
    });
    const moving = over => coreState(Object.assign({settings: {...coreState().settings, motion: true}}, over));
    const signedOut = moving({account: null});
    const signOut = async () => {
      await open(typing, server.url, {state: moving()});
      await typing.evaluate(() => {
        window.__handlers.logout = () => {
          window.__state.account = null;
          return Promise.resolve(null);
        };
      });
      await typing.click('#who');
      await typing.click('#who-logout');
      await typing.waitForFunction(() => document.getElementById('app').dataset.tab === 'auth');
    };
    const reload = async () => {
      await open(typing, server.url, {state: signedOut});
      await typing.reload({waitUntil: 'commit'});
      await typing.waitForFunction(() => document.getElementById('app')?.dataset.state === 'login');
    };
    // the page has asked for the state (the core logs "ui ready") and the player types on
    const early = async () => {
      const opened = open(typing, server.url, {state: signedOut, fragment: '#held'});
      await typing.waitForFunction(() => location.hash === '#held' && window.__asked);
      await typing.keyboard.type('Ly');
      await typing.evaluate(() => window.__release());
      await opened;
      return 'nx';
    };
    const cases = [
      ['start', () => open(typing, server.url, {state: signedOut})],
      ['sign-out', signOut],
      ['reload', reload],
      ['early keys', early],
    ];
    const sent = {};
    for (const [name, reach] of cases) {
      const rest = await reach();
      assert.equal(await typing.locator('#app').getAttribute('data-motion'), 'on', name);
      // no wait for the page's entrance: the keys follow at once, without a click
      await typing.keyboard.type(typeof rest === 'string' ? rest : 'Lynx');
      await typing.keyboard.press('Tab');
      await typing.keyboard.type('password1');
      await typing.keyboard.press('Enter');
      sent[name] = (await calls(typing, 'login')).map(c => c[1]);
    }
    await typing.close();
    const once = [{name: 'Lynx', password: 'password1', remember: true}];
    assert.deepEqual(sent, {start: once, 'sign-out': once, reload: once, 'early keys': once});
  });

  test('demo core: a full disk, another folder, then the download runs', async () => {
    await open(page, server.url, {fragment: '#disk~still'});
    await page.waitForFunction(() => document.getElementById('app').dataset.state === 'problem');
    assert.match(await text(page, '#left .box.disk'), /2,1\sГБ/);
    await page.click('#go');
    await page.waitForFunction(() => document.getElementById('app').dataset.state === 'install');
    assert.match(await text(page, '#left .facts'), /212\sГБ/);
    await page.evaluate(() => { window.DEMO_SPEED = 0.001; });
    await page.click('#go');
    await page.waitForFunction(() => S.settings && document.getElementById('app').dataset.state === 'downloading');
    await page.click('#go');
    await page.waitForFunction(() => document.getElementById('app').dataset.state === 'paused');
  });

  test('demo core: the closed server comes back at the third check', async () => {
    await open(page, server.url, {fragment: '#closed~still'});
    assert.equal(await page.locator('#app').getAttribute('data-state'), 'closed');
    assert.match(await text(page, '#left .text'), /^Идут работы до (\d+ [а-я]+, )?\d\d:00\. Игра установлена и ждёт\.$/);
    for (const want of ['closed', 'closed', 'ready']) {
      await page.evaluate(() => new Promise(done => {
        core.call('check_server', {}).then(refresh).then(done);
      }));
      assert.equal(await page.locator('#app').getAttribute('data-state'), want);
    }
    assert.match(await text(page, '#info'), /36\sмс/);
  });

  test('an unticked box stands out from the stage around it by at least 3:1', async () => {
    await open(page, server.url, {state: coreState({account: null})});
    await page.click('#remember');
    await page.click('#tabs [data-tab="register"]');
    await page.evaluate(() => document.activeElement.blur());
    await settled(page, 'login', 'auth', '#auth[data-mode="register"]');
    for (const box of ['#remember', '#accept-legal']) {
      assert.equal(await page.locator(box).getAttribute('aria-checked'), 'false');
      const r = await page.locator(box).boundingBox();
      // the 26 × 20 box stands at the left of the element, in the middle of its height
      const clip = {x: Math.round(r.x) - 8, y: Math.round(r.y + r.height / 2) - 18, width: 42, height: 36};
      const px = await pixels(page, clip);
      const at = (x, y) => px.slice((y * clip.width + x) * 4, (y * clip.width + x) * 4 + 3);
      const ratios = [at(2, 18), at(21, 4), at(21, 32)].map(stage => contrast(at(21, 18), stage));
      assert.ok(Math.min(...ratios) >= 3, box + ': ' + ratios.map(x => x.toFixed(2)).join(', '));
    }
  });

  test('registration with only the 16+ box unticked keeps the button usable and names the box', async () => {
    await open(page, server.url, {state: coreState({account: null})});
    await page.click('#tabs [data-tab="register"]');
    await page.fill('#name', 'Волк');
    await page.fill('#pass', 'password1');
    await page.fill('#pass2', 'password1');
    assert.equal(await page.locator('#go').isDisabled(), false);
    await page.click('#go');
    assert.match(await text(page, '#auth-msg'), /Подтверди, что тебе исполнилось 16 лет/);
    assert.deepEqual(await page.locator('.bad').evaluateAll(e => e.map(x => x.id)), ['f-legal']);
    await page.fill('#pass2', 'password2');
    assert.equal(await page.locator('#go').isDisabled(), true);
  });
});
