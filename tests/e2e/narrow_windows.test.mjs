// The windows at their smallest, walked as a user in browser mode: the main window at its minimum
// (420x660) and the sign-in window (380x660), in Russian, English and Chinese. Nothing a user
// clicks lies under another control or past the window's edge, a tab's name is never cut, the key
// screen's Continue is in sight without scrolling, and the sign-in card's long entrance plays on
// the window's first screen only. Screenshots go to VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import * as harness from './harness.mjs';
import {addLogin, KDF_WAIT, shots, waitScreen, waitView} from './harness.mjs';

const LANGS = ['ru', 'en', 'zh'];
const PASSWORD = 'correct horse battery';
const MAIN_MIN = {
  width: 420,
  height: 660
};
const SIGN_IN = {
  width: 380,
  height: 660
};

const run = harness.fileRun('velmora-narrow-');

async function newPage(viewport, {lang = 'ru', motion = false} = {}) {
  const context = await run.browser().newContext(
      {viewport, reducedMotion: motion ? 'no-preference' : 'reduce'});
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  await page.addInitScript((l) => {
    if (!localStorage.getItem('tessary.lang')) localStorage.setItem('tessary.lang', l);
    localStorage.setItem('bio_offer_done', '1');
  }, lang);
  return page;
}

async function setLang(page, lang) {
  for (let i = 0; i < 3; i++) {
    if (await page.evaluate(() => document.documentElement.lang) === lang) return;
    await page.click('#lang-switch');
  }
  assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
}

// What a user sees wrong among the shown elements of `selectors`: one that runs past the window's
// edge, two that overlap, a text cut inside its box. Empty when the layout holds.
const layoutFaults = (page, selectors) => page.evaluate((sels) => {
  const faults = [];
  const boxes = [];
  for (const sel of sels) {
    for (const el of document.querySelectorAll(sel)) {
      if (el.getClientRects().length === 0) continue;
      // A control is its box; a heading or label is the ink of its text within its box, since
      // its padding may lie under a neighbour on purpose.
      let r = el.getBoundingClientRect();
      const control = el.matches('button, input') || el.querySelector('svg');
      if (!control) {
        const range = document.createRange();
        range.selectNodeContents(el);
        const t = range.getBoundingClientRect();
        r = new DOMRect(
            Math.max(r.left, t.left), Math.max(r.top, t.top),
            Math.min(r.right, t.right) - Math.max(r.left, t.left),
            Math.min(r.bottom, t.bottom) - Math.max(r.top, t.top));
      }
      const name = el.id ? `#${el.id}` : `${sel} "${el.textContent.trim()}"`;
      if (r.left < -0.5 || r.top < -0.5 || r.right > innerWidth + 0.5)
        faults.push(`${name} runs past the window's edge`);
      if (el.innerText.trim() !== '' && el.scrollWidth > el.clientWidth + 1 &&
          getComputedStyle(el).textOverflow !== 'ellipsis')
        faults.push(`${name} cuts its text`);
      for (const [other, o] of boxes) {
        const w = Math.min(r.right, o.right) - Math.max(r.left, o.left);
        const h = Math.min(r.bottom, o.bottom) - Math.max(r.top, o.top);
        if (w > 0.5 && h > 0.5) faults.push(`${name} overlaps ${other}`);
      }
      boxes.push([name, r]);
    }
  }
  return faults;
}, selectors);

const WINDOW_BUTTONS = ['#lang-switch', '#win-min', '#win-close'];
const TOPBAR = [
  '#lock-btn', '#shell-brand .brand-name', '#shell-title', '#list-scan-btn', '#add-btn',
  '#settings-btn', '.topbar-tab', ...WINDOW_BUTTONS
];
const DETAIL_HEAD = [
  '#detail-back', '#detail-kind', '#detail-fav', '#detail-edit', '#detail-delete', ...WINDOW_BUTTONS
];

describe('the main window at its minimum size', () => {
  let page;

  before(async () => {
    const {env} = run.freshHome();
    const {url} = await run.startApp(env);
    page = await newPage(MAIN_MIN);
    await harness.createVault(page, url, PASSWORD);
    await page.waitForSelector('#devkey-banner:not([hidden])');
    // The keyring notice with its long path wraps inside the window, its button reachable.
    assert.deepEqual(
        await layoutFaults(page, ['#devkey-banner-text', '#devkey-ok', ...WINDOW_BUTTONS]), []);
    await page.screenshot({path: join(shots, 'narrow-devkey-420.png')});
    await page.click('#devkey-ok');
    await page.waitForSelector('#devkey-banner', {state: 'hidden'});
    await addLogin(page, {title: 'A record whose title is longer than the window', username: 'u'});
  });

  after(() => assert.deepEqual(page.errors, []));

  test('top bar, record head and gateway screen keep every control clear', async () => {
    for (const lang of LANGS) {
      await setLang(page, lang);
      await waitScreen(page, 'screen-detail');
      assert.deepEqual(await layoutFaults(page, DETAIL_HEAD), [], `${lang}: record head`);
      await page.screenshot({path: join(shots, `narrow-detail-${lang}.png`)});
      // Every control of the head is where the pointer lands.
      for (const sel of ['#detail-back', '#detail-fav', '#detail-edit', '#detail-delete']) {
        const box = await page.locator(sel).boundingBox();
        const hit = await page.evaluate(
            ([s, x, y]) => !!document.elementFromPoint(x, y)?.closest(s),
            [sel, box.x + box.width / 2, box.y + box.height / 2]);
        assert.equal(hit, true, `${lang}: ${sel} is covered`);
      }

      await page.click('#detail-back');
      await waitScreen(page, 'screen-list');
      assert.deepEqual(
          await layoutFaults(page, [...TOPBAR, '#screen-list .rail-btn']), [],
          `${lang}: top bar and tools on the list`);
      await page.screenshot({path: join(shots, `narrow-list-${lang}.png`)});

      await page.click('#tab-gateway');
      await waitScreen(page, 'screen-gateway');
      assert.deepEqual(
          await layoutFaults(page, [...TOPBAR, '.gw-pill']), [], `${lang}: gateway screen`);
      assert.equal(
          await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true,
          `${lang}: the gateway screen scrolls sideways`);
      await page.screenshot({path: join(shots, `narrow-gateway-${lang}.png`)});

      await page.click('#tab-vault');
      await waitScreen(page, 'screen-list');
      await page.click('#item-list .item-card');
      await waitScreen(page, 'screen-detail');
    }
  });
});

