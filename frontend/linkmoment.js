// The link moment: when two devices have just been paired, both play the same short act over the
// Transfer screen (streams of light feed a sphere of dots, two rhythms on it fall into step, the
// sphere folds into a line that carries the device's name into its new linked row). The numbers
// live in pure functions at the top so they can be checked without a canvas; the drawing below
// only reads them.
//
// Main window only. Single script thread. At most one act runs; the act is started by the pairing
// event, never by a button, and leaving the Transfer screen removes it at once.

import {currentScreen} from './app.js';
import {t} from './i18n.js';

// ---- Numbers ----

export const DOTS = 560;
export const GOLDEN_ANGLE = 2.399963229728653;
export const PERIOD_A = 0.64;
export const PERIOD_B = 0.71;
export const LOCK_AFTER = 1.8;
export const LOCK_GAP = 0.03;
export const DROP_AFTER = 3.4;
export const STEP_MS = 16;
export const MAX_STEP = 0.1;

export function wrapAngle(a) {
  let x = Number(a) % (2 * Math.PI);
  if (x > Math.PI) x -= 2 * Math.PI;
  if (x < -Math.PI) x += 2 * Math.PI;
  return x;
}

export function smoothstep(u) {
  if (u <= 0) return 0;
  if (u >= 1) return 1;
  return u * u * (3 - 2 * u);
}

export const wait = (ms) => new Promise((r) => setTimeout(r, ms));

// Emitters at the fold's left and right edges, half way down; the sphere between them.
export function sphereLayout(fold, win) {
  const y = fold.top + fold.height / 2;
  const left = {x: fold.left, y};
  const right = {x: fold.left + fold.width, y};
  const dist = Math.hypot(right.x - left.x, right.y - left.y);
  const r = Math.min(0.23 * win.width, 0.36 * win.height, Math.max(110, 0.4 * dist));
  const cx = (left.x + right.x) / 2;
  const cy = Math.min(Math.max(y, 1.05 * r), win.height - 1.05 * r);
  return {left, right, cx, cy, r};
}

// A Fibonacci sphere; dots alternate between the two rhythm groups and appear from left to right.
export function sphereDots(n = DOTS) {
  const dots = [];
  for (let i = 0; i < n; i++) {
    const y = 1 - ((i + 0.5) * 2) / n;
    const rad = Math.sqrt(Math.max(0, 1 - y * y));
    const a = i * GOLDEN_ANGLE;
    const x = Math.cos(a) * rad;
    const z = Math.sin(a) * rad;
    dots.push({x, y, z, group: i % 2, appear: 0.1 + (0.85 * (x + 1)) / 2});
  }
  return dots;
}

export function newRhythms() { return {a: 0, b: Math.PI - 0.11, elapsed: 0}; }

// One step of the two rhythms: B is pulled into A's step, harder as the act goes on.
export function stepRhythms(s, dt) {
  const step = Math.min(Math.max(0, dt), MAX_STEP);
  const rateA = (2 * Math.PI) / PERIOD_A;
  const rateB = (2 * Math.PI) / PERIOD_B;
  const pull = smoothstep(s.elapsed / 0.9);
  const gap = wrapAngle(s.a - s.b);
  s.a += rateA * step;
  s.b += (rateB + (rateA - rateB) * pull + 5.2 * pull * Math.sin(gap)) * step;
  s.elapsed += step;
  return s;
}

// "lock" once the rhythms are in step after the opening; "drop" when they never got there.
export function rhythmVerdict(s) {
  const gap = wrapAngle(s.a - s.b);
  if (s.elapsed > LOCK_AFTER && Math.abs(Math.sin(gap)) < LOCK_GAP) return 'lock';
  if (s.elapsed > DROP_AFTER) return 'drop';
  return 'run';
}

// Where the closing line goes: the bottom of the new row when all of it is in the window, else
// out through the window's bottom edge.
export function lineTargetY(row, winHeight) {
  if (row && row.height > 0 && row.top >= 0 && row.top + row.height <= winHeight)
    return row.top + row.height;
  return winHeight;
}

export function mayPlay({reducedMotion, screen, fold}) {
  return !reducedMotion && screen === 'screen-transfer' && !!fold && fold.width >= 8 &&
      fold.height >= 8;
}

export function stampLines(saved, id, name) {
  const entry = (saved || []).find((d) => d && d.peer_id === id) || null;
  const title = (entry && entry.name) || name || id || '';
  const trust = entry && Number(entry.trust_expires) > 0 ? entry.trust_expires : 0;
  return {title, trust};
}

// ---- Drawing ----

let act = null;

export function linkMomentRunning() { return !!act; }

function reducedMotion() {
  const w = globalThis.window;
  return !!(
      w && typeof w.matchMedia === 'function' &&
      w.matchMedia('(prefers-reduced-motion: reduce)').matches);
}

function inkRGB() {
  try {
    const doc = globalThis.document;
    const raw =
        globalThis.getComputedStyle(doc.documentElement).getPropertyValue('--lm-ink').trim();
    const hex = /^#([0-9a-f]{6})$/iu.exec(raw);
    if (hex) {
      const n = parseInt(hex[1], 16);
      return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
    }
    const rgb = /rgba?\(\s*(\d+)[ ,]+(\d+)[ ,]+(\d+)/u.exec(raw);
    if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3])];
  } catch {
    // White below.
  }
  return [255, 255, 255];
}

