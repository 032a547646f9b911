// QR code encoder and canvas drawing for the codes that carry secrets between devices (join codes,
// pairing invites, vault hand-over codes).
//
// One byte-mode segment over the text's UTF-8 bytes, versions 1-40, levels L/M/Q/H, mask chosen by
// penalty score. Pure functions: nothing is kept between calls, and the text is never logged or
// sent anywhere. Importable under node (no DOM needed except for renderQRCode's canvas).

const LEVELS = {
  L: {ordinal: 0, formatBits: 1},
  M: {ordinal: 1, formatBits: 0},
  Q: {ordinal: 2, formatBits: 3},
  H: {ordinal: 3, formatBits: 2},
};

// Error-correction codewords per block, by level ordinal (L, M, Q, H) and version (index 0 unused).
const ECC_PER_BLOCK = [
  [
    -1, 7,  10, 15, 20, 26, 18, 20, 24, 30, 18, 20, 24, 26, 30, 22, 24, 28, 30, 28, 28,
    28, 28, 30, 30, 26, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30
  ],
  [
    -1, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28
  ],
  [
    -1, 13, 22, 18, 26, 18, 24, 18, 22, 20, 24, 28, 26, 24, 20, 30, 24, 28, 28, 26, 30,
    28, 30, 30, 30, 30, 28, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30
  ],
  [
    -1, 17, 28, 22, 16, 22, 28, 26, 26, 24, 28, 24, 28, 22, 24, 24, 30, 28, 28, 26, 28,
    30, 24, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30
  ],
];

// Number of error-correction blocks, same indexing.
const BLOCKS = [
  [
    -1, 1, 1, 1,  1,  1,  2,  2,  2,  2,  4,  4,  4,  4,  4,  6,  6,  6,  6,  7, 8,
    8,  9, 9, 10, 12, 12, 12, 13, 14, 15, 16, 17, 18, 19, 19, 20, 21, 22, 24, 25
  ],
  [
    -1, 1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49
  ],
  [
    -1, 1,  1,  2,  2,  4,  4,  6,  6,  8,  8,  8,  10, 12, 16, 12, 17, 16, 18, 21, 20,
    23, 23, 25, 27, 29, 34, 34, 35, 38, 40, 43, 45, 48, 51, 53, 56, 59, 62, 65, 68
  ],
  [
    -1, 1,  1,  2,  4,  4,  4,  5,  6,  8,  8,  11, 11, 16, 16, 18, 16, 19, 21, 25, 25,
    25, 34, 30, 32, 35, 37, 40, 42, 45, 48, 51, 54, 57, 60, 63, 66, 70, 74, 77, 81
  ],
];

const MIN_VERSION = 1;
const MAX_VERSION = 40;

export const QR_DEFAULTS = Object.freeze({ecc: 'M', quiet: 4, size: 240});

function levelOf(name) {
  return Object.prototype.hasOwnProperty.call(LEVELS, name) ? LEVELS[name] : LEVELS.M;
}

// ---- Capacities ----

// Modules left for codewords and remainder bits once every function pattern is placed.
function rawDataModules(version) {
  let n = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const align = Math.floor(version / 7) + 2;
    n -= (25 * align - 10) * align - 55;
    if (version >= 7) n -= 36;  // two version-information blocks of 18
  }
  return n;
}

function dataCodewords(version, level) {
  return Math.floor(rawDataModules(version) / 8) -
      ECC_PER_BLOCK[level.ordinal][version] * BLOCKS[level.ordinal][version];
}

function countBits(version) { return version <= 9 ? 8 : 16; }

// ---- Galois field GF(256) over x^8 + x^4 + x^3 + x^2 + 1 (0x11D) ----

const EXP = new Uint8Array(512);
const LOG = new Uint8Array(256);
{
  let x = 1;
  for (let i = 0; i < 255; i++) {
    EXP[i] = x;
    LOG[x] = i;
    x <<= 1;
    if (x & 0x100) x ^= 0x11d;
  }
  for (let i = 255; i < 512; i++) EXP[i] = EXP[i - 255];
}

function gfMul(a, b) { return a === 0 || b === 0 ? 0 : EXP[LOG[a] + LOG[b]]; }

