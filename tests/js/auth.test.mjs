// The sign-in screens of frontend/screens/auth/auth.js on a small fake page, with the back end
// replaced by a scripted runtime: which call each screen makes, what it shows on failure, and that
// the vault key leaves the page.
import assert from 'node:assert/strict';
import {beforeEach, describe, test} from 'node:test';

import {fakeScanner, fakeStorage, installPage, setCamera} from './fake_page.mjs';
import {fakeRuntime} from './fake_runtime.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const app = await import('../../frontend/core/app.js');
const auth = await import('../../frontend/screens/auth/auth.js');
const keys = await import('../../frontend/core/keystatus.js');

// ---- Fake page ----

// The screens a sign-in moves between.
const SCREENS = [
  'screen-init', 'screen-init-recovery', 'screen-unlock', 'screen-recovery', 'screen-fatal',
  'screen-join', 'screen-list'
];
let doc, rt, storage;
const $ = (id) => doc.getElementById(id);
const names = () => rt.calls.map((c) => c[0]);
const visible = () => SCREENS.filter((id) => !$(id).hidden);

function page(answers) {
  rt = fakeRuntime(answers);
  globalThis.velmora = rt;
}

beforeEach(() => {
  doc = installPage([], {page: true}).doc;
  storage = fakeStorage();
  globalThis.localStorage = storage;
  setCamera(false);
  auth.resetAuthState();
  auth.bindAuthScreens();
  page({});
});

// ---- Create ----

describe('create screen', () => {
  test('different passwords call nothing', async () => {
    $('init-password').value = 'one';
    $('init-password2').value = 'two';
    await $('init-form').fire('submit');
    assert.deepEqual(rt.calls, []);
    assert.equal($('init-error').textContent, 'Passwords do not match');
  });

  test(
      'a new vault clears the form and shows its key; the warning only when not stored',
      async () => {
        for (const [stored, warned] of [[true, false], [false, true], [undefined, false]]) {
          doc.getElementById('init-error').textContent = 'old';
          page({InitTwoFactor: {secret_key: 'ABCD-EFGH', secret_key_stored: stored}});
          keys.setKeyStatus({version: 3});
          $('init-password').value = $('init-password2').value = 'pw';
          await $('init-form').fire('submit');
          assert.deepEqual(rt.calls, [['InitTwoFactor', 'pw']]);
          assert.equal($('init-password').value + $('init-password2').value, '');
          assert.equal($('init-error').textContent, '');
          assert.equal(keys.keyStatus, null);
          assert.deepEqual(visible(), ['screen-init-recovery']);
          assert.equal($('init-secret-key').textContent, 'ABCD-EFGH');
          assert.equal($('init-secret-key-block').hidden, false);
          assert.equal($('keys-not-stored').hidden, !warned, `stored ${stored}`);
          assert.equal($('keys-title').textContent, 'Save your vault key');
        }
      });

  test('a refusal is translated under the form and the passwords stay', async () => {
    // Empty passwords are the back end's to refuse.
    const cases = [
      [
        'pw', 'this device already has a vault: creating a new one will erase it',
        'err.vault_exists'
      ],
      ['', 'password cannot be empty', 'err.empty_password'],
    ];
    for (const [password, raw, key] of cases) {
      page({InitTwoFactor: new Error(raw)});
      $('init-password').value = $('init-password2').value = password;
      await $('init-form').fire('submit');
      assert.deepEqual(rt.calls, [['InitTwoFactor', password]]);
      assert.equal($('init-error').textContent, t(key));
      assert.equal($('init-password').value, password);
      assert.deepEqual(visible(), []);
    }
    assert.equal(t('err.empty_password'), 'Password cannot be empty');
  });
});

// ---- Key screen ----

function qrCanvas() {
  const canvas = $('init-secret-key-qr');
  canvas.style = {};
  canvas.getContext = () => ({fillRect() {}, fillStyle: ''});
  return canvas;
}

