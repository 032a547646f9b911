// Devices on one machine: two executables in homes of their own share one discovery port and
// find each other; a device renamed in Settings (in Russian, Chinese and English) is announced by
// its new name; linked devices are cards; a send that fails keeps its card, its reason and a
// history entry, and Retry sends the same file again once the recipient is back. Screenshots go
// to VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {randomBytes} from 'node:crypto';
import {copyFileSync, existsSync, readdirSync, writeFileSync} from 'node:fs';
import {hostname} from 'node:os';
import {join} from 'node:path';
import {test} from 'node:test';

import {bridgeOf, envFor, eventually, fileRun, mainWindowPage, randomPort, scaled, sha256File, sharedTestNetwork, shots, STEP_WAIT, vaultDirOf, waitScreen} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
const {t} = i18n;

const run = fileRun('velmora-devices-');
const mainPage = (x, lang) => mainWindowPage(
    run.browser(), x, lang, {viewport: {width: 900, height: 900}, sendMode: 'button'});
const PW = 'correct horse battery';
const sha = sha256File;

const vaultDir = vaultDirOf;

// One executable on the shared discovery port; `env` and `home` are kept for a restart.
async function device(port, {dialogs, before = () => {}, home} = {}) {
  const extra = {VELMORA_TEST_NETWORK: sharedTestNetwork(port)};
  if (dialogs) extra.VELMORA_TEST_DIALOGS = JSON.stringify({open: dialogs});
  const made = home ? {home, env: {...envFor(home), ...extra}} : run.freshHome(extra);
  before(made.home);
  const {app, url} = await run.startApp(made.env);
  const {call} = await bridgeOf(url);
  return {home: made.home, app, url, call};
}

async function openTransfer(page) {
  await page.click('#tab-transfer');
  await waitScreen(page, 'screen-transfer');
}

const peerNamed = async (x, id) => (await x.call('TransportPeers')).find((p) => p.id === id);

async function setLang(page, lang) {
  i18n.setLang(lang);
  await page.evaluate((l) => window.setLang(l), lang);
}

test(
    'two instances on one discovery port: found, renamed in Settings, linked as cards',
    {timeout: 600000}, async () => {
      const port = randomPort();
      const a = await device(port);
      await a.call('InitTwoFactor', PW);
      const c = await device(port);
      await c.call('InitTwoFactor', 'another horse battery');
      // Before the shared port the second of these could not bind it and heard nobody.
      const sa = await a.call('TransportStart');
      const sc = await c.call('TransportStart');
      await eventually(async () => !!(await peerNamed(a, sc.self_id)), 'A hears C', STEP_WAIT);
      await eventually(async () => !!(await peerNamed(c, sa.self_id)), 'C hears A', STEP_WAIT);
      // Neither lists itself: its own announces come back on the shared port and are dropped.
      assert.equal(await peerNamed(a, sa.self_id), undefined);
      assert.equal(await peerNamed(c, sc.self_id), undefined);
      // Until renamed, both are named by the host name they share.
      assert.equal((await peerNamed(a, sc.self_id)).name, hostname());

      // Linked by a pairing code, so each lists the other as a linked device.
      const invite = await a.call('TransportPairingStart');
      await c.call('TransportPairWithCode', sa.self_id, invite.code);
      await eventually(
          async () => (await a.call('TransportSavedDevices')).length === 1 &&
              (await c.call('TransportSavedDevices')).length === 1,
          'both linked', scaled(30000));

      // C renames itself in Settings: the refusals read in each language, and nothing is stored.
      const page = await mainPage(c, 'ru');
      await page.click('#settings-btn');
      await page.waitForFunction(
          (want) => document.getElementById('settings-device-name').value === want, hostname());
      const refusals = [
        ['   ', 'err.device_name_empty'],
        ['x'.repeat(65), 'err.device_name_long'],
        ['a\u0007b', 'err.device_name_control'],
        ['evil\u202emoc', 'err.device_name_control'],
      ];
      for (const lang of ['ru', 'zh', 'en']) {
        await setLang(page, lang);
        assert.equal(
            await page.textContent('label:has(#settings-device-name) .field-label'),
            t('settings.device_name'));
        for (const [name, key] of refusals) {
          await page.evaluate((v) => {
            // The field's own limit would cut a long name before the back end judged it.
            const f = document.getElementById('settings-device-name');
            f.removeAttribute('maxlength');
            f.value = v;
          }, name);
          await page.click('#settings-device-save');
          await page.waitForFunction(
              (want) => document.getElementById('settings-device-error').textContent === want,
              t(key), {timeout: STEP_WAIT});
        }
        await page.screenshot({path: join(shots, `devices-rename-refused-${lang}.png`)});
      }
      assert.equal(await c.call('DeviceName'), hostname());

      const chosen = 'Study <b>desk</b>';
      await page.fill('#settings-device-name', `  ${chosen} `);
      await page.click('#settings-device-save');
      await page.waitForFunction(
          (want) => document.getElementById('toast').textContent === want,
          t('settings.device_name_saved', {name: chosen}), {timeout: STEP_WAIT});
      assert.equal(await page.inputValue('#settings-device-name'), chosen);
      assert.equal(await page.textContent('#settings-device-error'), '');
      assert.equal(await c.call('DeviceName'), chosen);
      assert.equal((await c.call('TransportStatus')).self_name, chosen);
      await page.screenshot({path: join(shots, 'devices-renamed-en.png')});

      // A hears the new name with the next announce, without C restarting, and shows it as text.
      await eventually(
          async () => (await peerNamed(a, sc.self_id))?.name === chosen, 'the new name announced',
          STEP_WAIT);
      const pageA = await mainPage(a, 'en');
      await openTransfer(pageA);
      await pageA.waitForFunction(
          (want) => [...document.querySelectorAll('#screen-transfer .dev-name')].some(
              (n) => n.textContent === want),
          chosen, {timeout: STEP_WAIT});
      assert.equal(await pageA.locator('#screen-transfer .dev-name b').count(), 0);

      // The linked device is a card as a nearby one is: framed, rounded, on a surface of its own.
      await pageA.waitForSelector(
          '#xfer-saved-list .saved-row-card', {state: 'visible', timeout: STEP_WAIT});
      // Read once the row is drawn for good: the list is redrawn as announces come in.
      const look = await (await pageA.waitForFunction(() => {
                     const card = document.querySelector('#xfer-saved-list .saved-row-card');
                     const s = card && card.isConnected ? getComputedStyle(card) : null;
                     if (!s || !s.borderTopWidth) return null;
                     return {
                       border: parseFloat(s.borderTopWidth),
                       radius: parseFloat(s.borderTopLeftRadius),
                       background: s.backgroundColor,
                     };
                   }, null, {polling: 100, timeout: STEP_WAIT})).jsonValue();
      assert.ok(look.border >= 1, JSON.stringify(look));
      assert.ok(look.radius > 0, JSON.stringify(look));
      assert.notEqual(look.background, 'rgba(0, 0, 0, 0)', JSON.stringify(look));
      // Linked, it still goes by the name it announces, not the one stored at the pairing.
      await pageA.waitForFunction(
          (want) =>
              document.querySelector('#xfer-saved-list .saved-row-card .dev-name')?.textContent ===
              want,
          chosen, {timeout: STEP_WAIT});
      await pageA.screenshot({path: join(shots, 'devices-linked-cards.png')});
      assert.deepEqual(page.problems.concat(pageA.problems), []);
    });

