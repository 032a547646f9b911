// Vault module of the main window: the record list with its tiles, search, security score and setup
// checklist, the record detail, the add/edit form and the live TOTP widgets.
//
// Loaded by main.js in the main window only. Single script thread; every back-end call is
// asynchronous, so whatever re-checks its state after an await says so. Record values live in
// script memory only (the cache and the widgets): they are written into the page as text or input
// values, never into attributes, and TOTP secrets never reach the page at all.

import {$, copyText, copyTicket, currentScreen, el, errText, hooks, icon, invoke, KEYS, on, refreshSecretCopy, setError, show, store, TIMERS, toast, windowOpen} from '../../core/app.js';
import {fieldUserLabel, resolveFieldLabel, t} from '../../core/i18n.js';

// ---- Tables ----

// Kinds the vault screens show and create, in the order of the Add menu and the kind selector.
export const KINDS = [
  {kind: 'login', key: 'kind.login', icon: 'user'},
  {kind: 'identity', key: 'kind.identity', icon: 'idcard'},
  {kind: 'card', key: 'kind.card', icon: 'card'},
  {kind: 'phone', key: 'kind.phone', icon: 'phone'},
  {kind: 'note', key: 'kind.note', icon: 'note'},
  {kind: 'totp', key: 'kind.totp', icon: 'clock'},
  {kind: 'api-access', key: 'kind.api_access', icon: 'key'},
];

export const FIELD_TYPES =
    ['text', 'password', 'number', 'tel', 'email', 'url', 'date', 'select', 'card_number', 'totp'];

const RING_LENGTH = 125.66;  // 2π × 20, the rings' circumference
const DOTS = '••••••••';
const RENDER_FIRST = 120;  // tiles drawn at once; the rest follow in slices
const RENDER_SLICE = 200;

export function kindInfo(kind) { return KINDS.find((k) => k.kind === kind) || null; }

export function kindLabel(kind) {
  const info = kindInfo(kind);
  return info ? t(info.key) : String(kind || '');
}

export function typeLabel(type) {
  return FIELD_TYPES.includes(type) ? t('field_type.' + type) : String(type || '');
}

// ---- Pure helpers (exported for the node tests) ----

// Favourites first, then the rest; each group by last use on this device, most recent first.
// Records never used count as used at time 0, and the sort is stable, so they keep the back end's
// order behind the used ones.
export function orderForList(items, usage) {
  const used = (item) => {
    const v = usage ? usage[item.id] : undefined;
    return typeof v === 'number' && Number.isFinite(v) ? v : 0;
  };
  const byUse = (list) => list.map((item, i) => ({item, i, at: used(item)}))
                              .sort((a, b) => b.at - a.at || a.i - b.i)
                              .map((e) => e.item);
  return {
    favorites: byUse(items.filter((i) => i.favorite)),
    others: byUse(items.filter((i) => !i.favorite)),
  };
}

// The back-end read for a search text: everything for an empty (or blank) text.
export function listRequest(query) {
  const q = String(query ?? '').trim();
  return q === '' ? {cmd: 'list', args: {}} : {cmd: 'search', args: {q}};
}

export function splitCrumbs(category) {
  return String(category ?? '').split('/').map((p) => p.trim()).filter((p) => p !== '');
}

export function splitTags(tags) {
  return String(tags ?? '').split(',').map((p) => p.trim()).filter((p) => p !== '');
}

// Trimmed tags with empties and repeats dropped, joined by ",".
export function normaliseTags(text) { return [...new Set(splitTags(text))].join(','); }

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:\/\//;

