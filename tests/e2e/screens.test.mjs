// What a new user meets on the screens, walked with the mouse and keyboard in browser mode (the
// real executable, a private home, Debian's chromium at the main window's size): every Add-menu
// entry opens its form; a pasted text of several lines comes back exactly; the checklist's Go does
// what its step names; the damaged-vault screen names this platform's file in every language; the
// biometric offer appears only with a verifier and keeps the keyboard; only the list scrolls;
// each screen gives its first field the focus and Escape goes back, asking before unsaved edits
// are dropped; Chinese and emoji come from the installed fonts; back-end texts arrive translated.
// Screenshots of the fixed screens go to VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {chmodSync, mkdirSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import * as harness from './harness.mjs';
import {createVault, KDF_WAIT, shots, STEP_WAIT, waitScreen, waitView} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
const {KINDS} = await import('../../frontend/screens/vault/vault.js');

const LANGS = ['ru', 'en', 'zh'];
const PASSWORD = 'correct horse battery';
const MAIN_SIZE = {
  width: 900,
  height: 640
};

function tr(lang, key, vars) {
  i18n.setLang(lang);
  return i18n.t(key, vars);
}

const run = harness.fileRun('velmora-screens-');
const freshHome = run.freshHome;
const startApp = async (env) => (await run.startApp(env)).url;

// A page in the given language; the one-time biometric offer is settled unless `offer` is set.
async function newPage({lang = 'en', offer = false} = {}) {
  const context = await run.browser().newContext({viewport: MAIN_SIZE, reducedMotion: 'reduce'});
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  await page.addInitScript(([l, o]) => {
    if (!localStorage.getItem('tessary.lang')) localStorage.setItem('tessary.lang', l);
    if (!o) localStorage.setItem('bio_offer_done', '1');
  }, [lang, offer]);
  return page;
}

async function setLang(page, lang) {
  // The language chip cycles ru -> en -> zh, as a user clicks through it.
  for (let i = 0; i < 3; i++) {
    if (await page.evaluate(() => document.documentElement.lang) === lang) return;
    await page.click('#lang-switch');
  }
  assert.equal(await page.evaluate(() => document.documentElement.lang), lang);
}

const bridge = (page, method, ...args) =>
    page.evaluate(([m, a]) => window.velmora.call(`main.App.${m}`, ...a), [method, args]);

const activeId = (page) => page.evaluate(() => document.activeElement?.id || '');

async function waitToast(page, want) {
  await page.waitForFunction((w) => document.getElementById('toast').textContent === w, want);
}

// The element a real pointer reaches at the centre of `selector`, as an id or class list.
const hitAt = (page, selector) => page.evaluate((sel) => {
  const box = document.querySelector(sel).getBoundingClientRect();
  const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  return hit ? !!hit.closest(sel) : false;
}, selector);

// The list as the back end has it now (records added through the bridge): a search typed and
// cleared, as a user would.
async function refreshList(page) {
  const drawn = () => performance.getEntriesByName('vault:list-rendered').length;
  const before = await page.evaluate(drawn);
  await page.fill('#search-input', 'x');
  await page.fill('#search-input', '');
  await page.waitForFunction(
      (n) => performance.getEntriesByName('vault:list-rendered').length > n, before);
}

async function backToList(page) {
  await page.keyboard.press('Escape');
  await waitScreen(page, 'screen-list');
}

