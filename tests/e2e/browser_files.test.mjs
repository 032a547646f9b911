// Files in browser mode, where the back end has no file dialog: two executables on 127.0.0.1
// sharing a vault, each page driven as a user does. A chooses a file in the page's own file
// chooser and sends it; B stores it byte for byte. A saves a vault copy, which the browser
// downloads; B restores that copy through its chooser and ends up with A's vault file byte for
// byte. The pages run in Russian, English and Chinese in turn. Screenshots go to
// VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {randomBytes} from 'node:crypto';
import {copyFileSync, existsSync, readdirSync, writeFileSync} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';

import {bridgeOf, eventually, fileRun, KDF_WAIT, mainWindowPage, randomPort, scaled, sha256File, shots, STEP_WAIT, testNetwork, vaultDirOf, waitScreen, waitView} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
const {t} = i18n;

const run = fileRun('velmora-browserfiles-');
const PW = 'browser files password';
const sha = sha256File;

const vaultDir = vaultDirOf;

async function device(port, targets, before = () => {}) {
  const {home, env} = run.freshHome({VELMORA_TEST_NETWORK: testNetwork(port, targets)});
  before(home);
  const {url} = await run.startApp(env);
  const {call} = await bridgeOf(url);
  return {home, url, call};
}

async function openSettings(page) {
  await page.click('#settings-btn');
  await page.waitForSelector('#settings-modal', {state: 'visible'});
}

test(
    'browser mode sends a file, saves a copy and restores it, byte for byte', {timeout: 900000},
    async () => {
      const [pa, pb] = [randomPort(), randomPort() + 1];
      const stash = run.freshHome().home;
      const aFile = join(stash, 'отчёт 報告.bin');
      writeFileSync(aFile, randomBytes(300000));

      const a = await device(pa, [pb]);
      const made = await a.call('InitTwoFactor', PW);
      const b = await device(
          pb, [pa],
          (home) =>
              copyFileSync(join(vaultDir(a.home), 'vault.bin'), join(vaultDir(home), 'vault.bin')));
      await b.call('Load');
      await b.call('UnlockWithSecretKey', PW, made.secret_key);
      const [, sb] = [await a.call('TransportStart'), await b.call('TransportStart')];

      // A file chosen in A's page (Russian) reaches B whole.
      i18n.setLang('ru');
      const pageA = await mainWindowPage(
          run.browser(), a, 'ru', {sendMode: 'slingshot', contextOptions: {acceptDownloads: true}});
      const pageB = await mainWindowPage(
          run.browser(), b, 'en', {sendMode: 'button', contextOptions: {acceptDownloads: true}});
      await pageA.click('#tab-transfer');
      await waitScreen(pageA, 'screen-transfer');
      await pageA.waitForSelector(
          `#xfer-devices .dev-card[data-peer-id="${sb.self_id}"].is-open`,
          {timeout: scaled(20000)});
      const received = (prefix) => existsSync(join(b.home, 'Downloads')) ?
          readdirSync(join(b.home, 'Downloads')).filter((n) => n.startsWith(prefix)) :
          [];
      // The first session between two fresh instances may time out under the sanitizers on a
      // busy machine; one through the bridge opens it before the page's own send.
      const warm = join(stash, 'warm.bin');
      writeFileSync(warm, 'warm');
      await eventually(async () => {
        if (received('warm').length > 0) return true;
        await a.call('TransportSendPath', sb.self_id, warm).catch(() => {});
        await eventually(async () => received('warm').length > 0, 'warm', scaled(20000))
            .catch(() => {});
        return received('warm').length > 0;
      }, 'a first session between A and B', scaled(60000));

      const [files] =
          await Promise.all([pageA.waitForEvent('filechooser'), pageA.click('#xfer-act-file')]);
      assert.equal(files.isMultiple(), true);
      await files.setFiles(aFile);
      assert.equal(
          await pageA.locator('#xfer-file-list .xfer-file-name').innerText(), 'отчёт 報告.bin');
      // Sent from the keyboard: the slingshot's token takes Enter, and says what it sends.
      const token = pageA.locator('#xfer-pick-host .sling-token');
      await token.waitFor();
      assert.equal(await token.getAttribute('aria-label'), `${t('xfer.send_btn')}: отчёт 報告.bin`);
      await token.focus();
      await pageA.keyboard.press('Enter');
      await eventually(
          async () => received('отчёт').length > 0, 'B stored the file', scaled(20000));
      const stored = join(b.home, 'Downloads', received('отчёт')[0]);
      await eventually(async () => sha(stored) === sha(aFile), 'the whole file', STEP_WAIT);
      await pageA.screenshot({path: join(shots, 'browser-files-sent-ru.png')});

      // A's vault changes, and A saves a copy: the browser downloads it (English).
      await a.call('AddItem', 'login', 'Only in the copy', []);
      i18n.setLang('en');
      await pageA.evaluate(() => window.setLang('en'));
      await openSettings(pageA);
      const [download] =
          await Promise.all([pageA.waitForEvent('download'), pageA.click('#settings-backup-save')]);
      const copyPath = join(stash, download.suggestedFilename());
      await download.saveAs(copyPath);
      assert.match(download.suggestedFilename(), /^velmora-backup-\d{4}-\d\d-\d\d\.velmora$/);
      await pageA.waitForFunction(
          (want) => document.getElementById('settings-backup-status').textContent === want,
          t('settings.backup_downloaded', {name: download.suggestedFilename()}));
      await pageA.screenshot({path: join(shots, 'browser-files-saved-en.png')});
      // The staged copy went with its download; only the sent file's upload is left.
      await eventually(
          async () => readdirSync(join(vaultDir(a.home), 'exchange')).length === 1,
          'the staged copy removed', STEP_WAIT);

      // B restores the copy through its chooser (Chinese) and holds A's vault file exactly.
      i18n.setLang('zh');
      await pageB.evaluate(() => window.setLang('zh'));
      await openSettings(pageB);
      const [chooser] = await Promise.all(
          [pageB.waitForEvent('filechooser'), pageB.click('#settings-backup-restore')]);
      assert.equal(chooser.isMultiple(), false);
      await chooser.setFiles(copyPath);
      await pageB.waitForSelector('#backup-restore-modal', {state: 'visible'});
      await pageB.screenshot({path: join(shots, 'browser-files-restore-zh.png')});
      await pageB.click('#backup-restore-submit');
      await waitView(pageB, 'auth', KDF_WAIT);
      assert.equal(
          sha(join(vaultDir(b.home), 'vault.bin')), sha(join(vaultDir(a.home), 'vault.bin')));
      assert.deepEqual(pageA.problems, []);
      assert.deepEqual(pageB.problems, []);
    });
