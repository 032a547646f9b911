// The key, refusal, migration and sync windows (frontend/screens/keywin/keywin.js,
// frontend/screens/sync/syncwin.js) on a fake page with a scripted back end: which texts each
// result gives and in which order, which key items settings offers for each vault version, and that
// the key window leaves nothing behind.
import assert from 'node:assert/strict';
import {beforeEach, describe, test} from 'node:test';

import {fakeStorage, installPage, settle} from './fake_page.mjs';
import {fakeRuntime} from './fake_runtime.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const app = await import('../../frontend/core/app.js');
const auth = await import('../../frontend/screens/auth/auth.js');
const keys = await import('../../frontend/core/keystatus.js');
const keywin = await import('../../frontend/screens/keywin/keywin.js');
const syncwin = await import('../../frontend/screens/sync/syncwin.js');
const {escapeClosers} = await import('../../frontend/core/keys.js');

let doc, rt, storage;
const $ = (id) => doc.getElementById(id);
const names = () => rt.calls.map((c) => c[0]);

function page(answers) {
  rt = fakeRuntime(answers);
  globalThis.velmora = rt;
}

// A canvas that draws: renderQRCode sizes it and fills it.
function drawingCanvas(node) {
  node.drawn = 0;
  node.getContext = () => ({fillRect() { node.drawn++; }});
}

beforeEach(() => {
  doc = installPage([], {page: true}).doc;
  storage = fakeStorage();
  globalThis.localStorage = storage;
  drawingCanvas($('key-modal-qr'));
  auth.resetAuthState();
  i18n.setLang('en');
  keywin.bindKeyWindows();
  syncwin.bindSyncWindow();
  page({});
});

describe('secret-key window', () => {
  const INFO = {
    vault_id: 'VID',
    server_url: 'https://s.example',
    secret_key: 'SECRET-KEY',
    qr: '{"v":1,"vault_id":"VID","server_url":"https://s.example","secret_key":"SECRET-KEY"}',
  };

  test(
      'join mode shows the code, its QR and where it points; closing leaves no key, code or QR',
      async () => {
        for (const close
                 of [() => $('key-modal-x-btn').fire('click'),
                    () => escapeClosers['key-modal']()]) {
          page({JoinQRPayload: INFO});
          $('settings-modal').hidden = false;
          await $('settings-join-device').fire('click');
          assert.equal($('settings-modal').hidden, true);
          assert.equal($('key-modal').hidden, false);
          assert.equal($('key-modal-title').textContent, t('keymodal.join_title'));
          assert.equal($('key-modal-title').getAttribute('data-i18n'), 'keymodal.join_title');
          assert.equal($('key-modal-warn').textContent, t('keymodal.join_warn'));
          assert.equal($('key-modal-key').textContent, 'SECRET-KEY');
          assert.equal($('key-modal-code').textContent, INFO.qr);
          assert.equal($('key-modal-qr-block').hidden, false);
          assert.ok($('key-modal-qr').drawn > 0);
          assert.ok($('key-modal-qr').width > 0);
          assert.equal($('key-modal-meta').textContent, 'Vault ID VID · server https://s.example');
          await close();
          assert.equal($('key-modal').hidden, true);
          assert.equal($('key-modal-key').textContent, '');
          assert.equal($('key-modal-code').textContent, '');
          assert.equal($('key-modal-qr').width, 0);
          assert.equal($('key-modal-qr').height, 0);
        }
      });

  test('reveal mode shows the key alone; an empty join code is never drawn', async () => {
    page({RevealSecretKey: 'K-1'});
    await $('settings-reveal-key').fire('click');
    assert.equal($('key-modal-title').textContent, t('keymodal.title'));
    assert.equal($('key-modal-qr-block').hidden, true);
    assert.equal($('key-modal-meta').hidden, true);
    assert.equal($('key-modal-key').textContent, 'K-1');
    keywin.showKeyModal({...INFO, qr: ''}, 'K');
    assert.equal($('key-modal-qr').drawn, 0);
  });

  test('copies go through the secret path with their own toasts', async () => {
    keywin.showKeyModal(INFO, 'SECRET-KEY');
    const copies = [];
    page({ClipCopySecret: (text) => copies.push(text)});
    await $('key-modal-copy-key').fire('click');
    assert.equal($('toast').textContent, t('auth.keys.copied'));
    await $('key-modal-copy-code').fire('click');
    assert.equal($('toast').textContent, t('keymodal.code_copied'));
    assert.deepEqual(copies, ['SECRET-KEY', INFO.qr]);
  });

  test(
      'the code for typing is the short form where there is one, and that is what is copied',
      async () => {
        keywin.showKeyModal({...INFO, code: 's.example ABCDE-FGHJK'}, 'SECRET-KEY');
        assert.equal($('key-modal-code').textContent, 's.example ABCDE-FGHJK');
        assert.ok($('key-modal-qr').drawn > 0);
        const copies = [];
        page({ClipCopySecret: (text) => copies.push(text)});
        await $('key-modal-copy-code').fire('click');
        assert.deepEqual(copies, ['s.example ABCDE-FGHJK']);
      });
});

