// The send confirmation widget on a small page: the gestures are driven by pointer events on the
// handle or token and on the window, as a real drag arrives.
import assert from 'node:assert/strict';
import {afterEach, beforeEach, describe, mock, test} from 'node:test';

import {fakeStorage, installPage} from './fake_page.mjs';

const storage = fakeStorage();
globalThis.localStorage = storage;

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const sc = await import('../../frontend/screens/transfer/sendconfirm.js');

let page;
let host;
let now;

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
};

function setup(mode) {
  storage.map.clear();
  if (mode !== undefined) storage.setItem('tessary.sendMode', mode);
  page = installPage(['transfer-overlays']);
  host = page.doc.createElement('div');
  page.doc.body.append(host);
  now = 0;
  sc.sendClock.now = () => now;
}

// An action that notes its calls, starts the flight and answers `result`.
function recorder(result = true) {
  const rec = {calls: 0, flights: 0};
  rec.action = async (startFlight) => {
    rec.calls += 1;
    if (result === true) startFlight();
    if (result instanceof Error) throw result;
    return result;
  };
  return rec;
}

function draw(rec, extra = {}) {
  return sc.renderSendConfirm(
      host, {label: 'Send', fileName: 'a.txt', help: true, action: rec.action, ...extra});
}

const statusText = () => host.querySelector('.send-status-text').textContent;

function sliderParts() {
  const track = host.querySelector('.send-slider');
  const handle = host.querySelector('.send-slider-handle');
  track.rect = {left: 0, top: 0, width: 312, height: 56};
  handle.rect = {left: 6, top: 6, width: 44, height: 44};
  return {track, handle, travel: 312 - 44 - 12};
}

async function drag(node, from, to, release = true) {
  await node.fire('pointerdown', {pointerId: 1, clientX: from.x, clientY: from.y});
  await page.win.fire(
      'pointermove', {pointerId: 2, clientX: from.x + 500, clientY: from.y});  // another finger
  await page.win.fire('pointermove', {pointerId: 1, clientX: to.x, clientY: to.y});
  if (release) await page.win.fire('pointerup', {pointerId: 1, clientX: to.x, clientY: to.y});
  await settle();
}

function slingParts() {
  const pad = host.querySelector('.sling-pad');
  pad.rect = {left: 0, top: 0, width: 200, height: 190};
  return {pad, token: host.querySelector('.sling-token'), cx: 100, cy: 95};
}

