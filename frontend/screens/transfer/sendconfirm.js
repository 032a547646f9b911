// The confirming gesture in front of every send of the Transfer screen: a slingshot to pull and
// release, a slider to drag to the end, or a plain button, as chosen in the settings. The widget
// only collects the gesture and then runs the action it was given; guards and commands live in the
// actions (transfer.js).
//
// A host keeps its widget while the mode, label, file name and help flag stay the same, so the
// 2-second peer announces and a language switch never reset a half-pulled gesture.

import {$, el, errText, icon, KEYS, store, toast} from '../../core/app.js';
import {t} from '../../core/i18n.js';

export const SEND_MODES = ['slingshot', 'slider', 'button'];

// Geometry and timing. Every timer outlasts the style sheet's motion it waits for.
export const SLIDER_INSET = 12;       // the 44 px handle sits 6 px inside each end of the track
export const SLIDER_STEP = 0.12;      // one arrow key
export const SLIDER_COMPLETE = 0.75;  // release at or beyond this sends
export const SLIDER_DONE_LOOK_MS = 260;
export const SLIDER_HOLD_MS = 2300;
export const MAX_PULL = 96;
export const LAUNCH_TENSION = 0.55;
export const FLIGHT_MIN_MS = 1500;
export const IDLE_HINT_MS = 7000;
export const SENT_SHOW_MS = 1900;
const BAND_SPREAD = 12;
const BAND_RISE = 8;
const TRAJECTORY = 74;
const ARROW_LEN = 11;
const ARROW_HALF = 6;

// Injectable clock for the tests.
export const sendClock = {
  now: () => Date.now()
};

const widgets = new WeakMap();

function win() { return globalThis.window || globalThis; }

export function sendMode() {
  const mode = store.get(KEYS.sendMode);
  return SEND_MODES.includes(mode) ? mode : 'slingshot';
}

// ---- Status pill and the send run ----

function statusPill() {
  const pill = el('div', 'send-status');
  pill.setAttribute('role', 'status');
  pill.setAttribute('aria-live', 'polite');
  const spin = el('span', 'send-spin');
  spin.setAttribute('aria-hidden', 'true');
  const check = el('span', 'send-check', '✓');
  check.setAttribute('aria-hidden', 'true');
  const text = el('span', 'send-status-text', '');
  pill.append(spin, check, text);
  return {pill, text};
}

function setStatus(w, state, text) {
  w.status.pill.setAttribute('data-state', state);
  w.status.text.textContent = text;
}

// Runs the action once; resolves to whether it succeeded. The widget stays busy while the "Sent"
// status shows, and is released at once on failure.
async function runSend(w, startFlight) {
  setStatus(w, 'sending', t('send.status.sending'));
  w.busy = true;
  let ok = false;
  try {
    ok = (await w.opts.action(startFlight)) !== false;
  } catch (err) {
    toast(errText(err));
    ok = false;
  }
  if (!ok) {
    setStatus(w, '', '');
    w.busy = false;
    return false;
  }
  setStatus(w, 'done', t('send.status.sent'));
  setTimeout(() => {
    if (w.dead) return;
    setStatus(w, '', '');
    w.busy = false;
  }, SENT_SHOW_MS);
  return true;
}

function hold(w, on) {
  if (typeof w.opts.onHold === 'function') w.opts.onHold(on);
}

function resetHost(w) {
  hold(w, false);
  if (typeof w.opts.onReset === 'function') w.opts.onReset();
}

function labelBlock(opts) {
  const box = el('span', 'send-label');
  box.append(el('span', 'send-label-text', opts.label));
  if (opts.fileName) box.append(el('span', 'send-file muted', opts.fileName));
  return box;
}

function helpLink() {
  const link = el('button', 'btn link send-help-link', t('send.help.link'));
  link.type = 'button';
  link.addEventListener('click', openSendHelp);
  return link;
}

// ---- Gestures followed on the whole window ----

