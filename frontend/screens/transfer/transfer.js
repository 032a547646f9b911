// The Transfer module of the main window: the devices the peer hub sees (own, linked, guest), the
// one recipient and its action panel, sending files and texts, progress cards, the drop sheet,
// incoming questions, received files, the clipboard inbox and history, and the one handler table
// for the hub's "transport:*" events.
//
// Loaded by main.js in the main window only. Single script thread; every back-end call is
// asynchronous, so whatever re-checks its state after an await says so. Peer names, file names,
// clipboard texts and error messages come from other devices: they go into the page as text only,
// full paths only as tooltips, and the system clipboard is read by the back end, never here.

import {$, chooseAndUpload, copyText, currentScreen, dialogFallsToPage, el, errText, evData, formatBytes, hooks, icon, invoke, KEYS, onEvent, settingsHooks, sharePanelRefreshers, store, toast, VIEW,} from '../../core/app.js';
import {t} from '../../core/i18n.js';
import {escapeClosers} from '../../core/keys.js';
import {clipLine, clipOpen, closeClipPanel, renderQuickRow, transferHooks} from '../../core/overlay.js';

import {bindSendHelp, clearSendConfirm, closeSendHelp, renderSendConfirm} from './sendconfirm.js';

export const NEARBY_SEARCH_AT = 5;
export const XFER_CARD_STALE_MS = 30000;
export const XFER_CARD_LINGER_MS = 2600;
export const FIRST_OWN_WAIT_MS = 6000;
export const FIRST_OWN_POLL_MS = 1000;
const SCREEN = 'screen-transfer';

// Injectable clock for the tests: wall time and a pause.
export const xferClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

// Seams for the linked-device list, pairing and the PIN panel, which live in a module of their
// own; each is optional.
export const transferScreenHooks = {
  refreshSaved: null,        // after the saved list was re-read: redraw it
  refreshPairing: null,      // awaited by the entry steps
  refreshGuest: null,        // the PIN-receiving state
  grantPrompt: null,         // the grant question, if one is pending
  linkedSlot: null,          // (peerId) -> the open linked row's panel slot, or null
  markLinkedOpen: null,      // (peerId) marks the open row of the linked list
  refreshPairTargets: null,  // the pairing target list follows the peers
  renderGuest: null,         // "transport:guest" payload
  paired: null,              // "transport:paired" payload: link animation and invite handling
  storeGrantPrompt: null,    // "transport:grant-prompt" payload
  leave: null,               // leaving the screen: end an open invite, stop the link animation
  languageChanged: null,     // PIN panel, saved list, grant prompt and pairing panel
};

// ---- State ----

// A freshly loaded page's state: no peers, no recipient, no records.
function initialState() {
  return {
    peers: [],
    peersLoaded: false,
    peersSig: null,
    selfVaultId: '',
    saved: [],
    savedBroken: false,
    peerId: '',
    peerName: '',
    act: 'file',
    autoPick: false,
    nearbyQuery: '',
    files: [],
    filesFor: null,
    flightHold: false,
    transfers: new Map(),
    sendsStarted: [],
    linkedNames: '',
    drop: {open: false, paths: [], peer: null, skipped: 0},
    received: new Map(),
    arrivals: new Map(),
    recvSeq: 0,
    clipRows: [],
    inboxRows: [],
    status: {key: '', args: null, text: ''},
    slots: new Map(),
    lastOwn: undefined,
  };
}

export const xfer = initialState();

function run(fn, ...args) {
  if (typeof fn !== 'function') return undefined;
  try {
    const r = fn(...args);
    if (r && typeof r.catch === 'function') r.catch((err) => console.error(err));
    return r;
  } catch (err) {
    console.error(err);
    return undefined;
  }
}

function screenShown() { return currentScreen === SCREEN; }

function text(v) { return typeof v === 'string' ? v : ''; }

export function baseName(path) {
  const parts = String(path).split(/[\\/]/u);
  return parts[parts.length - 1] || String(path);
}

function markArrival() {
  if (!screenShown()) run(hooks.markTransferArrival);
}

// ---- Classes ----

export function isOwnPeer(p) {
  return typeof xfer.selfVaultId === 'string' && xfer.selfVaultId !== '' && !!p &&
      typeof p.vault_id === 'string' && p.vault_id === xfer.selfVaultId;
}

function savedEntry(id) {
  return xfer.saved.find((d) => d && typeof d === 'object' && d.peer_id === id) || null;
}

export function isLinkedId(id) {
  const s = savedEntry(id);
  return !!s && s.trust_live === true;
}

// "own", "saved" (linked) or "guest".
export function peerClass(p) {
  if (isOwnPeer(p)) return 'own';
  if (p && isLinkedId(p.id)) return 'saved';
  return 'guest';
}

const FORMS = new Set(['phone', 'tablet', 'laptop', 'desktop']);
const KIND_ICON = {
  phone: 'smartphone',
  tablet: 'tablet',
  laptop: 'laptop',
  desktop: 'desktop',
  other: 'device'
};

export function deviceKind(p) {
  const form = text(p && p.form);
  if (FORMS.has(form)) return form;
  const os = text(p && p.os).toLowerCase();
  if (os === 'windows' || os === 'linux' || os === 'darwin') return 'desktop';
  if (os === 'android' || os === 'ios') return 'phone';
  return 'other';
}

function peerName(p) { return text(p && p.name) || text(p && p.id); }

// The recipient: a discovered peer of the selected id, else the linked device of that id.
export function recipient() {
  if (!xfer.peerId) return null;
  const p = xfer.peers.find((x) => x.id === xfer.peerId);
  if (p) return {id: p.id, name: peerName(p), cls: peerClass(p), peer: p};
  const s = savedEntry(xfer.peerId);
  if (s && s.trust_live === true)
    return {id: s.peer_id, name: text(s.name) || s.peer_id, cls: 'saved', peer: null};
  return null;
}

// ---- Remembered own device ----

function lastOwnRecord() {
  if (xfer.lastOwn !== undefined) return xfer.lastOwn;
  let rec = null;
  try {
    const v = JSON.parse(store.get(KEYS.lastOwnPeer) || 'null');
    if (v && typeof v === 'object' && typeof v.id === 'string' && v.id !== '')
      rec = {id: v.id, name: text(v.name)};
  } catch {
    rec = null;
  }
  xfer.lastOwn = rec;
  return rec;
}

// Only an own device is ever written.
export function rememberOwnPeer(p) {
  if (!isOwnPeer(p)) return;
  xfer.lastOwn = {id: p.id, name: peerName(p)};
  store.set(KEYS.lastOwnPeer, JSON.stringify(xfer.lastOwn));
}

// The remembered own device when it is online and own, else the only own device.
export function defaultOwnPeer() {
  const own = xfer.peers.filter(isOwnPeer);
  const last = lastOwnRecord();
  const hit = last ? own.find((p) => p.id === last.id) : null;
  const p = hit || (own.length === 1 ? own[0] : null);
  return p ? {id: p.id, name: peerName(p)} : null;
}

