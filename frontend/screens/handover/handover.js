// The vault hand-over panel and the copy-file flows. One panel shows a hand-over in every phase
// and both roles: in the vault window over the vault screen (and over the Transfer screen, whose
// scanner can start one), or inline on the first-run join screen. The back end owns the session;
// the page only draws its last state and answers its questions.
//
// Loaded in both windows. Single script thread. A scanned hand-over code is passed straight to the
// back end and never kept; the typed vault password lives only in its field and is emptied after
// every answer and whenever the panel stops asking for it.

import {$, chooseAndUpload, copyText, currentScreen, dialogFallsToPage, el, errText, evData, fmtClock, formatBytes, hooks, invoke, onClick, onEvent, pageFiles, setHidden, show, toast} from '../../core/app.js';
import {doorHooks} from '../../core/doors.js';
import {getLocale, t} from '../../core/i18n.js';
import {setKeyStatus} from '../../core/keystatus.js';
import {renderQRCode} from '../../core/qr.js';

const LIVE_WINDOW_SCREENS = new Set(['screen-list', 'screen-transfer']);
const ENDED = new Set(['done', 'error', 'canceled']);

let vaultState = null;
let drawnSig = '';
let drawnHost = '';
let vaultClock = null;
let clockTick = null;
let pendingBackup = null;

// For tests: a fresh page.
export function resetHandover() {
  vaultState = null;
  drawnSig = '';
  drawnHost = '';
  pendingBackup = null;
  stopClock();
}

export function currentVaultState() { return vaultState; }
export function pendingBackupInfo() { return pendingBackup; }

function setText(id, text) {
  const node = $(id);
  if (node) node.textContent = String(text ?? '');
}

// ---- Clock ----

export const handoverClock = {
  now: () => Date.now()
};

function stopClock() {
  if (vaultClock) clearInterval(vaultClock);
  vaultClock = null;
  clockTick = null;
}

export function vaultClockStart(line, expiresAt) {
  stopClock();
  const tick = () => {
    const left = Math.max(0, Number(expiresAt) - Math.floor(handoverClock.now() / 1000));
    line.textContent = t('vault.code_left', {left: fmtClock(left)});
    // The panel itself waits for the back end's "canceled" state.
    if (left <= 0) stopClock();
  };
  tick();
  if (Number(expiresAt) * 1000 > handoverClock.now()) {
    vaultClock = setInterval(tick, 1000);
    clockTick = tick;
  }
}

// ---- The panel ----

function phaseOf(st) { return st && typeof st.phase === 'string' ? st.phase : ''; }

export function takingSide(st) { return !!st && st.role !== 'give'; }

function onJoinScreen() { return currentScreen === 'screen-join'; }

function hostBody() { return onJoinScreen() ? 'vault-inc-state' : 'vault-xfer'; }

export function vaultSignature(st) {
  if (!st || !phaseOf(st)) return '';
  const o = st.offer || {};
  return JSON.stringify([
    st.phase, st.token || '', st.error || '', !!st.qr, !!st.code, st.peer_name || '', o.name || '',
    o.file || '', o.size || 0, !!o.same_vault, !!o.has_local, st.done || 0, st.total || 0,
    !!st.unlocked
  ]);
}

// The typed password never outlives the question that asked for it.
function wipePassword() {
  const input = $('vault-pass-input');
  if (input) input.value = '';
}

function emptyHost(id) {
  const node = $(id);
  if (!node) return;
  if (typeof node.querySelector === 'function' && node.querySelector('#vault-pass-input'))
    wipePassword();
  if (typeof node.replaceChildren === 'function')
    node.replaceChildren();
  else
    node.textContent = '';
}

function button(text, cls, onClick) {
  const b = el('button', cls, text);
  b.type = 'button';
  b.addEventListener('click', (ev) => {
    if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
    return onClick();
  });
  return b;
}

export function showVaultWindow() {
  const live = !!phaseOf(vaultState);
  const modal = $('vault-modal');
  if (!modal) return;
  const wasHidden = modal.hidden;
  modal.hidden = !(live && !onJoinScreen() && LIVE_WINDOW_SCREENS.has(currentScreen));
  // A window coming back shows the time left now, not at the clock's next beat.
  if (wasHidden && !modal.hidden && clockTick) clockTick();
  const cross = $('vault-x-btn');
  if (cross) cross.disabled = phaseOf(vaultState) === 'installing';
}

export function hideVaultWindow() { setHidden('vault-modal', true); }

