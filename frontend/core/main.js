// Shell of the main window: the topbar with the lock, brand or module title, module tabs and Add
// menu (settings.js opens its own window from the topbar); the tool rail with the generator and
// TOTP windows; module switching and lock. The Vault module itself is vault.js.
//
// Loaded by app.js's start-up in the main window only; it plugs into app.js's hooks. Single script
// thread. A password shown by the generator and a secret typed into the TOTP window stay only in
// their fields and are wiped whenever the window closes, the screen changes or the vault locks.

import {bindGatewayScreen} from '../screens/gateway/gateway.js';
import {bindKeyWindows} from '../screens/keywin/keywin.js';
import {bindMemoryScreen} from '../screens/memory/memory.js';
import {bindSharePanel} from '../screens/share/share.js';
import {bindSyncWindow} from '../screens/sync/syncwin.js';
import {bindConnect} from '../screens/transfer/connect.js';
import {bindTransferScreen} from '../screens/transfer/transfer.js';
import {bindUpdateBlock} from '../screens/update/update.js';
import {bindVaultScreens, clearSearch, KINDS, openAdd, openDetail, renderVaultScreen, state} from '../screens/vault/vault.js';

import {$, copyText, currentScreen, dispatchEvent, el, errText, hooks, icon, invoke, on, setError, show, toast} from './app.js';
import {t} from './i18n.js';
import {useVaultApi} from './palette.js';

// Screens of the four modules, and which of them carry the tool rail.
export const MODULE_OF = {
  'screen-list': 'vault',
  'screen-transfer': 'transfer',
  'screen-gateway': 'gateway',
  'screen-memory': 'memory',
};
export const SCREEN_OF = {
  vault: 'screen-list',
  transfer: 'screen-transfer',
  gateway: 'screen-gateway',
  memory: 'screen-memory',
};
export const HAS_RAIL = new Set(['screen-list', 'screen-gateway', 'screen-memory']);

// ---- Shell ----

// The module shell and rail follow the screen (run by show).
export function renderShell(id) {
  const shell = $('module-shell');
  const mod = MODULE_OF[id] || null;
  if (shell) shell.hidden = !mod;
  const doc = globalThis.document;
  doc.body.classList.toggle('has-shell', !!mod);
  if (!mod) {
    placeRail('screen-list');
    return;
  }
  const brand = $('shell-brand');
  const title = $('shell-title');
  if (brand) brand.hidden = mod !== 'vault';
  if (title) {
    title.hidden = mod === 'vault';
    title.setAttribute('data-i18n', 'tabs.' + mod);
    title.textContent = t('tabs.' + mod);
  }
  for (const tab of doc.querySelectorAll('.topbar-tab[data-module]')) {
    const active = tab.getAttribute('data-module') === mod;
    tab.classList.toggle('active', active);
    tab.setAttribute('aria-selected', String(active));
  }
  if (mod === 'transfer') clearTransferArrival();
  placeRail(HAS_RAIL.has(id) ? id : 'screen-list');
  const scan = globalThis.document.querySelector('.scan-action');
  if (scan) scan.hidden = !cameraAvailable() || typeof hooks.openScanner !== 'function';
}

function cameraAvailable() {
  const md = globalThis.navigator && globalThis.navigator.mediaDevices;
  return !!(md && typeof md.getUserMedia === 'function');
}

// One rail element travels, handlers and all, into the layout of the screen that shows it.
function placeRail(screenId) {
  const rail = $('rail');
  const screen = $(screenId);
  const layout = screen && screen.querySelector('.layout');
  if (rail && layout && rail.parentElement !== layout) layout.append(rail);
}

export async function switchModule(mod) {
  const target = SCREEN_OF[mod];
  if (!target) return;
  if (currentScreen === 'screen-memory' && target !== 'screen-memory' &&
      typeof hooks.clearMemoryCard === 'function') {
    hooks.clearMemoryCard();
  }
  show(target);
  if (mod === 'vault') {
    renderVaultScreen();
    return;
  }
  const enter = hooks['enter' + mod.charAt(0).toUpperCase() + mod.slice(1) + 'Module'];
  if (typeof enter === 'function') {
    try {
      await enter();
    } catch (err) {
      toast(errText(err));
    }
  }
}

export function markTransferArrival() {
  const tab = $('tab-transfer');
  if (!tab || currentScreen === 'screen-transfer') return;
  tab.classList.add('has-dot');
  tab.setAttribute('data-tooltip', t('xfer.new_arrival'));
}