// The own device for sends from outside the screen; a selected guest is never one.
export function quickOwnPeer() {
  const r = recipient();
  if (r && r.cls === 'own') return {id: r.id, name: r.name};
  return defaultOwnPeer();
}

// ---- Peers ----

function cleanPeers(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((p) => p && typeof p === 'object' && typeof p.id === 'string' && p.id !== '');
}

function takeStatus(st) {
  if (!st || typeof st !== 'object') return;
  if (typeof st.self_vault_id === 'string') xfer.selfVaultId = st.self_vault_id;
  if (typeof st.saved_broken === 'boolean') xfer.savedBroken = st.saved_broken;
}

function statusLine(st) {
  if (st && st.running === true)
    return {
      key: 'xfer.running',
      args: {self: text(st.self_name) || text(st.self_id), port: st.port}
    };
  return {key: 'xfer.not_running', args: null};
}

export function setTransferStatus(key, args = null, raw = '') {
  xfer.status = {key, args, text: raw};
  const line = $('xfer-status');
  if (line) line.textContent = key ? t(key, args || undefined) : raw;
}

let ensurePending = null;

// Loads the peer list once per run for paths outside the screen; failures are silent.
export function ensureTransportPeers() {
  if (xfer.peersLoaded) {
    renderQuickRow();
    return Promise.resolve();
  }
  if (!ensurePending) {
    ensurePending = (async () => {
      try {
        takeStatus(await invoke('transport_start'));
        xfer.peers = cleanPeers(await invoke('transport_peers'));
        xfer.peersLoaded = true;
        renderTransferDevices();
      } catch {
        // No own device to offer.
      } finally {
        ensurePending = null;
        renderQuickRow();
      }
    })();
  }
  return ensurePending;
}

export async function startTransport() {
  try {
    const st = await invoke('transport_start');
    takeStatus(st);
    xfer.peers = cleanPeers(await invoke('transport_peers'));
    xfer.peersLoaded = true;
    xfer.autoPick = true;
    renderTransferDevices();
    await refreshSaved();
    if (typeof transferScreenHooks.refreshPairing === 'function')
      await transferScreenHooks.refreshPairing();
    const line = statusLine(st);
    setTransferStatus(line.key, line.args);
  } catch (err) {
    setTransferStatus('', null, errText(err));
  }
}

// Reads the saved-device cache so that own / linked / guest are right; the list itself is drawn
// by the linked-devices module.
export async function refreshSaved() {
  try {
    const list = await invoke('transport_saved_devices');
    xfer.saved = Array.isArray(list) ? list.filter((d) => d && typeof d === 'object') : [];
  } catch {
    // The last list stays; the status event reports a damaged registry.
  }
  run(transferScreenHooks.refreshSaved);
  if (xfer.peersLoaded) renderTransferDevices();
}

// ---- Devices ----

function kindLabel(kind) { return t('device.kind.' + kind); }

function matchesQuery(p, q) {
  if (!q) return true;
  const needle = q.toLowerCase();
  return [peerName(p), text(p.id), kindLabel(deviceKind(p))].some(
      (s) => s.toLowerCase().includes(needle));
}

export function selectPeer(id) {
  if (xfer.peerId === id) {
    xfer.peerId = '';
    xfer.peerName = '';
  } else {
    const p = xfer.peers.find((x) => x.id === id);
    xfer.peerId = id;
    xfer.peerName = p ? peerName(p) : text(savedEntry(id)?.name) || id;
    if (p) rememberOwnPeer(p);
    xfer.act = 'file';
  }
  xfer.autoPick = false;
  renderTransferDevices();
}

function devCard(p, cls) {
  const open = xfer.peerId === p.id;
  const card = el('article', 'dev-card ' + (cls === 'own' ? 'is-own' : 'is-guest'));
  if (open) card.classList.add('is-open');
  card.setAttribute('data-file-drop-target', '');
  card.setAttribute('data-peer-id', p.id);
  const head = el('button', 'dev-head');
  head.type = 'button';
  head.setAttribute('aria-expanded', String(open));
  const kind = deviceKind(p);
  const tile = icon(KIND_ICON[kind], '', 'dev-kind');
  tile.setAttribute('title', kindLabel(kind));
  const body = el('span', 'dev-body');
  body.append(el('span', 'dev-name', peerName(p)));
  const state = el('span', 'dev-state');
  state.append(
      el('span', 'dev-dot'),
      el('span', 'dev-state-text', t(cls === 'own' ? 'xfer.state_own' : 'xfer.state_near')));
  body.append(state);
  const action = el('span', 'dev-action', t(cls === 'own' ? 'xfer.saved_send' : 'xfer.pin_enter'));
  head.append(tile, body, action);
  head.addEventListener('click', () => selectPeer(p.id));
  const slot = el('div', 'dev-panel-slot');
  xfer.slots.set(p.id, slot);
  card.append(head, slot);
  return card;
}

export function renderDevices(listId, peers, cls) {
  const list = $(listId);
  if (!list) return;
  list.replaceChildren(...peers.map((p) => devCard(p, cls)));
}

function emptyLine(list, key) { list.replaceChildren(el('p', 'muted dev-empty', t(key))); }

function setCounter(id, n) {
  const node = $(id);
  if (!node) return;
  node.hidden = n === 0;
  node.textContent = n === 0 ? '' : String(n);
}

// A change of recipient or of its class empties the chosen files.
function syncFileOwner() {
  const r = recipient();
  const owner = r ? {id: r.id, cls: r.cls} : null;
  const prev = xfer.filesFor;
  const same = prev === owner || (prev && owner && prev.id === owner.id && prev.cls === owner.cls);
  if (!same) xfer.files = [];
  xfer.filesFor = owner;
}

export function parkDevicePanel() {
  const panel = $('xfer-send');
  const home = $('xfer-panel-holder');
  if (panel && home && panel.parentNode !== home) home.append(panel);
}

export function mountDevicePanel() {
  const panel = $('xfer-send');
  if (!panel) return;
  let slot = xfer.peerId ? xfer.slots.get(xfer.peerId) || null : null;
  if (!slot && xfer.peerId && typeof transferScreenHooks.linkedSlot === 'function')
    slot = run(transferScreenHooks.linkedSlot, xfer.peerId) || null;
  if (slot) {
    if (panel.parentNode !== slot) slot.append(panel);
    panel.hidden = false;
  } else {
    parkDevicePanel();
    panel.hidden = true;
  }
}