describe('key screen', () => {
  test('the key is drawn as a code and leaves the page on Continue', async () => {
    const canvas = qrCanvas();
    page({EnterMain: undefined});
    auth.renderKeyScreen('create', {secretKey: 'K'.repeat(52), stored: true});
    assert.ok(canvas.width > 0);
    assert.equal(canvas.hidden, false);

    await $('init-recovery-next').fire('click');
    assert.equal(storage.getItem('tessary.recovery_done'), '1');
    assert.equal($('init-secret-key').textContent, '');
    assert.equal($('init-secret-key-block').hidden, true);
    assert.equal(canvas.width, 0);
    assert.deepEqual(names(), ['EnterMain']);

    // Shown again without a key, the screen has nothing to show.
    auth.renderKeyScreen('create', {});
    assert.equal($('init-secret-key-block').hidden, true);
    assert.equal($('init-secret-key').textContent, '');
    rt.calls.length = 0;
    await $('copy-key-btn').fire('click');
    assert.deepEqual(rt.calls, []);
  });

  test('the copy goes through the secret clipboard path', async () => {
    page({ClipCopySecret: undefined});
    auth.renderKeyScreen('create', {secretKey: 'SECRET', stored: true});
    await $('copy-key-btn').fire('click');
    assert.deepEqual(rt.calls, [['ClipCopySecret', 'SECRET', true]]);
    assert.equal($('toast').textContent, 'Secret copied');
  });

  test('migration mode: its own texts, a note, never the warning, back to the list', async () => {
    let banner = 0;
    app.hooks.renderKeyBanner = () => banner++;
    try {
      keys.setMigrateFlags({reused: true});
      auth.renderKeyScreen('migrate', {secretKey: 'NEW', stored: false, note: 'kept on server'});
      assert.equal($('keys-not-stored').hidden, true);
      assert.equal($('keys-title').getAttribute('data-i18n'), 'migrate.result_title');
      assert.equal($('keys-lead').getAttribute('data-i18n'), 'migrate.result_hint');
      assert.equal($('keys-migrate-note').textContent, 'kept on server');
      assert.equal($('keys-migrate-note').hidden, false);
      await $('init-recovery-next').fire('click');
      assert.deepEqual(rt.calls, []);
      assert.deepEqual(visible(), ['screen-list']);
      assert.equal(keys.migrateFlags, null);
      assert.equal(banner, 1);
      assert.equal($('init-secret-key').textContent, '');
    } finally {
      app.hooks.renderKeyBanner = null;
    }
    // Any other mode is the create mode.
    auth.renderKeyScreen('other', {secretKey: 'K', stored: false});
    assert.equal($('keys-title').getAttribute('data-i18n'), 'auth.keys.title');
    assert.equal($('keys-not-stored').hidden, false);
    assert.equal($('keys-migrate-note').hidden, true);
  });

  test('a failed switch to the main window is toasted', async () => {
    page({EnterMain: new Error('vault is not unlocked')});
    auth.renderKeyScreen('create', {secretKey: 'K', stored: true});
    await $('init-recovery-next').fire('click');
    assert.equal($('toast').textContent, t('err.not_unlocked'));
  });
});

// ---- Unlock ----

