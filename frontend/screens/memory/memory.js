// AI memory module of the main window: the owner's memory records (list, add, reveal, delete) and
// the one text card of all memory the owner may paste into an assistant.
//
// The records are written by an outside program (the assistant, through the memory API) into the
// page that holds the bridge, so every title and content goes in as text, never as markup. Content
// is a secret here: it lives only in the record cache and reaches the page only when the owner
// reveals one record or builds the card; every redraw masks it again. Single script thread.

import {$, copyText, el, errText, hooks, icon, invoke, setError, TIMERS, toast} from '../../core/app.js';
import {getLocale, t} from '../../core/i18n.js';

export const MEMORY_TYPES = ['fact', 'profile', 'context', 'feature', 'failed'];
export const CARD_ORDER = ['profile', 'fact', 'context', 'feature', 'failed'];
export const MASK = '••••••••';

const TYPE_KEYS = {
  fact: 'memory.kind_facts',
  profile: 'memory.kind_profile',
  context: 'memory.kind_context',
  feature: 'memory.kind_traits',
  failed: 'memory.kind_failed',
};

export function typeLabel(type) {
  return t(
      Object.prototype.hasOwnProperty.call(TYPE_KEYS, type) ? TYPE_KEYS[type] :
                                                              'memory.kind_facts');
}

// A title of the card on one line: an inner line break must not start a heading or line of its own.
export function cardTitle(title) {
  const one = String(title ?? '').replace(/\s+/gu, ' ').trim();
  return one === '' ? t('list.untitled') : one;
}

// Every content line is indented, so a record can never turn into a heading or an instruction of
// the card itself.
export function indentedContent(content) {
  return String(content ?? '').split(/\r?\n/u).map((line) => '    ' + line);
}

export function buildCardText(records, now = new Date()) {
  const lines = [
    '# ' + t('memory.card_heading'),
    '',
    '> ' + t('memory.card_disclaimer'),
    '',
    t('memory.card_generated') + ' ' + now.toLocaleString(getLocale()),
    '',
  ];
  const list = Array.isArray(records) ? records : [];
  if (list.length === 0) {
    lines.push(t('memory.card_empty'), '');
    return lines.join('\n');
  }
  for (const type of CARD_ORDER) {
    const ofType = list.filter((r) => r.type === type);
    if (ofType.length === 0) continue;
    lines.push('## ' + typeLabel(type), '');
    for (const r of ofType)
      lines.push('### ' + cardTitle(r.title), '', ...indentedContent(r.content), '');
  }
  return lines.join('\n');
}

// The add form's values as sent, or the dictionary key of the reason they are refused.
export function addRequest(type, title, content) {
  const req = {
    type: MEMORY_TYPES.includes(type) ? type : MEMORY_TYPES[0],
    title: String(title ?? '').trim(),
    content: String(content ?? '').trim(),
  };
  if (req.title === '' || req.content === '') return {error: 'memory.err_required'};
  return {req};
}

// ---- Screen state ----

let cache = [];
let cardOpen = false;

export function memoryCache() { return cache; }

function fillTypeList() {
  const select = $('mem-type');
  if (!select) return;
  const prev = select.value;
  select.replaceChildren();
  for (const type of MEMORY_TYPES) {
    const opt = el('option', '', typeLabel(type));
    opt.value = type;
    select.append(opt);
  }
  select.value = MEMORY_TYPES.includes(prev) ? prev : MEMORY_TYPES[0];
}

export async function loadRecords() {
  let list = [];
  try {
    const got = await invoke('list_memory');
    list = Array.isArray(got) ? got : [];
  } catch (err) {
    // An empty screen, never the list of an earlier session.
    toast(errText(err));
  }
  cache = list;
  drawMemory();
}

export function drawMemory() {
  fillTypeList();
  const list = $('mem-list');
  const empty = $('mem-empty');
  if (list) list.replaceChildren();
  if (cache.length === 0) {
    if (list) list.hidden = true;
    if (empty) empty.hidden = false;
  } else {
    if (empty) empty.hidden = true;
    if (list) {
      list.hidden = false;
      for (const rec of cache) list.append(recordCard(rec));
    }
  }
  if (cardOpen) writeCard();
}

function iconButton(name, tipKey, cls) {
  const btn = el('button', 'btn icon' + (cls ? ' ' + cls : ''));
  btn.type = 'button';
  btn.append(icon(name));
  setTip(btn, tipKey);
  return btn;
}