export function renderTransferDevices() {
  if (xfer.peerId && !xfer.peers.some((p) => p.id === xfer.peerId) && !isLinkedId(xfer.peerId)) {
    xfer.peerId = '';
    xfer.peerName = '';
    xfer.autoPick = true;
  }
  if (xfer.autoPick && !xfer.peerId) {
    const d = defaultOwnPeer();
    if (d) {
      xfer.peerId = d.id;
      xfer.peerName = d.name;
    }
  }
  // Until one is picked, the own device heard after the screen opened is picked as it appears.
  if (xfer.peerId) xfer.autoPick = false;
  parkDevicePanel();
  xfer.slots = new Map();

  const own = xfer.peers.filter(isOwnPeer);
  const nearby = xfer.peers.filter((p) => !isOwnPeer(p) && !isLinkedId(p.id));
  const search = $('xfer-nearby-search');
  const searchable = nearby.length > NEARBY_SEARCH_AT;
  if (!searchable) xfer.nearbyQuery = '';
  if (search) {
    search.hidden = !searchable;
    if (!searchable) search.value = '';
  }
  const q = xfer.nearbyQuery.trim();
  const shown = nearby.filter((p) => matchesQuery(p, q));

  renderDevices('xfer-devices', own, 'own');
  renderDevices('xfer-devices-nearby', shown, 'guest');
  const ownList = $('xfer-devices');
  if (ownList && !own.length) emptyLine(ownList, 'xfer.no_own_devices');
  const nearList = $('xfer-devices-nearby');
  if (nearList && !shown.length)
    emptyLine(nearList, q && nearby.length ? 'xfer.nearby_no_match' : 'xfer.no_nearby_devices');
  setCounter('xfer-own-count', own.length);
  setCounter('xfer-nearby-count', nearby.length);

  syncFileOwner();
  run(transferScreenHooks.markLinkedOpen, xfer.peerId);
  mountDevicePanel();
  run(transferScreenHooks.refreshPairTargets);
  syncNearbyPanels();
  renderQuickRow();
}

// The panel follows the recipient.
export function updateXferSend() {
  const r = recipient();
  const title = $('xfer-panel-title');
  if (title) {
    title.textContent = r ? r.name : '';
    title.hidden = !r || r.cls === 'saved';  // a linked device's row names it already
  }
  const cls = r ? r.cls : '';
  const show = (id, on) => {
    const node = $(id);
    if (node) node.hidden = !on;
  };
  show('xfer-pin-block', cls === 'guest');
  show('xfer-guest-note', cls === 'guest');
  show('xfer-saved-note', cls === 'saved');
  show('xfer-saved-manage', cls === 'saved' && isLinkedId(r.id));
  if (cls !== 'own' && xfer.act === 'clip') xfer.act = 'file';
  const fileBtn = $('xfer-act-file');
  if (fileBtn) {
    let key = 'xfer.pin_connect';
    if (cls === 'own' || cls === 'saved')
      key = xfer.act === 'file' ? 'xfer.pick_files' : 'xfer.action_files';
    fileBtn.textContent = t(key);
    fileBtn.setAttribute('aria-pressed', String(xfer.act === 'file'));
  }
  const clipBtn = $('xfer-act-clip');
  if (clipBtn) {
    clipBtn.hidden = cls !== 'own';
    clipBtn.setAttribute('aria-pressed', String(xfer.act === 'clip'));
  }
  show('xfer-clip-send', cls === 'own');
  show('xfer-clip-send-hint', cls === 'own');
  show('xfer-file-block', xfer.act === 'file');
  show('xfer-clip-block', xfer.act === 'clip');
  renderFileList();
  renderFileSendHost();
  const clipHost = $('clip-send-host');
  if (clipHost) {
    if (xfer.act === 'clip' && r)
      renderSendConfirm(clipHost, {label: t('clip.send'), help: true, action: sendClip});
    else
      clearSendConfirm(clipHost);
  }
}

export function syncNearbyPanels() {
  updateXferSend();
  const incoming = $('xfer-incoming');
  if (incoming) {
    const any = incoming.querySelectorAll('.xfer-banner').length > 0;
    incoming.hidden = !any;
    const title = $('xfer-incoming-title');
    if (title) title.hidden = !any;
  }
  const inbox = $('clip-inbox');
  if (inbox) {
    const any = inbox.querySelectorAll('.clip-inbox-row').length > 0;
    inbox.hidden = !any;
    const title = $('clip-inbox-title');
    if (title) title.hidden = !any;
  }
  updateHistCounters();
}

// Exactly one sub-tab panel shows.
export function xferTab(name) {
  const doc = globalThis.document;
  if (!doc) return;
  for (const tab of doc.querySelectorAll('[data-xfer-panel]')) {
    const on = tab.getAttribute('data-xfer-panel') === name;
    tab.classList.toggle('is-active', on);
    tab.setAttribute('aria-pressed', String(on));
  }
  for (const panel of ['devices', 'link']) {
    const node = $('xfer-panel-' + panel);
    if (node) node.hidden = panel !== name;
  }
}

// Fills the "By link" panel: every registered refresher, together.
export async function refreshSharePanel() {
  await Promise.all(sharePanelRefreshers.map(async (fn) => {
    try {
      await fn();
    } catch (err) {
      console.error(err);
    }
  }));
}

// ---- Files ----

export async function pickFiles() {
  if (!recipient()) {
    toast(t('xfer.need_peer'));
    return;
  }
  let paths;
  try {
    try {
      paths = await invoke('transport_pick_files');
    } catch (err) {
      if (!dialogFallsToPage(err)) throw err;
      paths = await chooseAndUpload({multiple: true});
    }
  } catch (err) {
    toast(errText(err));
    return;
  }
  if (!Array.isArray(paths) || !paths.length) return;
  for (const p of paths)
    if (typeof p === 'string' && p !== '' && !xfer.files.includes(p)) xfer.files.push(p);
  renderFileList();
  renderFileSendHost();
}

export function renderFileList() {
  const list = $('xfer-file-list');
  if (!list) return;
  const r = recipient();
  list.replaceChildren();
  list.hidden = !xfer.files.length || !r || r.cls === 'guest';
  if (list.hidden) return;
  list.append(el('div', 'xfer-files-title', t('xfer.files_title')));
  for (const path of xfer.files) {
    const row = el('div', 'xfer-file-row');
    const name = el('span', 'xfer-file-name', baseName(path));
    name.setAttribute('title', path);
    const rm = el('button', 'btn icon xfer-file-remove');
    rm.type = 'button';
    rm.setAttribute('aria-label', t('xfer.file_remove'));
    rm.append(icon('x'));
    rm.addEventListener('click', () => {
      xfer.files = xfer.files.filter((f) => f !== path);
      renderFileList();
      renderFileSendHost();
    });
    row.append(name, rm);
    list.append(row);
  }
}

