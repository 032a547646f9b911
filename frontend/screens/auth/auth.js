// Sign-in screens: create a vault and show its key once, unlock (password with the stored key,
// typed key, Windows Hello), open with the vault key and set a new password, the fatal screen's
// retry lives in app.js. Also the key screen shared with the main window and the one-time offer of
// Windows Hello there.
//
// Loaded by app.js's start-up in both windows; it plugs into app.js's hooks and events. Single
// script thread; module state is lost on reload, which is how the window forgets what was typed.
// The vault key is written into the page as text only, and wiped when the key screen is left.

import {$, copyText, currentScreen, errText, focus, focusFirstField, hooks, invoke, KEYS, onClick, onEvent, setError, setHidden, setValue, show, store, toast, valueOf} from '../../core/app.js';
import * as doors from '../../core/doors.js';
import {t} from '../../core/i18n.js';
import {keyScreenMode, migrateFlags, setKeyScreenMode, setKeyStatus, setMigrateFlags} from '../../core/keystatus.js';
import {renderQRCode} from '../../core/qr.js';

// ---- Page state ----

let unlockPasswordOpen = false;
let bioDoor = false;  // the last answer of biometric_enabled

// For tests: back to the state of a fresh page.
export function resetAuthState() {
  setKeyStatus(null);
  setKeyScreenMode('create');
  setMigrateFlags(null);
  unlockPasswordOpen = false;
  bioDoor = false;
  doors.resetDoors();
}

// Text and its data-i18n together, so a language switch translates it again.
function setKeyedText(id, key) {
  const node = $(id);
  if (!node) return;
  node.setAttribute('data-i18n', key);
  node.textContent = t(key);
}

function enterMainToasting() { return invoke('enter_main').catch((err) => toast(errText(err))); }

// ---- Create ----

let initBusy = false;

export async function submitInit() {
  if (initBusy) return;
  const password = valueOf('init-password');
  if (password !== valueOf('init-password2')) {
    setError('init-error', t('auth.passwords_mismatch'));
    return;
  }
  setError('init-error', '');
  initBusy = true;
  try {
    const made = await invoke('init_two_factor', {password});
    setValue('init-password', '');
    setValue('init-password2', '');
    setKeyStatus(null);
    renderKeyScreen('create', {
      secretKey: made && made.secret_key,
      stored: made ? made.secret_key_stored : undefined,
    });
  } catch (err) {
    setError('init-error', errText(err));
  } finally {
    initBusy = false;
  }
}

// ---- The key screen ----

// "review": the main window shows the key kept on this device again (the setup checklist's step),
// so the "shown once" warning does not apply.
const KEY_SCREEN_TEXTS = {
  create: {title: 'auth.keys.title', lead: 'auth.keys.hint'},
  migrate: {title: 'migrate.result_title', lead: 'migrate.result_hint'},
  review: {title: 'auth.keys.title', lead: 'auth.keys.hint'},
};

export function renderKeyScreen(mode, data = {}) {
  setKeyScreenMode(mode === 'migrate' || mode === 'review' ? mode : 'create');
  const texts = KEY_SCREEN_TEXTS[keyScreenMode];
  setKeyedText('keys-title', texts.title);
  setKeyedText('keys-lead', texts.lead);
  setHidden('keys-warn-once', keyScreenMode === 'review');
  const d = data || {};
  const key = typeof d.secretKey === 'string' ? d.secretKey : '';
  const box = $('init-secret-key');
  if (box) box.textContent = key;
  drawKeyQR(key);
  setHidden('init-secret-key-block', key === '');
  setHidden('keys-not-stored', !(keyScreenMode === 'create' && d.stored === false));
  const note = $('keys-migrate-note');
  if (note) {
    note.textContent = d.note ? String(d.note) : '';
    note.hidden = !d.note;
  }
  show('screen-init-recovery');
}

function drawKeyQR(key) {
  const canvas = $('init-secret-key-qr');
  if (!canvas) return;
  if (key === '') {
    // Resizing a canvas clears its pixels.
    canvas.width = 0;
    canvas.height = 0;
    canvas.hidden = true;
    return;
  }
  canvas.hidden = !renderQRCode(canvas, key, {ecc: 'M', size: 144});
}

// The screen is shared by both windows and the key can never be shown again, so it leaves the page.
export function clearKeyScreen() {
  const box = $('init-secret-key');
  if (box) box.textContent = '';
  drawKeyQR('');
  setHidden('init-secret-key-block', true);
  setHidden('keys-not-stored', true);
}

