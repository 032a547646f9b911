// The QR encoder of frontend/core/qr.js checked against the published QR Code tables and against
// two independent decoders: jsQR (always) and zbarimg (when zbar-tools is installed).
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {after, describe, test} from 'node:test';
import {crc32, deflateSync} from 'node:zlib';

const {encodeQR, renderQRCode, penaltyScore} = await import('../../frontend/core/qr.js');
const jsQR = createRequire(import.meta.url)('jsqr');

const LEVELS = ['L', 'M', 'Q', 'H'];

// Data codewords per version (1-40) and level: ISO/IEC 18004:2015, Table 7.
const DATA_CODEWORDS = {
  L: [
    19,   34,   55,   80,   108,  136,  156,  194,  232,  274,  324,  370,  428,  461,
    523,  589,  647,  721,  795,  861,  932,  1006, 1094, 1174, 1276, 1370, 1468, 1531,
    1631, 1735, 1843, 1955, 2071, 2191, 2306, 2434, 2566, 2702, 2812, 2956
  ],
  M: [
    16,   28,   44,   64,   86,   108,  124,  154,  182,  216,  254,  290,  334,  365,
    415,  453,  507,  563,  627,  669,  714,  782,  860,  914,  1000, 1062, 1128, 1193,
    1267, 1373, 1455, 1541, 1631, 1725, 1812, 1914, 1992, 2102, 2216, 2334
  ],
  Q: [
    13,  22,  34,   48,   62,   76,   88,   110,  132,  154,  180,  206, 244, 261,
    295, 325, 367,  397,  445,  485,  512,  568,  614,  664,  718,  754, 808, 871,
    911, 985, 1033, 1115, 1171, 1231, 1286, 1354, 1426, 1502, 1582, 1666
  ],
  H: [
    9,   16,  26,  36,  46,  60,  66,  86,   100,  122,  140,  158, 180, 197,
    223, 253, 283, 313, 341, 385, 406, 442,  464,  514,  538,  596, 628, 661,
    701, 745, 793, 845, 901, 961, 986, 1054, 1096, 1142, 1222, 1276
  ],
};

// Bytes one byte-mode segment can carry: the 4-bit mode and the 8-bit (versions 1-9) or 16-bit
// count come off the data codewords.
function byteCapacity(version, level) {
  return DATA_CODEWORDS[level][version - 1] - (version <= 9 ? 2 : 3);
}

// Format information after masking with 101010000010010, bit 14 first: ISO/IEC 18004:2015,
// Annex C, Table C.1. Index = mask pattern reference.
const FORMAT_BITS = {
  L: [
    '111011111000100', '111001011110011', '111110110101010', '111100010011101', '110011000101111',
    '110001100011000', '110110001000001', '110100101110110'
  ],
  M: [
    '101010000010010', '101000100100101', '101111001111100', '101101101001011', '100010111111001',
    '100000011001110', '100111110010111', '100101010100000'
  ],
  Q: [
    '011010101011111', '011000001101000', '011111100110001', '011101000000110', '010010010110100',
    '010000110000011', '010111011011010', '010101111101101'
  ],
  H: [
    '001011010001001', '001001110111110', '001110011100111', '001100111010000', '000011101100010',
    '000001001010101', '000110100001100', '000100000111011'
  ],
};

// Version information for versions 7-40 (18 bits): ISO/IEC 18004:2015, Annex D, Table D.1.
const VERSION_BITS = [
  0x07c94, 0x085bc, 0x09a99, 0x0a4d3, 0x0bbf6, 0x0c762, 0x0d847, 0x0e60d, 0x0f928,
  0x10b78, 0x1145d, 0x12a17, 0x13532, 0x149a6, 0x15683, 0x168c9, 0x177ec, 0x18ec4,
  0x191e1, 0x1afab, 0x1b08e, 0x1cc1a, 0x1d33f, 0x1ed75, 0x1f250, 0x209d5, 0x216f0,
  0x228ba, 0x2379f, 0x24b0b, 0x2542e, 0x26a64, 0x27541, 0x28c69,
];

