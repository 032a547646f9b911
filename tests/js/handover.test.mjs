// The vault hand-over panel and the copy-file flows (frontend/screens/handover/handover.js) on the
// real window markup with a scripted back end: what each phase asks, where the panel stands, that
// the typed vault password never outlives an answer, and what the copy flows show and call.
import assert from 'node:assert/strict';
import {beforeEach, describe, test} from 'node:test';

import {fakeStorage, installPage} from './fake_page.mjs';
import {fakeRuntime} from './fake_runtime.mjs';

const storage = fakeStorage();
globalThis.localStorage = storage;

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const app = await import('../../frontend/core/app.js');
const ho = await import('../../frontend/screens/handover/handover.js');
const {doorHooks} = await import('../../frontend/core/doors.js');
// The hand-over closes settings and opens the key windows through the hooks these modules fill in,
// as they do on the page.
await import('../../frontend/screens/keywin/keywin.js');
await import('../../frontend/screens/settings/settings.js');

// Hosts and windows that other screens' markup owns.
const OUTSIDE = [
  'vault-inc-state', 'vault-inc-actions', 'join-connect-body', 'vault-actions', 'settings-modal',
  'settings-backup-block', 'joinqr-error-modal', 'joinqr-error-title', 'joinqr-error-text',
  'joinqr-error-sync', 'key-modal', 'key-modal-code'
];

let page, rt;
const $ = (id) => page.doc.getElementById(id);
const names = () => rt.calls.map((c) => c[0]);
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
};
const NOW = 1_800_000_000;

function setup(answers = {}) {
  page = installPage(['handover-windows']);
  for (const id of OUTSIDE) {
    const n = page.doc.createElement('div');
    n.id = id;
    page.doc.body.append(n);
  }
  rt = fakeRuntime(answers);
  globalThis.velmora = rt;
  ho.handoverClock.now = () => NOW * 1000;
  ho.resetHandover();
  ho.bindHandover();
}

async function toScreen(id) {
  app.show(id);
  await settle();
}

const state = (phase, extra = {}) => ({active: true, role: 'take', phase, token: 'tok', ...extra});
const draw = (st) => app.dispatchEvent('vault:state', {data: st});
const bodyText = (id = 'vault-xfer') => $(id).textContent;
const buttons = (id = 'vault-xfer') => [...$(id).querySelectorAll('button')].map(
    (b) => [b.textContent, b.disabled]);

beforeEach(async () => {
  i18n.setLang('en');
  setup({VaultState: {active: false}});
  await toScreen('screen-list');
});

describe('clock', () => {
  test('remaining time reads as mm:ss, or h:mm:ss from one hour on', () => {
    for (const [s, want] of [
             [0, '00:00'], [59, '00:59'], [3599, '59:59'], [3600, '1:00:00'], [-5, '00:00'],
             [NaN, '00:00']])
      assert.equal(app.fmtClock(s), want, String(s));
  });
});

