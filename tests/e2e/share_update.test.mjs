// The "By link" panel and the update block end to end in browser mode: the real executable, our
// sync server and our update fixture (both programs of this build, on 127.0.0.1), and Debian's
// chromium. The update fixture signs its manifests with the test release key that test builds
// carry; an `xdg-open` first on PATH records what the application hands to the system.
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {createHash} from 'node:crypto';
import {chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {dirname, join, resolve} from 'node:path';
import {after, before, test} from 'node:test';

import {addLogin, bin, clipboardPage, createVault, eventually, fileRun, scaled, shots, STEP_WAIT, waitScreen} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;

const PASSWORD = 'correct horse battery';
const buildDir = dirname(bin);
const testdata = resolve('tests/testdata');
const run = fileRun('velmora-shareupd-');

// Starts a helper program and resolves to it and the first line matching `re`.
function startProgram(path, args, re) {
  const proc = spawn(path, args, {stdio: ['pipe', 'pipe', 'inherit']});
  return new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`${path} printed nothing`)), STEP_WAIT);
    proc.stdout.on('data', (c) => {
      out += c;
      const m = re.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({proc, match: m});
      }
    });
    proc.on('exit', (code) => fail(new Error(`${path} exited with ${code}`)));
  });
}

let fixture, fixtureBase, sync, syncURL, tmp;

before(async () => {
  tmp = run.freshHome().home;
  const f = await startProgram(
      join(buildDir, 'update_server'),
      ['--http', '--key', join(testdata, 'update_release_key.pem')], /\{"base":"([^"]+)"\}\n/);
  fixture = f.proc;
  fixtureBase = f.match[1];
  const s = await startProgram(
      join(buildDir, 'velmora-sync-server'),
      ['--db', join(tmp, 'sync.db'), '--listen', '127.0.0.1:0'],
      /listening on (127\.0\.0\.1:\d+)\n/);
  sync = s.proc;
  syncURL = 'http://' + s.match[1];
});

after(() => {
  fixture?.kill('SIGTERM');
  sync?.kill('SIGTERM');
});