describe('unlock screen', () => {
  test('the typed key is used only when its row shows and holds text', async () => {
    const cases = [
      {row: false, key: 'STALE', want: ['Unlock', 'pw']},
      {row: true, key: '  KEY 1  ', want: ['UnlockWithSecretKey', 'pw', 'KEY 1']},
      {row: true, key: '   ', want: ['Unlock', 'pw']},
    ];
    for (const c of cases) {
      page({Unlock: undefined, UnlockWithSecretKey: undefined, EnterMain: undefined});
      $('unlock-key-row').hidden = !c.row;
      $('unlock-secret-key').value = c.key;
      $('unlock-password').value = 'pw';
      $('unlock-error').textContent = 'old';
      keys.setKeyStatus({stored: false});
      await $('unlock-form').fire('submit');
      assert.deepEqual(rt.calls, [c.want, ['EnterMain']], JSON.stringify(c));
      assert.equal($('unlock-password').value + $('unlock-secret-key').value, '');
      assert.equal($('unlock-key-row').hidden, true);
      assert.equal($('unlock-error').textContent, '');
      assert.equal(keys.keyStatus, null);
    }
  });

  test('failures: a missing device key opens the key row, others only explain', async () => {
    const cases = [
      {err: 'no secret key on this device', key: 'err.secret_key_missing', row: true},
      {err: 'wrong password or secret key', key: 'err.pwd_or_key', row: false},
      {err: 'the vault is open in another process', key: 'err.vault_busy', row: false},
    ];
    app.show('screen-unlock');  // a field takes the focus only on the screen in view
    for (const c of cases) {
      page({Unlock: new Error(c.err), BiometricEnabled: true});
      await auth.syncBioButton();  // Hello is the door: the form starts folded
      $('unlock-key-row').hidden = true;
      $('unlock-password').value = 'pw';
      doc.activeElement = doc.body;
      await $('unlock-form').fire('submit');
      assert.equal($('unlock-error').textContent, t(c.key), c.err);
      assert.equal($('unlock-key-row').hidden, !c.row, c.err);
      assert.equal($('unlock-password').value, 'pw');
      assert.equal(names().includes('EnterMain'), false);
      if (c.row) {
        assert.equal(doc.activeElement, $('unlock-secret-key'));
        assert.equal($('unlock-form').hidden, false);
      }
    }
    assert.equal(t('err.pwd_or_key'), 'Wrong password or secret key');
  });
});

// ---- Windows Hello ----

