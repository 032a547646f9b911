// The join screen (frontend/screens/join/join.js) and the page's scanner doors
// (frontend/core/doors.js) on a fake page with a scripted back end: which call a join makes, where
// each door sends a decoded text, and that the one camera session never starts for a screen the
// user has left.
import assert from 'node:assert/strict';
import {beforeEach, describe, test} from 'node:test';

import {fakeScanner, fakeStorage, installPage, setCamera, settle} from './fake_page.mjs';
import {fakeRuntime} from './fake_runtime.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const app = await import('../../frontend/core/app.js');
const doors = await import('../../frontend/core/doors.js');
const join = await import('../../frontend/screens/join/join.js');

let doc, rt;
const $ = (id) => doc.getElementById(id);
const names = () => rt.calls.map((c) => c[0]);

function page(answers) {
  rt = fakeRuntime(answers);
  globalThis.velmora = rt;
}

function freshPage(camera) {
  doc = installPage([], {page: true}).doc;
  globalThis.localStorage = fakeStorage();
  setCamera(camera);
  doors.resetDoors();
  for (const k of Object.keys(doors.doorHooks)) {
    if (k !== 'connectCode') doors.doorHooks[k] = null;
  }
  doors.bindDoors();
  join.bindJoinScreen();
  page({});
}

beforeEach(() => freshPage(false));

// ---- Join form ----

