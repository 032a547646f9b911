// The page's one camera session and its doors: each place that can scan a QR code (the join and
// recovery screens, the two vault hand-over starts, the record form's seed field, the main
// window's scan button) is a door with its own view, and the decoded text goes where its door
// says. The back end classifies a text (connect_code_kind), so the page keeps no second parser of
// the code formats.
//
// Loaded in both windows (auth.js imports it); it claims app.js's scanner hooks. Single script
// thread. A decoded text is handed on once and never kept here; every screen change, stop button
// and decoded text ends the camera.

import {$, errText, hooks, invoke, onClick, runHookIn, setHidden, show, toast} from './app.js';
import {t} from './i18n.js';

// ---- Doors ----

// view/video/canvas/status: element ids; btn: the start button; hint: the hint under it; field: the
// input a door fills itself; host: where the shared hand-over block is moved; kind: where a
// decoded text goes ("join", "field", "transfer", "totp", "list").
export const SCAN_PANELS = Object.freeze({
  'screen-join': {
    btn: 'join-scan-btn',
    hint: 'join-scan-hint',
    view: 'join-scan-view',
    video: 'join-scan-video',
    canvas: 'join-scan-canvas',
    status: 'join-scan-status',
    kind: 'join',
  },
  'screen-recovery': {
    btn: 'recovery-scan-btn',
    hint: 'recovery-scan-hint',
    view: 'recovery-scan-view',
    video: 'recovery-scan-video',
    canvas: 'recovery-scan-canvas',
    status: 'recovery-scan-status',
    field: 'recovery-code',
    kind: 'field',
  },
  'screen-transfer': {
    btn: 'xfer-pair-scan',
    view: 'vault-scan-view',
    video: 'vault-scan-video',
    canvas: 'vault-scan-canvas',
    status: 'vault-scan-status',
    host: 'xfer-scan-host',
    kind: 'transfer',
  },
  'sync-vault': {
    btn: 'vault-accept',
    view: 'vault-scan-view',
    video: 'vault-scan-video',
    canvas: 'vault-scan-canvas',
    status: 'vault-scan-status',
    host: 'vault-scan-host',
    detached: true,
    kind: 'transfer',
  },
  'screen-edit': {
    view: 'totp-scan-view',
    video: 'totp-scan-video',
    canvas: 'totp-scan-canvas',
    status: 'totp-scan-status',
    kind: 'totp',
  },
  'screen-list': {
    btn: 'list-scan-btn',
    view: 'list-scan-view',
    video: 'list-scan-video',
    canvas: 'list-scan-canvas',
    status: 'list-scan-status',
    modal: true,
    kind: 'list',
  },
});

export const SCAN_ERROR_KEYS = Object.freeze({
  denied: 'auth.join.scan_denied',
  unavailable: 'auth.join.scan_unavailable',
  unsupported: 'auth.join.scan_unavailable',
  timeout: 'auth.join.scan_timeout',
});

export function scanErrorKey(code) {
  return Object.hasOwn(SCAN_ERROR_KEYS, code) ? SCAN_ERROR_KEYS[code] :
                                                'auth.join.scan_unavailable';
}

// Filled by the screens that own what a door hands on: the nearby-device features (the hand-over
// and pairing starts, leaving the join screen's hand-over panel) and the join screen.
export const doorHooks = {
  vaultTakeFromScan: null,    // (text) the hand-over starts as the taking side
  pairingSendFromScan: null,  // (text) pair with the device that shows the code
  vaultStart: null,           // (command) the hand-over starts without a camera
  leaveJoinScreen: null,      // stop the join screen's hand-over session and clear its panel
  connectCode: null,          // (text) the join door's target
};

export function cameraSupported() {
  const media = globalThis.navigator && globalThis.navigator.mediaDevices;
  return !!(media && typeof media.getUserMedia === 'function');
}

// ---- Page state ----

let scanMod = null;
let scanStarting = false;
let loadScanner = () => import('./scanner.js');
let pendingTotp = null;  // the record form's fill for the next seed scan
const boundVideos = new Set();

// For tests: a fresh page with the given module loader.
export function resetDoors(loader = () => import('./scanner.js')) {
  scanMod = null;
  scanStarting = false;
  loadScanner = loader;
  pendingTotp = null;
  boundVideos.clear();
}

export function scanStartingNow() { return scanStarting; }

export function setScannerLoader(loader) { loadScanner = loader; }

function setDisabled(id, disabled) {
  const node = id ? $(id) : null;
  if (node) node.disabled = !!disabled;
}