function clearTransferArrival() {
  const tab = $('tab-transfer');
  if (!tab) return;
  tab.classList.remove('has-dot');
  tab.removeAttribute('data-tooltip');
}

// ---- Lock ----

export async function lockToUnlock() {
  try {
    await invoke('lock');
  } catch {
    // The vault may already be locked.
  }
  clearSearch();
  if (typeof hooks.clearMemoryCard === 'function') hooks.clearMemoryCard();
  closeGenModal();
  closeTotpModal();
  setError('unlock-error', '');
  try {
    await invoke('enter_auth');
  } catch (err) {
    toast(errText(err));
  }
}

// ---- Add menu ----

export function buildAddMenu() {
  const menu = $('add-menu');
  if (!menu) return;
  menu.replaceChildren();
  for (const k of KINDS) {
    const item = el('button', 'menu-item');
    item.type = 'button';
    item.setAttribute('role', 'menuitem');
    item.dataset.kind = k.kind;
    const label = el('span', '', t(k.key));
    label.setAttribute('data-i18n', k.key);
    item.append(icon(k.icon), label);
    item.addEventListener('click', () => {
      closeAddMenu();
      openAdd(k.kind);
    });
    menu.append(item);
  }
}

export function closeAddMenu() {
  const menu = $('add-menu');
  if (menu) menu.hidden = true;
  $('add-btn')?.setAttribute('aria-expanded', 'false');
}

// Opened from the keyboard, the menu takes the focus on its first entry so the arrows move in it.
function toggleAddMenu(fromKeyboard = false) {
  const menu = $('add-menu');
  if (!menu) return;
  menu.hidden = !menu.hidden;
  $('add-btn')?.setAttribute('aria-expanded', String(!menu.hidden));
  if (!menu.hidden && fromKeyboard) menu.querySelector('.menu-item')?.focus();
}

// Arrow keys walk the menu's entries (wrapping), Home and End jump to its ends, Escape closes it
// and gives the focus back to Add, Tab leaves it closed.
function onAddMenuKey(ev) {
  const menu = $('add-menu');
  if (!menu || menu.hidden) return;
  const items = [...menu.querySelectorAll('.menu-item')];
  const at = items.indexOf(globalThis.document.activeElement);
  const go = (i) => {
    ev.preventDefault();
    items[(i + items.length) % items.length]?.focus();
  };
  if (ev.key === 'ArrowDown')
    go(at + 1);
  else if (ev.key === 'ArrowUp')
    go(at < 0 ? -1 : at - 1);
  else if (ev.key === 'Home')
    go(0);
  else if (ev.key === 'End')
    go(-1);
  else if (ev.key === 'Escape') {
    // Taken here: the window's own Escape would close the menu again later, after an Arrow key may
    // have reopened it.
    ev.preventDefault();
    ev.stopPropagation();
    closeAddMenu();
    $('add-btn')?.focus();
  } else if (ev.key === 'Tab') {
    closeAddMenu();
  }
}

// ---- Generator window ----

export function openGenModal() {
  setError('gen-error', '');
  $('gen-modal').hidden = false;
  $('gen-length')?.focus();
}

export function closeGenModal() {
  const modal = $('gen-modal');
  if (modal) modal.hidden = true;
  const out = $('gen-output');
  if (out) out.textContent = '';
  const row = $('gen-result');
  if (row) row.hidden = true;
  genPassword = '';
  setError('gen-error', '');
}

let genPassword = '';

async function runGenerator() {
  setError('gen-error', '');
  const len = Number.parseInt($('gen-length').value, 10);
  const opts = {
    len: Number.isFinite(len) ? len : 0,
    lower: $('gen-lower').checked,
    upper: $('gen-upper').checked,
    digit: $('gen-digit').checked,
    symbol: $('gen-symbol').checked,
  };
  try {
    genPassword = await invoke('gen_password', {opts});
  } catch (err) {
    genPassword = '';
    $('gen-output').textContent = '';
    $('gen-result').hidden = true;
    setError('gen-error', errText(err));
    return;
  }
  $('gen-output').textContent = genPassword;
  $('gen-result').hidden = false;
}

// ---- TOTP window ----

export function openTotpModal() {
  setError('totp-error', '');
  $('totp-modal').hidden = false;
  $('totp-secret')?.focus();
}