export function renderFileSendHost() {
  const host = $('xfer-pick-host');
  if (!host) return;
  if (xfer.flightHold) return;  // the live widget plays its animation
  const r = recipient();
  const on = xfer.act === 'file' && !!r && (r.cls === 'guest' || xfer.files.length > 0);
  host.hidden = !on;
  if (!on) {
    clearSendConfirm(host);
    return;
  }
  const common = {
    help: true,
    onHold: (v) => {
      xfer.flightHold = !!v;
    },
    onReset: () => {
      xfer.flightHold = false;
      renderFileSendHost();
    },
  };
  if (r.cls === 'guest') {
    renderSendConfirm(host, {...common, label: t('xfer.pin_send'), action: sendPickedFileWithPin});
    return;
  }
  const fileName = xfer.files.length === 1 ? baseName(xfer.files[0]) :
                                             t('xfer.files_picked', {n: xfer.files.length});
  renderSendConfirm(host, {
    ...common,
    label: t('xfer.send_btn'),
    fileName,
    action: r.cls === 'own' ? sendSelectedFiles : sendSelectedFilesToSaved,
  });
}

async function sendList(cmd, startFlight) {
  const r = recipient();
  if (!r) {
    toast(t('xfer.need_peer'));
    return false;
  }
  if (!xfer.files.length) return false;
  if (typeof startFlight === 'function') startFlight();
  const list = [...xfer.files];
  const failed = [];
  let first = null;
  for (const path of list) {
    try {
      await startSend(cmd, r.id, path);
    } catch (err) {
      failed.push(path);
      if (first === null) first = err;
    }
  }
  if (first !== null) toast(errText(first));
  xfer.files = failed;
  renderFileList();
  renderFileSendHost();
  return failed.length === 0;
}

export function sendSelectedFiles(startFlight) {
  return sendList('transport_send_path', startFlight);
}

export function sendSelectedFilesToSaved(startFlight) {
  return sendList('transport_send_path_to_saved', startFlight);
}

export async function sendPickedFileWithPin(startFlight) {
  const r = recipient();
  if (!r) {
    toast(t('xfer.need_peer'));
    return false;
  }
  const pin = String($('xfer-pin-input')?.value ?? '').trim();
  if (!pin) {
    toast(t('xfer.pin_need'));
    return false;
  }
  try {
    let sent;
    try {
      sent = await invoke('transport_pick_and_send_with_pin', {peerID: r.id, pin});
    } catch (err) {
      if (!dialogFallsToPage(err)) throw err;
      const [uploaded] = await chooseAndUpload();
      if (!uploaded) return false;  // the chooser was closed: no send
      sent = await invoke('transport_pick_and_send_with_pin', {peerID: r.id, pin, uploaded});
    }
    if (!sent) return false;  // the dialog was closed: no send
    if (typeof startFlight === 'function') startFlight();
    return true;
  } catch (err) {
    toast(errText(err));
    return false;
  }
}

export async function sendClip(startFlight) {
  const r = recipient();
  if (!r) {
    toast(t('xfer.need_peer'));
    return false;
  }
  const field = $('clip-text');
  const value = field ? String(field.value ?? '') : '';
  if (!value.trim()) {
    toast(t('clip.need_text'));
    return false;
  }
  if (typeof startFlight === 'function') startFlight();
  try {
    await invoke('transport_send_clip', {peerID: r.id, text: value});
  } catch (err) {
    toast(errText(err));
    return false;
  }
  if (field) field.value = '';
  toast(t('clip.sent', {peer: r.name}));
  return true;
}

export async function sendClipCurrent() {
  const r = recipient();
  if (!r) {
    toast(t('xfer.need_peer'));
    return;
  }
  const btn = $('xfer-clip-send');
  if (btn) btn.disabled = true;
  try {
    await invoke('clip_send_current_to_peer', {peerID: r.id});
    toast(t('clip.send_current_sent', {peer: r.name}));
  } catch (err) {
    toast(errText(err));
  } finally {
    if (btn) btn.disabled = false;
  }
}

export async function sendClipCurrentFromPanel() {
  const q = quickOwnPeer();
  if (!q) {
    toast(t('cliphist.need_own'));
    return;
  }
  try {
    await invoke('clip_send_current_to_peer', {peerID: q.id});
  } catch (err) {
    toast(errText(err));
    return;
  }
  rememberOwnPeer(xfer.peers.find((p) => p.id === q.id));
  toast(t('clip.send_current_sent', {peer: q.name || q.id}));
  closeClipPanel();
}

// ---- Progress cards ----

// The sends this page started, so a failed one can be tried again. The hub's events name the
// peer and the file but not the path: each transfer takes the oldest start of that file to that
// peer. Kept short: a start whose events never come is dropped with the oldest.
const SENDS_REMEMBERED = 64;

async function startSend(cmd, peerID, path) {
  await invoke(cmd, {peerID, path});
  xfer.sendsStarted.push({cmd, peerID, path, name: baseName(path)});
  if (xfer.sendsStarted.length > SENDS_REMEMBERED) xfer.sendsStarted.shift();
}

function claimSend(rec, d) {
  if (rec.retry !== undefined) return;
  const i =
      xfer.sendsStarted.findIndex((s) => s.peerID === text(d.peer_id) && s.name === text(d.name));
  rec.retry = i >= 0 ? xfer.sendsStarted.splice(i, 1)[0] : null;
}

export async function retrySend(id) {
  const rec = xfer.transfers.get(id);
  if (!rec || !rec.retry) return;
  const {cmd, peerID, path} = rec.retry;
  if (rec.retryBtn) rec.retryBtn.disabled = true;
  try {
    await startSend(cmd, peerID, path);
  } catch (err) {
    toast(errText(err));
    if (rec.retryBtn) rec.retryBtn.disabled = false;
    return;
  }
  xferCardRemove(id);
}

function transfersBox() { return $('xfer-transfers'); }

function syncTransfersEmpty() {
  const hint = $('xfer-transfers-empty');
  if (hint) hint.hidden = xfer.transfers.size > 0;
}

export function xferCard(d) {
  const id = text(d.transfer_id);
  let rec = xfer.transfers.get(id);
  if (rec) return rec;
  const card = el('div', 'xfer-card');
  const head = el('div', 'xfer-card-head');
  const name = el('span', 'xfer-card-name', text(d.name));
  name.setAttribute('title', text(d.name));
  const state = el('span', 'xfer-card-state', '0%');
  head.append(name, state);
  const sub = el('div', 'xfer-card-sub muted', '');
  const track = el('div', 'xfer-card-track');
  const fill = el('div', 'xfer-card-fill');
  fill.style.width = '0%';
  track.append(fill);
  card.append(head, sub, track);
  const now = xferClock.now();
  rec = {
    id,
    card,
    state,
    sub,
    fill,
    name: text(d.name),
    peer: text(d.peer_name) || text(d.peer_id),
    prevAt: null,
    prevDone: 0,
    lastAt: now,
    rate: 0,
    finished: false,
    retry: undefined,
    retryBtn: null,
  };
  claimSend(rec, d);
  xfer.transfers.set(id, rec);
  transfersBox()?.append(card);
  syncTransfersEmpty();
  updateHistCounters();
  return rec;
}

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export function renderXferCard(rec, d) {
  if (rec && rec.silent) revive(rec);
  if (!rec || rec.finished) return;
  const done = num(d.done);
  const total = num(d.total);
  const pct = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
  const now = xferClock.now();
  // The first event has no predecessor to measure a rate against.
  if (rec.prevAt !== null && done > rec.prevDone)
    rec.rate = Math.round(((done - rec.prevDone) * 1000) / Math.max(1, now - rec.prevAt));
  rec.prevAt = now;
  rec.prevDone = done;
  rec.lastAt = now;
  rec.state.textContent = pct + '%';
  rec.fill.style.width = pct + '%';
  const peer = text(d.peer_name) || text(d.peer_id);
  let line = t('xfer.card_meta', {peer, done: formatBytes(done), total: formatBytes(total)});
  if (rec.rate > 0) line += ' · ' + t('xfer.card_rate', {rate: formatBytes(rec.rate)});
  rec.sub.textContent = line;
}

