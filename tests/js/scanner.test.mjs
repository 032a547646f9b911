// The camera scanner of frontend/core/scanner.js, driven through a fake camera, fake video and
// canvas elements and hand-stepped animation frames; decoding is real jsQR on frames that hold a
// code drawn by frontend/core/qr.js.
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';
import {afterEach, beforeEach, describe, mock, test} from 'node:test';

const app = await import('../../frontend/core/app.js');
const {startScan, stopScan, SCAN_LIMITS, DECODER_URL} =
    await import('../../frontend/core/scanner.js');
const {encodeQR} = await import('../../frontend/core/qr.js');
const realJsQR = createRequire(import.meta.url)('jsqr');

const settle = () => new Promise((resolve) => setImmediate(resolve));

// ---- Fake page ----

const page = {
  scripts: [],
  loadMode: 'ok',  // 'ok' | 'error' | 'not-function'
  decodeCalls: [],
  decodeImpl: realJsQR,
  frames: [],
};

function jsQRStandIn(data, w, h) {
  page.decodeCalls.push([w, h]);
  return page.decodeImpl(data, w, h);
}

const fakeDocument = {
  head: {
    appendChild(script) {
      page.scripts.push(script.src);
      queueMicrotask(() => {
        if (page.loadMode === 'error') {
          script.onerror();
          return;
        }
        globalThis.jsQR = page.loadMode === 'ok' ? jsQRStandIn : {};
        script.onload();
      });
    },
  },
  createElement(tag) {
    assert.equal(tag, 'script');
    return {};
  },
  getElementById: () => null,
  querySelectorAll: () => [],
};

function setNavigator(value) {
  Object.defineProperty(globalThis, 'navigator', {value, configurable: true, writable: true});
}

// A camera whose getUserMedia answers with a stream or fails with the given error.
function fakeCamera(failure) {
  const cam = {
    requests: [],
    streams: [],
    getUserMedia: async (constraints) => {
      cam.requests.push(constraints);
      if (failure !== undefined) throw failure;
      const track = {stopped: false, stop() { track.stopped = true; }};
      const stream = {getTracks: () => [track], track};
      cam.streams.push(stream);
      return stream;
    },
  };
  setNavigator({mediaDevices: cam});
  return cam;
}

// Grey-level picture in RGBA with a code drawn in its middle.
function pictureWithCode(text, width, height, scale) {
  const data = new Uint8ClampedArray(width * height * 4).fill(255);
  if (text !== null) {
    const code = encodeQR(text, 'M');
    const left = Math.floor((width - code.size * scale) / 2);
    const top = Math.floor((height - code.size * scale) / 2);
    for (let r = 0; r < code.size * scale; r++) {
      for (let c = 0; c < code.size * scale; c++) {
        if (!code.modules[Math.floor(r / scale) * code.size + Math.floor(c / scale)]) continue;
        const p = ((top + r) * width + left + c) * 4;
        data[p] = data[p + 1] = data[p + 2] = 0;
      }
    }
  }
  return {data, width, height};
}

function fakeVideo(picture, opts = {}) {
  const attrs = {};
  return {
    hidden: true,
    muted: false,
    playsInline: false,
    srcObject: null,
    paused: true,
    videoWidth: picture ? picture.width : 0,
    videoHeight: picture ? picture.height : 0,
    picture,
    attrs,
    async play() {
      if (opts.playFails) throw Object.assign(new Error('play'), {name: 'NotAllowedError'});
      this.paused = false;
    },
    pause() { this.paused = true; },
    setAttribute(k, v) { attrs[k] = v; },
    removeAttribute(k) { delete attrs[k]; },
  };
}

// Nearest-neighbour scaling of the video's picture into the canvas, as drawImage would.
function fakeCanvas(opts = {}) {
  const canvas = {
    hidden: true,
    width: 300,
    height: 150,
    contextArgs: null,
    getContext(kind, args) {
      if (opts.contextThrows) throw new Error('context');
      canvas.contextArgs = [kind, args];
      return opts.noContext ? null : ctx;
    },
  };
  let buf = null;
  const ctx = {
    drawImage(video, x, y, w, h) {
      const src = video.picture;
      buf = new Uint8ClampedArray(w * h * 4);
      for (let r = 0; r < h; r++) {
        for (let c = 0; c < w; c++) {
          const sr = Math.floor((r * src.height) / h);
          const sc = Math.floor((c * src.width) / w);
          buf.set(
              src.data.subarray((sr * src.width + sc) * 4, (sr * src.width + sc) * 4 + 4),
              (r * w + c) * 4);
        }
      }
    },
    getImageData(x, y, w, h) {
      if (opts.readFails) throw new Error('tainted');
      return {data: buf, width: w, height: h};
    },
  };
  return canvas;
}