export function hostOf(url) {
  const text = String(url ?? '').trim();
  if (text === '') return '';
  try {
    const host = new URL(text).hostname;
    if (host) return host;
  } catch {
    // Not a full URL: cut it by hand below.
  }
  const rest = text.replace(SCHEME, '');
  const cut = rest.search(/[/?#]/);
  return (cut >= 0 ? rest.slice(0, cut) : rest).trim();
}

// Value of the first non-sensitive field with the key, trimmed.
function plainValue(item, key) {
  for (const f of item.fields || []) {
    if (f.key === key && !f.sensitive) return String(f.value ?? '').trim();
  }
  return '';
}

// Value of the first field with the key, whatever its sensitivity (tile quick actions).
export function fieldValueByKey(item, key) {
  const f = (item.fields || []).find((x) => x.key === key);
  return f ? String(f.value ?? '') : '';
}

export function metaLine(item) {
  let text = '';
  switch (item.kind) {
    case 'login': {
      const parts = [plainValue(item, 'username'), hostOf(plainValue(item, 'url'))];
      text = parts.filter((p) => p !== '').join(' · ');
      break;
    }
    case 'identity':
      text = plainValue(item, 'email') || plainValue(item, 'phone');
      break;
    case 'card':
      text = plainValue(item, 'holder') || t('list.meta.card_fallback');
      break;
    case 'phone':
      text = plainValue(item, 'number');
      break;
    case 'note':
      text = Array.from(plainValue(item, 'body')).slice(0, 40).join('');
      break;
    case 'totp':
      text = plainValue(item, 'notes');
      break;
    default:
      text = '';
  }
  return text || kindLabel(item.kind);
}

// The record's TOTP seed: the first non-empty value of a field of type totp.
export function totpSecretOf(item) {
  for (const f of (item && item.fields) || []) {
    if (f.field_type === 'totp' && String(f.value ?? '') !== '') return String(f.value);
  }
  return '';
}

export function formatCardNumber(text) {
  const digits = String(text ?? '').replace(/\D/g, '').slice(0, 19);
  return digits.replace(/(\d{4})(?=\d)/g, '$1 ');
}

export function cardBrand(text) {
  const d = String(text ?? '').replace(/\D/g, '');
  if (d.startsWith('4')) return 'Visa';
  const four = Number(d.slice(0, 4));
  if (d.length >= 4 && four >= 2200 && four <= 2204) return 'МИР';
  const two = Number(d.slice(0, 2));
  if (d.length >= 2 && ((two >= 51 && two <= 55) || (two >= 22 && two <= 27))) return 'Mastercard';
  if (d.length >= 2 && (two === 34 || two === 37)) return 'Amex';
  if (d.startsWith('6011') || d.startsWith('65')) return 'Discover';
  return '';
}

export function inputModeFor(type) {
  switch (type) {
    case 'tel':
      return 'tel';
    case 'email':
      return 'email';
    case 'number':
    case 'card_number':
      return 'numeric';
    case 'url':
      return 'url';
    default:
      return 'text';
  }
}

const CHECKS = {
  email: [/^[^\s@]+@[^\s@]+\.[^\s@]+$/, 'edit.err_email'],
  url: [/^https?:\/\/\S*$/i, 'edit.err_url'],
  tel: [/^[\d\s+()-]{4,}$/, 'edit.err_tel'],
  number: [/^-?\d+(?:[.,]\d+)?$/, 'edit.err_number'],
  date: [/^(?:\d{4}-\d{2}-\d{2}|\d{1,2}\.\d{1,2}\.\d{4})$/, 'edit.err_date'],
};

// The reason key when a non-empty value does not fit its type, else null.
export function valueProblem(type, value) {
  const v = String(value ?? '').trim();
  if (v === '') return null;
  if (type === 'card_number') {
    const digits = v.replace(/\s/g, '');
    return /^\d{13,19}$/.test(digits) ? null : 'edit.err_card';
  }
  const check = CHECKS[type];
  if (!check) return null;
  return check[0].test(v) ? null : check[1];
}

// Form rows to the fields sent to the back end. A row with no key, label or value is dropped. The
// label is the user's own words or nothing: the dictionary supplies the default label when the
// record is shown, in whatever language is current then.
export function collectFields(rows) {
  const out = [];
  for (const row of rows) {
    const key = String(row.key ?? '');
    const label = String(row.label ?? '').trim();
    const value = String(row.value ?? '');
    if (key === '' && label === '' && value === '') continue;
    out.push({
      key: key || label || 'field',
      label,
      field_type: row.field_type || 'text',
      value,
      sensitive: !!row.sensitive,
    });
  }
  return out;
}

// The first validation message of the collected fields, or null.
export function validateFields(fields) {
  for (const f of fields) {
    const reason = valueProblem(f.field_type, f.value);
    if (!reason) continue;
    const label = resolveFieldLabel(f) || typeLabel(f.field_type);
    return t('edit.err_field', {label, reason: t(reason)});
  }
  return null;
}

// ---- TOTP arithmetic: everything derives from the clock, so a late tick still sees a new window.

export function totpWindow(unixSeconds, period) { return Math.floor(unixSeconds / period); }

export function secondsLeft(unixSeconds, period) { return period - (unixSeconds % period); }

export function ringClass(left) {
  if (left <= 5) return 'is-danger';
  if (left <= 20) return 'is-warn';
  return '';
}

export function ringOffset(fraction) {
  const f = Math.min(1, Math.max(0, fraction));
  return (RING_LENGTH * (1 - f)).toFixed(2);
}

export function clampScore(score) {
  const n = Math.round(Number(score));
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(0, n));
}

export function scoreClass(score) {
  if (score < 50) return 'is-danger';
  if (score < 80) return 'is-warn';
  return '';
}

export function checklistSteps(items, get) {
  const hasTotp = items.some((i) => totpSecretOf(i) !== '');
  return [
    {key: 'checklist.master', done: true},
    {key: 'checklist.first_entry', done: items.length > 0},
    {key: 'checklist.recovery', done: get(KEYS.recoveryDone) === '1'},
    {key: 'checklist.totp', done: hasTotp},
    {key: 'checklist.import', done: get(KEYS.imported) === '1'},
  ];
}

// ---- Page state ----

export const state = {
  itemsCache: [],
  usageMap: {},
  currentItemId: null,
  currentDetailItem: null,
  editMode: 'add',
  editId: null,
  scoreOpen: false,
  checklistOpen: false,
  scoreListOpen: false,
  lastScore: null,
};

let rows = [];            // form rows: {key, nodes...}
let deleteArm = null;     // timer of the armed delete button
let renderSeq = 0;        // a newer list render cancels the slices of an older one
let listObserver = null;  // grows the drawn list as it is scrolled
let templateSeq = 0;      // a newer kind choice wins over an older template answer
let searchTimer = 0;

function nowSeconds() { return Math.floor(Date.now() / 1000); }

function searchText() {
  const input = $('search-input');
  return input ? input.value : '';
}

// ---- TOTP widgets ----

const totp = {
  widgets: new Set(),
  timer: 0,
  cache: new Map(),  // cache key -> {period, window, code}
};

export function totpWidgetCount() { return totp.widgets.size; }

function ringSvg(cls) {
  const ns = 'http://www.w3.org/2000/svg';
  const doc = globalThis.document;
  const svg = doc.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 46 46');
  svg.setAttribute('class', 'ring ' + (cls || ''));
  svg.setAttribute('aria-hidden', 'true');
  const track = doc.createElementNS(ns, 'circle');
  const value = doc.createElementNS(ns, 'circle');
  for (const c of [track, value]) {
    c.setAttribute('cx', '23');
    c.setAttribute('cy', '23');
    c.setAttribute('r', '20');
  }
  track.setAttribute('class', 'ring-track');
  value.setAttribute('class', 'ring-value');
  svg.append(track, value);
  return {svg, value};
}

function drawRing(w, left) {
  w.ring.svg.setAttribute('class', ('ring ' + ringClass(left)).trim());
  w.ring.value.setAttribute('stroke-dashoffset', ringOffset(left / w.period));
  w.secsEl.textContent = String(left);
  w.node.setAttribute('aria-label', t('totp.secs_left', {n: left}));
}

function widgetActive(w) {
  return w.mode === 'chip' ? currentScreen === 'screen-list' : currentScreen === 'screen-detail';
}

function cacheGet(key, period, win) {
  const hit = totp.cache.get(key);
  return hit && hit.period === period && hit.window === win ? hit.code : undefined;
}

function cacheSet(key, period, win, code) {
  // Entries of older windows are useless; drop them as the clock moves on.
  for (const [k, v] of totp.cache) {
    if (v.window !== totpWindow(nowSeconds(), v.period)) totp.cache.delete(k);
  }
  totp.cache.set(key, {period, window: win, code});
}

// The open record's code goes to the clipboard once on opening (and on a click); each later code
// follows it there only while that copy is still in place, so a copy the user made meanwhile is
// never replaced. {key, code, ticket}; a null ticket stops the refreshes.
let detailCopy = null;

function copyDetailCode(w, code) {
  const copy = {key: w.cacheKey, code, ticket: null};
  detailCopy = copy;
  return copyText(code, {secret: true, msgKey: 'totp.copied'}).then((ok) => {
    if (ok && detailCopy === copy) copy.ticket = copyTicket();
  });
}

function followDetailCode(code) {
  const copy = detailCopy;
  if (copy.code === code) return;
  copy.code = code;
  if (copy.ticket === null) return;
  refreshSecretCopy(copy.ticket, code).then((next) => {
    if (detailCopy === copy) copy.ticket = next;
  });
}

function writeCode(w, code) {
  w.code = code;
  w.codeEl.textContent = code;
  if (w.mode !== 'detail') return;
  if (detailCopy && detailCopy.key === w.cacheKey)
    followDetailCode(code);
  else
    copyDetailCode(w, code);
}

async function fetchCode(w, win) {
  const seq = ++w.seq;
  const hit = cacheGet(w.cacheKey, w.period, win);
  if (hit !== undefined) {
    writeCode(w, hit);
    return;
  }
  let code;
  try {
    code = await invoke('totp_code', {secret: w.secret});
  } catch {
    if (totp.widgets.has(w) && seq === w.seq) {
      w.code = '';
      w.codeEl.textContent = '';
    }
    return;
  }
  // Torn down meanwhile, or overtaken by a fetch for a later window: the answer is dropped.
  if (!totp.widgets.has(w) || seq !== w.seq) return;
  cacheSet(w.cacheKey, w.period, win, String(code));
  writeCode(w, String(code));
}

// One pass over the widgets of the current screen. The window is derived from the clock, so a
// tick that comes late (a busy page, a throttled timer) still fetches the new code.
export function totpTick(nowMs = Date.now()) {
  const sec = Math.floor(nowMs / 1000);
  for (const w of totp.widgets) {
    if (!widgetActive(w)) continue;
    drawRing(w, secondsLeft(sec, w.period));
    const win = totpWindow(sec, w.period);
    if (win !== w.window) {
      w.window = win;
      fetchCode(w, win);
    }
  }
}

export function makeTotpWidget(secret, cacheKey, mode) {
  const node = el(mode === 'chip' ? 'span' : 'div', mode === 'chip' ? 'totp-chip' : 'totp-widget');
  node.setAttribute('role', 'button');
  node.tabIndex = 0;
  const ring = ringSvg();
  const ringBox = el('span', 'totp-ring');
  const secsEl = el('span', 'totp-secs');
  ringBox.append(ring.svg, secsEl);
  const codeEl = el('span', 'totp-code mono');
  if (mode === 'chip')
    node.append(ringBox, codeEl);
  else
    node.append(codeEl, ringBox);
  const w = {
    node,
    secret,
    cacheKey,
    codeEl,
    ring,
    secsEl,
    mode,
    period: 30,
    window: null,
    seq: 0,
    code: ''
  };
  totp.widgets.add(w);
  drawRing(w, secondsLeft(nowSeconds(), w.period));
  const copy = (ev) => {
    ev.stopPropagation();
    if (!w.code) return;
    if (w.mode === 'detail')
      copyDetailCode(w, w.code);
    else
      copyText(w.code, {secret: true, msgKey: 'totp.copied'});
  };
  node.addEventListener('click', copy);
  node.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' || ev.key === ' ') {
      ev.preventDefault();
      copy(ev);
    }
  });
  invoke('totp_period', {secret})
      .then((p) => {
        const n = Number(p);
        if (!totp.widgets.has(w) || !Number.isInteger(n) || n <= 0 || n === w.period) return;
        w.period = n;
        w.window = null;  // the next tick fetches in the new period's window
        totpTick();
      })
      .catch(() => {});
  if (!totp.timer) totp.timer = setInterval(() => totpTick(), TIMERS.totpTick);
  return w;
}

