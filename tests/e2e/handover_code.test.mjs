// The vault hand-over without a camera: two executables on 127.0.0.1, each main window in
// chromium. A shows its giving code, which is also there as text; B pastes that text where it
// would scan, and the take starts. Screenshots go to VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {test} from 'node:test';

import {bridgeOf, fileRun, randomPort, shots, testNetwork, waitScreen, waitView} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
const {t} = i18n;

const run = fileRun('velmora-handcode-');

async function device(port, targets) {
  // The real handshake limit is too short for the sanitizer build's key derivation on a busy
  // machine.
  const net = {...JSON.parse(testNetwork(port, targets)), handshake_ms: 60000};
  const {home, env} = run.freshHome({VELMORA_TEST_NETWORK: JSON.stringify(net)});
  const {url} = await run.startApp(env);
  const {call} = await bridgeOf(url);
  return {home, url, call};
}

async function mainPage(x, lang) {
  await x.call('EnterMain');
  const context = await run.browser().newContext({
    viewport: {width: 1280, height: 800},
    reducedMotion: 'reduce',
    permissions: ['clipboard-read', 'clipboard-write']
  });
  await context.addInitScript((l) => {
    localStorage.setItem('tessary.lang', l);
    localStorage.setItem('bio_offer_done', '1');
  }, lang);
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(String(err)));
  await page.goto(x.url);
  await waitView(page, 'main');
  await waitScreen(page, 'screen-list');
  return page;
}

async function openHandOver(page) {
  await page.click('#rail-sync');
  await page.waitForSelector('#vault-transfer-block', {state: 'visible'});
  await page.evaluate(() => {
    document.getElementById('vault-transfer-block').open = true;
  });
}

const buttons = (page) =>
    page.locator('#vault-xfer button')
        .evaluateAll((bs) => bs.filter((b) => b.offsetParent !== null).map((b) => b.textContent));

test('a hand-over code goes over as text', {timeout: 900000}, async () => {
  const [pa, pb] = [randomPort(), randomPort() + 1];
  const a = await device(pa, [pb]);
  const b = await device(pb, [pa]);
  await a.call('InitTwoFactor', 'giver password');
  await b.call('InitTwoFactor', 'taker password');
  await a.call('TransportStart');
  await b.call('TransportStart');

  i18n.setLang('ru');
  const pageA = await mainPage(a, 'ru');
  const pageB = await mainPage(b, 'ru');

  await openHandOver(pageA);
  await pageA.click('#vault-show-code');
  await pageA.waitForSelector('#vault-code-text', {state: 'visible'});
  const code = await pageA.inputValue('#vault-code-text');
  assert.ok(code.length > 0);
  assert.deepEqual(await buttons(pageA), [t('vault.code_copy'), t('vault.cancel')]);
  await pageA.screenshot({path: join(shots, 'handover-code-text-ru.png')});

  // B pastes the text where it would scan, and the take starts toward A's address. (The
  // questions that follow and their buttons are the same as after a scan.)
  await openHandOver(pageB);
  await pageB.fill('#vault-code-input', `  ${code}\n`);
  await pageB.click('#vault-code-use');
  const addr = JSON.parse(code).addr;
  await pageB.waitForFunction(() => !document.getElementById('vault-modal').hidden);
  const taking = await b.call('VaultState');
  assert.deepEqual([taking.active, taking.role, taking.addr], [true, 'take', addr]);
  assert.equal(await pageB.inputValue('#vault-code-input'), '');
  await pageB.screenshot({path: join(shots, 'handover-code-pasted-ru.png')});
  assert.deepEqual(pageA.problems, []);
  assert.deepEqual(pageB.problems, []);
});
