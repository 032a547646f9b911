// The settings window of the main window (display and copy preferences, biometric unlock, About,
// the irreversible "new vault") and its typed-word confirmation.
//
// Settings stand as the window `settings-modal` over whatever the main window shows: opening them
// leaves the screen, the top bar, the background scene and an open generator or TOTP window as
// they are, and closing (the cross or Escape) hides the window alone and gives the focus back.
// Preferences live in the web view's local storage (per origin) and apply at once.

import {$, applyPrefs, errText, hooks, invoke, KEYS, on, prefs, runHookIn, setError, settingsHooks, store, toast} from '../../core/app.js';
import {t} from '../../core/i18n.js';

export const SETTINGS_MODAL = 'settings-modal';

const PALETTES = ['iceberg', 'hearth', 'titan'];
const THEMES = ['system', 'light', 'dark'];
const SEND_MODES = ['slingshot', 'slider', 'button'];

function runSettingsHook(name, ...args) { runHookIn(settingsHooks, name, ...args); }

// ---- Preferences ----

// A choice whose storage write failed still holds for the life of the page.
const pageChoices = new Map();

function remember(key, value) {
  pageChoices.set(key, value);
  store.set(key, value);
}

export function forgetPageChoices() { pageChoices.clear(); }

// The stored choices, with this page's own choices over storage.
export function currentPrefs() {
  const base = prefs();
  const get = (key) => (pageChoices.has(key) ? pageChoices.get(key) : null);
  const out = {...base};
  if (get(KEYS.palette) !== null) out.palette = get(KEYS.palette);
  if (get(KEYS.theme) !== null) out.theme = get(KEYS.theme);
  if (get(KEYS.animation) !== null) out.animation = get(KEYS.animation) !== '0';
  if (get(KEYS.autoClear) !== null) out.autoClear = get(KEYS.autoClear) !== '0';
  if (get(KEYS.density) !== null) out.compact = get(KEYS.density) === '1';
  if (get(KEYS.sendMode) !== null) out.sendMode = get(KEYS.sendMode);
  return out;
}

// Each setter validates, stores and applies; an unknown value changes nothing and returns false.
export function setAutoClear(on) {
  remember(KEYS.autoClear, on ? '1' : '0');
  return true;
}

export function setDensity(compact) {
  remember(KEYS.density, compact ? '1' : '0');
  applyPrefs(currentPrefs());
  return true;
}

export function setTheme(theme) {
  if (!THEMES.includes(theme)) return false;
  remember(KEYS.theme, theme);
  applyPrefs(currentPrefs());
  return true;
}

export function setPalette(palette) {
  if (!PALETTES.includes(palette)) return false;
  remember(KEYS.palette, palette);
  applyPrefs(currentPrefs());
  return true;
}

export function setAnimation(on) {
  remember(KEYS.animation, on ? '1' : '0');
  applyPrefs(currentPrefs());
  return true;
}

export function setSendMode(mode) {
  if (!SEND_MODES.includes(mode)) return false;
  remember(KEYS.sendMode, mode);
  runSettingsHook('refreshSendWidgets');
  return true;
}

// ---- The settings window ----

let bioBusy = false;
let focusBefore = null;

export function settingsOpen() {
  const modal = $(SETTINGS_MODAL);
  return !!modal && !modal.hidden;
}

// Writes the stored choices into the controls.
export function fillControls() {
  const p = currentPrefs();
  const check = (id, on) => {
    const box = $(id);
    if (box) box.checked = !!on;
  };
  check('settings-autoclear', p.autoClear);
  check('settings-density', p.compact);
  check('settings-animation', p.animation);
  const theme = $('settings-theme');
  if (theme) theme.value = p.theme;
  const send = $('settings-send-mode');
  if (send) send.value = p.sendMode;
  const doc = globalThis.document;
  if (doc && doc.querySelectorAll) {
    for (const radio of doc.querySelectorAll('input[name="settings-palette"]'))
      radio.checked = radio.value === p.palette;
  }
}

function setBioRow(visible) {
  const row = $('settings-bio-row');
  if (row) row.hidden = !visible;
  const hint = $('settings-bio-hint');
  if (hint) hint.hidden = !visible;
}

export async function refreshBiometricRow() {
  const box = $('settings-bio');
  try {
    const available = await invoke('biometric_available');
    if (available !== true) {
      setBioRow(false);
      return;
    }
    const enabled = await invoke('biometric_enabled');
    if (box) box.checked = enabled === true;
    setBioRow(true);
  } catch {
    setBioRow(false);
  }
}

export async function refreshVersion() {
  const out = $('settings-app-version');
  let text = '';
  try {
    const v = await invoke('app_version');
    text = typeof v === 'string' ? v.trim() : '';
  } catch {
    text = '';
  }
  if (out) out.textContent = text || '—';
}

// ---- This device's name ----

export async function refreshDeviceName() {
  setError('settings-device-error', '');
  const field = $('settings-device-name');
  try {
    const name = await invoke('device_name');
    if (field) field.value = typeof name === 'string' ? name : '';
  } catch (err) {
    setError('settings-device-error', errText(err));
  }
}

let renaming = false;

