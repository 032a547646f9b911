// The Transfer screen's ways of connecting devices: the fold "Connect a device" (a permanent link
// by a pairing invite or a typed code, and one-off receiving by a six-digit PIN), the list of
// linked devices with their management, and the question whether a linked device may keep sending
// without confirmation. The back end owns every session and every duration; this screen shows
// the times its answers carry and counts them down only while the fold is open.
//
// Main window only. Single script thread. An invite's QR text and typed code are held only by the
// page that started it (no state snapshot repeats them); a scanned code is handed on, never kept.
// Device names are always inserted as text.

import {$, el, errText, fmtClock, invoke, onClick, setHidden, toast} from '../../core/app.js';
import {doorHooks, sendPairingCode} from '../../core/doors.js';
import {getLocale, t} from '../../core/i18n.js';
import {renderQRCode} from '../../core/qr.js';

import {linkMomentStop, playLinkMoment} from './linkmoment.js';
import {isOwnPeer, mountDevicePanel, recipient, refreshSaved, selectPeer, transferScreenHooks, xfer} from './transfer.js';

export const connectClock = {
  now: () => Date.now()
};

export const conn = {
  guest: null,
  guestNote: '',
  guestTimer: null,
  broken: false,
  grantPrompt: null,
  pairing: null,
  kept: null,  // {qr, code, expiresAt} of the invite this page started
  pairingTimer: null,
};

export function resetConnect() {
  stopGuestTimer();
  stopPairingTimer();
  Object.assign(
      conn,
      {guest: null, guestNote: '', broken: false, grantPrompt: null, pairing: null, kept: null});
}

function setText(id, text) {
  const node = $(id);
  if (node) node.textContent = String(text ?? '');
}

function text(v) { return typeof v === 'string' ? v : ''; }

function button(label, cls, onClick) {
  const b = el('button', cls, label);
  b.type = 'button';
  b.addEventListener('click', (ev) => {
    if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
    return onClick();
  });
  return b;
}

const nowSeconds = () => Math.floor(connectClock.now() / 1000);

export function connectOpen() {
  const fold = $('xfer-connect-block');
  return !!fold && fold.open === true;
}

// ---- Times ----

// The guest expiry as milliseconds: Unix seconds, milliseconds (above 10^12) or a date text;
// anything unreadable is 0.
export function guestExpiryMs(v) {
  if (typeof v === 'number') {
    if (!Number.isFinite(v) || v <= 0) return 0;
    return v > 1e12 ? v : v * 1000;
  }
  if (typeof v === 'string' && v.trim() !== '') {
    const n = Number(v);
    if (Number.isFinite(n)) return guestExpiryMs(n);
    const ms = Date.parse(v);
    return Number.isFinite(ms) ? ms : 0;
  }
  return 0;
}

export function fmtDay(unixSeconds) {
  const s = Number(unixSeconds);
  if (!Number.isFinite(s) || s <= 0) return '';
  try {
    return new Intl.DateTimeFormat(getLocale(), {day: 'numeric', month: 'short', year: 'numeric'})
        .format(new Date(s * 1000));
  } catch {
    return new Date(s * 1000).toISOString().slice(0, 10);
  }
}

// ---- One-off PIN ----

function stopGuestTimer() {
  if (conn.guestTimer) clearInterval(conn.guestTimer);
  conn.guestTimer = null;
}

function guestActive(st) { return !!st && st.active !== false; }

export function guestMeta(st) {
  if (Number(st.blocked_sources) > 0) return t('xfer.guest_blocked');
  const left = Math.max(0, Math.ceil((guestExpiryMs(st.expires_at) - connectClock.now()) / 1000));
  return t('xfer.guest_meta', {left: fmtClock(left)});
}