// Row/column centres of the alignment patterns: ISO/IEC 18004:2015, Annex E, Table E.1.
const ALIGNMENT = [
  [],
  [6, 18],
  [6, 22],
  [6, 26],
  [6, 30],
  [6, 34],
  [6, 22, 38],
  [6, 24, 42],
  [6, 26, 46],
  [6, 28, 50],
  [6, 30, 54],
  [6, 32, 58],
  [6, 34, 62],
  [6, 26, 46, 66],
  [6, 26, 48, 70],
  [6, 26, 50, 74],
  [6, 30, 54, 78],
  [6, 30, 56, 82],
  [6, 30, 58, 86],
  [6, 34, 62, 90],
  [6, 28, 50, 72, 94],
  [6, 26, 50, 74, 98],
  [6, 30, 54, 78, 102],
  [6, 28, 54, 80, 106],
  [6, 32, 58, 84, 110],
  [6, 30, 58, 86, 114],
  [6, 34, 62, 90, 118],
  [6, 26, 50, 74, 98, 122],
  [6, 30, 54, 78, 102, 126],
  [6, 26, 52, 78, 104, 130],
  [6, 30, 56, 82, 108, 134],
  [6, 34, 60, 86, 112, 138],
  [6, 30, 58, 86, 114, 142],
  [6, 34, 62, 90, 118, 146],
  [6, 30, 54, 78, 102, 126, 150],
  [6, 24, 50, 76, 102, 128, 154],
  [6, 28, 54, 80, 106, 132, 158],
  [6, 32, 58, 84, 110, 136, 162],
  [6, 26, 54, 82, 110, 138, 166],
  [6, 30, 58, 86, 114, 142, 170],
];

// ---- Helpers ----

// Deterministic printable ASCII, so a payload's byte length is its character count.
function asciiText(len, seed) {
  let x = seed * 2654435761 + 1;
  let s = '';
  for (let i = 0; i < len; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    s += String.fromCharCode(32 + ((x >>> 16) % 95));
  }
  return s;
}

function utf8(text) { return new TextEncoder().encode(text); }

// Grey levels of the symbol with its quiet zone, one byte per pixel.
function raster(code, quiet = 4, scale = 2) {
  const side = (code.size + 2 * quiet) * scale;
  const grey = new Uint8Array(side * side).fill(255);
  for (let r = 0; r < code.size; r++) {
    for (let c = 0; c < code.size; c++) {
      if (!code.modules[r * code.size + c]) continue;
      for (let y = 0; y < scale; y++) {
        const row = ((quiet + r) * scale + y) * side + (quiet + c) * scale;
        grey.fill(0, row, row + scale);
      }
    }
  }
  return {grey, side};
}

function rgba({grey, side}) {
  const out = new Uint8ClampedArray(side * side * 4);
  for (let i = 0; i < grey.length; i++) {
    out[4 * i] = out[4 * i + 1] = out[4 * i + 2] = grey[i];
    out[4 * i + 3] = 255;
  }
  return out;
}

function decodeWithJsQR(code) {
  const img = raster(code);
  return jsQR(rgba(img), img.side, img.side);
}

// jsQR 1.4.0 puts version 23's fourth alignment centre at 74 instead of the standard's 78, so it
// misreads every version-23 symbol; those go to zbarimg alone.
const JSQR_BAD_VERSIONS = new Set([23]);

function assertDecodes(code, text, label) {
  assert.ok(code, `${label}: no code`);
  if (JSQR_BAD_VERSIONS.has(code.version)) {
    if (haveZbar)
      assert.deepEqual(decodeWithZbar(code), Buffer.from(utf8(text)), `${label}: zbarimg`);
    return {data: text};
  }
  const got = decodeWithJsQR(code);
  assert.ok(got, `${label}: jsQR found no code`);
  assert.deepEqual(Array.from(got.binaryData), Array.from(utf8(text)), `${label}: bytes`);
  assert.equal(got.version, code.version, `${label}: version`);
  assert.deepEqual(got.chunks.map((c) => c.type), ['byte'], `${label}: one byte segment`);
  return got;
}

