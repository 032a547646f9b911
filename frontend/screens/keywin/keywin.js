// The main window's secret-key windows: the key shown for a paper copy or as a join code (QR) for a
// second device, the refusal window for a join code that cannot be made, the switch of an older
// vault to a secret key (dialog and banner) and the key block inside settings.
//
// Loaded by main.js in the main window. Single script thread. The key and the join code are in the
// page only while the key window is open: closing it empties both boxes and the QR canvas. The
// migration password is emptied when its dialog opens and when it closes.

import {$, copyText, errText, hooks, invoke, onClick, setError, setHidden, settingsHooks, toast} from '../../core/app.js';
import {isSyncRelated, t} from '../../core/i18n.js';
import {escapeClosers} from '../../core/keys.js';
import {keyScreenMode, keyStatus, migrateFlags, setKeyStatus, setMigrateFlags} from '../../core/keystatus.js';
import {renderQRCode} from '../../core/qr.js';

export const MIGRATE_SNOOZED = 'tessary.migrate_snoozed';

const KEY_TEXTS = {
  reveal: {title: 'keymodal.title', warn: 'keymodal.warn'},
  join: {title: 'keymodal.join_title', warn: 'keymodal.join_warn'},
};

function setText(id, text) {
  const node = $(id);
  if (node) node.textContent = text ? String(text) : '';
}

// Text and its marker together, so a language switch translates it again.
function setKeyedText(id, key) {
  const node = $(id);
  if (!node) return;
  node.setAttribute('data-i18n', key);
  node.textContent = t(key);
}

// ---- Key status ----

// A failed read (a locked or absent vault) is cached as no status.
export async function loadKeyStatus(force = false) {
  if (keyStatus && !force) return keyStatus;
  try {
    setKeyStatus(await invoke('secret_key_status'));
  } catch {
    setKeyStatus(null);
  }
  return keyStatus;
}

export function forgetKeyStatus() { setKeyStatus(null); }

// ---- The key window ----

function clearQR() {
  const canvas = $('key-modal-qr');
  if (!canvas) return;
  // Resizing a canvas clears its pixels.
  canvas.width = 0;
  canvas.height = 0;
}

// The meta line's values while the window is open, to word it again in another language.
let metaVars = null;

export function showKeyModal(info, key) {
  const mode = info ? 'join' : 'reveal';
  setKeyedText('key-modal-title', KEY_TEXTS[mode].title);
  setKeyedText('key-modal-warn', KEY_TEXTS[mode].warn);
  setText('key-modal-key', key);
  setHidden('key-modal-qr-block', mode !== 'join');
  setText('key-modal-code', '');
  setText('key-modal-meta', '');
  setHidden('key-modal-meta', true);
  metaVars = null;
  const fold = $('key-modal-code-block');
  if (fold) fold.open = false;
  clearQR();
  if (info) {
    const code = typeof info.qr === 'string' ? info.qr : '';
    // The QR code carries the long form; the box the one short enough to type.
    const typed = typeof info.code === 'string' && info.code !== '' ? info.code : code;
    setText('key-modal-code', typed);
    if (code !== '') renderQRCode($('key-modal-qr'), code, {ecc: 'M', size: 232});
    metaVars = {vault: String(info.vault_id ?? ''), server: String(info.server_url ?? '')};
    setText('key-modal-meta', t('keymodal.meta', metaVars));
    setHidden('key-modal-meta', false);
  }
  setHidden('key-modal', false);
}

export function closeKeyModal() {
  setHidden('key-modal', true);
  metaVars = null;
  setText('key-modal-key', '');
  setText('key-modal-code', '');
  setText('key-modal-meta', '');
  clearQR();
}

function boxText(id) {
  const node = $(id);
  return node ? String(node.textContent || '') : '';
}

export function copyModalKey() {
  const key = boxText('key-modal-key');
  if (key) return copyText(key, {secret: true, msgKey: 'auth.keys.copied'});
  return undefined;
}

export function copyModalCode() {
  const code = boxText('key-modal-code');
  if (code) return copyText(code, {secret: true, msgKey: 'keymodal.code_copied'});
  return undefined;
}

export async function revealKey() {
  let key;
  try {
    key = String((await invoke('reveal_secret_key')) || '');
  } catch (err) {
    toast(errText(err));
    return;
  }
  hooks.closeSettings();
  showKeyModal(null, key);
}

export async function showJoinQR() {
  let info;
  try {
    info = await invoke('join_qr_payload');
  } catch (err) {
    hooks.closeSettings();
    showJoinError(err);
    return;
  }
  hooks.closeSettings();
  showKeyModal(info, info ? info.secret_key : '');
}

// ---- The settings key block ----

export async function syncSettingsKeyBlock() {
  const st = await loadKeyStatus(true);
  if (!st || !st.version) {
    setHidden('settings-key-block', true);
    return;
  }
  if (st.needs_migration || st.version < 3) {
    setHidden('settings-key-block', false);
    setHidden('settings-migrate-block', false);
    setHidden('settings-reveal-key', true);
    setHidden('settings-join-device', true);
    return;
  }
  const stored = st.stored === true;
  setHidden('settings-key-block', !stored);
  setHidden('settings-migrate-block', true);
  setHidden('settings-reveal-key', !stored);
  setHidden('settings-join-device', !stored);
}

// ---- The refusal window ----