export function totpTeardown() {
  if (totp.timer) clearInterval(totp.timer);
  totp.timer = 0;
  for (const w of totp.widgets) w.secret = '';
  totp.widgets.clear();
  totp.cache.clear();
}

// ---- Use marks ----

function markUsed(id) {
  state.usageMap[id] = nowSeconds();
  invoke('usage_touch', {id}).catch(() => {});
}

// ---- List ----

export async function refreshList() {
  const req = listRequest(searchText());
  // Stop drawing the slices of the previous list: they would only compete with this one.
  renderSeq++;
  // The use marks only order the list; read them alongside, a failure leaves the map empty.
  const [items, usage] = await Promise.all([
    invoke(req.cmd, req.args),
    invoke('usage_map').catch(() => ({})),
  ]);
  perfMark('vault:list-fetched');
  state.itemsCache = Array.isArray(items) ? items : [];
  state.usageMap = usage && typeof usage === 'object' ? usage : {};
  renderList();
  renderChecklist();
  if (req.cmd === 'list') refreshScore();
  if (typeof hooks.renderKeyBanner === 'function') {
    try {
      await hooks.renderKeyBanner();
    } catch {
      // The banner is optional.
    }
  }
}

export function renderList() {
  totpTeardown();
  const list = $('item-list');
  if (!list) return;
  const seq = ++renderSeq;
  if (listObserver) listObserver.disconnect();
  listObserver = null;
  list.replaceChildren();
  const searching = searchText().trim() !== '';
  const items = state.itemsCache;
  const empty = $('list-empty');
  const none = $('list-no-results');
  if (empty) empty.hidden = items.length > 0 || searching;
  if (none) none.hidden = items.length > 0 || !searching;
  if (items.length === 0) {
    signalRendered();
    return;
  }
  const plan = [];  // headings and records in drawing order
  if (searching) {
    plan.push(...items);
  } else {
    const {favorites, others} = orderForList(items, state.usageMap);
    if (favorites.length > 0) {
      plan.push({heading: 'list.favorites'}, ...favorites);
      if (others.length > 0) plan.push({heading: 'list.all'});
    }
    plan.push(...others);
  }
  const drawSlice = (from, count) => {
    const frag = globalThis.document.createDocumentFragment();
    const end = Math.min(plan.length, from + count);
    for (let i = from; i < end; i++) {
      const entry = plan[i];
      if (entry.heading) {
        const h = el('h3', 'list-heading', t(entry.heading));
        h.setAttribute('data-i18n', entry.heading);
        frag.append(h);
      } else {
        frag.append(makeItemCard(entry));
      }
    }
    list.append(frag);
    return end;
  };
  let next = drawSlice(0, RENDER_FIRST);
  // A long list grows as it is scrolled, so the page never holds thousands of tiles it does not
  // show and a new search has little to take down. Without an observer it is drawn in slices.
  if (next < plan.length) {
    const Observer = globalThis.IntersectionObserver;
    if (typeof Observer === 'function') {
      const sentinel = el('div', 'list-sentinel');
      list.append(sentinel);
      const obs = new Observer((entries) => {
        if (seq !== renderSeq) {
          obs.disconnect();
          return;
        }
        if (!entries.some((e) => e.isIntersecting)) return;
        next = drawSlice(next, RENDER_SLICE);
        list.append(sentinel);
        if (next >= plan.length) {
          obs.disconnect();
          sentinel.remove();
        }
      }, {root: $('list-scroll'), rootMargin: '600px'});
      obs.observe(sentinel);
      listObserver = obs;
    } else {
      const more = () => {
        if (seq !== renderSeq || next >= plan.length) return;
        next = drawSlice(next, RENDER_SLICE);
        if (next < plan.length) setTimeout(more, 0);
      };
      setTimeout(more, 0);
    }
  }
  totpTick();
  signalRendered();
}

