// Connecting devices on screen, end to end: executables in homes of their own on 127.0.0.1 through
// the test network setting, each page in chromium. A vault moves from A to a fresh B through the
// hand-over panel: B shows a take code on its first-run screen, A reads it from the Transfer
// screen through a stand-in camera and gives, and B types the password.
import assert from 'node:assert/strict';
import {copyFileSync, readFileSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';

import {bridgeOf, eventually, fakeCameraArgs, fileRun, KDF_WAIT, launchBrowser, randomPort, scaled, shots, STEP_WAIT, testNetwork, waitScreen, waitView, writeFakeCamera} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t, translateError} = i18n;

const run = fileRun('velmora-connect-');
const PW = 'correct horse battery';

async function device(port, targets, dialogs = null) {
  const extra = {VELMORA_TEST_NETWORK: testNetwork(port, targets)};
  if (dialogs) extra.VELMORA_TEST_DIALOGS = JSON.stringify(dialogs);
  const {home, env} = run.freshHome(extra);
  const {url} = await run.startApp(env);
  const {call} = await bridgeOf(url);
  return {home, url, call};
}

async function newPage(browser) {
  const context =
      await browser.newContext({viewport: {width: 900, height: 900}, reducedMotion: 'reduce'});
  await context.addInitScript(() => {
    localStorage.setItem('tessary.lang', 'en');
    localStorage.setItem('bio_offer_done', '1');
  });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(String(err)));
  page.on('console', (m) => {
    if (m.type() === 'error') page.problems.push(m.text());
  });
  return page;
}

// The hand-over code B shows, as the picture a camera would see.
const canvasLuma = (page, id) => page.evaluate((cid) => {
  const canvas = document.getElementById(cid);
  const {width, height} = canvas;
  const rgba = canvas.getContext('2d').getImageData(0, 0, width, height).data;
  const luma = [];
  for (let i = 0; i < rgba.length; i += 4) luma.push(rgba[i]);
  return {width, height, luma};
}, id);

const panelText = (page, id) => page.locator('#' + id).innerText();

test('a vault moves to a fresh device through the hand-over panel', {timeout: 900000}, async () => {
  const [pa, pb] = [randomPort(), randomPort() + 1];
  const a = await device(pa, [pb]);
  await a.call('InitTwoFactor', PW);
  const field = (key, value) => ({key, label: '', field_type: 'text', value, sensitive: false});
  await a.call('AddItem', 'login', 'Handed over mail', [field('username', 'ann')]);
  await a.call('TransportStart');
  await a.call('EnterMain');
  const b = await device(pb, [pa]);

  const pageB = await newPage(run.browser());
  await pageB.goto(b.url);
  await waitView(pageB, 'auth');
  await waitScreen(pageB, 'screen-init');
  await pageB.click('#join-link-init');
  await waitScreen(pageB, 'screen-join');

  // One round: B shows a take code, A (a browser whose camera sees it) scans and gives.
  const round = async (password) => {
    await pageB.click('#vault-inc-receive');
    await pageB.waitForSelector('#vault-inc-state #vault-qr-canvas', {timeout: STEP_WAIT});
    assert.equal(await pageB.isVisible('#join-connect-body'), false);
    assert.match(await panelText(pageB, 'vault-inc-state'), /The code is valid for \d\d:\d\d/);
    const file = join(b.home, `take-${Date.now()}.y4m`);
    writeFakeCamera(file, await canvasLuma(pageB, 'vault-qr-canvas'));
    const browserA = await launchBrowser(fakeCameraArgs(file));
    try {
      const pageA = await newPage(browserA);
      await pageA.goto(a.url);
      await waitView(pageA, 'main');
      await waitScreen(pageA, 'screen-list');
      await pageA.click('#tab-transfer');
      await waitScreen(pageA, 'screen-transfer');
      await pageA.click('#xfer-connect-block summary');
      await pageA.click('#xfer-pair-scan');
      // The window comes up over the Transfer screen with the giver's question.
      await pageA.waitForSelector(
          `#vault-modal button:has-text("${t('vault.accept')}")`,
          {state: 'visible', timeout: KDF_WAIT});
      await pageA.screenshot({path: join(shots, 'handover-give-question.png')});
      await pageA.click(`#vault-modal button:has-text("${t('vault.accept')}")`);
      await pageB.waitForSelector('#vault-pass-input', {state: 'visible', timeout: KDF_WAIT});
      await pageB.screenshot({path: join(shots, 'handover-password.png')});
      await pageB.fill('#vault-pass-input', password);
      await pageB.click(`#vault-inc-state button:has-text("${t('vault.continue')}")`);
      return {pageA, browserA};
    } catch (err) {
      await browserA.close();
      throw err;
    }
  };

  // A wrong password ends in its error and "Got it"; the panel then goes.
  const wrong = await round('not the password');
  try {
    await pageB.waitForSelector(
        `#vault-inc-state button:has-text("${t('vault.ack')}")`, {timeout: KDF_WAIT});
    const shown = await pageB.textContent('#vault-end-text');
    assert.equal(shown, translateError('the vault password does not fit'));
    assert.equal(await pageB.isVisible('#vault-pass-input'), false);
    await pageB.click(`#vault-inc-state button:has-text("${t('vault.ack')}")`);
    await pageB.waitForSelector('#vault-inc-state', {state: 'hidden'});
    assert.equal(await pageB.isVisible('#join-connect-body'), true);
    await wrong.pageA.waitForSelector(
        `#vault-modal button:has-text("${t('vault.ack')}")`, {timeout: KDF_WAIT});
    await wrong.pageA.click(`#vault-modal button:has-text("${t('vault.ack')}")`);
    await wrong.pageA.waitForSelector('#vault-modal', {state: 'hidden'});
  } finally {
    await wrong.browserA.close();
  }

  // The right one: B opens with A's records.
  const good = await round(PW);
  try {
    await waitView(pageB, 'main', KDF_WAIT);
    await waitScreen(pageB, 'screen-list', KDF_WAIT);
    await pageB.waitForFunction(
        () => document.getElementById('item-list').textContent.includes('Handed over mail'), null,
        {timeout: STEP_WAIT});
  } finally {
    await good.browserA.close();
  }
  assert.deepEqual(pageB.problems.filter((p) => !p.startsWith('Failed to load resource')), []);
});