describe('the sign-in window', () => {
  let page;
  let url;

  before(async () => {
    const {env} = run.freshHome();
    url = (await run.startApp(env)).url;
    page = await newPage(SIGN_IN, {motion: true});
  });

  after(() => assert.deepEqual(page.errors, []));

  // Every animation on the shown card, with when it ends (ms after it starts); endless ones
  // (the resting comet) are left out.
  const cardAnimations = () => page.evaluate(() => {
    const screen = [...document.querySelectorAll('.screen')].find((s) => !s.hidden);
    return screen.querySelector('.card')
        .getAnimations({subtree: true})
        .map((a) => a.effect.getComputedTiming())
        .filter((t) => t.iterations !== Infinity)
        .map((t) => t.delay + t.activeDuration);
  });

  test(
      'the long entrance plays on the first screen only; later screens settle in 300 ms',
      async () => {
        await page.goto(url);
        await waitView(page, 'auth');
        await waitScreen(page, 'screen-init');
        assert.ok(Math.max(...await cardAnimations()) > 1000, 'the first screen has its entrance');
        for (const [button, screen] of [
                 ['#join-link-init', 'screen-join'], ['#join-back', 'screen-init'],
                 ['#join-link-init', 'screen-join']]) {
          await page.click(button);
          await waitScreen(page, screen);
          const ends = await cardAnimations();
          assert.ok(ends.every((ms) => ms <= 300), `${screen}: animations end at ${ends}`);
          // The join screen starts at its code (or its scanner where a camera may be asked
          // for), never at the hand-over button above them.
          if (screen === 'screen-join') {
            await page.waitForFunction(() => document.activeElement?.id !== 'join-link-init');
            assert.ok(
                ['join-scan-btn', 'join-code'].includes(
                    await page.evaluate(() => document.activeElement?.id)),
                await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80)));
          }
        }
        await page.click('#join-back');
        await waitScreen(page, 'screen-init');
      });

  test('titles stay clear of the language chip and the key screen shows Continue', async () => {
    const titled = ['#screen-init', '#screen-join'];
    for (const lang of LANGS) {
      await setLang(page, lang);
      for (const [i, screen] of titled.entries()) {
        if (i > 0) await page.click('#join-link-init');
        await waitScreen(page, screen.slice(1));
        // The title as the user reads it on arrival at the card's top.
        await page.evaluate((id) => document.querySelector(id).scrollTo(0, 0), screen);
        assert.deepEqual(
            await layoutFaults(page, [`${screen} h1`, '#lang-switch', '#win-close']), [],
            `${lang}: ${screen}`);
        await page.screenshot({path: join(shots, `narrow-signin-${screen.slice(8)}-${lang}.png`)});
      }
      await page.click('#join-back');
      await waitScreen(page, 'screen-init');
    }

    await page.fill('#init-password', PASSWORD);
    await page.fill('#init-password2', PASSWORD);
    await page.click('#init-submit');
    await waitScreen(page, 'screen-init-recovery', KDF_WAIT);
    for (const lang of LANGS) {
      await setLang(page, lang);
      assert.deepEqual(
          await layoutFaults(page, ['#keys-title', '#lang-switch', '#win-close']), [],
          `${lang}: key screen title`);
      // Continue is inside the window without a scroll, and the pointer reaches it there.
      const box = await page.locator('#init-recovery-next').boundingBox();
      assert.ok(
          box.y >= 0 && box.y + box.height <= SIGN_IN.height, `${lang}: Continue at ${box.y}`);
      const hit = await page.evaluate(
          ([x, y]) => !!document.elementFromPoint(x, y)?.closest('#init-recovery-next'),
          [box.x + box.width / 2, box.y + box.height / 2]);
      assert.equal(hit, true, `${lang}: Continue is covered`);
      await page.screenshot({path: join(shots, `narrow-signin-key-${lang}.png`)});
    }
    await page.click('#init-recovery-next');
    await waitView(page, 'main');
  });
});
