// Rough edges a new user meets, walked with the mouse in browser mode in Russian, English and
// Chinese: the update check of a build without an update source says so, in full sight at the foot
// of Settings, under a head the rows do not show through. Screenshots go to VELMORA_ARTIFACTS
// (default build/artifacts).
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import * as harness from './harness.mjs';
import {shots} from './harness.mjs';

const i18n = await import('../../frontend/i18n.js');

const LANGS = ['ru', 'en', 'zh'];
const PASSWORD = 'correct horse battery';
const SIZES = [{width: 1280, height: 800}, {width: 420, height: 660}];

function tr(lang, key, vars) {
  i18n.setLang(lang);
  return i18n.t(key, vars);
}

const run = harness.fileRun('velmora-edges-');

async function setLang(page, lang) {
  for (let i = 0; i < 3; i++) {
    if (await page.evaluate(() => document.documentElement.lang) === lang) return;
    await page.click('#lang-switch');
  }
  assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
}

// Whether the whole of `selector` is in sight: inside the window and inside every scrolling box
// around it.
const inSight = (page, selector) => page.evaluate((sel) => {
  const node = document.querySelector(sel);
  const r = node.getBoundingClientRect();
  if (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth) return false;
  for (let up = node.parentElement; up; up = up.parentElement) {
    const style = getComputedStyle(up);
    if (!/(auto|scroll|hidden)/.test(style.overflowY)) continue;
    const box = up.getBoundingClientRect();
    if (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) return false;
  }
  return true;
}, selector);

describe('a new user walks the main window', () => {
  let page;

  before(async () => {
    const {env} = run.freshHome({VELMORA_UPDATE_MANIFEST_URL: ''});
    const {url} = await run.startApp(env);
    const context = await run.browser().newContext({viewport: SIZES[0], reducedMotion: 'reduce'});
    page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (err) => page.errors.push(String(err)));
    await page.addInitScript(() => {
      if (!localStorage.getItem('tessary.lang')) localStorage.setItem('tessary.lang', 'ru');
      localStorage.setItem('bio_offer_done', '1');
    });
    await harness.createVault(page, url, PASSWORD);
    await page.waitForSelector('#devkey-banner:not([hidden])');
    await page.click('#devkey-ok');
    await page.waitForSelector('#devkey-banner', {state: 'hidden'});
  });

  after(() => assert.deepEqual(page.errors, []));

  test('a build without an update source says so, the line in sight', async () => {
    for (const size of SIZES) {
      await page.setViewportSize(size);
      for (const lang of LANGS) {
        await setLang(page, lang);
        await page.click('#settings-btn');
        await page.waitForSelector('#settings-modal:not([hidden])');
        await page.click('#settings-update-check');
        const status = page.locator('#settings-update-status');
        await status.waitFor();
        assert.equal(await status.innerText(), tr(lang, 'err.update_no_source'));
        // The answer is in sight as it arrives, without a scroll by hand.
        assert.equal(
            await inSight(page, '#settings-update-status'), true,
            `${lang} ${size.width}: the update line is cut`);
        await page.screenshot({path: join(shots, `edges-update-${lang}-${size.width}.png`)});
        // The head the rows scroll under is painted solid.
        const fill = await page.evaluate(
            () => getComputedStyle(document.querySelector('#settings-modal .modal-head'))
                      .backgroundColor);
        assert.doesNotMatch(
            fill, /transparent|\/ 0?\.\d|rgba\(.*, 0?\.\d+\)/,
            `the Settings head is see-through (${fill})`);
        await page.click('#settings-close');
        await page.waitForSelector('#settings-modal', {state: 'hidden'});
      }
    }
    await page.setViewportSize(SIZES[0]);
  });
});
