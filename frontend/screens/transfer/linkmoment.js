// The link moment: when two devices have just been paired, both play the same short act over the
// Transfer screen (streams of light feed a sphere of dots, two rhythms on it fall into step, the
// sphere folds into a line that carries the device's name into its new linked row). The numbers
// live in pure functions at the top so they can be checked without a canvas; the drawing below
// only reads them.
//
// Main window only. Single script thread. At most one act runs; the act is started by the pairing
// event, never by a button, and leaving the Transfer screen removes it at once.

import {currentScreen} from '../../core/app.js';
import {t} from '../../core/i18n.js';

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

// Spin about the vertical axis, a fixed tilt towards the viewer and a soft perspective; `k`
// squeezes the picture vertically (1 while the sphere lives, 0 once it has folded to its
// equator). Negative z is the near half.
export const SPIN = 0.36;
export const TILT = 0.38;
export const NEAR_SKIP = 0.2;

export function project(p, time, lay, k = 1) {
  const cs = Math.cos(time * SPIN);
  const sn = Math.sin(time * SPIN);
  const x1 = p.x * cs - p.z * sn;
  const z1 = p.x * sn + p.z * cs;
  const y2 = p.y * Math.cos(TILT) - z1 * Math.sin(TILT);
  const z2 = p.y * Math.sin(TILT) + z1 * Math.cos(TILT);
  const s = 2.6 / (2.6 + z2);
  return {x: lay.cx + x1 * lay.r * s, y: lay.cy - y2 * lay.r * s * k, z: z2, s, nx: x1, ny: y2};
}

// The height of the bright scan latitude at a given time.
export const scanLatitude = (time) => 0.82 * Math.sin(0.9 * time);

// A stream of light: a quadratic curve from an emitter to its dot, bent sideways by `bend` px
// (its sign picks the side). The target moves with the spinning sphere, so it is passed per frame.
export function streamPoint(from, bend, to, u) {
  const dx = to.x - from.x;
  const dy = to.y - from.y;
  const len = Math.hypot(dx, dy) || 1;
  const c = {
    x: (from.x + to.x) / 2 - (dy / len) * bend,
    y: (from.y + to.y) / 2 + (dx / len) * bend
  };
  const v = 1 - u;
  return {
    x: v * v * from.x + 2 * u * v * c.x + u * u * to.x,
    y: v * v * from.y + 2 * u * v * c.y + u * u * to.y,
  };
}

// A stream ends when its head comes within 0.93 R of the centre, or at its dot.
export function streamArrived(head, u, lay) {
  return u >= 1 || Math.hypot(head.x - lay.cx, head.y - lay.cy) < 0.93 * lay.r;
}