describe('join form', () => {
  const fill = (f) => {
    $('join-code').value = f.code ?? '';
    $('join-vault-id').value = f.vaultId ?? '';
    $('join-server').value = f.server ?? '';
    $('join-secret-key').value = f.secretKey ?? '';
    $('join-password').value = f.password ?? '';
  };
  const JOINED = {pulled: 2, pushed: 0, secret_key_stored: true, first_sync_error: ''};

  test(
      'the code wins over the manual fields; missing values are named; the password is taken as typed',
      async () => {
        const cases = [
          {
            name: 'code and manual fields',
            form:
                {code: '  {"v":1} \n', vaultId: 'v', server: 's', secretKey: 'k', password: ' pw '},
            call: ['JoinVaultFromQR', '{"v":1}', ' pw '],
          },
          {
            name: 'manual fields trimmed',
            form: {vaultId: ' v ', server: ' https://s ', secretKey: ' K ', password: 'pw '},
            call: [
              'JoinVault',
              {vault_id: 'v', server_url: 'https://s', secret_key: 'K', password: 'pw '}
            ],
          },
          {
            name: 'only the server',
            form: {server: 'https://s', password: 'pw'},
            error: 'auth.join.need_fields',
            open: true
          },
          {
            name: 'two of three',
            form: {vaultId: 'v', secretKey: 'k', password: 'pw'},
            error: 'auth.join.need_fields',
            open: true
          },
          {name: 'nothing', form: {password: 'pw'}, error: 'auth.join.need_code', open: false},
          {
            name: 'blank code',
            form: {code: '   ', password: 'pw'},
            error: 'auth.join.need_code',
            open: false
          },
          {name: 'no password', form: {code: '{"v":1}'}, error: 'err.empty_password'},
        ];
        for (const c of cases) {
          freshPage(false);
          page({JoinVaultFromQR: JOINED, JoinVault: JOINED, EnterMain: null});
          $('join-manual').open = !c.open;
          fill(c.form);
          await $('join-form').fire('submit');
          if (c.error) {
            assert.deepEqual(rt.calls, [], c.name);
            assert.equal($('join-error').textContent, t(c.error), c.name);
            if (c.open !== undefined) assert.equal($('join-manual').open, c.open, c.name);
          } else {
            assert.deepEqual(rt.calls[0], c.call, c.name);
            assert.deepEqual(names().slice(1), ['EnterMain'], c.name);
          }
        }
      });

  test(
      'a join clears every typed value; the toast and the way into the vault follow the result',
      async () => {
        const cases = [
          {res: JOINED, toast: 'Vault joined: 2 received, 0 sent', enters: true},
          {
            res: {...JOINED, first_sync_error: 'sync: server unreachable'},
            toast:
                t('auth.join.first_sync_failed',
                  {error: i18n.translateError('sync: server unreachable')}),
            enters: true,
          },
          {res: {...JOINED, secret_key_stored: false}, toast: '', enters: false},
        ];
        for (const c of cases) {
          freshPage(false);
          page({JoinVaultFromQR: c.res, EnterMain: null});
          $('toast').textContent = '';
          fill({code: '{"v":1}', vaultId: 'v', server: 's', secretKey: 'KEY', password: 'pw'});
          await $('join-form').fire('submit');
          for (const id
                   of ['join-code', 'join-vault-id', 'join-server', 'join-secret-key',
                       'join-password'])
            assert.equal($(id).value, '', id);
          assert.equal($('toast').textContent, c.toast);
          assert.equal(names().includes('EnterMain'), c.enters);
          assert.equal($('join-warn').hidden, c.enters);
          assert.equal($('join-form').hidden, !c.enters);
          assert.equal($('join-submit').disabled, false);
          if (!c.enters) {
            await $('join-continue').fire('click');
            assert.deepEqual(names(), ['JoinVaultFromQR', 'EnterMain']);
          }
        }
      });

  test(
      'a refused join is shown translated, keeps the form and enables the button again',
      async () => {
        page({JoinVaultFromQR: new Error('invalid password')});
        fill({code: '{"v":1}', password: 'bad'});
        await $('join-form').fire('submit');
        assert.equal($('join-error').textContent, i18n.translateError('invalid password'));
        assert.equal($('join-code').value, '{"v":1}');
        assert.equal($('join-submit').disabled, false);
        assert.equal($('join-form').hidden, false);
      });

  test('a hand-over code entered as the join code starts the hand-over instead', async () => {
    const taken = [];
    doors.doorHooks.vaultTakeFromScan = (text) => taken.push(text);
    page({
      JoinVaultFromQR: new Error('this is not a join code: no vault data found'),
      ConnectCodeKind: 'vault'
    });
    fill({code: 'ABCDE-FGHJK-LMNPQ', password: 'pw'});
    await $('join-form').fire('submit');
    assert.deepEqual(taken, ['ABCDE-FGHJK-LMNPQ']);
    assert.equal($('join-error').textContent, '');
    assert.equal($('join-code').value, '');
    // Any other refusal stays the join's own.
    taken.length = 0;
    page({
      JoinVaultFromQR: new Error('this is not a join code: no vault data found'),
      ConnectCodeKind: ''
    });
    fill({code: 'hello', password: 'pw'});
    await $('join-form').fire('submit');
    assert.deepEqual(taken, []);
    assert.equal(
        $('join-error').textContent,
        i18n.translateError('this is not a join code: no vault data found'));
  });

  test(
      'back clears the form, leaves the hand-over panel and returns to the create screen',
      async () => {
        let left = 0;
        doors.doorHooks.leaveJoinScreen = () => left++;
        join.openJoinScreen();
        fill({code: 'x', password: 'pw', secretKey: 'K'});
        $('join-error').textContent = 'old';
        await $('join-back').fire('click');
        assert.equal(left, 1);
        assert.equal(
            $('join-code').value + $('join-password').value + $('join-secret-key').value, '');
        assert.equal($('join-error').textContent, '');
        assert.equal($('screen-init').hidden, false);
        assert.equal($('screen-join').hidden, true);
      });
});

// ---- The join door's target ----

