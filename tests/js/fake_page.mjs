// A small fake page for the screens' node tests: elements made on first lookup, with the few
// properties and methods the screens use, a fake local storage, and the screens given.
export class FakeElement {
  constructor(doc, id) {
    this.doc = doc;
    this.id = id;
    this.hidden = false;
    this.disabled = false;
    this.open = false;
    this.value = '';
    this.textContent = '';
    this.width = 0;
    this.height = 0;
    this.attrs = {};
    this.listeners = {};
    this.parentElement = null;
    this.classes = new Set();
    const classes = this.classes;
    this.classList = {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      toggle: (c, on) => (on ?? !classes.has(c)) ? classes.add(c) : classes.delete(c),
      contains: (c) => classes.has(c),
    };
  }
  setAttribute(k, v) { this.attrs[k] = String(v); }
  getAttribute(k) { return Object.hasOwn(this.attrs, k) ? this.attrs[k] : null; }
  removeAttribute(k) { delete this.attrs[k]; }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  append(child) { child.parentElement = this; }
  focus() { this.doc.focused = this.id; }
  querySelector() { return null; }
  querySelectorAll() { return []; }
  contains() { return false; }
  getContext() { return null; }
  async fire(type, extra = {}) {
    for (const fn of this.listeners[type] || [])
      await fn({preventDefault() {}, target: this, currentTarget: this, ...extra});
  }
}

export function fakeDocument(screens, hiddenAtLoad = []) {
  const doc = {
    nodes: new Map(),
    focused: null,
    listeners: {},
    body: null,
    getElementById(id) {
      if (!doc.nodes.has(id)) doc.nodes.set(id, new FakeElement(doc, id));
      return doc.nodes.get(id);
    },
    querySelectorAll(
        sel) { return sel === '.screen' ? screens.map((id) => doc.getElementById(id)) : []; },
    querySelector() { return null; },
    addEventListener(type, fn) { (doc.listeners[type] ||= []).push(fn); },
    dispatchEvent(ev) {
      for (const fn of doc.listeners[ev.type] || []) fn(ev);
      return true;
    },
  };
  doc.body = new FakeElement(doc, 'body');
  for (const id of [...screens, ...hiddenAtLoad]) doc.getElementById(id).hidden = true;
  return doc;
}

export function fakeStorage() {
  const map = new Map();
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => map.set(k, String(v)),
    removeItem: (k) => map.delete(k),
  };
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