export function renderGuest(st, note) {
  if (st !== undefined)
    conn.guest = st && typeof st === 'object' && st.active !== false ? st : null;
  if (note !== undefined) conn.guestNote = note;
  const box = $('xfer-guest');
  stopGuestTimer();
  if (!box) return;
  box.replaceChildren();
  const g = conn.guest;
  if (!guestActive(g)) {
    box.append(button(t('xfer.guest_start'), 'btn', startGuest));
    box.append(el('p', 'muted', conn.guestNote || t('xfer.guest_hint')));
    return;
  }
  conn.guestNote = '';
  const pin = el('div', 'code-box xfer-guest-pin', text(g.pin));
  pin.id = 'xfer-guest-pin';
  box.append(pin);
  const meta = el('p', 'muted', guestMeta(g));
  meta.id = 'xfer-guest-meta';
  box.append(meta);
  box.append(button(t('xfer.guest_stop'), 'btn', stopGuest));
  if (connectOpen()) conn.guestTimer = setInterval(guestTick, 1000);
}

function guestTick() {
  const g = conn.guest;
  if (!g) return stopGuestTimer();
  if (!(Number(g.blocked_sources) > 0) && guestExpiryMs(g.expires_at) <= connectClock.now()) {
    renderGuest(null, t('xfer.guest_expired'));
    return undefined;
  }
  setText('xfer-guest-meta', guestMeta(g));
  return undefined;
}

export async function startGuest() {
  try {
    const st = await invoke('transport_guest_start');
    renderGuest({...(st || {}), active: !(st && st.active === false)});
  } catch (err) {
    toast(errText(err));
  }
}

export async function stopGuest() {
  try {
    await invoke('transport_guest_stop');
  } catch (err) {
    toast(errText(err));
  }
  renderGuest(null, '');
}

export async function refreshGuest() {
  try {
    renderGuest(await invoke('transport_guest_state'));
  } catch {
    renderGuest(null);
  }
}

// ---- Linked devices ----

// A linked device in reach goes by the name it announces now (it may have been renamed since the
// pairing stored its name); one out of reach by the stored name.
function savedName(d) {
  const live = xfer.peers.find((p) => p.id === d.peer_id);
  return (live && text(live.name)) || text(d.name) || text(d.peer_id);
}

export function savedDeviceFor(id) { return xfer.saved.find((d) => d && d.peer_id === id) || null; }

export function savedLiveFor(id) {
  const d = savedDeviceFor(id);
  return !!d && d.trust_live === true;
}

export function savedSelectedPeer() {
  const r = recipient();
  return r && r.cls === 'saved' ? r.id : '';
}

export function renderSavedList() {
  const section = $('xfer-saved-section');
  const list = $('xfer-saved-list');
  if (!section || !list) return;
  // The action panel leaves a row before the rows are drawn again, and comes back after; a panel
  // standing in a nearby device's card is left where it is.
  const home = $('xfer-panel-holder');
  const panel = $('xfer-send');
  const wasInList = !!panel && list.contains(panel);
  if (wasInList && home) home.append(panel);
  list.replaceChildren();
  if (conn.broken) {
    const notice = el('div', 'xfer-saved-broken');
    notice.append(el('strong', '', t('xfer.saved_broken_title')));
    notice.append(el('p', 'muted', t('xfer.saved_broken')));
    const reset = button(t('xfer.saved_broken_reset'), 'btn danger', resetSavedRegistry);
    reset.id = 'xfer-saved-reset';
    notice.append(reset);
    list.append(notice);
  }
  section.hidden = !conn.broken && xfer.saved.length === 0 && !conn.grantPrompt;
  for (const d of xfer.saved) {
    const live = d.trust_live === true;
    const row = el('article', 'saved-row-card');
    if (!live) row.classList.add('is-expired');
    if (xfer.peerId === d.peer_id) row.classList.add('is-open');
    const head = el('button', 'dev-head');
    head.type = 'button';
    head.append(el('span', 'dev-name', savedName(d)));
    head.append(
        el('span', 'dev-state',
           live ? t('xfer.saved_linked_until', {date: fmtDay(d.trust_expires)}) :
                  t('xfer.saved_expired')));
    if (live) {
      head.append(el('span', 'dev-send', t('xfer.saved_send')));
      row.setAttribute('data-file-drop-target', '');
      row.setAttribute('data-peer-id', d.peer_id);
      head.addEventListener('click', () => selectPeer(d.peer_id));
    } else {
      head.disabled = true;
    }
    row.append(head);
    const slot = el('div', 'dev-slot');
    slot.setAttribute('data-slot-for', d.peer_id);
    row.append(slot);
    list.append(row);
  }
  if (wasInList || savedLiveFor(xfer.peerId)) mountDevicePanel();
  renderGrantPrompt();
}

