// The core module of both windows: the bridge to the back end (invoke), the return to the
// sign-in screens when the vault session is gone, the window role and the choice of the first
// screen, the single navigation point show, the toast, the single copy point copyText, the back
// end's events and the local-storage keys.
//
// It talks to the shell only through window.velmora (call, on, setTitle, minimise, quit,
// clipboardWrite). The screens import it and plug into the hooks below instead of editing show; it
// imports no screen. Importing it starts nothing: boot.js is the page's entry script.

import {applyI18n, getLang, setLang, t, translateError} from './i18n.js';

// ---- Commands ----

// Argument keys of each command, in the method's positional order. A command missing here is called
// with no arguments.
export const ARG_ORDER = {
  enter_main: [],
  enter_auth: [],
  exists: [],
  load: [],
  init_two_factor: ['password'],
  unlock: ['password'],
  unlock_with_secret_key: ['password', 'secretKey'],
  unlock_recovery: ['code'],
  reset_password: ['new'],
  lock: [],
  reset_vault: [],
  app_version: [],
  vault_path: [],
  list: [],
  search: ['q'],
  get_item: ['id'],
  default_fields: ['kind'],
  add_item: ['kind', 'title', 'fields'],
  update_item: ['id', 'kind', 'title', 'fields'],
  delete_item: ['id'],
  set_favorite: ['id', 'favorite'],
  set_organization: ['id', 'category', 'tags'],
  list_memory: [],
  add_memory: ['type', 'title', 'content'],
  secret_key_status: [],
  reveal_secret_key: [],
  biometric_available: [],
  biometric_enabled: [],
  biometric_enable: [],
  biometric_disable: [],
  biometric_auth: ['reason'],
  biometric_unlock: [],
  biometric_cancel: [],
  usage_map: [],
  usage_touch: ['id'],
  gen_password: ['opts'],
  totp_code: ['secret'],
  totp_import: ['uri'],
  totp_period: ['secret'],
  clip_copy: ['text'],
  clip_copy_secret: ['text', 'autoClear'],
  clip_refresh_secret: ['text', 'autoClear'],
  clip_history: [],
  clip_pick: ['id'],
  clip_clear_history: [],
  clip_send_to_peer: ['id', 'peerID'],
  clip_send_current_to_peer: ['peerID'],
  sync_configure: ['serverURL'],
  sync_now: [],
  sync_status: [],
  sync_clear: [],
  join_qr_payload: [],
  join_vault: ['req'],
  join_vault_from_qr: ['qr', 'password'],
  connect_code_kind: ['qr'],
  migrate_to_unified: ['password'],
  share_item_hours: ['id', 'server', 'ttl_hours'],
  receive_share: ['capability'],
  share_delete: ['server', 'shareVaultID', 'itemID'],
  share_list: [],
  check_for_updates: [],
  open_external_url: ['url'],
  transport_start: [],
  transport_status: [],
  transport_peers: [],
  device_name: [],
  set_device_name: ['name'],
  transport_pick_and_send_with_pin: ['peerID', 'pin', 'uploaded'],
  transport_pick_files: [],
  transport_guest_start: [],
  transport_guest_stop: [],
  transport_guest_state: [],
  transport_send_path: ['peerID', 'path'],
  transport_send_clip: ['peerID', 'text'],
  transport_approve_incoming: ['token', 'accept'],
  transport_saved_devices: [],
  transport_saved_reset: [],
  transport_saved_remove: ['peerID'],
  transport_saved_grant: ['peerID', 'on'],
  transport_saved_grant_extend: ['peerID'],
  transport_pairing_start: [],
  transport_pairing_state: [],
  transport_pairing_stop: [],
  transport_send_path_to_saved: ['peerID', 'path'],
  transport_pair_with_qr: ['qr'],
  transport_pair_with_code: ['peerID', 'code'],
  transport_open_file: ['path'],
  transport_reveal_file: ['path'],
  vault_give_start: [],
  vault_receive_start: [],
  vault_take_start: ['qr'],
  vault_stop: [],
  vault_state: [],
  vault_approve: ['token', 'accept'],
  vault_password: ['token', 'password', 'accept'],
  backup_save: [],
  backup_peek: ['uploaded'],
  backup_apply: [],
  backup_cancel: [],
  gateway_start: [],
  gateway_stop: [],
  gateway_status: [],
  gateway_threat_status: [],
  gateway_threat_update: [],
  gateway_token: [],
  gateway_findings: ['limit'],
  gateway_providers: [],
  gateway_set_provider: ['p'],
  gateway_set_provider_key: ['name', 'key'],
  gateway_set_provider_auth_style: ['name', 'style'],
  gateway_save_provider: ['p', 'style', 'key'],
  gateway_delete_provider: ['name'],
  gateway_profiles: [],
  gateway_active_profile: [],
  gateway_set_profile: ['name'],
  gateway_read_profile: ['name'],
  gateway_write_profile: ['name', 'p'],
  gateway_audit_log: ['limit'],
  gateway_pair: ['browser', 'extensionID'],
  gateway_settings: [],
  gateway_set_settings: ['s'],
  module_status: [],
  module_stop: [],
  init: ['password'],
  error_log_info: [],
  reveal_error_log: [],
  transport_pick_and_send: ['peerID'],
  transport_pick_and_send_to_saved: ['peerID'],
};

