// The update block in the About section of settings: one button checks, a second single button
// downloads this platform's build with its own progress, then turns into the install step.
//
// Every rule about versions, signatures and files lives in the back end; nothing here runs unless
// the user presses. The build's address is never put into the page: it stays in this module and
// is opened through the back end. Release notes are shown as text, never as markup. A failure of
// these commands never leads back to the sign-in screen.

import {$, errText, evData, formatBytes, invoke, onEvent, settingsHooks, toast} from '../../core/app.js';
import {t} from '../../core/i18n.js';

export const UPDATE_STEP_DOWNLOAD = 'download';
export const UPDATE_STEP_INSTALL = 'install';

export const updateState = {
  updateURL: '',
  updateArtifact: null,
  updateStep: UPDATE_STEP_DOWNLOAD,
};

export function setUpdateText(node, key) {
  if (!node) return;
  node.setAttribute('data-i18n', key);
  node.textContent = t(key);
}

function hideAndEmpty(id) {
  const node = $(id);
  if (!node) return;
  node.hidden = true;
  node.textContent = '';
}

function showText(id, text) {
  const node = $(id);
  if (!node) return;
  node.removeAttribute('data-i18n');
  node.textContent = text;
  node.hidden = false;
}

function hide(id) {
  const node = $(id);
  if (node) node.hidden = true;
}

export function hideUpdateSteps() {
  updateState.updateStep = UPDATE_STEP_DOWNLOAD;
  hide('settings-update-trust-exe');
  hide('settings-update-done-exe');
  hideAndEmpty('settings-update-file');
  hideAndEmpty('settings-update-path');
  hideAndEmpty('settings-update-steps-status');
  const button = $('settings-update-download');
  if (button) {
    button.hidden = true;
    button.disabled = false;
    setUpdateText(button, 'settings.update_download_btn');
  }
}

// Each opening of settings: a result of an earlier opening is never shown as the current one.
export function resetUpdateBlock() {
  updateState.updateURL = '';
  updateState.updateArtifact = null;
  hideAndEmpty('settings-update-status');
  hideAndEmpty('settings-update-notes');
  hide('settings-update-link');
  const check = $('settings-update-check');
  if (check) {
    check.disabled = false;
    setUpdateText(check, 'settings.update_check');
  }
  hideUpdateSteps();
}

export async function checkForUpdates() {
  const check = $('settings-update-check');
  if (check && check.disabled) return;
  updateState.updateURL = '';
  updateState.updateArtifact = null;
  hide('settings-update-link');
  hideAndEmpty('settings-update-notes');
  hideUpdateSteps();
  if (check) {
    check.disabled = true;
    setUpdateText(check, 'settings.update_checking');
  }
  try {
    const r = (await invoke('check_for_updates')) || {};
    if (r.available === true) {
      showText(
          'settings-update-status',
          t('settings.update_available', {latest: r.latest, current: r.current}));
      if (r.notes) showText('settings-update-notes', String(r.notes));
      updateState.updateURL = String(r.url || '');
      const link = $('settings-update-link');
      if (link) link.hidden = updateState.updateURL === '';
      const button = $('settings-update-download');
      if (button) {
        button.hidden = false;
        button.disabled = false;
        setUpdateText(button, 'settings.update_download_btn');
      }
    } else {
      showText('settings-update-status', t('settings.update_latest'));
    }
  } catch (err) {
    showText('settings-update-status', errText(err));
  } finally {
    if (check) {
      check.disabled = false;
      setUpdateText(check, 'settings.update_check');
    }
    // The answer lands at the foot of Settings, which may end at the window's edge: bring it into
    // sight rather than leave it cut off below.
    const status = $('settings-update-status');
    if (status && !status.hidden && typeof status.scrollIntoView === 'function')
      status.scrollIntoView({block: 'nearest'});
  }
}

async function download(button) {
  updateState.updateArtifact = null;
  hide('settings-update-trust-exe');
  hide('settings-update-done-exe');
  hideAndEmpty('settings-update-file');
  hideAndEmpty('settings-update-path');
  hideAndEmpty('settings-update-steps-status');
  button.disabled = true;
  setUpdateText(button, 'settings.update_downloading');
  try {
    const r = (await invoke('download_update')) || {};
    updateState.updateArtifact = r;
    showText(
        'settings-update-file',
        t('settings.update_file', {version: r.version, size: formatBytes(r.size)}));
    if (r.path) showText('settings-update-path', String(r.path));
    if (r.ready === true && (r.kind === 'portable' || r.kind === 'installer')) {
      const trust = $('settings-update-trust-exe');
      if (trust) trust.hidden = false;
      updateState.updateStep = UPDATE_STEP_INSTALL;
      button.hidden = false;
      button.disabled = false;
      setUpdateText(button, 'settings.update_run_setup');
    } else {
      showText('settings-update-steps-status', t('settings.update_not_ready'));
    }
  } catch (err) {
    showText('settings-update-steps-status', errText(err));
  } finally {
    if (updateState.updateStep !== UPDATE_STEP_INSTALL) {
      button.disabled = false;
      setUpdateText(button, 'settings.update_download_btn');
    }
  }
}

async function install(button) {
  hideAndEmpty('settings-update-steps-status');
  button.disabled = true;
  setUpdateText(button, 'settings.update_installing');
  try {
    await invoke('install_update');
    button.hidden = true;
    const done = $('settings-update-done-exe');
    if (done) done.hidden = false;
  } catch (err) {
    button.disabled = false;
    setUpdateText(button, 'settings.update_run_setup');
    showText('settings-update-steps-status', errText(err));
  }
}

export async function updateStepPressed() {
  const button = $('settings-update-download');
  if (!button || button.disabled) return;
  if (updateState.updateStep === UPDATE_STEP_INSTALL)
    await install(button);
  else
    await download(button);
}

export function onUpdateProgress(ev) {
  const button = $('settings-update-download');
  if (!button || button.hidden || updateState.updateStep !== UPDATE_STEP_DOWNLOAD) return;
  const data = evData(ev);
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const done = num(data.done);
  const total = num(data.total);
  if (done <= 0 || total <= 0) {
    setUpdateText(button, 'settings.update_downloading');
    return;
  }
  const percent = Math.min(100, Math.floor((done / total) * 100));
  button.removeAttribute('data-i18n');
  button.textContent = t('settings.update_downloading') + ' ' +
      t('settings.update_progress', {percent, done: formatBytes(done), total: formatBytes(total)});
}

export async function openUpdateLink(ev) {
  if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
  if (!updateState.updateURL) return;
  try {
    await invoke('open_external_url', {url: updateState.updateURL});
  } catch (err) {
    toast(errText(err));
  }
}

let bound = false;

export function bindUpdateBlock() {
  if (bound) return;
  bound = true;
  $('settings-update-check')?.addEventListener('click', checkForUpdates);
  $('settings-update-download')?.addEventListener('click', updateStepPressed);
  $('settings-update-link')?.addEventListener('click', openUpdateLink);
  onEvent('update:progress', onUpdateProgress);
  const block = $('settings-update-block');
  if (block) block.hidden = false;
  settingsHooks.refreshUpdateBlock = resetUpdateBlock;
}
