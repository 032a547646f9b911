// Rough edges a new user meets, walked with the mouse in browser mode in Russian, English and
// Chinese: the update check of a build without an update source says so, in full sight at the foot
// of Settings, under a head the rows do not show through; the Gateway screen says where its
// policies come from before it runs, writes one audit row per provider save and clears a refused
// save's error once a save goes through, refuses a browser link without an extension id and shows
// the threat base's update as under way; the health report of records without issues says so, and
// the unlock button shows the key derivation under way; the three ways to connect a device carry
// three names, and the join-code steps name the button the new device shows. Screenshots go to
// VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import * as harness from './harness.mjs';
import {freePort, shots} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');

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
    // 127.0.0.1 may stand as a provider's host; a private address may not.
    const {env} = run.freshHome({
      VELMORA_UPDATE_MANIFEST_URL: '',
      VELMORA_GATEWAY_ADDR: `127.0.0.1:${await freePort()}`,
      VELMORA_GATEWAY_ALLOW_HOSTS: '127.0.0.1',
    });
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

  test(
      'the Gateway screen: policies before the start, a provider saved once, a link refused',
      async () => {
        const call = (m, ...a) =>
            page.evaluate(([mm, aa]) => window.velmora.call(`main.App.${mm}`, ...aa), [m, a]);
        await page.click('#tab-gateway');
        await harness.waitScreen(page, 'screen-gateway');
        for (const lang of LANGS) {
          await setLang(page, lang);
          await page.click('[data-gw-panel="policy"]');
          const idle = page.locator('#gw-policy-idle');
          await idle.waitFor();
          assert.equal(await idle.innerText(), tr(lang, 'gateway.policy.idle_hint'));
          if (lang === 'ru')
            await page.screenshot({path: join(shots, 'edges-gw-policy-idle-ru.png')});
        }

        // Started, the gateway has its policies and the hint gives way to them.
        await setLang(page, 'en');
        await page.click('[data-gw-panel="status"]');
        await page.click('#gw-start-btn');
        await page.waitForSelector('#gw-stop-btn:not([disabled])');
        await page.click('[data-gw-panel="policy"]');
        await page.waitForSelector('#gw-policy-idle', {state: 'hidden'});

        await page.click('[data-gw-panel="providers"]');
        await page.click('#gw-provider-add');
        await page.fill('#gw-provider-name', 'local');
        await page.fill('#gw-provider-base', 'http://10.0.0.1/v1');
        await page.fill('#gw-provider-model', 'm');
        await page.fill('#gw-provider-key', 'sk-first');
        await page.click('#gw-provider-save');
        await page.waitForFunction(
            () => document.getElementById('gw-provider-error').textContent !== '');
        await page.fill('#gw-provider-base', 'http://127.0.0.1:9/v1');
        await page.selectOption('#gw-provider-auth-style', 'bearer');
        const refused = await page.textContent('#gw-provider-error');
        await page.click('#gw-provider-save');
        await page.waitForFunction(
            (before) => document.getElementById('gw-provider-form').hidden ||
                document.getElementById('gw-provider-error').textContent !== before,
            refused);
        assert.equal(await page.textContent('#gw-provider-error'), '');
        assert.equal(await page.isHidden('#gw-provider-form'), true);
        await page.waitForSelector('#gw-providers-list .gw-provider');
        assert.equal(await page.textContent('#gw-provider-error'), '');
        await page.click('#gw-provider-add');
        assert.equal(
            await page.textContent('#gw-provider-error'), '',
            'a refused save\'s error outlives the save that went through');
        await page.click('#gw-provider-cancel');
        const saved = (await call('GatewayAuditLog', 200)).filter((a) => a.kind === 'provider_set');
        assert.equal(saved.length, 1, JSON.stringify(saved));
        const [stored] = await call('GatewayProviders');
        assert.equal(stored.auth_style, 'bearer');

        for (const lang of LANGS) {
          await setLang(page, lang);
          await page.click('[data-gw-panel="pairing"]');
          await page.fill('#gw-pair-extension', '');
          await page.click('#gw-pair-generate');
          assert.equal(
              await page.textContent('#gw-pair-status'), tr(lang, 'gateway.pair.need_extension'));

          // The update shows itself under way from the click on.
          await page.click('[data-gw-panel="status"]');
          const busy = await page.evaluate(() => {
            const b = document.getElementById('gw-threat-update');
            b.click();
            return {disabled: b.disabled, text: b.textContent};
          });
          assert.deepEqual(busy, {disabled: true, text: tr(lang, 'gateway.threat.updating')});
          await page.waitForFunction(() => !document.getElementById('gw-threat-update').disabled);
        }
        await page.click('#gw-stop-btn');
        await page.waitForSelector('#gw-start-btn:not([disabled])');
        await page.click('#tab-vault');
      });

  test('the health report of records without issues says there is nothing to improve', async () => {
    await page.click('#tab-vault');
    await harness.waitScreen(page, 'screen-list');
    await page.evaluate(() => window.velmora.call('main.App.AddItem', 'note', 'Plain note', []));
    await page.fill('#search-input', 'x');
    await page.fill('#search-input', '');
    await page.waitForSelector('#item-list .item-card');
    for (const lang of LANGS) {
      await setLang(page, lang);
      if (await page.getAttribute('#score-door', 'aria-expanded') !== 'true')
        await page.click('#score-door');
      await page.waitForSelector('#score-panel:not([hidden])');
      if (await page.isHidden('#score-list')) await page.click('#score-improve');
      await page.waitForSelector('#score-list:not([hidden])');
      assert.equal(await page.innerText('#score-list'), tr(lang, 'score.no_issues'));
    }
    await page.screenshot({path: join(shots, 'edges-score-no-issues.png')});
    await page.click('#score-door');
  });

  test(
      'each way to connect a device has a name of its own; the steps name the buttons shown',
      async () => {
        const text = (sel) =>
            page.evaluate((x) => document.querySelector(x).textContent.trim(), sel);
        for (const lang of LANGS) {
          await setLang(page, lang);
          await page.click('#settings-btn');
          await page.waitForSelector('#settings-modal:not([hidden])');
          const joinCode = await text('#settings-join-device');
          await page.click('#settings-close');
          await page.click('#tab-transfer');
          await harness.waitScreen(page, 'screen-transfer');
          const link = await text('#xfer-connect-block summary');
          await page.click('#tab-vault');
          await harness.waitScreen(page, 'screen-list');
          await page.click('#rail-sync');
          await page.waitForSelector('#sync-modal:not([hidden])');
          const handOver = await text('#vault-transfer-block summary');
          await page.keyboard.press('Escape');
          await page.waitForSelector('#sync-modal', {state: 'hidden'});
          assert.equal(
              new Set([joinCode, link, handOver]).size, 3,
              `${lang}: ${joinCode} / ${link} / ${handOver}`);
          assert.equal(handOver, tr(lang, 'vault.xfer_title'));
          // The join-code window sends the user to the button the new device shows.
          assert.ok(
              (await text('[data-i18n="keymodal.step1"]')).includes(tr(lang, 'auth.join.link')));
          // The refusal of a join code on this device names the fold as Transfer shows it.
          assert.ok(tr(lang, 'list.scan_join_refused').includes(link));
        }
      });

  test('unlock shows the key derivation under way', async () => {
    await page.click('#lock-btn');
    for (const [i, lang] of LANGS.entries()) {
      await harness.waitView(page, 'auth');
      await harness.waitScreen(page, 'screen-unlock');
      await setLang(page, lang);
      await page.fill('#unlock-password', PASSWORD);
      const busy = await page.evaluate(() => {
        const b = document.getElementById('unlock-submit');
        b.click();
        return {disabled: b.disabled, text: b.textContent, aria: b.getAttribute('aria-busy')};
      });
      assert.deepEqual(busy, {disabled: true, text: tr(lang, 'auth.unlock.busy'), aria: 'true'});
      await harness.waitView(page, 'main', harness.KDF_WAIT);
      await harness.waitScreen(page, 'screen-list');
      if (i < LANGS.length - 1) await page.click('#lock-btn');
    }
  });
});
