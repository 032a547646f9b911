// The vault screens' own logic (frontend/screens/vault/vault.js): list order, the list/search
// choice, the form's collection and validation, card numbers, tile meta lines, and when the TOTP
// widgets fetch a new code. Widgets run on a small fake document with the back end replaced by a
// scripted runtime.
import assert from 'node:assert/strict';
import {after, afterEach, beforeEach, describe, mock, test} from 'node:test';

import {installPage, settle} from './fake_page.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const app = await import('../../frontend/core/app.js');
const vault = await import('../../frontend/screens/vault/vault.js');

installPage([], {page: true});

// A scripted back end that records every call; answers by the method's short name.
function runtime(answers) {
  const rt = {
    calls: [],
    call: async (method, ...args) => {
      const name = method.replace('main.App.', '');
      rt.calls.push({name, args});
      const a = answers[name];
      if (a instanceof Error) throw a;
      return typeof a === 'function' ? a(...args) : a;
    },
  };
  globalThis.velmora = rt;
  return rt;
}

const item = (id, extra = {}) => ({
  id,
  rev: 1,
  kind: 'login',
  title: id,
  favorite: false,
  category: '',
  tags: '',
  fields: [],
  ...extra
});

describe('list order', () => {
  test('favourites first, each group by last use, never-used keep the back end order', () => {
    const now = 1_700_000_000;
    const items = [
      item('a'), item('b'), item('fav-old', {favorite: true}), item('c'),
      item('fav-new', {favorite: true}), item('d')
    ];
    const usage = {'fav-old': now - 3600, 'fav-new': now - 10, c: now - 60, d: now - 5};
    const {favorites, others} = vault.orderForList(items, usage);
    assert.deepEqual(favorites.map((i) => i.id), ['fav-new', 'fav-old']);
    // A favourite used an hour ago still stands before a record used a minute ago.
    assert.deepEqual(others.map((i) => i.id), ['d', 'c', 'a', 'b']);
  });

  test('a record copied from most recently stands first when nothing is a favourite', () => {
    const {favorites, others} = vault.orderForList([item('x'), item('y'), item('z')], {z: 5, y: 3});
    assert.deepEqual(favorites, []);
    assert.deepEqual(others.map((i) => i.id), ['z', 'y', 'x']);
  });

  test('a blank search text lists everything, any other text searches with it trimmed', () => {
    assert.deepEqual(vault.listRequest(''), {cmd: 'list', args: {}});
    assert.deepEqual(vault.listRequest('   '), {cmd: 'list', args: {}});
    assert.deepEqual(vault.listRequest(' mail '), {cmd: 'search', args: {q: 'mail'}});
  });
});

describe('tiles', () => {
  test('meta line per kind, from non-sensitive fields only', () => {
    const f = (key, value, sensitive = false) =>
        ({key, label: '', field_type: 'text', value, sensitive});
    const cases = [
      [
        item('l', {fields: [f('username', ' ann '), f('url', 'https://mail.example.org/inbox')]}),
        'ann · mail.example.org'
      ],
      [item('l2', {fields: [f('url', 'example.com/login?x=1')]}), 'example.com'],
      [item('l3', {fields: [f('username', 'secret-user', true)]}), 'Login'],
      [item('i', {kind: 'identity', fields: [f('email', ''), f('phone', '+1 555')]}), '+1 555'],
      [item('c', {kind: 'card', fields: [f('holder', '')]}), t('list.meta.card_fallback')],
      [item('n', {kind: 'note', fields: [f('body', 'x'.repeat(50))]}), 'x'.repeat(40)],
      [item('p', {kind: 'phone', fields: []}), 'Phone'],
    ];
    for (const [it, want] of cases) assert.equal(vault.metaLine(it), want, it.id);
  });

  test('host of a URL, with the fallback cut for texts the parser refuses', () => {
    assert.equal(vault.hostOf('https://user@Example.COM:8443/a'), 'example.com');
    assert.equal(vault.hostOf('ftp+x://host name/path'), 'host name');
    assert.equal(vault.hostOf('  plain.host#frag '), 'plain.host');
    assert.equal(vault.hostOf(''), '');
  });

  test('category crumbs and tags drop empty parts', () => {
    assert.deepEqual(vault.splitCrumbs(' Work / / Mail/ '), ['Work', 'Mail']);
    assert.equal(vault.normaliseTags(' a, b ,,a, c '), 'a,b,c');
  });
});