describe('panel', () => {
  const OFFER = {
    name: 'Home',
    vault_id: '3fa2c1d0aa55aa55aa55aa55aa55aa55',
    size: 2048,
    same_vault: false,
    has_local: true
  };
  const CANCEL = [t('vault.cancel'), false];
  const ACK = [t('vault.ack'), false];
  const COPY = [t('vault.code_copy'), false];
  const cases = [
    {
      name: 'giving code',
      st: state('listen', {role: 'give', qr: 'VQR', expires_at: NOW + 120}),
      has: [t('vault.show_hint'), t('vault.code_left', {left: '02:00'}), t('vault.code_text_hint')],
      btns: [COPY, CANCEL],
    },
    {
      name: 'taking code',
      st: state('listen', {qr: 'VQR', expires_at: NOW + 61}),
      has: [t('vault.scan_hint'), t('vault.code_left', {left: '01:01'})],
      btns: [COPY, CANCEL],
    },
    {name: 'connecting', st: state('connect'), has: [t('vault.connect')], btns: [CANCEL]},
    {
      name: 'giver asked',
      st: state(
          'approve', {role: 'give', peer_name: 'Laptop', offer: {...OFFER, file: 'vault.bin'}}),
      // The vault by its file, never by this device's name.
      has: [t('vault.ask_give', {peer: 'Laptop'}), 'Your vault “vault.bin”', 'Size: 2.0 KB'],
      not: [t('vault.offer_replace'), 'Home'],
      // The refusal is the question's own Cancel: no third button.
      btns: [[t('vault.accept'), false], [t('vault.decline'), false]],
    },
    {
      name: 'taker replacing its vault',
      st: state('password', {offer: OFFER}),
      has: [t('vault.ask_pass'), 'Vault 3fa2c1d0… from Home', t('vault.offer_replace')],
      btns: [[t('vault.continue'), false], CANCEL],
    },
    {
      name: 'taker receiving its own vault',
      st: state('password', {offer: {...OFFER, same_vault: true, file: 'vault.bin'}}),
      has: [t('vault.offer_same'), 'Vault “vault.bin” from Home'],
      not: [t('vault.offer_replace')],
      btns: [[t('vault.continue'), false], CANCEL],
    },
    {
      name: 'receiving',
      st: state('running', {done: 1024, total: 2048}),
      has: [t('vault.recv_progress', {done: '1.0 KB', total: '2.0 KB'})],
      btns: [[t('vault.recv_progress', {done: '1.0 KB', total: '2.0 KB'}), true], CANCEL],
    },
    {
      name: 'sending',
      st: state('running', {role: 'give', done: 0, total: 10}),
      has: [t('vault.send_progress', {done: '0 B', total: '10 B'})],
      btns: [[t('vault.send_progress', {done: '0 B', total: '10 B'}), true], CANCEL],
    },
    {name: 'installing', st: state('installing'), has: [t('vault.installing')], btns: []},
    {
      name: 'failed',
      st: state('error', {error: 'the other device stopped responding'}),
      has: [t('err.vault_peer_silent')],
      btns: [ACK],
    },
    {name: 'canceled', st: state('canceled'), has: [t('vault.canceled')], btns: [ACK]},
    {name: 'taken', st: state('done'), has: [t('vault.done_take')], btns: [ACK]},
    {
      name: 'taken and opened',
      st: state('done', {unlocked: true}),
      has: [t('vault.done_take_open')],
      not: [t('vault.done_take')],
      btns: [ACK],
    },
    // The other device's report reads as its doing, whatever words the wire carried.
    {
      name: 'giver after a wrong password there',
      st: state(
          'error', {role: 'give', error: 'transfer: receiver: the vault password does not fit'}),
      has: [t('vault.peer_pass_wrong')],
      not: [t('err.vault_pass_wrong'), t('err.transfer_failed')],
      btns: [ACK],
    },
    {
      name: 'giver after another failure there',
      st: state('error', {role: 'give', error: 'transfer: receiver: something new'}),
      has: [t('vault.peer_not_taken')],
      btns: [ACK],
    },
    {
      name: 'giver left without an answer',
      st: state('error', {role: 'give', error: 'transfer: expected ack/err: session closed'}),
      has: [t('vault.peer_not_taken')],
      btns: [ACK],
    },
    {
      name: 'giver refused there',
      st: state(
          'error',
          {role: 'give', error: 'transfer: cancelled by the recipient: denied on this device'}),
      has: [t('vault.peer_refused')],
      not: [t('err.vault_denied')],
      btns: [ACK],
    },
    {
      name: 'taker refused there',
      st: state('error', {error: 'transfer: cancelled by the recipient: denied on this device'}),
      has: [t('vault.peer_refused')],
      btns: [ACK],
    },
    {
      name: 'taker after a failure there',
      st: state('error', {error: 'transfer: sender: digest failed'}),
      has: [t('vault.peer_not_given')],
      btns: [ACK],
    },
    {name: 'given', st: state('done', {role: 'give'}), has: [t('vault.done_give')], btns: [ACK]},
  ];
  for (const c of cases) {
    test(`${c.name}: its texts and buttons, the window over the vault screen`, () => {
      draw(c.st);
      assert.equal($('vault-modal').hidden, false);
      for (const text of c.has) assert.ok(bodyText().includes(text), `${c.name}: ${text}`);
      for (const text of c.not || []) assert.ok(!bodyText().includes(text), `${c.name}: ${text}`);
      assert.deepEqual(buttons(), c.btns);
      assert.equal($('vault-x-btn').disabled, c.st.phase === 'installing');
      assert.equal($('vault-actions').hidden, true);
    });
  }

  test('the code is shown as text and copied as a secret', async () => {
    draw(state('listen', {role: 'give', qr: 'VQR-text', expires_at: NOW + 120}));
    assert.equal($('vault-code-text').value, 'VQR-text');
    assert.equal($('vault-code-text').readOnly, true);
    rt.answers.ClipCopySecret = null;
    await $('vault-code-copy').fire('click');
    assert.deepEqual(rt.calls.at(-1).slice(0, 2), ['ClipCopySecret', 'VQR-text']);
    // The typed form is shown where there is one; the copy, like the QR code, keeps the long one
    // with every address.
    draw(
        state('listen', {role: 'give', qr: '{"v":2}', code: 'ABCDE-FGHJK', expires_at: NOW + 120}));
    assert.equal($('vault-code-text').value, 'ABCDE-FGHJK');
    await $('vault-code-copy').fire('click');
    assert.deepEqual(rt.calls.at(-1).slice(0, 2), ['ClipCopySecret', '{"v":2}']);
  });

  test('a typed code starts the take; an empty one asks for it', async () => {
    for (const [typed, calls, toastKey] of [
             ['   ', [], 'vault.code_need'], ['  VQR-pasted \n', ['VQR-pasted'], null]]) {
      setup({VaultState: {active: false}, VaultTakeStart: state('connect')});
      await toScreen('screen-list');
      // The paste row is the sync window's markup.
      const input = page.doc.createElement('input');
      input.id = 'vault-code-input';
      page.doc.body.append(input);
      input.value = typed;
      await ho.takeTypedCode();
      assert.deepEqual(
          rt.calls.filter((c) => c[0] === 'VaultTakeStart').map((c) => c[1]), calls, typed);
      if (toastKey) assert.equal($('toast').textContent, t(toastKey));
      if (!toastKey) assert.equal($('vault-code-input').value, '');
    }
  });

  test('"Got it" sends vault_stop and the panel and window go', async () => {
    draw(state('error', {error: 'x'}));
    rt.answers.VaultStop = {active: false};
    await $('vault-xfer').querySelector('button').fire('click');
    assert.deepEqual(names().slice(-1), ['VaultStop']);
    assert.equal(bodyText(), '');
    assert.equal($('vault-modal').hidden, true);
    assert.equal($('vault-actions').hidden, false);
  });

  test('an error is shown translated in each language', () => {
    for (const lang of ['ru', 'zh']) {
      i18n.setLang(lang);
      ho.vaultRerender();
      draw(state('error', {error: 'vault is locked: it can only be given from an open vault'}));
      assert.equal($('vault-end-text').textContent, t('err.vault_locked'), lang);
    }
  });

  test('the code clock counts down and stops at zero', async (ctx) => {
    ctx.mock.timers.enable({apis: ['setInterval']});
    let now = NOW * 1000;
    ho.handoverClock.now = () => now;
    draw(state('listen', {qr: 'Q', expires_at: NOW + 2}));
    const left = () => $('vault-code-left').textContent;
    assert.equal(left(), t('vault.code_left', {left: '00:02'}));
    now += 1000;
    ctx.mock.timers.tick(1000);
    assert.equal(left(), t('vault.code_left', {left: '00:01'}));
    now += 5000;
    ctx.mock.timers.tick(1000);
    assert.equal(left(), t('vault.code_left', {left: '00:00'}));
    assert.equal(bodyText().includes(t('vault.show_hint')), false);
  });
});

