// Serves launcher/ui on loopback with the page's security policy and drives it with Debian's Chromium.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {after, before} from 'node:test';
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
    // the page loads anew for each case; its scripts, pictures and fonts may come from the browser's cache
    if (rel === 'index.html') headers['content-security-policy'] = POLICY;
    else headers['cache-control'] = 'max-age=600';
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

// The tab's session storage outlives its loads: each `open` starts afresh, as a new window does, and a reload
// keeps what the page kept.
function freshSession() {
  if (location.protocol !== 'http:') return;
  const load = new URLSearchParams(location.search).get('load');
  if (sessionStorage.getItem('test.load') === load) return;
  sessionStorage.clear();
  sessionStorage.setItem('test.load', load);
}

// One browser tab that a test file reuses; `clock` puts the page's timers under the test's control.
export async function tab(browser, {clock = false} = {}) {
  const page = await browser.newPage({viewport: {width: 1280, height: 760}});
  if (clock) await page.clock.install();
  await page.addInitScript(freshSession);
  await page.addInitScript(installShell);
  return page;
}

// The set-up of a describe block: serves the page, starts Chromium, opens one tab and hands {server, browser,
// page} to `take` before the first test; closes them after the last.
export function inBrowser(take) {
  let server, browser;
  before(async () => {
    server = await serve();
    browser = await launch();
    take({server, browser, page: await tab(browser)});
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });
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
    Object.assign(ui, {task: null, problem: null, checked: null, problem_compat: false, tab: 'game'});
    return refresh();
  }, state);
}

export const calls = (page, name) => page.evaluate(n => window.__calls.filter(c => c[0] === n), name);
export const text = (page, selector) => page.locator(selector).innerText();

// Waits until the page shows this screen and tab and the stage has the pictures of its look.
export function settled(page, state, tab, also = null) {
  return page.waitForFunction(([state, tab, also]) => {
    const app = document.getElementById('app'), bot = document.getElementById('bot');
    if (app.dataset.state !== state || app.dataset.tab !== tab || (also && !document.querySelector(also))) return false;
    const look = pageLook(tab, view());
    const robot = look.bot ? bot.style.opacity === '1' && bot.width === ZL_BOTS[look.bot].w : true;
    return robot && app.dataset.theme === look.theme && [...document.images].every(i => i.complete);
  }, [state, tab, also]);
}