// Method names holding acronyms, which the PascalCase rule would spell wrongly.
export const METHOD_OVERRIDES = {
  join_vault_from_qr: 'main.App.JoinVaultFromQR',
  join_qr_payload: 'main.App.JoinQRPayload',
  transport_pair_with_qr: 'main.App.TransportPairWithQR',
  open_external_url: 'main.App.OpenExternalURL',
};

// Commands whose failure never starts a session recovery: they are the sign-in path itself, or work
// without an open vault.
export const NO_RECOVER = new Set([
  'exists',
  'load',
  'lock',
  'init',
  'unlock',
  'unlock_recovery',
  'reset_password',
  'enter_auth',
  'enter_main',
  'init_two_factor',
  'unlock_with_secret_key',
  'secret_key_status',
  'reveal_secret_key',
  'migrate_to_unified',
  'join_qr_payload',
  'join_vault',
  'join_vault_from_qr',
  'connect_code_kind',
  'reset_vault',
  'clip_copy',
  'clip_copy_secret',
  'clip_refresh_secret',
  'clip_history',
  'clip_pick',
  'clip_clear_history',
  'clip_send_to_peer',
  'clip_send_current_to_peer',
  'app_version',
  'vault_path',
  'error_log_info',
  'reveal_error_log',
  'check_for_updates',
  'open_external_url',
  'download_update',
  'install_update',
  'backup_save',
  'backup_peek',
  'backup_apply',
  'backup_cancel',
]);

export const EVENTS = [
  'module:status',
  'common:biometric',
  'palette:open',
  'cliphist:toggle',
  'update:progress',
  'vault:state',
  'vault:done',
  'transport:peers',
  'transport:status',
  'transport:files-dropped',
  'transport:transfer-progress',
  'transport:transfer-done',
  'transport:receive-failed',
  'transport:incoming',
  'transport:guest',
  'transport:saved',
  'transport:paired',
  'transport:grant-prompt',
  'transport:file-received',
  'transport:clip',
  'transport:error',
  'cliphist:changed',
  'gateway:status',
  'gateway:audit',
];

export const TIMERS = {
  toast: 2400,
  toastMultiline: 7000,
  confirmDisarm: 3000,
  debounce: 150,
  totpTick: 500,
  secretClear: 20000,
  fallbackWipe: 30000,
};

const SESSION_LOST = ['vault is not initialized', 'vault is not unlocked', 'vault is locked'];

export function methodName(cmd) {
  if (Object.prototype.hasOwnProperty.call(METHOD_OVERRIDES, cmd)) return METHOD_OVERRIDES[cmd];
  const pascal = String(cmd)
                     .split('_')
                     .map((piece) => piece.charAt(0).toUpperCase() + piece.slice(1))
                     .join('');
  return 'main.App.' + pascal;
}

export function argsFor(cmd, args) {
  const keys = Object.prototype.hasOwnProperty.call(ARG_ORDER, cmd) ? ARG_ORDER[cmd] : [];
  const src = args || {};
  return keys.map((key) => src[key]);
}

export function isSessionLost(message) {
  const text = String(message);
  return SESSION_LOST.some((words) => text.includes(words));
}

function failureText(err) {
  if (err && typeof err.message === 'string' && err.message !== '') return err.message;
  return String(err);
}

function runtime() { return globalThis.velmora || null; }

// ---- Files in browser mode ----

// Browser mode has no file dialog of the back end: the page chooses files through its own file
// input and uploads them; null in the native windows, which use the system's dialogs.
export function pageFiles() {
  const rt = runtime();
  return rt && typeof rt.upload === 'function' && typeof rt.download === 'function' ? rt : null;
}

// The files the user chose in a file input (an empty list when the chooser was closed).
export function chooseFiles({multiple = false} = {}) {
  return new Promise((resolve) => {
    const input = globalThis.document.createElement('input');
    input.type = 'file';
    input.multiple = multiple;
    input.hidden = true;
    const done = (files) => {
      input.remove();
      resolve(files);
    };
    input.addEventListener('change', () => done(Array.from(input.files || [])));
    input.addEventListener('cancel', () => done([]));
    globalThis.document.body.append(input);
    input.click();
  });
}

// Whether a failed back-end dialog is for the page's own file input: browser mode, and a back
// end that has no dialog to offer (one set up for tests answers first).
export function dialogFallsToPage(err) {
  return !!pageFiles() && String(err).includes('file selection is unavailable outside the app');
}

// Chooses and uploads: the paths of the uploaded files in the back end's exchange folder.
export async function chooseAndUpload(opts) {
  const rt = pageFiles();
  const files = await chooseFiles(opts);
  const paths = [];
  for (const f of files) paths.push(await rt.upload(f));
  return paths;
}