describe('Windows Hello on the unlock screen', () => {
  test('the door follows biometric_enabled; a failed read counts as none', async () => {
    const cases = [
      [true, false, 'auth.unlock.subtitle_bio'],
      [false, true, 'auth.unlock.subtitle'],
      [new Error('Windows Hello unavailable'), true, 'auth.unlock.subtitle'],
      ['yes', true, 'auth.unlock.subtitle'],
    ];
    for (const [answer, formShown, subtitle] of cases) {
      page({BiometricEnabled: answer});
      await auth.syncBioButton();
      assert.equal($('bio-unlock-btn').hidden, formShown, String(answer));
      assert.equal($('unlock-form').hidden, !formShown);
      assert.equal($('unlock-password-toggle').hidden, formShown);
      assert.equal($('unlock-subtitle').getAttribute('data-i18n'), subtitle);
      assert.equal($('unlock-subtitle').textContent, t(subtitle));
    }
  });

  test('the toggle unfolds the form; arriving again folds it', async () => {
    app.show('screen-unlock');
    page({BiometricEnabled: true});
    await auth.syncBioButton();
    doc.activeElement = doc.body;
    await $('unlock-password-toggle').fire('click');
    assert.equal($('unlock-form').hidden, false);
    assert.equal($('unlock-password-toggle').hidden, true);
    assert.equal(doc.activeElement, $('unlock-password'));
    app.show('screen-recovery');
    app.show('screen-unlock');
    assert.equal($('unlock-form').hidden, true);
    assert.equal($('unlock-password-toggle').hidden, false);
  });

  test('one prompt at a time; a refused request reopens the button and the form', async () => {
    let release;
    page({
      BiometricEnabled: true,
      BiometricAuth: () => new Promise((ok) => {
        release = ok;
      })
    });
    await auth.syncBioButton();
    const first = $('bio-unlock-btn').fire('click');
    assert.equal($('bio-unlock-btn').disabled, true);
    await $('bio-unlock-btn').fire('click');
    release();
    await first;
    assert.deepEqual(
        rt.calls.filter((c) => c[0] === 'BiometricAuth'),
        [['BiometricAuth', 'Unlock with biometrics']]);
    assert.equal($('bio-unlock-btn').disabled, true);  // until the result event

    rt.answers.BiometricAuth = new Error('Windows Hello unavailable');
    await auth.onBiometricResult({});
    await $('bio-unlock-btn').fire('click');
    assert.equal($('bio-unlock-btn').disabled, false);
    assert.equal($('unlock-form').hidden, false);
    assert.equal($('toast').textContent, t('err.bio_unavailable'));
  });

  test('the result event in each accepted form', async () => {
    const refused = {ok: false, error: 'the prompt was not answered'};
    const cases = [
      ['JSON string', JSON.stringify(refused), t('err.bio_prompt_timeout')],
      ['object in data', {data: refused}, t('err.bio_prompt_timeout')],
      ['JSON in data', {data: JSON.stringify(refused)}, t('err.bio_prompt_timeout')],
      ['fields on the event', {ok: false}, 'Biometric unlock failed'],
    ];
    for (const [what, ev, shown] of cases) {
      page({BiometricEnabled: true});
      await auth.syncBioButton();
      $('bio-unlock-btn').disabled = true;
      $('toast').textContent = '';
      app.dispatchEvent('common:biometric', ev);
      await new Promise((r) => setImmediate(r));
      assert.equal($('toast').textContent, shown, what);
      assert.equal($('unlock-form').hidden, false, what);
      assert.equal($('bio-unlock-btn').disabled, false, what);
    }
    // No verdict: the button comes back and nothing else happens.
    for (const ev of [{data: {}}, 'not json', {data: '[1]'}, null]) {
      page({});
      $('bio-unlock-btn').disabled = true;
      $('toast').textContent = '';
      await auth.onBiometricResult(ev);
      assert.deepEqual(rt.calls, []);
      assert.equal($('toast').textContent, '');
      assert.equal($('bio-unlock-btn').disabled, false);
    }
  });

  test('an accepted prompt opens the vault; a stale key takes the button away', async () => {
    page({BiometricUnlock: undefined, EnterMain: undefined});
    keys.setKeyStatus({stored: true});
    await auth.onBiometricResult({data: {ok: true}});
    assert.deepEqual(names(), ['BiometricUnlock', 'EnterMain']);
    assert.equal(keys.keyStatus, null);

    page({BiometricEnabled: true, BiometricUnlock: new Error('biometrics is stale')});
    await auth.syncBioButton();
    rt.answers.BiometricEnabled = false;
    await auth.onBiometricResult({data: {ok: true}});
    assert.deepEqual(names(), ['BiometricEnabled', 'BiometricUnlock', 'BiometricEnabled']);
    assert.equal($('bio-unlock-btn').hidden, true);
    assert.equal($('unlock-form').hidden, false);
    assert.equal($('toast').textContent, t('err.bio_stale'));
  });

  test('the window carries the fingerprint prompt; closing it cancels quietly', async () => {
    page({BiometricEnabled: true, BiometricAuth: undefined, BiometricCancel: undefined});
    await auth.syncBioButton();
    assert.equal($('bio-prompt-modal').hidden, true);
    await $('bio-unlock-btn').fire('click');
    assert.equal($('bio-prompt-modal').hidden, false);
    assert.equal(t('bio.touch_reader'), 'Touch the fingerprint reader');
    await $('bio-prompt-close').fire('click');
    assert.equal($('bio-prompt-modal').hidden, true);
    assert.deepEqual(names(), ['BiometricEnabled', 'BiometricAuth', 'BiometricCancel']);
    $('toast').textContent = '';
    await auth.onBiometricResult({data: {ok: false, error: 'cancelled'}});
    assert.equal($('toast').textContent, '');
    assert.equal($('unlock-form').hidden, false);
    assert.equal($('bio-unlock-btn').disabled, false);

    // An answer that comes before the request returns leaves no prompt behind.
    let release;
    rt.answers.BiometricAuth = () => new Promise((ok) => {
      release = ok;
    });
    const started = $('bio-unlock-btn').fire('click');
    await auth.onBiometricResult({data: {ok: false, error: 'attempts exhausted'}});
    release();
    await started;
    assert.equal($('bio-prompt-modal').hidden, true);
    assert.equal($('toast').textContent, t('err.bio_attempts_exhausted'));
  });
});