export function isPreconditionError(err) {
  const msg = String(err ?? '');
  return msg.includes('vault is locked') || msg.includes('vault is not initialized');
}

export function showJoinError(err, titleKey = 'joinqr.err_title') {
  setKeyedText('joinqr-error-title', titleKey || 'joinqr.err_title');
  setText('joinqr-error-text', errText(err));
  setHidden('joinqr-error-sync', !isSyncRelated(String(err ?? '')));
  setHidden('joinqr-error-modal', false);
}

export function closeJoinErrorModal() {
  setHidden('joinqr-error-modal', true);
  setText('joinqr-error-text', '');
}

// ---- Migration ----

export function openMigrateModal() {
  const pw = $('migrate-password');
  if (pw) pw.value = '';
  setError('migrate-error', '');
  setHidden('migrate-modal', false);
  if (pw && typeof pw.focus === 'function') pw.focus();
}

export function closeMigrateModal() {
  setHidden('migrate-modal', true);
  const pw = $('migrate-password');
  if (pw) pw.value = '';
}

export function migrateNote(result) {
  const r = result || {};
  const parts = [];
  if (r.secret_key_stored === false) parts.push(t('auth.keys.not_stored'));
  if (r.secret_key_reused) parts.push(t('migrate.reused'));
  if (r.token_rotation_pending)
    parts.push(t('migrate.pending'));
  else if (r.bootstrap_uploaded || r.token_rotated)
    parts.push(t('migrate.uploaded'));
  if (r.root_foreign) parts.push(t('migrate.root_foreign'));
  return parts.join(' ');
}

let migrateBusy = false;

export async function submitMigrate() {
  if (migrateBusy) return;
  setError('migrate-error', '');
  const btn = $('migrate-submit');
  if (btn) btn.disabled = true;
  migrateBusy = true;
  const pw = $('migrate-password');
  let res;
  try {
    res = await invoke('migrate_to_unified', {password: pw ? pw.value : ''});
  } catch (err) {
    setError('migrate-error', errText(err));
    return;
  } finally {
    migrateBusy = false;
    if (btn) btn.disabled = false;
  }
  closeMigrateModal();
  setKeyStatus(null);
  const r = res || {};
  // The key itself stays out of the flags kept for a redraw in another language.
  const {secret_key: key, ...flags} = r;
  setMigrateFlags(flags);
  hooks.renderKeyScreen('migrate', {secretKey: key, note: migrateNote(flags)});
}

export function migrateSnoozed() {
  try {
    return globalThis.localStorage.getItem(MIGRATE_SNOOZED) === '1';
  } catch {
    return false;
  }
}

export function renderKeyBanner() {
  const st = keyStatus;
  setHidden('key-banner', !(st && st.needs_migration && !migrateSnoozed()));
}

export function snoozeBanner() {
  try {
    globalThis.localStorage.setItem(MIGRATE_SNOOZED, '1');
  } catch {
    // A banner that comes back is the lesser harm.
  }
  setHidden('key-banner', true);
  toast(t('banner.snoozed'));
}

// The banner reads the cached status; the vault screen asks for it when drawn.
async function refreshKeyBanner() {
  await loadKeyStatus(false);
  renderKeyBanner();
}

// ---- Wiring ----

function onLanguageChanged() {
  if (metaVars) setText('key-modal-meta', t('keymodal.meta', metaVars));
  if (keyScreenMode === 'migrate' && migrateFlags) {
    const note = $('keys-migrate-note');
    if (note && !note.hidden) note.textContent = migrateNote(migrateFlags);
  }
}

export function bindKeyWindows() {
  onClick('key-modal-x-btn', closeKeyModal);
  onClick('key-modal-copy-key', copyModalKey);
  onClick('key-modal-copy-code', copyModalCode);
  onClick('settings-reveal-key', revealKey);
  onClick('settings-join-device', showJoinQR);
  onClick('settings-migrate', () => {
    hooks.closeSettings();
    openMigrateModal();
  });
  onClick('banner-migrate', openMigrateModal);
  onClick('banner-migrate-later', snoozeBanner);
  onClick('migrate-x-btn', closeMigrateModal);
  onClick('joinqr-error-x-btn', closeJoinErrorModal);
  onClick('joinqr-error-sync', () => {
    closeJoinErrorModal();
    return hooks.openSync();
  });
  const backdrop = $('joinqr-error-modal');
  if (backdrop) {
    backdrop.addEventListener('click', (ev) => {
      if (ev && ev.target === backdrop) closeJoinErrorModal();
    });
  }
  const form = $('migrate-form');
  if (form) {
    form.addEventListener('submit', (ev) => {
      if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
      return submitMigrate();
    });
  }
  const doc = globalThis.document;
  if (doc && typeof doc.addEventListener === 'function')
    doc.addEventListener('i18n:changed', onLanguageChanged);
}

hooks.renderKeyBanner = refreshKeyBanner;
hooks.showKeyModal = showKeyModal;
hooks.showJoinError = showJoinError;
settingsHooks.refreshKeyBlock = syncSettingsKeyBlock;
settingsHooks.forgetKeyStatus = forgetKeyStatus;
escapeClosers['key-modal'] = closeKeyModal;
escapeClosers['migrate-modal'] = closeMigrateModal;
escapeClosers['joinqr-error-modal'] = closeJoinErrorModal;