// Runs the pending animation-frame callbacks once with the given time stamp.
function frame(stamp) {
  const due = page.frames;
  page.frames = [];
  for (const {fn} of due) fn(stamp);
}

function recorder(cam, video, canvas) {
  const rec = {codes: [], errors: [], stateAtCall: []};
  const snapshot = () => ({
    tracksStopped: cam ? cam.streams.every((s) => s.track.stopped) : true,
    paused: video ? video.paused : true,
    srcObject: video ? video.srcObject : null,
    videoHidden: video ? video.hidden : true,
    canvasHidden: canvas ? canvas.hidden : true,
  });
  rec.onCode = (text) => {
    rec.codes.push(text);
    rec.stateAtCall.push(snapshot());
  };
  rec.onError = (code) => {
    rec.errors.push(code);
    rec.stateAtCall.push(snapshot());
  };
  return rec;
}

const ENDED = {
  tracksStopped: true,
  paused: true,
  srcObject: null,
  videoHidden: true,
  canvasHidden: true
};

let nextFrameId = 1;
beforeEach(() => {
  globalThis.document = fakeDocument;
  page.frames = [];
  page.decodeCalls = [];
  page.decodeImpl = realJsQR;
  globalThis.requestAnimationFrame = (fn) => {
    const id = nextFrameId++;
    page.frames.push({id, fn});
    return id;
  };
  globalThis.cancelAnimationFrame = (id) => {
    page.frames = page.frames.filter((f) => f.id !== id);
  };
});

afterEach(() => {
  stopScan();
  delete globalThis.document;
  delete globalThis.requestAnimationFrame;
  delete globalThis.cancelAnimationFrame;
  setNavigator(undefined);
});

// ---- Tests (the decoder loads once per page, so the loading cases run first) ----

describe('decoder loading', () => {
  test(
      'a failed load or a missing function is "unsupported"; a later scan loads it once',
      async () => {
        delete globalThis.jsQR;
        for (const mode of ['error', 'not-function']) {
          page.loadMode = mode;
          const cam = fakeCamera();
          const rec = recorder(cam);
          await startScan(fakeVideo(null), fakeCanvas(), rec.onCode, rec.onError);
          assert.deepEqual(rec.errors, ['unsupported'], mode);
          assert.equal(cam.requests.length, 0, `${mode}: the camera is not asked`);
          delete globalThis.jsQR;
        }
        assert.deepEqual(page.scripts, [DECODER_URL, DECODER_URL]);

        page.loadMode = 'ok';
        for (let i = 0; i < 2; i++) {
          const cam = fakeCamera();
          await startScan(fakeVideo(null), fakeCanvas(), () => {}, () => {});
          assert.equal(cam.requests.length, 1);
        }
        assert.equal(page.scripts.length, 3, 'loaded once after the failures');
      });
});

