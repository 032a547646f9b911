// A small document for screen scripts under node: elements with text, attributes, classes,
// children, listeners, form values and select lists, found by id or by a simple selector. It builds
// no element from markup: innerHTML is recorded, so a test can prove a script never used it for
// outside text.

// Like the browser's HTMLOptionsCollection: indexed and iterable, but without array methods, so a
// script calling one fails here as it would in the page.
function optionsCollection(list) {
  const c =
      {length: list.length, item: (i) => list[i] ?? null, [Symbol.iterator]: () => list.values()};
  list.forEach((o, i) => {
    c[i] = o;
  });
  return c;
}

class ClassList {
  constructor(node) { this.node = node; }
  get set() { return new Set(String(this.node.className || '').split(/\s+/).filter(Boolean)); }
  write(set) { this.node.className = [...set].join(' '); }
  add(...names) {
    const s = this.set;
    for (const n of names) s.add(n);
    this.write(s);
  }
  remove(...names) {
    const s = this.set;
    for (const n of names) s.delete(n);
    this.write(s);
  }
  toggle(name, force) {
    const s = this.set;
    const on = force === undefined ? !s.has(name) : !!force;
    if (on)
      s.add(name);
    else
      s.delete(name);
    this.write(s);
    return on;
  }
  contains(name) { return this.set.has(name); }
}

