// The clipboard-history overlay of the main window: toggled by the back end's "cliphist:toggle"
// (the global Ctrl+Shift+V), it lists the history the back end keeps in memory, puts a picked entry
// back on the clipboard and offers to send the current clipboard to an own device.
//
// Clipboard texts are shown as text nodes only and leave the page when the overlay closes.

import {$, el, errText, invoke, notePickedCopy, onEvent, toast, VIEW} from './app.js';
import {t} from './i18n.js';

export const CLIP_LINE_MAX = 120;

// Filled by the Transfer screen (nearby devices); without it there is no quick-send target.
export const transferHooks = {
  ensureTransportPeers: null,      // loads the peer list once per page; returns a promise
  quickOwnPeer: null,              // the own device for one-action sends: {id, name} or null
  sendClipCurrentFromPanel: null,  // sends the current clipboard to quickOwnPeer()
  refreshClipHistory: null,        // re-reads the Transfer screen's history list
  dropSheetOpen: null,
  closeDropSheet: null,
};

// One line: runs of white space become one blank; a long text is cut to 119 characters and "…".
export function clipLine(text) {
  const line = String(text ?? '').replace(/\s+/gu, ' ').trim();
  const chars = Array.from(line);
  if (chars.length <= CLIP_LINE_MAX) return line;
  return chars.slice(0, CLIP_LINE_MAX - 1).join('') + '…';
}

export function clipMark(entry) {
  const source = entry && typeof entry.source === 'string' ? entry.source : '';
  return source ? t('clip.hist_from_short', {peer: source}) : '↵';
}

const state = {
  open: false,
  rows: [],
  sel: -1,
  prevFocus: null,
  peersLoading: false,
  seq: 0,
};

export function clipOpen() { return state.open; }

export function clipState() { return state; }

function hook(name, ...args) {
  const fn = transferHooks[name];
  if (typeof fn !== 'function') return undefined;
  try {
    return fn(...args);
  } catch (err) {
    console.error(err);
    return undefined;
  }
}

// ---- Drawing ----

function draw() {
  const body = $('cliphist-body');
  if (!body) return;
  body.replaceChildren();
  if (!state.rows.length) {
    body.appendChild(el('div', 'cliphist-empty muted', t('cliphist.empty')));
    return;
  }
  state.rows.forEach((entry, index) => {
    const row = el('div', 'cliphist-row');
    row.id = 'cliphist-row-' + index;
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', index === state.sel ? 'true' : 'false');
    if (index === state.sel) row.classList.add('selected');
    row.appendChild(el('span', 'cliphist-text', clipLine(entry.text)));
    row.appendChild(el('span', 'cliphist-mark', clipMark(entry)));
    row.addEventListener('mousemove', () => {
      if (state.sel !== index) select(index);
    });
    row.addEventListener('click', () => pick(index));
    body.appendChild(row);
  });
  body.setAttribute('aria-activedescendant', state.sel >= 0 ? 'cliphist-row-' + state.sel : '');
}

function select(index) {
  state.sel = index;
  // In place, so a click that starts on a row also ends on it.
  state.rows.forEach((_, i) => {
    const node = $('cliphist-row-' + i);
    if (!node) return;
    node.classList.toggle('selected', i === index);
    node.setAttribute('aria-selected', i === index ? 'true' : 'false');
  });
  const body = $('cliphist-body');
  if (body) body.setAttribute('aria-activedescendant', index >= 0 ? 'cliphist-row-' + index : '');
  const node = $('cliphist-row-' + index);
  if (node && typeof node.scrollIntoView === 'function') node.scrollIntoView({block: 'nearest'});
}

// The quick-send row: a target only from the Transfer screen's own-device choice.
export function renderQuickRow() {
  const row = $('cliphist-quick');
  if (!row) return;
  row.hidden = !state.open;
  if (!state.open) return;
  const line = $('cliphist-quick-peer');
  const button = $('cliphist-send');
  const peer = state.peersLoading ? null : hook('quickOwnPeer');
  let text;
  if (state.peersLoading)
    text = t('cliphist.searching');
  else if (peer)
    text = t('cliphist.send_to', {peer: peer.name || peer.id});
  else
    text = t('cliphist.need_own');
  if (line) line.textContent = text;
  if (button) button.disabled = !peer;
}

