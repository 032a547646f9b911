// The main window's list, menus and tools, walked as a user in browser mode at 1280x800 in Russian,
// English and Chinese: record tiles show their titles, the Add menu follows the arrow keys, the
// command palette runs the action its typed text names (never the first row of an older text), and
// buttons open the palette and the clipboard history. Screenshots go to VELMORA_ARTIFACTS.
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import * as harness from './harness.mjs';
import {shots, waitScreen} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
const {KINDS} = await import('../../frontend/screens/vault/vault.js');

const LANGS = ['ru', 'en', 'zh'];
const PASSWORD = 'correct horse battery';

function tr(lang, key) {
  i18n.setLang(lang);
  return i18n.t(key);
}

const run = harness.fileRun('velmora-keys-');

async function setLang(page, lang) {
  for (let i = 0; i < 3; i++) {
    if (await page.evaluate(() => document.documentElement.lang) === lang) return;
    await page.click('#lang-switch');
  }
  assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
}

const focusedKind = (page) => page.evaluate(
    () => document.activeElement?.closest('#add-menu .menu-item')?.dataset.kind ?? '');

describe('menus and tools from the keyboard', () => {
  let page;

  before(async () => {
    const {env} = run.freshHome();
    const {url} = await run.startApp(env);
    const context = await run.browser().newContext(
        {viewport: {width: 1280, height: 800}, reducedMotion: 'reduce'});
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

  test(
      'a tile shows a title of some thirty characters whole, a longer one in its tooltip',
      async () => {
        const whole = [
          'Quarterly tax office account', 'Company VPN for the Berlin office',
          'Налоговая, личный кабинет', '公司柏林办公室的虚拟专用网络账户'
        ];
        const long = 'Shared family streaming subscription with the long name nobody reads, ' +
            'kept here for the evening films';
        for (const title of [...whole, long])
          await page.evaluate(
              (tt) => window.velmora.call('main.App.AddItem', 'login', tt, []), title);
        await page.fill('#search-input', 'x');
        await page.fill('#search-input', '');
        await page.waitForFunction(
            (n) => document.querySelectorAll('#item-list .item-title').length === n,
            whole.length + 1);
        const tiles = await page.evaluate(
            () => [...document.querySelectorAll('#item-list .item-title')].map(
                (n) => ({
                  text: n.textContent,
                  tip: n.title,
                  shown: n.scrollHeight <= n.clientHeight + 1 && n.scrollWidth <= n.clientWidth + 1,
                })));
        for (const title of whole) {
          const tile = tiles.find((x) => x.text === title);
          assert.equal(tile.shown, true, `"${title}" is cut`);
        }
        const cut = tiles.find((x) => x.text === long);
        assert.equal(cut.shown, false);
        assert.equal(cut.tip, long);
        await page.screenshot({path: join(shots, 'list-tiles-1280.png')});
      });

  test('the Add menu follows the arrow keys, Home, End and Escape', async () => {
    const kinds = KINDS.map((k) => k.kind);
    await page.focus('#add-btn');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#add-menu:not([hidden])');
    assert.equal(await focusedKind(page), kinds[0]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedKind(page), kinds[2]);
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedKind(page), kinds[1]);
    await page.keyboard.press('End');
    assert.equal(await focusedKind(page), kinds.at(-1));
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedKind(page), kinds[0], 'the arrows wrap');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focusedKind(page), kinds.at(-1));
    await page.keyboard.press('Home');
    assert.equal(await focusedKind(page), kinds[0]);
    await page.screenshot({path: join(shots, 'keys-add-menu.png')});
    await page.keyboard.press('Escape');
    await page.waitForSelector('#add-menu', {state: 'hidden'});
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'add-btn');

    // ArrowUp on the closed button opens the menu on its last entry; Enter opens that form.
    await page.keyboard.press('ArrowUp');
    await page.waitForSelector('#add-menu:not([hidden])');
    assert.equal(await focusedKind(page), kinds.at(-1));
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await waitScreen(page, 'screen-edit');
    assert.equal(await page.locator('#edit-kind').inputValue(), kinds.at(-2));
    await page.keyboard.press('Escape');
    await waitScreen(page, 'screen-list');
  });

  test('the palette runs what its text names, opened by its button', async () => {
    for (const lang of LANGS) {
      await setLang(page, lang);
      const gen = tr(lang, 'palette.actions.generator');
      const lock = tr(lang, 'palette.actions.lock');
      assert.equal(
          await page.locator('#rail-palette').innerText(),
          tr(lang, 'rail.palette').toLocaleUpperCase(lang));
      await page.click('#rail-palette');
      await page.waitForSelector('#palette-overlay:not([hidden])');
      await page.waitForFunction(() => document.activeElement?.id === 'palette-input');

      // The actions that answer the text are the only ones left.
      await page.keyboard.type(lock.slice(0, 3));
      await page.waitForFunction(
          (want) => [...document.querySelectorAll('#palette-body .palette-row-label')]
                        .map((n) => n.textContent)
                        .join('|') === want,
          lock);
      if (lang === 'ru') await page.screenshot({path: join(shots, 'keys-palette-filter-ru.png')});

      // Typed and sent at once, before the search's pause: the generator opens, not the first row.
      await page.fill('#palette-input', '');
      await page.keyboard.type(gen.slice(0, 3));
      await page.keyboard.press('Enter');
      await page.waitForSelector('#gen-modal:not([hidden])');
      await harness.waitScreen(page, 'screen-list');
      await page.keyboard.press('Escape');
      await page.waitForSelector('#gen-modal', {state: 'hidden'});

      // A text no action holds runs nothing.
      await page.click('#rail-palette');
      await page.waitForFunction(() => document.activeElement?.id === 'palette-input');
      await page.keyboard.type('zzzq');
      await page.keyboard.press('Enter');
      await page.waitForFunction(
          () => document.querySelectorAll('#palette-body .palette-row').length === 0);
      assert.equal(await page.isVisible('#palette-overlay'), true);
      await page.keyboard.press('Escape');
      await page.waitForSelector('#palette-overlay', {state: 'hidden'});
    }
  });

  test('the clipboard history opens from its button', async () => {
    for (const lang of LANGS) {
      await setLang(page, lang);
      const button = page.locator('#rail-cliphist');
      assert.equal(await button.innerText(), tr(lang, 'rail.cliphist').toLocaleUpperCase(lang));
      assert.equal(await button.getAttribute('data-tooltip'), tr(lang, 'list.cliphist_tooltip'));
      await button.click();
      await page.waitForSelector('#cliphist-overlay:not([hidden])');
      if (lang === 'en') await page.screenshot({path: join(shots, 'keys-cliphist-button.png')});
      await page.keyboard.press('Escape');
      await page.waitForSelector('#cliphist-overlay', {state: 'hidden'});
    }
  });
});