describe('send confirmation widget', () => {
  beforeEach(() => mock.timers.enable({apis: ['setTimeout']}));
  afterEach(() => mock.timers.reset());

  test('the stored mode picks the gesture; anything else is the slingshot', () => {
    const rows = [
      [undefined, 'is-slingshot'],
      ['slider', 'is-slider'],
      ['button', 'is-button'],
      ['Slider', 'is-slingshot'],
      ['', 'is-slingshot'],
      ['rocket', 'is-slingshot'],
    ];
    for (const [mode, cls] of rows) {
      setup(mode);
      draw(recorder());
      assert.ok(host.querySelector('.send-confirm').classList.contains(cls), String(mode));
    }
  });

  test('slider: released at 74 % it returns, at 75 % it sends', async () => {
    for (const [share, sends] of [[0.74, false], [0.75, true], [1.3, true]]) {
      setup('slider');
      const rec = recorder();
      draw(rec);
      const {handle, travel} = sliderParts();
      await drag(handle, {x: 10, y: 0}, {x: 10 + share * travel, y: 0});
      assert.equal(rec.calls, sends ? 1 : 0, String(share));
      if (!sends) assert.equal(handle.getAttribute('aria-valuenow'), '0');
      if (sends) {
        assert.equal(statusText(), t('send.status.sent'));
        mock.timers.tick(2300);
        await settle();
        assert.equal(
            handle.getAttribute('aria-valuenow'), '0', 'the handle comes back after the run');
      }
    }
  });

  test('slider keys: arrows step, End sends', async () => {
    setup('slider');
    const rec = recorder();
    draw(rec);
    const {handle} = sliderParts();
    for (const [key, want] of [
             ['ArrowRight', '12'], ['ArrowRight', '24'], ['ArrowLeft', '12'], ['Home', '0']]) {
      await handle.fire('keydown', {key});
      assert.equal(handle.getAttribute('aria-valuenow'), want, key);
    }
    assert.equal(rec.calls, 0);
    await handle.fire('keydown', {key: 'End'});
    await settle();
    assert.equal(rec.calls, 1);
  });

  test('slingshot: pulled 52 px it springs back, 53 px it launches', async () => {
    for (const [pull, sends] of [[52, false], [53, true], [400, true]]) {
      setup('slingshot');
      const rec = recorder();
      draw(rec);
      const {token, cx, cy} = slingParts();
      await drag(token, {x: cx, y: cy}, {x: cx - pull, y: cy});
      assert.equal(rec.calls, sends ? 1 : 0, String(pull));
      const pad = host.querySelector('.sling-pad');
      if (!sends) assert.equal(token.style.transform, 'translate(0px, 0px)');
      if (sends) {
        // The token flies opposite to the pull, past the window's larger side.
        assert.ok(pad.classList.contains('is-launched'));
        assert.equal(token.style.transform, `translate(${1.6 * 1000}px, 0px)`);
        mock.timers.tick(1500);
        await settle();
        assert.equal(token.style.transform, 'translate(0px, 0px)');
      }
    }
  });

  test(
      'slingshot keys: Enter and Space on the token send, other keys and repeats do not',
      async () => {
        for (const [key, repeat, sends] of [
                 ['Enter', false, true], [' ', false, true], ['a', false, false],
                 ['Tab', false, false], ['Enter', true, false]]) {
          setup('slingshot');
          const rec = recorder();
          draw(rec);
          const {token} = slingParts();
          assert.equal(token.getAttribute('aria-label'), 'Send: a.txt');
          await token.fire('keydown', {key, repeat});
          await settle();
          assert.equal(rec.calls, sends ? 1 : 0, JSON.stringify(key));
          if (sends) assert.ok(host.querySelector('.sling-pad').classList.contains('is-launched'));
        }
      });

  test('losing the window focus mid-gesture sends nothing', async () => {
    for (const mode of ['slider', 'slingshot']) {
      setup(mode);
      const rec = recorder();
      draw(rec);
      const node = mode === 'slider' ? sliderParts().handle : slingParts().token;
      const far = mode === 'slider' ? {x: 400, y: 0} : {x: 0, y: 95};
      await drag(node, {x: 100, y: 95}, far, false);
      await page.win.fire('blur');
      await page.win.fire('pointerup', {pointerId: 1, clientX: far.x, clientY: far.y});
      await settle();
      assert.equal(rec.calls, 0, mode);
    }
  });

  test('a failed action never shows "Sent" and unblocks at once', async () => {
    for (const result of [false, new Error('transport: session dial: refused')]) {
      for (const mode of ['button', 'slider', 'slingshot']) {
        setup(mode);
        const rec = recorder(result);
        let holds = [];
        draw(rec, {onHold: (v) => holds.push(v), onReset: () => holds.push('reset')});
        if (mode === 'button') {
          await host.querySelector('.send-button').fire('click');
        } else if (mode === 'slider') {
          await sliderParts().handle.fire('keydown', {key: 'Enter'});
        } else {
          const {token, cx, cy} = slingParts();
          await drag(token, {x: cx, y: cy}, {x: cx, y: cy + 90});
        }
        await settle();
        assert.equal(rec.calls, 1, mode);
        assert.notEqual(statusText(), t('send.status.sent'), mode);
        assert.equal(sc.widgetOf(host).busy, false, mode);
        if (result instanceof Error)
          assert.equal(page.toasts.at(-1), t('err.peer_unreachable'), mode);
        else
          assert.deepEqual(page.toasts, [], mode);
        mock.timers.tick(2300);
        assert.equal(holds.at(-1), 'reset', mode);
      }
    }
  });

  test('a send in progress ignores new gestures', async () => {
    setup('button');
    let release;
    const rec = {
      calls: 0,
      action: () => new Promise((r) => {
        rec.calls += 1;
        release = r;
      })
    };
    draw(rec);
    const btn = host.querySelector('.send-button');
    // Not awaited: the click handler waits for the action, which the test releases below.
    btn.fire('click');
    await settle();
    assert.equal(btn.disabled, true);
    btn.fire('click');
    await settle();
    assert.equal(rec.calls, 1);
    assert.equal(statusText(), t('send.status.sending'));
    release(true);
    await settle();
    assert.equal(statusText(), t('send.status.sent'));
    mock.timers.tick(1900);
    assert.equal(btn.disabled, false);
    assert.equal(statusText(), '');
  });

  test('redraws with the same key leave a half-pulled gesture alone', async () => {
    setup('slingshot');
    const first = recorder();
    const w = draw(first);
    const {token, cx, cy} = slingParts();
    await drag(token, {x: cx, y: cy}, {x: cx - 70, y: cy}, false);
    const second = recorder();
    for (let i = 0; i < 3; i++) assert.equal(draw(second), w);  // peer announces every 2 s
    assert.equal(host.querySelector('.sling-token'), token);
    await page.win.fire('pointerup', {pointerId: 1, clientX: cx - 70, clientY: cy});
    await settle();
    assert.equal(first.calls + second.calls, 1);
    assert.equal(second.calls, 1, 'the latest action is the one run');
    // A new label is a new widget.
    assert.notEqual(draw(second, {label: 'Other'}), w);
  });

  test('the help link opens the help window; its cross and backdrop close it', async () => {
    setup('slingshot');
    draw(recorder());
    const modal = page.$('send-help-modal');
    for (const closer
             of [() => page.$('send-help-x-btn').fire('click'),
                () => modal.fire('click', {target: modal})]) {
      sc.bindSendHelp();
      await host.querySelector('.send-help-link').fire('click');
      assert.equal(modal.hidden, false);
      await closer();
      assert.equal(modal.hidden, true);
    }
  });
});