export class FakeElement {
  constructor(doc, tag) {
    this.ownerDocument = doc;
    this.tagName = String(tag).toUpperCase();
    this.children = [];
    this.parentElement = null;
    this.attrs = {};
    this.listeners = {};
    this.hidden = false;
    this.disabled = false;
    this.checked = false;
    this.className = '';
    this.dataset = {};
    this.classList = new ClassList(this);
    this.style = {};
    this.ownText = '';
    this.innerHTMLWrites = [];
    this._value = '';
  }
  get id() { return this.attrs.id || ''; }
  set id(v) { this.setAttribute('id', v); }
  get textContent() { return this.ownText + this.children.map((c) => c.textContent).join(''); }
  set textContent(v) {
    for (const c of this.children) c.parentElement = null;
    this.children = [];
    this.ownText = String(v ?? '');
  }
  set innerHTML(v) {
    this.innerHTMLWrites.push(String(v));
    this.textContent = '';
  }
  get innerHTML() { return ''; }
  get firstChild() { return this.children[0] || null; }
  get value() {
    if (this.tagName === 'SELECT') {
      const opt = this.children.find((o) => o.selected) || this.children[0];
      return opt ? opt.value : '';
    }
    return this._value;
  }
  set value(v) {
    if (this.tagName === 'SELECT') {
      let found = false;
      for (const o of this.children) {
        o.selected = !found && o.value === String(v);
        if (o.selected) found = true;
      }
      return;
    }
    this._value = String(v ?? '');
  }
  get options() { return optionsCollection(this.children.filter((c) => c.tagName === 'OPTION')); }
  append(...nodes) {
    for (const n of nodes) {
      if (typeof n === 'string') {
        this.ownText += n;
        continue;
      }
      if (n.parentElement) n.remove();
      n.parentElement = this;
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
    this.children.push(...rest);
  }
  replaceChildren(...nodes) {
    this.textContent = '';
    this.append(...nodes);
  }
  remove() {
    if (!this.parentElement) return;
    const p = this.parentElement;
    p.children = p.children.filter((c) => c !== this);
    this.parentElement = null;
  }
  contains(n) {
    for (let x = n; x; x = x.parentElement)
      if (x === this) return true;
    return false;
  }
  setAttribute(k, v) {
    this.attrs[k] = String(v);
    if (k === 'class') this.className = String(v);
    if (k.startsWith('data-')) {
      const key = k.slice(5).replace(/-([a-z])/g, (_, c) => c.toUpperCase());
      this.dataset[key] = String(v);
    }
  }
  getAttribute(k) {
    if (k === 'class') return this.className;
    if (k.startsWith('data-')) {
      const key = k.slice(5).replace(/-([a-z])/g, (_, c) => c.toUpperCase());
      if (Object.hasOwn(this.dataset, key)) return this.dataset[key];
    }
    return Object.hasOwn(this.attrs, k) ? this.attrs[k] : null;
  }
  hasAttribute(k) { return this.getAttribute(k) !== null; }
  removeAttribute(k) {
    delete this.attrs[k];
    if (k.startsWith('data-'))
      delete this.dataset[k.slice(5).replace(/-([a-z])/g, (_, c) => c.toUpperCase())];
  }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  removeEventListener(type, fn) {
    this.listeners[type] = (this.listeners[type] || []).filter((f) => f !== fn);
  }
  dispatch(type, extra = {}) {
    const ev = {type, target: this, preventDefault() {}, stopPropagation() {}, ...extra};
    return Promise.all((this.listeners[type] || []).map((fn) => fn(ev)));
  }
  click() { return this.dispatch('click'); }
  focus() {}
  select() {}
  getClientRects() { return this.hidden ? [] : [{}]; }
  matches(sel) { return matches(this, sel); }
  closest(sel) {
    for (let x = this; x; x = x.parentElement)
      if (matches(x, sel)) return x;
    return null;
  }
  querySelectorAll(sel) {
    const out = [];
    const walk = (n) => {
      for (const c of n.children) {
        if (matches(c, sel)) out.push(c);
        walk(c);
      }
    };
    walk(this);
    return out;
  }
  querySelector(sel) { return this.querySelectorAll(sel)[0] || null; }
  // Every text and attribute value of this subtree, for "is it anywhere in the page" checks.
  dump() {
    const parts = [
      this.ownText, this._value, ...Object.values(this.attrs), ...Object.values(this.dataset),
      this.className, ...this.innerHTMLWrites
    ];
    return parts.join('\u0001') + '\u0001' + this.children.map((c) => c.dump()).join('\u0001');
  }
}

// Selectors: "tag", ".class", "#id", "[attr]", "[attr=value]", or one of them followed by more
// (compound, no combinators), and comma lists.
function matches(node, sel) {
  return String(sel).split(',').some((one) => {
    const s = one.trim();
    const re = /([a-zA-Z][\w-]*)|\.([\w-]+)|#([\w-]+)|\[([\w-]+)(?:="?([^"\]]*)"?)?\]/g;
    let m;
    let seen = 0;
    while ((m = re.exec(s))) {
      seen++;
      if (m[1] && node.tagName !== m[1].toUpperCase()) return false;
      if (m[2] && !node.classList.contains(m[2])) return false;
      if (m[3] && node.id !== m[3]) return false;
      if (m[4]) {
        const v = node.getAttribute(m[4]);
        if (v === null) return false;
        if (m[5] !== undefined && v !== m[5]) return false;
      }
    }
    return seen > 0;
  });
}

// A document whose getElementById makes an element for any id asked (tag by `tags`), all hung
// under one body so queries over the document see them.
export function fakeDocument(tags = {}) {
  const doc = {
    listeners: {},
    body: null,
    documentElement: null,
    activeElement: null,
    createElement: (tag) => new FakeElement(doc, tag),
    createElementNS: (_ns, tag) => new FakeElement(doc, tag),
    getElementById(id) {
      const found = doc.body.querySelectorAll('#' + id)[0];
      if (found) return found;
      const node = new FakeElement(doc, tags[id] || 'div');
      node.id = id;
      doc.body.append(node);
      return node;
    },
    querySelectorAll: (sel) => doc.body.querySelectorAll(sel),
    querySelector: (sel) => doc.body.querySelector(sel),
    addEventListener(type, fn) { (doc.listeners[type] ||= []).push(fn); },
    dispatchEvent(ev) {
      for (const fn of doc.listeners[ev.type] || []) fn(ev);
      return true;
    },
    hasFocus: () => true,
    execCommand: () => false,
  };
  doc.body = new FakeElement(doc, 'body');
  doc.documentElement = new FakeElement(doc, 'html');
  return doc;
}
