// Background scene behind the four module screens of the main window: a water clip (iceberg), a
// fire clip (hearth; in the light theme inside a room still) or a particle field that lights up the
// brand mark (titan and anything else).
//
// Exposes window.ambient = {setScreen, refresh}. It reads only the root attributes data-palette,
// data-theme and data-animation and writes data-palette, data-scene, data-theme and data-on on its
// host #ambient, on which theme.css hangs the layers. Everything stops off the module screens,
// while the page is hidden and when animation is off. The pure helpers are exported for tests;
// importing the module outside a browser does nothing else.

export const MODULE_SCREENS = ['screen-list', 'screen-transfer', 'screen-gateway', 'screen-memory'];

export const DOTS = {
  fps: 30,
  column: 22,
  birthBelow: 24,
  speed: 0.1,  // px per ms, times the column factor
  trainEvery: 700,
  life: 9000,
  sway: 3,
  trail: 3,
  trailGap: 6,
  levels: 24,
  radiusUnit: 0.25,
  maxAlpha: 0.62,
  fieldColumns: 128,
  seedSpacing: 4,
  seedRest: 0.05,
  seedLit: 0.6,
  seedDecay: 0.88,
  seedReach: 14,
  lightDim: 0.82,
};

const MARK_BOX = {
  w: 199,
  h: 232.3
};

export function sceneFor(palette) {
  if (palette === null || palette === undefined || palette === '' || palette === 'iceberg')
    return 'water';
  if (palette === 'hearth') return 'fire';
  return 'dots';
}

export function shouldRun(screen, hidden, animation) {
  return MODULE_SCREENS.includes(screen) && !hidden && animation !== 'off';
}

// Per-column seed in [0, 1) and the rising speed factor it gives (0.82 to 1.18).
export function columnSeed(col) { return ((col * 7919) % 1000) / 1000; }

export function columnFactor(col) { return 0.82 + 0.36 * columnSeed(col); }

export function trainAlpha(age) {
  if (age < 0 || age >= DOTS.life) return 0;
  return Math.pow(1 - age / DOTS.life, 1.6);
}

// Keeps stroke cells no closer than `spacing` cells to an already kept one (row-major greedy pass).
export function thinSeeds(cells, spacing) {
  const kept = [];
  const limit = spacing * spacing;
  for (const c of cells) {
    let near = false;
    for (const k of kept) {
      const dx = k.x - c.x;
      const dy = k.y - c.y;
      if (dx * dx + dy * dy < limit) {
        near = true;
        break;
      }
    }
    if (!near) kept.push(c);
  }
  return kept;
}

// Where the mark's field lands: centred, height min(34 % of the window, 232 px), lifted 5.5 % above
// the bottom edge.
export function markBox(width, height) {
  const h = Math.min(0.34 * height, 232);
  const w = (h * MARK_BOX.w) / MARK_BOX.h;
  const bottom = height - 0.055 * height;
  return {x: (width - w) / 2, y: bottom - h, w, h};
}

