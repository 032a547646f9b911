// The sync window of the main window: connect a server, run a sync, read the status, disconnect.
//
// Loaded by main.js in the main window. Single script thread. The window is drawn from a fresh
// status each time it opens and after each action; the last status drawn is kept only to redraw
// the line in another language. Server addresses and errors enter the page as text.
//
// "Disconnect" asks for no confirmation: it forgets the server and the deletions not yet sent,
// never a record.

import {$, errText, hooks, invoke, onClick, setHidden, toast} from '../../core/app.js';
import {getLocale, t} from '../../core/i18n.js';
import {escapeClosers} from '../../core/keys.js';

let lastSyncStatus = null;

export function lastStatus() { return lastSyncStatus; }

export function formatSyncTime(text) {
  const s = String(text ?? '');
  if (s === '') return t('sync.status.never');
  const ms = Date.parse(s);
  if (Number.isNaN(ms)) return s;
  try {
    return new Date(ms).toLocaleString(getLocale());
  } catch {
    return s;
  }
}

export function renderSyncStatus(status) {
  lastSyncStatus = status || null;
  const st = status || {};
  const line = $('sync-status-line');
  if (!line) return;
  line.textContent = st.configured ?
      t('sync.status.line', {server: st.server ?? '', time: formatSyncTime(st.last_sync)}) :
      t('sync.status.not_configured');
}

export function setSyncModalMode(configured) {
  setHidden('sync-setup', !!configured);
  setHidden('sync-manage', !configured);
}

export function openSyncModal(status) {
  renderSyncStatus(status);
  setSyncModalMode(!!(status && status.configured));
  setHidden('sync-modal', false);
}

export function closeSyncModal() { setHidden('sync-modal', true); }

// Opens the window on the status read now; a failed read is toasted and opens nothing.
export async function openSyncFresh() {
  let status;
  try {
    status = await invoke('sync_status');
  } catch (err) {
    toast(errText(err));
    return;
  }
  openSyncModal(status);
}

const SUFFIXES = [
  ['conflicts', 'sync.result.conflicts'],
  ['rejected', 'sync.result.rejected'],
  ['unsigned', 'sync.result.unsigned'],
  ['tampered', 'sync.result.tampered'],
];

export function syncToastText(result) {
  const r = result || {};
  let text =
      t('sync.result', {pulled: r.pulled ?? 0, pushed: r.pushed ?? 0, deleted: r.deleted ?? 0});
  const titles = (list) => list.map((u) => (u && (u.title || u.id)) || '').join(', ');
  for (const [member, key] of SUFFIXES) {
    if (Number(r[member]) > 0) text += t(key, {[member]: r[member]});
    // The records a conflict touched, named so the user can look at what was kept.
    if (member === 'conflicts' && Number(r.conflicts) > 0 && Array.isArray(r.conflicted) &&
        r.conflicted.length > 0)
      text += t('sync.result.conflicted', {titles: titles(r.conflicted)});
  }
  // Named, so the user knows which records to trim; an untitled one shows its id.
  if (Array.isArray(r.too_large) && r.too_large.length > 0)
    text += t('sync.result.too_large', {titles: titles(r.too_large)});
  if (r.root_foreign) text += t('sync.result.root_foreign');
  return text;
}

export function syncToast(result) { toast(syncToastText(result)); }

async function redrawStatus() {
  try {
    const status = await invoke('sync_status');
    renderSyncStatus(status);
    return status;
  } catch (err) {
    toast(errText(err));
    return null;
  }
}

export async function submitSyncForm() {
  const field = $('sync-server');
  const url = field ? String(field.value || '').trim() : '';
  if (url === '') {
    toast(t('sync.need_url'));
    return;
  }
  try {
    await invoke('sync_configure', {serverURL: url});
  } catch (err) {
    toast(errText(err));
    return;
  }
  if (field) field.value = '';
  closeSyncModal();
  toast(t('sync.connected'));
}

// The outcome of the last run stays in the window: a failure's reason (server down, time-out,
// refused token) must still be readable after the toast has gone.
function showSyncResult(text, isError) {
  const line = $('sync-result');
  if (!line) return;
  line.textContent = String(text ?? '');
  line.hidden = !text;
  line.classList.toggle('error-line', !!isError);
}

// While a run is under way the button says so and takes no second press.
function setSyncBusy(busy) {
  const btn = $('sync-now-btn');
  if (!btn) return;
  btn.disabled = busy;
  btn.setAttribute('aria-busy', busy ? 'true' : 'false');
  btn.textContent = t(busy ? 'sync.busy' : 'sync.now');
}

export async function syncNow() {
  if ($('sync-now-btn')?.disabled) return;
  setSyncBusy(true);
  showSyncResult('');
  let result;
  try {
    result = await invoke('sync_now');
  } catch (err) {
    const why = errText(err);
    showSyncResult(t('sync.failed', {why}), true);
    toast(why);
    return;
  } finally {
    setSyncBusy(false);
  }
  showSyncResult(syncToastText(result), false);
  syncToast(result);
  // Records pulled in belong on the list at once.
  if (typeof hooks.refreshList === 'function') hooks.refreshList().catch(() => {});
  await redrawStatus();
}

export async function disconnectSync() {
  try {
    await invoke('sync_clear');
  } catch (err) {
    toast(errText(err));
    return;
  }
  await redrawStatus();
  setSyncModalMode(false);
  toast(t('sync.disabled'));
}

export function bindSyncWindow() {
  onClick('sync-x-btn', closeSyncModal);
  onClick('sync-now-btn', syncNow);
  onClick('sync-clear-btn', disconnectSync);
  const form = $('sync-form');
  if (form) {
    form.addEventListener('submit', (ev) => {
      if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
      return submitSyncForm();
    });
  }
  const doc = globalThis.document;
  if (doc && typeof doc.addEventListener === 'function') {
    doc.addEventListener('i18n:changed', () => {
      if (lastSyncStatus) renderSyncStatus(lastSyncStatus);
    });
  }
}

hooks.openSync = openSyncFresh;
escapeClosers['sync-modal'] = closeSyncModal;
