// The one fake page the screen tests run on: elements with the parts of the DOM the screens use, a
// parser for our own index.html (a test runs on its whole body or on named blocks of it, so the
// screens meet the real markup), a document, a window that takes listeners, a local storage, and
// the camera and scanner stand-ins.
//
// It behaves like a page where the screens can tell: text set through textContent stays text, and
// innerHTML is only recorded (`innerHTMLWrites`), never parsed, so a test can prove outside text
// never went through it; options and querySelectorAll results are collections without array
// methods; hidden is an attribute; only a shown, enabled control in the page takes the focus; a
// disabled control takes no click; a node inside a hidden parent has no client rects.
import {readFileSync} from 'node:fs';

class Target {
  constructor() { this.listeners = {}; }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  removeEventListener(type, fn) {
    this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
  }
  // Runs the listeners one after another, waiting for each, and hands back the event.
  async fire(type, extra = {}) {
    const ev = {
      type,
      target: this,
      currentTarget: this,
      defaultPrevented: false,
      preventDefault() { this.defaultPrevented = true; },
      stopPropagation() {},
      ...extra,
    };
    for (const fn of [...(this.listeners[type] || [])]) await fn(ev);
    return ev;
  }
  dispatchEvent(ev) {
    for (const fn of [...(this.listeners[ev.type] || [])]) fn(ev);
    return true;
  }
}

// Like the browser's HTMLOptionsCollection and the NodeList of querySelectorAll: indexed and
// iterable, but without array methods (a NodeList has forEach), so a script calling one fails here
// as it would in the page.
function collection(list, {forEach = false} = {}) {
  const c =
      {length: list.length, item: (i) => list[i] ?? null, [Symbol.iterator]: () => list.values()};
  if (forEach) c.forEach = (fn) => list.forEach(fn);
  list.forEach((o, i) => {
    c[i] = o;
  });
  return c;
}

// "data-recv-id" is dataset.recvId; any other attribute has no dataset name.
const dataKey = (k) =>
    k.startsWith('data-') ? k.slice(5).replace(/-([a-z])/gu, (_, c) => c.toUpperCase()) : '';