export function savedRowFor(peerId) {
  const list = $('xfer-saved-list');
  if (!list) return null;
  return [...list.querySelectorAll('.saved-row-card')].find(
             (row) => row.getAttribute('data-peer-id') === peerId) ||
      null;
}

export function linkedSlot(peerId) {
  const list = $('xfer-saved-list');
  if (!list || !savedLiveFor(peerId)) return null;
  return [...list.querySelectorAll('.dev-slot')].find(
             (s) => s.getAttribute('data-slot-for') === peerId) ||
      null;
}

// The open linked row and, for a live linked recipient, its management block.
export function markLinkedOpen(peerId) {
  const list = $('xfer-saved-list');
  if (list) {
    for (const row of list.querySelectorAll('.saved-row-card')) {
      const slot = row.querySelector('.dev-slot');
      row.classList.toggle('is-open', !!slot && slot.getAttribute('data-slot-for') === peerId);
    }
  }
  renderSavedManage(peerId);
}

export function renderSavedManage(peerId) {
  const box = $('xfer-saved-manage');
  if (!box) return;
  box.replaceChildren();
  const d = savedDeviceFor(peerId);
  if (!d || d.trust_live !== true) return;
  const label = el('label', 'switch');
  const sw = el('input');
  sw.id = 'xfer-saved-grant';
  sw.type = 'checkbox';
  sw.checked = d.grant_live === true;
  sw.addEventListener('change', () => setSavedGrant(peerId, !!sw.checked));
  label.append(sw);
  label.append(el('span', '', t('xfer.saved_grant_on')));
  box.append(label);
  const until =
      el('p', 'muted',
         d.grant_live === true ? t('xfer.saved_until', {date: fmtDay(d.grant_expires)}) : '');
  until.id = 'xfer-saved-manage-until';
  until.hidden = d.grant_live !== true;
  box.append(until);
  const remove = button(t('xfer.saved_remove'), 'btn danger', () => removeSavedDevice(peerId));
  remove.id = 'xfer-saved-remove';
  box.append(remove);
}

function dropGrantPromptFor(peerId) {
  if (conn.grantPrompt && conn.grantPrompt.peer_id === peerId) conn.grantPrompt = null;
}

export async function setSavedGrant(peerId, on) {
  try {
    await invoke('transport_saved_grant', {peerID: peerId, on});
    if (!on) dropGrantPromptFor(peerId);
  } catch (err) {
    toast(errText(err));
  }
  // The switch shows what the back end holds, also after a failure.
  await refreshSaved();
}

export async function removeSavedDevice(peerId) {
  try {
    await invoke('transport_saved_remove', {peerID: peerId});
    dropGrantPromptFor(peerId);
    toast(t('xfer.saved_removed'));
  } catch (err) {
    toast(errText(err));
  }
  await refreshSaved();
}

export async function resetSavedRegistry() {
  try {
    await invoke('transport_saved_reset');
    toast(t('xfer.saved_reset_done'));
  } catch (err) {
    toast(errText(err));
  }
  await refreshSaved();
}

// After transfer.js re-read the list: the registry flag, then the rows.
export async function refreshSavedView() {
  try {
    const st = await invoke('transport_status');
    conn.broken = !!(st && st.saved_broken === true);
  } catch {
    conn.broken = false;
  }
  renderSavedList();
  markLinkedOpen(xfer.peerId);
}

// ---- Grant question ----

export function storeGrantPrompt(d) {
  conn.grantPrompt = d && typeof d === 'object' && text(d.peer_id) ? d : null;
  renderGrantPrompt();
}