// How much a dot glows, 280 ms after a stream reached it.
export function glowAt(arrived, time) {
  if (arrived === undefined) return 0;
  const g = 1 - (time - arrived) / 0.28;
  return g > 0 && g <= 1 ? g : 0;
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

const EASE = 'cubic-bezier(.5, 0, .2, 1)';
const STREAMS_PER_FRAME = 3;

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

// Every timed change of the act goes through here so that a stop can cancel them all; where the
// page has no animations the end state is set at once.
function animate(me, el, frames, opts) {
  if (typeof el.animate !== 'function') {
    Object.assign(el.style, frames[frames.length - 1]);
    return;
  }
  me.anims.push(el.animate(frames, {fill: 'both', ...opts}));
}

export function linkMomentStop() {
  if (!act) return;
  act.alive = false;
  clearInterval(act.timer);
  for (const a of act.anims) {
    try {
      a.cancel();
    } catch {
      // Already finished.
    }
  }
  if (act.layer) act.layer.remove();
  act = null;
}

// opts: {saved, dayText(unix) -> text, rowFor(id) -> element}
export function playLinkMoment(id, name, opts = {}) {
  const doc = globalThis.document;
  const win = globalThis.window;
  // Measured now, before the invite panel folds away.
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
  const [r, g, b] = inkRGB();
  const me = Object.assign(newScene(lay, size), {
    alive: true,
    layer,
    canvas,
    anims: [],
    timer: null,
    last: Date.now(),
    collapse: null,
    id,
    name,
    opts,
  });
  act = me;
  animate(me, scrim, [{opacity: 0}, {opacity: 0.96}], {duration: 260, easing: 'ease-out'});
  animate(me, canvas, [{opacity: 0}, {opacity: 1}], {duration: 220, easing: 'ease-out'});
  const paint =
      ctx ? (k, flash) => paintScene(ctx, ratio, me, `rgb(${r},${g},${b})`, k, flash) : () => {};
  me.timer = setInterval(() => {
    if (!me.alive) return;
    const now = Date.now();
    const dt = (now - me.last) / 1000;
    me.last = now;
    if (me.collapse !== null) {
      // Folding to the equator: the rhythms and the streams are over.
      const u = Math.min(1, (now - me.collapse) / 260);
      paint(1 - smoothstep(u), u);
      return;
    }
    if (me.frozen) return;
    advanceScene(me, dt);
    paint(1, null);
    const verdict = rhythmVerdict(me.rhythms);
    if (verdict === 'drop') {
      linkMomentStop();
    } else if (verdict === 'lock') {
      me.frozen = true;
      closeAct(me).catch(() => {
        if (act === me) linkMomentStop();
      });
    }
  }, STEP_MS);
  return me;
}

// What is drawn, apart from the page: the benchmark drives it on a canvas of its own.
export function newScene(lay, size) {
  return {
    lay,
    size,
    rhythms: newRhythms(),
    dots: sphereDots(),
    arrived: new Map(),
    streams: [],
    fromLeft: true,
  };
}

export function advanceScene(scene, dt) {
  stepRhythms(scene.rhythms, dt);
  feedStreams(scene);
}

// New streams while the sphere forms, three a frame from alternating emitters; streams that
// reached the sphere end and light their dot.
function feedStreams(me) {
  const time = me.rhythms.elapsed;
  const {lay} = me;
  if (time >= 0.1) {
    for (let i = 0; i < STREAMS_PER_FRAME; i++) {
      me.streams.push({
        from: me.fromLeft ? lay.left : lay.right,
        dot: Math.floor(Math.random() * me.dots.length),
        bend: (26 + Math.random() * 54) * (Math.random() < 0.5 ? -1 : 1),
        start: time,
        dur: 0.62 + Math.random() * 0.45,
      });
      me.fromLeft = !me.fromLeft;
    }
  }
  me.streams = me.streams.filter((s) => {
    const u = (time - s.start) / s.dur;
    const head = streamPoint(s.from, s.bend, project(me.dots[s.dot], time, lay), Math.min(1, u));
    if (!streamArrived(head, u, lay)) return true;
    me.arrived.set(s.dot, time);
    return false;
  });
}

// One frame; `k` and `flash` describe the fold (1 and null while the sphere lives).
export function paintScene(ctx, ratio, me, ink, k, flash) {
  const time = me.rhythms.elapsed;
  const {lay} = me;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.globalAlpha = 1;
  ctx.clearRect(0, 0, me.size.width, me.size.height);
  ctx.fillStyle = ink;
  ctx.strokeStyle = ink;
  const form = smoothstep(time / 1.0);
  glow(ctx, lay.cx, lay.cy, 1.7 * lay.r, k, 0.1 * form, ink);
  glow(ctx, lay.cx, lay.cy, 0.8 * lay.r, k, 0.14 * form, ink);
  if (flash === null) drawStreams(ctx, me, time);
  drawWireframe(ctx, lay, time, k, form);
  drawDots(ctx, me, time, k);
  if (flash !== null) {
    // The fold: a flash on the equator and a ring running out to 1.9 R.
    glow(ctx, lay.cx, lay.cy, 1.2 * lay.r, Math.max(k, 0.15), 0.5 * (1 - flash), ink);
    ctx.globalAlpha = 0.6 * (1 - flash);
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    ctx.arc(lay.cx, lay.cy, lay.r * (1 + 0.9 * smoothstep(flash)), 0, 2 * Math.PI);
    ctx.stroke();
  }
  ctx.globalAlpha = 1;
}

// A soft disc of ink, squeezed like the sphere.
function glow(ctx, x, y, radius, k, alpha, ink) {
  if (alpha <= 0 || typeof ctx.createRadialGradient !== 'function') return;
  const grad = ctx.createRadialGradient(x, y, 0, x, y, radius);
  grad.addColorStop(0, ink);
  grad.addColorStop(1, 'rgba(0,0,0,0)');
  ctx.save();
  ctx.globalAlpha = alpha;
  ctx.fillStyle = grad;
  ctx.translate(x, y);
  ctx.scale(1, Math.max(k, 0.02));
  ctx.translate(-x, -y);
  ctx.fillRect(x - radius, y - radius, 2 * radius, 2 * radius);
  ctx.restore();
}

// Comets with a four-step tail, under the sphere.
function drawStreams(ctx, me, time) {
  for (const s of me.streams) {
    const u = (time - s.start) / s.dur;
    if (u <= 0) continue;
    const to = project(me.dots[s.dot], time, me.lay);
    for (let step = 4; step >= 0; step--) {
      const v = u - step * 0.035;
      if (v <= 0) continue;
      const p = streamPoint(s.from, s.bend, to, Math.min(1, v));
      ctx.globalAlpha = step === 0 ? 0.9 : 0.5 * (1 - step / 5);
      const size = step === 0 ? 2.2 : 1.6 - step * 0.2;
      ctx.fillRect(p.x - size / 2, p.y - size / 2, size, size);
    }
  }
}

// Five latitudes, six meridians and the scan latitude; near segments brighter than far ones.
function drawWireframe(ctx, lay, time, k, form) {
  if (form <= 0) return;
  const SEG = 48;
  const lines = [];
  for (const y of [-0.76, -0.38, 0, 0.38, 0.76]) lines.push({lat: y, near: 0.1, far: 0.032});
  for (let m = 0; m < 6; m++) lines.push({lon: (m * Math.PI) / 3, near: 0.1, far: 0.032});
  lines.push({lat: scanLatitude(time), near: 0.34, far: 0.09});
  ctx.lineWidth = 1;
  for (const line of lines) {
    const pts = [];
    for (let j = 0; j <= SEG; j++) {
      let p;
      if (line.lat !== undefined) {
        const a = (j / SEG) * 2 * Math.PI;
        const rad = Math.sqrt(Math.max(0, 1 - line.lat * line.lat));
        p = {x: Math.cos(a) * rad, y: line.lat, z: Math.sin(a) * rad};
      } else {
        const a = (j / SEG) * Math.PI - Math.PI / 2;
        p = {
          x: Math.cos(a) * Math.cos(line.lon),
          y: Math.sin(a),
          z: Math.cos(a) * Math.sin(line.lon)
        };
      }
      pts.push(project(p, time, lay, k));
    }
    for (const near of [true, false]) {
      ctx.globalAlpha = (near ? line.near : line.far) * form;
      ctx.beginPath();
      for (let j = 0; j < SEG; j++) {
        const a = pts[j];
        const b = pts[j + 1];
        if ((a.z + b.z < 0) !== near) continue;
        ctx.moveTo(a.x, a.y);
        ctx.lineTo(b.x, b.y);
      }
      ctx.stroke();
    }
  }
}

// The dots, each group breathing with its rhythm, lit from the upper left; a dot a stream just
// reached glows.
function drawDots(ctx, me, time, k) {
  const {a, b} = me.rhythms;
  const breathe = [1 + 0.045 * Math.sin(a), 1 + 0.045 * Math.sin(b)];
  const lay = {cx: me.lay.cx, cy: me.lay.cy, r: me.lay.r};
  const radius = me.lay.r;
  me.dots.forEach((d, i) => {
    const grow = smoothstep((time - d.appear) / 0.45);
    if (grow <= 0) return;
    lay.r = radius * breathe[d.group];
    const p = project(d, time, lay, k);
    if (p.s < NEAR_SKIP) return;
    const light = 0.35 + 0.65 * Math.max(0, (-p.nx + p.ny - p.z) / Math.sqrt(3));
    const g = glowAt(me.arrived.get(i), time);
    ctx.globalAlpha = Math.min(1, (0.25 + 0.6 * light + 0.5 * g) * grow);
    const size = (1.3 + 1.4 * g) * p.s * grow;
    ctx.fillRect(p.x - size / 2, p.y - size / 2, size, size);
  });
}

async function closeAct(me) {
  const alive = () => me.alive && act === me;
  const {lay, size, canvas} = me;
  await wait(80);
  if (!alive()) return;
  me.collapse = Date.now();
  me.streams = [];
  await wait(260);
  if (!alive()) return;
  clearInterval(me.timer);
  animate(me, canvas, [{opacity: 1}, {opacity: 0}], {duration: 180});
  const doc = globalThis.document;
  // The line takes over from the folded sphere and widens to the window's width.
  const line = doc.createElement('div');
  line.className = 'link-moment-line';
  line.style.top = `${lay.cy}px`;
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
  animate(
      me, line,
      [
        {left: `${lay.cx - lay.r}px`, width: `${2 * lay.r}px`},
        {left: '14px', width: `${Math.max(0, size.width - 28)}px`},
      ],
      {duration: 220, easing: EASE});
  animate(me, stamp, [{opacity: 0}, {opacity: 1}], {duration: 160, delay: 60});
  await wait(220 + 240);
  if (!alive()) return;
  // Into the new row, or out through the bottom when the row is not all in view.
  const row = typeof me.opts.rowFor === 'function' ? me.opts.rowFor(me.id) : null;
  const rect =
      row && typeof row.getBoundingClientRect === 'function' ? row.getBoundingClientRect() : null;
  me.lineTarget = lineTargetY(rect, size.height);
  animate(me, stamp, [{opacity: 1}, {opacity: 0}], {duration: 180, easing: EASE});
  animate(
      me, line, [{top: `${lay.cy}px`}, {top: `${me.lineTarget}px`}], {duration: 300, easing: EASE});
  await wait(300);
  if (!alive()) return;
  animate(me, me.layer, [{opacity: 1}, {opacity: 0}], {duration: 200});
  await wait(200);
  if (alive()) linkMomentStop();
}