describe('main window', () => {
  let page;

  before(async () => {
    const {env} = freshHome();
    const url = await startApp(env);
    page = await newPage({lang: 'en'});
    await createVault(page, url, PASSWORD);
    // This home has no keyring, so the window tells once where the device key is kept; the user
    // reads it and puts it away before the layout is looked at.
    await page.waitForSelector('#devkey-banner:not([hidden])');
    await page.click('#devkey-ok');
    await page.waitForSelector('#devkey-banner', {state: 'hidden'});
  });

  after(() => assert.deepEqual(page.errors, []));

  test('the list screen gives the search field the focus', async () => {
    await page.waitForFunction(() => document.activeElement?.id === 'search-input');
  });

  test('every entry of the Add menu is reached by the pointer and opens its form', async () => {
    for (const lang of LANGS) {
      await setLang(page, lang);
      for (const [i, k] of KINDS.entries()) {
        await page.click('#add-btn');
        const item = `#add-menu [data-kind="${k.kind}"]`;
        await page.waitForSelector(item);
        assert.equal(await page.locator(item).textContent(), tr(lang, k.key));
        // Nothing of the page lies over the entry: the pointer lands on it.
        assert.equal(await hitAt(page, item), true, `${lang}: ${k.kind} is covered`);
        if (i === 0) await page.screenshot({path: join(shots, `screens-add-menu-${lang}.png`)});
        await page.click(item);
        await waitScreen(page, 'screen-edit');
        assert.equal(await page.locator('#edit-kind').inputValue(), k.kind);
        assert.equal(await page.isHidden('#add-menu'), true);
        // The form's first field has the focus; an untouched form leaves without a question.
        await page.waitForFunction(() => document.activeElement?.id === 'edit-title');
        await page.waitForFunction(
            () => document.querySelectorAll('#edit-fields .field-row').length > 0);
        await backToList(page);
      }
    }
    await setLang(page, 'en');
  });

  test('a pasted text of several lines comes back byte for byte', async () => {
    const body = 'Line one\n\tindented line two\n\n  spaces kept  \nЗаметка · 笔记 🔑\n';
    const extra = 'first\nsecond\nthird';
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    const paste = async (text) => {
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await page.keyboard.press('Control+V');
    };
    await page.click('#add-btn');
    await page.click('#add-menu [data-kind="note"]');
    await waitScreen(page, 'screen-edit');
    await page.waitForSelector('#edit-fields .field-row textarea.fr-value');
    await page.waitForFunction(() => document.activeElement?.id === 'edit-title');
    await page.keyboard.type('Pasted note');
    await page.click('#edit-fields .field-row textarea.fr-value');
    await paste(body);
    // A field of the user's own starts as one line; a pasted text of several lines turns it into
    // a text area instead of being flattened.
    await page.click('#edit-add-field');
    const added = page.locator('#edit-fields .field-row').last();
    await added.locator('.fr-label').fill('Steps');
    assert.equal(await added.locator('input.fr-value').count(), 1);
    await added.locator('.fr-value').click();
    await page.keyboard.type('x');
    await paste(extra);
    assert.equal(await added.locator('textarea.fr-value').inputValue(), 'x' + extra);
    await page.screenshot({path: join(shots, 'screens-note-edit.png')});
    await page.click('#edit-save');
    await waitScreen(page, 'screen-detail');

    const values = await page.locator('#detail-fields .detail-value').allTextContents();
    assert.deepEqual(values, [body, 'x' + extra]);
    await page.screenshot({path: join(shots, 'screens-note-detail.png')});
    const id = await page.evaluate(async () => {
      const items = await window.velmora.call('main.App.List');
      return items.find((i) => i.title === 'Pasted note').id;
    });
    const stored = await bridge(page, 'GetItem', id);
    assert.deepEqual(stored.fields.map((f) => f.value), [body, 'x' + extra]);

    await page.click('#detail-edit');
    await waitScreen(page, 'screen-edit');
    const areas = page.locator('#edit-fields textarea.fr-value');
    assert.equal(await areas.count(), 2);
    assert.equal(await areas.nth(0).inputValue(), body);
    assert.equal(await areas.nth(1).inputValue(), 'x' + extra);
    await page.keyboard.press('Escape');
    await waitScreen(page, 'screen-detail');
    await backToList(page);
  });

  test('Escape leaves detail and form, asking before unsaved edits are dropped', async () => {
    await page.click('#item-list .item-card >> text=Pasted note');
    await waitScreen(page, 'screen-detail');
    await page.waitForFunction(() => document.activeElement?.id === 'detail-back');
    await page.click('#detail-edit');
    await waitScreen(page, 'screen-edit');
    await page.waitForFunction(() => document.activeElement?.id === 'edit-title');
    await page.keyboard.press('End');
    await page.keyboard.type(' (changed)');
    for (const lang of LANGS) {
      await setLang(page, lang);
      await page.keyboard.press('Escape');
      await page.waitForSelector('#discard-modal:not([hidden])');
      assert.equal(
          await page.locator('#discard-title').textContent(), tr(lang, 'edit.discard_title'));
      assert.equal(
          await page.locator('#discard-confirm').textContent(), tr(lang, 'edit.discard_confirm'));
      assert.equal(await activeId(page), 'discard-keep');
      await page.screenshot({path: join(shots, `screens-discard-${lang}.png`)});
      // Escape answers "keep editing": the form and what was typed stay.
      await page.keyboard.press('Escape');
      await page.waitForSelector('#discard-modal', {state: 'hidden'});
      assert.equal(await page.isVisible('#screen-edit'), true);
      assert.equal(await page.locator('#edit-title').inputValue(), 'Pasted note (changed)');
    }
    await setLang(page, 'en');
    // The back arrow asks too; Discard leaves without saving.
    await page.click('#edit-back');
    await page.waitForSelector('#discard-modal:not([hidden])');
    await page.click('#discard-confirm');
    await waitScreen(page, 'screen-detail');
    assert.equal(await page.locator('#detail-title').textContent(), 'Pasted note');
    await backToList(page);
  });

  test('the checklist Go is a button that does what its step names', async () => {
    await page.evaluate(() => localStorage.removeItem('tessary.recovery_done'));
    await page.click('#tab-vault');
    await page.click('#checklist-door');
    for (const lang of LANGS) {
      await setLang(page, lang);
      const go = page.locator('#checklist-steps button.step-go');
      assert.equal(await go.count(), 1);
      assert.equal(await go.textContent(), tr(lang, 'checklist.go'));
      await page.screenshot({path: join(shots, `screens-checklist-${lang}.png`)});
    }
    await setLang(page, 'en');
    // Vault key saved: Go (here from the keyboard) shows the key this device keeps; Continue
    // brings the list back with the step done.
    await page.focus('#checklist-steps button.step-go');
    await page.keyboard.press('Enter');
    await waitScreen(page, 'screen-init-recovery');
    assert.ok((await page.locator('#init-secret-key').textContent()).length >= 20);
    assert.equal(await page.isHidden('#keys-warn-once'), true);
    await page.screenshot({path: join(shots, 'screens-checklist-key.png')});
    await page.click('#init-recovery-next');
    await waitScreen(page, 'screen-list');
    assert.equal(await page.locator('#init-secret-key').textContent(), '');
    assert.equal(await page.evaluate(() => localStorage.getItem('tessary.recovery_done')), '1');
    // TOTP connected: Go opens the form for a TOTP record.
    if (await page.isHidden('#checklist-panel')) await page.click('#checklist-door');
    await page.click('#checklist-steps button.step-go');
    await waitScreen(page, 'screen-edit');
    assert.equal(await page.locator('#edit-kind').inputValue(), 'totp');
    await backToList(page);
    // Entries imported: Go says what import can do today.
    await page.evaluate(() => window.velmora.call('main.App.AddItem', 'totp', 'Mail code', [
      {key: 'secret', label: '', field_type: 'totp', value: 'GEZDGNBVGY3TQOJQ', sensitive: true}
    ]));
    await refreshList(page);
    if (await page.isHidden('#checklist-panel')) await page.click('#checklist-door');
    await page.waitForFunction(
        () => document.getElementById('checklist-badge').textContent === '4/5');
    await page.click('#checklist-steps button.step-go');
    await waitToast(page, tr('en', 'list.import_stub'));
    await page.click('#checklist-door');
  });

  test('only the list scrolls: top bar, search and doors stay', async () => {
    const long = 'A very long title that runs across the whole head of the detail screen ' +
        'and on over several lines, '.repeat(3);
    await page.evaluate(async (title) => {
      const call = (m, ...a) => window.velmora.call(`main.App.${m}`, ...a);
      for (let i = 0; i < 24; i++) {
        const fields = [];
        for (let f = 0; f < (i === 0 ? 12 : 1); f++)
          fields.push({
            key: `line${f}`,
            label: `Line ${f}`,
            field_type: 'text',
            value: `record ${i}`,
            sensitive: false
          });
        await call(
            'AddItem', 'note', i === 0 ? title : `Record ${String(i).padStart(2, '0')}`, fields);
      }
    }, long);
    await refreshList(page);
    await page.waitForFunction(
        () => document.querySelectorAll('#item-list .item-card').length > 20);
    const before = await page.evaluate(
        () => ({
          bar: document.querySelector('.topbar').getBoundingClientRect().top,
          search: document.getElementById('search-input').getBoundingClientRect().top,
        }));
    const box = await page.locator('#item-list').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + 40);
    await page.mouse.wheel(0, 900);
    await page.waitForFunction(() => document.getElementById('list-scroll').scrollTop > 200);
    const afterScroll = await page.evaluate(
        () => ({
          page: document.scrollingElement.scrollTop,
          bar: document.querySelector('.topbar').getBoundingClientRect().top,
          search: document.getElementById('search-input').getBoundingClientRect().top,
        }));
    assert.deepEqual(afterScroll, {page: 0, ...before});
    assert.equal(await hitAt(page, '#add-btn'), true);
    assert.equal(await hitAt(page, '#search-input'), true);
    await page.screenshot({path: join(shots, 'screens-list-scrolled.png')});
    // A door opened down the list brings its panel, which heads the list, into view.
    await page.click('#score-door');
    await page.waitForFunction(() => document.getElementById('list-scroll').scrollTop === 0);
    assert.equal(await hitAt(page, '#score-improve'), true);
    await page.click('#score-door');

    // The detail's head stays on top, painted: a long title scrolls under it unseen.
    await page.fill('#search-input', 'very long title');
    await page.waitForFunction(
        () => document.querySelectorAll('#item-list .item-card').length === 1);
    await page.click('#item-list .item-card');
    await waitScreen(page, 'screen-detail');
    await page.mouse.move(450, 400);
    await page.mouse.wheel(0, 60);
    await page.waitForFunction(() => document.getElementById('screen-detail').scrollTop > 20);
    const head = await page.evaluate(() => {
      const h = document.querySelector('#screen-detail .screen-head');
      const r = h.getBoundingClientRect();
      const bg = getComputedStyle(h).backgroundColor;
      return {top: r.top, bg, pageTop: document.scrollingElement.scrollTop};
    });
    assert.equal(head.top, 0);
    assert.equal(head.pageTop, 0);
    assert.doesNotMatch(head.bg, /rgba\(0, 0, 0, 0\)|transparent|\/ 0\.|, 0\.\d+\)$/);
    assert.equal(await hitAt(page, '#detail-edit'), true);
    await page.screenshot({path: join(shots, 'screens-detail-scrolled.png')});
    await backToList(page);
    await page.fill('#search-input', '');
  });

  test('Chinese and emoji are drawn with the installed fonts', async () => {
    await setLang(page, 'zh');
    await page.evaluate(async () => {
      await window.velmora.call('main.App.AddItem', 'note', '钥匙 🔑 笔记', []);
    });
    await page.fill('#search-input', '钥匙');
    await page.waitForFunction(() => {
      const titles = [...document.querySelectorAll('#item-list .item-title')];
      return titles.length === 1 && titles[0].textContent === '钥匙 🔑 笔记';
    });
    const stack = await page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.match(stack, /Noto Sans CJK SC/);
    assert.match(stack, /Noto Color Emoji/);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const {root} = await cdp.send('DOM.getDocument', {depth: -1});
    const fontsOf = async (selector) => {
      const {nodeId} = await cdp.send('DOM.querySelector', {nodeId: root.nodeId, selector});
      const {fonts} = await cdp.send('CSS.getPlatformFontsForNode', {nodeId});
      return fonts.map((f) => f.familyName).join(', ');
    };
    const title = await fontsOf('#item-list .item-card .item-title');
    assert.match(title, /Noto Sans CJK/);
    assert.match(title, /Noto Color Emoji/);
    assert.match(await fontsOf('#tab-transfer'), /Noto Sans CJK/);
    await page.screenshot({path: join(shots, 'screens-fonts-zh.png')});
    await page.fill('#search-input', '');
    await setLang(page, 'en');
  });

  test('the generator length range reads translated in every language', async () => {
    for (const lang of LANGS) {
      await setLang(page, lang);
      await page.click('#rail-gen');
      await page.waitForFunction(() => document.activeElement?.id === 'gen-length');
      for (const [typed, want] of [
               ['-5', tr(lang, 'err.gen_range', {len: '-5'})],
               ['3', tr(lang, 'err.gen_range', {len: '3'})],
               ['99999999999999999999', tr(lang, 'err.bad_argument')],
      ]) {
        await page.fill('#gen-length', typed);
        await page.click('#gen-run');
        await page.waitForFunction(
            (w) => document.getElementById('gen-error').textContent === w, want);
        assert.doesNotMatch(want, new RegExp(tr(lang, 'err.untranslated')));
      }
      await page.screenshot({path: join(shots, `screens-gen-range-${lang}.png`)});
      await page.keyboard.press('Escape');
      await page.waitForSelector('#gen-modal', {state: 'hidden'});
    }
    await setLang(page, 'en');
  });

  test('the unlock screen gives the password field the focus', async () => {
    await page.click('#lock-btn');
    await waitView(page, 'auth');
    await waitScreen(page, 'screen-unlock');
    await page.waitForFunction(() => document.activeElement?.id === 'unlock-password');
    await page.keyboard.type(PASSWORD);
    await page.keyboard.press('Enter');
    await waitView(page, 'main');
    await waitScreen(page, 'screen-list');
    await page.waitForFunction(() => document.activeElement?.id === 'search-input');
  });
});