// The one path to the back end. Fails with the error's text as a plain string.
export async function invoke(cmd, args) {
  const rt = runtime();
  try {
    if (!rt || typeof rt.call !== 'function')
      throw new Error('the desktop bridge is not available');
    return await rt.call(methodName(cmd), ...argsFor(cmd, args));
  } catch (err) {
    const message = failureText(err);
    if (!NO_RECOVER.has(cmd) && isSessionLost(message)) scheduleSessionRecovery();
    throw message;
  }
}

export function errText(err) { return translateError(err); }

// ---- Session recovery ----

let recoveryPending = false;

export function recoveryIsPending() { return recoveryPending; }

// At most one recovery is queued, after the failing call has returned to its caller.
export function scheduleSessionRecovery() {
  if (recoveryPending) return;
  recoveryPending = true;
  setTimeout(() => {
    recoveryPending = false;
    recoverSession();
  }, 0);
}

export async function recoverSession() {
  try {
    const exists = await invoke('exists');
    if (!exists) {
      show('screen-init');
      return;
    }
    await invoke('load');
    try {
      await runHook('closeWindows');
    } catch (err) {
      console.error(err);
    }
    show('screen-unlock');
    await runHook('refreshBioButton');
  } catch {
    // The boot path shows the fatal screen for a damaged file; recovery must not loop.
  }
}

// ---- Hooks filled in by the screens of later features ----

export const hooks = {
  refreshBioButton: null,  // re-read the Windows Hello button of the unlock screen
  foldUnlockForm: null,    // fold the password form again when Windows Hello is set up
  enterTransfer: null,     // clear the arrival dot, select the devices tab
  leaveTransfer: null,     // clear arrivals, leave pairing, stop the link animation
  hideVaultModal: null,    // hide the hand-over modal (the hand-over keeps running)
  stopScanner: null,       // shut the camera scanner down
  closeToolModals: null,   // close and wipe the generator and TOTP modals
  syncModuleShell: null,   // the module shell and tool rail follow the screen
  refreshList: null,       // boot of the main window: read the record list (may fail)
  offerBiometric: null,    // after a successful list read in the main window
  buildAddMenu: null,
  onLanguageChanged: null,  // redraw what applyI18n cannot reach
  renderModuleBanner: null,
  renderKeyBanner: null,  // re-read the migration banner after the key screen in the main window
  openJoinScreen: null,   // the create screen's door to joining
  closeWindows: null,     // close every modal and overlay before the sign-in screens return
  reviewVaultKey: null,   // show the vault key this device keeps (the checklist's step)
  forgetSecrets: null,    // drop every record, open record and form the page holds
  closeSettings: null,    // close the settings window (before another window takes its place)
  renderKeyScreen: null,  // draw the key screen in a mode ('create', 'migrate', 'review')
  showKeyModal: null,     // the key window: the secret key and the code to join with
  showJoinError: null,    // the window explaining why a join or hand-over failed
  openSync: null,         // open the sync window afresh
};

// Filled by the screens that own the blocks inside settings (secret key, copy files, updates) and
// the send widgets; each is optional.
export const settingsHooks = {
  refreshKeyBlock: null,
  refreshUpdateBlock: null,
  forgetKeyStatus: null,
  refreshSendWidgets: null,
};

// Refreshers of the Transfer screen's "By link" panel; the share module registers its own.
export const sharePanelRefreshers = [];

async function runHook(name, ...args) {
  const fn = hooks[name];
  if (typeof fn === 'function') return fn(...args);
  return undefined;
}

function runHookSync(name, ...args) { runHookIn(hooks, name, ...args); }

// Calls `table[name]` if a screen has filled it in, without waiting; its failure is logged, never
// thrown at the caller.
export function runHookIn(table, name, ...args) {
  const fn = table[name];
  if (typeof fn !== 'function') return;
  try {
    const r = fn(...args);
    if (r && typeof r.catch === 'function') r.catch(() => {});
  } catch (err) {
    console.error(err);
  }
}

// ---- Local storage (every access guarded; unavailable storage leaves the defaults) ----

export const store = {
  get(key) {
    try {
      return globalThis.localStorage ? globalThis.localStorage.getItem(key) : null;
    } catch {
      return null;
    }
  },
  set(key, value) {
    try {
      if (globalThis.localStorage) globalThis.localStorage.setItem(key, String(value));
    } catch {
      // The choice lasts for this page only.
    }
  },
  remove(key) {
    try {
      if (globalThis.localStorage) globalThis.localStorage.removeItem(key);
    } catch {
      // Nothing to keep.
    }
  },
};

// Local-storage keys of the front end.
export const KEYS = {
  lang: 'tessary.lang',
  palette: 'tessary.palette',
  theme: 'tessary.theme',
  animation: 'tessary.animation',
  autoClear: 'tessary.autoClear',
  density: 'tessary.density',
  sendMode: 'tessary.sendMode',
  recoveryDone: 'tessary.recovery_done',
  imported: 'tessary.imported',
  migrateSnoozed: 'tessary.migrate_snoozed',
  bioOfferDone: 'bio_offer_done',
  lastOwnPeer: 'velmora.lastOwnPeer',
};