export async function copyKey() {
  const box = $('init-secret-key');
  const key = box ? box.textContent : '';
  if (!key) return false;
  return copyText(key, {secret: true, msgKey: 'auth.keys.copied'});
}

export async function continueKeyScreen() {
  const mode = keyScreenMode;
  store.set(KEYS.recoveryDone, '1');
  clearKeyScreen();
  if (mode === 'review') {
    show('screen-list');
    if (typeof hooks.refreshList === 'function') hooks.refreshList().catch(() => {});
    return;
  }
  if (mode === 'migrate') {
    setMigrateFlags(null);
    setKeyStatus(null);
    if (typeof hooks.renderKeyBanner === 'function') {
      try {
        await hooks.renderKeyBanner();
      } catch {
        // The banner is a background read.
      }
    }
    show('screen-list');
    return;
  }
  await enterMainToasting();
}

// The setup checklist's "vault key saved" step: the key this device keeps, shown to be written
// down. A vault without one (or a store that cannot give it) says why in a toast.
export async function reviewVaultKey() {
  let key = '';
  try {
    key = String((await invoke('reveal_secret_key')) || '');
  } catch (err) {
    toast(errText(err));
    return;
  }
  if (key === '') return;
  renderKeyScreen('review', {secretKey: key});
  key = '';
}

// ---- Unlock ----

let unlockBusy = false;

function markUnlockBusy(busy) {
  const button = $('unlock-submit');
  if (!button) return;
  const key = busy ? 'auth.unlock.busy' : 'auth.unlock.submit';
  button.disabled = busy;
  button.setAttribute('aria-busy', String(busy));
  button.setAttribute('data-i18n', key);
  button.textContent = t(key);
}

export async function submitUnlock() {
  if (unlockBusy) return;
  setError('unlock-error', '');
  const password = valueOf('unlock-password');
  const row = $('unlock-key-row');
  const secretKey = row && !row.hidden ? valueOf('unlock-secret-key').trim() : '';
  unlockBusy = true;
  // The key derivation takes a second or more: the button says the vault is being opened.
  markUnlockBusy(true);
  try {
    if (secretKey !== '')
      await invoke('unlock_with_secret_key', {password, secretKey});
    else
      await invoke('unlock', {password});
  } catch (err) {
    if (String(err).includes('no secret key')) {
      unfoldUnlockForm();
      setHidden('unlock-key-row', false);
      focus('unlock-secret-key');
    }
    setError('unlock-error', errText(err));
    return;
  } finally {
    unlockBusy = false;
    markUnlockBusy(false);
  }
  setValue('unlock-password', '');
  setValue('unlock-secret-key', '');
  setHidden('unlock-key-row', true);
  setKeyStatus(null);
  await enterMainToasting();
}

export function applyUnlockMode(bio) {
  const folded = !!bio && !unlockPasswordOpen;
  setHidden('unlock-form', folded);
  setHidden('unlock-password-toggle', !folded);
  setKeyedText('unlock-subtitle', bio ? 'auth.unlock.subtitle_bio' : 'auth.unlock.subtitle');
}

function unfoldUnlockForm() {
  unlockPasswordOpen = true;
  applyUnlockMode(bioDoor);
}

export function foldUnlockForm() {
  unlockPasswordOpen = false;
  applyUnlockMode(bioDoor);
}

export function openPasswordForm() {
  unfoldUnlockForm();
  focus('unlock-password');
}

export async function syncBioButton() {
  let enabled = false;
  try {
    enabled = (await invoke('biometric_enabled')) === true;
  } catch {
    enabled = false;
  }
  bioDoor = enabled;
  setHidden('bio-unlock-btn', !enabled);
  applyUnlockMode(enabled);
  return enabled;
}

// ---- Biometric unlock ----

// The system fingerprint service shows nothing itself, so this window carries the prompt while a
// verification runs; closing it cancels the verification.
let bioPrompting = false;  // a prompt was asked for and its result has not arrived
let bioClosedByUser = false;

function hideBioPrompt() { setHidden('bio-prompt-modal', true); }

export async function closeBioPrompt() {
  const modal = $('bio-prompt-modal');
  if (!modal || modal.hidden) return;
  hideBioPrompt();
  if (!bioPrompting) return;
  bioClosedByUser = true;
  try {
    await invoke('biometric_cancel');
  } catch {
    // The verification ends by itself within its time limit.
  }
}

