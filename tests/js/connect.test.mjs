// Connecting devices on the Transfer screen (frontend/screens/transfer/connect.js) on the real
// markup with a scripted back end: the fold's countdowns, the kept invite, the typed-code form, the
// PIN panel, the linked list with its management, and the grant question.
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
const tr = await import('../../frontend/screens/transfer/transfer.js');
const cn = await import('../../frontend/screens/transfer/connect.js');

const SELF = 'a'.repeat(32);
const NOW = 1_800_000_000;
const own = (id) => ({id, name: 'own ' + id, addr: '127.0.0.1:1', vault_id: SELF});
const guest = (id) => ({id, name: 'guest ' + id, addr: '127.0.0.1:2', vault_id: 'o'.repeat(32)});
const linked = (id, extra = {}) => ({
  peer_id: id,
  name: 'linked ' + id,
  trust_live: true,
  trust_expires: NOW + 86400,
  grant_live: false,
  ...extra
});

let page, rt, now;
const $ = (id) => page.$(id);
const names = () => rt.calls.map((c) => c[0]);
const settle = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setImmediate(r));
};

function fresh(answers = {}) {
  storage.map.clear();
  tr.resetTransferScreen();
  cn.resetConnect();
  page = installPage(['transfer-screen', 'transfer-overlays']);
  rt = fakeRuntime({TransportStatus: {}, ...answers});
  globalThis.velmora = rt;
  now = NOW * 1000;
  cn.connectClock.now = () => now;
  tr.bindTransferScreen();
  cn.bindConnect();
}

async function openFold() {
  $('xfer-connect-block').open = true;
  await $('xfer-connect-block').fire('toggle');
  await settle();
}

beforeEach(() => fresh());

describe('times', () => {
  test('the guest expiry as seconds, milliseconds, a date text or garbage', () => {
    const ms = Date.parse('2027-01-02T03:04:05Z');
    for (const [v, want] of [
             [NOW, NOW * 1000],
             [NOW * 1000, NOW * 1000],
             [String(NOW), NOW * 1000],
             ['2027-01-02T03:04:05Z', ms],
             ['soon', 0],
             [null, 0],
             [{}, 0],
             [-5, 0],
             [NaN, 0],
    ])
      assert.equal(cn.guestExpiryMs(v), want, String(v));
  });
});

describe('fold', () => {
  test('opening the screen or the fold starts nothing; the fold only reads', async () => {
    rt.answers.TransportPairingState = {active: false};
    rt.answers.TransportGuestState = {active: false};
    app.show('screen-transfer');
    await settle();
    await openFold();
    const started = names().filter((n) => /Start$/.test(n) && n !== 'TransportStart');
    assert.deepEqual(started, []);
    assert.ok(names().includes('TransportPairingState'));
    assert.ok(names().includes('TransportGuestState'));
  });

  test('the PIN line counts only while the fold is open; reopening re-reads', async (ctx) => {
    ctx.mock.timers.enable({apis: ['setInterval']});
    rt.answers.TransportGuestState = {active: true, pin: '123456', expires_at: NOW + 90};
    rt.answers.TransportPairingState = {active: false};
    await openFold();
    assert.equal($('xfer-guest-pin').textContent, '123456');
    assert.equal($('xfer-guest-meta').textContent, t('xfer.guest_meta', {left: '01:30'}));
    now += 1000;
    ctx.mock.timers.tick(1000);
    assert.equal($('xfer-guest-meta').textContent, t('xfer.guest_meta', {left: '01:29'}));
    $('xfer-connect-block').open = false;
    await $('xfer-connect-block').fire('toggle');
    now += 5000;
    ctx.mock.timers.tick(5000);
    assert.equal($('xfer-guest-meta').textContent, t('xfer.guest_meta', {left: '01:29'}));
    rt.answers.TransportGuestState = {active: false};
    await openFold();
    assert.equal($('xfer-guest-pin'), null);
    assert.ok($('xfer-guest').textContent.includes(t('xfer.guest_start')));
  });

  test(
      'an expired PIN turns inactive with its note; blocked sources show the blocked line',
      async (ctx) => {
        ctx.mock.timers.enable({apis: ['setInterval']});
        rt.answers.TransportPairingState = {active: false};
        rt.answers.TransportGuestState = {active: true, pin: '1', expires_at: (NOW + 1) * 1000};
        await openFold();
        now += 2000;
        ctx.mock.timers.tick(1000);
        assert.ok($('xfer-guest').textContent.includes(t('xfer.guest_expired')));
        app.dispatchEvent(
            'transport:guest',
            {data: {active: true, pin: '2', expires_at: NOW + 60, blocked_sources: 1}});
        assert.equal($('xfer-guest-meta').textContent, t('xfer.guest_blocked'));
      });

  test('starting and stopping the PIN', async () => {
    rt.answers.TransportGuestStart = {pin: '654321', expires_at: NOW + 600};
    await cn.startGuest();
    assert.equal($('xfer-guest-pin').textContent, '654321');
    rt.answers.TransportGuestStop = new Error('the transfer is not running');
    await cn.stopGuest();
    assert.equal(page.toasts.at(-1), t('err.transport_not_running'));
    assert.equal($('xfer-guest-pin'), null);
  });
});