describe('failures', () => {
  test('missing elements or camera capture: "unsupported"', async () => {
    const cases = [
      ['no video', null, fakeCanvas(), {mediaDevices: {getUserMedia: async () => ({})}}],
      ['no canvas', fakeVideo(null), null, {mediaDevices: {getUserMedia: async () => ({})}}],
      [
        'canvas without getContext', fakeVideo(null), {},
        {mediaDevices: {getUserMedia: async () => ({})}}
      ],
      ['no mediaDevices', fakeVideo(null), fakeCanvas(), {}],
      ['no getUserMedia', fakeVideo(null), fakeCanvas(), {mediaDevices: {}}],
      ['no navigator', fakeVideo(null), fakeCanvas(), undefined],
    ];
    for (const [name, video, canvas, nav] of cases) {
      setNavigator(nav);
      const rec = recorder(null, video, canvas);
      await startScan(video, canvas, rec.onCode, rec.onError);
      assert.deepEqual(rec.errors, ['unsupported'], name);
      assert.deepEqual(rec.codes, [], name);
    }
  });

  test('a refused camera maps by the error name alone', async () => {
    const named = (name) => Object.assign(new Error('details the screen must not see'), {name});
    const cases = [
      [named('NotAllowedError'), 'denied'],
      [named('PermissionDeniedError'), 'denied'],
      [named('SecurityError'), 'denied'],
      [named('NotFoundError'), 'unavailable'],
      [named('NotReadableError'), 'unavailable'],
      [named('OverconstrainedError'), 'unavailable'],
      [named('AbortError'), 'unavailable'],
      ['NotAllowedError', 'unavailable'],  // a bare string has no name
      [null, 'unavailable'],
    ];
    for (const [failure, want] of cases) {
      const cam = fakeCamera(failure);
      const video = fakeVideo(null);
      const rec = recorder(cam, video);
      await startScan(video, fakeCanvas(), rec.onCode, rec.onError);
      assert.deepEqual(rec.errors, [want], String(failure && failure.name));
      assert.deepEqual(cam.requests, [{video: {facingMode: {ideal: 'environment'}}, audio: false}]);
      await settle();
      frame(1e6);
      assert.deepEqual(rec.errors, [want], 'reported once');
    }
  });

  test(
      'a stream that will not play or a canvas without a context: "unavailable", camera off',
      async () => {
        const cases = [
          ['play fails', {playFails: true}, {}],
          ['no 2D context', {}, {noContext: true}],
          ['getContext throws', {}, {contextThrows: true}],
        ];
        for (const [name, videoOpts, canvasOpts] of cases) {
          const cam = fakeCamera();
          const video = fakeVideo(pictureWithCode(null, 64, 48, 1), videoOpts);
          const canvas = fakeCanvas(canvasOpts);
          const rec = recorder(cam, video, canvas);
          await startScan(video, canvas, rec.onCode, rec.onError);
          assert.deepEqual(rec.errors, ['unavailable'], name);
          assert.deepEqual(rec.stateAtCall, [ENDED], name);
          assert.deepEqual(page.frames, [], `${name}: no frame loop`);
        }
      });

  test('no code in view ends with "timeout" at the limit', async (t) => {
    t.mock.timers.enable({apis: ['setTimeout']});
    const cases = [
      [{}, SCAN_LIMITS.timeoutMs],
      [{timeoutMs: 5000}, 5000],
      [{timeoutMs: 0}, SCAN_LIMITS.timeoutMs],
      [{timeoutMs: -1}, SCAN_LIMITS.timeoutMs],
      [{timeoutMs: '5000'}, SCAN_LIMITS.timeoutMs],
      [null, SCAN_LIMITS.timeoutMs],
    ];
    assert.equal(SCAN_LIMITS.timeoutMs, 60000);
    for (const [opts, limit] of cases) {
      const cam = fakeCamera();
      const video = fakeVideo(pictureWithCode(null, 640, 480, 1));
      const canvas = fakeCanvas();
      const rec = recorder(cam, video, canvas);
      await startScan(video, canvas, rec.onCode, rec.onError, opts);
      frame(0);
      t.mock.timers.tick(limit - 1);
      assert.deepEqual(rec.errors, [], JSON.stringify(opts));
      t.mock.timers.tick(1);
      assert.deepEqual(rec.errors, ['timeout'], JSON.stringify(opts));
      assert.deepEqual(rec.stateAtCall, [ENDED]);
      assert.deepEqual(page.frames, []);
    }
  });
});

