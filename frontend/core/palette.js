// The command palette of the main window: opened by the back end's "palette:open" (the global
// Ctrl+Shift+K), it finds records by search and offers copy rows for the selected record and four
// fixed actions.
//
// Record values stay in script memory; rows are built from text nodes only.

import {$, copyText, el, invoke, onEvent, toast, VIEW} from './app.js';
import {t} from './i18n.js';

export const PALETTE_RESULTS = 8;
export const PALETTE_FAVOURITES = 5;
const DEBOUNCE_MS = 150;

const KIND_LABEL_KEYS = {
  login: 'kind.login',
  identity: 'kind.identity',
  card: 'kind.card',
  phone: 'kind.phone',
  note: 'kind.note',
  totp: 'kind.totp',
  'api-access': 'kind.api_access',
};

export const ACTIONS = ['new_entry', 'generator', 'import', 'lock'];

// ---- The vault screens, handed over by the main window so this module loads without them ----

// The vault screens and the window shell, as one table of their exported functions. The main window
// hands it over when it binds; the sign-in window has neither and keeps the empty table.
let vaultModule = Promise.resolve({});

export function vaultApi() { return vaultModule; }

// The main window's start-up, or the node tests' fake page, hands the table over.
export function useVaultApi(api) { vaultModule = Promise.resolve(api || {}); }

async function callVault(name, ...args) {
  const mod = await vaultApi();
  const fn = mod && mod[name];
  if (typeof fn === 'function') return fn(...args);
  return undefined;
}

async function lastListed() {
  const mod = await vaultApi();
  if (!mod) return [];
  const cache = mod.state && mod.state.itemsCache;
  return Array.isArray(cache) ? cache : [];
}

// ---- Rows (pure) ----

function fieldValue(item, key) {
  const f = (item && Array.isArray(item.fields) ? item.fields : []).find((x) => x && x.key === key);
  return f && typeof f.value === 'string' ? f.value : '';
}

function kindLabel(kind) {
  return KIND_LABEL_KEYS[kind] ? t(KIND_LABEL_KEYS[kind]) : String(kind || '');
}

export function titleOf(item) {
  const title = item && typeof item.title === 'string' ? item.title : '';
  return title.trim() ? title : t('list.untitled');
}

// The entry rows: with a query the first search results, without one the first favourites of the
// records last listed.
export function entryRows(records, query) {
  const list = Array.isArray(records) ? records : [];
  const picked = String(query || '').trim() ?
      list.slice(0, PALETTE_RESULTS) :
      list.filter((r) => r && r.favorite).slice(0, PALETTE_FAVOURITES);
  return picked.map(
      (item) => ({type: 'entry', item, label: titleOf(item), sub: kindLabel(item.kind)}));
}

export function copyRows(item) {
  if (!item) return [];
  const rows = [];
  if (fieldValue(item, 'username') !== '')
    rows.push({
      type: 'copy',
      field: 'username',
      item,
      label: t('palette.actions.copy_login'),
      sub: titleOf(item)
    });
  if (fieldValue(item, 'password') !== '')
    rows.push({
      type: 'copy',
      field: 'password',
      item,
      label: t('palette.actions.copy_password'),
      sub: titleOf(item)
    });
  return rows;
}

// The fixed actions whose label holds the query (any case); all of them without one.
export function actionRows(query = '') {
  const q = String(query || '').trim().toLocaleLowerCase();
  return ACTIONS.map((id) => ({type: 'action', id, label: t('palette.actions.' + id)}))
      .filter((row) => !q || row.label.toLocaleLowerCase().includes(q));
}

// Lays the rows out around the selection. When the user moves the selection (`adopt`) onto an
// entry, that record becomes the selected one and its copy rows are built before anything is drawn,
// so they never name a record other than the one selected. The default selection of a fresh list
// adopts nothing: copy rows appear once the user picks a record.
export function layoutRows(entries, sel, selected, adopt = false, query = '') {
  let record = selected || null;
  const build = () => [...entries, ...copyRows(record), ...actionRows(query)];
  let rows = build();
  let index = Number.isInteger(sel) && sel >= 0 && sel < rows.length ? sel : (rows.length ? 0 : -1);
  if (adopt && index >= 0 && rows[index].type === 'entry' && rows[index].item !== record) {
    record = rows[index].item;
    rows = build();
  }
  return {rows, sel: index, selected: record};
}