class FakeNode extends Target {
  constructor(doc, tag) {
    super();
    this.doc = doc;
    this.ownerDocument = doc;
    this.tagName = String(tag).toUpperCase();
    this.attrs = {};
    this.children = [];
    this.parentNode = null;
    this.disabled = false;
    this.checked = false;
    this.selected = false;
    this.open = false;
    this.type = '';
    this.width = 0;
    this.height = 0;
    this.style = {};
    this.html = '';
    this.innerHTMLWrites = [];
    this._text = '';
    this._value = '';
    // A select whose value was set to none of its options shows none until an option comes in.
    this._noneSelected = false;
    this.rect = {left: 0, top: 0, width: 0, height: 0};
    // The data-* attributes, kept under their camel-case names as the page's dataset shows them.
    this.dataset = {};
    const classes = () => new Set(this.className.split(/\s+/).filter(Boolean));
    const write = (set) => (this.className = [...set].join(' '));
    this.classList = {
      add: (...cs) => write(new Set([...classes(), ...cs])),
      remove: (...cs) => {
        const set = classes();
        for (const c of cs) set.delete(c);
        write(set);
      },
      toggle: (c, on) => {
        const want = on === undefined ? !classes().has(c) : !!on;
        if (want)
          this.classList.add(c);
        else
          this.classList.remove(c);
        return want;
      },
      contains: (c) => classes().has(c),
    };
  }
  // Reflected, as in the page, so a selector like ":not([hidden])" sees what the script set.
  get hidden() { return this.hasAttribute('hidden'); }
  set hidden(v) {
    if (v)
      this.setAttribute('hidden', '');
    else
      this.removeAttribute('hidden');
  }
  get id() { return this.attrs.id || ''; }
  set id(v) { this.attrs.id = String(v); }
  get className() { return this.attrs.class || ''; }
  set className(v) { this.attrs.class = String(v); }
  get title() { return this.attrs.title || ''; }
  set title(v) { this.attrs.title = String(v); }
  get value() {
    if (this.tagName === 'SELECT') {
      const opts = [...this.options];
      const opt = opts.find((o) => o.selected) || (this._noneSelected ? null : opts[0]);
      return opt ? opt.value : '';
    }
    if (this.tagName === 'OPTION') return this.getAttribute('value') ?? this.textContent;
    return this._value;
  }
  set value(v) {
    if (this.tagName === 'SELECT') {
      let found = false;
      for (const o of this.options) {
        o.selected = !found && o.value === String(v);
        if (o.selected) found = true;
      }
      this._noneSelected = !found;
      return;
    }
    if (this.tagName === 'OPTION') {
      this.setAttribute('value', v);
      return;
    }
    this._value = String(v ?? '');
  }
  get options() { return collection(this.descendants('option')); }
  get textContent() { return this._text + this.children.map((c) => c.textContent).join(''); }
  set textContent(v) {
    this.detachAll();
    this._text = String(v ?? '');
    this.html = '';
  }
  set innerHTML(v) {
    this.detachAll();
    this._text = '';
    this.html = String(v);
    this.innerHTMLWrites.push(this.html);
  }
  get innerHTML() { return this.html; }
  get firstChild() { return this.children[0] || null; }
  get parentElement() { return this.parentNode; }
  setAttribute(k, v) {
    if (dataKey(k))
      this.dataset[dataKey(k)] = String(v);
    else
      this.attrs[k] = String(v);
  }
  getAttribute(k) {
    const [bag, key] = dataKey(k) ? [this.dataset, dataKey(k)] : [this.attrs, k];
    return Object.hasOwn(bag, key) ? String(bag[key]) : null;
  }
  hasAttribute(k) { return this.getAttribute(k) !== null; }
  removeAttribute(k) {
    if (dataKey(k))
      delete this.dataset[dataKey(k)];
    else
      delete this.attrs[k];
  }
  detachAll() {
    for (const c of this.children) c.dropFocus();
    for (const c of this.children) c.parentNode = null;
    this.children = [];
  }
  // A node leaving the page takes the focus with it, back to the body.
  dropFocus() {
    if (this.contains(this.doc.activeElement)) this.doc.activeElement = this.doc.body;
  }
  append(...nodes) {
    for (const n of nodes) {
      if (typeof n === 'string') {
        this._text += n;
        continue;
      }
      n.remove();
      n.parentNode = this;
      this.children.push(n);
      if (n.tagName === 'OPTION') this._noneSelected = false;
    }
  }
  appendChild(n) {
    this.append(n);
    return n;
  }
  prepend(...nodes) {
    const rest = this.children;
    this.children = [];
    this.append(...nodes);
    for (const n of rest) this.children.push(n);
  }
  replaceChildren(...nodes) {
    this.detachAll();
    this._text = '';
    this.html = '';
    this.append(...nodes);
  }
  remove() {
    if (!this.parentNode) return;
    this.dropFocus();
    const p = this.parentNode;
    p.children = p.children.filter((c) => c !== this);
    this.parentNode = null;
  }
  contains(n) {
    for (let x = n; x; x = x.parentNode)
      if (x === this) return true;
    return false;
  }
  // A control that is disabled, not rendered or not in the page cannot take the focus, as in the
  // page.
  focus() {
    if (!this.disabled && this.visible && this.doc.contains(this)) this.doc.activeElement = this;
  }
  blur() {
    if (this.doc.activeElement === this) this.doc.activeElement = this.doc.body;
  }
  select() {}
  // A disabled control takes no click, as in the page.
  click() { return this.disabled ? Promise.resolve() : this.fire('click'); }
  getContext() { return null; }
  getBoundingClientRect() { return {...this.rect, right: this.rect.left + this.rect.width}; }
  // A node that is not rendered (itself or a parent hidden) has no boxes.
  getClientRects() { return this.visible ? [this.getBoundingClientRect()] : []; }
  all() { return [this, ...this.children.flatMap((c) => c.all())]; }
  matches(sel) { return matches(this, sel); }
  descendants(sel) { return this.all().slice(1).filter((n) => matches(n, sel)); }
  querySelectorAll(sel) { return collection(this.descendants(sel), {forEach: true}); }
  querySelector(sel) { return this.descendants(sel)[0] || null; }
  closest(sel) {
    for (let x = this; x; x = x.parentNode)
      if (matches(x, sel)) return x;
    return null;
  }
  // Whether the node and every ancestor are shown.
  get visible() {
    for (let x = this; x; x = x.parentNode)
      if (x.hidden) return false;
    return true;
  }
  // Every text, value, attribute and markup write of this subtree, for "is it anywhere in the
  // page" checks.
  dump() {
    const parts = [
      this._text, this._value, ...Object.values(this.attrs), ...Object.values(this.dataset),
      ...this.innerHTMLWrites
    ];
    return parts.join('\u0001') + '\u0001' + this.children.map((c) => c.dump()).join('\u0001');
  }
}

// Selectors: tag, .class, #id, [attr], [attr="value"] and :not(one of those), compound (no
// combinators), or a comma list of them.
function matches(node, sel) {
  return String(sel).split(',').some((one) => {
    const s = one.trim();
    const re =
        /([a-zA-Z][\w-]*)|\.([\w-]+)|#([\w-]+)|\[([\w-]+)(?:="([^"]*)")?\]|:not\(([^)]*)\)/gu;
    let m;
    let seen = 0;
    while ((m = re.exec(s))) {
      seen += m[0].length;
      if (m[1] && node.tagName !== m[1].toUpperCase()) return false;
      if (m[2] && !node.classList.contains(m[2])) return false;
      if (m[3] && node.id !== m[3]) return false;
      if (m[4] &&
          (!node.hasAttribute(m[4]) || (m[5] !== undefined && node.getAttribute(m[4]) !== m[5])))
        return false;
      if (m[6] && matches(node, m[6])) return false;
    }
    return seen > 0 && seen === s.length;
  });
}