describe('language switch', () => {
  test('the key window\'s meta line and the sync status are worded again', () => {
    keywin.showKeyModal({vault_id: 'VID', server_url: 'https://s', qr: 'Q'}, 'K');
    syncwin.openSyncModal({configured: true, server: 'https://s', last_sync: ''});
    i18n.setLang('ru');
    assert.equal(
        $('key-modal-meta').textContent, t('keymodal.meta', {vault: 'VID', server: 'https://s'}));
    assert.equal(
        $('sync-status-line').textContent,
        t('sync.status.line', {server: 'https://s', time: t('sync.status.never')}));
    i18n.setLang('en');
    assert.match($('key-modal-meta').textContent, /^Vault ID VID/);
  });
});

describe('refusal window', () => {
  test(
      'a refusal about sync offers "Set up sync" in each language, which opens the set-up',
      async () => {
        const SYNC_REFUSAL = 'set up sync first: devices can only be connected through the server';
        for (const lang of ['en', 'ru', 'zh']) {
          i18n.setLang(lang);
          page({
            JoinQRPayload: new Error(SYNC_REFUSAL),
            SyncStatus: {configured: false, server: '', last_sync: ''}
          });
          await $('settings-join-device').fire('click');
          assert.equal($('joinqr-error-modal').hidden, false, lang);
          assert.equal($('joinqr-error-text').textContent, i18n.translateError(SYNC_REFUSAL), lang);
          assert.equal($('joinqr-error-sync').hidden, false, lang);
          assert.equal(
              $('joinqr-error-sync').getAttribute('data-i18n') ?? 'joinqr.setup_sync',
              'joinqr.setup_sync');
          await $('joinqr-error-sync').fire('click');
          await settle();
          assert.equal($('joinqr-error-modal').hidden, true, lang);
          assert.equal($('joinqr-error-text').textContent, '', lang);
          assert.equal($('sync-modal').hidden, false, lang);
          assert.equal($('sync-setup').hidden, false, lang);
          assert.equal($('sync-manage').hidden, true, lang);
          syncwin.closeSyncModal();
        }
        i18n.setLang('en');
      });

  test('other refusals offer no way out and change nothing else', async () => {
    const cases = [
      'vault is locked', 'the vault has no secret key',
      'the secret key is not stored on this device'
    ];
    for (const msg of cases) {
      page({JoinQRPayload: new Error(msg)});
      await $('settings-join-device').fire('click');
      assert.equal($('joinqr-error-sync').hidden, true, msg);
      assert.equal($('key-modal').hidden, true, msg);
      assert.deepEqual(names(), ['JoinQRPayload'], msg);
    }
    const backdrop = $('joinqr-error-modal');
    await backdrop.fire('click', {target: $('joinqr-error-text')});
    assert.equal(backdrop.hidden, false);
    await backdrop.fire('click', {target: backdrop});
    assert.equal(backdrop.hidden, true);
  });

  test('precondition errors are told apart', () => {
    const cases = [
      ['vault is locked', true], ['desktop: vault is not initialized', true],
      ['set up sync first', false], ['', false]
    ];
    for (const [msg, want] of cases)
      assert.equal(keywin.isPreconditionError(new Error(msg)), want, msg);
  });
});