function cssUrl(value) {
  const m = /url\(\s*(['"]?)(.*?)\1\s*\)/s.exec(value || '');
  return m ? m[2] : null;
}

function loadImage(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = reject;
    img.src = src;
  });
}

class Scene {
  constructor(host) {
    this.host = host;
    this.root = document.documentElement;
    this.screen = null;
    this.palette = '';
    this.theme = 'dark';
    this.animation = '';
    this.running = false;
    this.clips = {};
    this.raf = 0;
    this.lastFrame = 0;
    this.field = null;  // {cols, rows, alpha: Float32Array (blurred strokes), seeds: [{fx, fy}]}
    this.seeds = [];    // laid out: {x, y, glow}
    this.preferLight = matchMedia('(prefers-color-scheme: light)');
    this.reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
    this.build();
    this.read();
    new MutationObserver(() => this.refresh()).observe(this.root, {
      attributes: true,
      attributeFilter: ['data-palette', 'data-theme', 'data-animation'],
    });
    this.preferLight.addEventListener('change', () => this.refresh());
    this.reducedMotion.addEventListener('change', () => this.update());
    document.addEventListener('visibilitychange', () => this.update());
    addEventListener('resize', () => this.layout(true));
    this.loadMark();
  }

  build() {
    const make = (tag, cls, parent = this.host) => {
      const node = document.createElement(tag);
      node.className = cls;
      parent.appendChild(node);
      return node;
    };
    this.canvas = make('canvas', 'ambient-dots');
    this.ctx = this.canvas.getContext('2d');
    this.water = make('video', 'ambient-water');
    this.fire = make('video', 'ambient-fire');
    const room = make('div', 'ambient-room');
    this.roomImg = make('img', 'ambient-room-img', room);
    this.roomImg.alt = '';
    const box = make('div', 'ambient-firebox', room);
    this.roomFire = make('video', 'ambient-firebox-clip', box);
    for (const v of [this.water, this.fire, this.roomFire]) {
      v.muted = true;
      v.loop = true;
      v.playsInline = true;
      v.preload = 'none';
      v.setAttribute('aria-hidden', 'true');
      // An unplayable clip leaves nothing (or the room still) behind it.
      v.addEventListener('error', () => {
        v.hidden = true;
      });
    }
  }

  read() {
    this.palette = this.root.getAttribute('data-palette') || '';
    const forced = this.root.getAttribute('data-theme');
    this.theme = forced === 'light' || forced === 'dark' ? forced :
        this.preferLight.matches                         ? 'light' :
                                                           'dark';
    this.animation = this.root.getAttribute('data-animation') || '';
    const style = getComputedStyle(this.host);
    this.dotColour = style.getPropertyValue('--dot').trim() || '#8fd6e0';
    this.markColour = style.getPropertyValue('--dot-mark').trim() || '#c7dbe0';
  }

  setScreen(id) {
    this.screen = id;
    this.update();
  }

  refresh() {
    this.read();
    this.update();
    // The host's colour tokens follow the attributes just written.
    this.read();
  }

  update() {
    const scene = sceneFor(this.palette);
    this.host.setAttribute('data-palette', this.palette || 'iceberg');
    this.host.setAttribute('data-scene', scene);
    this.host.setAttribute('data-theme', this.theme);
    const run = this.screen !== null && shouldRun(this.screen, document.hidden, this.animation);
    this.host.setAttribute('data-on', run ? '1' : '0');
    this.running = run;
    this.pauseAll(run ? scene : null);
    if (!run) {
      this.stopLoop();
      return;
    }
    if (scene === 'water') this.playClip(this.water, 'media/iceberg-water.webm', 0.75);
    if (scene === 'fire' && this.theme === 'dark')
      this.playClip(this.fire, 'media/hearth-fire.webm', 0.55);
    if (scene === 'fire' && this.theme === 'light') {
      if (!this.roomImg.getAttribute('src')) this.roomImg.src = 'media/hearth-room.jpg';
      this.playClip(this.roomFire, 'media/hearth-fire.webm', 0.55);
    }
    if (scene === 'dots' && !this.reducedMotion.matches) {
      this.startLoop();
      return;
    }
    this.stopLoop();
    // Under reduced motion the field stands still: one frame, no loop.
    if (scene === 'dots') {
      if (!this.layoutDone) this.layout(false);
      this.draw(performance.now());
    }
  }

  pauseAll(scene) {
    const keep = scene === 'water' ? this.water :
        scene === 'fire'           ? (this.theme === 'dark' ? this.fire : this.roomFire) :
                                     null;
    for (const v of [this.water, this.fire, this.roomFire])
      if (v !== keep && !v.paused) v.pause();
  }

  playClip(video, src, rate) {
    // Fetched only the first time its palette is on screen, and then whole.
    if (!video.getAttribute('src')) {
      video.preload = 'auto';
      video.src = src;
    }
    if (video.hidden) return;
    const apply = () => {
      video.playbackRate = rate;
      video.defaultPlaybackRate = rate;
    };
    apply();
    if (this.reducedMotion.matches) {
      video.pause();
      try {
        video.currentTime = 0;
      } catch {
        // Not seekable yet: the first frame shows anyway.
      }
      return;
    }
    const p = video.play();
    // A refused autoplay leaves the still frame.
    if (p && p.catch) p.then(apply).catch(() => {});
  }

  startLoop() {
    if (this.raf) return;
    if (!this.layoutDone) this.layout(false);
    const tick = (now) => {
      this.raf = requestAnimationFrame(tick);
      if (now - this.lastFrame < 1000 / DOTS.fps) return;
      this.lastFrame = now;
      this.draw(now);
    };
    this.raf = requestAnimationFrame(tick);
  }

  stopLoop() {
    if (this.raf) cancelAnimationFrame(this.raf);
    this.raf = 0;
  }

  layout(redraw) {
    const dpr = Math.min(window.devicePixelRatio || 1, 2);
    this.width = innerWidth;
    this.height = innerHeight;
    this.dpr = dpr;
    this.canvas.width = Math.round(this.width * dpr);
    this.canvas.height = Math.round(this.height * dpr);
    this.columns = Math.ceil(this.width / DOTS.column);
    this.placeSeeds();
    this.layoutDone = true;
    if (redraw && !this.raf && this.running && sceneFor(this.palette) === 'dots') {
      this.draw(performance.now());
    }
  }

  async loadMark() {
    const style = getComputedStyle(this.root);
    const sources = [
      cssUrl(style.getPropertyValue('--mark')), cssUrl(style.getPropertyValue('--mark-lock'))
    ].filter(Boolean);
    if (!sources.length) return;
    try {
      const images = await Promise.all(sources.map(loadImage));
      this.rasteriseMark(images);
      this.placeSeeds();
      if (this.running && !this.raf && sceneFor(this.palette) === 'dots')
        this.draw(performance.now());
    } catch {
      // Without the mark the particles still rise.
    }
  }

  // Rasterised once into a 128-column field: blurred stroke strength for the flare, thinned seeds
  // for the resting dots.
  rasteriseMark(images) {
    const cols = DOTS.fieldColumns;
    const rows = Math.round((cols * MARK_BOX.h) / MARK_BOX.w);
    const off = document.createElement('canvas');
    off.width = cols;
    off.height = rows;
    const c = off.getContext('2d', {willReadFrequently: true});
    for (const img of images) c.drawImage(img, 0, 0, cols, rows);
    const data = c.getImageData(0, 0, cols, rows).data;
    const raw = new Float32Array(cols * rows);
    const cells = [];
    for (let y = 0; y < rows; y++) {
      for (let x = 0; x < cols; x++) {
        const a = data[(y * cols + x) * 4 + 3] / 255;
        raw[y * cols + x] = a;
        if (a > 0.5) cells.push({x, y});
      }
    }
    const blurred = new Float32Array(cols * rows);
    for (let y = 0; y < rows; y++) {
      for (let x = 0; x < cols; x++) {
        let sum = 0;
        let n = 0;
        for (let dy = -2; dy <= 2; dy++) {
          for (let dx = -2; dx <= 2; dx++) {
            const yy = y + dy;
            const xx = x + dx;
            if (yy < 0 || yy >= rows || xx < 0 || xx >= cols) continue;
            sum += raw[yy * cols + xx];
            n++;
          }
        }
        blurred[y * cols + x] = sum / n;
      }
    }
    this.field = {cols, rows, alpha: blurred, seeds: thinSeeds(cells, DOTS.seedSpacing)};
  }

  placeSeeds() {
    if (!this.field || !this.width) return;
    const box = markBox(this.width, this.height);
    const cell = box.w / this.field.cols;
    this.box = box;
    this.cell = cell;
    this.seeds = this.field.seeds.map((s) => ({
                                        x: box.x + (s.x + 0.5) * cell,
                                        y: box.y + (s.y + 0.5) * cell,
                                        glow: DOTS.seedRest,
                                      }));
    this.seedsByColumn = new Map();
    for (const s of this.seeds) {
      const col = Math.floor(s.x / DOTS.column);
      if (!this.seedsByColumn.has(col)) this.seedsByColumn.set(col, []);
      this.seedsByColumn.get(col).push(s);
    }
  }

  strokeAt(x, y) {
    if (!this.field || !this.box) return 0;
    const fx = Math.floor((x - this.box.x) / this.cell);
    const fy = Math.floor((y - this.box.y) / this.cell);
    if (fx < 0 || fy < 0 || fx >= this.field.cols || fy >= this.field.rows) return 0;
    return this.field.alpha[fy * this.field.cols + fx];
  }

  draw(now) {
    const ctx = this.ctx;
    const levels = DOTS.levels;
    const light = this.theme === 'light';
    // groups[alphaLevel * levels + radiusLevel] = flat list of x, y pairs; one path per group.
    const groups = new Map();
    const halo = light ? new Map() : null;
    const add = (map, x, y, alpha, radius) => {
      const a = Math.min(alpha, DOTS.maxAlpha);
      if (a <= 0.004) return;
      const al = Math.min(levels - 1, Math.floor((a / DOTS.maxAlpha) * levels));
      const rl = Math.max(0, Math.min(levels - 1, Math.round(radius / DOTS.radiusUnit) - 1));
      const key = al * levels + rl;
      let list = map.get(key);
      if (!list) map.set(key, (list = []));
      list.push(x, y);
    };
    for (const s of this.seeds) s.glow = Math.max(DOTS.seedRest, s.glow * DOTS.seedDecay);

    for (let col = 0; col < this.columns; col++) {
      const seed = columnSeed(col);
      const factor = columnFactor(col);
      const offset = seed * DOTS.trainEvery;
      const newest = Math.floor((now - offset) / DOTS.trainEvery);
      const near = this.seedsByColumn ?
          [col - 1, col, col + 1].flatMap((c) => this.seedsByColumn.get(c) || []) :
          [];
      for (let k = newest; k > newest - Math.ceil(DOTS.life / DOTS.trainEvery); k--) {
        const age = now - (k * DOTS.trainEvery + offset);
        const base = trainAlpha(age);
        if (base <= 0) continue;
        const x = col * DOTS.column + DOTS.column / 2 +
            DOTS.sway * Math.sin(age / 900 + seed * 2 * Math.PI);
        const y = this.height + DOTS.birthBelow - DOTS.speed * factor * age;
        if (y < -DOTS.trail * DOTS.trailGap) continue;
        for (let i = 0; i <= DOTS.trail; i++) {
          const py = y + i * DOTS.trailGap;
          let a = base * (i === 0 ? 0.55 : 0.38 / i);
          a *= 1 + 1.2 * this.strokeAt(x, py);
          if (light) a *= DOTS.lightDim;
          const r = i === 0 ? 1.5 : 1.1 - i * 0.15;
          add(groups, x, py, a, r);
          if (halo) add(halo, x, py, a * 0.18, r * 3);
        }
        for (const s of near) {
          const dx = s.x - x;
          const dy = s.y - y;
          const reach = DOTS.seedReach;
          if (dx * dx + dy * dy < reach * reach) s.glow += (DOTS.seedLit - s.glow) * base;
        }
      }
    }
    const marks = new Map();
    for (const s of this.seeds) add(marks, s.x, s.y, s.glow, 1.25);

    ctx.setTransform(this.dpr, 0, 0, this.dpr, 0, 0);
    ctx.clearRect(0, 0, this.width, this.height);
    const paint = (map, colour) => {
      ctx.fillStyle = colour;
      for (const [key, list] of map) {
        const al = Math.floor(key / levels);
        const rl = key % levels;
        const r = (rl + 1) * DOTS.radiusUnit;
        ctx.globalAlpha = ((al + 0.5) / levels) * DOTS.maxAlpha;
        ctx.beginPath();
        for (let i = 0; i < list.length; i += 2) {
          ctx.moveTo(list[i] + r, list[i + 1]);
          ctx.arc(list[i], list[i + 1], r, 0, 2 * Math.PI);
        }
        ctx.fill();
      }
    };
    if (halo) paint(halo, this.dotColour);
    paint(groups, this.dotColour);
    paint(marks, this.markColour);
    ctx.globalAlpha = 1;
  }
}

function start() {
  const pending = window.ambient && window.ambient.pendingScreen;
  const host = document.getElementById('ambient');
  if (!host) return;
  const scene = new Scene(host);
  window.ambient = {
    setScreen: (id) => scene.setScreen(id),
    refresh: () => scene.refresh(),
  };
  if (pending !== undefined && pending !== null) scene.setScreen(pending);
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  // setScreen may come before the scene exists: remember the screen and act on it at start.
  if (!window.ambient) {
    window.ambient = {
      pendingScreen: null,
      setScreen(id) { this.pendingScreen = id; },
      refresh() {},
    };
  }
  if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', start, {once: true});
  else
    start();
}