describe('biometric offer', () => {
  let page, url;

  before(async () => {
    const {env} = freshHome();
    url = await startApp(env);
  });

  // Answers of the verifier the page sees; the back end's own answer on this platform otherwise.
  async function verifier(p, available) {
    await p.route('**/__velmora/call', async (route) => {
      const body = route.request().postDataJSON();
      if (available !== null && body.method === 'main.App.BiometricAvailable')
        return route.fulfill({status: 200, contentType: 'application/json', body: 'true'});
      return route.continue();
    });
  }

  test('not offered where the verifier is not available', async () => {
    page = await newPage({lang: 'en', offer: true});
    await verifier(page, null);
    const answered = page.waitForResponse(
        (r) => r.url().endsWith('/__velmora/call') &&
            r.request().postDataJSON().method === 'main.App.BiometricAvailable',
        {timeout: KDF_WAIT + STEP_WAIT});  // the vault is created first
    await createVault(page, url, PASSWORD);
    const res = await answered;
    assert.equal(await res.text(), 'false');
    await page.waitForFunction(() => document.activeElement?.id === 'search-input');
    assert.equal(await page.isHidden('#bio-modal'), true);
    // Still due for the day a verifier is there.
    assert.equal(await page.evaluate(() => localStorage.getItem('bio_offer_done')), null);
    assert.deepEqual(page.errors, []);
  });

  test('with a verifier it takes the focus, keeps Tab and closes with Escape', async () => {
    await verifier(page, true);
    for (const lang of LANGS) {
      await page.evaluate((l) => {
        localStorage.removeItem('bio_offer_done');
        localStorage.setItem('tessary.lang', l);
      }, lang);
      await page.reload();
      await waitScreen(page, 'screen-list');
      await page.waitForSelector('#bio-modal:not([hidden])');
      assert.equal(
          await page.locator('#bio-modal-title').textContent(), tr(lang, 'bio.offer_title'));
      await page.waitForFunction(() => document.activeElement?.id === 'bio-offer-enable');
      await page.screenshot({path: join(shots, `screens-bio-offer-${lang}.png`)});
      const seen = [];
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        seen.push(await activeId(page));
      }
      assert.ok(seen.every((id) => id.startsWith('bio-')), seen.join());
      await page.keyboard.press('Escape');
      await page.waitForSelector('#bio-modal', {state: 'hidden'});
      assert.equal(await page.evaluate(() => localStorage.getItem('bio_offer_done')), '1');
      await page.waitForFunction(() => document.activeElement?.id === 'search-input');
    }
    assert.deepEqual(page.errors, []);
  });
});