const at = (code, r, c) => code.modules[r * code.size + c];

// Both copies of the format information, bit 14 first.
function readFormat(code) {
  const s = code.size;
  const a = [];
  const b = [];
  for (let c = 0; c <= 5; c++) a.push(at(code, 8, c));
  a.push(at(code, 8, 7), at(code, 8, 8), at(code, 7, 8));
  for (let r = 5; r >= 0; r--) a.push(at(code, r, 8));
  for (let r = s - 1; r >= s - 7; r--) b.push(at(code, r, 8));
  for (let c = s - 8; c < s; c++) b.push(at(code, 8, c));
  return [a.join(''), b.join('')];
}

// Both version-information blocks as 18-bit numbers (bit i at row i/3, column size-11+i%3 in the
// upper-right block, transposed in the lower-left one).
function readVersion(code) {
  const s = code.size;
  let upper = 0;
  let lower = 0;
  for (let i = 0; i < 18; i++) {
    const a = s - 11 + (i % 3);
    const b = Math.floor(i / 3);
    upper |= at(code, b, a) << i;
    lower |= at(code, a, b) << i;
  }
  return [upper, lower];
}

function levelOf(code) {
  const bits = readFormat(code)[0];
  return LEVELS.find((l) => FORMAT_BITS[l].includes(bits));
}

function maskOf(code) {
  const bits = readFormat(code)[0];
  return FORMAT_BITS[levelOf(code)].indexOf(bits);
}

function assertFinder(code, top, left, label) {
  for (let dr = -1; dr <= 7; dr++) {
    for (let dc = -1; dc <= 7; dc++) {
      const r = top + dr;
      const c = left + dc;
      if (r < 0 || c < 0 || r >= code.size || c >= code.size) continue;
      const ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3));
      const want = ring === 2 || ring === 4 ? 0 : 1;
      assert.equal(at(code, r, c), want, `${label}: finder at ${top},${left} module ${r},${c}`);
    }
  }
}