function followGesture(w, onMove, onUp) {
  const target = win();
  const move = (ev) => {
    if (!w.gesture || ev.pointerId !== w.gesture.pointerId) return;
    onMove(ev);
  };
  const up = (ev) => {
    if (!w.gesture || ev.pointerId !== w.gesture.pointerId) return;
    endGesture(w);
    onUp(ev);
  };
  // Alt+Tab mid-gesture: the release never arrives, and nothing may be sent.
  const blur = () => {
    if (!w.gesture) return;
    endGesture(w);
    w.abort();
  };
  target.addEventListener('pointermove', move);
  target.addEventListener('pointerup', up);
  target.addEventListener('pointercancel', blur);
  target.addEventListener('blur', blur);
  w.unfollow = () => {
    target.removeEventListener('pointermove', move);
    target.removeEventListener('pointerup', up);
    target.removeEventListener('pointercancel', blur);
    target.removeEventListener('blur', blur);
  };
}

function endGesture(w) {
  w.gesture = null;
  if (w.unfollow) w.unfollow();
  w.unfollow = null;
  w.root.classList.remove('is-dragging');
}

// ---- Button ----

function buildButton(w) {
  const btn = el('button', 'btn primary send-button');
  btn.type = 'button';
  btn.setAttribute('aria-label', w.opts.label);
  btn.append(icon('note'), labelBlock(w.opts));
  btn.addEventListener('click', async () => {
    if (w.busy) return;
    btn.disabled = true;
    hold(w, true);
    const ok = await runSend(w, () => {});
    const release = () => {
      if (w.dead) return;
      btn.disabled = false;
      resetHost(w);
    };
    if (ok)
      setTimeout(release, SENT_SHOW_MS);
    else
      release();
  });
  w.root.append(btn);
  w.abort = () => {};
}

// ---- Slider ----

function buildSlider(w) {
  const track = el('div', 'send-slider');
  const fill = el('div', 'send-slider-fill');
  const label = labelBlock(w.opts);
  const hint = el('span', 'send-slider-hint', '»');
  hint.setAttribute('aria-hidden', 'true');
  const handle = el('div', 'send-slider-handle');
  handle.setAttribute('role', 'slider');
  handle.setAttribute('tabindex', '0');
  handle.setAttribute('aria-label', w.opts.label);
  handle.setAttribute('aria-valuemin', '0');
  handle.setAttribute('aria-valuemax', '100');
  handle.append(icon('note'));
  track.append(fill, label, hint, handle);
  w.root.append(track);

  const travel = () => {
    const tw = track.getBoundingClientRect().width;
    const hw = handle.getBoundingClientRect().width;
    return Math.max(1, tw - hw - SLIDER_INSET);
  };
  const setProgress = (p) => {
    const v = Math.min(1, Math.max(0, Number.isFinite(p) ? p : 0));
    w.progress = v;
    handle.style.transform = `translateX(${v * travel()}px)`;
    fill.style.width = `${v * 100}%`;
    label.style.opacity = String(Math.max(0, 1 - 1.5 * v));
    hint.style.opacity = String(Math.max(0, 1 - 1.2 * v));
    handle.setAttribute('aria-valuenow', String(Math.round(v * 100)));
  };
  w.setProgress = setProgress;
  setProgress(0);

  const complete = async () => {
    if (w.busy || w.done) return;
    w.done = true;
    const at = sendClock.now();
    hold(w, true);
    setProgress(1);
    setTimeout(() => {
      if (!w.dead && w.done) track.classList.add('is-done');
    }, SLIDER_DONE_LOOK_MS);
    await runSend(w, () => {});
    const wait = Math.max(0, SLIDER_HOLD_MS - (sendClock.now() - at));
    setTimeout(() => {
      if (w.dead) return;
      w.done = false;
      track.classList.remove('is-done');
      setProgress(0);
      resetHost(w);
    }, wait);
  };
  w.complete = complete;
  w.abort = () => setProgress(0);

  handle.addEventListener('pointerdown', (ev) => {
    if (w.busy || w.done || w.gesture) return;
    if (typeof ev.preventDefault === 'function') ev.preventDefault();
    w.gesture = {pointerId: ev.pointerId, startX: ev.clientX};
    w.root.classList.add('is-dragging');
    followGesture(
        w, (mv) => setProgress((mv.clientX - w.gesture.startX) / travel()),
        () => (w.progress >= SLIDER_COMPLETE ? complete() : setProgress(0)));
  });
  handle.addEventListener('keydown', (ev) => {
    if (w.busy || w.done) return;
    const k = ev.key;
    let handled = true;
    if (k === 'ArrowRight')
      setProgress(w.progress + SLIDER_STEP);
    else if (k === 'ArrowLeft')
      setProgress(w.progress - SLIDER_STEP);
    else if (k === 'Home')
      setProgress(0);
    else if (k === 'End' || k === 'Enter' || k === ' ')
      complete();
    else
      handled = false;
    if (handled && typeof ev.preventDefault === 'function') ev.preventDefault();
  });
}