describe('connect codes on the join screen', () => {
  const JOIN_CODE =
      '{"v":1,"vault_id":"0123456789abcdef0123456789abcdef","server_url":"https://s.example","secret_key":"K"}';

  test('each kind goes its own way', async () => {
    const cases = [
      {
        kind: 'join',
        code: JOIN_CODE,
        scanned: true,
        error: '',
        focus: 'join-password',
        codeField: true
      },
      {
        kind: 'pair',
        code: '',
        scanned: false,
        error: t('auth.join.pair_needs_vault'),
        codeFieldHidden: true
      },
      {
        kind: '',
        code: 'hello',
        scanned: false,
        error: t('auth.join.code_unknown'),
        focus: 'join-code'
      },
      {
        kind: new Error('boom'),
        code: 'hello',
        scanned: false,
        error: t('auth.join.code_unknown'),
        focus: 'join-code'
      },
      {kind: 'vault', code: '', scanned: false, error: '', taken: true},
      {kind: 'vault', code: '', scanned: false, error: t('scan.vault_code'), nearby: false},
    ];
    for (const c of cases) {
      freshPage(false);
      app.show('screen-join');  // the join door scans from its own screen
      doc.activeElement = doc.body;
      const taken = [];
      if (c.nearby !== false) doors.doorHooks.vaultTakeFromScan = (text) => taken.push(text);
      page({ConnectCodeKind: c.kind});
      const text = c.kind === 'join' ? JOIN_CODE : 'hello';
      await join.handleConnectCode(text);
      const label = String(c.kind);
      assert.equal($('join-code').value, c.code, label);
      assert.equal($('join-scanned').hidden, !c.scanned, label);
      assert.equal($('join-error').textContent, c.error, label);
      if (c.focus) assert.equal(doc.activeElement, $(c.focus), label);
      if (c.codeFieldHidden) assert.equal($('join-code-field').hidden, true, label);
      assert.deepEqual(taken, c.taken ? ['hello'] : [], label);
    }
  });

  test(
      'a scanned join code shows eight characters of the vault and its server; "Enter manually" drops it',
      async () => {
        app.show('screen-join');
        page({ConnectCodeKind: 'join'});
        await join.handleConnectCode(JOIN_CODE);
        assert.equal($('join-scanned-vault').textContent, '01234567…');
        assert.equal($('join-scanned-server').textContent, 'https://s.example');
        assert.equal($('join-code-field').hidden, true);
        assert.equal($('toast').textContent, 'Code scanned');
        doc.activeElement = doc.body;
        await $('join-scanned-clear').fire('click');
        assert.equal($('join-code').value, '');
        assert.equal($('join-scanned').hidden, true);
        assert.equal($('join-code-field').hidden, false);
        assert.equal($('join-manual').open, true);
        assert.equal(doc.activeElement, $('join-code'));
      });

  test('a text without a vault id shows no summary', () => {
    for (const text of ['{"server_url":"x"}', '{broken', 'plain', '{"vault_id":""}', '[1]']) {
      assert.equal(join.showJoinScanned(text), false, text);
      assert.equal($('join-scanned').hidden, true, text);
      assert.equal($('join-code-field').hidden, false, text);
    }
  });
});

// ---- Doors ----