// Wraps at both ends.
export function moveIndex(sel, delta, count) {
  if (count <= 0) return -1;
  const base = sel < 0 ? (delta > 0 ? -1 : 0) : sel;
  return (((base + delta) % count) + count) % count;
}

// ---- State ----

const state = {
  open: false,
  entries: [],
  rows: [],
  sel: -1,
  selected: null,
  timer: 0,
  query: '',
  // The query the rows on screen answer; the typed one may be newer while its search runs.
  shownQuery: '',
  seq: 0,
  prevFocus: null,
};

export function paletteOpen() { return state.open; }

export function paletteState() { return state; }

// ---- Drawing ----

function sameRows(a, b) {
  return a.length === b.length &&
      a.every(
          (r, i) => r.type === b[i].type && r.item === b[i].item && r.field === b[i].field &&
              r.id === b[i].id);
}

// Marks the selected row in place.
function markSelection() {
  state.rows.forEach((_, i) => {
    const node = $('palette-row-' + i);
    if (!node) return;
    node.classList.toggle('selected', i === state.sel);
    node.setAttribute('aria-selected', i === state.sel ? 'true' : 'false');
  });
}

function draw(adopt = false, force = true) {
  const before = state.rows;
  const laid = layoutRows(state.entries, state.sel, state.selected, adopt, state.shownQuery);
  state.rows = laid.rows;
  state.sel = laid.sel;
  state.selected = laid.selected;
  const body = $('palette-body');
  if (!body) return;
  // Rows under the pointer stay the same nodes while only the selection moves, so a click that
  // starts on a row also ends on it.
  if (!force && sameRows(before, state.rows)) {
    markSelection();
    return;
  }
  body.replaceChildren();
  const entries = state.rows.filter((r) => r.type === 'entry');
  const groups = [
    ['palette.groups.entries', entries],
    ['palette.groups.actions', state.rows.filter((r) => r.type !== 'entry')],
  ];
  for (const [key, rows] of groups) {
    if (!rows.length) continue;
    const group = el('div', 'palette-group');
    group.appendChild(el('div', 'palette-group-title caps', t(key)));
    for (const row of rows) group.appendChild(rowNode(row, state.rows.indexOf(row)));
    body.appendChild(group);
  }
  const footer = $('palette-footer');
  if (footer) footer.textContent = t('palette.footer.hint');
}

function rowNode(row, index) {
  const node = el('div', 'palette-row palette-row-' + row.type);
  node.setAttribute('role', 'option');
  node.id = 'palette-row-' + index;
  node.setAttribute('aria-selected', index === state.sel ? 'true' : 'false');
  if (index === state.sel) node.classList.add('selected');
  const text = el('div', 'palette-row-text');
  text.appendChild(el('span', 'palette-row-label', row.label));
  if (row.sub) text.appendChild(el('span', 'palette-row-sub', row.sub));
  node.appendChild(text);
  if (row.type === 'entry') node.appendChild(el('span', 'palette-row-mark', '↵'));
  node.addEventListener('mousemove', () => {
    if (state.sel !== index) select(index);
  });
  node.addEventListener('click', () => {
    select(index);
    runSelected();
  });
  return node;
}

function select(index) {
  state.sel = index;
  draw(true, false);
  const input = $('palette-input');
  if (input && state.sel >= 0)
    input.setAttribute('aria-activedescendant', 'palette-row-' + state.sel);
  const node = $('palette-row-' + state.sel);
  if (node && typeof node.scrollIntoView === 'function') node.scrollIntoView({block: 'nearest'});
}

// ---- Searching ----

async function runQuery(query) {
  const seq = ++state.seq;
  let records = [];
  const q = query.trim();
  if (q) {
    try {
      const found = await invoke('search', {q});
      records = Array.isArray(found) ? found : [];
    } catch {
      // A locked vault or another failure leaves the actions alone.
      records = [];
    }
  } else {
    records = await lastListed();
  }
  if (!state.open || seq !== state.seq) return;
  state.shownQuery = q;
  state.entries = entryRows(records, q);
  // A record no longer listed takes its copy rows with it.
  if (state.selected && !state.entries.some((r) => r.item.id === state.selected.id))
    state.selected = null;
  state.sel = 0;
  // Search results offer the first result's copy rows at once; the opening list waits for a pick.
  draw(q !== '');
}

