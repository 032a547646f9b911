// The sign-in window end to end in browser mode: the real executable with a fresh config folder,
// Debian's chromium clicking through the screens. Screenshots of the window go to
// VELMORA_ARTIFACTS (default build/artifacts) and are never committed.
// VELMORA_BIN names the executable (default: build/asan/velmora).
import assert from 'node:assert/strict';
import {mkdirSync, rmSync, unlinkSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import * as harness from './harness.mjs';
import {freshHome, KDF_WAIT, launchBrowser, shots, startApp} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');

const PASSWORD = 'correct horse battery';
const NEW_PASSWORD = 'staple gun lantern';
let app, home, startUrl, browser, page;

before(async () => {
  mkdirSync(shots, {recursive: true});
  let env;
  ({home, env} = freshHome('velmora-auth-'));
  ({app, url: startUrl} = await startApp(env));
  browser = await launchBrowser();
  // Without motion the controls are still at once, so clicks need not wait for the card to settle.
  page = await browser.newPage({viewport: {width: 380, height: 660}, reducedMotion: 'reduce'});
  await page.addInitScript(() => {
    if (!localStorage.getItem('tessary.lang')) localStorage.setItem('tessary.lang', 'en');
  });
});

after(async () => {
  if (browser) await browser.close();
  if (app) app.kill('SIGTERM');
  rmSync(home, {recursive: true, force: true});
});

const visibleScreen = () => page.evaluate(
    () => [...document.querySelectorAll('.screen')]
              .filter((s) => !s.hidden)
              .map((s) => s.id)
              .join());

const waitScreen = (id, timeout) => harness.waitScreen(page, id, timeout);
const waitView = (view, timeout) => harness.waitView(page, view, timeout);
// Every submit of a password or key runs the key derivation before it answers.
const waitError = (id) => page.waitForFunction(
    (i) => document.getElementById(i).textContent !== '', id, {timeout: KDF_WAIT});

const text = (id) => page.evaluate((i) => document.getElementById(i).textContent, id);

// Locks from the main window (reached through an unlock) through the bridge; the back end sends
// the page back to sign-in.
async function lockFromMain() {
  await waitView('main', KDF_WAIT);
  await page.evaluate(() => {
    window.velmora.call('main.App.Lock').then(() => window.velmora.call('main.App.EnterAuth'));
  });
  await waitView('auth');
  await waitScreen('screen-unlock');
}

function expectedError(lang, raw) {
  i18n.setLang(lang);
  return i18n.translateError(raw);
}

test('create, see the key once, unlock, recover with the key and set a new password', async () => {
  await page.goto(startUrl);
  await waitView('auth');
  await waitScreen('screen-init');
  await page.screenshot({path: join(shots, 'auth-create.png')});

  await page.fill('#init-password', PASSWORD);
  await page.fill('#init-password2', PASSWORD + '!');
  await page.click('#init-submit');
  assert.equal(await text('init-error'), 'Passwords do not match');

  await page.fill('#init-password2', PASSWORD);
  await page.click('#init-submit');
  await waitScreen('screen-init-recovery', KDF_WAIT);
  const key = (await text('init-secret-key')).trim();
  assert.match(key, /^[0-9A-Z]{13}(-[0-9A-Z]{13}){3}$/);
  assert.equal(await page.isVisible('#keys-not-stored'), false);
  await page.waitForSelector('#init-secret-key-qr', {state: 'visible'});
  assert.equal(await page.inputValue('#init-password'), '');
  await page.screenshot({path: join(shots, 'auth-key.png')});

  await page.click('#init-recovery-next');
  await lockFromMain();
  // The key was shown once: the fresh sign-in page has no trace of it.
  assert.equal((await page.content()).includes(key), false);
  assert.equal(await text('init-secret-key'), '');
  await page.screenshot({path: join(shots, 'auth-unlock.png')});

  // A wrong password, in each language (English further down).
  for (const lang of ['ru', 'zh']) {
    await page.evaluate((l) => localStorage.setItem('tessary.lang', l), lang);
    await page.reload();
    await waitScreen('screen-unlock');
    await page.fill('#unlock-password', 'not the password');
    await page.click('#unlock-submit');
    await waitError('unlock-error');
    assert.equal(
        await text('unlock-error'), expectedError(lang, 'wrong password or secret key'), lang);
    if (lang === 'ru') await page.screenshot({path: join(shots, 'auth-wrong-password-ru.png')});
  }
  await page.evaluate(() => localStorage.setItem('tessary.lang', 'en'));
  await page.reload();
  await waitScreen('screen-unlock');

  await page.fill('#unlock-password', PASSWORD);
  await page.click('#unlock-submit');
  await lockFromMain();

  // Lost password: the vault key, typed in lower case without its dashes, opens the vault.
  await page.click('#forgot-link');
  await waitScreen('screen-recovery');
  await page.fill('#recovery-code', 'wrong key');
  await page.click('#recovery-submit');
  await waitError('recovery-error');
  assert.equal(await page.isVisible('#recovery-reset'), false);
  await page.fill('#recovery-code', key.replaceAll('-', '').toLowerCase());
  await page.click('#recovery-submit');
  await page.waitForSelector('#recovery-reset', {state: 'visible', timeout: KDF_WAIT});
  assert.equal(await text('recovery-error'), '');
  await page.fill('#recovery-new-password', NEW_PASSWORD);
  await page.fill('#recovery-new-password2', NEW_PASSWORD);
  await page.screenshot({path: join(shots, 'auth-recovery.png')});
  await page.click('#recovery-reset-btn');
  await lockFromMain();

  // The old password no longer opens the vault.
  await page.fill('#unlock-password', PASSWORD);
  await page.click('#unlock-submit');
  await waitError('unlock-error');
  assert.equal(await text('unlock-error'), expectedError('en', 'wrong password or secret key'));
  assert.equal(await text('unlock-error'), 'Wrong password or secret key');
  await page.fill('#unlock-password', NEW_PASSWORD);
  await page.click('#unlock-submit');
  await lockFromMain();

  // Without the device's copy of the key, the key row opens and the typed key unlocks.
  unlinkSync(join(home, 'config', 'tessary', 'secret_key.dat'));
  await page.fill('#unlock-password', NEW_PASSWORD);
  await page.click('#unlock-submit');
  await page.waitForSelector('#unlock-key-row', {state: 'visible', timeout: KDF_WAIT});
  assert.equal(await text('unlock-error'), expectedError('en', 'no secret key on this device'));
  await page.screenshot({path: join(shots, 'auth-typed-key.png')});
  await page.fill('#unlock-secret-key', key);
  await page.click('#unlock-submit');
  await waitView('main', KDF_WAIT);
  await waitScreen('screen-list');
  assert.equal(await visibleScreen(), 'screen-list');
});

test('a damaged vault file stops at the fatal screen, and retry reads it again', async () => {
  await waitView('main');
  writeFileSync(join(home, 'config', 'tessary', 'vault.bin'), 'not a vault');
  await page.evaluate(() => {
    window.velmora.call('main.App.Lock').then(() => window.velmora.call('main.App.EnterAuth'));
  });
  await waitView('auth');
  await waitScreen('screen-fatal');
  const reason = await text('fatal-reason');
  i18n.setLang('en');
  assert.equal(reason, i18n.t('err.corrupt_file'));
  await page.screenshot({path: join(shots, 'auth-fatal.png')});
  // The reason is cleared first, so it is back only once the retry has read the file again.
  await page.evaluate(() => {
    document.getElementById('fatal-reason').textContent = '';
  });
  await page.click('#fatal-retry');
  await waitError('fatal-reason');
  assert.equal(await visibleScreen(), 'screen-fatal');
  assert.equal(await text('fatal-reason'), reason);
});