describe('settings key block', () => {
  test('the items follow the vault version and the stored key', async () => {
    // version, key stored, needs switching -> block shown, migration item, reveal and connect
    const rows = [
      [1, false, true, true, true, false],
      [1, true, true, true, true, false],
      [2, true, true, true, true, false],
      [2, false, true, true, true, false],
      [3, true, false, true, false, true],
      [3, false, false, false],
      [0, false, false, false],
    ];
    const cases = rows.map(([version, stored, needs, block, migrate, reveal]) => ({
                             status: {version, stored, needs_migration: needs},
                             block,
                             migrate,
                             reveal,
                           }));
    cases.push({status: new Error('vault is locked'), block: false});
    for (const c of cases) {
      const label = JSON.stringify(c.status instanceof Error ? c.status.message : c.status);
      page({SecretKeyStatus: c.status});
      // A stale cached status must not answer: settings reads afresh.
      keys.setKeyStatus({version: 3, stored: true, needs_migration: false});
      await keywin.syncSettingsKeyBlock();
      assert.deepEqual(names(), ['SecretKeyStatus'], label);
      assert.equal($('settings-key-block').hidden, !c.block, label);
      if (!c.block) continue;
      assert.equal($('settings-migrate-block').hidden, !c.migrate, label);
      assert.equal($('settings-reveal-key').hidden, !c.reveal, label);
      assert.equal($('settings-join-device').hidden, !c.reveal, label);
    }
  });
});

describe('migration', () => {
  test('the notes come in their order', () => {
    const cases = [
      [
        {
          secret_key_stored: false,
          secret_key_reused: true,
          token_rotation_pending: true,
          token_rotated: true,
          root_foreign: true
        },
        ['auth.keys.not_stored', 'migrate.reused', 'migrate.pending', 'migrate.root_foreign'],
      ],
      [{secret_key_stored: true, token_rotated: true}, ['migrate.uploaded']],
      [{secret_key_stored: true, bootstrap_uploaded: true}, ['migrate.uploaded']],
      [
        {secret_key_stored: true, bootstrap_uploaded: true, token_rotation_pending: true},
        ['migrate.pending']
      ],
      [{secret_key_reused: true, root_foreign: true}, ['migrate.reused', 'migrate.root_foreign']],
      [{}, []],
    ];
    for (const [result, keys] of cases)
      assert.equal(
          keywin.migrateNote(result), keys.map((k) => t(k)).join(' '), JSON.stringify(result));
  });

  test('a switch shows the new key with its note and forgets the cached status', async () => {
    const RESULT =
        {version: 3, secret_key: 'NEW-KEY', secret_key_stored: true, bootstrap_uploaded: true};
    page({MigrateToUnified: RESULT});
    keys.setKeyStatus({version: 1, needs_migration: true});
    keywin.openMigrateModal();
    assert.equal(doc.activeElement, $('migrate-password'));
    $('migrate-password').value = ' pw ';
    await $('migrate-form').fire('submit');
    assert.deepEqual(rt.calls, [['MigrateToUnified', ' pw ']]);
    assert.equal($('migrate-modal').hidden, true);
    assert.equal($('migrate-password').value, '');
    assert.equal(keys.keyStatus, null);
    assert.equal($('screen-init-recovery').hidden, false);
    assert.equal($('init-secret-key').textContent, 'NEW-KEY');
    assert.equal($('keys-migrate-note').textContent, t('migrate.uploaded'));
    assert.equal(JSON.stringify(keys.migrateFlags).includes('NEW-KEY'), false);
  });

  test('a refused switch keeps the dialog with the translated error', async () => {
    page({MigrateToUnified: new Error('invalid password')});
    keywin.openMigrateModal();
    $('migrate-password').value = 'bad';
    await $('migrate-form').fire('submit');
    assert.equal($('migrate-modal').hidden, false);
    assert.equal($('migrate-error').textContent, i18n.translateError('invalid password'));
    assert.equal($('migrate-submit').disabled, false);
    escapeClosers['migrate-modal']();
    assert.equal($('migrate-password').value, '');
  });

  test(
      'the banner shows for a vault to switch until it is dismissed, and stays dismissed',
      async () => {
        const cases = [
          {status: {version: 1, needs_migration: true}, snoozed: null, shown: true},
          {status: {version: 3, needs_migration: false}, snoozed: null, shown: false},
          {status: {version: 1, needs_migration: true}, snoozed: '1', shown: false},
          {status: new Error('vault is locked'), snoozed: null, shown: false},
        ];
        for (const c of cases) {
          storage.map.clear();
          if (c.snoozed) storage.map.set(keywin.MIGRATE_SNOOZED, c.snoozed);
          keys.setKeyStatus(null);
          page({SecretKeyStatus: c.status});
          await app.hooks.renderKeyBanner();
          assert.equal($('key-banner').hidden, !c.shown, JSON.stringify(c));
        }
        storage.map.clear();
        page({SecretKeyStatus: {version: 1, needs_migration: true}});
        await app.hooks.renderKeyBanner();
        await $('banner-migrate-later').fire('click');
        assert.equal($('key-banner').hidden, true);
        assert.equal(storage.getItem(keywin.MIGRATE_SNOOZED), '1');
        assert.equal($('toast').textContent, t('banner.snoozed'));
        keys.setKeyStatus(null);
        await app.hooks.renderKeyBanner();
        assert.equal($('key-banner').hidden, true);
        // Unreadable storage counts as not dismissed.
        globalThis.localStorage = {
          getItem() { throw new Error('denied'); },
          setItem() { throw new Error('denied'); },
        };
        keywin.renderKeyBanner();
        assert.equal($('key-banner').hidden, false);
        await $('banner-migrate-later').fire('click');
        assert.equal($('key-banner').hidden, true);
      });
});

