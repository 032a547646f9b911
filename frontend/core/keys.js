// The main window's keyboard handling, one handler for the document where the first matching rule
// wins: the file-drop sheet, then the clipboard overlay, then the palette each take the keys while
// open; Escape closes the topmost window; Ctrl+K (Cmd+K) goes to the vault search. In browser mode
// Ctrl+Shift+K and Ctrl+Shift+V open the palette and toggle the clipboard overlay.
//
// bindOverlays() wires settings, the new-vault confirmation, the palette, the clipboard overlay and
// these keys into the page; the main window's start-up calls it once.

import {bindSettings, closeNewVault, closeSettings, newVaultOpen, settingsOpen} from '../screens/settings/settings.js';

import {browserMode, dispatchEvent, hooks, VIEW} from './app.js';
import {bindClipOverlay, clipKey, clipOpen, closeClipPanel, transferHooks} from './overlay.js';
import {bindPalette, closePalette, paletteKey, paletteOpen, vaultApi} from './palette.js';

// Windows Escape closes, topmost first; "settings" is the settings window.
export const ESCAPE_ORDER = [
  'scan-modal',
  'gen-modal',
  'totp-modal',
  'key-modal',
  'migrate-modal',
  'send-help-modal',
  'joinqr-error-modal',
  'newvault-modal',
  'settings',
  'sync-modal',
];

// Settings open over these windows and leave them open underneath, so Escape reaches settings
// first and the window below is still there after settings close.
const UNDER_SETTINGS = new Set(['gen-modal', 'totp-modal']);

const TEXT_INPUT_TYPES =
    new Set(['', 'text', 'search', 'email', 'url', 'tel', 'password', 'number', 'date']);

// Closers of the windows other screens own; a window without one is simply hidden.
export const escapeClosers = {
  // The scanner's own reset, which also stops the camera.
  'scan-modal': () => hooks.stopScanner?.(),
  'key-modal': null,
  'migrate-modal': null,
  'send-help-modal': null,
  'joinqr-error-modal': null,
  'sync-modal': null,
};

// Whether the focus sits in a text field other than the vault search.
export function typingElsewhere(focus) {
  if (!focus || focus.id === 'search-input') return false;
  if (focus.editable) return true;
  const tag = String(focus.tag || '').toUpperCase();
  if (tag === 'TEXTAREA') return true;
  return tag === 'INPUT' && TEXT_INPUT_TYPES.has(String(focus.type || '').toLowerCase());
}

// Ctrl+Shift+K and Ctrl+Shift+V, by key position so that any keyboard layout works.
function shortcutOf(e) {
  if (!e.ctrlKey || !e.shiftKey || e.altKey || e.metaKey) return '';
  if (e.code === 'KeyK' || String(e.key).toLowerCase() === 'k') return 'palette:open';
  if (e.code === 'KeyV' || String(e.key).toLowerCase() === 'v') return 'cliphist:toggle';
  return '';
}

// The rule a key falls under. `ctx`: {dropOpen, clipOpen, paletteOpen, open (ids of ESCAPE_ORDER
// that are open), focus {tag, type, id, editable}, pageShortcuts (browser mode: no global
// shortcuts, so the page answers them itself while it has the focus)}.
export function windowKeyAction(e, ctx) {
  const key = e.key;
  if (ctx.dropOpen) return key === 'Escape' ? {kind: 'drop-close'} : {kind: 'pass'};
  if (ctx.pageShortcuts) {
    const event = shortcutOf(e);
    if (event) return {kind: 'shortcut', event};
  }
  if (ctx.clipOpen) return {kind: 'clip'};
  if (ctx.paletteOpen) return {kind: 'palette'};
  if (key === 'Escape') {
    const open = new Set(ctx.open || []);
    const covered = (w) => open.has('settings') && UNDER_SETTINGS.has(w);
    const id = ESCAPE_ORDER.find((w) => open.has(w) && !covered(w));
    return id ? {kind: 'close', id} : {kind: 'close-add-menu'};
  }
  if ((e.ctrlKey || e.metaKey) && !e.shiftKey && !e.altKey && String(key).toLowerCase() === 'k') {
    return typingElsewhere(ctx.focus) ? null : {kind: 'focus-search'};
  }
  return null;
}

function $(id) { return globalThis.document.getElementById(id); }

function isOpen(id) {
  if (id === 'settings') return settingsOpen();
  if (id === 'newvault-modal') return newVaultOpen();
  const node = $(id);
  return !!node && !node.hidden;
}

function focusInfo() {
  const a = globalThis.document.activeElement;
  if (!a) return null;
  return {
    tag: a.tagName,
    type: a.getAttribute ? a.getAttribute('type') || '' : '',
    id: a.id,
    editable: !!a.isContentEditable
  };
}

function currentContext() {
  let dropOpen = false;
  try {
    dropOpen = typeof transferHooks.dropSheetOpen === 'function' && !!transferHooks.dropSheetOpen();
  } catch {
    dropOpen = false;
  }
  return {
    dropOpen,
    clipOpen: clipOpen(),
    paletteOpen: paletteOpen(),
    open: ESCAPE_ORDER.filter(isOpen),
    focus: focusInfo(),
    pageShortcuts: browserMode(),
  };
}

async function closeWindow(id) {
  if (id === 'settings') return closeSettings();
  if (id === 'newvault-modal') return closeNewVault();
  if (id === 'gen-modal' || id === 'totp-modal') {
    const mod = await vaultApi();
    const fn = mod && mod[id === 'gen-modal' ? 'closeGenModal' : 'closeTotpModal'];
    if (typeof fn === 'function') return fn();
  } else if (typeof escapeClosers[id] === 'function') {
    return escapeClosers[id]();
  }
  const node = $(id);
  if (node) node.hidden = true;
  return undefined;
}

async function closeAddMenu() {
  const mod = await vaultApi();
  if (mod && typeof mod.closeAddMenu === 'function') return mod.closeAddMenu();
  const menu = $('add-menu');
  if (menu) menu.hidden = true;
  $('add-btn')?.setAttribute('aria-expanded', 'false');
  return undefined;
}

function focusSearch() {
  const search = $('search-input');
  if (!search) return;
  search.focus();
  if (typeof search.select === 'function') search.select();
}

export function onWindowKey(e) {
  const action = windowKeyAction(e, currentContext());
  if (!action) return;
  switch (action.kind) {
    case 'drop-close':
      e.preventDefault();
      transferHooks.closeDropSheet?.();
      return;
    case 'pass':
      return;
    case 'shortcut':
      e.preventDefault();
      dispatchEvent(action.event, {data: null});
      return;
    case 'clip':
      clipKey(e);
      return;
    case 'palette':
      paletteKey(e);
      return;
    case 'close':
      e.preventDefault();
      closeWindow(action.id);
      return;
    case 'close-add-menu':
      closeAddMenu();
      return;
    case 'focus-search':
      e.preventDefault();
      focusSearch();
      return;
    default:
      return;
  }
}

// Everything that can stand over a screen, closed when a lost session sends the window back to
// the sign-in screens: a window left open there would block the unlock form.
export async function closeAllWindows() {
  if (clipOpen()) closeClipPanel();
  if (paletteOpen()) closePalette();
  for (const id of ESCAPE_ORDER)
    if (isOpen(id)) await closeWindow(id);
  const bio = $('bio-modal');
  if (bio) bio.hidden = true;
}

export function bindOverlays() {
  hooks.closeWindows = closeAllWindows;
  bindSettings();
  bindPalette();
  bindClipOverlay();
  if (VIEW !== 'auth') globalThis.document.addEventListener('keydown', onWindowKey);
}
