// Dictionaries, lookup, field labels and the back-end error translation of frontend/core/i18n.js.
import assert from 'node:assert/strict';
import {beforeEach, describe, test} from 'node:test';

import {installPage, parseInto} from './fake_page.mjs';

const i18n = await import('../../frontend/core/i18n.js');
const {
  t,
  setLang,
  getLang,
  getLocale,
  translateError,
  resolveFieldLabel,
  fieldUserLabel,
  fieldDictKey,
  isSyncRelated
} = i18n;

// A fresh copy of the module, so its load-time language read can be observed.
let fresh = 0;
async function loadWithStorage(storage) {
  const saved = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
  Object.defineProperty(globalThis, 'localStorage', {value: storage, configurable: true});
  try {
    return await import(`../../frontend/core/i18n.js?fresh=${++fresh}`);
  } finally {
    if (saved)
      Object.defineProperty(globalThis, 'localStorage', saved);
    else
      delete globalThis.localStorage;
  }
}

function memoryStorage(initial = {}) {
  const data = {...initial};
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => {
      data[k] = String(v);
    },
  };
}

const placeholders =
    (text) => [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();

async function dictionaries() {
  const out = {};
  for (const lang of ['ru', 'en', 'zh']) {
    const m = await loadWithStorage(memoryStorage({'tessary.lang': lang}));
    out[lang] = m;
  }
  return out;
}

describe('dictionaries', async () => {
  const mods = await dictionaries();
  test('each language module starts in its stored language', () => {
    for (const [lang, m] of Object.entries(mods)) assert.equal(m.getLang(), lang);
  });

  test('the three dictionaries have the same keys with the same placeholders', () => {
    const ru = mods.ru.dictionaryKeys();
    for (const lang of ['en', 'zh']) assert.deepEqual(mods[lang].dictionaryKeys(), ru, lang);
    for (const key of ru) {
      const texts = ['ru', 'en', 'zh'].map((l) => mods[l].t(key));
      for (const [i, text] of texts.entries()) {
        assert.notEqual(text, key, `${key} has no text`);
        assert.ok(text.trim().length > 0, `${key} is empty in ${['ru', 'en', 'zh'][i]}`);
      }
      assert.deepEqual(placeholders(texts[1]), placeholders(texts[0]), `${key} en vs ru`);
      assert.deepEqual(placeholders(texts[2]), placeholders(texts[0]), `${key} zh vs ru`);
    }
  });

  test('keys that callers fill carry exactly the placeholders the callers pass', () => {
    const table = {
      'auth.join.done': ['pulled', 'pushed'],
      'auth.join.first_sync_failed': ['error'],
      'settings.backup_saved': ['name', 'where'],
      'backup.made': ['date'],
      'backup.size': ['size'],
      'backup.other_vault': ['id'],
      'keymodal.meta': ['server', 'vault'],
      'detail.version': ['rev'],
      'edit.err_field': ['label', 'reason'],
      'totp.secs_left': ['n'],
      'sync.status.line': ['server', 'time'],
      'sync.result': ['deleted', 'pulled', 'pushed'],
      'sync.result.conflicts': ['conflicts'],
      'sync.result.rejected': ['rejected'],
      'sync.result.unsigned': ['unsigned'],
      'sync.result.tampered': ['tampered'],
      'sync.result.too_large': ['titles'],
      'settings.update_available': ['current', 'latest'],
      'settings.update_progress': ['done', 'percent', 'total'],
      'settings.update_file': ['size', 'version'],
      'cliphist.send_to': ['peer'],
      'drop.send_to': ['peer'],
      'drop.skipped': ['n'],
      'drop.started': ['n', 'peer'],
      'drop.started_skipped': ['k', 'n', 'peer'],
      'score.sub': ['noTotp', 'reused', 'weak'],
      'checklist.title': ['n'],
      'vault.code_left': ['left'],
      'vault.ask_give': ['peer'],
      'vault.offer_own': ['file'],
      'vault.offer_own_id': ['id'],
      'vault.offer_from': ['device', 'file'],
      'vault.offer_from_id': ['device', 'id'],
      'vault.offer_size': ['size'],
      'vault.recv_progress': ['done', 'total'],
      'vault.send_progress': ['done', 'total'],
      'vault.sent_toast': ['name'],
      'xfer.state_linked': ['date'],
      'xfer.files_picked': ['n'],
      'xfer.card_meta': ['done', 'peer', 'total'],
      'xfer.card_rate': ['rate'],
      'xfer.sent': ['name', 'peer'],
      'xfer.send_failed': ['name', 'peer'],
      'xfer.received': ['name', 'path', 'peer'],
      'xfer.received_from': ['peer'],
      'xfer.running': ['port', 'self'],
      'xfer.incoming_from': ['name', 'peer', 'size'],
      'xfer.incoming_toast': ['peer'],
      'xfer.accepted': ['name'],
      'xfer.rejected': ['name'],
      'xfer.guest_meta': ['left'],
      'xfer.saved_linked_until': ['date'],
      'xfer.saved_until': ['date'],
      'xfer.pair_meta': ['left'],
      'xfer.paired': ['peer'],
      'xfer.grant_body': ['date', 'peer'],
      'share.expires': ['date'],
      'share.imported': ['title'],
      'share.import_failed': ['error'],
      'clip.sent': ['peer'],
      'clip.inbox_meta': ['peer', 'time'],
      'clip.hist_sent': ['peer'],
      'clip.hist_local': ['time'],
      'clip.hist_from': ['peer', 'time'],
      'clip.hist_from_short': ['peer'],
      'clip.send_current_sent': ['peer'],
      'gateway.status.uptime_fmt': ['h', 'm', 's'],
      'gateway.threat.ready': ['counts', 'days'],
      'gateway.threat.old': ['counts', 'days'],
      'gateway.threat.counts': ['cidrs', 'domains', 'ips', 'urls'],
      'gateway.threat.skipped': ['ids'],
      'gateway.policy.set_active_done': ['name'],
      'gateway.providers.deleted': ['name'],
      'toast.deleted': ['title'],
      'err.gen_range': ['len'],
      'err.sync_server_http': ['code'],
      'err.proto_version_mismatch': ['ours', 'peer'],
      'err.gen_sets_too_many': ['count', 'len'],
    };
    for (const [key, names] of Object.entries(table)) {
      for (const lang of ['ru', 'en', 'zh'])
        assert.deepEqual(placeholders(mods[lang].t(key)), names, `${lang} ${key}`);
    }
  });

  test('fixed wordings', () => {
    const cases = [
      ['app.name', 'Вирн', 'Virn', '维恩'],
      ['tabs.vault', 'Вирн', 'Vault', '维恩'],
      ['vault.accept', 'Отдать', 'Give', '交出'],
      [
        'vault.receive_other', 'Принять с другого устройства', 'Receive from another device',
        '从另一台设备接收'
      ],
      ['newvault.armed_placeholder', 'удалить', 'delete', '删除'],
      ['err.untranslated', 'Неизвестная ошибка', 'Unknown error', '未知错误'],
    ];
    for (const [key, ru, en, zh] of cases) {
      assert.equal(mods.ru.t(key), ru, key);
      assert.equal(mods.en.t(key), en, key);
      assert.equal(mods.zh.t(key), zh, key);
    }
  });
});

describe('language', () => {
  test('unreadable or foreign stored values leave Russian', async () => {
    const throwing = {
      getItem() { throw new Error('denied'); },
      setItem() { throw new Error('denied'); },
    };
    for (const storage
             of [throwing, memoryStorage({'tessary.lang': 'de'}), memoryStorage(), undefined]) {
      const m = await loadWithStorage(storage);
      assert.equal(m.getLang(), 'ru');
      assert.equal(m.getLocale(), 'ru-RU');
    }
  });

  test('unwritable storage keeps the switch for the page', async () => {
    const m = await loadWithStorage({
      getItem: () => null,
      setItem() { throw new Error('quota'); },
    });
    assert.equal(m.setLang('zh'), 'zh');
    assert.equal(m.getLang(), 'zh');
    assert.equal(m.getLocale(), 'zh-CN');
  });

  test('setLang persists a known code and refuses others without changing anything', async () => {
    const storage = memoryStorage();
    const m = await loadWithStorage(storage);
    Object.defineProperty(globalThis, 'localStorage', {value: storage, configurable: true});
    try {
      assert.equal(m.setLang('en'), 'en');
      assert.equal(storage.data['tessary.lang'], 'en');
      assert.equal(m.getLocale(), 'en-US');
      for (const bad of ['de', '', 'EN', undefined, null]) {
        assert.equal(m.setLang(bad), null);
        assert.equal(m.getLang(), 'en');
        assert.equal(storage.data['tessary.lang'], 'en');
      }
    } finally {
      delete globalThis.localStorage;
    }
  });
});

describe('t', () => {
  beforeEach(() => setLang('en'));

  test('a missing key shows the key itself', () => {
    assert.equal(t('no.such_key'), 'no.such_key');
    assert.equal(t('no.such_key', {n: 3}), 'no.such_key');
    assert.equal(t('constructor'), 'constructor');
  });

  test('placeholders', () => {
    assert.equal(t('totp.secs_left', {n: 3}), '3 s left');
    assert.equal(
        t('drop.started_skipped', {n: 2, peer: 'Box', k: 1}), 'Sending: 2 → Box · skipped: 1');
    // Unfilled placeholders stay visible.
    assert.equal(t('xfer.sent', {name: 'a.txt'}), 'Sent: a.txt → {peer}');
    assert.equal(t('xfer.sent', {name: 'a.txt', peer: null}), 'Sent: a.txt → {peer}');
    assert.equal(t('xfer.sent'), 'Sent: {name} → {peer}');
    // Values are inserted literally, replacement patterns included.
    assert.equal(t('clip.sent', {peer: '$& $1 $\' {peer}'}), 'Sent → $& $1 $\' {peer}');
    assert.equal(t('detail.version', {rev: 0}), 'Revision 0');
  });

  test('every occurrence of a placeholder is filled', () => {
    setLang('ru');
    assert.equal(t('toast.deleted', {title: 'X'}), '«X» удалено');
    assert.equal(t('gateway.status.uptime_fmt', {h: 1, m: 2, s: 3}), '1 ч 2 мин 3 с');
  });
});

describe('translateError', () => {
  beforeEach(() => setLang('en'));

  const cases = [
    // Patterns with extracted values.
    ['gen: password length out of range 8..=128: 200', 'err.gen_range', {len: '200'}],
    ['password length out of range 8..=128:7', 'err.gen_range', {len: '7'}],
    ['totp: invalid base32 character: \'1\'', 'err.totp_bad_secret'],
    ['invalid base32 character:  \'\\\'\'', 'err.totp_bad_secret'],
    [
      'sync: the sync server responded with an error (HTTP 503)', 'err.sync_server_http',
      {code: '503'}
    ],
    ['share: the server responded with an error (HTTP 404)', 'err.sync_server_http', {code: '404'}],
    [
      'transport: protocol version did not match (peer has 3, we have 4)',
      'err.proto_version_mismatch',
      {peer: '3', ours: '4'},
    ],
    // Anchored texts match only whole.
    ['totp: counter-based codes (HOTP) are not supported', 'err.totp_hotp'],
    ['totp: the URI carries no secret', 'err.totp_secret_missing'],
    ['totp: digits out of range', 'err.totp_param'],
    ['totp: period out of range', 'err.totp_param'],
    ['totp: unsupported algorithm', 'err.totp_algo'],
    ['totp: unsupported OTP type', 'err.totp_uri'],
    ['totp: bad parameters', 'err.totp_uri'],
    // The sync prefix family: narrow before wide.
    ['sync: rev conflict', 'err.sync_conflict'],
    ['sync: invalid item id "zz": not hex', 'err.sync_bad_item_id'],
    ['sync: put item 0011: connection reset', 'err.sync_generic'],
    ['sync: rev conflict on item 00ff', 'err.sync_generic'],
    // Overlapping fragments.
    ['this device already has a vault: creating a new one will erase it', 'err.vault_exists'],
    ['this device already has a vault', 'err.join_exists'],
    ['wrong password or secret key', 'err.pwd_or_key'],
    ['wrong password', 'err.invalid_password'],
    ['no secret key on this device: password reset is impossible', 'err.reset_needs_key'],
    ['no secret key on this device', 'err.secret_key_missing'],
    ['transfer: cancelled by the recipient: not enough space', 'err.transport_no_space'],
    ['transfer: cancelled by the recipient: reception declined', 'err.transport_rejected'],
    ['vault is locked: it can only be given from an open vault', 'err.vault_locked'],
    ['vault is not unlocked', 'err.not_unlocked'],
    ['vault is not initialized', 'err.vault_not_initialized'],
    ['the peer did not state its protocol version', 'err.proto_version_missing'],
    [
      'transport: handshake: the other side dropped the connection before the handshake finished',
      'err.handshake_aborted'
    ],
    ['the distribution reports a different signing certificate: abc', 'err.release_cert_mismatch'],
    ['transport: session dial 192.0.2.1: refused', 'err.peer_unreachable'],
    ['update: the artifact hash differs — file deleted', 'err.update_artifact_mismatch'],
    ['Windows Hello is not set up', 'err.bio_hello_not_set'],
    ['transfer: the source gave 10 bytes, expected 12', 'err.transport_source_changed'],
    ['transfer: cannot transfer a vault: peer lacks capability', 'err.transport_vault_unsupported'],
  ];

  test('back-end texts map to their dictionary text', () => {
    for (const [msg, key, vars] of cases) assert.equal(translateError(msg), t(key, vars), msg);
  });

  test('the same table in Russian', () => {
    setLang('ru');
    for (const [msg, key, vars] of cases) assert.equal(translateError(msg), t(key, vars), msg);
    assert.equal(
        translateError('sync: the sync server responded with an error (HTTP 500)'),
        'Сервер синхронизации ответил ошибкой (HTTP 500)');
  });

  test('anchored TOTP texts inside a longer message fall through', () => {
    assert.equal(
        translateError('import: totp: digits out of range'), 'import: totp: digits out of range');
    setLang('ru');
    assert.equal(
        translateError('import: totp: digits out of range'),
        'Неизвестная ошибка\nimport: totp: digits out of range');
  });

  test('unmatched messages are never lost', () => {
    const raw = 'frobnicator exploded';
    assert.equal(translateError(raw), raw);
    setLang('ru');
    assert.equal(translateError(raw), 'Неизвестная ошибка\n' + raw);
    assert.equal(translateError('уже по-русски'), 'уже по-русски');
    setLang('zh');
    assert.equal(translateError(raw), '未知错误\n' + raw);
  });

  test('missing and non-text messages', () => {
    assert.equal(translateError(undefined), undefined);
    assert.equal(translateError(null), null);
    assert.equal(translateError(new Error('wrong password')), t('err.invalid_password'));
    assert.equal(translateError(42), '42');
  });
});

describe('isSyncRelated', () => {
  const cases = [
    // The raw text names sync.
    ['sync: put item 0011: connection reset', true],
    ['set up sync first', true],
    // Only the Russian text names sync: every form of the word, capitalised or not.
    ['the server is not configured', true],               // синхронизации
    ['the vault has not published join data yet', true],  // синхронизируйте
    ['token rotation is required', true],                 // синхронизироваться
    ['share: the server responded with an error (HTTP 502)', true],
    // Nothing about sync.
    ['vault is locked', false],
    ['wrong password', false],
    ['transport: session dial 127.0.0.1:9: refused', false],
    ['frobnicator exploded', false],
    ['уже по-русски', false],
    ['Синхронизация не настроена', true],
  ];

  test('the same answer in every interface language', () => {
    for (const lang of ['ru', 'en', 'zh']) {
      setLang(lang);
      for (const [msg, want] of cases) assert.equal(isSyncRelated(msg), want, `${lang}: ${msg}`);
    }
  });

  test('a missing error is not about sync', () => {
    assert.equal(isSyncRelated(undefined), false);
    assert.equal(isSyncRelated(null), false);
  });
});

describe('field labels', () => {
  beforeEach(() => setLang('en'));

  test('dictionary key choice', () => {
    assert.equal(
        fieldDictKey({key: 'number', field_type: 'card_number'}), 'field.number.card_number');
    assert.equal(fieldDictKey({key: 'number', field_type: 'tel'}), 'field.number.tel');
    assert.equal(fieldDictKey({key: 'password', field_type: 'password'}), 'field.password');
    assert.equal(fieldDictKey({key: 'custom_thing', field_type: 'text'}), null);
    assert.equal(fieldDictKey({key: '', field_type: 'text'}), null);
    assert.equal(fieldDictKey(null), null);
  });

  test('stored Russian defaults follow the language; the user own words stay', () => {
    const stock = {key: 'password', label: 'Пароль', field_type: 'password'};
    assert.equal(resolveFieldLabel(stock), 'Password');
    assert.equal(fieldUserLabel(stock), '');
    const own = {key: 'password', label: '  PIN for the door ', field_type: 'password'};
    assert.equal(resolveFieldLabel(own), 'PIN for the door');
    assert.equal(fieldUserLabel(own), 'PIN for the door');
    setLang('zh');
    assert.equal(resolveFieldLabel(own), 'PIN for the door');
    assert.equal(resolveFieldLabel({key: 'number', label: '', field_type: 'card_number'}), '卡号');
    assert.equal(resolveFieldLabel({key: 'number', field_type: 'tel'}), '号码');
    assert.equal(resolveFieldLabel({key: 'x', label: ' mine ', field_type: 'text'}), 'mine');
    assert.equal(fieldUserLabel({key: 'x', label: ' mine ', field_type: 'text'}), 'mine');
  });
});

describe('static markup', () => {
  test('markers are filled, containers keep their children, and a switch announces itself', () => {
    const page = installPage();
    parseInto(page.doc, page.doc.body, `
      <span id="leaf" data-i18n="list.add">original</span>
      <div id="container" data-i18n="list.add">original<i></i></div>
      <input id="input" data-i18n-placeholder="list.search.placeholder" data-i18n-aria="rail.aria" />
      <button id="tipped" data-i18n-tooltip="win.close">original</button>`);
    const [leaf, container, input, tipped] = ['leaf', 'container', 'input', 'tipped'].map(page.$);
    const root = page.doc.documentElement;
    // Every event the document sends, whatever its type.
    const events = [];
    const send = page.doc.dispatchEvent.bind(page.doc);
    page.doc.dispatchEvent = (ev) => {
      events.push(ev);
      return send(ev);
    };
    try {
      assert.equal(setLang('en'), 'en');
      assert.equal(globalThis.document.title, 'Virn');
      assert.equal(root.getAttribute('lang'), 'en');
      assert.equal(leaf.textContent, 'Add');
      assert.equal(container.textContent, 'original');
      assert.equal(container.children.length, 1);
      assert.equal(input.getAttribute('placeholder'), 'Search entries');
      assert.equal(input.getAttribute('aria-label'), 'Tools');
      assert.equal(tipped.getAttribute('data-tooltip'), 'Close');
      assert.equal(tipped.getAttribute('aria-label'), 'Close');
      assert.equal(events.length, 1);
      assert.equal(events[0].type, 'i18n:changed');
      assert.deepEqual(events[0].detail, {lang: 'en'});

      assert.equal(setLang('xx'), null);
      assert.equal(events.length, 1);
      setLang('ru');
      assert.equal(leaf.textContent, 'Добавить');
      assert.equal(globalThis.document.title, 'Вирн');
    } finally {
      delete globalThis.document;
      delete globalThis.window;
    }
  });
});