export function renderVaultXfer(st) {
  if (st !== undefined) vaultState = st && typeof st === 'object' ? st : null;
  const phase = phaseOf(vaultState);
  const bodyId = hostBody();
  const otherId = bodyId === 'vault-xfer' ? 'vault-inc-state' : 'vault-xfer';
  showVaultWindow();
  emptyHost(otherId);
  if (otherId === 'vault-inc-state') setHidden(otherId, true);
  setHidden('vault-actions', !!phase);
  setHidden('vault-inc-actions', !!phase);
  if (onJoinScreen()) {
    setHidden('join-connect-body', !!phase);
    setHidden('vault-inc-state', !phase);
  }
  const sig = vaultSignature(vaultState);
  if (sig === drawnSig && bodyId === drawnHost) return;
  drawnSig = sig;
  drawnHost = bodyId;
  drawBody(bodyId, vaultState);
}

function drawBody(bodyId, st) {
  stopClock();
  emptyHost(bodyId);
  const body = $(bodyId);
  const phase = phaseOf(st);
  if (!body || !phase) return;
  const taking = takingSide(st);
  const add = (node) => body.append(node);
  if (phase === 'listen' && st.qr) {
    add(vaultQRBlock(st));
  } else if (phase === 'connect') {
    add(el('p', 'muted', t('vault.connect')));
  } else if (phase === 'approve' && st.offer) {
    add(el('h3', 'vault-ask', t('vault.ask_give', {peer: st.peer_name || st.offer.name || ''})));
    add(vaultOfferCard(st.offer, taking, st.peer_name));
    add(el('p', 'muted', t('vault.ask_give_hint')));
    const row = el('div', 'form-actions');
    row.append(button(t('vault.accept'), 'btn primary', () => vaultAnswer('vault_approve', true)));
    row.append(button(t('vault.decline'), 'btn', () => vaultAnswer('vault_approve', false)));
    add(row);
  } else if (phase === 'password') {
    add(el('h3', 'vault-ask', t('vault.ask_pass')));
    if (st.offer) add(vaultOfferCard(st.offer, taking, st.peer_name));
    const label = el('label', 'field');
    label.append(el('span', 'field-label', t('vault.pass_label')));
    const input = el('input', 'input');
    input.id = 'vault-pass-input';
    input.type = 'password';
    input.setAttribute('autocomplete', 'off');
    input.addEventListener('keydown', (ev) => {
      if (ev && ev.key === 'Enter') {
        if (typeof ev.preventDefault === 'function') ev.preventDefault();
        return vaultAnswer('vault_password', true);
      }
      return undefined;
    });
    label.append(input);
    add(label);
    add(el('p', 'muted', t('vault.ask_pass_hint')));
    const row = el('div', 'form-actions');
    row.append(
        button(t('vault.continue'), 'btn primary', () => vaultAnswer('vault_password', true)));
    row.append(button(t('vault.cancel'), 'btn', () => vaultAnswer('vault_password', false)));
    add(row);
    input.focus();
  } else if (phase === 'running') {
    add(vaultProgressButton(st, taking));
  } else if (phase === 'installing') {
    add(el('p', 'muted', t('vault.installing')));
  }
  if (ENDED.has(phase)) {
    const text = vaultEndText(st);
    const line = el('p', phase === 'error' ? 'error-line' : 'muted', text);
    line.id = 'vault-end-text';
    add(line);
    add(button(t('vault.ack'), 'btn primary wide', vaultStop));
  } else if (phase !== 'installing' && phase !== 'approve' && phase !== 'password') {
    // A question carries its own refusal: a second Cancel beside it would say the same.
    add(button(t('vault.cancel'), 'btn', vaultStop));
  }
}

// The transfer protocol's reports of the other device, by the layer's own words: the wire only
// says what went wrong over there, so each side reads it as the other device's doing.
const PEER_SAID = ['transfer: receiver: ', 'transfer: sender: '];
const PEER_REFUSED = 'transfer: cancelled by the recipient';
const NO_ACK = 'transfer: expected ack/err';