// The stored display and behaviour choices with their defaults.
export function prefs() {
  const palette = store.get(KEYS.palette);
  const theme = store.get(KEYS.theme);
  const sendMode = store.get(KEYS.sendMode);
  return {
    palette: palette === 'hearth' || palette === 'titan' ? palette : 'iceberg',
    theme: theme === 'light' || theme === 'dark' ? theme : 'system',
    animation: store.get(KEYS.animation) !== '0',
    autoClear: store.get(KEYS.autoClear) !== '0',
    compact: store.get(KEYS.density) === '1',
    sendMode: sendMode === 'slider' || sendMode === 'button' ? sendMode : 'slingshot',
  };
}

// Root and body attributes for the stored choices; iceberg and "system" are the attributes'
// absence.
export function applyPrefs(p = prefs()) {
  const doc = globalThis.document;
  if (!doc) return;
  const root = doc.documentElement;
  if (p.palette === 'iceberg')
    root.removeAttribute('data-palette');
  else
    root.setAttribute('data-palette', p.palette);
  if (p.theme === 'system')
    root.removeAttribute('data-theme');
  else
    root.setAttribute('data-theme', p.theme);
  if (p.animation)
    root.removeAttribute('data-animation');
  else
    root.setAttribute('data-animation', 'off');
  if (doc.body) doc.body.setAttribute('data-density', p.compact ? 'compact' : '');
  // Written back at every load so the stored value is always one of the two.
  store.set(KEYS.density, p.compact ? '1' : '0');
}

// ---- Window role ----

export function viewFrom(search) {
  let view = null;
  try {
    view = new URLSearchParams(search || '').get('view');
  } catch {
    view = null;
  }
  return view || 'main';
}

export const VIEW = viewFrom(globalThis.location ? globalThis.location.search : '');

// ---- DOM helpers ----

export function $(id) {
  const doc = globalThis.document;
  return doc ? doc.getElementById(id) : null;
}

// Small helpers over an element by id; a missing element is skipped.
export function setHidden(id, hidden) {
  const node = $(id);
  if (node) node.hidden = !!hidden;
}

export function valueOf(id) {
  const node = $(id);
  return node && typeof node.value === 'string' ? node.value : '';
}

export function setValue(id, value) {
  const node = $(id);
  if (node) node.value = value;
}

export function focus(id) {
  const node = $(id);
  if (node && typeof node.focus === 'function') node.focus();
}

export function on(id, type, fn) {
  const node = $(id);
  if (node) node.addEventListener(type, fn);
}

// A button that does only what `fn` does: its default action (a form's submit) is prevented.
export function onClick(id, fn) {
  on(id, 'click', (ev) => {
    if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
    return fn();
  });
}

export function el(tag, className, text) {
  const node = globalThis.document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

const ICON_PATHS = {
  lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>',
  key: '<circle cx="8" cy="15" r="4"/><path d="M11 12l9-9M17 6l3 3M15 8l2 2"/>',
  user: '<circle cx="12" cy="8" r="4"/><path d="M4 21a8 8 0 0 1 16 0"/>',
  idcard:
      '<rect x="3" y="5" width="18" height="14" rx="2"/><circle cx="9" cy="11" r="2.5"/><path d="M5.5 17a3.5 3.5 0 0 1 7 0M15 10h4M15 14h3"/>',
  card: '<rect x="2.5" y="5" width="19" height="14" rx="2"/><path d="M2.5 10h19M6 15h4"/>',
  phone:
      '<path d="M5 4h4l2 5-2.5 1.5a11 11 0 0 0 5 5L15 13l5 2v4a2 2 0 0 1-2 2A16 16 0 0 1 3 6a2 2 0 0 1 2-2z"/>',
  note: '<path d="M6 3h9l4 4v14H6z"/><path d="M14 3v5h5M9 12h7M9 16h7"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  copy: '<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15V5a2 2 0 0 1 2-2h8"/>',
  x: '<path d="M6 6l12 12M18 6L6 18"/>',
  trash: '<path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3"/>',
  eye: '<path d="M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>',
  eyeOff:
      '<path d="M3 3l18 18M10.6 5.1A9.8 9.8 0 0 1 12 5c6 0 10 7 10 7a17 17 0 0 1-3.2 3.9M6.6 6.6C3.8 8.4 2 12 2 12s4 7 10 7a9.6 9.6 0 0 0 5.4-1.6M9.9 9.9a3 3 0 0 0 4.2 4.2"/>',
  wand: '<path d="M4 20L16 8M14 6l4 4M18 3v3M21 6h-3M19.5 10.5l1 1M13.5 4.5l-1-1"/>',
  star: '<path d="M12 3l2.8 5.8 6.2.9-4.5 4.4 1.1 6.2L12 17.4l-5.6 2.9 1.1-6.2L3 9.7l6.2-.9z"/>',
  starFilled:
      '<path fill="currentColor" d="M12 3l2.8 5.8 6.2.9-4.5 4.4 1.1 6.2L12 17.4l-5.6 2.9 1.1-6.2L3 9.7l6.2-.9z"/>',
  desktop: '<rect x="3" y="4" width="18" height="12" rx="2"/><path d="M8 20h8M12 16v4"/>',
  smartphone: '<rect x="7" y="2.5" width="10" height="19" rx="2"/><path d="M11 18h2"/>',
  tablet: '<rect x="4" y="3" width="16" height="18" rx="2"/><path d="M11 18h2"/>',
  laptop: '<rect x="5" y="5" width="14" height="10" rx="1.5"/><path d="M2 19h20l-2-4H4z"/>',
  device: '<rect x="4" y="4" width="16" height="16" rx="3"/><circle cx="12" cy="12" r="3"/>',
  chevron_down: '<path d="M6 9l6 6 6-6"/>',
  qr: '<path d="M3 3h7v7H3zM14 3h7v7h-7zM3 14h7v7H3zM14 14h3v3h-3zM18 18h3v3h-3zM14 19h2M19 14h2"/>',
};

export function iconSvg(name) {
  const body =
      Object.prototype.hasOwnProperty.call(ICON_PATHS, name) ? ICON_PATHS[name] : ICON_PATHS.lock;
  return (
      '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" ' +
      'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + body + '</svg>');
}

// Icons are fixed strings of ours; every other text goes in as text, never as markup.
export function icon(name, cls, containerCls) {
  const box = el('span', containerCls || 'icon');
  box.innerHTML = iconSvg(name);
  if (cls) box.firstChild.setAttribute('class', cls);
  return box;
}

export function evData(ev) {
  let data = ev ? ev.data : undefined;
  if (typeof data === 'string') {
    try {
      data = JSON.parse(data);
    } catch {
      return {};
    }
  }
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return {};
  return data;
}

// ---- Toast and form errors ----

export function toastDuration(msg) {
  return String(msg).includes('\n') ? TIMERS.toastMultiline : TIMERS.toast;
}

let toastTimer = 0;

export function toast(msg) {
  const box = $('toast');
  if (!box) return;
  box.textContent = String(msg ?? '');
  box.hidden = false;
  box.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    box.classList.remove('show');
  }, toastDuration(msg));
}