export function renderGrantPrompt() {
  const box = $('xfer-grant-prompt');
  if (!box) return;
  box.replaceChildren();
  const g = conn.grantPrompt;
  box.hidden = !g;
  if (!g) return;
  box.append(el('strong', '', t('xfer.grant_title')));
  box.append(
      el('p', '',
         t('xfer.grant_body', {peer: text(g.peer_name) || g.peer_id, date: fmtDay(g.expires_at)})));
  const row = el('div', 'form-actions');
  row.append(button(t('xfer.grant_extend'), 'btn primary', extendSavedGrant));
  row.append(button(t('xfer.grant_dismiss'), 'btn', () => {
    conn.grantPrompt = null;
    renderGrantPrompt();
  }));
  box.append(row);
  setHidden('xfer-saved-section', false);
}

export async function extendSavedGrant() {
  const g = conn.grantPrompt;
  if (!g) return;
  try {
    await invoke('transport_saved_grant_extend', {peerID: g.peer_id});
    conn.grantPrompt = null;
    toast(t('xfer.grant_extended'));
  } catch (err) {
    toast(errText(err));
  }
  renderGrantPrompt();
  await refreshSaved();
}

// ---- Pairing invite ----

function stopPairingTimer() {
  if (conn.pairingTimer) clearInterval(conn.pairingTimer);
  conn.pairingTimer = null;
}

function pairingActive() { return !!conn.pairing && conn.pairing.active === true; }

export async function refreshPairing() {
  let st = null;
  try {
    st = await invoke('transport_pairing_state');
  } catch {
    st = null;
  }
  conn.pairing = st && typeof st === 'object' ? st : null;
  if (!pairingActive() || !conn.kept || conn.kept.expiresAt !== conn.pairing.expires_at)
    conn.kept = null;
  renderPairing();
}

function pairingLeft() {
  return Math.max(0, Number(conn.pairing && conn.pairing.expires_at) - nowSeconds());
}

export function renderPairing() {
  stopPairingTimer();
  const active = pairingActive();
  setHidden('xfer-pairing', !active);
  setHidden('xfer-pair-start', active);
  const canvas = $('xfer-pairing-qr');
  if (!active) {
    conn.kept = null;
    if (canvas) {
      canvas.width = 0;
      canvas.height = 0;
    }
    setText('xfer-pairing-code', '');
    setText('xfer-pairing-meta', '');
    return;
  }
  if (conn.kept) {
    if (canvas) {
      canvas.hidden = false;
      canvas.setAttribute('aria-label', t('xfer.pair_qr_aria'));
      renderQRCode(canvas, conn.kept.qr, {ecc: 'M', size: 232});
    }
    setHidden('xfer-pairing-code', false);
    setText('xfer-pairing-code', conn.kept.code);
    setText('xfer-pairing-meta', t('xfer.pair_meta', {left: fmtClock(pairingLeft())}));
  } else {
    setHidden('xfer-pairing-qr', true);
    setHidden('xfer-pairing-code', true);
    setText('xfer-pairing-code', '');
    setText('xfer-pairing-meta', t('xfer.pair_hidden'));
  }
  if (connectOpen()) conn.pairingTimer = setInterval(pairingTick, 1000);
}

function pairingTick() {
  if (pairingLeft() <= 0) {
    stopPairingTimer();
    conn.kept = null;
    conn.pairing = null;
    renderPairing();
    toast(t('xfer.pair_expired'));
    refreshPairing().catch(() => {});
    return;
  }
  if (conn.kept) setText('xfer-pairing-meta', t('xfer.pair_meta', {left: fmtClock(pairingLeft())}));
}

export async function startPairing() {
  try {
    const st = await invoke('transport_pairing_start');
    conn.pairing = st && typeof st === 'object' ? st : null;
    conn.kept =
        pairingActive() ? {qr: text(st.qr), code: text(st.code), expiresAt: st.expires_at} : null;
    renderPairing();
  } catch (err) {
    toast(errText(err));
  }
}