function assertFunctionPatterns(code, label) {
  const s = code.size;
  assert.equal(s, code.version * 4 + 17, label);
  assert.equal(code.modules.length, s * s, label);
  assertFinder(code, 0, 0, label);
  assertFinder(code, 0, s - 7, label);
  assertFinder(code, s - 7, 0, label);
  for (let i = 8; i < s - 8; i++) {
    assert.equal(at(code, 6, i), i % 2 === 0 ? 1 : 0, `${label}: timing row at ${i}`);
    assert.equal(at(code, i, 6), i % 2 === 0 ? 1 : 0, `${label}: timing column at ${i}`);
  }
  assert.equal(at(code, s - 8, 8), 1, `${label}: dark module`);
  const centres = ALIGNMENT[code.version - 1];
  const last = centres.length - 1;
  for (let i = 0; i <= last; i++) {
    for (let j = 0; j <= last; j++) {
      if ((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) continue;
      for (let dr = -2; dr <= 2; dr++) {
        for (let dc = -2; dc <= 2; dc++) {
          const want = Math.max(Math.abs(dr), Math.abs(dc)) === 1 ? 0 : 1;
          assert.equal(
              at(code, centres[i] + dr, centres[j] + dc), want,
              `${label}: alignment at ${centres[i]},${centres[j]}`);
        }
      }
    }
  }
  const [a, b] = readFormat(code);
  assert.equal(a, b, `${label}: format copies differ`);
  if (code.version >= 7) {
    const want = VERSION_BITS[code.version - 7];
    assert.deepEqual(readVersion(code), [want, want], `${label}: version information`);
  }
}

// ---- A second, unrelated decoder ----

function png({grey, side}) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 0;  // greyscale
  const rows = Buffer.alloc(side * (side + 1));
  for (let y = 0; y < side; y++)
    rows.set(grey.subarray(y * side, (y + 1) * side), y * (side + 1) + 1);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const haveZbar = spawnSync('zbarimg', ['--version']).status === 0;
const zbarDir = mkdtempSync(join(tmpdir(), 'qr-test-'));
after(() => rmSync(zbarDir, {recursive: true, force: true}));
let zbarFiles = 0;

// The symbol's bytes as zbarimg reads them from a PNG (binary mode: no charset guessing, no line
// feed), or null when it finds nothing.
function decodeWithZbar(code) {
  const file = join(zbarDir, `${zbarFiles++}.png`);
  writeFileSync(file, png(raster(code, 4, 3)));
  const out = spawnSync('zbarimg', ['--quiet', '--raw', '-Sbinary', file]);
  return out.status === 0 ? out.stdout : null;
}

// ---- Tests ----

describe('capacity and version choice', () => {
  for (const level of LEVELS) {
    test(`level ${level}: a full symbol of every version decodes; one byte more moves up`, () => {
      for (let v = 1; v <= 40; v++) {
        const cap = byteCapacity(v, level);
        const text = asciiText(cap, v);
        const code = encodeQR(text, level);
        assert.equal(code && code.version, v, `${level} ${cap} bytes`);
        assert.equal(levelOf(code), level, `${level} v${v}: level is never raised`);
        assertFunctionPatterns(code, `${level} v${v}`);
        assert.equal(assertDecodes(code, text, `${level} v${v}`).data, text);

        const over = encodeQR(text + 'x', level);
        if (v < 40)
          assert.equal(over && over.version, v + 1, `${level} ${cap + 1} bytes`);
        else
          assert.equal(over, null, `${level}: ${cap + 1} bytes do not fit`);
      }
    });
  }

  test('capacity counts UTF-8 bytes, not characters', () => {
    // Version 1-L carries 17 bytes: nine two-byte characters need version 2.
    assert.equal(encodeQR('é'.repeat(8), 'L').version, 1);
    assert.equal(encodeQR('é'.repeat(9), 'L').version, 2);
    assert.equal(encodeQR('€'.repeat(984), 'L').version, 40);  // 2952 bytes
    assert.equal(encodeQR('€'.repeat(985), 'L'), null);
  });

  test('sizes that screens rely on', () => {
    const code = encodeQR(asciiText(200, 7), 'M');
    assert.equal(code.version, 10);
    assert.equal(code.size, 57);
    const empty = encodeQR('', 'M');
    assert.equal(empty.version, 1);
    assert.equal(empty.size, 21);
    assertDecodes(empty, '', 'empty');
  });
});

describe('payloads', () => {
  const payloads = [
    ['ASCII', 'velmora-join:0123456789abcdef'],
    ['Cyrillic', 'Пароль от хранилища: ёжик-в-тумане'],
    ['CJK', '密码管理器 二维码 测试'],
    ['astral', 'keys 🔑🗝️ and 𝔘𝔫𝔦𝔠𝔬𝔡𝔢'],
    ['every 7-bit byte', Array.from({length: 128}, (_, i) => String.fromCharCode(i)).join('')],
    ['Latin-1 range', Array.from({length: 128}, (_, i) => String.fromCharCode(128 + i)).join('')],
    [
      'JSON',
      JSON.stringify({v: 1, vault_id: 'ab'.repeat(16), url: 'https://sync.example/x?a=1&b=2'})
    ],
    ['long mixed', 'Ключ-🔐-key-'.repeat(60)],
  ];
  for (const [name, text] of payloads) {
    test(`${name} at every level`, () => {
      for (const level of LEVELS) {
        const code = encodeQR(text, level);
        assertFunctionPatterns(code, `${name} ${level}`);
        const got = assertDecodes(code, text, `${name} ${level}`);
        if (!/[\u0000-\u001f]/.test(text)) assert.equal(got.data, text, `${name} ${level}`);
      }
    });
  }

  test('a lone surrogate travels as U+FFFD', () => {
    assertDecodes(encodeQR('a\ud800b', 'M'), 'a\ufffdb', 'lone surrogate');
  });

  test('the same text gives the same symbol every time', () => {
    const text = asciiText(300, 3);
    const first = encodeQR(text, 'Q');
    for (let i = 0; i < 3; i++) assert.deepEqual(encodeQR(text, 'Q'), first);
  });

  test('an unknown level name means M', () => {
    const text = 'level fallback';
    const m = encodeQR(text, 'M');
    for (const name of [undefined, 'm', 'X', '', 'LM', null, 1])
      assert.deepEqual(encodeQR(text, name), m, String(name));
    assert.deepEqual(encodeQR(text), m);
  });
});

describe('format information and masks', () => {
  test('both copies hold the published bits for every level and mask, and decode', () => {
    for (const level of LEVELS) {
      for (let mask = 0; mask < 8; mask++) {
        const text = `mask ${mask} level ${level} ` + asciiText(40, mask);
        const code = encodeQR(text, level, mask);
        const label = `${level} mask ${mask}`;
        assert.deepEqual(
            readFormat(code), [FORMAT_BITS[level][mask], FORMAT_BITS[level][mask]], label);
        assertFunctionPatterns(code, label);
        assertDecodes(code, text, label);
      }
    }
  });

  test('the chosen mask has the lowest penalty, the lower number on a tie', () => {
    const texts = ['', 'a', asciiText(50, 1), asciiText(150, 2), asciiText(400, 3), '€'.repeat(90)];
    // Texts whose best score is shared by two masks.
    const ties = [['tie-116', 'H'], ['tie-118', 'L'], ['tie-122', 'L']];
    const cases = [...LEVELS.flatMap((level) => texts.map((text) => [text, level])), ...ties];
    for (const [text, level] of cases) {
      const scores = [];
      for (let mask = 0; mask < 8; mask++) {
        const forced = encodeQR(text, level, mask);
        scores.push(penaltyScore(forced.modules, forced.size));
      }
      const best = scores.indexOf(Math.min(...scores));
      const chosen = encodeQR(text, level);
      assert.equal(maskOf(chosen), best, `${level} ${text.length}: scores ${scores}`);
      assert.deepEqual(chosen, encodeQR(text, level, best));
    }
  });
});

// ---- Reading the codewords back ----

// Data masks by reference, row r and column c: ISO/IEC 18004:2015, Table 10.
const MASK_CONDITIONS = [
  (r, c) => (r + c) % 2 === 0,
  (r) => r % 2 === 0,
  (r, c) => c % 3 === 0,
  (r, c) => (r + c) % 3 === 0,
  (r, c) => (Math.floor(r / 2) + Math.floor(c / 3)) % 2 === 0,
  (r, c) => ((r * c) % 2) + ((r * c) % 3) === 0,
  (r, c) => (((r * c) % 2) + ((r * c) % 3)) % 2 === 0,
  (r, c) => (((r + c) % 2) + ((r * c) % 3)) % 2 === 0,
];

// Unmasks the symbol and reads its codewords in placement order: two-column strips from the right
// edge, alternately upwards and downwards, the timing column skipped.
function readCodewords(code) {
  const s = code.size;
  const v = code.version;
  const centres = ALIGNMENT[v - 1];
  const last = centres.length - 1;
  const inAlignment = (r, c) => centres.some(
      (cr, i) => centres.some(
          (cc, j) =>
              !((i === 0 && j === 0) || (i === 0 && j === last) || (i === last && j === 0)) &&
              Math.abs(r - cr) <= 2 && Math.abs(c - cc) <= 2));
  const reserved = (r, c) => (r < 9 && c < 9) || (r < 9 && c >= s - 8) || (r >= s - 8 && c < 9) ||
      r === 6 || c === 6 || inAlignment(r, c) ||
      (v >= 7 && ((r < 6 && c >= s - 11 && c <= s - 9) || (c < 6 && r >= s - 11 && r <= s - 9)));
  const mask = MASK_CONDITIONS[maskOf(code)];
  const bits = [];
  let upward = true;
  for (let right = s - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    for (let i = 0; i < s; i++) {
      const r = upward ? s - 1 - i : i;
      for (const c of [right, right - 1]) {
        if (!reserved(r, c)) bits.push(at(code, r, c) ^ (mask(r, c) ? 1 : 0));
      }
    }
    upward = !upward;
  }
  const out = [];
  for (let i = 0; i + 8 <= bits.length; i += 8)
    out.push(bits.slice(i, i + 8).reduce((a, b) => (a << 1) | b, 0));
  return out;
}

// GF(256) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1.
const GF_EXP = [];
const GF_LOG = [];
for (let i = 0, x = 1; i < 255; i++, x = (x << 1) ^ (x & 0x80 ? 0x11d : 0)) {
  GF_EXP[i] = x;
  GF_LOG[x] = i;
}
const gfMul = (a, b) => (a && b ? GF_EXP[(GF_LOG[a] + GF_LOG[b]) % 255] : 0);

// A block is a Reed-Solomon codeword when it vanishes at α^0 ... α^(ecc-1).
function syndromes(block, ecc) {
  const out = [];
  for (let i = 0; i < ecc; i++) {
    let acc = 0;
    for (const b of block) acc = gfMul(acc, GF_EXP[i]) ^ b;
    out.push(acc);
  }
  return out;
}

describe('codewords', () => {
  // Block structures as [blocks, codewords per block, data codewords per block], short blocks
  // first: ISO/IEC 18004:2015, Table 9.
  const cases = [
    ['L', 5, 1, [[1, 26, 19]]],
    ['L', 17, 1, [[1, 26, 19]]],
    ['H', 3, 1, [[1, 26, 9]]],
    ['M', 20, 2, [[1, 44, 28]]],
    ['Q', 50, 5, [[2, 33, 15], [2, 34, 16]]],
    ['H', 60, 7, [[4, 39, 13], [1, 40, 14]]],
    ['M', 190, 10, [[4, 69, 43], [1, 70, 44]]],
    ['L', 2900, 40, [[19, 148, 118], [6, 149, 119]]],
    ['H', 1240, 40, [[20, 45, 15], [61, 46, 16]]],
  ];
  for (const [level, length, version, structure] of cases) {
    test(`${level}, ${length} bytes: version ${version}, blocks, stream and padding`, () => {
      const text = asciiText(length, length);
      const code = encodeQR(text, level);
      assert.equal(code.version, version);
      const words = readCodewords(code);
      const blocks = [];
      for (const [count, total, data] of structure) {
        for (let i = 0; i < count; i++) blocks.push({total, data, words: []});
      }
      assert.equal(words.length, blocks.reduce((n, b) => n + b.total, 0), 'codeword count');
      let k = 0;
      for (let i = 0; i < Math.max(...blocks.map((b) => b.data)); i++) {
        for (const b of blocks)
          if (i < b.data) b.words.push(words[k++]);
      }
      const data = blocks.flatMap((b) => b.words.slice());
      const ecc = blocks[0].total - blocks[0].data;
      for (let i = 0; i < ecc; i++) {
        for (const b of blocks) b.words.push(words[k++]);
      }
      for (const [n, b] of blocks.entries())
        assert.deepEqual(syndromes(b.words, ecc), new Array(ecc).fill(0), `block ${n}`);

      // Mode 0100, the count, the bytes, a four-bit terminator (always whole here: byte mode
      // leaves the stream four bits short of a byte), then EC 11 EC 11 ...
      const countBits = version <= 9 ? 8 : 16;
      const bytes = utf8(text);
      const bits = data.flatMap((w) => Array.from({length: 8}, (_, i) => (w >> (7 - i)) & 1));
      const num = (from, len) => bits.slice(from, from + len).reduce((a, b) => a * 2 + b, 0);
      assert.equal(num(0, 4), 0b0100, 'byte mode');
      assert.equal(num(4, countBits), bytes.length, 'count');
      let pos = 4 + countBits;
      for (const [i, b] of bytes.entries()) assert.equal(num(pos + 8 * i, 8), b, `byte ${i}`);
      pos += 8 * bytes.length;
      assert.equal(num(pos, 4), 0, 'terminator');
      pos += 4;
      assert.equal(pos % 8, 0);
      const pads = data.slice(pos / 8);
      assert.deepEqual(pads, pads.map((_, i) => (i % 2 === 0 ? 0xec : 0x11)), 'padding');
    });
  }
});

describe('penalty score', () => {
  const fill = (size, fn) => {
    const m = new Uint8Array(size * size);
    for (let r = 0; r < size; r++) {
      for (let c = 0; c < size; c++) m[r * size + c] = fn(r, c) ? 1 : 0;
    }
    return m;
  };
  const checker = (r, c) => (r + c) % 2 === 0;
  const FINDER_RUN = [1, 0, 1, 1, 1, 0, 1, 0, 0, 0, 0];
  const withRow = (size, row, values) =>
      fill(size, (r, c) => (r === row ? values[c] === 1 : checker(r, c)));
  const withColumn = (size, col, values) =>
      fill(size, (r, c) => (c === col ? values[r] === 1 : checker(r, c)));

  // Hand-counted: runs (length - 2 each), 2x2 squares (3 each), finder-like runs (40 each) and the
  // dark-share term 10 * (ceil(|20 dark - 10 total| / total) - 1).
  const cases = [
    // 10 lines of 5 light: 10*3; 16 squares: 48; no dark: 10*(10-1).
    ['5x5 all light', fill(5, () => false), 5, 30 + 48 + 90],
    // 12 lines of 6: 12*4; 25 squares: 75; all dark: 90.
    ['6x6 all dark', fill(6, () => true), 6, 48 + 75 + 90],
    // Exactly half dark: ceil(0) - 1 = -1.
    ['4x4 checkerboard', fill(4, checker), 4, -10],
    // 61 of 121 dark either way: ceil(10/121) - 1 = 0.
    ['finder-like then light in a row', withRow(11, 5, FINDER_RUN), 11, 40],
    ['light then finder-like in a row', withRow(11, 5, [...FINDER_RUN].reverse()), 11, 40],
    ['finder-like in a column', withColumn(11, 4, FINDER_RUN), 11, 40],
    // The four light modules would lie outside the symbol: not counted.
    ['finder-like cut by the edge', withRow(10, 5, FINDER_RUN.slice(0, 10)), 10, -10],
  ];
  for (const [name, modules, size, want] of cases) {
    test(name, () => assert.equal(penaltyScore(modules, size), want));
  }
});

describe('renderQRCode', () => {
  // A canvas whose 2D context paints fillRect calls into an RGBA buffer sized at first use.
  function fakeCanvas() {
    const canvas = {
      width: 300,
      height: 150,
      style: {},
      contexts: 0,
      pixels: null,
      colours: new Set(),
      getContext(kind) {
        assert.equal(kind, '2d');
        canvas.contexts++;
        return ctx;
      },
    };
    const ctx = {
      fillStyle: '#000000',
      fillRect(x, y, w, h) {
        if (!canvas.pixels || canvas.pixels.length !== canvas.width * canvas.height * 4)
          canvas.pixels = new Uint8ClampedArray(canvas.width * canvas.height * 4);
        canvas.colours.add(ctx.fillStyle);
        const v = ctx.fillStyle === '#ffffff' ? 255 : ctx.fillStyle === '#000000' ? 0 : 128;
        for (let yy = y; yy < y + h; yy++) {
          for (let xx = x; xx < x + w; xx++) {
            const p = (yy * canvas.width + xx) * 4;
            canvas.pixels[p] = canvas.pixels[p + 1] = canvas.pixels[p + 2] = v;
            canvas.pixels[p + 3] = 255;
          }
        }
      },
    };
    return canvas;
  }

  const savedRatio = globalThis.devicePixelRatio;
  after(() => {
    globalThis.devicePixelRatio = savedRatio;
  });

  test('whole physical pixels per module, layout size divided by the pixel ratio', () => {
    const v10 = asciiText(200, 7);
    const cases = [
      // ratio, text, opts, version, physical side, layout side
      [1.25, v10, {}, 10, 325, '260px'],  // 65 modules * 5
      [1, 'a', {}, 1, 232, '232px'],      // 29 modules * round(8.28)
      [2, 'a', {size: 232}, 1, 464, '232px'],
      [1, 'a', {size: 10}, 1, 29, '29px'],  // never below one pixel per module
      [1, 'a', {quiet: 0, size: 42}, 1, 42, '42px'],
      [1, 'a', {quiet: -3}, 1, 232, '232px'],         // a nonsense quiet zone keeps the default
      [undefined, v10, {ecc: 'L'}, 9, 244, '244px'],  // v9-L: 61 modules * round(3.93)
    ];
    for (const [ratio, text, opts, version, side, layout] of cases) {
      globalThis.devicePixelRatio = ratio;
      const canvas = fakeCanvas();
      const res = renderQRCode(canvas, text, opts);
      const label = JSON.stringify([ratio, text.length, opts]);
      assert.deepEqual(res, {version, size: version * 4 + 17}, label);
      assert.equal(canvas.width, side, label);
      assert.equal(canvas.height, side, label);
      assert.equal(canvas.style.width, layout, label);
      assert.equal(canvas.style.height, layout, label);
    }
  });

  test('the drawn pixels are black on white and decode to the text', () => {
    globalThis.devicePixelRatio = 1.25;
    for (const [text, opts] of [
             [
               'join:' +
                   'f'.repeat(64),
               {}
             ],
             ['Привет, 世界', {ecc: 'H', size: 232}],
             [asciiText(700, 9), {ecc: 'L', quiet: 2}],
    ]) {
      const canvas = fakeCanvas();
      const res = renderQRCode(canvas, text, opts);
      assert.deepEqual([...canvas.colours].sort(), ['#000000', '#ffffff']);
      const got = jsQR(canvas.pixels, canvas.width, canvas.height);
      assert.ok(got, JSON.stringify(opts));
      assert.equal(got.data, text);
      assert.equal(got.version, res.version);
    }
  });

  test('no canvas or too long a text: null, and the canvas is left alone', () => {
    globalThis.devicePixelRatio = 1;
    assert.equal(renderQRCode(null, 'a'), null);
    assert.equal(renderQRCode({}, 'a'), null);
    const canvas = fakeCanvas();
    assert.equal(renderQRCode(canvas, 'x'.repeat(2332), {ecc: 'M'}), null);
    assert.equal(canvas.width, 300);
    assert.equal(canvas.height, 150);
    assert.equal(canvas.contexts, 0);
    assert.deepEqual(canvas.style, {});
    const blank = {width: 300, height: 150, style: {}, getContext: () => null};
    assert.equal(renderQRCode(blank, 'a'), null);
  });
});

describe('zbarimg', {skip: haveZbar ? false : 'zbarimg is not installed'}, () => {
  test('PNGs of many lengths at every level read back exactly', () => {
    const texts = [
      'a',
      'https://sync.example/v1/vaults/' +
          'c'.repeat(32),
      'Пароль: ёжик ' + asciiText(40, 11),
      asciiText(120, 12),
      asciiText(400, 13),
      asciiText(1000, 14),
    ];
    for (const level of LEVELS) {
      // Full version-23 symbols too, which jsQR cannot read.
      for (const text of [...texts, asciiText(byteCapacity(23, level), 23)]) {
        const code = encodeQR(text, level);
        if (!code) continue;
        assert.deepEqual(decodeWithZbar(code), Buffer.from(utf8(text)), `${level} ${text.length}`);
      }
    }
  });
});