// The dialog hook answers one path for every open and one for every save, so the test changes
// what lies at the opened path between the steps.
test(
    'copy files: another vault\'s copy, a truncated one and a good restore', {timeout: 600000},
    async () => {
      const stash = run.freshHome().home;
      const picked = join(stash, 'picked.velmora');
      const saved = join(stash, 'saved.velmora');
      const other = join(stash, 'other.velmora');
      const a = await device(randomPort(), [], {open: [picked], save: [saved]});
      await a.call('InitTwoFactor', PW);
      await a.call('EnterMain');
      const c = await device(randomPort(), [], {save: [other]});
      await c.call('InitTwoFactor', 'another horse battery');
      await c.call('BackupSave');

      const page = await newPage(run.browser());
      await page.goto(a.url);
      await waitView(page, 'main');
      await waitScreen(page, 'screen-list');
      const openSettings = async () => {
        await page.evaluate(
            () => import('/screens/settings/settings.js').then((m) => m.openSettings()));
        await page.waitForSelector('#settings-modal', {state: 'visible'});
      };
      await openSettings();
      await page.click('#settings-backup-save');
      await page.waitForSelector('#settings-backup-status', {state: 'visible'});
      assert.match(await page.textContent('#settings-backup-status'), /^Copy saved: /);

      const restore = async () => {
        await openSettings();
        await page.click('#settings-backup-restore');
        await page.waitForSelector('#backup-restore-modal', {state: 'visible'});
        assert.equal(await page.isVisible('#settings-modal'), false);
        return page.textContent('#backup-restore-info');
      };

      copyFileSync(other, picked);
      const info = await restore();
      const otherId = (await c.call('TransportStart')).self_vault_id;
      assert.ok(info.includes(`DIFFERENT vault (ID ${otherId.slice(0, 8)})`), info);
      assert.match(info, /^Copy made on \D+ \d+, 20\d\d/, 'a readable date');
      await page.screenshot({path: join(shots, 'copy-restore-other.png')});
      await page.click('#backup-restore-x-btn');
      await page.waitForSelector('#backup-restore-modal', {state: 'hidden'});

      const whole = readFileSync(saved);
      writeFileSync(picked, whole.subarray(0, Math.floor(whole.length * 0.7)));
      assert.ok((await restore()).includes(t('backup.same_vault')));
      await page.click('#backup-restore-submit');
      await page.waitForFunction(
          () => document.getElementById('backup-restore-error').textContent !== '');
      assert.equal(await page.isVisible('#backup-restore-modal'), true);
      await page.click('#backup-restore-x-btn');

      copyFileSync(saved, picked);
      await restore();
      await page.click('#backup-restore-submit');
      await waitView(page, 'auth', KDF_WAIT);
      await waitScreen(page, 'screen-unlock');
      assert.deepEqual(page.problems.filter((p) => !p.startsWith('Failed to load resource')), []);
    });