function setTip(btn, key) {
  btn.setAttribute('data-tooltip', t(key));
  btn.setAttribute('aria-label', t(key));
}

// The card holds only the record's id; its content is read from the cache when revealed.
function recordCard(rec) {
  const card = el('div', 'mem-item');
  const head = el('div', 'mem-item-head');
  const title = String(rec.title ?? '');
  head.append(
      el('span', 'chip mem-kind', typeLabel(rec.type)),
      el('span', 'mem-item-title', title === '' ? t('list.untitled') : title));
  const reveal = iconButton('eye', 'memory.reveal', 'mem-reveal');
  const del = iconButton('trash', 'memory.delete', 'danger mem-delete');
  head.append(reveal, del);
  const body = el('div', 'mem-item-content mono', MASK);
  let shown = false;
  reveal.addEventListener('click', () => {
    shown = !shown;
    const current = cache.find((r) => r.id === rec.id);
    body.textContent = shown && current ? String(current.content ?? '') : MASK;
    body.classList.toggle('revealed', shown);
    setTip(reveal, shown ? 'memory.hide' : 'memory.reveal');
  });
  armTwice(del, 'memory.delete', 'memory.delete_arm', async () => {
    try {
      await invoke('delete_item', {id: rec.id});
    } catch (err) {
      toast(errText(err));
      return;
    }
    toast(t('memory.deleted'));
    await loadRecords();
  });
  card.append(head, body);
  return card;
}

// A button that acts on its second click within the disarm time; the first click only arms it.
export function armTwice(btn, restKey, armedKey, onFire) {
  let timer = 0;
  const disarm = () => {
    clearTimeout(timer);
    timer = 0;
    btn.classList.remove('armed');
    setTip(btn, restKey);
  };
  btn.addEventListener('click', (ev) => {
    if (ev && typeof ev.stopPropagation === 'function') ev.stopPropagation();
    if (timer) {
      disarm();
      onFire();
      return;
    }
    btn.classList.add('armed');
    setTip(btn, armedKey);
    timer = setTimeout(disarm, TIMERS.confirmDisarm);
  });
}

export async function submitAdd() {
  const {req, error} =
      addRequest($('mem-type')?.value, $('mem-title')?.value, $('mem-content')?.value);
  if (error) {
    setError('mem-error', t(error));
    return;
  }
  setError('mem-error', '');
  try {
    await invoke('add_memory', req);
  } catch (err) {
    setError('mem-error', errText(err));
    return;
  }
  $('mem-title').value = '';
  $('mem-content').value = '';
  toast(t('memory.added'));
  await loadRecords();
}

// ---- The card ----

function writeCard() {
  const out = $('mem-card-out');
  if (!out) return;
  out.textContent = buildCardText(cache);
  out.hidden = false;
  cardOpen = true;
  for (const id of ['mem-card-copy', 'mem-card-hide']) {
    const b = $(id);
    if (b) b.hidden = false;
  }
}

export function clearMemoryCard() {
  cardOpen = false;
  const out = $('mem-card-out');
  if (out) {
    out.textContent = '';
    out.hidden = true;
  }
  for (const id of ['mem-card-copy', 'mem-card-hide']) {
    const b = $(id);
    if (b) b.hidden = true;
  }
}

async function copyCard() {
  const text = $('mem-card-out')?.textContent || '';
  if (!cardOpen || text === '') return;
  await copyText(text, {secret: true, msgKey: 'memory.card_copied'});
}

// Drops every record the page holds (the back end is gone or the session ended).
export function forgetMemory() {
  cache = [];
  clearMemoryCard();
  const list = $('mem-list');
  if (list) list.replaceChildren();
}

export async function enterMemoryModule() {
  fillTypeList();
  await loadRecords();
}

export function bindMemoryScreen() {
  hooks.enterMemoryModule = enterMemoryModule;
  hooks.clearMemoryCard = clearMemoryCard;
  const prevForget = hooks.forgetSecrets;
  hooks.forgetSecrets = () => {
    if (typeof prevForget === 'function') prevForget();
    forgetMemory();
  };
  $('mem-form')?.addEventListener('submit', (ev) => {
    ev.preventDefault();
    submitAdd();
  });
  $('mem-card-build')?.addEventListener('click', writeCard);
  $('mem-card-copy')?.addEventListener('click', copyCard);
  $('mem-card-hide')?.addEventListener('click', clearMemoryCard);
  // Static labels follow the dictionary pass; what is drawn here is drawn again, content masked.
  globalThis.document.addEventListener('i18n:changed', () => drawMemory());
}