// A finished card goes after a moment; a failed one stays with its reason until dismissed, with
// Retry where this page started the send, and the failure goes into the history.
export function xferCardFinish(id, ok, reason = '') {
  const rec = xfer.transfers.get(id);
  if (rec && rec.silent) revive(rec);
  if (!rec || rec.finished) return;
  rec.finished = true;
  rec.state.textContent = t(ok ? 'xfer.done_tag' : 'xfer.fail_tag');
  rec.state.classList.add(ok ? 'is-ok' : 'is-fail');
  if (ok) {
    rec.fill.style.width = '100%';
    setTimeout(() => xferCardRemove(id), XFER_CARD_LINGER_MS);
    return;
  }
  rec.card.classList.add('is-failed');
  rec.sub.textContent = t('xfer.failed_reason', {peer: rec.peer, reason});
  const actions = el('div', 'xfer-file-actions');
  if (rec.retry) {
    const retry = el('button', 'btn xfer-retry', t('xfer.retry'));
    retry.type = 'button';
    retry.addEventListener('click', () => retrySend(id));
    rec.retryBtn = retry;
    actions.append(retry);
  }
  const dismiss = el('button', 'btn xfer-dismiss', t('xfer.arrival_dismiss'));
  dismiss.type = 'button';
  dismiss.addEventListener('click', () => xferCardRemove(id));
  actions.append(dismiss);
  rec.card.append(actions);
  rec.actions = actions;
  addFailedHistory(rec, reason);
}

// A card given up for silence whose transfer speaks again is live after all: its failure goes.
function revive(rec) {
  rec.silent = false;
  rec.finished = false;
  rec.card.classList.remove('is-failed');
  rec.state.classList.remove('is-fail');
  rec.actions?.remove();
  rec.actions = null;
  rec.retryBtn = null;
  xfer.received.delete('f' + rec.id);
  $('xfer-received')?.querySelector(`[data-recv-id="${selectorSafe('f' + rec.id)}"]`)?.remove();
  ensureReceivedEmpty();
  updateHistCounters();
}

export function xferCardRemove(id) {
  const rec = xfer.transfers.get(id);
  if (!rec) return;
  rec.card.remove();
  xfer.transfers.delete(id);
  syncTransfersEmpty();
  updateHistCounters();
}

// A transfer reports every chunk; silence this long means it broke without a last word.
export function xferSweepStale() {
  const now = xferClock.now();
  for (const rec of [...xfer.transfers.values()])
    if (!rec.finished && now - rec.lastAt > XFER_CARD_STALE_MS) {
      xferCardFinish(rec.id, false, t('xfer.interrupted'));
      rec.silent = true;
    }
}

// ---- Dropped files ----

function dropPeerRef(p) { return {id: p.id, name: peerName(p)}; }

export async function firstOwnPeerWithin(ms) {
  const start = xferClock.now();
  for (;;) {
    const q = quickOwnPeer();
    if (q) return q;
    if (xferClock.now() - start >= ms) return null;
    await xferClock.sleep(FIRST_OWN_POLL_MS);
    try {
      xfer.peers = cleanPeers(await invoke('transport_peers'));
      xfer.peersLoaded = true;
      renderTransferDevices();
    } catch {
      // Try again until the time is up.
    }
  }
}

export async function handleFilesDropped(d) {
  const paths =
      Array.isArray(d.files) ? d.files.filter((p) => typeof p === 'string' && p !== '') : [];
  const sk = Number(d.skipped);
  const skipped = Number.isFinite(sk) && sk > 0 ? Math.trunc(sk) : 0;
  if (!paths.length) {
    toast(t('drop.no_files'));
    return;
  }
  const attrs = d.attrs && typeof d.attrs === 'object' ? d.attrs : {};
  const target = text(attrs['data-peer-id']);
  if (target) {
    const p = xfer.peers.find((x) => x.id === target);
    if (p && isOwnPeer(p)) {
      await sendDroppedFiles(paths, dropPeerRef(p), skipped);
      return;
    }
    if (isLinkedId(target)) {
      const s = savedEntry(target);
      await sendDroppedFilesToSaved(paths, {id: target, name: text(s.name) || target}, skipped);
      return;
    }
    toast(t(p ? 'drop.guest' : 'drop.unknown_peer'));
    return;
  }
  let q = quickOwnPeer();
  if (!q && !xfer.peersLoaded) {
    await ensureTransportPeers();
    q = await firstOwnPeerWithin(FIRST_OWN_WAIT_MS);
  }
  if (q)
    openDropSheet(paths, q, skipped);
  else
    toast(t('drop.no_peer'));
}

export function dropSheetOpen() { return xfer.drop.open; }

export function openDropSheet(paths, peer, skipped) {
  if (clipOpen()) closeClipPanel();
  xfer.drop = {open: true, paths: [...paths], peer, skipped};
  const list = $('drop-list');
  if (list) list.replaceChildren(...paths.map((p) => el('li', 'drop-item', baseName(p))));
  const note = $('drop-note');
  if (note) note.textContent = skipped > 0 ? t('drop.skipped', {n: skipped}) : '';
  const send = $('drop-send');
  if (send) {
    send.textContent = t('drop.send_to', {peer: peer.name || peer.id});
    send.disabled = false;
  }
  const overlay = $('drop-overlay');
  if (overlay) overlay.hidden = false;
  send?.focus();
}

export function closeDropSheet() {
  const overlay = $('drop-overlay');
  if (overlay) overlay.hidden = true;
  $('drop-list')?.replaceChildren();
  const note = $('drop-note');
  if (note) note.textContent = '';
  xfer.drop = {open: false, paths: [], peer: null, skipped: 0};
}

async function sendDropped(cmd, paths, peer, skipped) {
  let fails = 0;
  let first = null;
  for (const path of paths) {
    try {
      await startSend(cmd, peer.id, path);
    } catch (err) {
      fails += 1;
      if (first === null) first = err;
    }
  }
  closeDropSheet();
  if (first !== null) {
    toast(errText(first));
    return false;
  }
  const name = peer.name || peer.id;
  toast(
      skipped > 0 ? t('drop.started_skipped', {n: paths.length, peer: name, k: skipped}) :
                    t('drop.started', {n: paths.length, peer: name}));
  return fails === 0;
}