// A notice that must outlive the window change right after it: the sign-in window hands over to
// the main window, which loads afresh. Kept for a few seconds and shown by the main window.
const CARRIED_TOAST = 'tessary.carriedToast';
const CARRIED_TOAST_MS = 15000;

export function toastAcrossWindows(msg) {
  toast(msg);
  try {
    globalThis.localStorage?.setItem(
        CARRIED_TOAST, JSON.stringify({msg: String(msg ?? ''), at: Date.now()}));
  } catch {
    // Without storage the notice stays with this window.
  }
}

function showCarriedToast() {
  let carried = null;
  try {
    const raw = globalThis.localStorage?.getItem(CARRIED_TOAST);
    globalThis.localStorage?.removeItem(CARRIED_TOAST);
    carried = raw ? JSON.parse(raw) : null;
  } catch {
    carried = null;
  }
  const age = carried ? Date.now() - Number(carried.at) : Infinity;
  if (carried && typeof carried.msg === 'string' && age >= 0 && age < CARRIED_TOAST_MS)
    toast(carried.msg);
}

export function setError(id, msg) {
  const line = $(id);
  if (line) line.textContent = msg ? String(msg) : '';
}

// ---- Copy ----

// In browser mode the back end's clipboard is its own, so the page also writes the browser's
// clipboard; in native mode the back end writes the system clipboard and the page does not.
export function browserMode() {
  const rt = runtime();
  return !!rt && rt.mode === 'browser';
}

// Every copy of the page, and every copy the user makes in it (or a lost focus in browser mode,
// where the user may copy elsewhere unseen), moves this on: a ticket still equal to it means the
// page's own last copy is the one the ticket was given for.
let copySerial = 0;

export function copyTicket() { return copySerial; }

let wipe = null;  // {cancel}

function cancelWipe() {
  if (wipe) wipe.cancel();
  wipe = null;
}

async function clipboardReadable() {
  try {
    const perm = await globalThis.navigator.permissions.query({name: 'clipboard-read'});
    return perm.state === 'granted';
  } catch {
    return false;
  }
}

// Empties the page's clipboard after `delay` when it still holds `text` and the page has the
// focus: read back where the browser allows it without asking, else judged by the page's own last
// copy being this one (the ticket).
function scheduleWipe(text, delay) {
  cancelWipe();
  const ticket = copySerial;
  const doc = globalThis.document;
  const timer = setTimeout(async () => {
    wipe = null;
    if (ticket !== copySerial || !doc.hasFocus()) return;
    const nav = globalThis.navigator;
    if (await clipboardReadable()) {
      try {
        if ((await nav.clipboard.readText()) !== text) return;
      } catch {
        return;
      }
    }
    if (ticket !== copySerial) return;
    try {
      await runtime().clipboardWrite('');
    } catch {
      try {
        await nav.clipboard.writeText(' ');
      } catch {
        // Nothing more to try.
      }
    }
  }, delay);
  wipe = {
    cancel() {
      clearTimeout(timer);
      text = '';
    },
  };
}