// A home whose PATH starts with a recording xdg-open.
function homeWithRecorder(extra = {}) {
  const made = run.freshHome(extra);
  const binDir = join(made.home, 'bin');
  mkdirSync(binDir, {recursive: true});
  const log = join(made.home, 'xdg-open.log');
  writeFileSync(join(binDir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${log}'\n`);
  chmodSync(join(binDir, 'xdg-open'), 0o755);
  made.env.PATH = binDir + ':' + process.env.PATH;
  made.log = log;
  return made;
}

async function post(path, body) {
  const r = await fetch(fixtureBase + path, {method: 'POST', body});
  assert.equal(r.status, 204);
}

const toastIs = (page, text) =>
    page.waitForFunction((want) => document.getElementById('toast').textContent === want, text);

async function openTransfer(page) {
  await page.click('#tab-transfer');
  await waitScreen(page, 'screen-transfer');
  await page.click('#xfer-tab-link');
  await page.waitForFunction(() => !document.getElementById('xfer-panel-link').hidden);
}

test(
    'update block: check, notes as text, progress, install hand-over, reset on reopening',
    async () => {
      const build = Buffer.alloc(6 * 1024 * 1024, 7);
      await post('/control/build/velmora-1.5.0.deb', build);
      const key = readFileSync(join(testdata, 'update_release_key.pub'), 'utf8')
                      .split('\n')
                      .find((l) => /^[0-9a-f]{64}$/.test(l));
      const manifest = JSON.stringify({
        version: '1.5.0',
        url: fixtureBase + '/release',
        notes: 'Faster <b>sync</b>\nSecond line',
        cert_sha256: createHash('sha256').update(Buffer.from(key, 'hex')).digest('hex'),
        artifacts: [{
          platform: 'linux',
          kind: 'installer',
          url: fixtureBase + '/slow/velmora-1.5.0.deb',
          sha256: createHash('sha256').update(build).digest('hex'),
          size: build.length,
        }],
      });
      await post('/control/manifest', manifest);

      const {env, home, log} =
          homeWithRecorder({VELMORA_UPDATE_MANIFEST_URL: fixtureBase + '/manifest.json'});
      const {url} = await run.startApp(env);
      const page = await clipboardPage(run.browser());
      await createVault(page, url, PASSWORD);

      await page.click('#settings-btn');
      await page.waitForFunction(() => !document.getElementById('settings-update-block').hidden);
      await page.click('#settings-update-check');
      await page.waitForFunction(() => !document.getElementById('settings-update-status').hidden);
      assert.equal(
          await page.textContent('#settings-update-status'),
          t('settings.update_available', {latest: '1.5.0', current: '1.4.8'}));
      assert.equal(
          await page.textContent('#settings-update-notes'), 'Faster <b>sync</b>\nSecond line');
      assert.equal(await page.$$eval('#settings-update-notes *', (n) => n.length), 0);
      assert.equal(await page.isVisible('#settings-update-link'), true);
      assert.equal(await page.getAttribute('#settings-update-link', 'href'), '#');

      // The step button shows the download's progress, then becomes the install step.
      await page.click('#settings-update-download');
      const sawProgress = page.waitForFunction(
          () => /\d+% · /.test(document.getElementById('settings-update-download').textContent),
          null, {timeout: scaled(20000)});
      await sawProgress;
      await page.waitForFunction(
          (want) => document.getElementById('settings-update-download').textContent === want,
          t('settings.update_run_setup'), {timeout: scaled(20000)});
      const path = join(home, 'cache', 'velmora', 'updates', 'velmora-1.5.0.deb');
      assert.equal(await page.textContent('#settings-update-path'), path);
      assert.equal(await page.isVisible('#settings-update-trust-exe'), true);
      assert.equal(existsSync(path), true);

      await page.click('#settings-update-download');
      await page.waitForFunction(() => !document.getElementById('settings-update-done-exe').hidden);
      assert.equal(await page.isVisible('#settings-update-download'), false);
      await eventually(() => existsSync(log), 'the recorded hand-over');
      await eventually(() => readFileSync(log, 'utf8') === path + '\n', 'the package path');
      await page.screenshot({path: join(shots, 'update-block.png')});

      await page.click('#settings-close');
      await page.click('#settings-btn');
      await page.waitForFunction(
          () => document.getElementById('settings-update-done-exe').hidden &&
              document.getElementById('settings-update-download').hidden &&
              document.getElementById('settings-update-status').hidden);
    });

test(
    'share panel: empty vault, prefill from sync, a link made, received elsewhere, an unreachable delete',
    async () => {
      const a = homeWithRecorder();
      const appA = await run.startApp(a.env);
      const pageA = await clipboardPage(run.browser());
      await createVault(pageA, appA.url, PASSWORD);

      await openTransfer(pageA);
      await pageA.waitForFunction(() => document.getElementById('share-item').disabled);
      assert.equal(await pageA.textContent('#share-item option'), t('share.empty_items'));
      assert.equal(await pageA.inputValue('#share-ttl'), '168');
      await pageA.click('#share-create');
      await toastIs(pageA, t('share.need_item'));

      // With sync configured, entering the screen fills the empty server field.
      await pageA.click('#tab-vault');
      await waitScreen(pageA, 'screen-list');
      await pageA.evaluate((u) => window.velmora.call('main.App.SyncConfigure', u), syncURL);
      await addLogin(pageA, {title: 'Bank', username: 'ann', password: 's3cret!'});
      await pageA.click('#detail-back');
      await waitScreen(pageA, 'screen-list');
      await openTransfer(pageA);
      await pageA.waitForFunction(
          (u) => document.getElementById('share-server').value === u, syncURL);
      await pageA.waitForFunction(() => !document.getElementById('share-item').disabled);

      await pageA.click('#share-create');
      await toastIs(pageA, t('share.created'));
      const link = await pageA.inputValue('#share-cap');
      assert.match(link, /\|/);
      assert.equal(await pageA.isEnabled('#share-copy'), true);
      await pageA.waitForFunction(
          () => document.querySelectorAll('#share-list .share-row').length === 1);
      assert.match(await pageA.textContent('#share-list .share-row'), /^Bank/);
      await pageA.screenshot({path: join(shots, 'share-panel.png')});
      // A second link of the same record, which nobody opens.
      await pageA.evaluate(() => {
        document.getElementById('toast').textContent = '';
      });
      await pageA.click('#share-create');
      await toastIs(pageA, t('share.created'));
      await pageA.waitForFunction(
          () => document.querySelectorAll('#share-list .share-row').length === 2);

      // Another device imports the link, once.
      const b = homeWithRecorder();
      const appB = await run.startApp(b.env);
      const pageB = await clipboardPage(run.browser());
      await createVault(pageB, appB.url, PASSWORD);
      await openTransfer(pageB);
      await pageB.fill('#share-in', '  ' + link + '  ');
      await pageB.click('#share-import');
      await toastIs(pageB, t('share.imported', {title: 'Bank'}));
      assert.equal(await pageB.inputValue('#share-in'), '');
      // Opened twice: the second time says so in the page's language.
      for (const lang of ['ru', 'zh', 'en']) {
        i18n.setLang(lang);
        await pageB.evaluate((l) => window.setLang(l), lang);
        await pageB.fill('#share-in', link);
        await pageB.click('#share-import');
        await toastIs(pageB, t('share.import_failed', {error: t('err.share_claimed')}));
        await pageB.screenshot({path: join(shots, `share-opened-twice-${lang}.png`)});
        await pageB.evaluate(() => {
          document.getElementById('toast').textContent = '';
        });
      }

      // The sender's list no longer keeps the opened link; the other one stays.
      await pageA.click('#tab-vault');
      await waitScreen(pageA, 'screen-list');
      await openTransfer(pageA);
      await pageA.waitForFunction(
          () => document.querySelectorAll('#share-list .share-row').length === 1);
      await pageA.screenshot({path: join(shots, 'share-panel-opened.png')});

      // With the server gone the delete fails, and the row stays.
      sync.kill('SIGTERM');
      await new Promise((r) => sync.once('exit', r));
      await pageA.click('#share-list .share-row button');
      await pageA.waitForFunction((deleted) => {
        const text = document.getElementById('toast').textContent;
        return text !== '' && text !== deleted && !text.startsWith('Link created');
      }, t('share.deleted'));
      assert.equal(await pageA.$$eval('#share-list .share-row', (n) => n.length), 1);
    });
