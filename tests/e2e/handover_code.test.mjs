// The vault hand-over without a camera: two executables on 127.0.0.1, each main window in
// chromium. A shows its giving code, which is also there as a text short enough to type; B types
// it where it would scan, and the take starts. Each side names the vault as its user knows it; a
// wrong password typed on B reads on A as B's, and a take that opened the vault says so.
// Screenshots go to VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {test} from 'node:test';

import {bridgeOf, fileRun, KDF_WAIT, mainWindowPage, randomPort, shots, STEP_WAIT, testNetwork, waitScreen} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
const {t} = i18n;

const run = fileRun('velmora-handcode-');
const mainPage = (x, lang) => mainWindowPage(
    run.browser(), x, lang, {contextOptions: {permissions: ['clipboard-read', 'clipboard-write']}});

async function device(port, targets) {
  // The real handshake limit is too short for the sanitizer build's key derivation on a busy
  // machine.
  const net = {...JSON.parse(testNetwork(port, targets)), handshake_ms: 60000};
  const {home, env} = run.freshHome({VELMORA_TEST_NETWORK: JSON.stringify(net)});
  const {url} = await run.startApp(env);
  const {call} = await bridgeOf(url);
  return {home, url, call};
}

async function openHandOver(page) {
  if (!await page.isVisible('#sync-modal')) await page.click('#rail-sync');
  await page.waitForSelector('#vault-transfer-block', {state: 'visible'});
  await page.evaluate(() => {
    document.getElementById('vault-transfer-block').open = true;
  });
}

const buttons = (page) =>
    page.locator('#vault-xfer button')
        .evaluateAll((bs) => bs.filter((b) => b.offsetParent !== null).map((b) => b.textContent));

const TYPED = /^[A-Z2-9]{5}(-[A-Z2-9]{1,5})+$/;

async function showGiveCode(page) {
  await openHandOver(page);
  await page.click('#vault-show-code');
  await page.waitForSelector('#vault-code-text', {state: 'visible', timeout: STEP_WAIT});
  return page.inputValue('#vault-code-text');
}

async function typeCode(page, text) {
  await openHandOver(page);
  await page.fill('#vault-code-input', text);
  await page.click('#vault-code-use');
}

const endText = async (page) => {
  await page.waitForSelector('#vault-end-text', {timeout: KDF_WAIT});
  return page.textContent('#vault-end-text');
};

async function dismiss(page) {
  await page.locator('#vault-xfer button', {hasText: t('vault.ack')}).click();
  await page.waitForFunction(() => document.getElementById('vault-modal').hidden);
}

// A gives, B takes: A approves in its window, B types the password in its own.
async function handOver(pageA, pageB, b, password) {
  await pageA.waitForSelector('#vault-xfer #vault-offer-title', {timeout: KDF_WAIT});
  const giving = await pageA.textContent('#vault-offer-title');
  await pageA.locator('#vault-xfer button', {hasText: t('vault.accept')}).click();
  await pageB.waitForSelector('#vault-pass-input', {timeout: KDF_WAIT});
  const taking = await pageB.textContent('#vault-offer-title');
  const offer = (await b.call('VaultState')).offer;
  await pageB.fill('#vault-pass-input', password);
  await pageB.locator('#vault-xfer button', {hasText: t('vault.continue')}).click();
  return {giving, taking, offer};
}

test('a hand-over code goes over as a typed text', {timeout: 900000}, async () => {
  const [pa, pb] = [randomPort(), randomPort() + 1];
  const a = await device(pa, [pb]);
  const b = await device(pb, [pa]);
  await a.call('InitTwoFactor', 'giver password');
  await b.call('InitTwoFactor', 'taker password');
  const aVault = (await a.call('TransportStart')).self_vault_id;
  await b.call('TransportStart');

  // Russian: the code, its typed form, and a wrong password on B.
  i18n.setLang('ru');
  let pageA = await mainPage(a, 'ru');
  let pageB = await mainPage(b, 'ru');
  const code = await showGiveCode(pageA);
  assert.match(code, TYPED);
  assert.ok(code.length <= 51, code);
  const long = (await a.call('VaultState')).qr;
  assert.ok(long.length > code.length + 60, long);
  assert.deepEqual(await buttons(pageA), [t('vault.code_copy'), t('vault.cancel')]);
  await pageA.screenshot({path: join(shots, 'handover-code-text-ru.png')});

  // Typed as a person would: lower case, blanks for dashes. The take starts toward A's first
  // address, which is all the typed form names.
  await typeCode(pageB, `  ${code.toLowerCase().replaceAll('-', ' ')}\n`);
  await pageB.waitForFunction(() => !document.getElementById('vault-modal').hidden);
  const taking = await b.call('VaultState');
  assert.deepEqual(
      [taking.active, taking.role, taking.addr], [true, 'take', [JSON.parse(long).addr[0]]]);
  assert.equal(await pageB.inputValue('#vault-code-input'), '');
  await pageB.screenshot({path: join(shots, 'handover-code-pasted-ru.png')});

  const wrong = await handOver(pageA, pageB, b, 'not the password');
  // A names its own vault by its file, B names it by its id and the device it comes from: never
  // the device name as the vault's.
  assert.equal(wrong.giving, t('vault.offer_own', {file: 'vault.bin'}));
  assert.equal(wrong.offer.vault_id, aVault);
  assert.equal(
      wrong.taking, t('vault.offer_from_id', {id: aVault.slice(0, 8), device: wrong.offer.name}));
  assert.equal(await endText(pageB), t('err.vault_pass_wrong'));
  assert.equal(await endText(pageA), t('vault.peer_pass_wrong'));
  await pageA.screenshot({path: join(shots, 'handover-peer-password-ru.png')});
  await dismiss(pageA);
  await dismiss(pageB);
  await pageA.context().close();
  await pageB.context().close();

  // Chinese: a typo is caught before any connection; then the take succeeds and opens.
  i18n.setLang('zh');
  pageA = await mainPage(a, 'zh');
  pageB = await mainPage(b, 'zh');
  const again = await showGiveCode(pageA);
  assert.match(again, TYPED);
  const typo = (again[0] === 'A' ? 'B' : 'A') + again.slice(1);
  await typeCode(pageB, typo);
  await pageB.waitForFunction(
      (want) => document.getElementById('toast').textContent === want, t('err.code_typo'),
      {timeout: STEP_WAIT});
  assert.equal((await b.call('VaultState')).active, false);
  await typeCode(pageB, again);
  const given = await handOver(pageA, pageB, b, 'giver password');
  assert.equal(given.giving, t('vault.offer_own', {file: 'vault.bin'}));
  assert.equal(await endText(pageA), t('vault.done_give'));
  // B entered its main window with the vault open; the window over it says just that.
  await waitScreen(pageB, 'screen-list', KDF_WAIT);
  assert.equal(await endText(pageB), t('vault.done_take_open'));
  assert.equal((await b.call('TransportStart')).self_vault_id, aVault);
  await pageB.screenshot({path: join(shots, 'handover-taken-open-zh.png')});
  assert.deepEqual(pageA.problems, []);
  assert.deepEqual(pageB.problems, []);
});