export async function stopPairing(quiet = false) {
  const wasActive = pairingActive();
  conn.pairing = null;
  conn.kept = null;
  renderPairing();
  if (quiet && !wasActive) return;
  try {
    await invoke('transport_pairing_stop');
    if (!quiet) toast(t('xfer.pair_stopped'));
  } catch (err) {
    if (!quiet) toast(errText(err));
  }
}

// Leaving the screen ends a live invite, silently.
export function pairingLeave() {
  stopGuestTimer();
  if (pairingActive()) return stopPairing(true);
  stopPairingTimer();
  return undefined;
}

// ---- Pairing by a typed code ----

export function pairCandidates() {
  return xfer.peers.filter((p) => !isOwnPeer(p) && !savedLiveFor(p.id));
}

export function renderPairTargets() {
  const sel = $('xfer-pair-target');
  if (!sel) return;
  const cands = pairCandidates();
  const prev = sel.value;
  sel.replaceChildren();
  const first =
      el('option', '', t(cands.length ? 'xfer.pair_target_pick' : 'xfer.pair_target_none'));
  first.value = '';
  sel.append(first);
  for (const p of cands) {
    const o = el('option', '', text(p.name) || p.id);
    o.value = p.id;
    sel.append(o);
  }
  sel.disabled = cands.length === 0;
  if (cands.some((p) => p.id === prev))
    sel.value = prev;
  else if (cands.length === 1)
    sel.value = cands[0].id;
  else
    sel.value = '';
}

export async function sendWithPairingCode() {
  const sel = $('xfer-pair-target');
  const field = $('xfer-pair-code');
  const target = sel ? String(sel.value || '') : '';
  const code = field ? String(field.value || '').trim() : '';
  // The typed code is used once, whatever the outcome.
  if (field) field.value = '';
  if (!target) {
    toast(t('xfer.pair_need_target'));
    return;
  }
  if (!code) {
    toast(t('xfer.pair_need_code'));
    return;
  }
  try {
    await invoke('transport_pair_with_code', {peerID: target, code});
  } catch (err) {
    toast(errText(err));
  }
}

// ---- Pairing done ----

export const connectHooks = {
  linkMoment: null,  // (payload) the link animation
};

export function paired(d) {
  const data = d && typeof d === 'object' ? d : {};
  if (typeof connectHooks.linkMoment === 'function') {
    try {
      connectHooks.linkMoment(data);
    } catch (err) {
      console.error(err);
    }
  }
  // The other side started the link: this device's own invite is spent.
  if (data.initiator !== true && pairingActive()) stopPairing(true).catch(() => {});
}

// ---- Fold ----

export async function onFoldToggle() {
  if (connectOpen()) {
    await Promise.all([refreshPairing(), refreshGuest()]);
  } else {
    stopGuestTimer();
    stopPairingTimer();
  }
}

export function languageChanged() {
  renderGuest();
  renderSavedList();
  renderPairing();
  renderPairTargets();
}

// ---- Wiring ----

export function bindConnect() {
  Object.assign(transferScreenHooks, {
    refreshSaved: refreshSavedView,
    refreshPairing,
    refreshGuest,
    grantPrompt: renderGrantPrompt,
    linkedSlot,
    markLinkedOpen,
    refreshPairTargets: renderPairTargets,
    renderGuest: (d) => renderGuest(d),
    paired,
    storeGrantPrompt,
    leave: () => {
      linkMomentStop();
      return pairingLeave();
    },
    languageChanged,
  });
  doorHooks.pairingSendFromScan = sendPairingCode;
  connectHooks.linkMoment = (d) => playLinkMoment(text(d.peer_id), text(d.name), {
    saved: xfer.saved,
    dayText: fmtDay,
    rowFor: savedRowFor,
  });
  onClick('xfer-pair-start', startPairing);
  onClick('xfer-pairing-stop', () => stopPairing(false));
  onClick('xfer-pair-send', sendWithPairingCode);
  const fold = $('xfer-connect-block');
  if (fold) fold.addEventListener('toggle', onFoldToggle);
  renderGuest();
  renderPairing();
}