describe('Windows Hello offer in the main window', () => {
  test('asked once; shown only when not yet enabled and the verifier is available', async () => {
    // [biometric_enabled, biometric_available, offer shown, bio_offer_done afterwards]
    const cases = [
      [true, true, false, '1'],
      [false, true, true, null],
      // A platform without a verifier (or none set up) is not offered anything, and the offer
      // stays due for when one is there.
      [false, false, false, null],
      [false, new Error('biometric error (-1)'), false, null],
      [new Error('vault is locked'), true, false, '1'],
    ];
    for (const [enabled, available, shown, done] of cases) {
      storage.map.clear();
      $('bio-modal').hidden = true;
      doc.activeElement = doc.body;
      page({BiometricEnabled: enabled, BiometricAvailable: available});
      await auth.maybeOfferBiometrics();
      assert.equal($('bio-modal').hidden, !shown, `${enabled} ${available}`);
      assert.equal(storage.getItem('bio_offer_done'), done);
      // The open offer takes the focus.
      assert.equal(doc.activeElement, shown ? $('bio-offer-enable') : doc.body);
    }
    page({});
    storage.setItem('bio_offer_done', '1');
    await auth.maybeOfferBiometrics();
    assert.deepEqual(rt.calls, []);
  });

  test('enable, later and the cross', async () => {
    const cases = [
      [
        'bio-offer-enable', undefined, 'Biometrics enabled', ['BiometricEnable', 'BiometricEnabled']
      ],
      [
        'bio-offer-enable', new Error('Windows Hello unavailable'), t('err.bio_unavailable'),
        ['BiometricEnable']
      ],
      ['bio-offer-later', undefined, '', []],
      ['bio-modal-x-btn', undefined, '', []],
    ];
    for (const [button, answer, shown, calls] of cases) {
      storage.map.clear();
      $('bio-modal').hidden = false;
      $('toast').textContent = '';
      page({BiometricEnable: answer, BiometricEnabled: true});
      await $(button).fire('click');
      assert.equal($('bio-modal').hidden, true, button);
      assert.equal(storage.getItem('bio_offer_done'), '1');
      assert.equal($('toast').textContent, shown);
      assert.deepEqual(names(), calls);
    }
  });
});

// ---- Recovery ----

describe('recovery screen', () => {
  test('opening it starts clean', async () => {
    $('recovery-reset').hidden = false;
    $('recovery-code').value = 'left over';
    $('recovery-error').textContent = 'old';
    await $('forgot-link').fire('click');
    assert.deepEqual(visible(), ['screen-recovery']);
    assert.equal($('recovery-reset').hidden, true);
    assert.equal($('recovery-code').value + $('recovery-error').textContent, '');
  });

  test('the trimmed key opens the vault and offers a new password', async () => {
    page({UnlockRecovery: undefined});
    $('recovery-code').value = '  abcd efgh  ';
    await $('recovery-form').fire('submit');
    assert.deepEqual(rt.calls, [['UnlockRecovery', 'abcd efgh']]);
    assert.equal($('recovery-reset').hidden, false);
    assert.equal($('toast').textContent, 'Vault opened');
    assert.equal($('recovery-code').value, '');
  });

  test('a wrong key is explained and the field is kept', async () => {
    for (const [err, key] of [
             ['wrong vault key', 'err.wrong_key'], ['wrong recovery code', 'err.wrong_recovery']]) {
      page({UnlockRecovery: new Error(err)});
      $('recovery-code').value = 'x';
      await $('recovery-form').fire('submit');
      assert.equal($('recovery-error').textContent, t(key));
      assert.equal($('recovery-reset').hidden, true);
      assert.equal($('recovery-code').value, 'x');
    }
  });

  test('setting the new password', async () => {
    const cases = [
      {a: 'n1', b: 'n2', answer: undefined, calls: [], error: 'Passwords do not match'},
      {
        a: 'n1',
        b: 'n1',
        answer: undefined,
        calls: [['ResetPassword', 'n1'], ['EnterMain']],
        error: '',
        toast: 'New password set'
      },
      {
        a: 'n1',
        b: 'n1',
        answer: new Error('no secret key on this device: password reset is impossible'),
        calls: [['ResetPassword', 'n1']],
        error: t('err.reset_needs_key')
      },
    ];
    for (const c of cases) {
      page({ResetPassword: c.answer, EnterMain: undefined});
      $('recovery-new-password').value = c.a;
      $('recovery-new-password2').value = c.b;
      $('toast').textContent = '';
      await $('recovery-reset-btn').fire('click');
      assert.deepEqual(rt.calls, c.calls, JSON.stringify(c));
      assert.equal($('recovery-error').textContent, c.error);
      if (c.toast) {
        assert.equal($('toast').textContent, c.toast);
        assert.equal($('recovery-new-password').value, '');
      }
    }
  });

  test('later enters the open vault; back returns to the password', async () => {
    page({EnterMain: new Error('vault is not unlocked')});
    await $('recovery-skip').fire('click');
    assert.deepEqual(names(), ['EnterMain']);
    assert.equal($('toast').textContent, t('err.not_unlocked'));
    $('unlock-error').textContent = 'old';
    await $('recovery-back').fire('click');
    assert.deepEqual(visible(), ['screen-unlock']);
    assert.equal($('unlock-error').textContent, '');
  });
});