// ---- Slingshot ----

// Tension of a pull: its distance over MAX_PULL, at most 1.
export function pullTension(dx, dy) { return Math.min(1, Math.hypot(dx, dy) / MAX_PULL); }

function buildSlingshot(w) {
  const pad = el('div', 'sling-pad');
  const band = el('div', 'sling-band');
  const path = el('div', 'sling-path');
  const arrow = el('div', 'sling-arrow');
  const idle = el('div', 'sling-idle');
  idle.setAttribute('aria-hidden', 'true');
  const token = el('button', 'sling-token');
  token.type = 'button';
  token.setAttribute(
      'aria-label', w.opts.fileName ? `${w.opts.label}: ${w.opts.fileName}` : w.opts.label);
  token.append(icon('note'));
  if (w.opts.fileName) token.append(el('span', 'sling-file', w.opts.fileName));
  pad.append(band, path, arrow, idle, token);
  const caption = el('div', 'sling-caption', w.opts.label);
  w.root.append(pad, caption);
  if (w.opts.help) w.root.append(helpLink());

  const dropIdle = () => idle.classList.add('is-gone');
  const idleTimer = setTimeout(dropIdle, IDLE_HINT_MS);
  w.cleanups.push(() => clearTimeout(idleTimer));

  const place = (dx, dy) => {
    token.style.transform = `translate(${dx}px, ${dy}px)`;
    const tension = pullTension(dx, dy);
    w.tension = tension;
    // The band runs from the centre to two points either side of and above the token.
    band.style.opacity = String(0.35 + 0.6 * tension);
    band.style.strokeWidth = String(2 + 2 * tension);
    band.setAttribute(
        'data-points',
        `0,0 ${dx - BAND_SPREAD},${dy - BAND_RISE} ${dx + BAND_SPREAD},${dy - BAND_RISE}`);
    const shown = tension > 0.2;
    const op = shown ? Math.min(0.7, (tension - 0.2) * 1.2) : 0;
    path.style.opacity = String(op);
    arrow.style.opacity = String(op);
    if (shown) {
      const d = Math.hypot(dx, dy) || 1;
      const ux = -dx / d;
      const uy = -dy / d;
      path.setAttribute('data-to', `${ux * TRAJECTORY},${uy * TRAJECTORY}`);
      arrow.setAttribute('data-size', `${ARROW_LEN},${ARROW_HALF}`);
    }
  };
  const springBack = () => {
    pad.classList.remove('is-launched');
    w.tension = 0;
    place(0, 0);
  };
  w.abort = springBack;
  springBack();

  token.addEventListener('pointerdown', (ev) => {
    if (w.busy || w.gesture) return;
    if (typeof ev.preventDefault === 'function') ev.preventDefault();
    dropIdle();
    const r = pad.getBoundingClientRect();
    w.gesture = {pointerId: ev.pointerId, cx: r.left + r.width / 2, cy: r.top + r.height / 2};
    w.root.classList.add('is-dragging');
    followGesture(
        w,
        (mv) => {
          let dx = mv.clientX - w.gesture.cx;
          let dy = mv.clientY - w.gesture.cy;
          const d = Math.hypot(dx, dy);
          if (d > MAX_PULL) {
            dx = (dx / d) * MAX_PULL;
            dy = (dy / d) * MAX_PULL;
          }
          w.pull = {dx, dy};
          place(dx, dy);
        },
        () => {
          if (w.tension >= LAUNCH_TENSION)
            launch(w, token, pad, band, path, arrow, springBack);
          else
            springBack();
        });
  });
  // The keyboard's way: Enter or Space on the focused token launches it at full pull.
  token.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    if (typeof ev.preventDefault === 'function') ev.preventDefault();
    if (w.busy || w.gesture || ev.repeat) return;
    dropIdle();
    w.pull = {dx: 0, dy: MAX_PULL};
    place(0, MAX_PULL);
    launch(w, token, pad, band, path, arrow, springBack);
  });
}