export function vaultEndText(st) {
  const phase = phaseOf(st);
  const taking = takingSide(st);
  if (phase === 'done') {
    if (!taking) return t('vault.done_give');
    return t(st.unlocked === true ? 'vault.done_take_open' : 'vault.done_take');
  }
  const msg = String(st.error || '');
  if (msg === '') return t('vault.canceled');
  if (msg.startsWith(PEER_REFUSED)) return t('vault.peer_refused');
  if (PEER_SAID.some((p) => msg.startsWith(p))) {
    if (!taking && msg.includes('the vault password does not fit'))
      return t('vault.peer_pass_wrong');
    return t(taking ? 'vault.peer_not_given' : 'vault.peer_not_taken');
  }
  // The giver sent everything and heard nothing back: whatever happened there, it was not taken.
  if (!taking && msg.startsWith(NO_ACK)) return t('vault.peer_not_taken');
  return errText(msg);
}

// The vault as the user knows it: by its file where this device has it, else by the start of its
// id; and the device it comes from.
export function vaultOfferTitle(offer, taking, peer) {
  const id = String(offer.vault_id || '').slice(0, 8);
  const file = String(offer.file || '');
  if (!taking) return file ? t('vault.offer_own', {file}) : t('vault.offer_own_id', {id});
  const device = String(offer.name || peer || '');
  return file ? t('vault.offer_from', {file, device}) : t('vault.offer_from_id', {id, device});
}

export function vaultOfferCard(offer, taking, peer = '') {
  const card = el('div', 'vault-offer');
  const title = el('p', 'vault-offer-title', vaultOfferTitle(offer, taking, peer));
  title.id = 'vault-offer-title';
  card.append(title);
  card.append(el('p', 'muted', t('vault.offer_size', {size: formatBytes(offer.size || 0)})));
  if (taking) {
    if (offer.same_vault === true)
      card.append(el('p', 'muted', t('vault.offer_same')));
    else if (offer.has_local === true)
      card.append(el('p', 'warn-line', t('vault.offer_replace')));
  }
  return card;
}

export function vaultQRBlock(st) {
  const block = el('div', 'vault-qr');
  const canvas = el('canvas', 'qr-canvas');
  canvas.id = 'vault-qr-canvas';
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', t('vault.qr_aria'));
  renderQRCode(canvas, st.qr, {ecc: 'M', size: 240});
  block.append(canvas);
  block.append(el('p', 'muted', t(st.role === 'give' ? 'vault.show_hint' : 'vault.scan_hint')));
  // Without a camera the code goes over as text: read out and typed, or copied and pasted. The
  // typed form is short but names the first address only; a copy costs no typing, so it takes
  // the long form with every address, as the QR code does. Either opens the hand-over, so it is
  // copied as a secret (kept out of the history, cleared later).
  const typed = String(st.code || st.qr);
  const row = el('div', 'vault-code-row');
  const code = el('textarea', 'input mono vault-code-text');
  code.id = 'vault-code-text';
  code.readOnly = true;
  code.rows = 2;
  code.setAttribute('spellcheck', 'false');
  code.value = typed;
  code.setAttribute('aria-label', t('vault.code_text'));
  const copy = button(t('vault.code_copy'), 'btn', () => copyText(String(st.qr), {secret: true}));
  copy.id = 'vault-code-copy';
  row.append(code, copy);
  block.append(el('p', 'muted', t('vault.code_text_hint')), row);
  const left = el('p', 'muted vault-code-left');
  left.id = 'vault-code-left';
  block.append(left);
  vaultClockStart(left, Number(st.expires_at) || 0);
  return block;
}

export function vaultProgressButton(st, taking) {
  const vars = {done: formatBytes(st.done || 0), total: formatBytes(st.total || 0)};
  const b =
      el('button', 'btn primary wide',
         t(taking ? 'vault.recv_progress' : 'vault.send_progress', vars));
  b.type = 'button';
  b.disabled = true;
  return b;
}

// A language change draws the panel again in its host, whichever screen is shown.
export function vaultRerender() {
  drawnSig = '';
  renderVaultXfer();
}

// ---- Answers and starts ----

export async function vaultAnswer(cmd, accept) {
  const token = (vaultState && vaultState.token) || '';
  if (cmd === 'vault_password') {
    const input = $('vault-pass-input');
    const password = input ? String(input.value || '') : '';
    if (accept && password === '') {
      toast(t('vault.pass_empty'));
      return;
    }
    try {
      await invoke('vault_password', {token, password, accept: !!accept});
    } catch (err) {
      toast(errText(err));
    } finally {
      // Emptied after every answer: a refused or failed one must not leave it on screen.
      if (input) input.value = '';
      wipePassword();
    }
    return;
  }
  try {
    await invoke('vault_approve', {token, accept: !!accept});
  } catch (err) {
    toast(errText(err));
  }
}