// ---- Status lines and the floating window ----

export function setScanStatusText(id, text) {
  const node = $(id);
  if (!node) return;
  node.textContent = text ? String(text) : '';
  node.hidden = !text;
}

export function setScanStatus(id, key) { setScanStatusText(id, key ? t(key) : ''); }

export function scanNotice(text) {
  setHidden('scan-modal', false);
  setHidden('list-scan-view', true);
  setScanStatusText('list-scan-status', text);
}

// The join code from another device carries the vault key as "secret_key"; the recovery door
// wants only that. Other doors take the whole text.
export function scanValue(door, text) {
  const s = String(text ?? '');
  if (door !== 'screen-recovery') return s;
  const obj = objectIn(s);
  return obj && typeof obj.secret_key === 'string' ? obj.secret_key : s;
}

// The JSON object from the first "{" to the last "}" of a text, or null.
export function objectIn(text) {
  const s = String(text ?? '');
  const open = s.indexOf('{');
  const close = s.lastIndexOf('}');
  if (open < 0 || close <= open) return null;
  try {
    const v = JSON.parse(s.slice(open, close + 1));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

// ---- One session ----

export function scanReset() {
  if (scanMod && typeof scanMod.stopScan === 'function') scanMod.stopScan();
  scanStarting = false;
  for (const door of Object.values(SCAN_PANELS)) {
    setHidden(door.view, true);
    setDisabled(door.btn, false);
    setScanStatusText(door.status, '');
  }
  setHidden('scan-modal', true);
}

export function scanFail(door, key) {
  scanReset();
  const panel = SCAN_PANELS[door];
  if (!panel) return;
  if (panel.modal)
    scanNotice(t(key));
  else
    setScanStatus(panel.status, key);
}

// The shared hand-over block serves two doors and travels to the one that starts.
export function mountScanView(hostId) {
  if (!hostId) return;
  const block = $('vault-scan-block');
  const host = $(hostId);
  if (block && host && block.parentElement !== host && typeof host.append === 'function')
    host.append(block);
}

function bindLive(video) {
  if (!video || boundVideos.has(video)) return;
  boundVideos.add(video);
  const live = () => video.classList.add('is-live');
  video.addEventListener('playing', live);
  video.addEventListener('loadeddata', live);
}

function isCurrent(door) {
  const doc = globalThis.document;
  const screen = doc ? doc.getElementById(door) : null;
  return !!screen && !screen.hidden;
}

export async function startScan(door) {
  const panel = Object.hasOwn(SCAN_PANELS, door) ? SCAN_PANELS[door] : null;
  if (!panel || scanStarting) return;
  scanStarting = true;
  setDisabled(panel.btn, true);
  setScanStatusText(panel.status, '');
  try {
    if (!scanMod) {
      scanMod = await loadScanner();
      // scanner.js claims the navigation hook when it loads; the doors also hide their views.
      hooks.stopScanner = scanReset;
    }
  } catch {
    scanStarting = false;
    setDisabled(panel.btn, false);
    scanFail(door, 'auth.join.scan_unavailable');
    return;
  }
  if (!panel.modal && !panel.detached && !isCurrent(door)) {
    scanStarting = false;
    setDisabled(panel.btn, false);
    return;
  }
  try {
    mountScanView(panel.host);
    if (panel.modal) setHidden('scan-modal', false);
    const video = $(panel.video);
    if (video) {
      video.classList.remove('is-live');
      bindLive(video);
    }
    setHidden(panel.view, false);
    await runPanelScanner(door);
  } catch {
    scanFail(door, 'auth.join.scan_unavailable');
  } finally {
    scanStarting = false;
  }
}

export async function runPanelScanner(door) {
  const panel = SCAN_PANELS[door];
  await scanMod.startScan(
      $(panel.video), $(panel.canvas), (text) => onDecoded(door, text),
      (code) => scanFail(door, scanErrorKey(code)));
}

function onDecoded(door, text) {
  const panel = SCAN_PANELS[door];
  if (panel.kind === 'field') {
    const field = $(panel.field);
    if (field) field.value = scanValue(door, text);
    scanReset();
    toast(t('auth.join.scan_ok'));
    if (field && typeof field.focus === 'function') field.focus();
    return;
  }
  scanReset();
  if (panel.kind === 'join')
    runHookIn(doorHooks, 'connectCode', text);
  else if (panel.kind === 'totp')
    totpFillFromScan(text);
  else if (panel.kind === 'list')
    handleListScan(text).catch(() => {});
  else
    transferCodeFromScan(text).catch(() => {});
}

// ---- Where the texts go ----

export async function codeKind(text) {
  try {
    const kind = await invoke('connect_code_kind', {qr: text});
    return typeof kind === 'string' ? kind : '';
  } catch {
    // An unclassified text never starts a transfer.
    return '';
  }
}

export async function transferCodeFromScan(text) {
  if ((await codeKind(text)) === 'pair') return pairingSendFromScan(text);
  runHookIn(doorHooks, 'vaultTakeFromScan', text);
  return undefined;
}

export function pairingSendFromScan(text) { runHookIn(doorHooks, 'pairingSendFromScan', text); }

// What the nearby-device screens may plug in as pairingSendFromScan: the pairing event's own
// toast belongs to them, so success shows nothing here. The text is never kept.
export async function sendPairingCode(text) {
  try {
    await invoke('transport_pair_with_qr', {qr: text});
  } catch (err) {
    toast(errText(err));
  }
}

const nearbyReady = (name) => typeof doorHooks[name] === 'function';

// The record form's row hands its own fill (value, label, type and redraw) for one scan.
export function scanTotp(fill) {
  pendingTotp = typeof fill === 'function' ? fill : null;
  return startScan('screen-edit');
}

export function totpFillFromScan(text) {
  const fill = pendingTotp;
  pendingTotp = null;
  if (fill) return fill(text);
  return undefined;
}

const OTPAUTH = /^otpauth:\/\//i;

// A bare base32 text is never taken for a seed here: it may be the vault's own secret key.
export async function handleListScan(raw) {
  const text = String(raw ?? '').trim();
  if (OTPAUTH.test(text)) {
    try {
      const dto = await invoke('totp_import', {uri: text});
      const items = await invoke('list');
      const hit =
          (Array.isArray(items) ? items : [])
              .find(
                  (it) => Array.isArray(it && it.fields) &&
                      it.fields.some((f) => f && f.type === 'totp' && f.value === dto.value));
      if (hit) {
        if (typeof hooks.openDetail === 'function') await hooks.openDetail(hit.id);
        return;
      }
      const title = dto && dto.title ? dto.title : t('kind.totp');
      if (typeof hooks.openAdd === 'function')
        await hooks.openAdd('totp', {title, secret: dto.value});
    } catch (err) {
      scanNotice(errText(err));
    }
    return;
  }
  // A hand-over or pairing code is only named while the nearby-device screens are not there to
  // take it.
  const kind = await codeKind(text);
  if (kind === 'vault') {
    if (!nearbyReady('vaultTakeFromScan')) {
      scanNotice(t('scan.vault_code'));
      return;
    }
    show('screen-transfer');
    runHookIn(doorHooks, 'vaultTakeFromScan', text);
  } else if (kind === 'join') {
    scanNotice(t('list.scan_join_refused'));
  } else if (kind === 'pair') {
    if (!nearbyReady('pairingSendFromScan')) {
      scanNotice(t('auth.join.pair_needs_vault'));
      return;
    }
    show('screen-transfer');
    pairingSendFromScan(text);
  } else {
    scanNotice(t('list.scan_unknown'));
  }
}

// ---- Wiring ----

const STOPS = [
  'join-scan-stop', 'recovery-scan-stop', 'vault-scan-stop', 'totp-scan-stop', 'list-scan-stop',
  'list-scan-close'
];

// Start buttons and hints are hidden in the markup and shown only where the camera can be used.
export function bindDoors() {
  const supported = cameraSupported();
  for (const panel of Object.values(SCAN_PANELS)) {
    if (panel.btn && panel.btn !== 'vault-accept') setHidden(panel.btn, !supported);
    if (panel.hint) setHidden(panel.hint, !supported);
  }
  onClick('join-scan-btn', () => startScan('screen-join'));
  onClick('recovery-scan-btn', () => startScan('screen-recovery'));
  onClick('xfer-pair-scan', () => startScan('screen-transfer'));
  onClick('list-scan-btn', () => startScan('screen-list'));
  onClick('vault-accept', () => {
    if (cameraSupported())
      startScan('sync-vault');
    else
      runHookIn(doorHooks, 'vaultStart', 'vault_receive_start');
  });
  for (const id of STOPS) onClick(id, scanReset);
}

hooks.stopScanner = scanReset;
hooks.openScanner = () => startScan('screen-list');
hooks.scanTotp = scanTotp;