describe('typed vault password', () => {
  const ask = state('password', {offer: {name: 'Home', size: 1}});
  const input = () => $('vault-pass-input');

  test('events with the same question leave the text and its focus alone', () => {
    draw(ask);
    const field = input();
    field.value = 'secret';
    assert.equal(page.doc.activeElement, field);
    draw({...ask});
    draw({...ask, device_name: 'other'});
    assert.equal(input(), field);
    assert.equal(field.value, 'secret');
    assert.equal(page.doc.activeElement, field);
  });

  // The field is emptied after every answer, not only after an accepted one.
  for (const [name, answer, accept] of [
           ['accepted', true, true],
           ['failed', new Error('the vault password was not entered'), true],
           ['refused', true, false],
  ]) {
    test(`an answer that ${name} leaves no password in the field`, async () => {
      setup({VaultPassword: answer});
      await toScreen('screen-list');
      draw(ask);
      input().value = 'secret';
      const btn = accept ? 0 : 1;
      await $('vault-xfer').querySelectorAll('button')[btn].fire('click');
      assert.deepEqual(rt.calls.at(-1), ['VaultPassword', 'tok', 'secret', accept]);
      assert.equal(input().value, '');
      if (answer instanceof Error) assert.equal(page.toasts.at(-1), t('err.vault_pass_missing'));
    });
  }

  test('Enter continues; an empty field asks for the password without a call', async () => {
    draw(ask);
    await input().fire('keydown', {key: 'Enter'});
    assert.equal(page.toasts.at(-1), t('vault.pass_empty'));
    assert.ok(!names().includes('VaultPassword'));
    rt.answers.VaultPassword = true;
    input().value = 'pw';
    await input().fire('keydown', {key: 'Enter'});
    assert.deepEqual(rt.calls.at(-1), ['VaultPassword', 'tok', 'pw', true]);
  });

  test('the question going away takes the typed text with it', () => {
    draw(ask);
    const field = input();
    field.value = 'secret';
    draw(state('canceled'));
    assert.equal(field.value, '');
    assert.equal(input(), null);
  });

  test('the giver\'s answer carries the token and the choice', async () => {
    rt.answers.VaultApprove = true;
    draw(state('approve', {role: 'give', offer: {name: 'H'}}));
    const [give, refuse] = $('vault-xfer').querySelectorAll('button');
    await give.fire('click');
    await refuse.fire('click');
    assert.deepEqual(
        rt.calls.slice(-2), [['VaultApprove', 'tok', true], ['VaultApprove', 'tok', false]]);
  });
});