describe('pairing invite', () => {
  const ACTIVE = {active: true, qr: 'PAIRQR', code: 'ABCD-1234', expires_at: NOW + 300};

  test('the kept code shows only for the live invite with the same expiry', async () => {
    rt.answers.TransportPairingStart = ACTIVE;
    await cn.startPairing();
    assert.equal($('xfer-pairing').hidden, false);
    assert.equal($('xfer-pair-start').hidden, true);
    assert.equal($('xfer-pairing-code').textContent, 'ABCD-1234');
    assert.equal($('xfer-pairing-meta').textContent, t('xfer.pair_meta', {left: '05:00'}));
    for (const [st, kept] of [
             [{active: true, expires_at: NOW + 300}, true],
             [{active: true, expires_at: NOW + 301}, false],
    ]) {
      if (kept) {
        rt.answers.TransportPairingState = st;
        await cn.refreshPairing();
        assert.equal($('xfer-pairing-code').textContent, 'ABCD-1234');
      } else {
        rt.answers.TransportPairingState = st;
        await cn.refreshPairing();
        assert.equal($('xfer-pairing-code').textContent, '');
        assert.equal($('xfer-pairing-meta').textContent, t('xfer.pair_hidden'));
      }
    }
    rt.answers.TransportPairingState = new Error('x');
    await cn.refreshPairing();
    assert.equal($('xfer-pairing').hidden, true);
  });

  test('after a reload a live invite shows pair_hidden and no code', async () => {
    rt.answers.TransportPairingState = {active: true, expires_at: NOW + 100};
    await cn.refreshPairing();
    assert.equal($('xfer-pairing').hidden, false);
    assert.equal($('xfer-pairing-code').textContent, '');
    assert.equal($('xfer-pairing-meta').textContent, t('xfer.pair_hidden'));
  });

  test('leaving the screen ends a live invite without a toast', async () => {
    rt.answers.TransportPairingStart = ACTIVE;
    rt.answers.TransportPairingStop = new Error('ignored');
    await cn.startPairing();
    const toasts = page.toasts.length;
    app.show('screen-transfer');
    app.show('screen-list');
    await settle();
    assert.ok(names().includes('TransportPairingStop'));
    assert.equal(page.toasts.length, toasts);
    assert.equal($('xfer-pairing').hidden, true);
  });

  test('the stop button toasts; expiry drops the code, toasts and re-reads', async (ctx) => {
    ctx.mock.timers.enable({apis: ['setInterval']});
    rt.answers.TransportPairingStart = {...ACTIVE, expires_at: NOW + 2};
    rt.answers.TransportPairingState = {active: false};
    rt.answers.TransportGuestState = {active: false};
    await openFold();
    await cn.startPairing();
    now += 3000;
    ctx.mock.timers.tick(1000);
    await settle();
    assert.equal(page.toasts.at(-1), t('xfer.pair_expired'));
    assert.equal($('xfer-pairing-code').textContent, '');
    rt.answers.TransportPairingStart = ACTIVE;
    await cn.startPairing();
    rt.answers.TransportPairingStop = true;
    await $('xfer-pairing-stop').fire('click');
    await settle();
    assert.equal(page.toasts.at(-1), t('xfer.pair_stopped'));
  });
});