export async function sendDroppedFiles(paths, peer, skipped = 0) {
  const p = peer ? xfer.peers.find((x) => x.id === peer.id) : null;
  if (!p || !isOwnPeer(p)) {
    toast(t('drop.guest'));
    return false;
  }
  rememberOwnPeer(p);
  return sendDropped('transport_send_path', paths, dropPeerRef(p), skipped);
}

export async function sendDroppedFilesToSaved(paths, peer, skipped = 0) {
  if (!peer || !isLinkedId(peer.id)) {
    toast(t('drop.guest'));
    return false;
  }
  return sendDropped('transport_send_path_to_saved', paths, peer, skipped);
}

// ---- Incoming questions ----

export function addIncoming(d) {
  const box = $('xfer-incoming');
  if (!box) return;
  const token = text(d.token);
  const name = text(d.name);
  const banner = el('div', 'xfer-banner');
  const info = el('div', 'xfer-banner-info');
  info.append(el('div', 'xfer-banner-name', name), el('div', 'muted', t('xfer.incoming_from', {
                                                        peer: text(d.peer_name) || text(d.peer_id),
                                                        name,
                                                        size: formatBytes(d.size),
                                                      })));
  const accept = el('button', 'btn primary', t('xfer.accept'));
  accept.type = 'button';
  const reject = el('button', 'btn danger', t('xfer.reject'));
  reject.type = 'button';
  accept.addEventListener('click', () => resolveIncoming(banner, token, name, true));
  reject.addEventListener('click', () => resolveIncoming(banner, token, name, false));
  const actions = el('div', 'xfer-banner-actions');
  actions.append(accept, reject);
  banner.append(info, actions);
  box.append(banner);
  syncNearbyPanels();
}

export async function resolveIncoming(banner, token, name, accept) {
  for (const b of banner.querySelectorAll('button')) b.disabled = true;
  let msg;
  try {
    await invoke('transport_approve_incoming', {token, accept});
    msg = t(accept ? 'xfer.accepted' : 'xfer.rejected', {name});
  } catch (err) {
    msg = errText(err);
  }
  banner.remove();
  syncNearbyPanels();
  toast(msg);
}

// ---- Received files ----