function copyThroughTextArea(text) {
  const doc = globalThis.document;
  const area = doc.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  area.style.pointerEvents = 'none';
  doc.body.appendChild(area);
  try {
    area.select();
    return doc.execCommand('copy');
  } finally {
    area.value = '';
    area.remove();
  }
}

async function writePageClipboard(text) {
  try {
    await globalThis.navigator.clipboard.writeText(text);
    return true;
  } catch {
    try {
      return copyThroughTextArea(text);
    } catch {
      return false;
    }
  }
}

// After a copy the page made itself: the ticket moves on and a secret is cleared later.
function notePageCopy(text, secret, autoClear, delay) {
  copySerial++;
  if (secret && autoClear)
    scheduleWipe(text, delay);
  else
    cancelWipe();
}

export async function copyText(text, opts = {}) {
  const msg = t(opts.msgKey || 'toast.copied');
  const secret = !!opts.secret;
  const autoClear = prefs().autoClear;
  let kept = false;
  try {
    // The back end keeps secrets out of the clipboard history and wipes them after 20 s.
    if (secret)
      await invoke('clip_copy_secret', {text, autoClear});
    else
      await invoke('clip_copy', {text});
    kept = true;
  } catch {
    // Fall through to the page's own clipboard.
  }
  if (kept && !browserMode()) {
    copySerial++;
    toast(msg);
    return true;
  }
  if (!(await writePageClipboard(text))) {
    toast(t('toast.copy_failed'));
    return false;
  }
  notePageCopy(text, secret, autoClear, kept ? TIMERS.secretClear : TIMERS.fallbackWipe);
  toast(msg);
  return true;
}

// Puts a fresh secret (the next TOTP code) where the copy of `ticket` went, but only while that
// copy is still the page's last and the clipboard still holds it; the back end's change count
// tells. Resolves to the new ticket, or null when nothing was written.
export async function refreshSecretCopy(ticket, text) {
  if (ticket !== copySerial) return null;
  const autoClear = prefs().autoClear;
  let wrote = false;
  try {
    wrote = await invoke('clip_refresh_secret', {text, autoClear});
  } catch {
    return null;
  }
  if (!wrote || ticket !== copySerial) return null;
  if (browserMode()) {
    if (!(await writePageClipboard(text)) || ticket !== copySerial) return null;
    notePageCopy(text, true, autoClear, TIMERS.secretClear);
  } else {
    copySerial++;
  }
  return copySerial;
}

// An entry picked from the clipboard history: the back end has put it on its clipboard.
export async function notePickedCopy(text) {
  if (!browserMode()) {
    copySerial++;
    return true;
  }
  const ok = await writePageClipboard(text);
  notePageCopy(text, false, false, 0);
  return ok;
}

function watchUserCopies() {
  const doc = globalThis.document;
  const bump = () => {
    copySerial++;
  };
  doc.addEventListener('copy', bump, true);
  doc.addEventListener('cut', bump, true);
  globalThis.window.addEventListener('blur', () => {
    if (browserMode()) bump();
  });
}

// ---- Navigation ----

export let currentScreen = 'screen-list';
export let previousScreen = null;
// The sign-in card's long entrance belongs to the window's first screen; later screens only fade
// in.
let screenShownBefore = false;

export function show(id) {
  previousScreen = currentScreen;
  currentScreen = id;
  const from = previousScreen;
  if (id === 'screen-unlock' && from !== 'screen-unlock') runHookSync('foldUnlockForm');
  if (id === 'screen-transfer' && from !== 'screen-transfer') runHookSync('enterTransfer');
  if (from === 'screen-transfer' && id !== 'screen-transfer') runHookSync('leaveTransfer');
  if (from === 'screen-list' && id !== 'screen-list') runHookSync('hideVaultModal');
  if (from !== id) runHookSync('stopScanner');
  runHookSync('closeToolModals');
  const doc = globalThis.document;
  if (doc) {
    if (screenShownBefore && doc.body) doc.body.setAttribute('data-entered', '');
    screenShownBefore = true;
    for (const screen of doc.querySelectorAll('.screen')) screen.hidden = screen.id !== id;
  }
  runHookSync('syncModuleShell', id);
  if (doc) placeWindowControls(id);
  const scene = globalThis.window && globalThis.window.ambient;
  if (scene && typeof scene.setScreen === 'function') scene.setScreen(id);
  focusFirstField(id);
}

const FOCUSABLE = 'input:not([type="hidden"]), textarea, select, button, [tabindex="0"]';

function shown(node) {
  return !node.disabled && typeof node.getClientRects === 'function' &&
      node.getClientRects().length > 0;
}

// Whether a window (modal, overlay, open menu) stands over the screens and owns the focus.
export function windowOpen() {
  const doc = globalThis.document;
  if (!doc || typeof doc.querySelector !== 'function') return false;
  return !!doc.querySelector('.modal:not([hidden]), .overlay:not([hidden])');
}

