// Serves launcher/ui on loopback with the page's security policy and drives it with Debian's Chromium.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const CHROMIUM = process.env.CVTEST_CHROMIUM || '/usr/bin/chromium';
export const POLICY = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'";
export const GB = 1073741824;
export const NB = '\u00a0';

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.webp': 'image/webp', '.ttf': 'font/ttf', '.png': 'image/png',
};

export function haveChromium() { return fs.existsSync(CHROMIUM); }

// Answers with the page's files; a request outside the folder or for a missing file gets 404.
export function serve(root = UI) {
  const hits = [];
  const server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    hits.push(rel);
    const file = path.resolve(root, rel);
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      return res.end();
    }
    const headers = {'content-type': TYPES[path.extname(file)] || 'application/octet-stream'};
    if (rel === 'index.html') headers['content-security-policy'] = POLICY;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(file));
  });
  return new Promise(done => server.listen(0, '127.0.0.1', () => {
    done({url: 'http://127.0.0.1:' + server.address().port + '/', hits, close: () => server.close()});
  }));
}

export async function launch() {
  const {chromium} = await import('playwright-core');
  return chromium.launch({executablePath: CHROMIUM, args: ['--no-sandbox', '--disable-background-networking']});
}

// A state object in the shape that get_state answers.
export function coreState(over = {}) {
  return Object.assign({
    account: {name: 'Рысь'}, server: {online: true, pingMs: 34}, channel: 'stable',
    channels: {stable: {version: '2026.1209.1', size: 6 * GB}, playtest: null}, platform: 'macos-universal',
    manifestError: false, installed: {channel: 'stable', version: '2026.1209.1'},
    plan: {kind: 'none', bytes: 0, files: 0, totalFiles: 3117},
    settings: {installDir: '/Users/player/Games/MOLTRIX/stable', limitMBps: 0, language: 'ru', motion: false,
      autoCloseOnLaunch: true, graphicsMode: 'auto', crashReports: false, route: 'direct', readNewsIds: []},
    disk: {freeBytes: 50 * GB}, launcherVersion: '1.3.2', launcherUpdatedTo: null,
    legacyCleanup: {state: 'idle', freedBytes: 0, noticePending: false}, task: null, running: false, newsRev: 1,
    news: [], notes: null, live: {seasons: [], events: [], maintenance: null}, system: null, graphics: null,
    lastExit: null,
  }, over);
}

// A stand-in for the shell's bridge, installed when the address carries ?state=JSON: records every call,
// answers get_state from window.__state, and lets a test script other answers (window.__handlers) and send
// events (window.__emit).
function installShell() {
  const given = new URLSearchParams(location.search).get('state');
  if (!given) return;
  window.__state = JSON.parse(given);
  window.__calls = [];
  window.__handlers = {};
  const listeners = {};
  const record = (name, args) => {
    window.__calls.push([name, args === undefined ? null : JSON.parse(JSON.stringify(args))]);
  };
  window.cvShell = {
    invoke(command, args) {
      record(command, args);
      if (window.__handlers[command]) return window.__handlers[command](args);
      if (command === 'get_state') return Promise.resolve(JSON.parse(JSON.stringify(window.__state)));
      return Promise.resolve(null);
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {});
    },
    window: {
      minimize: () => Promise.resolve(record('window.minimize')),
      close: () => Promise.resolve(record('window.close')),
      startDragging: () => Promise.resolve(record('window.startDragging')),
    },
  };
  window.__emit = (event, payload) => (listeners[event] || []).forEach(fn => fn({event, payload}));
}

// One browser tab that a test file reuses; `clock` puts the page's timers under the test's control.
export async function tab(browser, {clock = false} = {}) {
  const page = await browser.newPage({viewport: {width: 1280, height: 760}});
  if (clock) await page.clock.install();
  await page.addInitScript(installShell);
  return page;
}

// Loads the page; with a state it runs against the stand-in shell, without one against the demo core.
let loads = 0;
export async function open(page, base, {state, fragment = ''} = {}) {
  // a fresh query each time, so that a change of the fragment alone still loads the page anew
  const query = '?load=' + ++loads + (state ? '&state=' + encodeURIComponent(JSON.stringify(state)) : '');
  await page.goto(base + 'index.html' + query + fragment, {waitUntil: 'commit'});
  await page.waitForFunction(() => document.getElementById('app')?.dataset.state !== 'start');
  return page;
}

// Gives the loaded page (against the stand-in shell) a new core state without loading it again: the page's
// own variables start afresh too.
export async function show(page, state) {
  await page.evaluate(given => {
    window.__state = given;
    window.__calls = [];
    window.__handlers = {};
    noteOff();
    S = null;
    task = null;
    problem = null;
    checked = null;
    problem_compat = false;
    tab = 'game';
    return refresh();
  }, state);
}

export const calls = (page, name) => page.evaluate(n => window.__calls.filter(c => c[0] === n), name);
export const text = (page, selector) => page.locator(selector).innerText();