describe('sync window', () => {
  test('each result gives one toast with its parts in order', () => {
    const base = {pulled: 1, pushed: 2, deleted: 3};
    const head = t('sync.result', base);
    const cases = [
      [base, head],
      [
        {...base, conflicts: 1, unsigned: 1},
        head + t('sync.result.conflicts', {conflicts: 1}) + t('sync.result.unsigned', {unsigned: 1})
      ],
      [
        {...base, conflicts: 2, rejected: 3, unsigned: 4, tampered: 5, root_foreign: true},
        head + t('sync.result.conflicts', {conflicts: 2}) +
            t('sync.result.rejected', {rejected: 3}) + t('sync.result.unsigned', {unsigned: 4}) +
            t('sync.result.tampered', {tampered: 5}) + t('sync.result.root_foreign'),
      ],
      [{...base, conflicts: 0, tampered: 1}, head + t('sync.result.tampered', {tampered: 1})],
      [
        {...base, too_large: [{id: 'a1', title: 'Bank'}, {id: 'b2', title: ''}]},
        head + t('sync.result.too_large', {titles: 'Bank, b2'}),
      ],
      [{...base, too_large: []}, head],
      [
        {...base, conflicts: 2, conflicted: [{id: 'c1', title: 'Mail'}, {id: 'd2', title: ''}]},
        head + t('sync.result.conflicts', {conflicts: 2}) +
            t('sync.result.conflicted', {titles: 'Mail, d2'}),
      ],
    ];
    for (const [result, want] of cases)
      assert.equal(syncwin.syncToastText(result), want, JSON.stringify(result));
  });

  test('times: never, unchanged when unreadable, else local in the interface language', () => {
    const iso = '2026-03-04T05:06:07Z';
    for (const lang of ['en', 'ru']) {
      i18n.setLang(lang);
      assert.equal(syncwin.formatSyncTime(''), t('sync.status.never'));
      assert.equal(syncwin.formatSyncTime('not a date'), 'not a date');
      assert.equal(syncwin.formatSyncTime(iso), new Date(iso).toLocaleString(i18n.getLocale()));
    }
    i18n.setLang('en');
  });

  test(
      'the status line and mode follow the status; actions redraw from a fresh status',
      async () => {
        const ON = {configured: true, server: 'https://s.example', last_sync: ''};
        const OFF = {configured: false, server: '', last_sync: ''};
        page({
          SyncStatus: ON,
          SyncNow: {pulled: 1, pushed: 0, deleted: 0, conflicts: 1},
          SyncClear: null
        });
        await app.hooks.openSync();
        assert.equal($('sync-modal').hidden, false);
        assert.equal(
            $('sync-status-line').textContent,
            t('sync.status.line', {server: 'https://s.example', time: 'never'}));
        assert.equal($('sync-manage').hidden, false);
        assert.equal($('sync-setup').hidden, true);
        await $('sync-now-btn').fire('click');
        assert.equal(
            $('toast').textContent,
            syncwin.syncToastText({pulled: 1, pushed: 0, deleted: 0, conflicts: 1}));
        assert.deepEqual(names().slice(-2), ['SyncNow', 'SyncStatus']);
        rt.answers.SyncStatus = OFF;
        await $('sync-clear-btn').fire('click');
        assert.deepEqual(names().slice(-2), ['SyncClear', 'SyncStatus']);
        assert.equal($('sync-status-line').textContent, t('sync.status.not_configured'));
        assert.equal($('sync-setup').hidden, false);
        assert.equal($('toast').textContent, t('sync.disabled'));
        escapeClosers['sync-modal']();
        assert.equal($('sync-modal').hidden, true);
      });

  test('Sync now is busy while it runs, and a failure keeps its reason in the window', async () => {
    const ON = {configured: true, server: 'https://s.example', last_sync: ''};
    for (const lang of ['ru', 'zh', 'en']) {
      i18n.setLang(lang);
      for (
          const [answer, key] of [
              [
                'failed to reach the sync server: dial tcp 127.0.0.1:9: connect: connection refused',
                'err.sync_cant_reach'
              ],
              [
                'failed to reach the sync server: Get "http://127.0.0.1:9/v1": context deadline exceeded',
                'err.sync_timeout'
              ],
              ['the sync server responded with an error (HTTP 401)', 'err.sync_token_refused'],
              // The run's own requests, as the sync client words their failures.
              [
                'sync: manifest: Get "http://127.0.0.1:9/v1/vaults/ab/manifest": dial tcp 127.0.0.1:9: connect: connection refused',
                'err.sync_cant_reach'
              ],
              [
                'sync: manifest: Get "http://127.0.0.1:9/v1/vaults/ab/manifest": context deadline exceeded',
                'err.sync_timeout'
              ],
              [
                'sync: manifest: GET "http://127.0.0.1:9/v1/vaults/ab/manifest": Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server',
                'err.sync_cant_reach'
              ],
              ['sync: manifest: HTTP 401', 'err.sync_token_refused'],
              ['sync: manifest: HTTP 500', 'err.sync_generic'],
              ['the sync server responded with an error (HTTP 500)', 'err.sync_server_http'],
      ]) {
        let release;
        page({SyncStatus: ON, SyncNow: () => new Promise((_, no) => (release = no))});
        await app.hooks.openSync();
        const run = $('sync-now-btn').fire('click');
        await settle();
        assert.equal($('sync-now-btn').disabled, true);
        assert.equal($('sync-now-btn').textContent, t('sync.busy'));
        // A second press while it runs starts nothing.
        await $('sync-now-btn').fire('click');
        assert.equal(names().filter((n) => n === 'SyncNow').length, 1);
        release(new Error(answer));
        await run;
        await settle();
        assert.equal($('sync-now-btn').disabled, false);
        assert.equal($('sync-now-btn').textContent, t('sync.now'));
        const why = t(key, {code: '500'});
        assert.equal($('sync-result').textContent, t('sync.failed', {why}), `${lang} ${answer}`);
        assert.equal($('sync-result').hidden, false);
      }
    }
    i18n.setLang('en');
  });

  test(
      'connecting: an empty address calls nothing; a refusal is toasted and keeps the window',
      async () => {
        const cases = [
          {value: '   ', answer: null, calls: [], toast: t('sync.need_url'), open: true},
          {
            value: ' https://s.example ',
            answer: null,
            calls: [['SyncConfigure', 'https://s.example']],
            toast: t('sync.connected'),
            open: false
          },
          {
            value: 'http://s.example',
            answer: new Error('sync server must use https'),
            calls: [['SyncConfigure', 'http://s.example']],
            toast: i18n.translateError('sync server must use https'),
            open: true
          },
        ];
        for (const c of cases) {
          page({SyncConfigure: c.answer});
          syncwin.openSyncModal({configured: false});
          $('sync-server').value = c.value;
          await $('sync-form').fire('submit');
          assert.deepEqual(rt.calls, c.calls, c.value);
          assert.equal($('toast').textContent, c.toast, c.value);
          assert.equal($('sync-modal').hidden, !c.open, c.value);
        }
      });

  test('a failed status read is toasted and opens nothing', async () => {
    page({SyncStatus: new Error('vault is locked')});
    await app.hooks.openSync();
    assert.equal($('sync-modal').hidden, true);
    assert.equal($('toast').textContent, i18n.translateError('vault is locked'));
  });
});
