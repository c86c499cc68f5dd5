// Every situation of the demo core in both languages: nothing cut, covered or off the window, and no serious
// accessibility finding.
import assert from 'node:assert/strict';
import {describe, test} from 'node:test';
import {accessibilityFaults, haveChromium, inBrowser, layoutFaults, open, settled} from './harness.mjs';

const skip = haveChromium() ? false : 'chromium is not installed';

// situation, screen state, page shown, and what else the situation's second step brings
const STATES = [
  ['login', 'login', 'auth'], ['register', 'login', 'auth', '#auth[data-mode="register"]'],
  ['autherror', 'login', 'auth', '#f-name.bad'], ['install', 'install', 'game'],
  ['preparing', 'downloading', 'game'], ['download', 'downloading', 'game'], ['paused', 'paused', 'game'],
  ['apply', 'downloading', 'game'], ['update', 'update', 'game'], ['updating', 'downloading', 'game'],
  ['verify', 'verifying', 'game'], ['checked', 'checked', 'game'], ['ready', 'ready', 'game'],
  ['event', 'ready', 'game'], ['launching', 'launching', 'game'], ['running', 'running', 'game'],
  ['closed', 'closed', 'game'], ['offline', 'offline', 'game'], ['disk', 'problem', 'game'],
  ['locked', 'problem', 'game'], ['broken', 'problem', 'game'], ['neterror', 'problem', 'game'],
  ['startfail', 'problem', 'game'], ['crash', 'problem', 'game'], ['manifest', 'manifest', 'game'],
  ['nobuild', 'none', 'game'], ['news', 'ready', 'news'], ['read', 'ready', 'read'], ['notes', 'update', 'read'],
  ['settings', 'ready', 'settings'], ['report', 'ready', 'report', '#report-parts dd'],
  ['account', 'ready', 'game', '#who-wrap.open'], ['newlauncher', 'ready', 'game', '#note.on'],
  ['newsload', 'downloading', 'news'], ['cleanup', 'login', 'auth', '#note.on'],
  ['cleanupblocked', 'login', 'auth', '#note.on'],
];

describe('demo states', {skip}, () => {
  let server, page;
  inBrowser(set => ({server, page} = set));

  for (const [name, state, shown, also] of STATES) {
    test(name + ': texts and controls in sight in both languages, no serious accessibility finding', async () => {
      await open(page, server.url, {fragment: '#' + name + '~still'});
      await settled(page, state, shown, also);
      assert.deepEqual(await page.evaluate(layoutFaults), [], 'ru');
      assert.deepEqual(await accessibilityFaults(page), []);
      await page.evaluate(() => setting({language: 'en'}));
      await settled(page, state, shown, also);
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.deepEqual(await page.evaluate(layoutFaults), [], 'en');
    });
  }
});
