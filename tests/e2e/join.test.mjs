// Joining a second device through a real sync server, in the real executable: device A connects
// the server and shows its join code; device B joins from the pasted code (no camera) and from the
// QR code seen through Chromium's stand-in camera; records travel both ways. Also the refusal for
// a device without sync, and the switch of a password-only vault to a secret key.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {dirname, join} from 'node:path';
import {after, before, test} from 'node:test';

import {addLogin, bin, clipboardPage, countRequests, createVault, fakeCameraArgs, fileRun, KDF_WAIT, launchBrowser, requestsSettled, shots, STEP_WAIT, waitScreen, waitView, writeFakeCamera} from './harness.mjs';

const run = fileRun('velmora-join-');
const PASSWORD = 'correct horse battery';
const PALETTES = ['iceberg', 'hearth', 'titan'];

let server = null;  // {proc, url}
let work = '';

function startSyncServer() {
  const proc = spawn(
      join(dirname(bin), 'velmora-sync-server'),
      ['--db', join(work, 'sync.db'), '--listen', '127.0.0.1:0'], {
        env: {...process.env, ASAN_OPTIONS: 'detect_leaks=0'},
        stdio: ['ignore', 'pipe', 'inherit']
      });
  return new Promise((ok, fail) => {
    let out = '';
    const timer =
        setTimeout(() => fail(new Error('the sync server printed no address')), STEP_WAIT);
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /listening on (127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({proc, url: `http://${m[1]}`});
      }
    });
    proc.on('exit', (code) => fail(new Error(`sync server exited with ${code}`)));
  });
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'velmora-syncsrv-'));
  server = await startSyncServer();
});

after(() => {
  if (server) server.proc.kill('SIGTERM');
  if (work) rmSync(work, {recursive: true, force: true});
});

// ---- Steps ----

// Toasts shown before the page follows the shell to the other window are kept for the test.
const keepToasts = () => {
  document.addEventListener('DOMContentLoaded', () => {
    const box = document.getElementById('toast');
    if (!box) return;
    new MutationObserver(() => {
      const seen = JSON.parse(sessionStorage.getItem('test-toasts') || '[]');
      seen.push(box.textContent);
      sessionStorage.setItem('test-toasts', JSON.stringify(seen));
    }).observe(box, {childList: true, characterData: true, subtree: true});
  });
};

const noCamera = () => {
  Object.defineProperty(
      Navigator.prototype, 'mediaDevices', {get: () => undefined, configurable: true});
};

async function toastText(page, pattern) {
  await page.waitForFunction((src) => {
    const box = document.getElementById('toast');
    return box && new RegExp(src).test(box.textContent);
  }, pattern.source, {timeout: KDF_WAIT});
  return page.textContent('#toast');
}

async function usePalette(page, palette) {
  await page.evaluate(async (p) => {
    localStorage.setItem('tessary.palette', p);
    (await import('/core/app.js')).applyPrefs();
  }, palette);
}

async function shootPalettes(page, name) {
  for (const palette of PALETTES) {
    await usePalette(page, palette);
    await page.screenshot({path: join(shots, `${name}-${palette}.png`)});
  }
  await usePalette(page, 'iceberg');
}

async function backToList(page) {
  await page.click('#detail-back');
  await waitScreen(page, 'screen-list');
}

async function openSync(page) {
  await page.click('#rail-sync');
  await page.waitForSelector('#sync-modal', {state: 'visible'});
}

async function syncNow(page) {
  await openSync(page);
  await page.click('#sync-now-btn');
  await toastText(page, /Synchronize: \+/);
  await page.click('#sync-x-btn');
  await page.waitForSelector('#sync-modal', {state: 'hidden'});
}

async function listHas(page, title) {
  await page.waitForFunction(
      (want) => document.getElementById('item-list').textContent.includes(want), title,
      {timeout: STEP_WAIT});
}

async function openSettings(page) {
  await page.click('#settings-btn');
  await page.waitForSelector('#settings-modal', {state: 'visible'});
}

// Device A: a vault with records, connected to the server; answers the join code and the QR's
// grey pixels as the page drew them.
let deviceA = null;

