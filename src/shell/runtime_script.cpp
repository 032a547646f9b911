/*
 * Holds, as one string, the script that gives a page its window.velmora object. The script picks a
 * transport once: the WebKit message handler if the page has one, otherwise fetch requests to the
 * server the page came from. Calls leave through transport.call and transport.op, and events come
 * back through dispatch, which finds the receivers in the listeners map. In browser mode a state
 * variable holds requests back, and a long-running loop proves the server, reads its event stream
 * and moves that state. The configuration must be set before the script runs, because it is read
 * only at the start.
 */
#include "shell/shell.hpp"

namespace velmora::shell {

// The page side of the bridge. The transport (native message handler or loopback HTTP) is chosen
// here, so the front end's own code only ever sees window.velmora. The server or the native side
// puts `window.__velmoraConfig` in front of this text.
std::string_view runtimeScript() {
  // The raw string ends at the first )JS" so the script must never contain that sequence. A second
  // run returns at once if window.velmora exists, which keeps handlers and the event stream from
  // being doubled. dispatch accepts JSON text or a ready value, and text that does not parse
  // reaches listeners as null. It walks a copy of the set, so a listener may remove itself while
  // running, and one that throws is logged without stopping the rest. settle turns ok false into a
  // thrown Error, so call rejects; the browser's post wraps HTTP answers in the same ok/result
  // shape so both transports can share it.
  static constexpr std::string_view js = R"JS(
(() => {
  'use strict';
  if (window.velmora) return;
  const cfg = window.__velmoraConfig || {};
  const listeners = new Map();
  const native = !!(window.webkit && window.webkit.messageHandlers &&
                    window.webkit.messageHandlers.velmora);

  function dispatch(name, data) {
    let payload = null;
    try { payload = typeof data === 'string' ? JSON.parse(data) : data; } catch (_) { payload = null; }
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of Array.from(set)) {
      try { fn({ name, data: payload }); } catch (e) { console.error(e); }
    }
  }

  function settle(text) {
    const r = JSON.parse(text);
    if (r.ok) return r.result === undefined ? null : r.result;
    const err = new Error(r.error);
    throw err;
  }

  let transport;
  if (native) {
    const post = (msg) => window.webkit.messageHandlers.velmora.postMessage(msg);
    window.__velmoraDispatch = dispatch;
    transport = {
      window: cfg.window || '',
      call: (method, args) => post({ op: 'call', method, args }).then(settle),
      op: (op, extra) => post(Object.assign({ op }, extra || {})),
    };
    document.addEventListener('mousedown', (e) => {
      if (e.button !== 0 || !(e.target instanceof Element)) return;
      const v = getComputedStyle(e.target).getPropertyValue('--velmora-draggable').trim();
      if (v === 'drag') { e.preventDefault(); post({ op: 'drag' }); }
    }, true);
    const dropTarget = (e) =>
      e.target instanceof Element ? e.target.closest('[data-file-drop-target]') : null;
    document.addEventListener('dragover', (e) => {
      if (dropTarget(e)) e.preventDefault();
    }, true);
    document.addEventListener('drop', (e) => {
      const t = dropTarget(e);
      if (!t) return;
      e.preventDefault();
      const list = (e.dataTransfer && e.dataTransfer.getData('text/uri-list')) || '';
      const uris = list.split(/\r?\n/).filter((u) => u && !u.startsWith('#'));
      const attrs = {};
      for (const a of Array.from(t.attributes)) attrs[a.name] = a.value;
      post({ op: 'drop', uris, id: t.id || '', attrs });
    }, true);
  } else {
    const KEY = 'velmora.token';
    const m = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(location.hash);
    if (m) {
      try { sessionStorage.setItem(KEY, m[1]); } catch (_) {}
      history.replaceState(null, '', location.pathname + location.search);
    }
    let token = m ? m[1] : '';
    if (!token) { try { token = sessionStorage.getItem(KEY) || ''; } catch (_) {} }
    const windows = cfg.windows || [];
    const here = location.pathname + location.search;
    const mine = windows.find((w) => w.url === here) || windows[0] || { name: '', url: here };
    const headers = { 'Content-Type': 'application/json', 'X-Velmora-Token': token };
    // Whoever answers on this port is trusted only once it proves that it holds this launch's
    // token (an HMAC of a nonce we pick), on the first connection and again after every loss of
    // the event stream. Until then nothing that carries the token or a call leaves the page; a
    // failed proof, or no answer once the stream has run, ends the page for good: a program that
    // took the port after the application ended must never see a password.
    const STOPPED = 'the application has stopped';
    let state = 'unproven', leaving = false;  // unproven | trusted | stopped
    let settled = null, waiting = new Promise((r) => { settled = r; });
    const setState = (s) => {
      if (state === 'stopped') return;
      state = s;
      if (s === 'unproven') {
        waiting = new Promise((r) => { settled = r; });
        return;
      }
      settled();
      if (s === 'stopped' && !leaving) dispatch('shell:stopped', null);
    };
    // A page on its way to another address is not stopped by the fetches its leaving cuts.
    const stop = () => { if (!leaving) setState('stopped'); };
    const trusted = async () => {
      while (state === 'unproven') await waiting;
      if (state === 'stopped') throw new Error(STOPPED);
    };
    const enc = new TextEncoder();
    const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    const proofKey = crypto.subtle.importKey(
        'raw', enc.encode(token), { name: 'HMAC', hash: 'SHA-256' }, false, ['verify'])
        .catch(() => null);  // no token: nothing can prove itself
    // true: proven; false: a wrong or refused answer; throws when nobody answers.
    const prove = async () => {
      const key = await proofKey;
      if (!key) return false;
      const nonce = hex(crypto.getRandomValues(new Uint8Array(32)));
      const res = await fetch('/__velmora/proof?nonce=' + nonce,
                              { cache: 'no-store', credentials: 'omit' });
      const text = await res.text();
      if (res.status !== 200 || !/^[0-9a-f]{64}$/.test(text)) return false;
      const mac = new Uint8Array(text.match(/../g).map((h) => parseInt(h, 16)));
      return crypto.subtle.verify('HMAC', key, mac,
                                  enc.encode('velmora bridge proof\n' + nonce));
    };
    for (const type of ['beforeunload', 'pagehide'])
      window.addEventListener(type, () => { leaving = true; });
    window.addEventListener('pageshow', () => { leaving = false; });
    // The address of a later launch opened in this tab differs only in its fragment, which
    // browsers do not load again: take its token and load the page afresh.
    window.addEventListener('hashchange', () => {
      const fresh = /(?:^#|&)token=([0-9a-f]{64})(?:&|$)/.exec(location.hash);
      if (!fresh) return;
      try { sessionStorage.setItem(KEY, fresh[1]); } catch (_) {}
      leaving = true;
      history.replaceState(null, '', location.pathname + location.search);
      location.reload();
    });
    // The event stream tells of a lost back end only after a moment; a request made in that
    // moment would go to whoever took the port. So every request first asks for a fresh proof.
    const proven = async () => {
      await trusted();
      let fresh = false;
      try {
        fresh = await prove();
      } catch (_) {}
      if (!fresh) {
        stop();
        throw new Error(STOPPED);
      }
    };
    const send = async (path, init) => {
      await proven();
      try {
        return await fetch(path, init);
      } catch (e) {
        // The back end may just have gone: the stream's next proof tells.
        if (state !== 'trusted') await trusted();
        throw e;
      }
    };
    const post = async (path, body) => {
      const res = await send(path, { method: 'POST', headers, body: JSON.stringify(body) });
      const text = await res.text();
      if (res.status === 200) return JSON.stringify({ ok: true, result: JSON.parse(text) });
      return JSON.stringify({ ok: false, error: text });
    };
    // Files: the page has no dialog of the back end, so a file the user chose in a file input
    // goes up as it is (the browser streams it from disk) and answers its place in the back end's
    // exchange folder; a file made for the page comes down once and the browser saves it.
    const upload = async (file) => {
      const res = await send('/__velmora/upload', {
        method: 'POST',
        headers: { 'X-Velmora-Token': token, 'X-Velmora-File-Name': encodeURIComponent(file.name),
                   'Content-Type': 'application/octet-stream' },
        body: file,
      });
      const text = await res.text();
      if (res.status !== 200) throw new Error(text);
      return JSON.parse(text).path;
    };
    const download = async (path, name) => {
      const res = await send('/__velmora/download?path=' + encodeURIComponent(path),
                             { headers: { 'X-Velmora-Token': token }, cache: 'no-store' });
      if (res.status !== 200) throw new Error(await res.text());
      const url = URL.createObjectURL(await res.blob());
      const a = document.createElement('a');
      a.href = url;
      a.download = String(name || 'download');
      a.hidden = true;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60000);
    };
    transport = {
      window: mine.name,
      call: (method, args) => post('/__velmora/call', { method, args }).then(settle),
      op: (op, extra) => post('/__velmora/op', Object.assign({ op, window: mine.name }, extra || {})),
      upload,
      download,
    };
    // A browser page stands for one window at a time: it follows the shell's show, hide and
    // reload requests by moving to the visible window's page.
    const follow = (wins) => {
      const me = wins.find((w) => w.name === mine.name);
      if (me && me.visible) return;
      const shown = wins.find((w) => w.visible);
      if (shown && shown.url !== here) location.replace(shown.url);
    };
    listeners.set('shell:windows', new Set([(ev) => follow(ev.data || [])]));
    listeners.set('shell:reload', new Set([() => location.reload()]));
    const stream = async () => {
      let ran = false;  // an event stream of a proven back end has run on this page
      while (state !== 'stopped') {
        let proven;
        try {
          proven = await prove();
        } catch (_) {
          // Nobody answers: gone for good once we have been connected, else not up yet.
          if (ran) stop();
          await new Promise((r) => setTimeout(r, 1000));
          continue;
        }
        if (!proven) {
          stop();
          await new Promise((r) => setTimeout(r, 1000));
          continue;
        }
        setState('trusted');
        try {
          const res = await fetch('/__velmora/events?window=' + encodeURIComponent(mine.name),
                                  { headers: { 'X-Velmora-Token': token }, cache: 'no-store' });
          if (res.status !== 200 || !res.body) throw new Error('stream refused');
          ran = true;
          const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
          let buf = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buf += value;
            let i;
            while ((i = buf.indexOf('\n\n')) >= 0) {
              const frame = buf.slice(0, i);
              buf = buf.slice(i + 2);
              let name = '', data = '';
              for (const line of frame.split('\n')) {
                if (line.startsWith('event: ')) name = line.slice(7);
                else if (line.startsWith('data: ')) data += line.slice(6);
              }
              if (name) dispatch(name, data);
            }
          }
        } catch (_) {}
        // The stream ended: whoever answers next proves itself again before the page trusts it.
        setState('unproven');
        await new Promise((r) => setTimeout(r, 250));
      }
    };
    stream();
  }

  // Real keyboard and pointer input keeps the vault open where the system cannot tell the idle
  // time; script-made events and the page's own timed calls never count.
  let lastActivity = 0;
  const activity = (e) => {
    if (!e.isTrusted) return;
    const now = Date.now();
    if (now - lastActivity < 2000) return;
    lastActivity = now;
    Promise.resolve().then(() => transport.op('activity')).catch(() => {});
  };
  for (const type of ['keydown', 'pointerdown', 'pointermove', 'wheel', 'touchstart'])
    window.addEventListener(type, activity, { capture: true, passive: true });

  window.velmora = Object.freeze({
    mode: native ? 'native' : 'browser',
    window: transport.window,
    call: (method, ...args) => transport.call(String(method), args),
    on(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
    setTitle(text) {
      document.title = String(text);
      if (native) transport.op('title', { text: String(text) });
    },
    minimise() { return transport.op('minimise'); },
    quit() { return transport.op('quit'); },
    clipboardWrite(text) {
      if (native) return transport.op('clipboard', { text: String(text) });
      return navigator.clipboard.writeText(String(text));
    },
    // Browser mode only (the native windows have the system's file dialogs).
    upload: native ? undefined : (file) => transport.upload(file),
    download: native ? undefined : (path, name) => transport.download(path, name),
  });
})();
)JS";
  // The view stays valid for the whole run of the program because js is static and points at a
  // string literal.
  return js;
}

}  // namespace velmora::shell