export async function vaultStop() {
  try {
    renderVaultXfer(await invoke('vault_stop'));
  } catch (err) {
    toast(errText(err));
  }
}

export async function vaultStart(cmd) {
  try {
    renderVaultXfer(await invoke(cmd));
  } catch (err) {
    toast(errText(err));
  }
}

export async function vaultTakeFromScan(text) {
  try {
    renderVaultXfer(await invoke('vault_take_start', {qr: String(text ?? '')}));
  } catch (err) {
    toast(errText(err));
  }
}

function preconditionFailed(err) {
  const msg = String(err ?? '');
  return msg.includes('vault is locked') || msg.includes('vault is not initialized');
}

// One button, two ways of giving: the join code when this vault can be joined through sync,
// else a hand-over; a precondition both share is reported once, without trying the second.
export async function showCode() {
  let info;
  try {
    info = await invoke('join_qr_payload');
  } catch (err) {
    if (preconditionFailed(err)) {
      hooks.closeSettings();
      hooks.showJoinError(err);
      return;
    }
    try {
      renderVaultXfer(await invoke('vault_give_start'));
    } catch (err2) {
      hooks.showJoinError(err2, 'vault.err_title');
    }
    return;
  }
  hooks.closeSettings();
  hooks.showKeyModal(info, info ? info.secret_key : '');
}

export async function refreshVaultXfer() {
  try {
    renderVaultXfer(await invoke('vault_state'));
  } catch {
    // The panel stays as it was.
  }
}

export async function leaveJoinScreen() {
  const live = !!phaseOf(vaultState);
  vaultState = null;
  renderVaultXfer(null);
  if (live) {
    try {
      await invoke('vault_stop');
    } catch {
      // The screen is left either way.
    }
  }
}

export async function afterVaultInstalled(unlocked) {
  setKeyStatus(null);
  if (!unlocked) {
    try {
      await invoke('enter_auth');
    } catch {
      // The vault is in place; the sign-in window is the user's next step anyway.
    }
    return;
  }
  try {
    await invoke('enter_main');
  } catch {
    if (typeof hooks.refreshList === 'function') {
      try {
        await hooks.refreshList();
      } catch {
        // The list shows its own error.
      }
    }
    show('screen-list');
  }
}

export async function vaultDone(ev) {
  const d = evData(ev) || {};
  if (!d.ok) return;
  if (d.role === 'give') {
    toast(t('vault.sent_toast', {name: d.name || ''}));
    return;
  }
  await afterVaultInstalled(d.unlocked === true);
}

// ---- Copy files ----

// The copy's stamp arrives as Unix seconds; an ISO text is read as well.
export function backupDateText(stamp) {
  const text = String(stamp ?? '');
  try {
    const secs = typeof stamp === 'number' ? stamp : /^\d+$/u.test(text) ? Number(text) : NaN;
    const date = Number.isFinite(secs) ? new Date(secs * 1000) : new Date(text);
    if (Number.isNaN(date.getTime())) throw new Error('no date');
    return new Intl
        .DateTimeFormat(getLocale(), {
          year: 'numeric',
          month: 'short',
          day: 'numeric',
          hour: '2-digit',
          minute: '2-digit',
        })
        .format(date);
  } catch {
    return text.slice(0, 16).replace('T', ' ');
  }
}

export function backupInfoText(info) {
  const i = info || {};
  const parts = [t('backup.made', {date: backupDateText(i.exported_at)})];
  parts.push(
      i.same_vault === true ? t('backup.same_vault') :
                              t('backup.other_vault', {id: String(i.vault_id ?? '').slice(0, 8)}));
  parts.push(t('backup.size', {size: formatBytes(i.size || 0)}));
  return parts.join(' ');
}

export function showBackupStatus(text, isError = false) {
  const line = $('settings-backup-status');
  if (!line) return;
  line.textContent = String(text ?? '');
  line.hidden = !text;
  line.classList.toggle('error-line', !!isError);
}

export async function saveBackup() {
  showBackupStatus('');
  let res;
  try {
    res = await invoke('backup_save');
    // Browser mode: the copy was made for the page, and the browser saves it.
    if (res && !res.canceled && res.download) await pageFiles().download(res.location, res.name);
  } catch (err) {
    showBackupStatus(errText(err), true);
    return;
  }
  if (!res || res.canceled) return;
  if (res.download) {
    showBackupStatus(t('settings.backup_downloaded', {name: res.name || ''}));
    return;
  }
  showBackupStatus(t('settings.backup_saved', {name: res.name || '', where: res.location || ''}));
}