// The main window of an unlocked device on its Transfer screen, the fold open, motion allowed.
async function transferPage(x, prepare = async () => {}) {
  await x.call('EnterMain');
  const context = await run.browser().newContext({viewport: {width: 900, height: 900}});
  await context.addInitScript(() => {
    localStorage.setItem('tessary.lang', 'en');
    localStorage.setItem('bio_offer_done', '1');
  });
  const page = await context.newPage();
  await prepare(page);
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(String(err)));
  await page.goto(x.url);
  await waitView(page, 'main');
  await waitScreen(page, 'screen-list');
  await page.click('#tab-transfer');
  await waitScreen(page, 'screen-transfer');
  await page.click('#xfer-connect-block summary');
  return page;
}

const linkedNames = (page) => page.evaluate(
    () => [...document.querySelectorAll('#xfer-saved-list .saved-row-card .dev-name')].map(
        (n) => n.textContent));

test(
    'pairing by a typed code: both play the link moment and list each other', {timeout: 600000},
    async () => {
      const [pa, pc] = [randomPort(), randomPort() + 1];
      const a = await device(pa, [pc]);
      await a.call('InitTwoFactor', PW);
      const c = await device(pc, [pa]);
      await c.call('InitTwoFactor', 'another horse battery');
      const sa = await a.call('TransportStart');
      const sc = await c.call('TransportStart');
      const pageA = await transferPage(a);
      const pageC = await transferPage(c);

      // Opening the screen and the fold started nothing.
      assert.equal((await a.call('TransportPairingState')).active, false);
      assert.equal(await pageA.isVisible('#xfer-pairing'), false);

      await pageA.click('#xfer-pair-start');
      await pageA.waitForSelector('#xfer-pairing', {state: 'visible'});
      const code = (await pageA.textContent('#xfer-pairing-code')).trim();
      assert.match(
          await pageA.textContent('#xfer-pairing-meta'), /The code is valid for \d\d:\d\d/);
      await pageA.screenshot({path: join(shots, 'connect-fold-invite.png')});

      await pageC.waitForFunction(
          (id) => [...document.querySelectorAll('#xfer-pair-target option')].some(
              (o) => o.value === id),
          sa.self_id, {timeout: STEP_WAIT});
      await pageC.selectOption('#xfer-pair-target', sa.self_id);
      await pageC.fill('#xfer-pair-code', code);
      await pageC.click('#xfer-pair-send');
      assert.equal(await pageC.inputValue('#xfer-pair-code'), '');

      // Both play the act, then list the other as linked.
      await Promise.all([pageA, pageC].map(
          (p) => p.waitForSelector('#link-moment', {state: 'attached', timeout: STEP_WAIT})));
      await pageC.screenshot({path: join(shots, 'connect-link-moment.png')});
      await Promise
          .all([pageA, pageC].map(
              (p) => p.waitForSelector('#link-moment', {state: 'detached', timeout: STEP_WAIT})))
          .catch((err) => {
            throw new Error(
                `${err.message}; ${JSON.stringify(pageA.problems.concat(pageC.problems))}`);
          });
      await pageA.waitForFunction(
          () => document.querySelectorAll('#xfer-saved-list .saved-row-card').length === 1);
      await pageC.waitForFunction(
          () => document.querySelectorAll('#xfer-saved-list .saved-row-card').length === 1);
      assert.equal((await linkedNames(pageC)).length, 1);
      assert.equal(await pageA.isVisible('#xfer-pairing'), false, 'the spent invite closed');

      // C manages A: the grant switch and "remove" re-read the list.
      await pageC.click('#xfer-saved-list .saved-row-card .dev-head');
      await pageC.waitForSelector('#xfer-saved-grant', {state: 'attached'});
      const before = await pageC.isChecked('#xfer-saved-grant');
      await pageC.click('#xfer-saved-grant');
      await pageC.waitForFunction(
          (b) => document.getElementById('xfer-saved-grant').checked !== b, before);
      // The switch flips as it is pressed; the stored grant follows once the call is answered.
      await eventually(
          async () => (await c.call('TransportSavedDevices'))
                          .find((d) => d.peer_id === sa.self_id)
                          ?.grant_live === !before,
          'the grant stored');
      await pageC.click('#xfer-saved-remove');
      await pageC.waitForFunction(
          () => document.querySelectorAll('#xfer-saved-list .saved-row-card').length === 0);
      assert.deepEqual(await c.call('TransportSavedDevices'), []);
      assert.ok(sc.self_id);
      assert.deepEqual(pageA.problems.concat(pageC.problems), []);
    });