const VOID = new Set(['input', 'br', 'img', 'meta', 'link', 'hr']);

// Parses our own markup: elements, attributes and text (scripts skipped); enough for index.html.
export function parseInto(doc, parent, html) {
  const re =
      /<!--[\s\S]*?-->|<script[\s\S]*?<\/script>|<\/([a-zA-Z][\w-]*)\s*>|<([a-zA-Z][\w-]*)((?:\s+[\w:-]+(?:="[^"]*")?)*)\s*(\/?)>|([^<]+)/gu;
  const stack = [parent];
  let m;
  while ((m = re.exec(html))) {
    const top = stack[stack.length - 1];
    if (m[1]) {
      stack.pop();
    } else if (m[2]) {
      const node = doc.createElement(m[2]);
      for (const a of m[3].matchAll(/([\w:-]+)(?:="([^"]*)")?/gu))
        node.setAttribute(a[1], a[2] ?? '');
      if (node.hasAttribute('open')) node.open = true;
      if (node.hasAttribute('type')) node.type = node.getAttribute('type');
      if (node.hasAttribute('value')) node.value = node.getAttribute('value');
      for (const flag of ['disabled', 'checked', 'selected'])
        if (node.hasAttribute(flag)) node[flag] = true;
      top.append(node);
      if (!m[4] && !VOID.has(m[2].toLowerCase())) stack.push(node);
    } else if (m[5] && m[5].trim()) {
      top._text += m[5].trim();
    }
  }
}

const PAGE = readFileSync(new URL('../../frontend/index.html', import.meta.url), 'utf8');

// Everything inside the page's body.
const BODY =
    PAGE.slice(PAGE.indexOf('</head>')).replace(/^[\s\S]*?<body[^>]*>/u, '').split('</body>')[0];

function markupBlock(name) {
  const begin = PAGE.indexOf(`<!-- ${name}:begin -->`);
  const end = PAGE.indexOf(`<!-- ${name}:end -->`);
  if (begin < 0 || end < 0) throw new Error(`no block ${name} in index.html`);
  return PAGE.slice(begin, end);
}

class FakeDocument extends Target {
  constructor() {
    super();
    this.documentElement = new FakeNode(this, 'html');
    this.body = new FakeNode(this, 'body');
    this.documentElement.append(this.body);
    this.activeElement = this.body;
  }
  createElement(tag) { return new FakeNode(this, tag); }
  createElementNS(_ns, tag) { return new FakeNode(this, tag); }
  getElementById(id) { return this.body.all().find((n) => n.id === id) || null; }
  querySelectorAll(sel) { return this.body.querySelectorAll(sel); }
  querySelector(sel) { return this.body.querySelector(sel); }
  contains(n) { return this.documentElement.contains(n); }
  hasFocus() { return true; }
  execCommand() { return false; }
}

class FakeWindow extends Target {
  constructor() {
    super();
    this.innerWidth = 1000;
    this.innerHeight = 700;
  }
}

// A local storage over a map; `failing` makes every write throw, as a full quota does.
export function fakeStorage() {
  const map = new Map();
  return {
    map,
    failing: false,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem(k, v) {
      if (this.failing) throw new Error('quota');
      map.set(k, String(v));
    },
    removeItem: (k) => map.delete(k),
  };
}

// Installs a fresh document and window as the globals the screens read, holding the whole body
// of index.html (`page`) or the named blocks of it.
export function installPage(blocks = [], {page = false} = {}) {
  const doc = new FakeDocument();
  const win = new FakeWindow();
  if (page) parseInto(doc, doc.body, BODY);
  for (const b of blocks) parseInto(doc, doc.body, markupBlock(b));
  // The toast box notes every message written to it, so a test can tell one toast from two.
  const toast = doc.getElementById('toast') || doc.createElement('div');
  toast.id = 'toast';
  const toasts = [];
  Object.defineProperty(toast, 'textContent', {
    get() { return toasts.length ? toasts[toasts.length - 1] : ''; },
    set(v) { toasts.push(String(v)); },
  });
  doc.body.append(toast);
  globalThis.document = doc;
  globalThis.window = win;
  return {doc, win, toasts, $: (id) => doc.getElementById(id)};
}

// Camera capture offered or not, as the page reads it at bind time.
export function setCamera(on) {
  const nav = on ? {mediaDevices: {getUserMedia: async () => ({})}} : {};
  Object.defineProperty(globalThis, 'navigator', {value: nav, configurable: true, writable: true});
}

// A scanner module that records its starts and stops; the test decodes or fails by hand.
export function fakeScanner() {
  const mod = {starts: [], stops: 0};
  mod.startScan = async (video, canvas, onCode, onError) => {
    mod.starts.push({video, canvas});
    mod.onCode = onCode;
    mod.onError = onError;
  };
  mod.stopScan = () => {
    mod.stops++;
  };
  return mod;
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((r) => setTimeout(r, 0));