async function setUpDeviceA() {
  if (deviceA) return deviceA;
  const {env} = run.freshHome();
  const {url} = await run.startApp(env);
  const page = await clipboardPage(run.browser());
  await createVault(page, url, PASSWORD);
  await addLogin(page, {title: 'Alpha mail', username: 'a@example.org', password: 'pa55-one'});
  await backToList(page);
  await addLogin(page, {title: 'Beta bank', username: 'b@example.org', password: 'pa55-two'});
  await backToList(page);

  await openSync(page);
  assert.equal(await page.isVisible('#sync-setup'), true);
  assert.equal(await page.isVisible('#sync-manage'), false);
  await page.fill('#sync-server', server.url);
  await page.click('#sync-connect');
  await page.waitForSelector('#sync-modal', {state: 'hidden', timeout: KDF_WAIT});
  assert.equal(await toastText(page, /Server connected/), 'Server connected');
  await openSync(page);
  assert.match(await page.textContent('#sync-status-line'), /Server: http:\/\/127\.0\.0\.1:\d+/);
  await shootPalettes(page, 'sync-window');
  await page.click('#sync-x-btn');

  await openSettings(page);
  await page.click('#settings-join-device');
  await page.waitForSelector('#key-modal', {state: 'visible'});
  assert.equal(await page.textContent('#key-modal-title'), 'Connecting another device');
  // The code for typing is the server and groups of five, far shorter than the JSON in the QR.
  const code = await page.textContent('#key-modal-code');
  assert.match(code, /^http:\/\/127\.0\.0\.1:\d+ [A-Z2-9]{5}(-[A-Z2-9]{1,5}){16}$/);
  const key = await page.textContent('#key-modal-key');
  const [, vaultId, serverUrl] =
      /Vault ID ([0-9a-f]{32}) · server (\S+)/.exec(await page.textContent('#key-modal-meta'));
  const info = {vault_id: vaultId, server_url: serverUrl, secret_key: key};
  await shootPalettes(page, 'key-window-join');
  const qr = await page.evaluate(() => {
    const canvas = document.getElementById('key-modal-qr');
    const {width, height} = canvas;
    const rgba = canvas.getContext('2d').getImageData(0, 0, width, height).data;
    const luma = [];
    for (let i = 0; i < rgba.length; i += 4) luma.push(rgba[i]);
    return {width, height, luma};
  });
  assert.ok(qr.luma.some((v) => v < 128), 'the QR code is drawn');

  await page.click('#key-modal-x-btn');
  await page.waitForSelector('#key-modal', {state: 'hidden'});
  const left = await page.evaluate(() => {
    const canvas = document.getElementById('key-modal-qr');
    return {
      key: document.getElementById('key-modal-key').textContent,
      code: document.getElementById('key-modal-code').textContent,
      pixels: canvas.width * canvas.height,
      inPage: document.body.innerHTML.includes('"secret_key"'),
    };
  });
  assert.deepEqual(left, {key: '', code: '', pixels: 0, inPage: false});
  deviceA = {page, code, qr, info};
  return deviceA;
}

// ---- Tests ----

test('a second device joins from the pasted code and records travel both ways', async () => {
  const a = await setUpDeviceA();

  const {env} = run.freshHome();
  const {url} = await run.startApp(env);
  const b = await clipboardPage(run.browser());
  await b.context().addInitScript(noCamera);
  await b.context().addInitScript(keepToasts);
  await b.goto(url);
  await waitView(b, 'auth');
  await waitScreen(b, 'screen-init');
  await b.click('#join-link-init');
  await waitScreen(b, 'screen-join');
  // Without camera capture the join screen offers no scanning, and paste still joins.
  assert.equal(await b.isVisible('#join-scan-btn'), false);
  assert.equal(await b.isVisible('#join-scan-hint'), false);
  await shootPalettes(b, 'join-screen');

  // One character typed wrong is caught by the code's checksum before any request.
  const [server, groups] = a.code.split(' ');
  const wrong = groups[0] === 'A' ? 'B' : 'A';
  await b.fill('#join-code', `${server} ${wrong}${groups.slice(1)}`);
  await b.fill('#join-password', PASSWORD);
  await b.click('#join-submit');
  await b.waitForFunction(
      () => document.getElementById('join-error').textContent !== '', null, {timeout: STEP_WAIT});
  assert.equal(
      await b.textContent('#join-error'),
      'The code has a typo: check it character by character and type it again');
  assert.equal(await b.isVisible('#screen-join'), true);

  // Typed as a person would: lower case, the groups spread over lines.
  await b.fill('#join-code', `${server}\n${groups.toLowerCase().replaceAll('-', ' ')}`);
  await b.click('#join-submit');
  await waitView(b, 'main', KDF_WAIT);
  await waitScreen(b, 'screen-list');
  await listHas(b, 'Alpha mail');
  await listHas(b, 'Beta bank');
  const toasts = await b.evaluate(() => JSON.parse(sessionStorage.getItem('test-toasts') || '[]'));
  assert.ok(toasts.includes('Vault joined: 2 received, 0 sent'), JSON.stringify(toasts));
  // The main window, which loads afresh, still shows it: the window change does not swallow it.
  assert.equal(
      await toastText(b, /^Vault joined: 2 received, 0 sent$/), 'Vault joined: 2 received, 0 sent');

  await addLogin(b, {title: 'Gamma from B', password: 'pa55-three'});
  await backToList(b);
  await syncNow(b);

  await syncNow(a.page);
  await listHas(a.page, 'Gamma from B');
});