// Performance marks the browser tests read to time a search from keystroke to drawn list.
function perfMark(name) {
  try {
    globalThis.performance.mark(name);
  } catch {
    // No performance timeline: nothing to mark.
  }
}

function signalRendered() { perfMark('vault:list-rendered'); }

function armButton(btn, tooltipKey, onFire) {
  let timer = 0;
  const restTip = btn.getAttribute('data-tooltip');
  const disarm = () => {
    clearTimeout(timer);
    timer = 0;
    btn.classList.remove('armed');
    if (restTip !== null) {
      btn.setAttribute('data-tooltip', restTip);
      btn.setAttribute('aria-label', restTip);
    }
  };
  btn.addEventListener('click', (ev) => {
    ev.stopPropagation();
    if (timer) {
      disarm();
      onFire();
      return;
    }
    btn.classList.add('armed');
    btn.setAttribute('data-tooltip', t(tooltipKey));
    btn.setAttribute('aria-label', t(tooltipKey));
    timer = setTimeout(disarm, TIMERS.confirmDisarm);
  });
}

function iconButton(name, tipKey, cls) {
  const btn = el('button', 'btn icon ' + (cls || ''));
  btn.type = 'button';
  btn.append(icon(name));
  btn.setAttribute('data-tooltip', t(tipKey));
  btn.setAttribute('aria-label', t(tipKey));
  return btn;
}

function crumbsNode(category) {
  const parts = splitCrumbs(category);
  const box = el('div', 'item-path crumbs');
  parts.forEach((p, i) => {
    if (i > 0) box.append(el('span', 'crumb-sep', '/'));
    box.append(el('span', 'crumb', p));
  });
  return parts.length ? box : null;
}

export function makeItemCard(item) {
  const card = el('div', 'item-card');
  card.setAttribute('role', 'button');
  card.tabIndex = 0;
  card.dataset.id = item.id;
  const info = kindInfo(item.kind);
  card.append(icon(info ? info.icon : 'lock', '', 'item-icon'));
  const text = el('div', 'item-text');
  const crumbs = crumbsNode(item.category);
  if (crumbs) text.append(crumbs);
  const title = el('div', 'item-title', item.title || t('list.untitled'));
  // Two lines show most titles; the pointer's tooltip shows the whole of a longer one.
  if (item.title) title.title = item.title;
  text.append(title);
  text.append(el('div', 'item-meta', metaLine(item)));
  const secret = totpSecretOf(item);
  if (secret) text.append(makeTotpWidget(secret, 'item:' + item.id + ':' + secret, 'chip').node);
  card.append(text);

  const actions = el('div', 'item-actions');
  if (fieldValueByKey(item, 'username') !== '') {
    const b = iconButton('user', 'list.copy_username', 'tile-copy-user');
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      markUsed(item.id);
      copyText(fieldValueByKey(item, 'username'));
    });
    actions.append(b);
  }
  if (fieldValueByKey(item, 'password') !== '') {
    const b = iconButton('key', 'list.copy_password', 'tile-copy-pass');
    armButton(b, 'list.copy_password_arm', () => {
      markUsed(item.id);
      copyText(fieldValueByKey(item, 'password'), {secret: true});
    });
    actions.append(b);
  }
  const star = iconButton(
      item.favorite ? 'starFilled' : 'star',
      item.favorite ? 'detail.unfavorite' : 'detail.favorite', 'tile-star');
  if (item.favorite) star.classList.add('on');
  star.addEventListener('click', (ev) => {
    ev.stopPropagation();
    toggleFavorite(item.id, !item.favorite);
  });
  actions.append(star);
  card.append(actions);

  card.addEventListener('click', () => openDetail(item.id));
  card.addEventListener('keydown', (ev) => {
    if (ev.target === card && (ev.key === 'Enter' || ev.key === ' ')) {
      ev.preventDefault();
      openDetail(item.id);
    }
  });
  return card;
}

export async function toggleFavorite(id, favorite) {
  try {
    await invoke('set_favorite', {id, favorite});
  } catch (err) {
    toast(errText(err));
    return;
  }
  const cached = state.itemsCache.find((i) => i.id === id);
  if (cached) cached.favorite = favorite;
  if (state.currentDetailItem && state.currentDetailItem.id === id) {
    state.currentDetailItem.favorite = favorite;
    drawDetailStar();
  }
  if (currentScreen === 'screen-list') renderList();
  toast(t(favorite ? 'list.fav_added' : 'list.fav_removed'));
}

// ---- Search ----

function onSearchInput() {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => {
    searchTimer = 0;
    refreshList().catch((err) => toast(errText(err)));
  }, TIMERS.debounce);
}

export function clearSearch() {
  clearTimeout(searchTimer);
  searchTimer = 0;
  const input = $('search-input');
  if (input) input.value = '';
}

// ---- Score and checklist ----

async function refreshScore() {
  let dto;
  try {
    dto = await invoke('security_score');
  } catch {
    state.lastScore = null;
    state.scoreOpen = false;
    const panel = $('score-panel');
    if (panel) panel.hidden = true;
    const badge = $('score-badge');
    if (badge) badge.textContent = '';
    return;
  }
  state.lastScore = dto || null;
  renderScore();
}

function issueLabel(issue) {
  return t(
      {weak: 'score.issue_weak',
       reused: 'score.issue_reused',
       no_totp: 'score.issue_no_totp'}[issue] ||
      'score.issue_weak');
}

function issueBadge(issue, count) {
  const cls = {weak: 'is-danger', reused: 'is-warn', no_totp: 'is-accent'}[issue] || '';
  const text = count === undefined ? issueLabel(issue) : count + ' · ' + issueLabel(issue);
  return el('span', 'badge ' + cls, text);
}

