// The news: the cards of the game page, the news page, the reader, and the patch notes.
'use strict';

function newsId(item) {
  if (item.id) return String(item.id);
  if (item.slug) return String(item.slug);
  return (item.dateIso || item.date || '') + ':' + (item.title || '');
}

function readIds() { return (S.settings && S.settings.readNewsIds) || []; }
function isRead(item) { return readIds().includes(newsId(item)); }

const FALLBACK = ['art/news_squad.webp', 'art/news_signal.webp', 'art/news_royale.webp'];
function newsImg(item, index) { return item.image ? item.image : FALLBACK[index % 3]; }

const HEADS = ['новое', 'добавлено', 'баланс', 'изменения', 'исправлено', 'исправления', 'фикс', 'new', 'added',
  'balance', 'changed', 'fixed', 'fix'];
const FIX_HEAD = ['исправ', 'починен', 'устран', 'фикс', 'fix', 'resolved', 'patched'];
const BALANCE_HEAD = ['баланс', 'измен', 'увелич', 'уменьш', 'снижен', 'повышен', 'ослаблен', 'усилен', 'balance',
  'changed', 'buffed', 'nerfed', 'adjusted', 'reduced', 'increased'];
const HEAD_RE = new RegExp('^\\[?(' + HEADS.join('|') + ')\\]?\\s*[:—-]\\s*([\\s\\S]*)$', 'i');

function wordStart(text, words) {
  return words.some(w => new RegExp('(^|[^\\p{L}\\p{N}_])' + w, 'iu').test(text));
}

function noteKind(raw) {
  if (raw && typeof raw === 'object') {
    const k = String(raw.kind || '').toLowerCase();
    const text = String(raw.text || '').trim();
    return {kind: k.includes('fix') ? 'fix' : /balance|tuning|change/.test(k) ? 'balance' : 'new', text};
  }
  const whole = String(raw || '').trim();
  const m = HEAD_RE.exec(whole);
  const head = (m ? m[1] : whole).toLowerCase();
  const text = m ? m[2].trim() : whole;
  const low = whole.toLowerCase();
  if (FIX_HEAD.some(w => head.startsWith(w)) ||
      (!m && (/вылет|краш|ошибк/.test(low) || wordStart(whole, ['crash', 'bug'])))) {
    return {kind: 'fix', text};
  }
  if (BALANCE_HEAD.some(w => head.startsWith(w)) ||
      (!m && (/урон|отдач|разброс/.test(low) || wordStart(whole, ['damage', 'recoil', 'spread'])))) {
    return {kind: 'balance', text};
  }
  return {kind: 'new', text};
}

function notes() {
  const items = S && S.notes && Array.isArray(S.notes.items) ? S.notes.items : [];
  return items.map(noteKind).filter(n => n.text).map(n => ({
    kind: n.kind,
    text: (n.text[0].toUpperCase() + n.text.slice(1)).replace(/(\d) (?=[%\p{L}])/gu, '$1' + NB),
  }));
}

function notesVersion() {
  if (S.notes && S.notes.version) return S.notes.version;
  const r = remote();
  if (r && r.version) return r.version;
  return S.installed && S.installed.version ? S.installed.version : '';
}

function smallLine(item) { return item.startsIso ? t('startsIn')(days(item.startsIso)) : newsDate(item); }

function cards(v) {
  const eventNews = S.event && S.event.newsId;
  const list = (S.news || []).filter(n => !(eventNews && n.id === eventNews) &&
    !(v.stage.theme === 'signal' && n.kind === 'season'));
  const out = list.slice(0, 2).map((item, i) => ({
    img: newsImg(item, i), name: pick(item, 'title'), line: smallLine(item), fresh: !isRead(item), h: 152,
    open: () => read(item),
  }));
  const ns = notes();
  if (ns.length) {
    out.push({name: v.id === 'update' ? t('allChanges') : t('whatsNew'), line: t('changes')(ns.length), h: 78,
      open: readNotes});
  }
  return out;
}

function drawCards(v) {
  const list = cards(v);
  const key = [ui.lastKey, (S.news || []).map(newsId).join(','), readIds().join(','), notes().length].join('|');
  if (ui.drawn === key) return;
  ui.drawn = key;
  let top = 542 - list.reduce((s, c) => s + c.h, 0) - 12 * Math.max(0, list.length - 1);
  const nodes = list.map((c, i) => {
    const left = 0.2 * (608 - top - c.h) - 388;
    const node = h('div.cw.in', {style: 'top:' + top + 'px;left:' + left.toFixed(1) + 'px;--i:' + (i + 2)},
      h('button.card' + (c.img ? '' : '.ink'), {style: '--h:' + c.h + 'px', onclick: c.open},
        c.img ? h('img', {src: c.img, alt: ''}) : null,
        c.fresh ? h('em.tag', {}, t('fresh')) : null,
        h('span.tx', {}, h('small', {}, c.line), h('b', {}, c.name))));
    top += c.h + 12;
    return node;
  });
  $('cards').replaceChildren(...nodes);
}

function tileBox(n, pos) {
  if (pos === 0) return {left: 34, top: 34, w: 566 + 0.2 * 488, ht: 488};
  const row = n > 2 ? Math.floor((pos - 1) / 2) : pos - 1;
  const col = n > 2 ? (pos - 1) % 2 : 0;
  const ht = n === 1 ? 488 : 238;
  const wide = n <= 2 || (n === 3 && pos === 3);
  const w = (wide ? 516 : 252) + 0.2 * ht;
  const top = 34 + row * 250;
  return {left: 612 + col * (w + 12) + 0.2 * (522 - top - ht), top, w, ht};
}

