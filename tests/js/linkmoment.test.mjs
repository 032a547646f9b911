// The link moment's numbers (frontend/screens/transfer/linkmoment.js): the sphere's place and size,
// the two rhythms and their lock rule, where the closing line goes; and the act's few rules on a
// small page.
import assert from 'node:assert/strict';
import {beforeEach, describe, test} from 'node:test';

import {fakeStorage, installPage} from './fake_page.mjs';

const storage = fakeStorage();
globalThis.localStorage = storage;

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const app = await import('../../frontend/core/app.js');
const lm = await import('../../frontend/screens/transfer/linkmoment.js');

describe('numbers', () => {
  test('radius and centre at a few window sizes', () => {
    const fold = {left: 100, top: 300, width: 400, height: 60};
    for (const [win, r, cy] of [
             // 0.4 x 400 = 160 is the widest the emitters allow; the window is roomy.
             [{width: 1400, height: 900}, 160, 330],
             // A narrow window: 0.23 x 500.
             [{width: 500, height: 900}, 115, 330],
             // A low window: 0.36 x 400 = 144, and the centre is pushed down to 1.05 R.
             [{width: 1400, height: 400}, 144, 400 - 1.05 * 144],
    ]) {
      const l = lm.sphereLayout(fold, win);
      assert.ok(Math.abs(l.r - r) < 1e-9, `${win.width}x${win.height}: r ${l.r}`);
      assert.equal(l.cx, 300);
      assert.ok(Math.abs(l.cy - cy) < 1e-9, `${win.width}x${win.height}: cy ${l.cy}`);
      assert.deepEqual([l.left.x, l.right.x, l.left.y], [100, 500, 330]);
    }
    // Close emitters still give a sphere of at least 110 px where the window allows it.
    assert.equal(
        lm.sphereLayout({left: 0, top: 0, width: 10, height: 10}, {width: 2000, height: 2000}).r,
        110);
  });

  test('the lock comes only after 1.8 s with an almost closed gap; 3.4 s without it drops', () => {
    for (const [s, want] of [
             [{a: 0, b: 0.02, elapsed: 1.79}, 'run'],
             [{a: 0, b: 0.02, elapsed: 1.81}, 'lock'],
             [{a: 0, b: 0.04, elapsed: 1.81}, 'run'],
             [{a: 2 * Math.PI, b: 0.01, elapsed: 2.5}, 'lock'],
             [{a: 0, b: 1, elapsed: 3.39}, 'run'],
             [{a: 0, b: 1, elapsed: 3.41}, 'drop'],
    ])
      assert.equal(lm.rhythmVerdict(s), want, JSON.stringify(s));
  });

  test('stepped as the act steps them, the rhythms fall into step within the act', () => {
    const s = lm.newRhythms();
    let v = 'run';
    while (v === 'run') v = lm.rhythmVerdict(lm.stepRhythms(s, lm.STEP_MS / 1000));
    assert.equal(v, 'lock');
    assert.ok(s.elapsed > 1.8 && s.elapsed < 3.4, String(s.elapsed));
    // A long pause counts as one step of at most 0.1 s.
    const p = lm.newRhythms();
    lm.stepRhythms(p, 5);
    assert.ok(Math.abs(p.elapsed - 0.1) < 1e-12);
  });

  test('the dots sit on the unit sphere and appear from left to right', () => {
    const dots = lm.sphereDots();
    assert.equal(dots.length, 560);
    for (const d of dots) assert.ok(Math.abs(Math.hypot(d.x, d.y, d.z) - 1) < 1e-9);
    assert.deepEqual(dots.slice(0, 4).map((d) => d.group), [0, 1, 0, 1]);
    const left = dots.reduce((m, d) => (d.x < m.x ? d : m));
    assert.ok(Math.abs(left.appear - (0.1 + (0.85 * (left.x + 1)) / 2)) < 1e-12);
  });

  test('the line ends under a fully visible row, else at the window\'s bottom', () => {
    for (const [row, want] of [
             [{top: 100, height: 40}, 140],
             [{top: 680, height: 40}, 700],
             [{top: -10, height: 40}, 700],
             [null, 700],
    ])
      assert.equal(lm.lineTargetY(row, 700), want, JSON.stringify(row));
  });

  test('a stream leaves its emitter, bends to one side and ends at the sphere', () => {
    const lay = {cx: 500, cy: 300, r: 100};
    const from = {x: 100, y: 300};
    const to = {x: 480, y: 300};
    assert.deepEqual(lm.streamPoint(from, 40, to, 0), from);
    assert.deepEqual(lm.streamPoint(from, 40, to, 1), to);
    // Half way the curve is half the bend off the straight line, on the bend's side.
    assert.ok(Math.abs(lm.streamPoint(from, 40, to, 0.5).y - 320) < 1e-9);
    assert.ok(Math.abs(lm.streamPoint(from, -40, to, 0.5).y - 280) < 1e-9);
    for (const [head, u, want] of [
             [{x: 395, y: 300}, 0.5, false],
             [{x: 408, y: 300}, 0.5, true],  // within 0.93 R
             [{x: 100, y: 300}, 1, true],    // at its dot
    ])
      assert.equal(lm.streamArrived(head, u, lay), want, JSON.stringify(head));
    for (const [arrived, time, want] of [[undefined, 1, 0], [1, 1, 1], [1, 1.14, 0.5], [1, 1.3, 0]])
      assert.ok(Math.abs(lm.glowAt(arrived, time) - want) < 1e-9, `${arrived} at ${time}`);
  });

  test('the projection keeps the centre, shrinks the far half and folds to the equator', () => {
    const lay = {cx: 400, cy: 300, r: 100};
    const c = lm.project({x: 0, y: 0, z: 0}, 1.3, lay);
    assert.deepEqual([c.x, c.y, c.s], [400, 300, 1]);
    const top = lm.project({x: 0, y: 1, z: 0}, 0, lay);
    assert.ok(top.y < 300, 'the top of the sphere is drawn above its centre');
    assert.ok(lm.project({x: 0, y: 1, z: 0}, 0, lay, 0).y === 300, 'folded flat');
    const near = lm.project({x: 0, y: 0, z: -1}, 0, lay);
    const far = lm.project({x: 0, y: 0, z: 1}, 0, lay);
    assert.ok(near.s > 1 && far.s < 1 && near.z < 0 && far.z > 0);
    for (const time of [0, 1, 2, 5]) assert.ok(Math.abs(lm.scanLatitude(time)) <= 0.82);
  });

  test('helpers', () => {
    assert.equal(lm.smoothstep(-1), 0);
    assert.equal(lm.smoothstep(2), 1);
    assert.equal(lm.smoothstep(0.5), 0.5);
    assert.ok(Math.abs(lm.wrapAngle(3 * Math.PI) - Math.PI) < 1e-9);
    assert.ok(Math.abs(lm.wrapAngle(-1.5 * Math.PI) - 0.5 * Math.PI) < 1e-9);
    assert.deepEqual(
        lm.stampLines([{peer_id: 'p', name: 'Lap', trust_expires: 9}], 'p', 'x'),
        {title: 'Lap', trust: 9});
    assert.deepEqual(lm.stampLines([], 'p', ''), {title: 'p', trust: 0});
  });
});

