// Building and updating page nodes.
'use strict';

const $ = id => document.getElementById(id);

function h(tag, attrs, ...kids) {
  const parts = String(tag || '').split(/(?=[.#])/).filter(Boolean);
  const name = parts.length && !/^[.#]/.test(parts[0]) ? parts.shift() : 'div';
  const el = document.createElement(name);
  for (const p of parts) {
    if (p[0] === '.') el.classList.add(p.slice(1));
    else el.id = p.slice(1);
  }
  if (name === 'button') el.type = 'button';
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'style') el.style.cssText = v;
    else if (k in el && k !== 'list') el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const kid of kids.flat(Infinity)) {
    if (kid === null || kid === undefined || kid === false) continue;
    el.append(kid instanceof Node ? kid : document.createTextNode(String(kid)));
  }
  return el;
}

function put(el, text) {
  text = String(text);
  if (el.textContent !== text) el.textContent = text;
}

function markup(nodes) { return nodes.map(n => n.outerHTML).join(''); }

// A node is replaced only when its content changes: the web view loses a click whose node is swapped mid-press.
function swap(box, nodes, key) {
  if (key === undefined) key = markup(nodes);
  if (box.dataset.m === key) return false;
  box.replaceChildren(...nodes);
  box.dataset.m = key;
  return true;
}

function fit(el, size, max) {
  if (el.querySelector('img')) return;
  el.style.fontSize = size + 'px';
  const w = el.offsetWidth;
  if (w > max) el.style.fontSize = Math.floor(size * max / w) + 'px';
}

// A title of several lines: shrunk in steps of 2 px until each word stands whole in the width and the lines keep
// within height px, down to min. There a longer word breaks and the lines that do not fit end in an ellipsis.
function fitLines(el, size, min, height) {
  el.style.overflowWrap = 'normal';
  el.style.webkitLineClamp = 'none';
  let px = size + 2;
  do {
    px -= 2;
    el.style.fontSize = px + 'px';
  } while (px > min && (el.scrollWidth > el.clientWidth || el.scrollHeight > height));
  el.style.overflowWrap = '';
  el.style.webkitLineClamp = String(Math.max(1, Math.floor(height / parseFloat(getComputedStyle(el).lineHeight))));
}

function leanUp(box) {
  const height = box.clientHeight;
  for (const c of box.children) {
    c.style.marginLeft = Math.round(0.2 * (height - c.offsetTop - c.offsetHeight)) + 'px';
  }
}

function shortPath(path, max) {
  path = String(path || '');
  if (path.length <= max) return path;
  const sep = path.includes('\\') ? '\\' : '/';
  const parts = path.split(sep);
  let head, rest;
  if (path.startsWith(sep)) {
    head = sep + (parts[1] || '');
    rest = parts.slice(2);
  } else {
    head = parts[0];
    rest = parts.slice(1);
  }
  let tail = rest.length ? rest[rest.length - 1] : '';
  for (let i = rest.length - 2; i >= 0; i--) {
    if (head.length + tail.length + rest[i].length + 4 > max) break;
    tail = rest[i] + sep + tail;
  }
  return head + sep + '…' + sep + tail;
}
