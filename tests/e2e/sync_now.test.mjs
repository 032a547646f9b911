// "Sync now" as a user meets it: a real sync server of ours on 127.0.0.1, the main window in
// browser mode. A run that succeeds leaves its result in the window; one the server does not
// answer shows the button busy until it gives up and then says it timed out; with the server
// gone it says the server cannot be reached. In Russian, Chinese and English. Screenshots go to
// VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {createServer} from 'node:net';
import {dirname, join} from 'node:path';
import {after, test} from 'node:test';

import {bin, bridgeOf, clipboardPage, createVault, fileRun, scaled, shots, STEP_WAIT, waitView} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
const {t} = i18n;

const run = fileRun('velmora-syncnow-');
const procs = [];
after(() => procs.forEach((p) => p.kill('SIGTERM')));

function startSyncServer(db) {
  const proc = spawn(
      join(dirname(bin), 'velmora-sync-server'), ['--db', db, '--listen', '127.0.0.1:0'],
      {stdio: ['ignore', 'pipe', 'inherit']});
  procs.push(proc);
  return new Promise((ok, fail) => {
    let out = '';
    proc.stdout.on('data', (c) => {
      out += c;
      const m = /listening on (127\.0\.0\.1:(\d+))\n/.exec(out);
      if (m) ok({proc, url: 'http://' + m[1], port: Number(m[2])});
    });
    proc.on('exit', (code) => fail(new Error(`the sync server exited with ${code}`)));
  });
}

async function setLang(page, lang) {
  i18n.setLang(lang);
  await page.evaluate((l) => window.setLang(l), lang);
}

async function resultIs(page, want, timeout = STEP_WAIT) {
  await page
      .waitForFunction(
          (w) => document.getElementById('sync-result').textContent === w, want, {timeout})
      .catch(async (e) => {
        throw new Error(`${e.message}; shown: ${await page.textContent('#sync-result')}`);
      });
}

test('Sync now shows that it runs and why it failed', {timeout: 900000}, async () => {
  const {home, env} = run.freshHome();
  const server = await startSyncServer(join(home, 'sync.db'));
  const {url} = await run.startApp(env);
  const page = await clipboardPage(run.browser(), 'ru', {width: 1280, height: 800});
  await createVault(page, url, 'sync now password');
  await page.evaluate((u) => window.velmora.call('main.App.SyncConfigure', u), server.url);

  await page.click('#rail-sync');
  await page.waitForSelector('#sync-now-btn', {state: 'visible'});
  await page.click('#sync-now-btn');
  await page.waitForFunction(
      () => !document.getElementById('sync-result').hidden &&
          !document.getElementById('sync-result').classList.contains('error-line'));

  // The server stops answering: the button is busy until the run gives up.
  server.proc.kill('SIGTERM');
  await new Promise((r) => server.proc.once('exit', r));
  const held = [];
  const silent = createServer((sock) => held.push(sock));
  await new Promise((ok) => silent.listen(server.port, '127.0.0.1', ok));
  await page.click('#sync-now-btn');
  await page.waitForFunction(() => document.getElementById('sync-now-btn').disabled);
  assert.equal(await page.textContent('#sync-now-btn'), t('sync.busy'));
  assert.equal(await page.getAttribute('#sync-now-btn', 'aria-busy'), 'true');
  await page.screenshot({path: join(shots, 'sync-now-busy-ru.png')});
  await resultIs(page, t('sync.failed', {why: t('err.sync_timeout')}), scaled(60000));
  assert.equal(await page.isDisabled('#sync-now-btn'), false);
  await page.screenshot({path: join(shots, 'sync-now-timeout-ru.png')});
  held.forEach((s) => s.destroy());
  await new Promise((ok) => silent.close(ok));

  // Nobody listens any more: each language says the server cannot be reached.
  for (const lang of ['zh', 'en', 'ru']) {
    await setLang(page, lang);
    await page.click('#sync-now-btn');
    await resultIs(page, t('sync.failed', {why: t('err.sync_cant_reach')}));
    assert.equal(await page.textContent('#sync-now-btn'), t('sync.now'));
    await page.screenshot({path: join(shots, `sync-now-unreachable-${lang}.png`)});
  }
});

// Two devices of one vault change one record before either syncs: the second run names the record
// it settled by its title, and none of the record's fields reach the window.
test(
    'a run that settles a conflict names the record, never its secret', {timeout: 900000},
    async () => {
      const server = await startSyncServer(join(run.freshHome().home, 'sync.db'));
      const a = await bridgeOf((await run.startApp(run.freshHome().env)).url);
      await a.call('InitTwoFactor', 'conflict password');
      await a.call('SyncConfigure', server.url);
      const title = 'Банк <b>почта</b>';
      const fields = (value) =>
          [{key: 'password', label: 'Password', field_type: 'password', value, sensitive: true}];
      const id = await a.call('AddItem', 'login', title, fields('first secret'));
      await a.call('SyncNow');
      const info = await a.call('JoinQRPayload');

      const {url} = await run.startApp(run.freshHome().env);
      const b = await bridgeOf(url);
      await b.call('JoinVaultFromQR', info.qr, 'conflict password');
      await b.call('EnterMain');
      const page = await clipboardPage(run.browser(), 'ru', {width: 1280, height: 800});
      await page.goto(url);
      await waitView(page, 'main');
      await page.click('#rail-sync');
      await page.waitForSelector('#sync-now-btn', {state: 'visible'});

      for (const lang of ['ru', 'zh', 'en']) {
        await setLang(page, lang);
        const secret = `secret of ${lang}`;
        await a.call('UpdateItem', id, 'login', title, fields('A ' + secret));
        await b.call('UpdateItem', id, 'login', title, fields('B ' + secret));
        await a.call('SyncNow');
        await page.click('#sync-now-btn');
        const named = t('sync.result.conflicts', {conflicts: 1}) +
            t('sync.result.conflicted', {titles: title});
        await page
            .waitForFunction(
                (w) => document.getElementById('sync-result').textContent.includes(w), named,
                {timeout: STEP_WAIT})
            .catch(async (e) => {
              throw new Error(`${e.message}; shown: ${await page.textContent('#sync-result')}`);
            });
        const shown = await page.textContent('#sync-result');
        assert.ok(!shown.includes(secret), shown);
        assert.equal(await page.locator('#sync-result b').count(), 0);
        await page.screenshot({path: join(shots, `sync-conflict-named-${lang}.png`)});
      }
    });