describe('form', () => {
  test('card numbers are grouped by four, at most 19 digits, with the brand', () => {
    assert.equal(vault.formatCardNumber('4111111111111111'), '4111 1111 1111 1111');
    assert.equal(vault.cardBrand('4111 1111'), 'Visa');
    assert.equal(vault.formatCardNumber('12345678901234567890123'), '1234 5678 9012 3456 789');
    const brands = [
      ['2201 0000', 'МИР'], ['2205', 'Mastercard'], ['5500', 'Mastercard'], ['2721', 'Mastercard'],
      ['3400', 'Amex'], ['3700', 'Amex'], ['6011', 'Discover'], ['6500', 'Discover'], ['9999', '']
    ];
    for (const [digits, brand] of brands) assert.equal(vault.cardBrand(digits), brand, digits);
  });

  test('values are checked by type; empty values are never checked', () => {
    const ok = [
      ['email', 'a@b.co'], ['url', 'HTTPS://x.org/p'], ['tel', '+7 (900) 1-2'], ['number', '-12,5'],
      ['card_number', '4111 1111 1111 1111'], ['date', '2024-02-29'], ['date', '1.2.2024'],
      ['email', ''], ['text', 'anything at all']
    ];
    for (const [type, v] of ok) assert.equal(vault.valueProblem(type, v), null, `${type} ${v}`);
    const bad = [
      ['email', 'a @b.co', 'edit.err_email'], ['email', 'a@b', 'edit.err_email'],
      ['url', 'www.x.org', 'edit.err_url'], ['url', 'http://a b', 'edit.err_url'],
      ['tel', '12a', 'edit.err_tel'], ['number', '1.', 'edit.err_number'],
      ['card_number', '4111 1111 1111', 'edit.err_card'], ['date', '01/02/2024', 'edit.err_date'],
      ['date', '2024-2-1', 'edit.err_date']
    ];
    for (const [type, v, reason] of bad)
      assert.equal(vault.valueProblem(type, v), reason, `${type} ${v}`);
  });

  test('collect keeps the user label or none, never the raw key', () => {
    const fields = vault.collectFields([
      {key: 'password', label: '', field_type: 'password', value: 'pw', sensitive: true},
      {key: 'url', label: '  Bank site ', field_type: 'url', value: ''},
      {key: '', label: 'PIN', field_type: 'number', value: '1234'},
      {key: '', label: '', field_type: 'text', value: ' x '},
      {key: '', label: '  ', field_type: 'text', value: ''},
    ]);
    assert.deepEqual(fields, [
      {key: 'password', label: '', field_type: 'password', value: 'pw', sensitive: true},
      {key: 'url', label: 'Bank site', field_type: 'url', value: '', sensitive: false},
      {key: 'PIN', label: 'PIN', field_type: 'number', value: '1234', sensitive: false},
      {key: 'field', label: '', field_type: 'text', value: ' x ', sensitive: false},
    ]);
    // The stored default label follows the language the record is shown in.
    i18n.setLang('ru');
    assert.equal(i18n.resolveFieldLabel(fields[0]), 'Пароль');
    i18n.setLang('en');
    assert.equal(i18n.resolveFieldLabel(fields[0]), 'Password');
  });

  test('multi-line values get a text area; one-line values keep an input', () => {
    // [type, key, value, text area]
    const cases = [
      ['text', 'body', '', true],
      ['text', 'notes', 'one line', true],
      ['text', 'address', '', true],
      ['text', 'username', 'ann', false],
      ['text', '', '', false],
      // A value that already holds a break keeps it whatever the field: an input would drop it.
      ['text', 'username', 'a\nb', true],
      ['password', 'password', 'line\r\nline', true],
      ['url', 'notes', '', false],
    ];
    for (const [type, key, value, want] of cases)
      assert.equal(
          vault.wantsTextArea(type, key, value), want, `${type} ${key} ${JSON.stringify(value)}`);
  });

  test('a form whose only row is empty sends no fields', () => {
    assert.deepEqual(
        vault.collectFields([{key: '', label: '', field_type: 'text', value: ''}]), []);
  });

  test('the first bad value names its resolved label, else its type', () => {
    assert.equal(
        vault.validateFields([
          {key: 'email', label: '', field_type: 'email', value: 'ok@x.io'},
          {key: 'url', label: '', field_type: 'url', value: 'nope'},
          {key: 'field', label: '', field_type: 'date', value: 'nope'},
        ]),
        t('edit.err_field', {label: 'Website', reason: t('edit.err_url')}));
    assert.equal(
        vault.validateFields([{key: 'x', label: '', field_type: 'date', value: '1/1/2020'}]),
        t('edit.err_field', {label: 'Date', reason: t('edit.err_date')}));
    assert.equal(
        vault.validateFields([{key: 'x', label: 'Born', field_type: 'date', value: '1.1.2020'}]),
        null);
  });
});

describe('score and checklist', () => {
  test('the score is clamped and coloured by its band', () => {
    assert.deepEqual([-5, 49, 50, 79, 80, 140].map(vault.clampScore), [0, 49, 50, 79, 80, 100]);
    assert.deepEqual(
        [49, 50, 79, 80].map(vault.scoreClass), ['is-danger', 'is-warn', 'is-warn', '']);
  });

  test('checklist steps: nothing sets the imported step', () => {
    const store = {'tessary.recovery_done': '1'};
    const steps = vault.checklistSteps(
        [item('a', {fields: [{key: 'totp', field_type: 'totp', value: 'JBSWY3DP'}]})],
        (k) => store[k] ?? null);
    assert.deepEqual(steps.map((s) => s.done), [true, true, true, true, false]);
    assert.deepEqual(
        vault.checklistSteps([], () => null).map((s) => s.done),
        [true, false, false, false, false]);
  });
});