export async function restoreBackup() {
  showBackupStatus('');
  let info;
  try {
    try {
      info = await invoke('backup_peek');
    } catch (err) {
      if (!dialogFallsToPage(err)) throw err;
      const [uploaded] = await chooseAndUpload();
      if (!uploaded) return;
      info = await invoke('backup_peek', {uploaded});
    }
  } catch (err) {
    showBackupStatus(errText(err), true);
    return;
  }
  if (!info || info.canceled) return;
  pendingBackup = info;
  setText('backup-restore-error', '');
  setText('backup-restore-info', backupInfoText(info));
  hooks.closeSettings();
  setHidden('backup-restore-modal', false);
}

export async function cancelRestore() {
  setHidden('backup-restore-modal', true);
  pendingBackup = null;
  try {
    await invoke('backup_cancel');
  } catch {
    // Nothing was applied; the held copy goes with the session.
  }
}

export async function applyRestore() {
  try {
    await invoke('backup_apply');
  } catch (err) {
    setText('backup-restore-error', errText(err));
    return;
  }
  setHidden('backup-restore-modal', true);
  pendingBackup = null;
  setKeyStatus(null);
  toast(t('backup.done'));
  try {
    await invoke('enter_auth');
  } catch {
    // The restored file is in place; the next start opens it.
  }
}

export function drawBackupBlock() {
  const block = $('settings-backup-block');
  if (!block || $('settings-backup-save')) return;
  block.append(el('h3', 'caps', t('settings.backup_title')));
  block.append(el('p', 'muted settings-hint', t('settings.backup_hint')));
  const row = el('div', 'form-actions');
  const save = button(t('settings.backup_save'), 'btn', saveBackup);
  save.id = 'settings-backup-save';
  const restore = button(t('settings.backup_restore'), 'btn', restoreBackup);
  restore.id = 'settings-backup-restore';
  row.append(save);
  row.append(restore);
  block.append(row);
  const status = el('p', 'muted');
  status.id = 'settings-backup-status';
  status.setAttribute('role', 'status');
  status.hidden = true;
  block.append(status);
}

// ---- Wiring ----

let bound = false;

// Hooks and events once per page; the listeners of the windows' own elements.
export function bindHandover() {
  if (!bound) {
    bound = true;
    bindHooks();
  }
  onClick('vault-x-btn', vaultStop);
  onClick('vault-show-code', showCode);
  onClick('vault-inc-receive', () => vaultStart('vault_receive_start'));
  onClick('backup-restore-x-btn', cancelRestore);
  onClick('backup-restore-submit', applyRestore);
  onClick('vault-code-use', takeTypedCode);
  setHidden('vault-transfer-block', false);
  setHidden('vault-inc-receive', false);
  drawBackupBlock();
  setHidden('settings-backup-block', false);
}

// The code typed or pasted instead of scanned.
export function takeTypedCode() {
  const input = $('vault-code-input');
  const text = String(input?.value ?? '').trim();
  if (!text) {
    toast(t('vault.code_need'));
    return undefined;
  }
  input.value = '';
  return vaultTakeFromScan(text);
}

function bindHooks() {
  doorHooks.vaultTakeFromScan = vaultTakeFromScan;
  doorHooks.vaultStart = vaultStart;
  doorHooks.leaveJoinScreen = leaveJoinScreen;
  hooks.hideVaultModal = hideVaultWindow;
  const prevShell = hooks.syncModuleShell;
  hooks.syncModuleShell = (id) => {
    if (typeof prevShell === 'function') prevShell(id);
    // Entering a screen the window stands over re-reads the state, so a hand-over left running
    // comes back with its current phase; any other screen hides the window (it runs on).
    if (LIVE_WINDOW_SCREENS.has(id))
      refreshVaultXfer();
    else if (id === 'screen-join')
      renderVaultXfer();
    else
      hideVaultWindow();
  };
  const prevLang = hooks.onLanguageChanged;
  hooks.onLanguageChanged = (...args) => {
    if (typeof prevLang === 'function') prevLang(...args);
    vaultRerender();
    if (pendingBackup) setText('backup-restore-info', backupInfoText(pendingBackup));
  };
  onEvent('vault:state', (ev) => renderVaultXfer(evData(ev) || null));
  onEvent('vault:done', vaultDone);
}