export function renderScore() {
  const dto = state.lastScore;
  const badge = $('score-badge');
  if (!dto) {
    if (badge) badge.textContent = '';
    return;
  }
  const score = clampScore(dto.score);
  if (badge) badge.textContent = String(score);
  const value = $('score-value');
  if (value) value.textContent = String(score);
  const ring = $('score-ring');
  if (ring) {
    ring.setAttribute('class', ('ring ' + scoreClass(score)).trim());
    const arc = ring.querySelector('.ring-value');
    if (arc) arc.setAttribute('stroke-dashoffset', (125.7 * (1 - score / 100)).toFixed(2));
  }
  const sub = $('score-sub');
  if (sub)
    sub.textContent = t('score.sub', {weak: dto.weak, reused: dto.reused, noTotp: dto.no_totp});
  const badges = $('score-badges');
  if (badges) {
    badges.replaceChildren();
    if (dto.weak > 0) badges.append(issueBadge('weak', dto.weak));
    if (dto.reused > 0) badges.append(issueBadge('reused', dto.reused));
    if (dto.no_totp > 0) badges.append(issueBadge('no_totp', dto.no_totp));
  }
  const list = $('score-list');
  if (list) {
    list.hidden = !state.scoreListOpen;
    list.replaceChildren();
    const issues = Array.isArray(dto.items) ? dto.items : [];
    // With records but no issue, there is nothing to add: say that the vault is in order.
    const hasRecords = Array.isArray(state.itemsCache) && state.itemsCache.length > 0;
    if (issues.length === 0)
      list.append(el('p', 'muted', t(hasRecords ? 'score.no_issues' : 'score.empty')));
    for (const it of issues) {
      const row = el('button', 'score-item');
      row.type = 'button';
      row.append(
          el('span', 'score-item-title', it.title || t('list.untitled')), issueBadge(it.issue));
      row.addEventListener('click', () => openDetail(it.id));
      list.append(row);
    }
  }
}

export function renderChecklist() {
  const steps = checklistSteps(state.itemsCache, (k) => store.get(k));
  const n = steps.filter((s) => s.done).length;
  const badge = $('checklist-badge');
  if (badge) badge.textContent = n + '/5';
  const title = $('checklist-title');
  if (title) title.textContent = t('checklist.title', {n});
  const list = $('checklist-steps');
  if (!list) return;
  list.replaceChildren();
  let currentMarked = false;
  for (const s of steps) {
    const li = el('li', 'checklist-step' + (s.done ? ' done' : ''));
    li.append(el('span', 'check-mark', s.done ? '✓' : ''), el('span', 'step-text', t(s.key)));
    if (!s.done && !currentMarked) {
      currentMarked = true;
      li.classList.add('current');
      const go = el('button', 'btn step-go', t('checklist.go'));
      go.type = 'button';
      go.setAttribute('aria-label', t('checklist.go') + ': ' + t(s.key));
      go.addEventListener('click', () => runChecklistStep(s.key));
      li.append(go);
    }
    list.append(li);
  }
}

// Where each open step's "Go" takes the user.
export function runChecklistStep(key) {
  switch (key) {
    case 'checklist.first_entry':
      return openAdd('login');
    case 'checklist.recovery':
      if (typeof hooks.reviewVaultKey === 'function') return hooks.reviewVaultKey();
      return undefined;
    case 'checklist.totp':
      return openAdd('totp');
    case 'checklist.import':
      toast(t('list.import_stub'));
      return undefined;
    default:
      return undefined;
  }
}

function togglePanel(which) {
  const open = which === 'score' ? !state.scoreOpen : !state.checklistOpen;
  state.scoreOpen = which === 'score' ? open : false;
  state.checklistOpen = which === 'checklist' ? open : false;
  const sp = $('score-panel');
  const cp = $('checklist-panel');
  if (sp) sp.hidden = !state.scoreOpen;
  if (cp) cp.hidden = !state.checklistOpen;
  $('score-door')?.setAttribute('aria-expanded', String(state.scoreOpen));
  $('checklist-door')?.setAttribute('aria-expanded', String(state.checklistOpen));
  if (which === 'score' && open) refreshScore();
  // The panels head the scrolling list: an opened one is brought into view.
  const scroller = $('list-scroll');
  if (open && scroller && typeof scroller.scrollTo === 'function') scroller.scrollTo({top: 0});
}

// Every entry to the Vault tab redraws from the cache.
export function renderVaultScreen() {
  renderList();
  renderChecklist();
  if (searchText().trim() === '') refreshScore();
  if (typeof hooks.renderKeyBanner === 'function') {
    Promise.resolve().then(() => hooks.renderKeyBanner()).catch(() => {});
  }
}

// ---- Detail ----

// One record for the detail or the form; a failure is shown as a toast and answers null.
async function fetchItem(id) {
  try {
    return await invoke('get_item', {id});
  } catch (err) {
    toast(errText(err));
    return null;
  }
}

export async function openDetail(id) {
  const item = await fetchItem(id);
  if (!item) return;
  markUsed(id);
  state.currentItemId = id;
  state.currentDetailItem = item;
  detailCopy = null;
  disarmDelete();
  drawDetail();
  show('screen-detail');
  totpTick();
}

function drawDetailStar() {
  const star = $('detail-fav');
  const item = state.currentDetailItem;
  if (!star || !item) return;
  star.replaceChildren(icon(item.favorite ? 'starFilled' : 'star'));
  star.classList.toggle('on', !!item.favorite);
  const tip = t(item.favorite ? 'detail.unfavorite' : 'detail.favorite');
  star.setAttribute('data-tooltip', tip);
  star.setAttribute('aria-label', tip);
}

export function drawDetail() {
  totpTeardown();
  const item = state.currentDetailItem;
  if (!item) return;
  const kind = $('detail-kind');
  if (kind) kind.textContent = kindLabel(item.kind);
  drawDetailStar();
  const title = $('detail-title');
  if (title) title.textContent = item.title || t('list.untitled');
  const rev = $('detail-rev');
  if (rev) rev.textContent = t('detail.version', {rev: item.rev});
  const crumbs = $('detail-crumbs');
  const tags = $('detail-tags');
  const parts = splitCrumbs(item.category);
  const tagList = splitTags(item.tags);
  if (crumbs) {
    crumbs.replaceChildren();
    parts.forEach((p, i) => {
      if (i > 0) crumbs.append(el('span', 'crumb-sep', '/'));
      crumbs.append(el('span', 'crumb', p));
    });
  }
  if (tags) tags.replaceChildren(...tagList.map((tg) => el('span', 'chip', tg)));
  const org = $('detail-org');
  if (org) org.hidden = parts.length === 0 && tagList.length === 0;
  const box = $('detail-fields');
  if (!box) return;
  box.replaceChildren();
  const fields = item.fields || [];
  if (fields.length === 0) box.append(el('p', 'muted', t('detail.fields_empty')));
  for (const f of fields) box.append(detailRow(item, f));
}