async function launch(w, token, pad, band, path, arrow, springBack) {
  const {dx, dy} = w.pull || {dx: 0, dy: 0};
  let flightAt = null;
  hold(w, true);
  const startFlight = () => {
    if (flightAt !== null || w.dead) return;
    flightAt = sendClock.now();
    const d = Math.hypot(dx, dy) || 1;
    const W = win();
    const far = 1.6 * Math.max(Number(W.innerWidth) || 0, Number(W.innerHeight) || 0);
    pad.classList.add('is-launched');
    band.style.opacity = '0';
    path.style.opacity = '0';
    arrow.style.opacity = '0';
    token.style.transform = `translate(${(-dx / d) * far}px, ${(-dy / d) * far}px)`;
  };
  await runSend(w, startFlight);
  const wait = flightAt === null ? 0 : Math.max(0, FLIGHT_MIN_MS - (sendClock.now() - flightAt));
  setTimeout(() => {
    if (w.dead) return;
    springBack();
    resetHost(w);
  }, wait);
}

// ---- Entry points ----

// Draws the widget into host unless the host already shows one with the same key; then only the
// action and callbacks are taken over, and nothing on the page is touched.
export function renderSendConfirm(host, opts) {
  if (!host) return null;
  const o = {
    label: String(opts.label ?? ''),
    fileName: opts.fileName ? String(opts.fileName) : '',
    help: !!opts.help,
    action: opts.action,
    onHold: opts.onHold,
    onReset: opts.onReset,
  };
  const mode = sendMode();
  const key = JSON.stringify([mode, o.label, o.fileName, o.help]);
  const prev = widgets.get(host);
  if (prev && prev.key === key && !prev.dead && prev.root.parentNode === host) {
    prev.opts = o;
    return prev;
  }
  if (prev) destroyWidget(prev);
  const root = el('div', 'send-confirm is-' + mode);
  const w = {
    key,
    mode,
    opts: o,
    root,
    busy: false,
    done: false,
    dead: false,
    gesture: null,
    unfollow: null,
    progress: 0,
    tension: 0,
    pull: null,
    cleanups: [],
    abort: () => {},
  };
  w.status = statusPill();
  if (mode === 'button')
    buildButton(w);
  else if (mode === 'slider')
    buildSlider(w);
  else
    buildSlingshot(w);
  root.append(w.status.pill);
  host.replaceChildren(root);
  widgets.set(host, w);
  return w;
}

function destroyWidget(w) {
  w.dead = true;
  if (w.gesture) endGesture(w);
  for (const fn of w.cleanups) fn();
  w.cleanups = [];
}

// The widget a host shows, for the screen's own checks (an animation holding the host).
export function widgetOf(host) { return host ? widgets.get(host) || null : null; }

// Drops the host's widget (the host is hidden or emptied).
export function clearSendConfirm(host) {
  const w = host ? widgets.get(host) : null;
  if (w) destroyWidget(w);
  if (host) {
    widgets.delete(host);
    host.replaceChildren();
  }
}

// ---- Help ----

export function openSendHelp() {
  const modal = $('send-help-modal');
  if (!modal) return;
  modal.hidden = false;
  $('send-help-x-btn')?.focus();
}

export function closeSendHelp() {
  const modal = $('send-help-modal');
  if (modal) modal.hidden = true;
}

export function bindSendHelp() {
  const modal = $('send-help-modal');
  $('send-help-x-btn')?.addEventListener('click', closeSendHelp);
  if (modal) {
    modal.addEventListener('click', (ev) => {
      if (ev.target === modal) closeSendHelp();
    });
  }
}