test('manual entry joins too, and a wrong password is refused on the join screen', async () => {
  const a = await setUpDeviceA();
  const {info} = a;
  const {env} = run.freshHome();
  const {url} = await run.startApp(env);
  const b = await clipboardPage(run.browser());
  await b.context().addInitScript(noCamera);
  await b.goto(url);
  await waitView(b, 'auth');
  await b.click('#join-link-init');
  await waitScreen(b, 'screen-join');
  await b.click('#join-manual summary');
  await b.fill('#join-server', info.server_url);
  await b.fill('#join-password', PASSWORD);
  await b.click('#join-submit');
  assert.equal(
      await b.textContent('#join-error'), 'Fill in the vault ID, server address and secret key');
  assert.equal(await b.evaluate(() => document.getElementById('join-manual').open), true);

  await b.fill('#join-vault-id', info.vault_id);
  await b.fill('#join-secret-key', info.secret_key);
  await b.fill('#join-password', 'not the password');
  await b.click('#join-submit');
  await b.waitForFunction(
      () => document.getElementById('join-error').textContent !== '', null, {timeout: KDF_WAIT});
  assert.equal(await b.isVisible('#screen-join'), true);

  await b.fill('#join-password', PASSWORD);
  await b.click('#join-submit');
  await waitView(b, 'main', KDF_WAIT);
  await waitScreen(b, 'screen-list');
  await listHas(b, 'Alpha mail');
});

test(
    'the join door and the main window\'s scanner read the QR code through the camera',
    async () => {
      const a = await setUpDeviceA();
      const file = join(work, 'join-qr.y4m');
      writeFakeCamera(file, a.qr);
      const browser = await launchBrowser(fakeCameraArgs(file));
      try {
        const {env} = run.freshHome();
        const {url} = await run.startApp(env);
        const page = await clipboardPage(browser);
        await page.goto(url);
        await waitView(page, 'auth');
        await page.click('#join-link-init');
        await waitScreen(page, 'screen-join');
        assert.equal(await page.isVisible('#join-scan-hint'), true);
        await page.click('#join-scan-btn');
        await page.waitForSelector('#join-scanned', {state: 'visible', timeout: STEP_WAIT});
        const {info} = a;
        assert.equal(
            await page.textContent('#join-scanned-vault'), info.vault_id.slice(0, 8) + '…');
        assert.equal(await page.textContent('#join-scanned-server'), info.server_url);
        assert.equal(await page.isVisible('#join-code-field'), false);
        assert.equal(await page.isVisible('#join-scan-view'), false);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'join-password');

        // The scanned code joins; in the main window the same code is refused in the floating
        // window.
        await page.keyboard.type(PASSWORD);
        await page.click('#join-submit');
        await waitView(page, 'main', KDF_WAIT);
        await waitScreen(page, 'screen-list');
        await listHas(page, 'Alpha mail');
        // The door's start button is the top bar's, in its wrapper; it is disabled while the
        // scan starts and enabled again when the scan is reset.
        assert.equal(await page.isVisible('.scan-action #list-scan-btn'), true);
        await page.evaluate(() => {
          const btn = document.getElementById('list-scan-btn');
          window.scanBtnStates = [];
          new MutationObserver(() => window.scanBtnStates.push(btn.disabled))
              .observe(btn, {attributes: true, attributeFilter: ['disabled']});
        });
        await page.click('#list-scan-btn');
        await page.waitForSelector('#list-scan-status', {state: 'visible', timeout: STEP_WAIT});
        assert.equal(
            await page.textContent('#list-scan-status'),
            await page.evaluate(
                async () => (await import('/core/i18n.js')).t('list.scan_join_refused')));
        assert.equal(await page.isVisible('#list-scan-view'), false);
        const states = await page.evaluate(() => window.scanBtnStates);
        assert.equal(states[0], true, JSON.stringify(states));
        assert.equal(states.at(-1), false, JSON.stringify(states));
        assert.equal(await page.isDisabled('#list-scan-btn'), false);
        await page.click('#list-scan-close');
        await page.waitForSelector('#scan-modal', {state: 'hidden'});
        assert.equal(await page.isVisible('#screen-list'), true);

        // Escape closes the scanner window and stops the camera. A camera that shows no code
        // keeps the session open until then.
        await page.evaluate(() => {
          window.cameraTracks = [];
          navigator.mediaDevices.getUserMedia = async () => {
            const c = document.createElement('canvas');
            c.width = 64;
            c.height = 64;
            c.getContext('2d').fillRect(0, 0, 64, 64);
            const stream = c.captureStream(5);
            window.cameraTracks.push(...stream.getTracks());
            return stream;
          };
        });
        await page.click('#list-scan-btn');
        await page.waitForSelector('#list-scan-view', {state: 'visible'});
        await page.waitForFunction(
            () => window.cameraTracks.length > 0 &&
                window.cameraTracks.every((tr) => tr.readyState === 'live'));
        await page.keyboard.press('Escape');
        await page.waitForSelector('#scan-modal', {state: 'hidden'});
        assert.equal(
            await page.evaluate(() => window.cameraTracks.every((tr) => tr.readyState === 'ended')),
            true);
        assert.equal(await page.isDisabled('#list-scan-btn'), false);
        assert.equal(await page.isVisible('#screen-list'), true);
      } finally {
        await browser.close();
      }
    });