function detailRow(item, f) {
  const row = el('div', 'detail-field');
  const head = el('div', 'detail-field-head');
  const label = resolveFieldLabel(f) || f.key || t('detail.field_untitled');
  head.append(
      el('span', 'detail-field-label', label),
      el('span', 'detail-field-type', typeLabel(f.field_type)));
  row.append(head);
  const value = String(f.value ?? '');
  const body = el('div', 'detail-field-body');
  if (f.field_type === 'totp' && value !== '') {
    body.append(makeTotpWidget(value, 'item:' + item.id + ':' + value, 'detail').node);
    row.append(body);
    return row;
  }
  if (f.sensitive) {
    body.append(el('span', 'detail-value masked', value === '' ? t('detail.empty_value') : DOTS));
    row.setAttribute('data-tooltip', t('detail.click_copies'));
    if (value !== '') {
      row.classList.add('copyable');
      row.addEventListener('click', () => copyText(value, {secret: true}));
    }
  } else {
    body.append(
        el('span', 'detail-value' + (value === '' ? ' muted' : ''),
           value === '' ? t('detail.empty_value') : value));
  }
  if (value !== '') {
    const copy = iconButton('copy', 'detail.copy', 'detail-copy');
    copy.addEventListener('click', (ev) => {
      ev.stopPropagation();
      copyText(value, {secret: !!f.sensitive});
    });
    body.append(copy);
  }
  row.append(body);
  return row;
}

function disarmDelete() {
  const btn = $('detail-delete');
  if (deleteArm) clearTimeout(deleteArm);
  deleteArm = null;
  if (btn) {
    btn.classList.remove('armed');
    btn.textContent = t('detail.delete');
  }
}

async function onDeleteClick() {
  const btn = $('detail-delete');
  if (!deleteArm) {
    btn.classList.add('armed');
    btn.textContent = t('detail.delete_arm');
    deleteArm = setTimeout(disarmDelete, TIMERS.confirmDisarm);
    return;
  }
  disarmDelete();
  const item = state.currentDetailItem;
  if (!item) return;
  try {
    await invoke('delete_item', {id: item.id});
  } catch (err) {
    toast(errText(err));
    return;
  }
  toast(t('toast.deleted', {title: item.title || t('list.untitled')}));
  state.currentDetailItem = null;
  state.currentItemId = null;
  clearSearch();
  show('screen-list');
  try {
    await refreshList();
  } catch (err) {
    toast(errText(err));
  }
}

async function backToList() {
  show('screen-list');
  try {
    await refreshList();
  } catch (err) {
    toast(errText(err));
  }
}

// ---- Add / edit form ----

function kindOptions(select, selected) {
  select.replaceChildren(...KINDS.map((k) => {
    const o = el('option', '', t(k.key));
    o.value = k.kind;
    return o;
  }));
  select.value = selected;
}

function readRow(r) {
  return {
    key: r.key,
    label: r.labelInput.value,
    field_type: r.typeSelect.value,
    value: r.valueInput.value,
    sensitive: r.sensitiveInput.checked,
  };
}

// Placeholder of the label input: the default label the dictionary gives the field's key and type.
function labelPlaceholder(r) {
  const def = resolveFieldLabel({key: r.key, label: '', field_type: r.typeSelect.value});
  return def || t('edit.field_placeholder');
}

function syncRow(r) {
  const type = r.typeSelect.value;
  const sensitive = r.sensitiveInput.checked;
  fitValueControl(r);
  const masked = sensitive && !r.revealed;
  if (r.valueInput.tagName === 'TEXTAREA')
    r.valueInput.classList.toggle('masked', masked);
  else
    r.valueInput.type = masked ? 'password' : 'text';
  r.valueInput.setAttribute('inputmode', inputModeFor(type));
  r.eye.hidden = !sensitive;
  r.eye.replaceChildren(icon(r.revealed ? 'eyeOff' : 'eye'));
  const eyeTip = t(r.revealed ? 'edit.eye_hide' : 'edit.eye_show');
  r.eye.setAttribute('data-tooltip', eyeTip);
  r.eye.setAttribute('aria-label', eyeTip);
  r.gen.hidden = type !== 'password' && type !== 'totp';
  r.brand.hidden = type !== 'card_number';
  r.brand.textContent = type === 'card_number' ? cardBrand(r.valueInput.value) : '';
  r.scan.hidden = type !== 'totp' || typeof hooks.scanTotp !== 'function' || !cameraAvailable();
  r.labelInput.placeholder = labelPlaceholder(r);
}

// Values that run over several lines get a text area: these fields by their key, and any value
// that already holds a line break (a one-line input would drop its breaks on the next save).
const MULTILINE_KEYS = new Set(['body', 'notes', 'address', 'headers', 'params']);
// Types whose value is one line by nature; a line break pasted there is the browser's to drop.
const ONE_LINE_TYPES = new Set(['number', 'tel', 'email', 'url', 'date', 'card_number', 'totp']);

export function wantsTextArea(type, key, value) {
  if (/[\r\n]/.test(String(value ?? ''))) return true;
  return type === 'text' && MULTILINE_KEYS.has(String(key ?? ''));
}

function valueControl(multi) {
  const node = el(multi ? 'textarea' : 'input', 'fr-value');
  if (multi) node.rows = 3;
  node.autocomplete = 'off';
  node.spellcheck = false;
  node.placeholder = t('edit.value_placeholder');
  return node;
}

function bindValueControl(r, node) {
  node.addEventListener('input', () => {
    if (r.typeSelect.value === 'card_number') {
      node.value = formatCardNumber(node.value);
      r.brand.textContent = cardBrand(node.value);
    }
  });
  // A one-line input would flatten pasted lines: the row becomes a text area holding the text
  // exactly as pasted, at the caret.
  node.addEventListener('paste', (ev) => {
    if (node.tagName === 'TEXTAREA' || ONE_LINE_TYPES.has(r.typeSelect.value)) return;
    const text = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
    if (!/[\r\n]/.test(text)) return;
    ev.preventDefault();
    const start = node.selectionStart ?? node.value.length;
    const end = node.selectionEnd ?? node.value.length;
    const before = node.value.slice(0, start);
    // Never through the input's own value, which would drop the breaks on the way.
    fitValueControl(r, before + text + node.value.slice(end));
    syncRow(r);
    const caret = (before + text).replace(/\r\n?/g, '\n').length;
    r.valueInput.focus();
    r.valueInput.setSelectionRange(caret, caret);
  });
}

// Swaps the row's value control between input and text area when its type, key or value calls
// for the other one; the value (the one given, else the control's), the focus and the handlers
// move with it.
function fitValueControl(r, value = r.valueInput.value) {
  const old = r.valueInput;
  const multi = wantsTextArea(r.typeSelect.value, r.key, value);
  if (multi === (old.tagName === 'TEXTAREA')) {
    if (value !== old.value) old.value = value;
    return;
  }
  const next = valueControl(multi);
  next.value = value;
  const hadFocus = globalThis.document.activeElement === old;
  bindValueControl(r, next);
  old.replaceWith(next);
  old.value = '';
  r.valueInput = next;
  if (hadFocus) next.focus();
}