describe('TOTP widgets', () => {
  const B = 1_700_000_040;     // a multiple of both 30 and 60
  const T0 = (B + 10) * 1000;  // 10 s into a 30 s window
  let rt;
  let codes;

  beforeEach(() => {
    vault.totpTeardown();
    // The widgets' own 500 ms ticker reads the real clock; the tests tick by hand instead, so a
    // slow machine cannot slip a real tick in between.
    mock.timers.enable({apis: ['setInterval']});
    codes = 0;
    rt = runtime({
      TotpPeriod: 30,
      TotpCode: () => `code-${++codes}`,
      ClipCopySecret: undefined,
    });
    app.show('screen-detail');
  });

  afterEach(() => {
    vault.totpTeardown();
    mock.timers.reset();
  });

  after(() => vault.totpTeardown());

  const fetches = () => rt.calls.filter((c) => c.name === 'TotpCode').length;

  test('ring arithmetic: seconds left, colour bands and window numbers', () => {
    assert.equal(vault.secondsLeft(B + 10, 30), 20);
    assert.equal(vault.secondsLeft(B + 40, 60), 20);
    assert.deepEqual(
        [30, 21, 20, 6, 5, 1].map(vault.ringClass),
        ['', '', 'is-warn', 'is-warn', 'is-danger', 'is-danger']);
    assert.equal(vault.totpWindow(59, 30), 1);
    assert.equal(vault.totpWindow(60, 30), 2);
  });

  test('a late tick past the boundary still fetches the new window once', async () => {
    const w = vault.makeTotpWidget('JBSWY3DPEHPK3PXP', 'item:1:s', 'detail');
    await settle();
    vault.totpTick(T0);
    await settle();
    assert.equal(fetches(), 1);
    assert.equal(w.codeEl.textContent, 'code-1');
    vault.totpTick(T0 + 500);
    vault.totpTick(T0 + 19_900);  // last tick of the window
    await settle();
    assert.equal(fetches(), 1);
    // Ticks were lost across the boundary: the next one lands 7 s into the new window, where the
    // seconds left (23) never equal the period.
    vault.totpTick(T0 + 27_000);
    await settle();
    assert.equal(fetches(), 2);
    assert.equal(w.codeEl.textContent, 'code-2');
    vault.totpTick(T0 + 27_500);
    await settle();
    assert.equal(fetches(), 2);
    // The detail widget copies its code on opening and hands each new one to the refresh, which
    // writes only while the clipboard still holds the copy.
    const copies = rt.calls.filter((c) => c.name === 'ClipCopySecret').map((c) => c.args[0]);
    assert.deepEqual(copies, ['code-1']);
    const refreshes = rt.calls.filter((c) => c.name === 'ClipRefreshSecret').map((c) => c.args[0]);
    assert.deepEqual(refreshes, ['code-2']);
  });

  test('a period from the back end restarts the window count in that period', async () => {
    rt = runtime({TotpPeriod: 60, TotpCode: () => `code-${++codes}`});
    const w =
        vault.makeTotpWidget('otpauth://totp/x?secret=JBSWY3DP&period=60', 'item:2:s', 'detail');
    await settle();
    await settle();
    assert.equal(w.period, 60);
    vault.totpTick((B + 5) * 1000);
    await settle();
    const before = fetches();
    vault.totpTick((B + 40) * 1000);  // past a 30 s boundary, but not a 60 s one
    await settle();
    assert.equal(w.secsEl.textContent, '20');
    assert.equal(fetches(), before);
  });

  test(
      'widgets of another screen neither fetch nor copy; a torn-down widget drops its answer',
      async () => {
        app.show('screen-list');
        vault.makeTotpWidget('JBSWY3DPEHPK3PXP', 'item:3:s', 'detail');
        await settle();
        vault.totpTick(T0);
        await settle();
        assert.equal(fetches(), 0);

        app.show('screen-detail');
        let release;
        rt = runtime({TotpPeriod: 30, TotpCode: () => new Promise((r) => (release = r))});
        const w = vault.makeTotpWidget('JBSWY3DPEHPK3PXP', 'item:4:s', 'detail');
        vault.totpTick(T0);
        await settle();
        vault.totpTeardown();
        release('123456');
        await settle();
        assert.equal(w.codeEl.textContent, '');
        assert.equal(rt.calls.filter((c) => c.name === 'ClipCopySecret').length, 0);
        assert.equal(vault.totpWidgetCount(), 0);
      });

  test('chips and the detail share a cached code within one window', async () => {
    app.show('screen-list');
    vault.makeTotpWidget('JBSWY3DPEHPK3PXP', 'item:5:s', 'chip');
    vault.totpTick(T0);
    await settle();
    app.show('screen-detail');
    const d = vault.makeTotpWidget('JBSWY3DPEHPK3PXP', 'item:5:s', 'detail');
    vault.totpTick(T0 + 1000);
    await settle();
    assert.equal(fetches(), 1);
    assert.equal(d.codeEl.textContent, 'code-1');
  });
});