describe('where the panel stands', () => {
  test('leaving the vault screen hides the window; coming back re-reads and shows it', async () => {
    draw(state('listen', {qr: 'Q', expires_at: NOW + 90}));
    await toScreen('screen-settings');
    assert.equal($('vault-modal').hidden, true);
    rt.answers.VaultState = state('listen', {qr: 'Q', expires_at: NOW + 90});
    ho.handoverClock.now = () => (NOW + 60) * 1000;
    await toScreen('screen-list');
    assert.equal(names().at(-1), 'VaultState');
    assert.equal($('vault-modal').hidden, false);
    assert.equal($('vault-code-left').textContent, t('vault.code_left', {left: '00:30'}));
  });

  test('a hand-over started from the Transfer screen shows its window there', async () => {
    rt.answers.VaultTakeStart = state('connect', {role: 'give'});
    await toScreen('screen-transfer');
    await doorHooks.vaultTakeFromScan('CODE');
    assert.deepEqual(rt.calls.at(-1), ['VaultTakeStart', 'CODE']);
    assert.equal($('vault-modal').hidden, false);
  });

  test('a failed re-read leaves the panel as it was, without a toast', async () => {
    draw(state('connect'));
    rt.answers.VaultState = new Error('boom');
    const toasts = page.toasts.length;
    await toScreen('screen-list');
    assert.ok(bodyText().includes(t('vault.connect')));
    assert.equal(page.toasts.length, toasts);
  });

  test('on the join screen it is drawn inline and the join form steps aside', async () => {
    await toScreen('screen-join');
    draw(state('listen', {qr: 'Q', expires_at: NOW + 60}));
    assert.equal($('vault-modal').hidden, true);
    assert.equal(bodyText(), '');
    assert.ok(bodyText('vault-inc-state').includes(t('vault.scan_hint')));
    assert.equal($('join-connect-body').hidden, true);
    assert.equal($('vault-inc-actions').hidden, true);
    rt.answers.VaultStop = {active: false};
    await doorHooks.leaveJoinScreen();
    assert.equal(names().at(-1), 'VaultStop');
    assert.equal(bodyText('vault-inc-state'), '');
    assert.equal($('join-connect-body').hidden, false);
    const calls = rt.calls.length;
    await doorHooks.leaveJoinScreen();
    assert.equal(rt.calls.length, calls, 'nothing live: nothing to stop');
  });

  test('a failed start is a toast and draws nothing', async () => {
    rt.answers.VaultReceiveStart = new Error('the device is not visible on the network');
    await doorHooks.vaultStart('vault_receive_start');
    assert.equal(page.toasts.at(-1), t('err.peer_not_found'));
    assert.equal($('vault-modal').hidden, true);
  });
});

