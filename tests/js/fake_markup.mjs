// A small page for the screen tests: nodes with the parts of the DOM the screens use, a parser for
// a block of our own index.html (so the tests run against the real markup), and a window that
// takes listeners. Text set through textContent stays text: `html` is only what innerHTML wrote.
import {readFileSync} from 'node:fs';

class Target {
  constructor() { this.listeners = {}; }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  removeEventListener(type, fn) {
    this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
  }
  async fire(type, extra = {}) {
    const ev = {target: this, type, preventDefault() {}, stopPropagation() {}, ...extra};
    for (const fn of [...(this.listeners[type] || [])]) await fn(ev);
    return ev;
  }
  dispatchEvent(ev) {
    for (const fn of [...(this.listeners[ev.type] || [])]) fn(ev);
    return true;
  }
}

export class FakeNode extends Target {
  constructor(doc, tag) {
    super();
    this.doc = doc;
    this.tagName = String(tag).toUpperCase();
    this.attrs = {};
    this.children = [];
    this.parentNode = null;
    this.hidden = false;
    this.disabled = false;
    this.value = '';
    this.open = false;
    this.type = '';
    this.style = {};
    this.html = '';
    this._text = '';
    this.rect = {left: 0, top: 0, width: 0, height: 0};
    const classes = () => new Set(this.className.split(' ').filter(Boolean));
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
  get id() { return this.attrs.id || ''; }
  set id(v) { this.attrs.id = String(v); }
  get className() { return this.attrs.class || ''; }
  set className(v) { this.attrs.class = String(v); }
  get title() { return this.attrs.title || ''; }
  set title(v) { this.attrs.title = String(v); }
  get textContent() { return this._text + this.children.map((c) => c.textContent).join(''); }
  set textContent(v) {
    this.detachAll();
    this._text = String(v);
    this.html = '';
  }
  set innerHTML(v) {
    this.detachAll();
    this._text = '';
    this.html = String(v);
  }
  get innerHTML() { return this.html; }
  get firstChild() { return this.children[0] || null; }
  get parentElement() { return this.parentNode; }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  getAttribute(k) { return Object.hasOwn(this.attrs, k) ? this.attrs[k] : null; }
  hasAttribute(k) { return Object.hasOwn(this.attrs, k); }
  removeAttribute(k) { delete this.attrs[k]; }
  detachAll() {
    for (const c of this.children) c.parentNode = null;
    this.children = [];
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
    const p = this.parentNode;
    p.children = p.children.filter((c) => c !== this);
    this.parentNode = null;
  }
  contains(n) {
    for (let x = n; x; x = x.parentNode)
      if (x === this) return true;
    return false;
  }
  focus() { this.doc.activeElement = this; }
  blur() {
    if (this.doc.activeElement === this) this.doc.activeElement = null;
  }
  getBoundingClientRect() { return {...this.rect, right: this.rect.left + this.rect.width}; }
  all() { return [this, ...this.children.flatMap((c) => c.all())]; }
  matches(sel) { return matches(this, sel); }
  querySelectorAll(sel) { return this.all().slice(1).filter((n) => matches(n, sel)); }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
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
}

// Selectors: tag, .class, #id, [attr] and [attr="value"], one simple selector or a comma list.
function matches(node, sel) {
  return sel.split(',').some((one) => {
    const s = one.trim();
    const re = /([a-zA-Z][\w-]*)|\.([\w-]+)|#([\w-]+)|\[([\w-]+)(?:="([^"]*)")?\]/gu;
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
    }
    return seen > 0 && seen === s.length;
  });
}

const VOID = new Set(['input', 'br', 'img', 'meta', 'link', 'hr']);

// Parses a block of our own markup: elements, attributes and text; enough for index.html.
export function parseInto(doc, parent, html) {
  const re =
      /<!--[\s\S]*?-->|<\/([a-zA-Z][\w-]*)\s*>|<([a-zA-Z][\w-]*)((?:\s+[\w:-]+(?:="[^"]*")?)*)\s*(\/?)>|([^<]+)/gu;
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
      if (node.hasAttribute('hidden')) node.hidden = true;
      if (node.hasAttribute('open')) node.open = true;
      if (node.hasAttribute('type')) node.type = node.getAttribute('type');
      top.append(node);
      if (!m[4] && !VOID.has(m[2].toLowerCase())) stack.push(node);
    } else if (m[5] && m[5].trim()) {
      top._text += m[5].trim();
    }
  }
}

export function markupBlock(name) {
  const html = readFileSync(new URL('../../frontend/index.html', import.meta.url), 'utf8');
  const begin = html.indexOf(`<!-- ${name}:begin -->`);
  const end = html.indexOf(`<!-- ${name}:end -->`);
  if (begin < 0 || end < 0) throw new Error(`no block ${name} in index.html`);
  return html.slice(begin, end);
}

export class FakeDocument extends Target {
  constructor() {
    super();
    this.activeElement = null;
    this.documentElement = new FakeNode(this, 'html');
    this.body = new FakeNode(this, 'body');
    this.documentElement.append(this.body);
  }
  createElement(tag) { return new FakeNode(this, tag); }
  getElementById(id) { return this.body.all().find((n) => n.id === id) || null; }
  querySelectorAll(sel) { return this.body.querySelectorAll(sel); }
  querySelector(sel) { return this.body.querySelector(sel); }
}

export class FakeWindow extends Target {
  constructor() {
    super();
    this.innerWidth = 1000;
    this.innerHeight = 700;
  }
}

// Installs a fresh document and window as the globals the screens read.
export function installPage(blocks = []) {
  const doc = new FakeDocument();
  const win = new FakeWindow();
  for (const b of blocks) parseInto(doc, doc.body, markupBlock(b));
  // The toast box notes every message written to it, so a test can tell one toast from two.
  const toast = doc.createElement('div');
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

// Every text of a subtree as the user would read it; markup written by innerHTML is not text.
export function textOf(node) { return node ? node.textContent : ''; }