// A camera stand-in inside the page: getUserMedia answers a canvas stream painted with whatever
// picture the test puts in `window.__cameraPicture` (a data URL), so the real scanner decodes it.
async function withCanvasCamera(page) {
  await page.addInitScript(() => {
    const media = navigator.mediaDevices || {};
    media.getUserMedia = async () => {
      const canvas = document.createElement('canvas');
      canvas.width = 640;
      canvas.height = 480;
      const ctx = canvas.getContext('2d');
      const img = new Image();
      img.src = window.__cameraPicture || '';
      const paint = () => {
        ctx.fillStyle = '#fff';
        ctx.fillRect(0, 0, 640, 480);
        if (img.complete && img.naturalWidth) ctx.drawImage(img, 170, 90, 300, 300);
      };
      paint();
      setInterval(paint, 100);
      return canvas.captureStream(10);
    };
    if (!navigator.mediaDevices)
      Object.defineProperty(navigator, 'mediaDevices', {value: media, configurable: true});
  });
}

test(
    'pairing by scanning the invite\'s QR through a stand-in camera', {timeout: 600000},
    async () => {
      const [pa, pc] = [randomPort(), randomPort() + 1];
      const a = await device(pa, [pc]);
      await a.call('InitTwoFactor', PW);
      const c = await device(pc, [pa]);
      await c.call('InitTwoFactor', 'another horse battery');
      await a.call('TransportStart');
      await c.call('TransportStart');
      const pageA = await transferPage(a);
      await pageA.click('#xfer-pair-start');
      await pageA.waitForSelector('#xfer-pairing', {state: 'visible'});
      const picture = await pageA.evaluate(
          () => document.getElementById('xfer-pairing-qr').toDataURL('image/png'));

      const pageC = await transferPage(c, withCanvasCamera);
      await pageC.evaluate((p) => {
        window.__cameraPicture = p;
      }, picture);
      await pageC.click('#xfer-pair-scan');
      for (const p of [pageA, pageC])
        await p.waitForFunction(
            () => document.querySelectorAll('#xfer-saved-list .saved-row-card').length === 1, null,
            {timeout: scaled(20000)});
      assert.deepEqual(pageA.problems.concat(pageC.problems), []);
    });

// Every instance dials from 127.0.0.1, so a blocked source blocks them all: this test has a
// receiver of its own and runs last.
test(
    'the PIN panel counts down; three wrong PINs show the blocked line', {timeout: 600000},
    async () => {
      const [pr, pc] = [randomPort(), randomPort() + 1];
      const stash = run.freshHome().home;
      const file = join(stash, 'note.txt');
      writeFileSync(file, 'hello');
      const r = await device(pr, [pc]);
      await r.call('InitTwoFactor', PW);
      const c = await device(pc, [pr], {open: [file]});
      await c.call('InitTwoFactor', 'another horse battery');
      const sr = await r.call('TransportStart');
      await c.call('TransportStart');
      const page = await transferPage(r);
      assert.equal((await r.call('TransportGuestState')).active, false, 'nothing started');

      await page.click(`#xfer-guest button:has-text("${t('xfer.guest_start')}")`);
      await page.waitForSelector('#xfer-guest-pin');
      const pin = (await page.textContent('#xfer-guest-pin')).trim();
      assert.match(pin, /^\d{6}$/);
      const first = await page.textContent('#xfer-guest-meta');
      await page.waitForFunction(
          (f) => document.getElementById('xfer-guest-meta').textContent !== f, first,
          {timeout: STEP_WAIT});
      await page.screenshot({path: join(shots, 'connect-pin-panel.png')});

      const wrong = pin === '000000' ? '111111' : '000000';
      for (let i = 0; i < 3; i++) {
        await c.call('TransportPickAndSendWithPin', sr.self_id, wrong).catch(() => {});
      }
      await page.waitForFunction(
          (want) => document.getElementById('xfer-guest-meta')?.textContent === want,
          t('xfer.guest_blocked'), {timeout: scaled(20000)});
      await page.click(`#xfer-guest button:has-text("${t('xfer.guest_stop')}")`);
      await page.waitForSelector('#xfer-guest-pin', {state: 'detached'});
      assert.equal((await r.call('TransportGuestState')).active, false);
    });