function cameraAvailable() {
  const md = globalThis.navigator && globalThis.navigator.mediaDevices;
  return !!(md && typeof md.getUserMedia === 'function');
}

function makeRow(field) {
  const f = field || {key: '', label: '', field_type: 'text', value: '', sensitive: false};
  const node = el('div', 'field-row');
  const top = el('div', 'field-row-top');
  const labelInput = el('input', 'fr-label');
  labelInput.type = 'text';
  labelInput.autocomplete = 'off';
  labelInput.value = fieldUserLabel(f);
  const typeSelect = el('select', 'fr-type');
  for (const ty of FIELD_TYPES) {
    const o = el('option', '', typeLabel(ty));
    o.value = ty;
    typeSelect.append(o);
  }
  typeSelect.value = FIELD_TYPES.includes(f.field_type) ? f.field_type : 'text';
  const sensLabel = el('label', 'check-row fr-sensitive-row');
  const sensitiveInput = el('input', 'fr-sensitive');
  sensitiveInput.type = 'checkbox';
  sensitiveInput.checked = !!f.sensitive;
  sensLabel.append(sensitiveInput, el('span', '', t('edit.sensitive')));
  const remove = iconButton('trash', 'edit.remove_field', 'fr-remove');
  top.append(labelInput, typeSelect, sensLabel, remove);

  const bottom = el('div', 'field-row-value');
  const key = String(f.key ?? '');
  const value = String(f.value ?? '');
  const type = FIELD_TYPES.includes(f.field_type) ? f.field_type : 'text';
  const valueInput = valueControl(wantsTextArea(type, key, value));
  valueInput.value = value;
  const brand = el('span', 'fr-brand');
  const eye = iconButton('eye', 'edit.eye_show', 'fr-eye');
  const gen = iconButton('wand', 'edit.generate', 'fr-gen');
  const scan = iconButton('qr', 'edit.totp_scan', 'fr-scan');
  bottom.append(valueInput, brand, eye, gen, scan);
  node.append(top, bottom);

  const r = {
    key,
    node,
    labelInput,
    typeSelect,
    valueInput,
    sensitiveInput,
    brand,
    eye,
    gen,
    scan,
    remove,
    revealed: false
  };
  if (typeSelect.value === 'card_number') valueInput.value = formatCardNumber(valueInput.value);
  typeSelect.addEventListener('change', () => {
    if (typeSelect.value === 'card_number')
      r.valueInput.value = formatCardNumber(r.valueInput.value);
    syncRow(r);
  });
  sensitiveInput.addEventListener('change', () => syncRow(r));
  bindValueControl(r, valueInput);
  eye.addEventListener('click', () => {
    r.revealed = !r.revealed;
    syncRow(r);
  });
  gen.addEventListener('click', async () => {
    try {
      r.valueInput.value = await invoke(
          'gen_password', {opts: {len: 16, lower: true, upper: true, digit: true, symbol: true}});
    } catch (err) {
      setError('edit-error', errText(err));
    }
  });
  scan.addEventListener('click', () => {
    if (typeof hooks.scanTotp !== 'function') return;
    hooks.scanTotp(async (text) => {
      try {
        const dto = await invoke('totp_import', {uri: text});
        r.valueInput.value = dto.value;
        if (labelInput.value.trim() === '' && dto.title) labelInput.value = dto.title;
        typeSelect.value = 'totp';
        syncRow(r);
        toast(t('edit.totp_scan_ok'));
      } catch (err) {
        toast(errText(err));
      }
    });
  });
  armButton(remove, 'edit.remove_field_arm', () => removeRow(r));
  syncRow(r);
  return r;
}

function addRow(field) {
  const r = makeRow(field);
  rows.push(r);
  $('edit-fields')?.append(r.node);
  return r;
}

function removeRow(r) {
  const i = rows.indexOf(r);
  if (i >= 0) rows.splice(i, 1);
  r.valueInput.value = '';
  r.node.remove();
  if (rows.length === 0) addRow();
}

function clearRows() {
  for (const r of rows) r.valueInput.value = '';
  rows = [];
  $('edit-fields')?.replaceChildren();
}

async function fillTemplate(kind, prefill) {
  const seq = ++templateSeq;
  let template = [];
  try {
    template = (await invoke('default_fields', {kind})) || [];
  } catch (err) {
    if (seq === templateSeq) toast(errText(err));
    template = [];
  }
  if (seq !== templateSeq) return;
  clearRows();
  if (template.length === 0) addRow();
  for (const f of template) addRow(f);
  if (prefill && prefill.secret) {
    const r = rows.find((x) => x.typeSelect.value === 'totp');
    if (r) {
      r.valueInput.value = prefill.secret;
      if (r.labelInput.value.trim() === '' && prefill.title) r.labelInput.value = prefill.title;
    }
  }
}

function setModeTitle() {
  const title = $('edit-mode-title');
  if (title) title.textContent = t(state.editMode === 'edit' ? 'edit.mode_edit' : 'edit.mode_add');
}

export async function openAdd(kind, prefill) {
  totpTeardown();
  state.editMode = 'add';
  state.editId = null;
  setModeTitle();
  setError('edit-error', '');
  const k = kindInfo(kind) ? kind : 'login';
  kindOptions($('edit-kind'), k);
  $('edit-title').value = (prefill && prefill.title) || '';
  $('edit-category').value = '';
  $('edit-tags').value = '';
  clearRows();
  markFormClean();
  show('screen-edit');
  await fillTemplate(k, prefill);
  // A scanned secret is the user's input, not the template's: it keeps the form unsaved.
  if (currentScreen === 'screen-edit' && state.editMode === 'add' && !(prefill && prefill.secret))
    markFormClean();
}

export async function openEdit(id) {
  const item = await fetchItem(id);
  if (!item) return;
  totpTeardown();
  templateSeq++;
  state.editMode = 'edit';
  state.editId = item.id;
  setModeTitle();
  setError('edit-error', '');
  kindOptions($('edit-kind'), item.kind);
  $('edit-title').value = item.title || '';
  $('edit-category').value = item.category || '';
  $('edit-tags').value = splitTags(item.tags).join(', ');
  clearRows();
  const fields = item.fields || [];
  if (fields.length === 0) addRow();
  for (const f of fields) addRow(f);
  markFormClean();
  show('screen-edit');
}

let saving = false;