function onInput() {
  const input = $('palette-input');
  state.query = input ? input.value : '';
  clearTimeout(state.timer);
  state.timer = setTimeout(() => {
    state.timer = 0;
    runQuery(state.query);
  }, DEBOUNCE_MS);
}

// ---- Open, close, run ----

export async function openPalette() {
  const doc = globalThis.document;
  state.open = true;
  const overlay = $('palette-overlay');
  if (overlay) overlay.hidden = false;
  const active = doc ? doc.activeElement : null;
  if (active && active !== doc.body) state.prevFocus = active;
  const input = $('palette-input');
  if (input) input.value = '';
  state.query = '';
  state.shownQuery = '';
  state.entries = [];
  state.selected = null;
  state.sel = 0;
  draw();
  if (input) input.focus();
  await runQuery('');
}

export function closePalette() {
  const doc = globalThis.document;
  clearTimeout(state.timer);
  state.timer = 0;
  state.seq++;
  state.open = false;
  const overlay = $('palette-overlay');
  if (overlay) overlay.hidden = true;
  const body = $('palette-body');
  if (body) body.replaceChildren();
  const input = $('palette-input');
  if (input) input.value = '';
  const footer = $('palette-footer');
  if (footer) footer.textContent = '';
  state.rows = [];
  state.entries = [];
  state.selected = null;
  state.sel = -1;
  const back = state.prevFocus;
  state.prevFocus = null;
  if (back && doc && doc.contains(back) && typeof back.focus === 'function') {
    back.focus();
  } else {
    const search = $('search-input');
    if (search) search.focus();
  }
}

async function lock() {
  const mod = await vaultApi();
  if (mod && typeof mod.lockToUnlock === 'function') return mod.lockToUnlock();
  try {
    await invoke('lock');
  } catch {
    // The vault may already be locked.
  }
  try {
    await invoke('enter_auth');
  } catch {
    // Nothing more to do from here.
  }
  return undefined;
}

export async function runRow(row) {
  if (!row) return;
  switch (row.type) {
    case 'entry':
      closePalette();
      await callVault('openDetail', row.item.id);
      return;
    case 'copy':
      if (row.field === 'username')
        await copyText(fieldValue(row.item, 'username'), {msgKey: 'palette.copy_login_done'});
      else
        await copyText(
            fieldValue(row.item, 'password'), {secret: true, msgKey: 'palette.copy_password_done'});
      return;
    case 'action':
      closePalette();
      if (row.id === 'new_entry')
        await callVault('openAdd', 'login');
      else if (row.id === 'generator')
        await callVault('openGenModal');
      else if (row.id === 'import')
        toast(t('list.import_stub'));
      else if (row.id === 'lock')
        await lock();
      return;
    default:
      return;
  }
}

function runSelected() { return runRow(state.rows[state.sel]); }

// Enter runs what answers the text typed so far: a search still waiting for its pause runs first,
// so a fast typist never gets the row that answered an older text.
async function runTyped() {
  if (state.timer || state.query.trim() !== state.shownQuery) {
    clearTimeout(state.timer);
    state.timer = 0;
    await runQuery(state.query);
    if (!state.open) return;
  }
  await runSelected();
}

// Keys while the palette is open; returns whether the key was the palette's.
export function paletteKey(e) {
  if (e.key === 'Escape') {
    e.preventDefault();
    closePalette();
    return true;
  }
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    e.preventDefault();
    select(moveIndex(state.sel, e.key === 'ArrowDown' ? 1 : -1, state.rows.length));
    return true;
  }
  if (e.key === 'Enter') {
    e.preventDefault();
    runTyped();
    return true;
  }
  return false;
}

export function bindPalette() {
  const input = $('palette-input');
  if (input) input.addEventListener('input', onInput);
  const overlay = $('palette-overlay');
  if (overlay) {
    overlay.addEventListener('click', (e) => {
      if (e.target === overlay) closePalette();
    });
  }
  // Rows carry translated labels and kinds.
  globalThis.document.addEventListener('i18n:changed', () => {
    if (!state.open) return;
    state.entries = entryRows(state.entries.map((r) => r.item), state.shownQuery);
    draw();
  });
  onEvent('palette:open', () => {
    if (VIEW === 'auth') return undefined;
    if (state.open) {
      const box = $('palette-input');
      if (box) box.focus();
      return undefined;
    }
    return openPalette();
  });
}