// Coefficients of (x - α^0)(x - α^1)...(x - α^(n-1)), highest degree first, leading 1 dropped.
const generatorCache = new Map();
function generator(degree) {
  let g = generatorCache.get(degree);
  if (g) return g;
  g = new Uint8Array(degree);
  g[degree - 1] = 1;
  let root = 1;
  for (let i = 0; i < degree; i++) {
    for (let j = 0; j < degree; j++) {
      g[j] = gfMul(g[j], root);
      if (j + 1 < degree) g[j] ^= g[j + 1];
    }
    root = gfMul(root, 2);
  }
  generatorCache.set(degree, g);
  return g;
}

function reedSolomonRemainder(data, gen) {
  const rem = new Uint8Array(gen.length);
  for (const b of data) {
    const factor = b ^ rem[0];
    rem.copyWithin(0, 1);
    rem[rem.length - 1] = 0;
    for (let i = 0; i < gen.length; i++) rem[i] ^= gfMul(gen[i], factor);
  }
  return rem;
}

// ---- Codewords ----

function dataStream(bytes, version, level) {
  const capacityBits = dataCodewords(version, level) * 8;
  const bits = [];
  const put = (value, len) => {
    for (let i = len - 1; i >= 0; i--) bits.push((value >>> i) & 1);
  };
  put(0b0100, 4);
  put(bytes.length, countBits(version));
  for (const b of bytes) put(b, 8);
  put(0, Math.min(4, capacityBits - bits.length));
  put(0, (8 - (bits.length % 8)) % 8);
  const out = new Uint8Array(capacityBits / 8);
  for (let i = 0; i < bits.length; i++) out[i >>> 3] |= bits[i] << (7 - (i & 7));
  for (let i = bits.length / 8, pad = 0xec; i < out.length; i++, pad ^= 0xec ^ 0x11) out[i] = pad;
  return out;
}

// Splits the data into blocks (short ones first), appends each block's correction codewords and
// interleaves them as the symbol lays them out.
function interleave(data, version, level) {
  const numBlocks = BLOCKS[level.ordinal][version];
  const eccLen = ECC_PER_BLOCK[level.ordinal][version];
  const total = Math.floor(rawDataModules(version) / 8);
  const numShort = numBlocks - (total % numBlocks);
  const shortData = Math.floor(total / numBlocks) - eccLen;
  const gen = generator(eccLen);
  const blocks = [];
  for (let i = 0, k = 0; i < numBlocks; i++) {
    const len = shortData + (i < numShort ? 0 : 1);
    const part = data.subarray(k, k + len);
    k += len;
    blocks.push({data: part, ecc: reedSolomonRemainder(part, gen)});
  }
  const out = new Uint8Array(total);
  let n = 0;
  for (let i = 0; i <= shortData; i++) {
    for (const b of blocks)
      if (i < b.data.length) out[n++] = b.data[i];
  }
  for (let i = 0; i < eccLen; i++) {
    for (const b of blocks) out[n++] = b.ecc[i];
  }
  return out;
}

// ---- Matrix ----

export function alignmentPositions(version) {
  if (version === 1) return [];
  const count = Math.floor(version / 7) + 2;
  const last = version * 4 + 10;
  const step = version === 32 ? 26 : Math.ceil((version * 4 + 4) / (count * 2 - 2)) * 2;
  const out = [6];
  for (let p = last - step * (count - 2); p <= last; p += step) out.push(p);
  return out;
}

function formatBits(level, mask) {
  const data = (level.formatBits << 3) | mask;
  let rem = data;
  for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
  return ((data << 10) | rem) ^ 0x5412;
}

function versionBits(version) {
  let rem = version;
  for (let i = 0; i < 12; i++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
  return (version << 12) | rem;
}

class Matrix {
  constructor(version) {
    this.size = version * 4 + 17;
    this.dark = new Uint8Array(this.size * this.size);
    this.fixed = new Uint8Array(this.size * this.size);
  }
  setFixed(row, col, dark) {
    const i = row * this.size + col;
    this.dark[i] = dark ? 1 : 0;
    this.fixed[i] = 1;
  }
}

function drawFinder(m, top, left) {
  for (let dr = -1; dr <= 7; dr++) {
    for (let dc = -1; dc <= 7; dc++) {
      const r = top + dr;
      const c = left + dc;
      if (r < 0 || c < 0 || r >= m.size || c >= m.size) continue;
      const ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3));
      m.setFixed(r, c, ring !== 2 && ring !== 4);  // ring 4 is the light separator
    }
  }
}