describe('scanning', () => {
  test('a code in view: camera off first, then the text once', async () => {
    const text = 'join:' +
        'ab'.repeat(32);
    const cam = fakeCamera();
    const video = fakeVideo(pictureWithCode(text, 1120, 630, 8));
    const canvas = fakeCanvas();
    const rec = recorder(cam, video, canvas);
    await startScan(video, canvas, rec.onCode, rec.onError);
    assert.equal(video.hidden, false);
    assert.equal(video.muted, true);
    assert.equal(video.srcObject, cam.streams[0]);
    assert.equal(video.attrs.playsinline, '');
    assert.deepEqual(canvas.contextArgs, ['2d', {willReadFrequently: true}]);

    frame(1000);
    assert.deepEqual(rec.codes, [text]);
    assert.deepEqual(rec.stateAtCall, [ENDED]);
    assert.deepEqual(page.decodeCalls, [[560, 315]], 'frame scaled to 560 px wide');
    assert.deepEqual([canvas.width, canvas.height], [560, 315]);
    assert.deepEqual(page.frames, [], 'the loop has stopped');
    stopScan();
    stopScan();
    assert.deepEqual(rec.errors, []);
    assert.deepEqual(rec.codes, [text]);
  });

  test('decodes at most every 200 ms and only once the video has a size', async () => {
    const cam = fakeCamera();
    const video = fakeVideo(pictureWithCode(null, 300, 100, 1));
    video.videoWidth = 0;
    const canvas = fakeCanvas();
    const rec = recorder(cam, video, canvas);
    await startScan(video, canvas, rec.onCode, rec.onError);
    frame(0);
    assert.equal(page.decodeCalls.length, 0, 'no size yet');
    video.videoWidth = 300;
    for (const stamp of [10, 100, 209, 210, 300, 409, 410]) frame(stamp);
    // 10 decodes, 210 is the next due, then 410; a narrow frame keeps its width.
    assert.deepEqual(page.decodeCalls, [[300, 100], [300, 100], [300, 100]]);
    assert.deepEqual(rec.errors, []);
    assert.equal(cam.streams[0].track.stopped, false, 'still scanning');
  });

  test('a failed read, a throwing decoder or an empty result keeps scanning', async () => {
    const text = 'still here';
    const picture = pictureWithCode(text, 400, 300, 6);
    const cam = fakeCamera();
    const video = fakeVideo(picture);
    const canvas = fakeCanvas({readFails: true});
    const rec = recorder(cam, video, canvas);
    await startScan(video, canvas, rec.onCode, rec.onError);
    frame(0);
    assert.equal(page.decodeCalls.length, 0);
    assert.deepEqual(page.frames.length, 1, 'next frame requested');

    const answers = [
      () => {
        throw new Error('decoder bug');
      },
      () => ({data: ''}),
      () => ({}),
      () => null,
    ];
    const cam2 = fakeCamera();
    const video2 = fakeVideo(picture);
    const canvas2 = fakeCanvas();
    const rec2 = recorder(cam2, video2, canvas2);
    await startScan(video2, canvas2, rec2.onCode, rec2.onError);
    assert.equal(cam.streams[0].track.stopped, true, 'the first session ended');
    let stamp = 0;
    for (const answer of answers) {
      page.decodeImpl = answer;
      frame((stamp += 200));
    }
    assert.equal(page.decodeCalls.length, answers.length);
    assert.deepEqual([rec2.codes, rec2.errors], [[], []]);
    page.decodeImpl = realJsQR;
    frame((stamp += 200));
    assert.deepEqual(rec2.codes, [text]);
    assert.deepEqual([rec.codes, rec.errors], [[], []], 'the replaced session stays silent');
  });

  test(
      'stopping while the camera opens turns it off when it arrives and reports nothing',
      async () => {
        let release;
        const gate = new Promise((resolve) => {
          release = resolve;
        });
        const track = {stopped: false, stop() { track.stopped = true; }};
        setNavigator({
          mediaDevices: {
            getUserMedia: async () => {
              await gate;
              return {getTracks: () => [track]};
            },
          },
        });
        const video = fakeVideo(pictureWithCode('x', 100, 100, 3));
        const rec = recorder(null, video);
        const running = startScan(video, fakeCanvas(), rec.onCode, rec.onError);
        await settle();
        stopScan();
        release();
        await running;
        assert.equal(track.stopped, true);
        assert.equal(video.srcObject, null);
        assert.deepEqual(page.frames, []);
        assert.deepEqual([rec.codes, rec.errors], [[], []]);
      });

  test('every screen change ends the session', async () => {
    assert.equal(app.hooks.stopScanner, stopScan);
    const cam = fakeCamera();
    const video = fakeVideo(pictureWithCode(null, 64, 64, 1));
    const canvas = fakeCanvas();
    const rec = recorder(cam, video, canvas);
    await startScan(video, canvas, rec.onCode, rec.onError);
    app.show(app.currentScreen === 'screen-a' ? 'screen-b' : 'screen-a');
    assert.equal(cam.streams[0].track.stopped, true);
    assert.equal(video.hidden, true);
    assert.deepEqual(page.frames, []);
    assert.deepEqual([rec.codes, rec.errors], [[], []]);
  });
});