function drawNews() {
  const all = S.news || [];
  const pages = Math.max(1, Math.ceil(all.length / 5));
  const items = all.slice(ui.newsPage * 5, ui.newsPage * 5 + 5);
  const key = [ui.newsPage, ui.lang, all.map(n => newsId(n) + (isRead(n) ? '+' : '-')).join(',')].join('|');
  const grid = $('news-grid');
  if (grid.dataset.k === key) return;
  grid.dataset.k = key;
  const small = items.length - 1;
  grid.replaceChildren(...items.map((item, pos) => {
    const b = tileBox(small, pos);
    return h('div.cw.in', {style: 'left:' + b.left.toFixed(1) + 'px;top:' + b.top + 'px;--i:' + pos},
      h('button.tile' + (pos === 0 ? '.big' : ''), {style: 'width:' + b.w.toFixed(1) + 'px;--h:' + b.ht + 'px',
        onclick: () => read(item)},
      h('img', {src: newsImg(item, pos), alt: ''}), isRead(item) ? null : h('em.tag', {}, t('fresh')),
      h('span.tx', {}, h('small', {}, smallLine(item)), h('b', {}, pick(item, 'title')),
        pos === 0 ? h('span.sub', {}, pick(item, 'text')) : null)));
  }));
  const pager = [];
  if (pages > 1) {
    const turn = by => () => {
      ui.newsPage += by;
      render();
    };
    pager.push(h('button.plate.ink', {disabled: ui.newsPage === 0, onclick: turn(-1)}, t('newer')),
      h('span.num', {}, t('page')(ui.newsPage + 1, pages)),
      h('button.plate.ink', {disabled: ui.newsPage >= pages - 1, onclick: turn(1)}, t('older')));
  }
  pager.push(h('span.fill'), h('button.plate.white', {onclick: () => openSite('/news?from=launcher')}, t('allNews')));
  $('news-pager').replaceChildren(...pager);
}

// The news item the reader shows, looked up by its id: null for the patch notes and for an item no longer in the
// news.
function readingItem() {
  const id = ui.reading && ui.reading.id;
  return id ? (S.news || []).find(n => newsId(n) === id) || null : null;
}

function read(item) {
  ui.reading = {id: newsId(item)};
  ui.readPage = 0;
  ui.tab = 'read';
  if (!isRead(item)) {
    const id = newsId(item);
    if (S.settings) S.settings.readNewsIds = readIds().concat([id]);
    core.call('mark_news_read', {id}).catch(() => {});
  }
  render();
}

function readNotes() {
  ui.reading = {notes: true};
  ui.readPage = 0;
  ui.tab = 'read';
  render();
}

const KIND_COLOURS = {new: '#2b49f0', balance: '#b5179e', fix: '#0a7d4e'};

function drawRead() {
  if (!ui.reading) ui.reading = {notes: true};
  const item = readingItem(), box = $('read-body');
  const id = item ? 'i:' + newsId(item) : 'n:' + notesVersion();
  if (box.dataset.k === [id, ui.readPage, ui.lang].join('|')) return;
  const img = $('read-img');
  img.hidden = !item;
  if (item) img.src = newsImg(item, 0);
  else img.removeAttribute('src');
  put($('read-date'), item ? newsDate(item) : t('version')(notesVersion()));
  put($('read-title'), item ? pick(item, 'title') : t('whatsNew'));
  fitLines($('read-title'), 46, 18, 138);
  let body;
  if (item) {
    const list = v => (Array.isArray(v) ? v : v ? [v] : []).filter(x => x !== '' && x !== null);
    let paras = ui.lang === 'en' ? list(item.bodyEn) : [];
    if (!paras.length) paras = list(item.body);
    if (!paras.length) paras = [pick(item, 'text')];
    body = paras.map(p => h('p', {}, String(p)));
  } else {
    const ns = notes();
    body = ['new', 'balance', 'fix'].filter(k => ns.some(n => n.kind === k)).map(k => h('section',
      {style: '--kc:' + KIND_COLOURS[k]}, h('h2', {}, t('kinds')[k]),
      h('ul', {}, ns.filter(n => n.kind === k).map(n => h('li', {}, n.text)))));
  }
  box.style.transform = '';
  box.replaceChildren(...body);
  const pages = Math.max(1, Math.round((box.scrollWidth + 60) / 650));
  if (ui.readPage > pages - 1) ui.readPage = pages - 1;
  box.style.transform = 'translateX(' + (-ui.readPage * 650) + 'px)';
  box.dataset.k = [id, ui.readPage, ui.lang].join('|');
  const link = item ? (item.url || (item.slug ? '/news/' + item.slug + '?from=launcher' : '/news?from=launcher')) :
    (S.notes && S.notes.url) || '/patches/' + notesVersion() + '?from=launcher';
  const btns = [h('button.plate.white', {onclick: () => go(item ? 'news' : 'game')}, t('back'))];
  if (pages > 1) {
    btns.push(h('span.num', {}, t('page')(ui.readPage + 1, pages)), h('button.plate.white', {
      onclick: () => {
        ui.readPage = (ui.readPage + 1) % pages;
        render();
      },
    }, t('next')));
  }
  btns.push(h('span.fill'), h('button.plate.white', {onclick: () => openSite(link)}, t('onSite')));
  $('read-btns').replaceChildren(...btns);
}