describe('typed code', () => {
  function peers(list, saved = []) {
    tr.xfer.selfVaultId = SELF;
    tr.xfer.peers = list;
    tr.xfer.saved = saved;
    cn.renderPairTargets();
  }

  test('candidates are neither own nor live linked; one candidate is chosen by itself', () => {
    peers([own('o1'), guest('g1'), guest('g2')], [linked('g2')]);
    const sel = $('xfer-pair-target');
    assert.deepEqual([...sel.querySelectorAll('option')].map((o) => o.value), ['', 'g1']);
    assert.equal(sel.value, 'g1');
    peers([own('o1')]);
    assert.equal(sel.disabled, true);
    assert.equal(sel.querySelector('option').textContent, t('xfer.pair_target_none'));
    peers([guest('g1'), guest('g3')]);
    assert.equal(sel.value, '');
    sel.value = 'g3';
    peers([guest('g1'), guest('g3'), guest('g4')]);
    assert.equal(sel.value, 'g3', 'a previous choice still offered stays');
  });

  test('the code field is emptied in every outcome', async () => {
    peers([guest('g1'), guest('g2')]);
    const sel = $('xfer-pair-target');
    const code = $('xfer-pair-code');
    for (const [target, typed, answer, toastKey] of [
             ['', 'CODE', true, 'xfer.pair_need_target'],
             ['g1', '   ', true, 'xfer.pair_need_code'],
             ['g1', ' CODE ', new Error('the pairing code is not recognized'), 'err.pair_code_bad'],
             ['g2', 'CODE2', true, null],
    ]) {
      sel.value = target;
      code.value = typed;
      rt.answers.TransportPairWithCode = answer;
      const toasts = page.toasts.length;
      await $('xfer-pair-send').fire('click');
      assert.equal(code.value, '', typed);
      if (toastKey)
        assert.equal(page.toasts.at(-1), t(toastKey));
      else
        assert.equal(page.toasts.length, toasts);
    }
    const sent = rt.calls.filter((c) => c[0] === 'TransportPairWithCode');
    assert.deepEqual(
        sent, [['TransportPairWithCode', 'g1', 'CODE'], ['TransportPairWithCode', 'g2', 'CODE2']]);
  });

  test('a pairing by the other side closes this device\'s invite', async () => {
    rt.answers.TransportPairingStart = {active: true, qr: 'Q', code: 'C', expires_at: NOW + 60};
    rt.answers.TransportSavedDevices = [];
    await cn.startPairing();
    let played = null;
    cn.connectHooks.linkMoment = (d) => (played = d);
    app.dispatchEvent('transport:paired', {data: {peer_id: 'p', name: 'Phone'}});
    await settle();
    cn.connectHooks.linkMoment = null;
    assert.equal(played.name, 'Phone');
    assert.ok(names().includes('TransportPairingStop'));
    assert.equal(page.toasts.at(-1), t('xfer.paired', {peer: 'Phone'}));
  });
});