export async function startBioUnlock() {
  const btn = $('bio-unlock-btn');
  if (btn) {
    if (btn.disabled) return;
    btn.disabled = true;
  }
  bioPrompting = true;
  bioClosedByUser = false;
  try {
    await invoke('biometric_auth', {reason: t('bio.unlock')});
  } catch (err) {
    bioPrompting = false;
    if (btn) btn.disabled = false;
    unfoldUnlockForm();
    toast(errText(err));
    return;
  }
  // The result may already have come; the prompt shows only while it is awaited.
  if (bioPrompting) {
    setHidden('bio-prompt-modal', false);
    focus('bio-prompt-close');
  }
  // The prompt's answer arrives as the "common:biometric" event.
}

function parseObject(value) {
  let v = value;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
}

// The result event's payload: a JSON string, an object in the event's data, or fields on the event.
export function bioPayload(ev) {
  const whole = parseObject(ev);
  if (whole === null) return null;
  if (Object.prototype.hasOwnProperty.call(whole, 'ok')) return whole;
  return parseObject(whole.data);
}

export async function onBiometricResult(ev) {
  const btn = $('bio-unlock-btn');
  if (btn) btn.disabled = false;
  const p = bioPayload(ev);
  if (!p || !Object.prototype.hasOwnProperty.call(p, 'ok')) return;
  const closedByUser = bioClosedByUser;
  bioPrompting = false;
  bioClosedByUser = false;
  hideBioPrompt();
  if (p.ok !== true) {
    unfoldUnlockForm();
    // The user closed the prompt: nothing to tell them.
    if (!(closedByUser && p.error === 'cancelled'))
      toast(p.error ? errText(p.error) : t('bio.unlock_failed'));
    return;
  }
  try {
    await invoke('biometric_unlock');
    setKeyStatus(null);
    await invoke('enter_main');
  } catch (err) {
    unfoldUnlockForm();
    // A stale key has been deleted by the back end, so the button goes away here.
    await syncBioButton();
    toast(errText(err));
  }
}

function markOfferDone() { store.set(KEYS.bioOfferDone, '1'); }

// Offered only where the platform's verifier can take a sign-in now: elsewhere (no scanner, not
// set up, a platform without one) nothing is offered and nothing is marked, so the offer comes
// once the verifier is there.
export async function maybeOfferBiometrics() {
  if (store.get(KEYS.bioOfferDone)) return;
  let enabled;
  try {
    enabled = await invoke('biometric_enabled');
  } catch {
    markOfferDone();
    return;
  }
  if (enabled === true) {
    markOfferDone();
    return;
  }
  let available = false;
  try {
    available = (await invoke('biometric_available')) === true;
  } catch {
    available = false;
  }
  if (!available) return;
  openBioOffer();
}

let bioOfferReturn = null;  // the element that had the focus before the offer took it

function openBioOffer() {
  const modal = $('bio-modal');
  if (!modal) return;
  const doc = globalThis.document;
  bioOfferReturn = doc ? doc.activeElement : null;
  modal.hidden = false;
  focus('bio-offer-enable');
}

function closeBioOffer() {
  const modal = $('bio-modal');
  const wasOpen = !!modal && !modal.hidden;
  setHidden('bio-modal', true);
  const back = bioOfferReturn;
  bioOfferReturn = null;
  if (!wasOpen) return;
  const doc = globalThis.document;
  if (back && back !== doc.body && typeof back.focus === 'function' && back.isConnected) {
    back.focus();
  } else {
    focusFirstField(currentScreen);
  }
}

// While the offer is open it keeps the keyboard: Escape answers "later", Tab cycles its buttons.
// Escape also closes the fingerprint prompt, which cancels the verification.
export function bioOfferKey(ev) {
  const prompt = $('bio-prompt-modal');
  if (prompt && !prompt.hidden && ev.key === 'Escape') {
    ev.preventDefault();
    closeBioPrompt();
    return;
  }
  const modal = $('bio-modal');
  if (!modal || modal.hidden) return;
  if (ev.key === 'Escape') {
    ev.preventDefault();
    dismissBioOffer();
    return;
  }
  if (ev.key !== 'Tab') return;
  const items = [...modal.querySelectorAll('button')].filter((b) => !b.hidden && !b.disabled);
  if (items.length === 0) return;
  const at = items.indexOf(globalThis.document.activeElement);
  const next = ev.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) :
                             (at < 0 || at === items.length - 1 ? 0 : at + 1);
  ev.preventDefault();
  items[next].focus();
}