test(
    'a send that fails keeps its card and reason, is in the history, and Retry delivers it',
    {timeout: 600000}, async () => {
      const port = randomPort();
      const stash = run.freshHome().home;
      const file = join(stash, 'report.bin');
      writeFileSync(file, randomBytes(120000));
      const a = await device(port, {dialogs: [file]});
      const made = await a.call('InitTwoFactor', PW);
      const copyVault = (home) =>
          copyFileSync(join(vaultDir(a.home), 'vault.bin'), join(vaultDir(home), 'vault.bin'));
      let b = await device(port, {before: copyVault});
      await b.call('Load');
      await b.call('UnlockWithSecretKey', PW, made.secret_key);
      await a.call('TransportStart');

      i18n.setLang('ru');
      const page = await mainPage(a, 'ru');
      await openTransfer(page);
      await page.waitForFunction(() => document.getElementById('xfer-status').textContent !== '');
      // B is heard only after A's screen is open; as A's only own device it is picked as it appears.
      const sb = await b.call('TransportStart');
      await page.waitForSelector(
          `#xfer-devices .dev-card[data-peer-id="${sb.self_id}"].is-open`, {timeout: STEP_WAIT});
      const first = await peerNamed(a, sb.self_id);

      // B goes away without a word; A still lists it and sends.
      b.app.kill('SIGKILL');
      await new Promise((ok) => b.app.exitCode !== null ? ok() : b.app.once('exit', ok));
      await page.click('#xfer-act-file');
      await page.waitForSelector('#xfer-file-list .xfer-file-name');
      await page.click('#xfer-pick-host .send-button');
      const failed = '#xfer-transfers .xfer-card.is-failed';
      await page.waitForSelector(failed, {timeout: scaled(30000)});
      assert.equal(await page.textContent(`${failed} .xfer-card-state`), t('xfer.fail_tag'));
      const reason = await page.textContent(`${failed} .xfer-card-sub`);
      assert.ok(reason.startsWith(first.name + ': '), reason);
      assert.ok(!reason.includes(t('err.untranslated')), reason);
      assert.equal(await page.textContent(`${failed} .xfer-retry`), t('xfer.retry'));
      // The history keeps the failure with its reason.
      const entry = '#xfer-received .recv-card.is-failed';
      await page.waitForSelector(entry, {state: 'attached'});
      assert.equal(await page.textContent(`${entry} .recv-name`), 'report.bin');
      assert.equal(await page.textContent(`${entry} .recv-fail`), reason);
      await page.screenshot({path: join(shots, 'devices-send-failed-ru.png')});

      // B comes back in the same home, on new ports; A hears its new address.
      b = await device(port, {home: b.home});
      await b.call('Load');
      await b.call('UnlockWithSecretKey', PW, made.secret_key);
      await b.call('TransportStart');
      await eventually(
          async () => (await peerNamed(a, sb.self_id))?.addr !== first.addr, 'B announced again',
          scaled(30000));
      // Long past the moment a finished card goes, the failed one is still there.
      assert.equal(await page.locator(failed).count(), 1);

      await page.click(`${failed} .xfer-retry`);
      await page.waitForSelector(failed, {state: 'detached', timeout: STEP_WAIT});
      // The sender hears that the recipient has the whole file.
      await page.waitForFunction(
          (want) => document.getElementById('toast').textContent === want,
          t('xfer.delivered', {name: 'report.bin', peer: first.name}), {timeout: scaled(60000)});
      const downloads = join(b.home, 'Downloads');
      const stored = existsSync(downloads) ? readdirSync(downloads) : [];
      assert.deepEqual(stored, ['report.bin']);
      assert.equal(sha(join(downloads, 'report.bin')), sha(file));
      assert.equal(await page.locator(entry).count(), 1, 'the history keeps the failure');
      await page.screenshot({path: join(shots, 'devices-send-retried-ru.png')});
      assert.deepEqual(page.problems, []);
    });