describe('recovery camera', () => {
  test('a scanned join code gives its key; anything else is taken whole', () => {
    const cases = [
      ['{"vault_id":"ab","secret_key":"KEY-1"}', 'KEY-1'],
      ['velmora:{"secret_key":"KEY-2","x":1} tail', 'KEY-2'],
      ['ABCD-EFGH-IJKL', 'ABCD-EFGH-IJKL'],
      ['{"secret_key": 7}', '{"secret_key": 7}'],
      ['{broken', '{broken'],
      ['} before {', '} before {'],
    ];
    for (const [text, want] of cases) assert.equal(auth.scanValue(text), want, text);
  });

  test('a decoded code fills the field, and each failure names its cause', async () => {
    const mod = fakeScanner();
    app.show('screen-recovery');
    await auth.startRecoveryScan(async () => mod);
    assert.equal(mod.starts.length, 1);
    assert.equal(mod.starts[0].video, $('recovery-scan-video'));
    assert.equal($('recovery-scan-view').hidden, false);
    assert.equal($('recovery-scan-btn').disabled, true);
    mod.onCode('{"vault_id":"v","secret_key":"SCANNED"}');
    assert.equal($('recovery-code').value, 'SCANNED');
    assert.equal($('recovery-scan-view').hidden, true);
    assert.equal($('recovery-scan-btn').disabled, false);
    assert.equal($('toast').textContent, 'Code scanned');
    assert.equal(doc.activeElement, $('recovery-code'));

    const cases = [
      ['denied', 'auth.join.scan_denied'], ['unavailable', 'auth.join.scan_unavailable'],
      ['unsupported', 'auth.join.scan_unavailable'], ['timeout', 'auth.join.scan_timeout'],
      ['other', 'auth.join.scan_unavailable']
    ];
    for (const [code, key] of cases) {
      await auth.startRecoveryScan(async () => mod);
      mod.onError(code);
      assert.equal($('recovery-scan-status').textContent, t(key), code);
      assert.equal($('recovery-scan-status').hidden, false);
      assert.equal($('recovery-scan-view').hidden, true);
    }
    // Leaving the screen stops the camera and hides the view.
    await auth.startRecoveryScan(async () => mod);
    const stops = mod.stops;
    app.show('screen-unlock');
    assert.equal(mod.stops, stops + 1);
    assert.equal($('recovery-scan-view').hidden, true);
  });

  test('no camera when the screen was left during the load; one start at a time', async () => {
    const mod = fakeScanner();
    let release;
    const loader = () => new Promise((ok) => {
      release = () => ok(mod);
    });
    auth.resetAuthState();
    app.show('screen-recovery');
    const first = auth.startRecoveryScan(loader);
    await auth.startRecoveryScan(async () => {
      throw new Error('second load');
    });
    app.show('screen-unlock');
    release();
    await first;
    assert.equal(mod.starts.length, 0);
    assert.equal($('recovery-scan-status').hidden, true);
    assert.equal($('recovery-scan-view').hidden, true);
    assert.equal($('recovery-scan-btn').disabled, false);
  });
});