export function closeTotpModal() {
  const modal = $('totp-modal');
  if (modal) modal.hidden = true;
  const input = $('totp-secret');
  if (input) input.value = '';
  const out = $('totp-output');
  if (out) out.textContent = '';
  const row = $('totp-result');
  if (row) row.hidden = true;
  totpShown = '';
  setError('totp-error', '');
}

let totpShown = '';

async function runTotp() {
  setError('totp-error', '');
  const secret = $('totp-secret').value.trim();
  try {
    totpShown = await invoke('totp_code', {secret});
  } catch (err) {
    totpShown = '';
    $('totp-output').textContent = '';
    $('totp-result').hidden = true;
    setError('totp-error', errText(err));
    return;
  }
  $('totp-output').textContent = totpShown;
  $('totp-result').hidden = false;
}

// ---- Binding ----

export function bindMainWindow() {
  hooks.syncModuleShell = renderShell;
  hooks.closeToolModals = () => {
    closeGenModal();
    closeTotpModal();
  };
  hooks.lockToUnlock = lockToUnlock;
  hooks.markTransferArrival = markTransferArrival;
  hooks.openAdd = openAdd;
  hooks.openDetail = openDetail;
  hooks.openGenModal = openGenModal;
  // The palette and the window keys reach the vault screens and this frame through one table.
  useVaultApi({
    state,
    openAdd,
    openDetail,
    openGenModal,
    closeGenModal,
    closeTotpModal,
    closeAddMenu,
    lockToUnlock,
  });
  bindKeyWindows();
  bindSyncWindow();
  buildAddMenu();
  for (const tab of globalThis.document.querySelectorAll('.topbar-tab[data-module]'))
    tab.addEventListener('click', () => switchModule(tab.getAttribute('data-module')));
  on('lock-btn', 'click', lockToUnlock);
  on('add-btn', 'click', (ev) => {
    ev.stopPropagation();
    // A click from Enter or Space carries no pointer count.
    toggleAddMenu(ev.detail === 0);
  });
  on('add-btn', 'keydown', (ev) => {
    if (ev.key !== 'ArrowDown' && ev.key !== 'ArrowUp') return;
    ev.preventDefault();
    const menu = $('add-menu');
    if (menu && menu.hidden) toggleAddMenu(true);
    onAddMenuKey(ev);
  });
  on('add-menu', 'keydown', onAddMenuKey);
  globalThis.document.addEventListener('click', (ev) => {
    const menu = $('add-menu');
    if (!menu || menu.hidden) return;
    if (menu.contains(ev.target) || $('add-btn')?.contains(ev.target)) return;
    closeAddMenu();
  });
  on('rail-gen', 'click', openGenModal);
  on('rail-totp', 'click', openTotpModal);
  on('rail-sync', 'click', () => {
    if (typeof hooks.openSync === 'function') hooks.openSync();
  });
  // The same windows as Ctrl+Shift+K and Ctrl+Shift+V, for whoever does not know the keys.
  on('rail-palette', 'click', () => dispatchEvent('palette:open', {data: null}));
  on('rail-cliphist', 'click', () => dispatchEvent('cliphist:toggle', {data: null}));
  on('gen-close', 'click', closeGenModal);
  on('gen-run', 'click', runGenerator);
  on('gen-copy', 'click', () => {
    if (genPassword) copyText(genPassword, {secret: true});
  });
  on('totp-close', 'click', closeTotpModal);
  on('totp-run', 'click', runTotp);
  on('totp-copy', 'click', () => {
    if (totpShown) copyText(totpShown, {secret: true, msgKey: 'totp.copied'});
  });
  on('totp-form', 'submit', (ev) => {
    ev.preventDefault();
    runTotp();
  });
  on('gen-form', 'submit', (ev) => {
    ev.preventDefault();
    runGenerator();
  });
  globalThis.document.addEventListener('i18n:changed', () => {
    if (MODULE_OF[currentScreen]) renderShell(currentScreen);
    const tab = $('tab-transfer');
    if (tab && tab.classList.contains('has-dot'))
      tab.setAttribute('data-tooltip', t('xfer.new_arrival'));
  });
  bindVaultScreens();
  bindMemoryScreen();
  bindGatewayScreen();
  bindTransferScreen();
  bindConnect();
  bindSharePanel();
  bindUpdateBlock();
}