// Runs in the page: lists every text that is cut, covered or broken inside a word, every control that lies
// under something else, and every place where the robot stands under a text or a control or off the window.
export function layoutFaults() {
  const faults = [];
  const name = el => el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (typeof el.className === 'string' && el.className ? '.' + el.className.trim().replace(/\s+/g, '.') : '') +
    ' "' + (el.textContent || '').trim().slice(0, 40) + '"';
  const shown = el => el.checkVisibility({checkOpacity: true, checkVisibilityCSS: true});
  // hit tests by geometry alone: the disabled and the faded still count, the stage picture never does
  const geometry = document.createElement('style');
  geometry.textContent = '* { pointer-events: auto !important; } #scene, #scene * { pointer-events: none !important; }';
  document.head.append(geometry);
  // what hides a point of el: nothing when el or its content is on top, or a text of large type whose glyph box
  // reaches over it but paints nothing there; else the element on top, or el's box where el is clipped away
  const control = ':is(button, input, a, [role="checkbox"])';
  const paints = at => {
    const s = getComputedStyle(at);
    return s.backgroundImage !== 'none' || !/rgba\(.*, 0\)|transparent/.test(s.backgroundColor);
  };
  const hides = (el, x, y) => {
    const at = document.elementFromPoint(x, y);
    if (!at) return 'nothing at ' + Math.round(x) + ',' + Math.round(y);
    if (at === el || el.contains(at)) return null;
    return at.contains(el) || at.closest(control) || paints(at) ? name(at) : null;
  };

  const canvas = document.getElementById('bot'), stage = document.getElementById('stage').getBoundingClientRect();
  let robotAt = () => false;
  if (canvas.style.opacity === '1') {
    const box = canvas.getBoundingClientRect(), k = canvas.width / box.width;
    const alpha = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    const at = (x, y) => alpha[(Math.floor(y) * canvas.width + Math.floor(x)) * 4 + 3];
    robotAt = (x, y) => {
      const px = (x - box.left) * k, py = (y - box.top) * k;
      return y >= stage.top && y < stage.bottom && px >= 0 && py >= 0 && px < canvas.width && py < canvas.height &&
        at(px, py) > 24;
    };
    let left = Infinity, right = -Infinity;
    for (let py = 0; py < canvas.height; py += 3) {
      if (box.top + py / k >= stage.bottom) break;
      for (let px = 0; px < canvas.width; px++) {
        if (at(px, py) <= 24) continue;
        left = Math.min(left, box.left + px / k);
        right = Math.max(right, box.left + px / k);
      }
    }
    if (left < stage.left || right > stage.right) {
      faults.push('robot off the window: ' + Math.round(left) + '..' + Math.round(right));
    }
    // the face row, through the eyes
    const head = Object.values(ZL_BOTS).find(b => b.w === canvas.width && b.h === canvas.height).head;
    const row = Math.floor(head.y + head.h * 0.47), seen = [];
    for (let px = head.x; px < head.x + head.w; px++) if (at(px, row) >= 200) seen.push(px);
    for (let px = seen[0]; px <= seen[seen.length - 1]; px++) {
      if (at(px, row) < 200) {
        faults.push('robot see-through in its face');
        break;
      }
    }
  }

  // texts: inside their box, in view and uncovered, broken only between words, clear of the robot
  const walker = document.createTreeWalker(document.getElementById('app'), NodeFilter.SHOW_TEXT);
  const owners = new Set();
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.data.trim() || !shown(el)) continue;
    let box = el;
    while (!box.clientWidth && box.parentElement) box = box.parentElement;
    const paged = box.closest('.sheet');
    if (!paged) owners.add(box);
    const range = document.createRange();
    range.selectNodeContents(node);
    const view = paged ? paged.getBoundingClientRect() : null;
    [...range.getClientRects()].forEach((r, i) => {
      if (r.width < 1 || (view && (r.right <= view.left || r.left >= view.right))) return;
      const y = (r.top + r.bottom) / 2;
      for (const x of [r.left + 3, (r.left + r.right) / 2, r.right - 3]) {
        const over = hides(el, x, y);
        if (over) return faults.push('text cut or covered: ' + name(el) + ' under ' + over);
        if (robotAt(x, y)) return faults.push('robot under text: ' + name(el));
      }
      const caret = i > 0 && document.caretRangeFromPoint(r.left + 1, y);
      const at = caret && caret.startContainer === node ? caret.startOffset : 0;
      if (at > 0 && /[\p{L}\p{N}]/u.test(node.data[at - 1]) && /[\p{L}\p{N}]/u.test(node.data[at])) {
        faults.push('word broken: ' + name(el));
      }
    });
  }
  for (const el of owners) {
    // glyphs stand out of a line lower than their type by up to a quarter of the size, which clips nothing
    const type = getComputedStyle(el), size = parseFloat(type.fontSize);
    const slack = size * Math.max(0.15, 1.25 - (parseFloat(type.lineHeight) || size) / size);
    if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + slack) {
      faults.push('text overflows its box: ' + name(el) + ' ' + [el.scrollWidth, el.clientWidth, el.scrollHeight,
        el.clientHeight].join(' '));
    }
  }

  // controls: each one's middle and corners are its own, and the robot stands under none of them
  for (const el of document.querySelectorAll('#app ' + control)) {
    if (!shown(el)) continue;
    for (const r of el.getClientRects()) {
      for (const [fx, fy] of [[0.5, 0.5], [0.3, 0.3], [0.7, 0.3], [0.3, 0.7], [0.7, 0.7]]) {
        const over = hides(el, r.left + r.width * fx, r.top + r.height * fy);
        if (over) {
          faults.push('control under another: ' + name(el) + ' under ' + over);
          break;
        }
      }
      let under = false;
      for (let y = r.top + 2; y < r.bottom && !under; y += 6) {
        for (let x = r.left + 2; x < r.right && !under; x += 6) under = robotAt(x, y) && !hides(el, x, y);
      }
      if (under) faults.push('robot under control: ' + name(el));
    }
  }
  geometry.remove();
  return [...new Set(faults)];
}

// axe-core's findings of serious or critical impact on the page as it stands.
export async function accessibilityFaults(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) {
    const {createRequire} = await import('node:module');
    const source = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
    await page.evaluate(source);
  }
  const found = await page.evaluate(() => window.axe.run(document, {resultTypes: ['violations']}));
  return found.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
    .map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ')).join(', '));
}