export async function saveDeviceName() {
  if (renaming) return;
  const field = $('settings-device-name');
  renaming = true;
  setError('settings-device-error', '');
  try {
    const stored = await invoke('set_device_name', {name: field ? field.value : ''});
    if (field && typeof stored === 'string') field.value = stored;
    toast(t('settings.device_name_saved', {name: stored}));
  } catch (err) {
    setError('settings-device-error', errText(err));
  } finally {
    renaming = false;
  }
}

// Brings every part of the window up to date; runs at each opening.
export async function refreshSettings() {
  fillControls();
  runSettingsHook('refreshKeyBlock');
  runSettingsHook('refreshUpdateBlock');
  await Promise.all([refreshBiometricRow(), refreshVersion(), refreshDeviceName()]);
}

// Shows the window at once; the biometric row and the version fill in when their answers arrive.
export function openSettings() {
  if (settingsOpen()) return Promise.resolve();
  const doc = globalThis.document;
  const active = doc ? doc.activeElement : null;
  focusBefore = active && active !== doc.body ? active : null;
  const refreshed = refreshSettings();
  const modal = $(SETTINGS_MODAL);
  if (modal) modal.hidden = false;
  $('settings-close')?.focus();
  return refreshed;
}

export function closeSettings() {
  if (!settingsOpen()) return;
  const modal = $(SETTINGS_MODAL);
  if (modal) modal.hidden = true;
  const doc = globalThis.document;
  const back = focusBefore;
  focusBefore = null;
  if (back && doc && typeof doc.contains === 'function' && doc.contains(back) &&
      typeof back.focus === 'function')
    back.focus();
}

export async function toggleBiometric(on) {
  const box = $('settings-bio');
  if (bioBusy) return;
  bioBusy = true;
  try {
    if (on) {
      await invoke('biometric_enable');
      toast(t('bio.enabled'));
    } else {
      await invoke('biometric_disable');
    }
  } catch (err) {
    if (box) box.checked = !on;
    toast(errText(err));
  } finally {
    bioBusy = false;
  }
}

// ---- New vault ----

export function controlWord() { return t('newvault.armed_placeholder'); }

export function controlWordTyped(text) { return String(text ?? '').trim() === controlWord(); }

export function newVaultOpen() {
  const modal = $('newvault-modal');
  return !!modal && !modal.hidden;
}

export function openNewVault() {
  const field = $('newvault-word');
  if (field) field.value = '';
  const submit = $('newvault-submit');
  if (submit) submit.disabled = true;
  setError('newvault-error', '');
  closeSettings();
  const modal = $('newvault-modal');
  if (modal) modal.hidden = false;
  if (field) field.focus();
}

export function closeNewVault() {
  const modal = $('newvault-modal');
  if (modal) modal.hidden = true;
  const field = $('newvault-word');
  if (field) field.value = '';
}

function onNewVaultInput() {
  const submit = $('newvault-submit');
  if (submit) submit.disabled = !controlWordTyped($('newvault-word')?.value);
}

let resetting = false;

export async function submitNewVault() {
  if (resetting) return;
  const field = $('newvault-word');
  // The language may have changed while the window was open.
  if (!controlWordTyped(field?.value)) {
    setError('newvault-error', t('newvault.confirm'));
    return;
  }
  resetting = true;
  try {
    await invoke('reset_vault');
  } catch (err) {
    setError('newvault-error', errText(err));
    return;
  } finally {
    resetting = false;
  }
  closeNewVault();
  runSettingsHook('forgetKeyStatus');
  toast(t('newvault.done'));
  try {
    await invoke('enter_auth');
  } catch {
    // The sign-in window reloads on its own next time; nothing to tell the user.
  }
}

// ---- Binding ----

export function bindSettings() {
  on('settings-btn', 'click', () => {
    openSettings().catch(() => {});
  });
  on('settings-close', 'click', closeSettings);
  on('settings-autoclear', 'change', (e) => setAutoClear(e.target.checked));
  on('settings-density', 'change', (e) => setDensity(e.target.checked));
  on('settings-animation', 'change', (e) => setAnimation(e.target.checked));
  on('settings-theme', 'change', (e) => {
    if (!setTheme(e.target.value)) e.target.value = currentPrefs().theme;
  });
  on('settings-send-mode', 'change', (e) => {
    if (!setSendMode(e.target.value)) e.target.value = currentPrefs().sendMode;
  });
  const doc = globalThis.document;
  for (const radio of doc.querySelectorAll('input[name="settings-palette"]')) {
    radio.addEventListener('change', () => {
      if (radio.checked) setPalette(radio.value);
      fillControls();
    });
  }
  on('settings-bio', 'change', (e) => toggleBiometric(e.target.checked));
  on('settings-device-form', 'submit', (e) => {
    e.preventDefault();
    saveDeviceName();
  });
  on('settings-new-vault', 'click', openNewVault);
  on('newvault-word', 'input', onNewVaultInput);
  on('newvault-x', 'click', closeNewVault);
  on('newvault-form', 'submit', (e) => {
    e.preventDefault();
    submitNewVault();
  });
  on('newvault-modal', 'click', (e) => {
    if (e.target === $('newvault-modal')) closeNewVault();
  });
  // The select and radios show the applied choice from the first paint of the window.
  fillControls();
}

hooks.closeSettings = closeSettings;