describe('damaged vault file', () => {
  test('names this platform\'s file, in every language', async () => {
    const {home, env} = freshHome();
    const dir = join(home, 'config', 'tessary');
    mkdirSync(dir, {recursive: true});
    chmodSync(dir, 0o700);
    const file = join(dir, 'vault.bin');
    writeFileSync(file, 'this is no vault at all', {mode: 0o600});
    const url = await startApp(env);
    const page = await newPage({lang: 'ru'});
    await page.goto(url);
    await waitView(page, 'auth');
    await waitScreen(page, 'screen-fatal');
    await page.waitForFunction(() => document.getElementById('fatal-path').textContent !== '');
    assert.equal(await page.locator('#fatal-path').textContent(), file);
    assert.equal(await activeId(page), 'fatal-retry');
    for (const lang of LANGS) {
      await setLang(page, lang);
      assert.equal(
          await page.locator('#screen-fatal h1').textContent(), tr(lang, 'auth.fatal.title'));
      const reason = await page.locator('#fatal-reason').textContent();
      assert.ok(reason !== '' && !reason.startsWith(tr(lang, 'err.untranslated')), reason);
      assert.equal(await page.evaluate(() => document.title), tr(lang, 'app.name'));
      await page.screenshot({path: join(shots, `screens-fatal-${lang}.png`)});
    }
    assert.deepEqual(page.errors, []);
  });
});