function drawFormat(m, level, mask) {
  const bits = formatBits(level, mask);
  const bit = (i) => (bits >>> i) & 1;
  const s = m.size;
  // Copy beside the upper-left finder: bits 0-7 down column 8 (skipping the timing row), 8-14
  // leftwards along row 8 (skipping the timing column).
  for (let i = 0; i <= 5; i++) m.setFixed(i, 8, bit(i));
  m.setFixed(7, 8, bit(6));
  m.setFixed(8, 8, bit(7));
  m.setFixed(8, 7, bit(8));
  for (let i = 9; i < 15; i++) m.setFixed(8, 14 - i, bit(i));
  // Second copy split between the upper-right and lower-left finders.
  for (let i = 0; i < 8; i++) m.setFixed(8, s - 1 - i, bit(i));
  for (let i = 8; i < 15; i++) m.setFixed(s - 15 + i, 8, bit(i));
  m.setFixed(s - 8, 8, 1);  // the dark module
}

function drawFunctionPatterns(m, version, level) {
  const s = m.size;
  for (let i = 0; i < s; i++) {
    m.setFixed(6, i, i % 2 === 0);
    m.setFixed(i, 6, i % 2 === 0);
  }
  drawFinder(m, 0, 0);
  drawFinder(m, 0, s - 7);
  drawFinder(m, s - 7, 0);
  const pos = alignmentPositions(version);
  const last = pos.length - 1;
  for (let i = 0; i <= last; i++) {
    for (let j = 0; j <= last; j++) {
      if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) continue;
      for (let dr = -2; dr <= 2; dr++) {
        for (let dc = -2; dc <= 2; dc++)
          m.setFixed(pos[i] + dr, pos[j] + dc, Math.max(Math.abs(dr), Math.abs(dc)) !== 1);
      }
    }
  }
  drawFormat(m, level, 0);  // reserves the area; the real bits are written per mask
  if (version >= 7) {
    const bits = versionBits(version);
    for (let i = 0; i < 18; i++) {
      const dark = (bits >>> i) & 1;
      const a = s - 11 + (i % 3);
      const b = Math.floor(i / 3);
      m.setFixed(b, a, dark);  // upper right
      m.setFixed(a, b, dark);  // lower left
    }
  }
}

// Zigzag placement from the lower-right corner, two columns at a time, skipping the timing column.
function placeCodewords(m, codewords) {
  const s = m.size;
  const totalBits = codewords.length * 8;
  let n = 0;
  for (let right = s - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    const upward = ((right + 1) & 2) === 0;
    for (let v = 0; v < s; v++) {
      const row = upward ? s - 1 - v : v;
      for (let j = 0; j < 2; j++) {
        const i = row * s + right - j;
        if (m.fixed[i]) continue;
        // Remainder bits past the last codeword stay light before masking.
        if (n < totalBits) m.dark[i] = (codewords[n >>> 3] >>> (7 - (n & 7))) & 1;
        n++;
      }
    }
  }
}

const MASKS = [
  (r, c) => (r + c) % 2 === 0,
  (r) => r % 2 === 0,
  (r, c) => c % 3 === 0,
  (r, c) => (r + c) % 3 === 0,
  (r, c) => (Math.floor(r / 2) + Math.floor(c / 3)) % 2 === 0,
  (r, c) => ((r * c) % 2) + ((r * c) % 3) === 0,
  (r, c) => (((r * c) % 2) + ((r * c) % 3)) % 2 === 0,
  (r, c) => (((r + c) % 2) + ((r * c) % 3)) % 2 === 0,
];

function applyMask(m, mask) {
  const fn = MASKS[mask];
  const s = m.size;
  for (let r = 0; r < s; r++) {
    for (let c = 0; c < s; c++) {
      const i = r * s + c;
      if (!m.fixed[i] && fn(r, c)) m.dark[i] ^= 1;
    }
  }
}

// ---- Penalty score ----

const FINDER_LIKE_A = [1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0];
const FINDER_LIKE_B = [0, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1];

function lineScore(get, s) {
  let score = 0;
  let run = 1;
  for (let i = 1; i <= s; i++) {
    if (i < s && get(i) === get(i - 1)) {
      run++;
      continue;
    }
    if (run >= 5) score += run - 2;
    run = 1;
  }
  for (let i = 0; i + 11 <= s; i++) {
    let a = true;
    let b = true;
    for (let k = 0; k < 11 && (a || b); k++) {
      const v = get(i + k);
      if (v !== FINDER_LIKE_A[k]) a = false;
      if (v !== FINDER_LIKE_B[k]) b = false;
    }
    if (a) score += 40;
    if (b) score += 40;
  }
  return score;
}