describe('scanner doors', () => {
  test('without camera capture no start button or hint shows; with it they all do', () => {
    // The list's own door is the rail's scan button, which the main window shows or hides.
    const ids = [
      'join-scan-btn', 'join-scan-hint', 'recovery-scan-btn', 'recovery-scan-hint', 'xfer-pair-scan'
    ];
    for (const camera of [false, true]) {
      freshPage(camera);
      for (const id of ids) assert.equal($(id).hidden, !camera, `${id} camera=${camera}`);
    }
  });

  test('a decoded text reaches its door\'s target and the camera is off first', async () => {
    const JOIN = '{"v":1,"vault_id":"abcdefgh12345678","server_url":"https://s","secret_key":"SK"}';
    const cases = [
      {
        door: 'screen-join',
        text: JOIN,
        kind: 'join',
        check: () => assert.equal($('join-code').value, JOIN)
      },
      {
        door: 'screen-recovery',
        text: JOIN,
        check: () => assert.equal($('recovery-code').value, 'SK')
      },
      {
        door: 'screen-recovery',
        text: 'ABCD-EFGH',
        check: () => assert.equal($('recovery-code').value, 'ABCD-EFGH')
      },
      {
        door: 'screen-transfer',
        text: 'PAIR',
        kind: 'pair',
        check: () => assert.deepEqual(names(), ['ConnectCodeKind', 'TransportPairWithQR'])
      },
      {
        door: 'sync-vault',
        text: 'VAULT',
        kind: 'vault',
        check: (taken) => assert.deepEqual(taken, ['VAULT'])
      },
      {
        door: 'sync-vault',
        text: 'JUNK',
        kind: '',
        check: (taken) => assert.deepEqual(taken, ['JUNK'])
      },
    ];
    for (const c of cases) {
      freshPage(true);
      const mod = fakeScanner();
      doors.resetDoors(async () => mod);
      const taken = [];
      doors.doorHooks.vaultTakeFromScan = (text) => taken.push(text);
      doors.doorHooks.pairingSendFromScan = doors.sendPairingCode;
      page({ConnectCodeKind: c.kind ?? '', TransportPairWithQR: null});
      if (!c.door.startsWith('sync')) app.show(c.door);
      await doors.startScan(c.door);
      assert.equal(mod.starts.length, 1, c.door);
      assert.equal($(doors.SCAN_PANELS[c.door].view).hidden, false, c.door);
      mod.onCode(c.text);
      await settle();
      assert.ok(mod.stops >= 1, c.door);
      assert.equal($(doors.SCAN_PANELS[c.door].view).hidden, true, c.door);
      c.check(taken);
    }
  });

  test('a refused pairing is toasted translated and the code kept nowhere', async () => {
    page({TransportPairWithQR: new Error('pairing code expired')});
    await doors.sendPairingCode('PAIR-TEXT');
    assert.equal($('toast').textContent, i18n.translateError('pairing code expired'));
    assert.equal(
        doc.body.all().some((n) => n.value === 'PAIR-TEXT' || n.textContent === 'PAIR-TEXT'),
        false);
  });

  test('the shared hand-over block moves to the door that starts', async () => {
    const mod = fakeScanner();
    doors.resetDoors(async () => mod);
    await doors.startScan('sync-vault');
    assert.equal($('vault-scan-block').parentElement, $('vault-scan-host'));
    doors.scanReset();
    app.show('screen-transfer');
    await doors.startScan('screen-transfer');
    assert.equal($('vault-scan-block').parentElement, $('xfer-scan-host'));
  });

  test(
      'a second start while the module loads starts nothing; leaving meanwhile never starts the camera',
      async () => {
        for (const door of ['screen-join', 'screen-recovery', 'screen-edit']) {
          freshPage(true);
          const mod = fakeScanner();
          let release;
          let loads = 0;
          doors.resetDoors(() => {
            loads++;
            return new Promise((ok) => {
              release = () => ok(mod);
            });
          });
          app.show(door);
          const first = doors.startScan(door);
          await doors.startScan(door);
          await doors.startScan('screen-list');
          assert.equal(loads, 1, door);
          app.show('screen-init');
          release();
          await first;
          assert.equal(mod.starts.length, 0, door);
          assert.equal($(doors.SCAN_PANELS[door].view).hidden, true, door);
          assert.equal(doors.scanStartingNow(), false, door);
          // The next start, on the screen again, runs.
          app.show(door);
          await doors.startScan(door);
          assert.equal(mod.starts.length, 1, door);
        }
      });

  test(
      'a failed load or camera failure is named in the door\'s status line or the floating window',
      async () => {
        doors.resetDoors(async () => {
          throw new Error('no module');
        });
        app.show('screen-join');
        await doors.startScan('screen-join');
        assert.equal($('join-scan-status').textContent, t('auth.join.scan_unavailable'));
        assert.equal($('join-scan-btn').disabled, false);

        const mod = fakeScanner();
        doors.resetDoors(async () => mod);
        await doors.startScan('screen-list');
        assert.equal($('scan-modal').hidden, false);
        mod.onError('denied');
        assert.equal($('scan-modal').hidden, false);
        assert.equal($('list-scan-view').hidden, true);
        assert.equal($('list-scan-status').textContent, t('auth.join.scan_denied'));
        await $('list-scan-close').fire('click');
        assert.equal($('scan-modal').hidden, true);
      });

  test('a screen change stops the camera and hides the view', async () => {
    const mod = fakeScanner();
    doors.resetDoors(async () => mod);
    app.show('screen-join');
    await doors.startScan('screen-join');
    app.show('screen-init');
    assert.equal(mod.stops, 1);
    assert.equal($('join-scan-view').hidden, true);
  });
});