export async function saveForm() {
  if (saving) return;
  setError('edit-error', '');
  const title = $('edit-title').value.trim();
  if (title === '') {
    setError('edit-error', t('edit.need_title'));
    return;
  }
  const fields = collectFields(rows.map(readRow));
  const problem = validateFields(fields);
  if (problem) {
    setError('edit-error', problem);
    return;
  }
  const kind = $('edit-kind').value;
  const category = $('edit-category').value.trim();
  const tags = normaliseTags($('edit-tags').value);
  saving = true;
  const adding = state.editMode !== 'edit';
  try {
    let id = state.editId;
    if (adding) {
      id = await invoke('add_item', {kind, title, fields});
      // The record exists from here on: a retry after a later failure must update it, not add a
      // second copy.
      state.editMode = 'edit';
      state.editId = id;
    } else {
      await invoke('update_item', {id, kind, title, fields});
    }
    await invoke('set_organization', {id, category, tags});
    toast(t(adding ? 'edit.added' : 'edit.updated'));
    formBaseline = null;
    clearSearch();
    await refreshList();
    await openDetail(id);
  } catch (err) {
    setError('edit-error', errText(err));
  } finally {
    saving = false;
  }
}

function onKindChange() {
  if (state.editMode !== 'add') return;
  fillTemplate($('edit-kind').value);
}

// What the form held when it was opened; leaving with anything else asks first.
let formBaseline = null;

function formSnapshot() {
  return JSON.stringify({
    kind: $('edit-kind')?.value ?? '',
    title: $('edit-title')?.value ?? '',
    category: $('edit-category')?.value ?? '',
    tags: $('edit-tags')?.value ?? '',
    rows: rows.map(readRow),
  });
}

function markFormClean() { formBaseline = formSnapshot(); }

export function formDirty() { return formBaseline !== null && formSnapshot() !== formBaseline; }

async function leaveForm() {
  formBaseline = null;
  if (state.editMode === 'edit' && state.editId) {
    await openDetail(state.editId);
    return;
  }
  await backToList();
}

// Back, Cancel and Escape: unsaved changes are only dropped once the user says so.
async function editBack() {
  if (formDirty()) {
    openDiscardPrompt();
    return;
  }
  await leaveForm();
}

let discardReturn = null;

function discardPromptOpen() {
  const modal = $('discard-modal');
  return !!modal && !modal.hidden;
}

function openDiscardPrompt() {
  const modal = $('discard-modal');
  if (!modal) return;
  discardReturn = globalThis.document.activeElement;
  modal.hidden = false;
  $('discard-keep')?.focus();
}

function closeDiscardPrompt(drop) {
  const modal = $('discard-modal');
  if (modal) modal.hidden = true;
  const back = discardReturn;
  discardReturn = null;
  if (drop) {
    leaveForm();
    return;
  }
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

// Escape leaves the detail and the form (the form asking first), unless a window over the
// screen had the key: those handlers mark it taken, and an open menu closes first.
function onScreenKey(ev) {
  if (ev.key !== 'Escape' || ev.defaultPrevented || ev.isComposing) return;
  if (discardPromptOpen()) {
    ev.preventDefault();
    closeDiscardPrompt(false);
    return;
  }
  if (windowOpen()) return;
  const menu = $('add-menu');
  if (menu && !menu.hidden) return;
  if (currentScreen === 'screen-detail') {
    ev.preventDefault();
    backToList();
  } else if (currentScreen === 'screen-edit') {
    ev.preventDefault();
    editBack();
  }
}

// ---- Language switch ----

function onLanguageChanged() {
  disarmDelete();
  if (currentScreen === 'screen-list') {
    renderList();
    renderChecklist();
    renderScore();
  }
  if (currentScreen === 'screen-detail') {
    drawDetail();
    totpTick();
  }
  if (currentScreen === 'screen-edit') {
    setModeTitle();
    const kind = $('edit-kind');
    if (kind) kindOptions(kind, kind.value);
    for (const r of rows) {
      const type = r.typeSelect.value;
      for (const o of r.typeSelect.options) o.textContent = typeLabel(o.value);
      r.typeSelect.value = type;
      r.valueInput.placeholder = t('edit.value_placeholder');
      const sens = r.node.querySelector('.fr-sensitive-row span');
      if (sens) sens.textContent = t('edit.sensitive');
      for (const [btn, key] of [
               [r.gen, 'edit.generate'], [r.scan, 'edit.totp_scan'],
               [r.remove, 'edit.remove_field']]) {
        if (btn.classList.contains('armed')) continue;
        btn.setAttribute('data-tooltip', t(key));
        btn.setAttribute('aria-label', t(key));
      }
      syncRow(r);
    }
  }
}

// ---- Binding ----

export function bindVaultScreens() {
  on('search-input', 'input', onSearchInput);
  on('score-door', 'click', () => togglePanel('score'));
  on('checklist-door', 'click', () => togglePanel('checklist'));
  on('score-improve', 'click', () => {
    state.scoreListOpen = !state.scoreListOpen;
    renderScore();
  });
  on('empty-add', 'click', () => openAdd('login'));
  on('empty-import', 'click', () => toast(t('list.import_stub')));
  on('detail-back', 'click', backToList);
  on('detail-edit', 'click', () => {
    if (state.currentItemId) openEdit(state.currentItemId);
  });
  on('detail-fav', 'click', () => {
    const item = state.currentDetailItem;
    if (item) toggleFavorite(item.id, !item.favorite);
  });
  on('detail-delete', 'click', onDeleteClick);
  on('edit-kind', 'change', onKindChange);
  on('edit-add-field', 'click', () => addRow());
  on('edit-save', 'click', saveForm);
  on('edit-cancel', 'click', editBack);
  on('edit-back', 'click', editBack);
  on('edit-form', 'submit', (ev) => ev.preventDefault());
  on('discard-keep', 'click', () => closeDiscardPrompt(false));
  on('discard-confirm', 'click', () => closeDiscardPrompt(true));
  // On the window, so the document's handlers for the windows over the screens go first.
  globalThis.window.addEventListener('keydown', onScreenKey);
  // Enter in a form field never submits the form.
  on('edit-form', 'keydown', (ev) => {
    if (ev.key === 'Enter' && ev.target && ev.target.tagName === 'INPUT') ev.preventDefault();
  });
  globalThis.document.addEventListener('i18n:changed', onLanguageChanged);
  hooks.refreshList = refreshList;
  hooks.forgetSecrets = forgetAll;
}

// The back end is gone: records, the open record and the form leave the page's memory.
function forgetAll() {
  totpTeardown();
  clearSearch();
  detailCopy = null;
  state.itemsCache = [];
  state.usageMap = {};
  state.currentItemId = null;
  state.currentDetailItem = null;
  state.editId = null;
  state.lastScore = null;
  rows = [];
}