// The screen's first field takes the focus, so typing lands where the eye goes and the keyboard
// never starts from the page body: the element marked data-autofocus when it shows, else the
// first visible control. Focus already inside the screen, or held by an open window, stays put.
export function focusFirstField(id) {
  const doc = globalThis.document;
  const screen = $(id);
  if (!doc || !screen || screen.hidden || typeof screen.querySelectorAll !== 'function') return;
  const active = doc.activeElement;
  if (active && active !== doc.body && typeof active.getClientRects === 'function' &&
      shown(active) && (screen.contains(active) || windowOpen()))
    return;
  if (windowOpen()) return;
  const target = [...screen.querySelectorAll('[data-autofocus]')].find(shown) ||
      [...screen.querySelectorAll(FOCUSABLE)].find(shown);
  if (target) target.focus({preventScroll: true});
}

// In the transparent sign-in window the controls ride in the visible card, so they move with it.
function placeWindowControls(id) {
  const controls = $('win-controls');
  if (!controls) return;
  if (VIEW !== 'auth') return;
  const screen = $(id);
  const card = screen && screen.querySelector('.card');
  if (card && controls.parentElement !== card) card.appendChild(controls);
}

// ---- Module banner ----

let moduleState = {active: false, addr: ''};

export async function refreshModuleBanner() {
  try {
    const st = await invoke('module_status');
    moduleState = {active: !!(st && st.active), addr: (st && st.addr) || ''};
  } catch {
    moduleState = {active: false, addr: ''};
  }
  renderModuleBanner();
}

export function renderModuleBanner() {
  const banner = $('module-banner');
  if (!banner) return;
  banner.hidden = !moduleState.active;
  const text = $('module-banner-text');
  if (text) text.textContent = t(VIEW === 'auth' ? 'module.banner_locked' : 'module.banner');
  const stop = $('module-stop');
  if (stop) stop.textContent = t('module.stop');
  runHookSync('renderModuleBanner', moduleState);
}

// ---- Events ----

const eventHandlers = new Map();

// Screens register here; the shell subscription is made once for every event the front end hears.
export function onEvent(name, fn) {
  if (!eventHandlers.has(name)) eventHandlers.set(name, []);
  eventHandlers.get(name).push(fn);
}

export function dispatchEvent(name, ev) {
  for (const fn of eventHandlers.get(name) || []) {
    try {
      const r = fn(ev);
      if (r && typeof r.catch === 'function') r.catch((err) => console.error(err));
    } catch (err) {
      console.error(err);
    }
  }
}

function subscribeEvents() {
  const rt = runtime();
  if (!rt || typeof rt.on !== 'function') return;
  for (const name of EVENTS) rt.on(name, (ev) => dispatchEvent(name, ev));
  rt.on('shell:stopped', showStopped);
}

// ---- The back end is gone ----

// A page left open after the application ended (browser mode) must not keep showing records and
// live codes: everything the page holds goes, and one screen says what happened.
export function showStopped() {
  cancelWipe();
  runHookSync('forgetSecrets');
  runHookSync('closeToolModals');
  runHookSync('closeWindows');
  runHookSync('stopScanner');
  clearTimeout(toastTimer);
  const doc = globalThis.document;
  if (!doc) return;
  const scene = globalThis.window && globalThis.window.ambient;
  if (scene && typeof scene.setScreen === 'function') scene.setScreen('screen-stopped');
  const screen = $('screen-stopped');
  // Every other node leaves the page: the screens, the windows over them and what they show.
  if (screen) {
    screen.hidden = false;
    applyI18n(screen);
    doc.body.replaceChildren(screen);
  } else {
    doc.body.replaceChildren();
  }
  previousScreen = currentScreen;
  currentScreen = 'screen-stopped';
}

// ---- Device key kept in a file ----

// Without a Secret Service the device key is a plain file that a copy of the home carries along.
// The user is told once per file, in the main window.
const DEVKEY_TOLD = 'device_key_file_told';
let devkeyPath = '';

export async function noticeDeviceKeyFile() {
  let where = null;
  try {
    where = await invoke('device_key_store');
  } catch {
    return;
  }
  if (!where || where.store !== 'file' || !where.path) return;
  try {
    if (localStorage.getItem(DEVKEY_TOLD) === where.path) return;
    localStorage.setItem(DEVKEY_TOLD, where.path);
  } catch {
    // Nothing can be remembered: told every time.
  }
  devkeyPath = String(where.path);
  renderDeviceKeyBanner();
}

function renderDeviceKeyBanner() {
  const banner = $('devkey-banner');
  if (!banner) return;
  banner.hidden = devkeyPath === '';
  const text = $('devkey-banner-text');
  if (text) text.textContent = devkeyPath ? t('devkey.file', {path: devkeyPath}) : '';
  const ok = $('devkey-ok');
  if (ok) ok.textContent = t('devkey.ok');
}

onEvent('module:status', (ev) => {
  const d = evData(ev);
  moduleState = {active: !!d.active, addr: d.addr || ''};
  renderModuleBanner();
});

