// Camera scanner: reads one QR code from the web view's camera and hands its text to the caller.
//
// At most one session for the whole page; starting another ends the previous one, and the
// navigation point ends it on every screen change (through app.js's stopScanner hook). The scanned
// text goes to onCode and nowhere else: it is never logged or kept. Failures reach onError as one
// of the codes in SCAN_ERRORS; the screens choose the words. The decoder (jsQR) is loaded by a
// script element the first time a scan starts and stays loaded for the life of the page.

import {hooks} from './app.js';

export const SCAN_ERRORS = Object.freeze({
  unsupported: 'unsupported',
  denied: 'denied',
  unavailable: 'unavailable',
  timeout: 'timeout',
});

export const SCAN_LIMITS = Object.freeze({
  maxFrameWidth: 560,
  decodeIntervalMs: 200,
  timeoutMs: 60000,
});

// The library's browser build (it defines a global jsQR), served from the front end's root whatever
// the page's own path.
export const DECODER_URL = new URL('../vendor/jsQR.js', import.meta.url).href;

const DENIED_NAMES = new Set(['NotAllowedError', 'PermissionDeniedError', 'SecurityError']);

// ---- Decoder ----

let decoder = null;
let decoderLoading = null;

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const doc = globalThis.document;
    if (!doc || typeof doc.createElement !== 'function') {
      reject(new Error('no document'));
      return;
    }
    const script = doc.createElement('script');
    script.onload = () => resolve();
    script.onerror = () => reject(new Error('decoder failed to load'));
    script.src = src;
    (doc.head || doc.body || doc.documentElement).appendChild(script);
  });
}

// A failed load is not remembered, so a later scan tries again.
async function loadDecoder() {
  if (decoder) return decoder;
  if (!decoderLoading) {
    decoderLoading = (async () => {
      if (typeof globalThis.jsQR !== 'function') await loadScript(DECODER_URL);
      if (typeof globalThis.jsQR !== 'function') throw new Error('decoder missing');
      decoder = globalThis.jsQR;
      return decoder;
    })();
    decoderLoading.catch(() => {}).finally(() => {
      decoderLoading = null;
    });
  }
  return decoderLoading;
}

// ---- Sessions ----

let current = null;

function requestFrame(fn) {
  if (typeof globalThis.requestAnimationFrame === 'function')
    return {raf: globalThis.requestAnimationFrame(fn)};
  return {timer: setTimeout(() => fn(Date.now()), 16)};
}

function cancelFrame(handle) {
  if (!handle) return;
  if (handle.raf !== undefined && typeof globalThis.cancelAnimationFrame === 'function')
    globalThis.cancelAnimationFrame(handle.raf);
  if (handle.timer !== undefined) clearTimeout(handle.timer);
}

function stopTracks(stream) {
  if (!stream) return;
  let tracks = [];
  try {
    tracks = stream.getTracks();
  } catch {
    return;
  }
  for (const track of tracks) {
    try {
      track.stop();
    } catch {
      // The camera may already be gone.
    }
  }
}

function hide(node) {
  try {
    node.hidden = true;
  } catch {
    // Nothing to hide.
  }
}

function endSession(s) {
  if (current === s) current = null;
  if (s.ended) return;
  s.ended = true;
  cancelFrame(s.frame);
  clearTimeout(s.timer);
  stopTracks(s.stream);
  s.stream = null;
  const video = s.video;
  if (video) {
    try {
      video.pause();
    } catch {
      // Already stopped.
    }
    try {
      video.srcObject = null;
    } catch {
      // Nothing attached.
    }
    try {
      video.removeAttribute('src');
    } catch {
      // Nothing attached.
    }
    hide(video);
  }
  if (s.canvas) hide(s.canvas);
}

// Ends the running session, if any. Safe to call at any time; never reports an error.
export function stopScan() {
  if (current) endSession(current);
}

function cameraRequest() {
  const media = globalThis.navigator && globalThis.navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function') return null;
  return (constraints) => media.getUserMedia(constraints);
}

// Starts a session on the video and canvas elements. onCode(text) is called once with the decoded
// text, after the camera is off; onError(code) once with a code of SCAN_ERRORS, after the session
// has ended. opts.timeoutMs, when positive, replaces the 60 s limit. The returned promise settles
// once the session runs or has failed; it never rejects on a camera failure.
export async function startScan(video, canvas, onCode, onError, opts = {}) {
  stopScan();
  const s =
      {video, canvas, stream: null, frame: null, timer: 0, lastDecode: -Infinity, ended: false};
  current = s;
  const live = () => current === s;
  const fail = (code) => {
    if (!live()) return;
    endSession(s);
    if (typeof onError === 'function') onError(code);
  };

  const getUserMedia = cameraRequest();
  if (!video || !canvas || typeof canvas.getContext !== 'function' || !getUserMedia) {
    fail(SCAN_ERRORS.unsupported);
    return;
  }
  let decode;
  try {
    decode = await loadDecoder();
  } catch {
    fail(SCAN_ERRORS.unsupported);
    return;
  }
  if (!live()) return;

  let stream;
  try {
    stream = await getUserMedia({video: {facingMode: {ideal: 'environment'}}, audio: false});
  } catch (err) {
    // Only the error's name decides; its message never reaches the screen.
    fail(err && DENIED_NAMES.has(err.name) ? SCAN_ERRORS.denied : SCAN_ERRORS.unavailable);
    return;
  }
  if (!live()) {
    // Stopped while the camera was opening: turn it straight off again.
    stopTracks(stream);
    return;
  }
  s.stream = stream;

  try {
    video.muted = true;
    video.playsInline = true;
    video.setAttribute('playsinline', '');
    video.srcObject = stream;
    video.hidden = false;
    await video.play();
  } catch {
    fail(SCAN_ERRORS.unavailable);
    return;
  }
  if (!live()) return;

  let ctx = null;
  try {
    ctx = canvas.getContext('2d', {willReadFrequently: true});
  } catch {
    ctx = null;
  }
  if (!ctx) {
    fail(SCAN_ERRORS.unavailable);
    return;
  }

  const limit = opts && typeof opts.timeoutMs === 'number' && opts.timeoutMs > 0 ?
      opts.timeoutMs :
      SCAN_LIMITS.timeoutMs;
  s.timer = setTimeout(() => fail(SCAN_ERRORS.timeout), limit);

  const tick = (stamp) => {
    if (!live()) return;
    s.frame = requestFrame(tick);
    const now = typeof stamp === 'number' ? stamp : Date.now();
    if (now - s.lastDecode < SCAN_LIMITS.decodeIntervalMs) return;
    const vw = video.videoWidth;
    const vh = video.videoHeight;
    if (!(vw > 0) || !(vh > 0)) return;
    s.lastDecode = now;
    const w = Math.min(SCAN_LIMITS.maxFrameWidth, vw);
    const h = Math.max(1, Math.round((vh * w) / vw));
    let frame;
    try {
      if (canvas.width !== w) canvas.width = w;
      if (canvas.height !== h) canvas.height = h;
      ctx.drawImage(video, 0, 0, w, h);
      frame = ctx.getImageData(0, 0, w, h);
    } catch {
      return;
    }
    let result = null;
    try {
      result = decode(frame.data, w, h);
    } catch {
      result = null;
    }
    if (!result || typeof result.data !== 'string' || result.data === '') return;
    // The camera goes off before the text leaves.
    endSession(s);
    if (typeof onCode === 'function') onCode(result.data);
  };
  s.frame = requestFrame(tick);
}

hooks.stopScanner = stopScan;