describe('linked devices', () => {
  test('rows, names as text, the damaged-registry notice and its reset', async () => {
    rt.answers.TransportSavedDevices =
        [linked('p1', {name: '<b>Lap</b>'}), linked('p2', {trust_live: false})];
    rt.answers.TransportStatus = {saved_broken: true};
    await tr.refreshSaved();
    await settle();
    assert.equal($('xfer-saved-section').hidden, false);
    const rows = $('xfer-saved-list').querySelectorAll('.saved-row-card');
    assert.equal(rows.length, 2);
    assert.ok(rows[0].textContent.includes('<b>Lap</b>'));
    assert.equal(rows[0].getAttribute('data-peer-id'), 'p1');
    assert.ok(rows[1].classList.contains('is-expired'));
    assert.ok(rows[1].textContent.includes(t('xfer.saved_expired')));
    assert.equal(rows[1].querySelector('button').disabled, true);
    assert.ok($('xfer-saved-list').textContent.includes(t('xfer.saved_broken_title')));
    rt.answers.TransportSavedReset = true;
    rt.answers.TransportStatus = {};
    rt.answers.TransportSavedDevices = [];
    await $('xfer-saved-reset').fire('click');
    await settle();
    assert.equal(page.toasts.at(-1), t('xfer.saved_reset_done'));
    assert.equal($('xfer-saved-section').hidden, true);
  });

  test('a failed grant switch shows the back end\'s state after the re-read', async () => {
    rt.answers.TransportSavedDevices = [linked('p1', {grant_live: false})];
    await tr.refreshSaved();
    await settle();
    tr.selectPeer('p1');
    await settle();
    const sw = $('xfer-saved-grant');
    assert.equal(sw.checked, false);
    sw.checked = true;
    rt.answers.TransportSavedGrant = new Error('the saved device\'s trust has expired');
    await sw.fire('change');
    await settle();
    assert.equal(page.toasts.at(-1), t('err.saved_trust_expired'));
    assert.equal($('xfer-saved-grant').checked, false);
    assert.deepEqual(
        rt.calls.filter((c) => c[0] === 'TransportSavedGrant'),
        [['TransportSavedGrant', 'p1', true]]);
    rt.answers.TransportSavedGrant = true;
    rt.answers.TransportSavedDevices =
        [linked('p1', {grant_live: true, grant_expires: NOW + 3600})];
    await $('xfer-saved-grant').fire('change');
    await settle();
    assert.equal($('xfer-saved-grant').checked, true);
    assert.equal($('xfer-saved-manage-until').hidden, false);
  });

  test('re-reading the list leaves the action panel where its recipient is', async () => {
    tr.xfer.selfVaultId = SELF;
    tr.xfer.peers = [guest('g1')];
    tr.xfer.peersLoaded = true;
    const panel = $('xfer-send');
    for (const [pick, inList] of [['g1', false], ['p1', true]]) {
      rt.answers.TransportSavedDevices = [linked('p1')];
      await tr.refreshSaved();
      await settle();
      if (tr.xfer.peerId !== pick) tr.selectPeer(pick);
      rt.answers.TransportSavedDevices = [linked('p1'), linked('p2')];
      await tr.refreshSaved();
      await settle();
      assert.notEqual(panel.parentNode, $('xfer-panel-holder'), pick);
      assert.equal($('xfer-saved-list').contains(panel), inList, pick);
      assert.equal(panel.hidden, false, pick);
    }
  });

  test('remove re-reads the list and drops the grant question about the device', async () => {
    rt.answers.TransportSavedDevices = [linked('p1')];
    await tr.refreshSaved();
    cn.storeGrantPrompt({peer_id: 'p1', peer_name: 'Lap', expires_at: NOW + 60});
    assert.equal($('xfer-grant-prompt').hidden, false);
    assert.ok($('xfer-grant-prompt').textContent.includes('Lap'));
    tr.selectPeer('p1');
    rt.answers.TransportSavedRemove = true;
    rt.answers.TransportSavedDevices = [];
    await $('xfer-saved-remove').fire('click');
    await settle();
    assert.equal(page.toasts.at(-1), t('xfer.saved_removed'));
    assert.equal($('xfer-grant-prompt').hidden, true);
    assert.equal($('xfer-saved-list').querySelectorAll('.saved-row-card').length, 0);
  });

  test('extending the grant clears the question on success and keeps it on failure', async () => {
    for (const [answer, kept] of [[new Error('boom'), true], [true, false]]) {
      cn.storeGrantPrompt({peer_id: 'p1', expires_at: NOW});
      rt.answers.TransportSavedGrantExtend = answer;
      await cn.extendSavedGrant();
      assert.equal($('xfer-grant-prompt').hidden, !kept);
      if (!kept) assert.equal(page.toasts.at(-1), t('xfer.grant_extended'));
    }
  });
});