// Penalty of a finished symbol (modules row by row, 1 = dark); lower is better.
export function penaltyScore(modules, size) {
  let score = 0;
  let dark = 0;
  for (let r = 0; r < size; r++) {
    score += lineScore((c) => modules[r * size + c], size);
    score += lineScore((c) => modules[c * size + r], size);
  }
  for (let r = 0; r < size; r++) {
    for (let c = 0; c < size; c++) {
      const v = modules[r * size + c];
      dark += v;
      if (r + 1 < size && c + 1 < size && v === modules[r * size + c + 1] &&
          v === modules[(r + 1) * size + c] && v === modules[(r + 1) * size + c + 1])
        score += 3;
    }
  }
  const total = size * size;
  score += 10 * (Math.ceil(Math.abs(20 * dark - 10 * total) / total) - 1);
  return score;
}

// ---- Encoder ----

// The code for the UTF-8 bytes of text at level eccName ("L", "M", "Q", "H"; anything else is "M"),
// or null when it does not fit in version 40. forcedMask (0-7) skips the mask choice.
export function encodeQR(text, eccName = 'M', forcedMask) {
  const level = levelOf(eccName);
  const bytes = new TextEncoder().encode(String(text ?? ''));
  let version = MIN_VERSION;
  while (version <= MAX_VERSION &&
         4 + countBits(version) + bytes.length * 8 > dataCodewords(version, level) * 8)
    version++;
  if (version > MAX_VERSION) return null;

  const m = new Matrix(version);
  drawFunctionPatterns(m, version, level);
  placeCodewords(m, interleave(dataStream(bytes, version, level), version, level));

  let masks = [0, 1, 2, 3, 4, 5, 6, 7];
  if (Number.isInteger(forcedMask) && forcedMask >= 0 && forcedMask < 8) masks = [forcedMask];
  let best = null;
  let bestScore = Infinity;
  for (const mask of masks) {
    applyMask(m, mask);
    drawFormat(m, level, mask);
    const score = masks.length === 1 ? 0 : penaltyScore(m.dark, m.size);
    if (score < bestScore) {  // strict: a tie keeps the lower mask number
      bestScore = score;
      best = m.dark.slice();
    }
    applyMask(m, mask);  // XOR again to undo
  }
  return {version, size: m.size, modules: best};
}

// ---- Drawing ----

function positiveNumber(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : fallback;
}

// Draws the code for text on canvas, black on white whatever the theme (an inverted code does not
// scan), with every module a whole number of physical pixels so the web view does not resample it.
// opts: ecc (default "M"), quiet (quiet zone in modules, default 4), size (target side in layout
// pixels, default 240). Returns {version, size} or null (no canvas, or the text does not fit).
export function renderQRCode(canvas, text, opts = {}) {
  if (!canvas || typeof canvas.getContext !== 'function') return null;
  const o = opts || {};
  const code = encodeQR(text, o.ecc ?? QR_DEFAULTS.ecc);
  if (!code) return null;
  const quiet = typeof o.quiet === 'number' && Number.isInteger(o.quiet) && o.quiet >= 0 ?
      o.quiet :
      QR_DEFAULTS.quiet;
  const target = positiveNumber(o.size, QR_DEFAULTS.size);
  const ratio = positiveNumber(globalThis.devicePixelRatio, 1);
  const side = code.size + 2 * quiet;
  const scale = Math.max(1, Math.round((target * ratio) / side));
  const px = side * scale;

  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  canvas.width = px;
  canvas.height = px;
  if (canvas.style) {
    canvas.style.width = `${px / ratio}px`;
    canvas.style.height = `${px / ratio}px`;
  }
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, px, px);
  ctx.fillStyle = '#000000';
  for (let r = 0; r < code.size; r++) {
    // One rectangle per horizontal run of dark modules.
    let c = 0;
    while (c < code.size) {
      if (!code.modules[r * code.size + c]) {
        c++;
        continue;
      }
      const start = c;
      while (c < code.size && code.modules[r * code.size + c]) c++;
      ctx.fillRect((quiet + start) * scale, (quiet + r) * scale, (c - start) * scale, scale);
    }
  }
  return {version: code.version, size: code.size};
}