export function linkMomentStop() {
  if (!act) return;
  act.alive = false;
  clearInterval(act.timer);
  if (act.layer) act.layer.remove();
  act = null;
}

// opts: {saved, dayText(unix) -> text, rowFor(id) -> element}
export function playLinkMoment(id, name, opts = {}) {
  const doc = globalThis.document;
  const win = globalThis.window;
  const foldNode = doc && doc.getElementById('xfer-connect-block');
  const fold = foldNode && typeof foldNode.getBoundingClientRect === 'function' ?
      foldNode.getBoundingClientRect() :
      null;
  linkMomentStop();
  if (!mayPlay({reducedMotion: reducedMotion(), screen: currentScreen, fold})) return null;
  const size = {width: win.innerWidth, height: win.innerHeight};
  const lay = sphereLayout(fold, size);
  const layer = doc.createElement('div');
  layer.className = 'link-moment';
  layer.id = 'link-moment';
  const scrim = doc.createElement('div');
  scrim.className = 'link-moment-scrim';
  const canvas = doc.createElement('canvas');
  canvas.className = 'link-moment-canvas';
  const ratio = Math.min(2, Number(win.devicePixelRatio) || 1);
  canvas.width = Math.round(size.width * ratio);
  canvas.height = Math.round(size.height * ratio);
  layer.append(scrim, canvas);
  doc.body.append(layer);
  const ctx = typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;
  const me = {
    alive: true,
    layer,
    rhythms: newRhythms(),
    dots: sphereDots(),
    timer: null,
    id,
    name,
    opts,
  };
  act = me;
  const [r, g, b] = inkRGB();
  const ink = (a) => `rgba(${r},${g},${b},${a})`;
  me.timer = setInterval(() => {
    if (!me.alive) return;
    stepRhythms(me.rhythms, STEP_MS / 1000);
    if (ctx) drawSphere(ctx, ratio, lay, me, ink);
    const verdict = rhythmVerdict(me.rhythms);
    if (verdict === 'drop') {
      linkMomentStop();
    } else if (verdict === 'lock') {
      clearInterval(me.timer);
      closeAct(me, lay, size, canvas).catch(() => {
        if (act === me) linkMomentStop();
      });
    }
  }, STEP_MS);
  return me;
}

function drawSphere(ctx, ratio, lay, me, ink) {
  const tm = me.rhythms.elapsed;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  const spin = tm * 0.36;
  const tilt = 0.38;
  const cs = Math.cos(spin);
  const sn = Math.sin(spin);
  const ct = Math.cos(tilt);
  const st = Math.sin(tilt);
  for (const d of me.dots) {
    const grow = smoothstep((tm - d.appear) / 0.45);
    if (grow <= 0) continue;
    const breathe = 1 + 0.045 * Math.sin(d.group ? me.rhythms.b : me.rhythms.a);
    const x1 = d.x * cs - d.z * sn;
    const z1 = d.x * sn + d.z * cs;
    const y1 = d.y * ct - z1 * st;
    const z2 = d.y * st + z1 * ct;
    const p = 2.6 / (2.6 + z2);
    if (p < 0.2) continue;
    const light = 0.35 + 0.65 * Math.max(0, (-x1 - y1) * 0.5 + 0.5);
    ctx.fillStyle = ink((0.25 + 0.6 * light) * grow);
    const rad = 1.4 * p * grow;
    ctx.fillRect(
        lay.cx + x1 * lay.r * breathe * p - rad / 2, lay.cy + y1 * lay.r * breathe * p - rad / 2,
        rad, rad);
  }
}

async function closeAct(me, lay, size, canvas) {
  const alive = () => me.alive && act === me;
  await wait(80);
  if (!alive()) return;
  canvas.style.transition = 'opacity 180ms';
  canvas.style.opacity = '0';
  await wait(260);
  if (!alive()) return;
  const doc = globalThis.document;
  const line = doc.createElement('div');
  line.className = 'link-moment-line';
  line.style.top = `${lay.cy}px`;
  line.style.left = '14px';
  line.style.right = '14px';
  const stamp = doc.createElement('div');
  stamp.className = 'link-moment-stamp';
  const lines = stampLines(me.opts.saved, me.id, me.name);
  const title = doc.createElement('strong');
  title.textContent = lines.title;
  stamp.append(title);
  if (lines.trust && typeof me.opts.dayText === 'function') {
    const trust = doc.createElement('span');
    trust.textContent = t('xfer.saved_linked_until', {date: me.opts.dayText(lines.trust)});
    stamp.append(trust);
  }
  stamp.style.top = `${lay.cy}px`;
  me.layer.append(line, stamp);
  await wait(240 + 180);
  if (!alive()) return;
  stamp.remove();
  const row = typeof me.opts.rowFor === 'function' ? me.opts.rowFor(me.id) : null;
  const rect =
      row && typeof row.getBoundingClientRect === 'function' ? row.getBoundingClientRect() : null;
  line.style.transition = 'top 300ms cubic-bezier(.5, 0, .2, 1)';
  line.style.top = `${lineTargetY(rect, size.height)}px`;
  me.lineTarget = lineTargetY(rect, size.height);
  await wait(300 + 200);
  if (alive()) linkMomentStop();
}