describe('the main window\'s scanner', () => {
  const SEED = 'JBSWY3DPEHPK3PXP';
  const items = [
    {id: 'a', title: 'A', fields: [{type: 'password', value: SEED}]},
    {id: 'b', title: 'B', fields: [{type: 'totp', value: SEED}]},
  ];

  test('each kind of text is opened, refused or named', async () => {
    const cases = [
      {
        name: 'stored seed',
        text: ' OTPAUTH://totp/x?secret=' + SEED,
        answers: {TotpImport: {value: SEED, title: 'GitHub'}, List: items},
        detail: 'b'
      },
      {
        name: 'new seed',
        text: 'otpauth://totp/y',
        answers: {TotpImport: {value: 'NEWSEED', title: ''}, List: items},
        add: ['totp', {title: 'TOTP', secret: 'NEWSEED'}]
      },
      {
        name: 'new seed with a title',
        text: 'otpauth://totp/y',
        answers: {TotpImport: {value: 'S2', title: 'Bank'}, List: []},
        add: ['totp', {title: 'Bank', secret: 'S2'}]
      },
      {
        name: 'bad seed',
        text: 'otpauth://totp/z',
        answers: {TotpImport: new Error('invalid otpauth URI')},
        notice: i18n.translateError('invalid otpauth URI')
      },
      {
        name: 'join code',
        text: '{"v":1}',
        answers: {ConnectCodeKind: 'join'},
        notice: t('list.scan_join_refused')
      },
      {name: 'unknown', text: SEED, answers: {ConnectCodeKind: ''}, notice: t('list.scan_unknown')},
      {
        name: 'classifier down',
        text: 'x',
        answers: {ConnectCodeKind: new Error('down')},
        notice: t('list.scan_unknown')
      },
      {
        name: 'hand-over',
        text: 'V',
        answers: {ConnectCodeKind: 'vault'},
        taken: ['V'],
        screen: 'screen-transfer'
      },
      {
        name: 'pairing',
        text: 'P',
        answers: {ConnectCodeKind: 'pair', TransportPairWithQR: null},
        screen: 'screen-transfer',
        pairs: true
      },
      // Without the nearby-device screens a hand-over or pairing code is named, not acted on.
      {
        name: 'hand-over, no transfer screens',
        text: 'V',
        answers: {ConnectCodeKind: 'vault'},
        nearby: false,
        notice: t('scan.vault_code')
      },
      {
        name: 'pairing, no transfer screens',
        text: 'P',
        answers: {ConnectCodeKind: 'pair', TransportPairWithQR: null},
        nearby: false,
        notice: t('auth.join.pair_needs_vault')
      },
    ];
    for (const c of cases) {
      freshPage(true);
      page(c.answers);
      app.show('screen-list');
      const seen = {detail: null, add: null, taken: []};
      app.hooks.openDetail = async (id) => {
        seen.detail = id;
      };
      const prevAdd = app.hooks.openAdd;
      app.hooks.openAdd = async (...args) => {
        seen.add = args;
      };
      if (c.nearby !== false) {
        doors.doorHooks.vaultTakeFromScan = (text) => seen.taken.push(text);
        doors.doorHooks.pairingSendFromScan = doors.sendPairingCode;
      }
      await doors.handleListScan(c.text);
      await settle();
      app.hooks.openAdd = prevAdd;
      assert.equal(seen.detail, c.detail ?? null, c.name);
      assert.deepEqual(seen.add, c.add ?? null, c.name);
      assert.deepEqual(seen.taken, c.taken ?? [], c.name);
      assert.equal(names().includes('AddItem'), false, c.name);
      assert.equal(names().includes('TransportPairWithQR'), !!c.pairs, c.name);
      if (c.notice) {
        assert.equal($('scan-modal').hidden, false, c.name);
        assert.equal($('list-scan-status').textContent, c.notice, c.name);
      } else {
        assert.equal($('scan-modal').hidden, true, c.name);
      }
      if (c.screen) assert.equal($(c.screen).hidden, false, c.name);
    }
  });

  test('the record form\'s seed scan fills its own row once', async () => {
    const mod = fakeScanner();
    doors.resetDoors(async () => mod);
    app.show('screen-edit');
    const got = [];
    await app.hooks.scanTotp((text) => got.push(text));
    assert.equal($('totp-scan-view').hidden, false);
    mod.onCode('otpauth://totp/a?secret=AAAA');
    assert.deepEqual(got, ['otpauth://totp/a?secret=AAAA']);
    assert.equal(doors.totpFillFromScan('again'), undefined);
    assert.deepEqual(got, ['otpauth://totp/a?secret=AAAA']);
  });
});
