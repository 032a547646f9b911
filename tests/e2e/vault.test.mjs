// The main window's vault screens end to end in browser mode: the real executable with a fresh
// config folder and Debian's chromium. A login is added with the generator, found, opened (its TOTP
// code turns over at the period boundary: the seed carries a 3 s period), its password copied
// through the secret clipboard path, edited, favourited, organised and deleted in two steps; the
// security score counts weak and reused passwords. A second vault of 10,000 records, written by the
// fixture tool, times a search from keystroke to drawn list. Screenshots of the list, detail and
// edit screens in each palette go to VELMORA_ARTIFACTS (default build/artifacts).
// VELMORA_BIN names the executable (default: build/asan/velmora); the fixture tool is
// vault_fixture beside it.
import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import {existsSync} from 'node:fs';
import {dirname, join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import * as harness from './harness.mjs';
import {bin, scaled, shots, STEP_WAIT, waitScreen, waitView} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;

const fixtureTool = join(dirname(bin), 'vault_fixture');
const PASSWORD = 'correct horse battery';
const MAIN_SIZE = {
  width: 900,
  height: 640
};
const TOTP_URI = 'otpauth://totp/Mail:ann?secret=GEZDGNBVGY3TQOJQ&period=3';

const run = harness.fileRun('velmora-vault-');
const freshHome = run.freshHome;
const startApp = async (env) => (await run.startApp(env)).url;

async function newPage(extraHTTPHeaders = {}) {
  const page =
      await run.browser().newPage({viewport: MAIN_SIZE, reducedMotion: 'reduce', extraHTTPHeaders});
  await page.addInitScript(() => {
    if (!localStorage.getItem('tessary.lang')) localStorage.setItem('tessary.lang', 'en');
    // The one-time Windows Hello offer would stand over the list.
    localStorage.setItem('bio_offer_done', '1');
  });
  return page;
}

const text = (page, sel) => page.locator(sel).first().textContent();

// Every bridge call from here on is noted (method and first argument) for the assertions below.
async function recordCalls(page) {
  await page.evaluate(() => {
    window.__calls = [];
    // The shell's runtime object is frozen: a copy with a noting call takes its place.
    const rt = window.velmora;
    const real = rt.call.bind(rt);
    window.velmora = {
      ...rt,
      call: (method, ...args) => {
        window.__calls.push({method, first: args[0]});
        return real(method, ...args);
      },
    };
  });
}

const calls = (page, method) =>
    page.evaluate((m) => window.__calls.filter((c) => c.method === m).map((c) => c.first), method);

const bridge = (page, method, ...args) =>
    page.evaluate(([m, a]) => window.velmora.call(m, ...a), [method, args]);

const row = (page, i) => page.locator('#edit-fields .field-row').nth(i);

async function waitToast(page, want) {
  await page.waitForFunction((w) => document.getElementById('toast').textContent === w, want);
}

describe('vault screens', () => {
  let page;
  let password = '';

  before(async () => {
    const {env} = freshHome();
    const url = await startApp(env);
    page = await newPage();
    await harness.createVault(page, url, PASSWORD);
    await recordCalls(page);
  });

  test('add a login with a generated password and a TOTP seed', async () => {
    assert.equal(await page.isVisible('#list-empty'), true);
    await page.click('#add-btn');
    await page.click('#add-menu [data-kind="login"]');
    await waitScreen(page, 'screen-edit');
    await page.waitForFunction(
        () => document.querySelectorAll('#edit-fields .field-row').length === 5);
    assert.equal(await text(page, '#edit-mode-title'), t('edit.mode_add'));
    // Template rows show the dictionary label as a placeholder, never as typed text.
    assert.equal(await row(page, 1).locator('.fr-label').inputValue(), '');
    assert.equal(
        await row(page, 1).locator('.fr-label').getAttribute('placeholder'), t('field.username'));

    await page.fill('#edit-title', 'Mail');
    await row(page, 0).locator('.fr-value').fill('https://mail.example.org/inbox');
    await row(page, 1).locator('.fr-value').fill('ann');
    assert.equal(await row(page, 2).locator('.fr-value').getAttribute('type'), 'password');
    await row(page, 2).locator('.fr-gen').click();
    await page.waitForFunction(
        () => document.querySelectorAll('#edit-fields .fr-value')[2].value.length === 16);
    password = await row(page, 2).locator('.fr-value').inputValue();
    await row(page, 3).locator('.fr-value').fill(TOTP_URI);

    // A bad address stops the save with the field's label and the reason.
    await row(page, 0).locator('.fr-value').fill('mail.example.org');
    await page.click('#edit-save');
    assert.equal(
        await text(page, '#edit-error'),
        t('edit.err_field', {label: t('field.url'), reason: t('edit.err_url')}));
    await row(page, 0).locator('.fr-value').fill('https://mail.example.org/inbox');
    await page.screenshot({path: join(shots, 'vault-edit-add.png')});
    await page.click('#edit-save');
    await waitScreen(page, 'screen-detail');
    assert.equal(await text(page, '#detail-title'), 'Mail');
    assert.equal(await text(page, '#detail-rev'), t('detail.version', {rev: 1}));
    assert.deepEqual(
        await calls(page, 'main.App.GenPassword'),
        [{len: 16, lower: true, upper: true, digit: true, symbol: true}]);
  });

  test('search finds it, nothing else matches a stranger text', async () => {
    await page.click('#detail-back');
    await waitScreen(page, 'screen-list');
    await page.fill('#search-input', 'zzz-no-such-record');
    await page.waitForSelector('#list-no-results', {state: 'visible'});
    assert.equal(await page.isVisible('#list-empty'), false);
    assert.equal(await page.locator('#item-list .item-card').count(), 0);
    await page.fill('#search-input', 'mail');
    await page.waitForSelector('#item-list .item-card');
    assert.equal(await page.locator('#item-list .item-card').count(), 1);
    assert.equal(await text(page, '#item-list .item-meta'), 'ann · mail.example.org');
    assert.deepEqual(await calls(page, 'main.App.Search'), ['zzz-no-such-record', 'mail']);
  });

  test('the detail shows a live TOTP code that turns over at the period boundary', async () => {
    await page.click('#item-list .item-card .item-title');
    await waitScreen(page, 'screen-detail');
    await page.waitForFunction(
        () => /^\d{6}$/.test(document.querySelector('.totp-widget .totp-code').textContent));
    // Wait for the next 3 s window and a new code.
    const first = await text(page, '.totp-widget .totp-code');
    const firstCodes = (await calls(page, 'main.App.TotpCode')).length;
    await page.waitForFunction(
        (n) => window.__calls.filter((c) => c.method === 'main.App.TotpCode').length > n,
        firstCodes, {timeout: STEP_WAIT});
    await page.waitForFunction(
        (c) => /^\d{6}$/.test(document.querySelector('.totp-widget .totp-code').textContent) &&
            document.querySelector('.totp-widget .totp-code').textContent !== c,
        first, {timeout: STEP_WAIT});
    const period = await bridge(page, 'main.App.TotpPeriod', TOTP_URI);
    assert.equal(period, 3);
    // The page holds no trace of the seed.
    assert.equal((await page.content()).includes('GEZDGNBVGY3TQOJQ'), false);
    assert.equal((await page.content()).includes(password), false);
  });

  test('copying the password goes through the secret clipboard path', async () => {
    const rowEl = page.locator('.detail-field', {hasText: t('field.password')});
    await rowEl.click();
    await page.waitForFunction(
        (pw) =>
            window.__calls.some((c) => c.method === 'main.App.ClipCopySecret' && c.first === pw),
        password);
    assert.equal((await calls(page, 'main.App.ClipCopy')).includes(password), false);
  });

  test('edit keeps labels empty for template fields; favourite; organise', async () => {
    await page.click('#detail-edit');
    await waitScreen(page, 'screen-edit');
    assert.equal(await text(page, '#edit-mode-title'), t('edit.mode_edit'));
    await page.fill('#edit-title', 'Mail (work)');
    await page.fill('#edit-category', ' Work / Mail ');
    await page.fill('#edit-tags', 'b, a,, b ');
    await row(page, 4).locator('.fr-label').fill('Recovery hint');
    await row(page, 4).locator('.fr-value').fill('the blue notebook');
    await page.screenshot({path: join(shots, 'vault-edit.png')});
    await page.click('#edit-save');
    await waitScreen(page, 'screen-detail');
    assert.equal(await text(page, '#detail-title'), 'Mail (work)');
    assert.equal(await text(page, '#detail-rev'), t('detail.version', {rev: 3}));
    assert.deepEqual(
        await page.locator('#detail-crumbs .crumb').allTextContents(), ['Work', 'Mail']);
    assert.deepEqual(await page.locator('#detail-tags .chip').allTextContents(), ['b', 'a']);
    const id = await page.evaluate(
        () => window.__calls.filter((c) => c.method === 'main.App.GetItem').at(-1).first);
    const stored = await bridge(page, 'main.App.GetItem', id);
    assert.deepEqual(stored.fields.map((f) => [f.key, f.label]), [
      ['url', ''], ['username', ''], ['password', ''], ['totp', ''], ['notes', 'Recovery hint']
    ]);
    assert.equal(stored.category, 'Work / Mail');

    await page.click('#detail-fav');
    await waitToast(page, t('list.fav_added'));
    await page.click('#detail-back');
    await waitScreen(page, 'screen-list');
    await page.waitForSelector('#item-list .list-heading');
    assert.deepEqual(
        await page.locator('#item-list .list-heading').allTextContents(), [t('list.favorites')]);
    assert.equal(await page.locator('#item-list .item-card .tile-star.on').count(), 1);
  });

  test('the security score counts weak and reused passwords', async () => {
    const login =
        (pw) => [{key: 'password', label: '', field_type: 'password', value: pw, sensitive: true}];
    await bridge(page, 'main.App.AddItem', 'login', 'Weak', login('abc'));
    await bridge(page, 'main.App.AddItem', 'login', 'Twin one', login('Same-Pass-2024!x'));
    await bridge(page, 'main.App.AddItem', 'login', 'Twin two', login('Same-Pass-2024!x'));
    // Records added behind the page's back show after the next read: a search typed and cleared.
    await page.fill('#search-input', 'Twin');
    await page.waitForFunction(
        () => document.querySelectorAll('#item-list .item-card').length === 2);
    await page.fill('#search-input', '');
    await page.waitForFunction(
        () => document.querySelectorAll('#item-list .item-card').length === 4);
    await page.click('#score-door');
    await page.waitForSelector('#score-panel', {state: 'visible'});
    const dto = await bridge(page, 'main.App.SecurityScore');
    assert.equal(dto.weak, 1);
    assert.equal(dto.reused, 2);
    await page.waitForFunction(
        (s) => document.getElementById('score-badge').textContent === String(s), dto.score);
    assert.equal(await text(page, '#score-sub'), t('score.sub', {weak: 1, reused: 2, noTotp: 3}));
    await page.click('#score-improve');
    const issues = await page.locator('#score-list .score-item').allTextContents();
    assert.deepEqual(issues, [
      'Weak' + t('score.issue_weak'), 'Twin one' + t('score.issue_reused'),
      'Twin two' + t('score.issue_reused')
    ]);
    await page.screenshot({path: join(shots, 'vault-score.png')});
  });

  test('screenshots of list, detail and edit in each palette', async () => {
    for (const palette of ['iceberg', 'hearth', 'titan']) {
      await page.evaluate((p) => localStorage.setItem('tessary.palette', p), palette);
      await page.reload();
      await waitScreen(page, 'screen-list');
      await recordCalls(page);
      await page.waitForSelector('#item-list .item-card');
      await page.screenshot({path: join(shots, `vault-list-${palette}.png`)});
      await page.click('#item-list .item-card .item-title >> text=Mail (work)');
      await waitScreen(page, 'screen-detail');
      await page.waitForFunction(
          () => /^\d{6}$/.test(document.querySelector('.totp-widget .totp-code').textContent));
      await page.screenshot({path: join(shots, `vault-detail-${palette}.png`)});
      await page.click('#detail-edit');
      await waitScreen(page, 'screen-edit');
      await page.screenshot({path: join(shots, `vault-edit-${palette}.png`)});
      await page.click('#edit-back');
      await waitScreen(page, 'screen-detail');
    }
    await page.evaluate(() => localStorage.removeItem('tessary.palette'));
  });

  test('delete asks twice', async () => {
    await waitScreen(page, 'screen-detail');
    await page.click('#detail-delete');
    assert.equal(await text(page, '#detail-delete'), t('detail.delete_arm'));
    assert.equal(
        await page.evaluate(
            () => document.getElementById('detail-delete').classList.contains('armed')),
        true);
    assert.equal((await calls(page, 'main.App.DeleteItem')).length, 0);
    await page.click('#detail-delete');
    await waitScreen(page, 'screen-list');
    await waitToast(page, t('toast.deleted', {title: 'Mail (work)'}));
    assert.equal((await calls(page, 'main.App.DeleteItem')).length, 1);
    await page.waitForFunction(
        () => document.querySelectorAll('#item-list .item-card').length === 3);
    assert.equal(await page.locator('#item-list .list-heading').count(), 0);
  });
});

describe('a vault of 10,000 records', () => {
  test(
      'search from keystroke to drawn list', {skip: !existsSync(fixtureTool) && 'no vault_fixture'},
      async () => {
        const {home, env} = freshHome();
        const dir = join(home, 'config', 'tessary');
        const made = spawnSync(fixtureTool, [dir, PASSWORD, '10000'], {env, encoding: 'utf8'});
        assert.equal(made.status, 0, made.stderr);
        const url = await startApp(env);
        const page = await newPage();
        await page.goto(url);
        await waitView(page, 'auth');
        await waitScreen(page, 'screen-unlock');
        await page.fill('#unlock-password', PASSWORD);
        await page.click('#unlock-submit');
        const opened = Date.now();
        await waitView(page, 'main');
        await waitScreen(page, 'screen-list', scaled(30000));
        await page.waitForFunction(
            () => document.querySelectorAll('#item-list .item-card').length > 0, null,
            {timeout: scaled(30000)});
        console.log(`10,000 records: main window listed ${Date.now() - opened} ms after unlock`);
        const timings = [];
        for (const q of ['7', '77', '777', 'k']) {
          const ms = await page.evaluate(async (query) => {
            const input = document.getElementById('search-input');
            performance.clearMarks();
            return new Promise((done) => {
              let fetched = 0;
              const obs = new PerformanceObserver((list) => {
                for (const e of list.getEntries()) {
                  if (e.name === 'vault:list-fetched') fetched = e.startTime;
                  if (e.name === 'vault:list-rendered') {
                    obs.disconnect();
                    done({total: e.startTime - start, draw: e.startTime - fetched});
                  }
                }
              });
              obs.observe({entryTypes: ['mark']});
              input.value = query;
              const start = performance.now();
              input.dispatchEvent(new Event('input'));
            });
          }, q);
          const shown = await page.locator('#item-list .item-card').count();
          timings.push({q, ...ms, shown});
        }
        for (const {q, total, draw, shown} of timings) {
          // The total holds the 150 ms typing pause and the back end's search; the page's own
          // share runs from the answer to the drawn list.
          console.log(
              `search "${q}": ${total.toFixed(1)} ms from keystroke to drawn list, ` +
              `${draw.toFixed(1)} ms of it from the answer to the drawn list ` +
              `(goal: 50 ms), ${shown} tiles drawn when measured`);
        }
        // The list grows as it is scrolled (the list itself scrolls, not the page).
        const before = await page.locator('#item-list .item-card').count();
        await page.evaluate(() => {
          const list = document.getElementById('list-scroll');
          list.scrollTo(0, list.scrollHeight);
        });
        await page.waitForFunction(
            (n) => document.querySelectorAll('#item-list .item-card').length > n, before);
        // The back end's share: the bridge call alone.
        for (const q of ['7', '777']) {
          const [ms, n] = await page.evaluate(async (query) => {
            const start = performance.now();
            const r = await window.velmora.call('main.App.Search', query);
            return [performance.now() - start, r.length];
          }, q);
          console.log(`search "${q}": bridge call alone ${ms.toFixed(1)} ms for ${n} records`);
        }
        await page.screenshot({path: join(shots, 'vault-list-10000.png')});
        assert.ok(timings.every((x) => x.shown > 0 && x.draw >= 0));
      });
});