export async function enableBiometrics() {
  markOfferDone();
  closeBioOffer();
  try {
    await invoke('biometric_enable');
  } catch (err) {
    toast(errText(err));
    return;
  }
  toast(t('bio.enabled'));
  await syncBioButton();
}

export function dismissBioOffer() {
  markOfferDone();
  closeBioOffer();
}

// ---- Recovery with the vault key ----

export function openRecovery() {
  setHidden('recovery-reset', true);
  setValue('recovery-code', '');
  setError('recovery-error', '');
  show('screen-recovery');
}

let recoveryBusy = false;

export async function submitRecovery() {
  if (recoveryBusy) return;
  scanReset();
  setError('recovery-error', '');
  recoveryBusy = true;
  try {
    await invoke('unlock_recovery', {code: valueOf('recovery-code').trim()});
  } catch (err) {
    setError('recovery-error', errText(err));
    return;
  } finally {
    recoveryBusy = false;
  }
  // The key has done its work; it does not stay in the hidden page.
  setValue('recovery-code', '');
  setKeyStatus(null);
  setHidden('recovery-reset', false);
  toast(t('toast.vault_opened'));
  focus('recovery-new-password');
}

export async function submitNewPassword() {
  const fresh = valueOf('recovery-new-password');
  if (fresh !== valueOf('recovery-new-password2')) {
    setError('recovery-error', t('auth.passwords_mismatch'));
    return;
  }
  setError('recovery-error', '');
  try {
    await invoke('reset_password', {new: fresh});
  } catch (err) {
    setError('recovery-error', errText(err));
    return;
  }
  setValue('recovery-new-password', '');
  setValue('recovery-new-password2', '');
  setKeyStatus(null);
  toast(t('toast.password_set'));
  await enterMainToasting();
}

export async function recoveryLater() {
  setValue('recovery-new-password', '');
  setValue('recovery-new-password2', '');
  await enterMainToasting();
}

export function backToUnlock() {
  setError('unlock-error', '');
  show('screen-unlock');
}

// ---- The recovery screen's camera ----

// The recovery screen is one of the page's scanner doors; these keep its own names.
export const SCAN_ERROR_KEYS = doors.SCAN_ERROR_KEYS;

export function scanValue(text) { return doors.scanValue('screen-recovery', text); }

export function scanReset() { doors.scanReset(); }

// loader replaces the scanner module's load, for tests; the page loads it on first use.
export function startRecoveryScan(loader) {
  if (loader && !doors.scanStartingNow()) doors.setScannerLoader(loader);
  return doors.startScan('screen-recovery');
}

// ---- Wiring ----

function onSubmit(id, fn) {
  const node = $(id);
  if (!node) return;
  node.addEventListener('submit', (ev) => {
    if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
    fn();
  });
}

export function bindAuthScreens() {
  onSubmit('init-form', submitInit);
  onClick('join-link-init', () => {
    if (typeof hooks.openJoinScreen === 'function')
      hooks.openJoinScreen();
    else
      show('screen-join');
  });
  doors.bindDoors();
  onClick('copy-key-btn', copyKey);
  onClick('init-recovery-next', continueKeyScreen);
  onSubmit('unlock-form', submitUnlock);
  onClick('unlock-password-toggle', openPasswordForm);
  onClick('bio-unlock-btn', startBioUnlock);
  onClick('forgot-link', openRecovery);
  onSubmit('recovery-form', submitRecovery);
  onClick('recovery-reset-btn', submitNewPassword);
  onClick('recovery-skip', recoveryLater);
  onClick('recovery-back', backToUnlock);
  onClick('bio-offer-enable', enableBiometrics);
  onClick('bio-offer-later', dismissBioOffer);
  onClick('bio-modal-x-btn', dismissBioOffer);
  onClick('bio-prompt-close', closeBioPrompt);
  // Capture phase: the offer answers its keys before any screen or window handler sees them.
  globalThis.document.addEventListener('keydown', bioOfferKey, true);
}

hooks.refreshBioButton = syncBioButton;
hooks.foldUnlockForm = foldUnlockForm;
hooks.offerBiometric = maybeOfferBiometrics;
hooks.reviewVaultKey = reviewVaultKey;
hooks.renderKeyScreen = renderKeyScreen;
onEvent('common:biometric', onBiometricResult);
