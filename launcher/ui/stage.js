// The stage picture behind every page: city, leaning gate that doubles as a progress bar, one robot, snow.
'use strict';

const Stage = (function () {
  const H = 608, TOP = 56, LEAN = 0.2, OFF = H * LEAN;
  const el = id => document.getElementById(id);
  const app = () => el('app');

  const cache = new Map();
  // Each address loads once a page life; a failed load settles as no picture.
  function image(src) {
    if (!cache.has(src)) {
      cache.set(src, new Promise(done => {
        const img = new Image();
        img.onload = () => (img.decode ? img.decode().catch(() => {}) : Promise.resolve()).then(() => done(img));
        img.onerror = () => done(null);
        img.src = src;
      }));
    }
    return cache.get(src);
  }

  let pic = null, setCount = 0;
  let bot = null, sheet = null, pose = -1, botName = null, botChanges = 0;
  let dir = 0, want = 0, turn = 0, turnAt = 0, turnFrames = 0;
  let glance = 0, breath = 0, breathRest = true;
  let snowOn = false, snowTimer = 0, flakes = [], snowK = 1;

  function motion() {
    const a = app();
    return a.dataset.motion === 'on' && !document.hidden && a.dataset.state !== 'running';
  }

  function band(l, r) {
    return 'polygon(' + (l + OFF) + 'px 0,' + (r + OFF) + 'px 0,' + r + 'px ' + H + 'px,' + l + 'px ' + H + 'px)';
  }

  function standAt(node, x) { node.style.transform = 'translateX(' + x + 'px) skewX(-11.31deg)'; }

  function defaults(p) {
    p = Object.assign({}, p);
    if (!p.theme) p.theme = 'blue';
    if (p.bot === undefined || p.bot === null) p.bot = 'null';
    if (typeof p.gl !== 'number') p.gl = 420;
    if (typeof p.gr !== 'number') p.gr = 948;
    if (typeof p.cx !== 'number') p.cx = p.bot === 'null' || p.bot === 'signal' ? 680 : 748;
    if (!Array.isArray(p.panel)) p.panel = [1300, 1300];
    if (typeof p.paint !== 'number') p.paint = 1;
    p.run = !!p.run;
    p.snow = !!p.snow;
    p.over = !!p.over;
    return p;
  }

  function apply(p) {
    app().dataset.theme = p.theme;
    el('gate').style.clipPath = band(p.gl, p.gr);
    standAt(el('edge-l'), p.gl);
    standAt(el('edge-r'), p.gr - 3);
    standAt(el('spill-l'), p.gl - 120);
    standAt(el('spill-r'), p.gr);
    paint(p.paint, p.run);
    el('panel').style.clipPath = band(p.panel[0], p.panel[1]);
    place();
  }

  function set(p) {
    p = defaults(p);
    pic = p;
    const n = ++setCount;
    const now = app().dataset.theme;
    if (now && now !== p.theme) {
      Promise.all([image('art/city_' + p.theme + '.webp'), image('art/gate_' + p.theme + '.webp')]).then(() => {
        if (n === setCount) apply(p);
      });
    } else {
      apply(p);
    }
    showBot(p.bot);
    snow(p.snow);
  }

  function paint(p, run) {
    if (!pic) return;
    pic.paint = p;
    const x = p >= 1 ? pic.gr + 4 : pic.gl + (pic.gr - pic.gl) * p;
    const layer = el('paint'), front = el('edge-p');
    layer.style.clipPath = band(-140, x);
    standAt(front, x - 3);
    layer.classList.toggle('run', !!run);
    front.classList.toggle('run', !!run && p < 1);
  }

  function place() {
    const canvas = el('bot');
    canvas.classList.toggle('over', !!(pic && pic.over));
    if (bot && pic) canvas.style.translate = (pic.cx + bot.x) + 'px ' + (bot.y - TOP) + 'px';
  }

  // Without a robot every direction shows the same (no) pose.
  function poseOf(d) { return bot ? Math.round((d + 1) / 2 * (bot.looks - 1)) : 0; }

  function drawHead() {
    if (!bot || !sheet) return;
    const index = poseOf(dir);
    if (index === pose) return;
    pose = index;
    const c = el('bot').getContext('2d'), hd = bot.head;
    c.clearRect(hd.x, hd.y, hd.w, hd.h);
    c.drawImage(sheet, (index % bot.cols) * hd.w, Math.floor(index / bot.cols) * hd.h, hd.w, hd.h,
      hd.x, hd.y, hd.w, hd.h);
  }

  function showBot(name) {
    if (name === botName) return;
    botName = name;
    const n = ++botChanges;
    const canvas = el('bot');
    if (!name) {
      canvas.style.opacity = '0';
      bot = null;
      pace();
      return;
    }
    Promise.all([image('art/bot_' + name + '.webp'), image('art/bot_' + name + '_look.webp')]).then(([body, looks]) => {
      if (!body || !looks || n !== botChanges) return;
      const swapIn = () => {
        if (n !== botChanges) return;
        const rec = ZL_BOTS[name];
        canvas.width = rec.w;
        canvas.height = rec.h;
        canvas.style.width = rec.w / ZL_BOT_K + 'px';
        canvas.style.height = rec.h / ZL_BOT_K + 'px';
        canvas.getContext('2d').drawImage(body, 0, 0);
        bot = rec;
        sheet = looks;
        pose = -1;
        place();
        drawHead();
        canvas.style.opacity = '1';
        pace();
      };
      if (bot && motion()) {
        canvas.style.opacity = '0';
        setTimeout(swapIn, 200);
      } else {
        swapIn();
      }
    });
  }

  // The head turns by frames of a 60 Hz display, but the page wakes only for the frames that show another pose:
  // on a machine without a graphics card every frame costs the window a redraw.
  const FRAME = 1000 / 60;

  function turnStep(d) {
    d += (want - d) * 0.14;
    return Math.abs(want - d) < 0.01 ? want : d;
  }

  function advance(frames) {
    for (; frames > 0 && dir !== want; frames--) dir = turnStep(dir);
  }

  // Frames until the head shows another pose or reaches its direction; 0 when it is there.
  function framesToChange() {
    const from = poseOf(dir);
    let d = dir, n = 0;
    while (d !== want) {
      d = turnStep(d);
      n++;
      if (poseOf(d) !== from) break;
    }
    return n;
  }

  function planTurn() {
    turnFrames = framesToChange();
    if (!turnFrames) return;
    turnAt = performance.now();
    turn = setTimeout(turnHead, turnFrames * FRAME);
  }

  function turnHead() {
    turn = 0;
    // A turn planned before motion was turned off draws nothing.
    if (!motion()) return;
    advance(turnFrames);
    drawHead();
    planTurn();
  }

  function lookAt(x) {
    if (turn) {
      // the frames that passed turned the head towards the direction wanted until now
      clearTimeout(turn);
      turn = 0;
      if (motion()) {
        advance(Math.min(turnFrames, Math.floor((performance.now() - turnAt) / FRAME)));
        drawHead();
      }
    }
    // what is not a number looks straight out
    want = Math.max(-1, Math.min(1, x)) || 0;
    if (motion()) planTurn();
  }

  // The glance timer runs only while a robot is shown and motion runs, so a hidden page never wakes for it.
  function armGlance() {
    clearTimeout(glance);
    glance = motion() && bot ? setTimeout(glanceAside, 3800 + Math.random() * 5200) : 0;
  }

  function glanceAside() {
    if (Math.abs(want) <= 0.2) lookAt((Math.random() < 0.5 ? -1 : 1) * (0.45 + Math.random() * 0.4));
    else lookAt(0);
    armGlance();
  }

  function breathe() {
    const canvas = el('bot');
    breathRest = false;
    const p = (performance.now() % 4600) / 4600;
    const x = p < 0.5 ? 2 * p : 2 - 2 * p;
    const e = x * x * (3 - 2 * x);
    canvas.style.transform = 'translateY(' + (-2 * e).toFixed(3) + 'px) scale(' + (1 + 0.0035 * e).toFixed(5) + ',' +
      (1 + 0.005 * e).toFixed(5) + ')';
  }

  function drawSnow(stepS) {
    const canvas = el('air'), c = canvas.getContext('2d');
    c.clearRect(0, 0, canvas.width, canvas.height);
    c.fillStyle = '#fff';
    for (const f of flakes) {
      f.y += f.speed * stepS;
      f.phase += stepS;
      if (f.y > H + 6) {
        f.y = -6;
        f.x = (f.x + 431) % 1280;
      }
      c.globalAlpha = 0.45 + (f.r % 1) * 0.4;
      c.beginPath();
      c.arc((f.x + Math.sin(0.7 * f.phase) * 10) * snowK, f.y * snowK, f.r * snowK, 0, Math.PI * 2);
      c.fill();
    }
    c.globalAlpha = 1;
  }

  function snow(on) {
    const canvas = el('air');
    if (!on) {
      snowOn = false;
      pace();
      canvas.width = 2;
      canvas.height = 2;
      return;
    }
    if (snowOn) return;
    snowOn = true;
    snowK = Math.min(2, window.devicePixelRatio || 1);
    canvas.width = 1280 * snowK;
    canvas.height = H * snowK;
    flakes = [];
    for (let i = 0; i < 46; i++) {
      flakes.push({x: (i * 347) % 1280, y: (i * 211) % H, r: 1.4 + ((i * 7) % 10) / 3, speed: 14 + ((i * 13) % 10) * 4,
        phase: i});
    }
    drawSnow(0);
    pace();
  }

  // The interval `timer` kept running while `on`, else stopped: its id, or 0.
  function keep(timer, on, fn, ms) {
    if (on) return timer || setInterval(fn, ms);
    clearInterval(timer);
    return 0;
  }

  // Timers run only while their frames show something: not while motion is off, the page is hidden or the game
  // runs, nor the breath and the glances without a robot or the snow without snow.
  function pace() {
    const on = motion();
    if (!!glance !== (on && !!bot)) armGlance();
    breath = keep(breath, on && !!bot, breathe, 100);
    snowTimer = keep(snowTimer, on && snowOn, () => drawSnow(1 / 24), 1000 / 24);
    if (!breath && !breathRest) {
      el('bot').style.transform = '';
      breathRest = true;
    }
  }

  new MutationObserver(pace).observe(app(), {attributes: true, attributeFilter: ['data-motion', 'data-state']});
  document.addEventListener('visibilitychange', () => {
    pace();
    if (document.hidden) {
      clearTimeout(turn);
      turn = 0;
      return;
    }
    // a turn that the hidden page left halfway goes on, as a waiting animation frame would
    if (motion() && !turn) planTurn();
  });
  document.addEventListener('pointermove', e => {
    lookAt((e.clientX - (pic ? pic.cx : 748)) / 560);
    armGlance();
  });

  return {set, paint, lookAt};
})();