describe('show the code', () => {
  test('a joinable vault shows the join code and starts no hand-over', async () => {
    rt.answers
        .JoinQRPayload = {qr: 'JOIN', vault_id: 'V', server_url: 'https://s', secret_key: 'K'};
    $('settings-modal').hidden = false;
    await ho.showCode();
    assert.equal($('key-modal').hidden, false);
    assert.equal($('key-modal-code').textContent, 'JOIN');
    assert.ok(!names().includes('VaultGiveStart'));
  });

  test('a locked vault shows the join error without trying the hand-over', async () => {
    rt.answers.JoinQRPayload = new Error('vault is locked');
    await ho.showCode();
    assert.equal($('joinqr-error-modal').hidden, false);
    assert.equal($('joinqr-error-text').textContent, t('err.vault_locked'));
    assert.ok(!names().includes('VaultGiveStart'));
  });

  test('without sync it gives by hand-over; a failed start names the hand-over', async () => {
    rt.answers.JoinQRPayload = new Error('set up sync first');
    rt.answers.VaultGiveStart = state('listen', {role: 'give', qr: 'Q', expires_at: NOW + 10});
    await ho.showCode();
    assert.ok(bodyText().includes(t('vault.show_hint')));
    rt.answers.VaultGiveStart = new Error('no secret key on this device');
    await ho.showCode();
    assert.equal($('joinqr-error-title').textContent, t('vault.err_title'));
    assert.equal($('joinqr-error-text').textContent, t('err.secret_key_missing'));
  });
});

describe('the end of a hand-over', () => {
  const cases = [
    {name: 'failed', ev: {ok: false, role: 'take'}, calls: [], toast: null},
    {
      name: 'given',
      ev: {ok: true, role: 'give', name: 'Home'},
      calls: [],
      toast: 'Vault sent: Home'
    },
    {name: 'taken, locked', ev: {ok: true, role: 'take'}, calls: ['EnterAuth'], toast: null},
    {name: 'taken, open', ev: {ok: true, role: 'take', unlocked: true}, calls: ['EnterMain']},
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const before = rt.calls.length;
      const toasts = page.toasts.length;
      await ho.vaultDone({data: c.ev});
      assert.deepEqual(rt.calls.slice(before).map((x) => x[0]), c.calls);
      if (c.toast)
        assert.equal(page.toasts.at(-1), c.toast);
      else
        assert.equal(page.toasts.length, toasts);
    });
  }

  test('an open vault that cannot reload the window shows the refreshed list', async () => {
    let listed = 0;
    app.hooks.refreshList = async () => {
      listed++;
    };
    rt.answers.EnterMain = new Error('no window');
    await toScreen('screen-transfer');
    await ho.vaultDone({data: {ok: true, role: 'take', unlocked: true}});
    app.hooks.refreshList = null;
    assert.equal(listed, 1);
    assert.equal(app.currentScreen, 'screen-list');
  });
});