// ---- Window buttons and language ----

const LANG_LABELS = {
  ru: 'RU',
  en: 'EN',
  zh: '中'
};
const LANG_CYCLE = ['ru', 'en', 'zh'];

function writeLangLabel() {
  const btn = $('lang-switch');
  if (btn) btn.textContent = LANG_LABELS[getLang()] || 'RU';
}

function setWindowTitle() {
  try {
    const rt = runtime();
    if (rt && typeof rt.setTitle === 'function') rt.setTitle(t('app.name'));
  } catch {
    // A missing shell facility is ignored.
  }
}

function bindWindowButtons() {
  const min = $('win-min');
  if (min) {
    min.addEventListener('click', () => {
      try {
        const r = runtime() && runtime().minimise();
        if (r && r.catch) r.catch(() => {});
      } catch {
        // Ignored.
      }
    });
  }
  const close = $('win-close');
  if (close) {
    close.addEventListener('click', () => {
      try {
        const r = runtime() && runtime().quit();
        if (r && r.catch) r.catch(() => {});
      } catch {
        // Ignored.
      }
    });
  }
  const lang = $('lang-switch');
  if (lang) {
    lang.addEventListener('click', () => {
      const next = LANG_CYCLE[(LANG_CYCLE.indexOf(getLang()) + 1) % LANG_CYCLE.length];
      setLang(next);
    });
  }
  const stop = $('module-stop');
  if (stop) {
    stop.addEventListener('click', async () => {
      try {
        await invoke('module_stop');
      } catch (err) {
        toast(errText(err));
      }
      await refreshModuleBanner();
    });
  }
  const devkeyOk = $('devkey-ok');
  if (devkeyOk) {
    devkeyOk.addEventListener('click', () => {
      devkeyPath = '';
      renderDeviceKeyBanner();
      // The button that held the focus is gone: the screen's own field takes it back.
      focusFirstField(currentScreen);
    });
  }
  const retry = $('fatal-retry');
  if (retry) retry.addEventListener('click', () => boot());
  globalThis.document.addEventListener('i18n:changed', () => {
    writeLangLabel();
    setWindowTitle();
    renderModuleBanner();
    renderDeviceKeyBanner();
    if (currentScreen === 'screen-fatal' && fatalError !== null)
      setError('fatal-reason', errText(fatalError));
    runHookSync('onLanguageChanged');
  });
}

// ---- Boot ----

export async function boot() {
  setWindowTitle();
  await refreshModuleBanner();
  if (VIEW === 'auth') {
    try {
      const exists = await invoke('exists');
      if (!exists) {
        show('screen-init');
        return;
      }
    } catch (err) {
      await showFatal(err);
      return;
    }
    try {
      await invoke('load');
    } catch (err) {
      await showFatal(err);
      return;
    }
    show('screen-unlock');
    runHookSync('refreshBioButton');
    return;
  }
  // The main window starts hidden and gets its data when the back end reloads it after enter_main;
  // a locked or missing vault leaves the list empty.
  try {
    await runHook('refreshList');
    runHookSync('offerBiometric');
  } catch {
    // Ignored.
  }
  show('screen-list');
  showCarriedToast();
  await noticeDeviceKeyFile();
}

// The raw error is kept so a language switch translates the reason again.
let fatalError = null;

async function showFatal(err) {
  fatalError = err;
  setError('fatal-reason', errText(err));
  // The file the user must keep a copy of, where this platform really keeps it.
  let path = '';
  try {
    path = String((await invoke('vault_path')) || '');
  } catch {
    path = '';
  }
  const code = $('fatal-path');
  if (code) code.textContent = path;
  const line = $('fatal-path-line');
  if (line) line.hidden = path === '';
  show('screen-fatal');
}

// The page-wide part of start-up, before the screens bind: the body's marks, preferences,
// texts, the window buttons and the back end's events. boot.js runs it.
export function startPage() {
  const doc = globalThis.document;
  doc.body.setAttribute('data-view', VIEW === 'auth' ? 'auth' : 'main');
  doc.body.setAttribute('data-platform', 'desktop');
  if (!doc.body.hasAttribute('data-file-drop-target'))
    doc.body.setAttribute('data-file-drop-target', '');
  runHookSync('buildAddMenu');
  writeLangLabel();
  applyPrefs();
  applyI18n();
  bindWindowButtons();
  watchUserCopies();
  subscribeEvents();
}

// ---- Sizes and times as the screens show them ----

export function formatBytes(n) {
  let v = Number(n);
  if (!Number.isFinite(v) || v < 0) v = 0;
  const units = ['B', 'KB', 'MB', 'GB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return i === 0 ? `${Math.round(v)} B` : `${v.toFixed(1)} ${units[i]}`;
}

// Remaining time as "mm:ss", or "h:mm:ss" from one hour on; never negative.
export function fmtClock(seconds) {
  let s = Math.floor(Number(seconds));
  if (!Number.isFinite(s) || s < 0) s = 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(sec)}` : `${two(m)}:${two(sec)}`;
}