async function loadPeers() {
  if (typeof transferHooks.ensureTransportPeers !== 'function') {
    renderQuickRow();
    return;
  }
  const seq = state.seq;
  state.peersLoading = true;
  renderQuickRow();
  try {
    await transferHooks.ensureTransportPeers();
  } catch {
    // The row says no own device is online.
  }
  if (seq !== state.seq) return;
  state.peersLoading = false;
  renderQuickRow();
}

// ---- Open, close, pick, send, clear ----

export async function openClipPanel() {
  const doc = globalThis.document;
  const seq = ++state.seq;
  state.open = true;
  let rows = [];
  try {
    const list = await invoke('clip_history');
    rows = Array.isArray(list) ? list : [];
  } catch {
    rows = [];
  }
  // Closed (or toggled again) while the history was read.
  if (!state.open || seq !== state.seq) return;
  state.rows = rows;
  state.sel = rows.length ? 0 : -1;
  const overlay = $('cliphist-overlay');
  if (overlay) overlay.hidden = false;
  const active = doc ? doc.activeElement : null;
  if (active && active !== doc.body) state.prevFocus = active;
  draw();
  loadPeers();
  const body = $('cliphist-body');
  if (body) body.focus();
}

export function closeClipPanel() {
  const doc = globalThis.document;
  state.seq++;
  state.open = false;
  state.peersLoading = false;
  const overlay = $('cliphist-overlay');
  if (overlay) overlay.hidden = true;
  const body = $('cliphist-body');
  if (body) body.replaceChildren();
  state.rows = [];
  state.sel = -1;
  const back = state.prevFocus;
  state.prevFocus = null;
  if (back && doc && doc.contains(back) && typeof back.focus === 'function') back.focus();
  renderQuickRow();
}

export function toggleClipPanel() {
  if (state.open) {
    closeClipPanel();
    return undefined;
  }
  return openClipPanel();
}

export async function pick(index) {
  const entry = state.rows[index];
  if (!entry) return;
  try {
    await invoke('clip_pick', {id: entry.id});
    toast(t(await notePickedCopy(entry.text) ? 'cliphist.copied' : 'toast.copy_failed'));
  } catch (err) {
    toast(errText(err));
  }
  closeClipPanel();
}

export async function quickSend() {
  if (!state.open) return;
  if (typeof transferHooks.sendClipCurrentFromPanel === 'function') {
    await hook('sendClipCurrentFromPanel');
    return;
  }
  toast(t('cliphist.need_own'));
}

export async function clearHistory() {
  try {
    await invoke('clip_clear_history');
  } catch {
    // The display is cleared all the same.
  }
  state.rows = [];
  state.sel = -1;
  draw();
  hook('refreshClipHistory');
}

// Keys while the overlay is open; returns whether the key was the overlay's.
export function clipKey(e) {
  if (e.key === 'Escape') {
    e.preventDefault();
    closeClipPanel();
    return true;
  }
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    const n = state.rows.length;
    if (n) {
      const d = e.key === 'ArrowDown' ? 1 : -1;
      select(state.sel < 0 ? (d > 0 ? 0 : n - 1) : (((state.sel + d) % n) + n) % n);
    }
    return true;
  }
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    quickSend();
    return true;
  }
  if (e.key === 'Enter') {
    const doc = globalThis.document;
    // The send button keeps its own Enter.
    if (doc && doc.activeElement === $('cliphist-send')) return true;
    e.preventDefault();
    pick(state.sel);
    return true;
  }
  return false;
}

export function bindClipOverlay() {
  const overlay = $('cliphist-overlay');
  if (overlay) {
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) closeClipPanel();
    });
  }
  const clear = $('cliphist-clear');
  if (clear) clear.addEventListener('click', clearHistory);
  const send = $('cliphist-send');
  if (send) send.addEventListener('click', quickSend);
  globalThis.document.addEventListener('i18n:changed', () => {
    if (!state.open) return;
    draw();
    renderQuickRow();
  });
  onEvent('cliphist:toggle', () => {
    if (VIEW === 'auth') return undefined;
    return toggleClipPanel();
  });
}