function timeLabel(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

function dateTimeLabel(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${
      timeLabel(date)}`;
}

// The folder a file was saved in, by name; the full path stays in the tooltip.
export function receivedPathLabel(path) {
  const parts = String(path || '').split(/[\\/]/u).filter(Boolean);
  return parts.length >= 2 ? parts[parts.length - 2] : '';
}

export async function openReceived(path, reveal) {
  if (!path) {
    toast(t('xfer.no_path'));
    return;
  }
  try {
    await invoke(reveal ? 'transport_reveal_file' : 'transport_open_file', {path});
  } catch (err) {
    toast(errText(err));
  }
}

export function fileActions(path) {
  const box = el('div', 'xfer-file-actions');
  const open = el('button', 'btn', t('xfer.open_file'));
  open.type = 'button';
  open.addEventListener('click', () => openReceived(path, false));
  const folder = el('button', 'btn', t('xfer.open_folder'));
  folder.type = 'button';
  folder.addEventListener('click', () => openReceived(path, true));
  box.append(open, folder);
  return box;
}

export function renderReceivedCard(rec) {
  if (rec.failed) return renderFailedCard(rec);
  const card = el('div', 'recv-card');
  card.setAttribute('data-recv-id', rec.id);
  card.append(
      el('div', 'recv-name', rec.name),
      el('div', 'muted', t('xfer.received_from', {peer: rec.sender})));
  const where = el('div', 'recv-path muted', receivedPathLabel(rec.path));
  if (rec.path) where.setAttribute('title', rec.path);
  card.append(where, el('div', 'recv-time muted', dateTimeLabel(rec.at)));
  const actions = fileActions(rec.path);
  actions.append(removeHistoryButton(rec, card));
  card.append(actions);
  return card;
}

function removeHistoryButton(rec, card) {
  const rm = el('button', 'btn icon recv-remove');
  rm.type = 'button';
  rm.setAttribute('title', t('xfer.remove_history'));
  rm.setAttribute('aria-label', t('xfer.remove_history'));
  rm.append(icon('x'));
  rm.addEventListener('click', () => {
    xfer.received.delete(rec.id);
    card.remove();
    ensureReceivedEmpty();
    updateHistCounters();
  });
  return rm;
}

function renderFailedCard(rec) {
  const card = el('div', 'recv-card is-failed');
  card.setAttribute('data-recv-id', rec.id);
  const actions = el('div', 'xfer-file-actions');
  actions.append(removeHistoryButton(rec, card));
  card.append(
      el('div', 'recv-name', rec.name),
      el('div', 'recv-fail', t('xfer.failed_reason', {peer: rec.sender, reason: rec.reason})),
      el('div', 'recv-time muted', dateTimeLabel(rec.at)), actions);
  return card;
}

// Keeps `rec` in the history under its id and draws its card in place of an earlier one.
function putReceived(rec) {
  xfer.received.set(rec.id, rec);
  const list = $('xfer-received');
  if (list) {
    list.querySelector(`[data-recv-id="${selectorSafe(rec.id)}"]`)?.remove();
    list.append(renderReceivedCard(rec));
    ensureReceivedEmpty();
  }
}

export function addFailedHistory(transfer, reason) {
  const id = 'f' + transfer.id;
  const rec = {
    id,
    failed: true,
    name: transfer.name,
    sender: transfer.peer,
    reason,
    path: '',
    at: new Date(xferClock.now()),
  };
  putReceived(rec);
  updateHistCounters();
}

export function ensureReceivedEmpty() {
  const list = $('xfer-received');
  if (!list) return;
  const cards = list.querySelectorAll('.recv-card').length;
  const empty = list.querySelectorAll('.recv-empty');
  if (cards === 0 && empty.length === 0)
    list.append(el('p', 'muted recv-empty', t('xfer.received_empty')));
  if (cards > 0)
    for (const e of empty) e.remove();
}

export function rerenderReceived() {
  const list = $('xfer-received');
  if (!list) return;
  list.replaceChildren(...[...xfer.received.values()].map(renderReceivedCard));
  ensureReceivedEmpty();
  updateHistCounters();
}

export function addReceived(d) {
  const id = text(d.transfer_id) || 'r' + ++xfer.recvSeq;
  const rec = {
    id,
    name: text(d.name),
    sender: text(d.peer_name) || text(d.peer_id),
    path: text(d.path),
    at: new Date(xferClock.now()),
  };
  putReceived(rec);
  addArrival(rec);
  const fold = $('xfer-received-block');
  if (fold) fold.open = true;
  updateHistCounters();
  return rec;
}

// Ids are ours (hex or "r" and a number); anything else is dropped from the selector.
function selectorSafe(s) { return String(s).replace(/[^A-Za-z0-9_-]/gu, ''); }

export function clearReceivedHistory() {
  xfer.received.clear();
  rerenderReceived();
}

export function addArrival(rec) {
  xfer.arrivals.delete(rec.id);
  xfer.arrivals.set(rec.id, rec);
  renderArrivals();
}

export function arrivalCard(rec) {
  const card = el('div', 'arrival-card');
  card.append(
      el('div', 'recv-name', rec.name),
      el('div', 'muted', t('xfer.received_from', {peer: rec.sender}) + ' · ' + timeLabel(rec.at)));
  const actions = fileActions(rec.path);
  const dismiss = el('button', 'btn', t('xfer.arrival_dismiss'));
  dismiss.type = 'button';
  dismiss.addEventListener('click', () => {
    xfer.arrivals.delete(rec.id);
    renderArrivals();
  });
  actions.append(dismiss);
  card.append(actions);
  return card;
}

export function renderArrivals() {
  const box = $('xfer-arrivals');
  const list = $('xfer-arrivals-list');
  if (list) list.replaceChildren(...[...xfer.arrivals.values()].map(arrivalCard));
  if (box) box.hidden = xfer.arrivals.size === 0;
}

export function clearArrivals() {
  xfer.arrivals.clear();
  renderArrivals();
}

// ---- Clipboard inbox and history ----

export function initClipInbox() {
  const empty = $('clip-inbox-empty');
  if (empty) {
    empty.hidden = true;
    empty.textContent = t('clip.inbox_empty');
  }
}

function inboxRow(row) {
  const node = el('div', 'clip-inbox-row');
  node.append(
      el('div', 'muted', t('clip.inbox_meta', {peer: row.peer, time: timeLabel(row.at)})),
      el('div', 'clip-inbox-text', row.text));
  const copy = el('button', 'btn', t('clip.copy'));
  copy.type = 'button';
  copy.addEventListener('click', () => copyText(row.text));
  node.append(copy);
  return node;
}

export function addClipInbox(d) {
  const box = $('clip-inbox');
  const row = {
    peer: text(d.peer_name) || text(d.peer_id),
    text: text(d.text),
    at: new Date(xferClock.now()),
  };
  xfer.inboxRows.push(row);
  box?.append(inboxRow(row));
  syncNearbyPanels();
}

export function clipTime(at) {
  const n = Number(at);
  if (!Number.isFinite(n) || n <= 0) return '';
  return timeLabel(new Date(n * 1000));
}

export function renderClipHistory() {
  const list = $('clip-history');
  if (!list) return;
  list.replaceChildren();
  if (!xfer.clipRows.length) {
    list.append(el('p', 'muted clip-hist-empty', t('clip.hist_empty')));
    return;
  }
  for (const row of xfer.clipRows) {
    const source = text(row.source);
    const node = el('div', 'clip-hist-row');
    if (source) node.classList.add('is-remote');
    const when = clipTime(row.at);
    node.append(
        el('div', 'muted',
           source ? t('clip.hist_from', {peer: source, time: when}) :
                    t('clip.hist_local', {time: when})),
        el('div', 'clip-hist-text', clipLine(row.text)));
    const send = el('button', 'btn', t('clip.hist_send'));
    send.type = 'button';
    send.addEventListener('click', () => sendClipRow(row.id, send));
    node.append(send);
    list.append(node);
  }
}

export async function refreshClipHistory() {
  let rows = [];
  try {
    const got = await invoke('clip_history');
    rows = Array.isArray(got) ? got.filter((r) => r && typeof r === 'object') : [];
  } catch {
    rows = [];
  }
  xfer.clipRows = rows;
  renderClipHistory();
  updateHistCounters();
}

// Only the entry's id leaves the page; the back end reads the text from its own history.
export async function sendClipRow(id, btn) {
  const r = recipient();
  if (!r) {
    toast(t('xfer.need_peer'));
    return;
  }
  if (btn) btn.disabled = true;
  try {
    await invoke('clip_send_to_peer', {id, peerID: r.id});
    toast(t('clip.hist_sent', {peer: r.name}));
  } catch (err) {
    toast(errText(err));
  } finally {
    if (btn) btn.disabled = false;
  }
}

export function updateHistCounters() {
  const count = (id, sel) => {
    const node = $(id);
    return node ? node.querySelectorAll(sel).length : 0;
  };
  setCounter('xfer-received-count', count('xfer-received', '.recv-card'));
  setCounter('xfer-transfers-count', count('xfer-transfers', '.xfer-card'));
  setCounter('clip-hist-count', count('clip-history', '.clip-hist-row'));
}

// ---- Events ----

// Rows sorted by id (the hub sends them in no fixed order); "form" is part of it so that a
// device whose form factor alone changed gets its new icon.
export function peersSignature(d) {
  const rows = cleanPeers(d.peers)
                   .map((p) => [p.id, p.name, p.addr, p.os, p.form, p.vault_id].map(text))
                   .sort(
                       (a, b) =>
                           (a[0] < b[0]     ? -1 :
                                a[0] > b[0] ? 1 :
                                              0));
  return JSON.stringify([text(d.self_vault_id), rows.length, rows]);
}

function onPeers(d) {
  const sig = peersSignature(d);
  if (sig === xfer.peersSig) return;
  xfer.peersSig = sig;
  xfer.selfVaultId = text(d.self_vault_id);
  xfer.peers = cleanPeers(d.peers);
  xfer.peersLoaded = true;
  renderTransferDevices();
  // Linked devices are shown by the names they announce: a rename redraws their list.
  const linkedNames = JSON.stringify(
      xfer.saved.map((s) => xfer.peers.find((p) => p.id === s.peer_id)?.name ?? null));
  if (linkedNames !== xfer.linkedNames) {
    xfer.linkedNames = linkedNames;
    run(transferScreenHooks.refreshSaved);
  }
}

function onDone(d) {
  xferSweepStale();
  const id = text(d.transfer_id);
  const failed = d.error !== undefined && d.error !== null && d.error !== '' && d.error !== false;
  const args = {name: text(d.name), peer: text(d.peer_name) || text(d.peer_id)};
  if (failed) {
    const reason = errText(typeof d.error === 'string' ? d.error : t('err.transport_send_failed'));
    // A send refused before its first byte has no card yet; its failure still gets one.
    if (id) {
      xferCard(d);
      xferCardFinish(id, false, reason);
    }
    setTransferStatus('xfer.send_failed', args);
    toast(reason);
    return;
  }
  if (id) xferCardFinish(id, true);
  // The hub reports success only after the recipient acknowledged the whole file.
  setTransferStatus('xfer.sent', args);
  toast(t('xfer.delivered', args));
}

// A file that did not arrive whole: its card (made now if no byte came) keeps the reason.
function onReceiveFailed(d) {
  xferSweepStale();
  const id = text(d.transfer_id);
  const reason = errText(text(d.error) || t('err.transport_failed'));
  if (id) {
    xferCard(d);
    xferCardFinish(id, false, reason);
  }
  toast(reason);
}

function onFileReceived(d) {
  xferSweepStale();
  const id = text(d.transfer_id);
  if (id) xferCardFinish(id, true);
  const rec = addReceived(d);
  toast(t('xfer.received', {name: rec.name, path: receivedPathLabel(rec.path), peer: rec.sender}));
  markArrival();
}

function onError(d) {
  const msg = errText(text(d.message) || t('err.transport_send_failed'));
  setTransferStatus('', null, msg);
  toast(msg);
}

function onStatus(d) {
  if (typeof d.saved_broken === 'boolean' && d.saved_broken !== xfer.savedBroken) {
    xfer.savedBroken = d.saved_broken;
    run(transferScreenHooks.refreshSaved);
  }
  const line = statusLine(d);
  setTransferStatus(line.key, line.args);
}

// The one table of what the page does with each event the hub pushes; `view` is the window role.
export const TRANSPORT_HANDLERS = {
  'transport:peers': onPeers,
  'transport:files-dropped': (d, view) => {
    // Both windows hear a drop; only the main window acts, so nothing is sent twice.
    if (view !== 'main') return undefined;
    return handleFilesDropped(d);
  },
  'transport:transfer-progress': (d) => {
    // The card this event speaks for is alive, whatever its silence before.
    if (text(d.transfer_id)) renderXferCard(xferCard(d), d);
    xferSweepStale();
  },
  'transport:transfer-done': onDone,
  'transport:receive-failed': onReceiveFailed,
  'transport:incoming': (d) => {
    addIncoming(d);
    toast(t('xfer.incoming_toast', {peer: text(d.peer_name) || text(d.peer_id)}));
    markArrival();
  },
  'transport:guest': (d) => run(transferScreenHooks.renderGuest, d),
  'transport:saved': (d) => {
    xfer.saved =
        Array.isArray(d.devices) ? d.devices.filter((x) => x && typeof x === 'object') : [];
    run(transferScreenHooks.refreshSaved);
    if (screenShown() && xfer.peersLoaded) renderTransferDevices();
  },
  'transport:paired': async (d) => {
    run(transferScreenHooks.paired, d);
    toast(t('xfer.paired', {peer: text(d.name) || text(d.peer_id)}));
    await refreshSaved();
  },
  'transport:grant-prompt': async (d) => {
    run(transferScreenHooks.storeGrantPrompt, d);
    await refreshSaved();
  },
  'transport:file-received': onFileReceived,
  'transport:clip': (d) => {
    addClipInbox(d);
    markArrival();
  },
  'cliphist:changed': () => (screenShown() ? refreshClipHistory() : undefined),
  'transport:error': onError,
  'transport:status': onStatus,
};

export function handleTransportEvent(name, ev, view = VIEW) {
  const fn = TRANSPORT_HANDLERS[name];
  if (!fn) return undefined;
  return fn(evData(ev), view);
}

// ---- Entering and leaving ----

export async function enterTransferModule() {
  await startTransport();
  syncNearbyPanels();
  await Promise.all([
    refreshClipHistory(),
    refreshSharePanel(),
    Promise.resolve(run(transferScreenHooks.refreshGuest)),
  ]);
  await refreshSaved();
  run(transferScreenHooks.grantPrompt);
}

function enterTransfer() { xferTab('devices'); }

function leaveTransfer() {
  clearArrivals();
  run(transferScreenHooks.leave);
}

function onLanguageChanged() {
  if (!screenShown()) return;
  if (xfer.peersLoaded) renderTransferDevices();
  run(transferScreenHooks.languageChanged);
  rerenderReceived();
  renderArrivals();
  refreshClipHistory();
  initClipInbox();
  if (xfer.status.key) setTransferStatus(xfer.status.key, xfer.status.args);
}

// Back to the state of a freshly loaded page: no peers, no recipient, no records.
export function resetTransferScreen() {
  for (const rec of xfer.transfers.values()) rec.card.remove();
  Object.assign(xfer, initialState());
  ensurePending = null;
}

let eventsBound = false;

// Hooks and event handlers once per page; the listeners of the screen's own elements.
export function bindTransferScreen() {
  if (!eventsBound) {
    eventsBound = true;
    bindHooks();
    for (const name of Object.keys(TRANSPORT_HANDLERS))
      onEvent(name, (ev) => handleTransportEvent(name, ev));
  }
  bindElements();
}

function bindHooks() {
  hooks.enterTransfer = enterTransfer;
  hooks.leaveTransfer = leaveTransfer;
  hooks.enterTransferModule = enterTransferModule;
  const prevLang = hooks.onLanguageChanged;
  hooks.onLanguageChanged = () => {
    if (typeof prevLang === 'function') prevLang();
    onLanguageChanged();
  };
  transferHooks.ensureTransportPeers = ensureTransportPeers;
  transferHooks.quickOwnPeer = quickOwnPeer;
  transferHooks.sendClipCurrentFromPanel = sendClipCurrentFromPanel;
  transferHooks.refreshClipHistory = refreshClipHistory;
  transferHooks.dropSheetOpen = dropSheetOpen;
  transferHooks.closeDropSheet = closeDropSheet;
  settingsHooks.refreshSendWidgets = updateXferSend;
  escapeClosers['send-help-modal'] = closeSendHelp;
}

function bindElements() {
  const on = (id, type, fn) => $(id)?.addEventListener(type, fn);
  for (const tab of globalThis.document.querySelectorAll('[data-xfer-panel]'))
    tab.addEventListener('click', () => xferTab(tab.getAttribute('data-xfer-panel')));
  on('xfer-nearby-search', 'input', (ev) => {
    xfer.nearbyQuery = String(ev.target.value ?? '');
    renderTransferDevices();
  });
  on('xfer-act-file', 'click', () => {
    const r = recipient();
    if (xfer.act === 'clip') {
      xfer.act = 'file';
      updateXferSend();
      return;
    }
    if (r && r.cls === 'guest') {
      $('xfer-pin-input')?.focus();
      return;
    }
    pickFiles();
  });
  on('xfer-act-clip', 'click', () => {
    xfer.act = 'clip';
    updateXferSend();
  });
  on('xfer-clip-send', 'click', sendClipCurrent);
  on('xfer-received-clear', 'click', clearReceivedHistory);
  on('xfer-received-hide', 'click', () => {
    const fold = $('xfer-received-block');
    if (fold) fold.open = false;
    $('xfer-received-summary')?.focus();
  });
  on('drop-cancel', 'click', closeDropSheet);
  on('drop-send', 'click', () => {
    const {paths, peer, skipped} = xfer.drop;
    if (peer) sendDroppedFiles(paths, peer, skipped);
  });
  const overlay = $('drop-overlay');
  overlay?.addEventListener('click', (ev) => {
    if (ev.target === overlay) closeDropSheet();
  });
  bindSendHelp();
  initClipInbox();
  ensureReceivedEmpty();
  syncTransfersEmpty();
}