describe('the act', () => {
  let page;
  let reduced;
  beforeEach(() => {
    lm.linkMomentStop();
    page = installPage(['transfer-screen']);
    reduced = false;
    page.win.matchMedia = () => ({matches: reduced});
    page.$('xfer-connect-block').rect = {left: 100, top: 300, width: 400, height: 60};
    app.show('screen-transfer');
  });
  const layers = () => page.doc.querySelectorAll('.link-moment').length;

  test('reduced motion, another screen or a folded-away fold play nothing', () => {
    reduced = true;
    assert.equal(lm.playLinkMoment('p', 'Lap'), null);
    reduced = false;
    page.$('xfer-connect-block').rect = {left: 0, top: 0, width: 7, height: 60};
    assert.equal(lm.playLinkMoment('p', 'Lap'), null);
    page.$('xfer-connect-block').rect = {left: 0, top: 0, width: 70, height: 60};
    app.show('screen-list');
    assert.equal(lm.playLinkMoment('p', 'Lap'), null);
    assert.equal(layers(), 0);
  });

  test('a second event replaces the act; stopping removes the layer at once', (ctx) => {
    ctx.mock.timers.enable({apis: ['setInterval', 'setTimeout', 'Date']});
    const first = lm.playLinkMoment('p', 'Lap');
    assert.ok(first);
    const second = lm.playLinkMoment('q', 'Phone');
    assert.equal(first.alive, false);
    assert.equal(layers(), 1);
    assert.equal(second.id, 'q');
    lm.linkMomentStop();
    assert.equal(layers(), 0);
    assert.equal(lm.linkMomentRunning(), false);
  });

  test(
      'after the lock the line carries the name and leaves through the bottom for a hidden row',
      async (ctx) => {
        ctx.mock.timers.enable({apis: ['setInterval', 'setTimeout', 'Date']});
        const row = page.doc.createElement('div');
        row.rect = {left: 0, top: 900, width: 300, height: 40};
        const me = lm.playLinkMoment('p', 'Lap', {
          saved: [{peer_id: 'p', name: '<i>Lap</i>', trust_expires: 5}],
          dayText: () => 'D',
          rowFor: () => row,
        });
        for (let i = 0; i < 200 && !page.doc.querySelector('.link-moment-stamp'); i++) {
          ctx.mock.timers.tick(16);
          await Promise.resolve();
        }
        const stamp = page.doc.querySelector('.link-moment-stamp');
        assert.ok(stamp, 'a stamp after the lock');
        assert.ok(stamp.textContent.includes('<i>Lap</i>'));
        assert.ok(stamp.textContent.includes(i18n.t('xfer.saved_linked_until', {date: 'D'})));
        for (let i = 0; i < 100 && me.lineTarget === undefined; i++) {
          ctx.mock.timers.tick(20);
          await Promise.resolve();
        }
        assert.equal(me.lineTarget, page.win.innerHeight);
      });

  test(
      'the drawing gets only finite numbers, and every timed change is cancelled by a stop',
      async (ctx) => {
        ctx.mock.timers.enable({apis: ['setInterval', 'setTimeout', 'Date']});
        const calls = [];
        const bad = [];
        const record = (name, args) => {
          calls.push(name);
          for (const a of args)
            if (typeof a === 'number' && !Number.isFinite(a)) bad.push(`${name}(${args})`);
        };
        const context = new Proxy({}, {
          get: (_, name) => name === 'createRadialGradient' ?
              (...args) => (record(name, args), {addColorStop() {}}) :
              (...args) => record(name, args),
          set: (_, name, v) => (record(name, [v]), true),
        });
        const anims = [];
        const create = page.doc.createElement.bind(page.doc);
        page.doc.createElement = (tag) => {
          const node = create(tag);
          if (tag === 'canvas') node.getContext = () => context;
          node.animate = (frames, opts) => {
            const a = {frames, opts, cancelled: false, cancel() { this.cancelled = true; }};
            anims.push(a);
            return a;
          };
          return node;
        };
        const scrimEnd = () => anims[0].frames.at(-1).opacity;
        const me = lm.playLinkMoment('p', 'Lap');
        for (let i = 0; i < 60; i++) ctx.mock.timers.tick(16);
        assert.ok(me.streams.length > 0, 'streams in flight while the sphere forms');
        assert.equal(scrimEnd(), 0.96);
        for (const name of ['fillRect', 'stroke', 'lineTo']) assert.ok(calls.includes(name), name);
        for (let i = 0; i < 300 && me.collapse == null; i++) {
          ctx.mock.timers.tick(16);
          await Promise.resolve();
        }
        assert.ok(me.collapse != null, 'the rhythms locked');
        assert.deepEqual(me.streams, [], 'the fold drops the streams');
        for (let i = 0; i < 20; i++) {
          ctx.mock.timers.tick(16);
          await Promise.resolve();
        }
        assert.ok(calls.includes('arc'), 'the ring of the fold');
        assert.deepEqual(bad, []);
        for (let i = 0; i < 20 && !page.doc.querySelector('.link-moment-line'); i++) {
          ctx.mock.timers.tick(20);
          await Promise.resolve();
        }
        assert.ok(page.doc.querySelector('.link-moment-line'));
        lm.linkMomentStop();
        assert.equal(layers(), 0);
        assert.ok(anims.length > 0 && anims.every((a) => a.cancelled));
      });

  test('left alone, the act ends and takes its layer with it', async (ctx) => {
    ctx.mock.timers.enable({apis: ['setInterval', 'setTimeout', 'Date']});
    lm.playLinkMoment('p', 'Lap');
    for (let i = 0; i < 500 && lm.linkMomentRunning(); i++) {
      ctx.mock.timers.tick(16);
      await Promise.resolve();
    }
    assert.equal(lm.linkMomentRunning(), false);
    assert.equal(layers(), 0);
  });
});