test('"Connect a device" without sync is refused with a way to set it up', async () => {
  const {env} = run.freshHome();
  const {url} = await run.startApp(env);
  const page = await clipboardPage(run.browser());
  await createVault(page, url, PASSWORD);
  await openSettings(page);
  await page.click('#settings-join-device');
  await page.waitForSelector('#joinqr-error-modal', {state: 'visible'});
  assert.equal(await page.isVisible('#key-modal'), false);
  for (const lang of ['en', 'ru', 'zh']) {
    const [shown, want] = await page.evaluate(async (l) => {
      const i18n = await import('/core/i18n.js');
      i18n.setLang(l);
      i18n.applyI18n();
      const btn = document.getElementById('joinqr-error-sync');
      return [!btn.hidden && btn.textContent, i18n.t('joinqr.setup_sync')];
    }, lang);
    assert.equal(shown, want, lang);
  }
  await page.evaluate(async () => (await import('/core/i18n.js')).setLang('en'));
  assert.equal(await page.textContent('#joinqr-error-sync'), 'Set up sync');
  await page.click('#joinqr-error-sync');
  await page.waitForSelector('#sync-modal', {state: 'visible'});
  assert.equal(await page.isVisible('#joinqr-error-modal'), false);
  assert.equal(await page.isVisible('#sync-setup'), true);
  assert.equal(await page.isVisible('#sync-manage'), false);
});

test(
    'a password-only vault is offered the switch; the switch with sync says the join data went up',
    async () => {
      const {env} = run.freshHome();
      const {url} = await run.startApp(env);
      const page = await clipboardPage(run.browser());
      await page.goto(url);
      await waitView(page, 'auth');
      await waitScreen(page, 'screen-init');
      await page.evaluate(async (pw) => {
        const app = await import('/core/app.js');
        await app.invoke('init', {password: pw});
        await app.invoke('enter_main');
      }, PASSWORD);
      await waitView(page, 'main', KDF_WAIT);
      await waitScreen(page, 'screen-list');
      await page.waitForSelector('#key-banner', {state: 'visible'});

      // Dismissed, it stays hidden when the window is drawn again.
      await page.click('#banner-migrate-later');
      assert.equal(await toastText(page, /remind you later/), 'We will remind you later');
      countRequests(page);
      await page.reload();
      await waitScreen(page, 'screen-list');
      await requestsSettled(page);
      assert.equal(await page.isVisible('#key-banner'), false);

      await openSync(page);
      await page.fill('#sync-server', server.url);
      await page.click('#sync-connect');
      assert.equal(await toastText(page, /Server connected/), 'Server connected');
      await page.waitForSelector('#sync-modal', {state: 'hidden', timeout: KDF_WAIT});

      await openSettings(page);
      // The offer appears once the key status has come back from the app.
      await page.waitForSelector('#settings-migrate', {state: 'visible'});
      assert.equal(await page.isVisible('#settings-join-device'), false);
      await page.click('#settings-migrate');
      await page.waitForSelector('#migrate-modal', {state: 'visible'});
      await page.fill('#migrate-password', PASSWORD);
      await page.click('#migrate-submit');
      await waitScreen(page, 'screen-init-recovery', KDF_WAIT);
      assert.equal(await page.isVisible('#migrate-modal'), false);
      assert.match(await page.textContent('#init-secret-key'), /\S/);
      assert.match(
          await page.textContent('#keys-migrate-note'),
          /The join data has been uploaded to the server\./);
      await page.click('#init-recovery-next');
      await waitScreen(page, 'screen-list');
      assert.equal(await page.isVisible('#key-banner'), false);
    });