describe('copy files', () => {
  const INFO = {
    canceled: false,
    name: 'v.velmora-copy',
    size: 3072,
    exported_at: '2026-03-04T05:06:07Z',
    vault_id: '0123456789abcdef',
    same_vault: false,
  };

  test('the info text: same vault or a DIFFERENT one by 8 characters of its id', () => {
    const other = ho.backupInfoText(INFO);
    assert.match(other, /DIFFERENT vault \(ID 01234567\)\./);
    assert.ok(!other.includes('012345678'));
    assert.ok(other.endsWith(t('backup.size', {size: '3.0 KB'})));
    const same = ho.backupInfoText({...INFO, same_vault: true});
    assert.ok(same.includes(t('backup.same_vault')));
    assert.ok(same.startsWith(t('backup.made', {date: ho.backupDateText(INFO.exported_at)})));
  });

  test('a date that does not parse falls back to its ISO text', () => {
    assert.equal(ho.backupDateText('2026-13-45T10:20:99Z'), '2026-13-45 10:20');
    assert.match(ho.backupDateText(INFO.exported_at), /2026/);
    // The back end sends Unix seconds.
    const secs = Date.parse('2026-03-04T05:06:07Z') / 1000;
    assert.equal(ho.backupDateText(secs), ho.backupDateText('2026-03-04T05:06:07Z'));
    assert.equal(ho.backupDateText(String(secs)), ho.backupDateText(secs));
  });

  test(
      'saving: a cancelled dialog shows nothing; a result or failure goes to the status',
      async () => {
        for (const [answer, want] of [
                 [{canceled: true}, ''],
                 [
                   {canceled: false, name: 'c.vcopy', location: '/home/u'},
                   'Copy saved: c.vcopy — /home/u'
                 ],
                 [new Error('failed to save the vault copy'), t('err.copy_write_failed')],
        ]) {
          rt.answers.BackupSave = answer;
          await $('settings-backup-save').fire('click');
          assert.equal($('settings-backup-status').textContent, want);
          assert.equal($('settings-backup-status').hidden, want === '');
        }
      });

  test('a failed apply keeps the modal with its error; the cross cancels', async () => {
    rt.answers.BackupPeek = INFO;
    rt.answers.BackupApply = new Error('the copy is corrupted: the checksum does not match');
    await $('settings-backup-restore').fire('click');
    assert.equal($('backup-restore-modal').hidden, false);
    assert.match($('backup-restore-info').textContent, /DIFFERENT/);
    await $('backup-restore-submit').fire('click');
    assert.equal($('backup-restore-modal').hidden, false);
    assert.equal($('backup-restore-error').textContent, t('err.copy_damaged'));
    rt.answers.BackupCancel = new Error('ignored');
    await $('backup-restore-x-btn').fire('click');
    assert.equal($('backup-restore-modal').hidden, true);
    assert.equal(names().at(-1), 'BackupCancel');
    assert.equal(ho.pendingBackupInfo(), null);
  });

  test(
      'a good restore closes, toasts and returns to sign-in; a cancelled pick does nothing',
      async () => {
        rt.answers.BackupPeek = {canceled: true};
        await $('settings-backup-restore').fire('click');
        assert.equal($('backup-restore-modal').hidden, true);
        rt.answers.BackupPeek = INFO;
        await $('settings-backup-restore').fire('click');
        $('backup-restore-error').textContent = 'old';
        rt.answers.BackupApply = true;
        rt.answers.EnterAuth = new Error('ignored');
        await $('backup-restore-submit').fire('click');
        assert.equal($('backup-restore-modal').hidden, true);
        assert.equal(page.toasts.at(-1), t('backup.done'));
        assert.deepEqual(names().slice(-2), ['BackupApply', 'EnterAuth']);
        assert.equal(ho.pendingBackupInfo(), null);
      });
});
