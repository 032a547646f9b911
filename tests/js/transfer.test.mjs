// The Transfer screen on the real markup of index.html, with the back end replaced by a scripted
// runtime and the hub's events dispatched as the bridge delivers them.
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

const SELF = 'a'.repeat(32);
const OTHER = 'b'.repeat(32);
const own = (id, extra = {}) =>
    ({id, name: 'own ' + id, addr: '127.0.0.1:1', os: 'linux', vault_id: SELF, ...extra});
const guest = (id, extra = {}) =>
    ({id, name: 'guest ' + id, addr: '127.0.0.1:2', os: 'android', vault_id: OTHER, ...extra});
const linked = (id, extra = {}) =>
    ({peer_id: id, name: 'linked ' + id, trust_live: true, grant_live: false, ...extra});

let page;
let rt;
let clock;

function fresh(answers = {}) {
  storage.map.clear();
  tr.resetTransferScreen();
  page = installPage(['transfer-screen', 'transfer-overlays']);
  rt = fakeRuntime(answers);
  globalThis.velmora = rt;
  clock = 1_000_000;
  tr.xferClock.now = () => clock;
  tr.xferClock.sleep = async (ms) => {
    clock += ms;
  };
  tr.bindTransferScreen();
  return page;
}

const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setImmediate(r));
};

function event(name, data) {
  app.dispatchEvent(name, {data});
  return settle();
}

// null leaves "self_vault_id" out of the event.
function peersEvent(peers, selfVaultId = SELF) {
  const data = {peers};
  if (selfVaultId !== null) data.self_vault_id = selfVaultId;
  return event('transport:peers', data);
}

const cardIds = (listId) => [...page.$(listId).querySelectorAll('.dev-card')].map(
    (c) => c.getAttribute('data-peer-id'));
const calls = (name) => rt.calls.filter((c) => c[0] === name);

function enterAnswers(peers, extra = {}) {
  return {
    TransportStart:
        {running: true, self_id: 'me', self_name: 'Mine', port: 4100, self_vault_id: SELF},
    TransportPeers: peers,
    TransportSavedDevices: [],
    ClipHistory: [],
    ...extra,
  };
}

// ---- Devices and classes ----

describe('device classes and the recipient', () => {
  beforeEach(() => fresh());

  test('no device is own before the vault id is known, whatever the peers carry', async () => {
    await peersEvent([own('p1'), guest('p2')], null);
    assert.deepEqual(cardIds('xfer-devices'), []);
    assert.deepEqual(cardIds('xfer-devices-nearby'), ['p1', 'p2']);
    // Two missing values never compare equal.
    await peersEvent([{id: 'p3', name: 'x'}], '');
    assert.equal(tr.isOwnPeer({id: 'p3'}), false);
    await peersEvent([own('p1'), guest('p2')]);
    assert.deepEqual(cardIds('xfer-devices'), ['p1']);
    assert.deepEqual(cardIds('xfer-devices-nearby'), ['p2']);
  });

  const picks = [
    {name: 'one own device is picked', peers: [own('p1'), guest('g')], last: null, want: 'p1'},
    {name: 'two own devices are not', peers: [own('p1'), own('p2')], last: null, want: ''},
    {name: 'the remembered one of two is', peers: [own('p1'), own('p2')], last: 'p2', want: 'p2'},
    {
      name: 'a remembered guest is not made own',
      peers: [guest('g'), own('p1'), own('p2')],
      last: 'g',
      want: ''
    },
    {
      name: 'a remembered record without an id is ignored',
      peers: [own('p1')],
      last: '',
      want: 'p1'
    },
  ];
  for (const c of picks) {
    test('entering the screen: ' + c.name, async () => {
      fresh(enterAnswers(c.peers));
      if (c.last !== null)
        storage.setItem('velmora.lastOwnPeer', JSON.stringify({id: c.last, name: 'x'}));
      await tr.enterTransferModule();
      assert.equal(tr.xfer.peerId, c.want);
      assert.equal(page.$('xfer-send').hidden, c.want === '');
      if (c.want) {
        assert.ok(page.$('xfer-send').closest('.dev-card'), 'the panel sits in the open card');
        assert.equal(page.$('xfer-send').closest('.dev-card').getAttribute('data-peer-id'), c.want);
      }
      assert.ok(cardIds('xfer-devices-nearby').every((id) => !id.startsWith('p')));
      assert.equal(
          page.$('xfer-status').textContent, t('xfer.running', {self: 'Mine', port: 4100}));
    });
  }

  test('selecting remembers only own devices; collapsing clears and stays cleared', async () => {
    await peersEvent([own('p1'), own('p2'), guest('g')]);
    tr.selectPeer('g');
    assert.equal(storage.getItem('velmora.lastOwnPeer'), null);
    tr.selectPeer('p2');
    assert.deepEqual(
        JSON.parse(storage.getItem('velmora.lastOwnPeer')), {id: 'p2', name: 'own p2'});
    tr.selectPeer('p2');
    assert.equal(tr.xfer.peerId, '');
    await peersEvent([own('p1'), own('p2'), guest('g'), guest('h')]);
    assert.equal(tr.xfer.peerId, '');
  });

  test('the nearby filter shows above five devices and goes, cleared, at five', async () => {
    const six = ['n1', 'n2', 'n3', 'n4', 'n5', 'n6'].map((id) => guest(id));
    await peersEvent(six);
    const search = page.$('xfer-nearby-search');
    assert.equal(search.hidden, false);
    search.value = 'N6';
    await search.fire('input');
    assert.deepEqual(cardIds('xfer-devices-nearby'), ['n6']);
    assert.equal(page.$('xfer-nearby-count').textContent, '6');
    search.value = 'zzz';
    await search.fire('input');
    assert.equal(page.$('xfer-devices-nearby').textContent, t('xfer.nearby_no_match'));
    search.value = 'n';
    await search.fire('input');
    await peersEvent(six.slice(0, 5));
    assert.equal(search.hidden, true);
    assert.equal(search.value, '');
    assert.equal(tr.xfer.nearbyQuery, '');
    assert.equal(cardIds('xfer-devices-nearby').length, 5);
  });

  test('a vanished guest loses the selection, a linked device keeps it', async () => {
    await peersEvent([guest('g'), guest('l')]);
    tr.selectPeer('g');
    await peersEvent([guest('l')]);
    assert.equal(tr.xfer.peerId, '');

    await event('transport:saved', {devices: [linked('l')]});
    tr.selectPeer('l');
    await peersEvent([]);
    assert.equal(tr.xfer.peerId, 'l');
    assert.equal(tr.recipient().cls, 'saved');
    // An expired trust is no link.
    await event('transport:saved', {devices: [linked('l', {trust_live: false})]});
    await peersEvent([guest('x')]);
    assert.equal(tr.xfer.peerId, '');
  });

  test('a change of recipient or of its class empties the chosen files', async () => {
    const files = ['/home/u/a.txt', '/home/u/b.txt'];
    fresh({TransportPickFiles: files});
    await peersEvent([own('p1'), own('p2'), guest('g')]);
    const choose = async () => {
      await tr.pickFiles();
      assert.deepEqual(tr.xfer.files, files);
    };
    tr.selectPeer('p1');
    await choose();
    await tr.pickFiles();  // the same files twice are listed once
    assert.deepEqual(tr.xfer.files, files);
    tr.selectPeer('p2');
    assert.deepEqual(tr.xfer.files, []);
    await choose();
    // The same device, now linked rather than own (the vault id changed).
    await event('transport:saved', {devices: [linked('p2')]});
    await peersEvent([own('p1'), guest('p2'), guest('g')]);
    assert.equal(tr.recipient().cls, 'saved');
    assert.deepEqual(tr.xfer.files, []);
  });

  test('the panel follows the class of the recipient', async () => {
    await event('transport:saved', {devices: [linked('l')]});
    await peersEvent([own('p1'), guest('g'), guest('l')]);
    const shown = (id) => !page.$(id).hidden;
    const rows = [
      {id: 'p1', pin: false, clip: true, saved: false, title: true, file: 'xfer.pick_files'},
      {id: 'g', pin: true, clip: false, saved: false, title: true, file: 'xfer.pin_connect'},
      {id: 'l', pin: false, clip: false, saved: true, title: false, file: 'xfer.pick_files'},
    ];
    for (const r of rows) {
      tr.selectPeer(r.id);
      assert.equal(shown('xfer-pin-block'), r.pin, r.id);
      assert.equal(shown('xfer-guest-note'), r.pin, r.id);
      assert.equal(shown('xfer-act-clip'), r.clip, r.id);
      assert.equal(shown('xfer-clip-send'), r.clip, r.id);
      assert.equal(shown('xfer-saved-note'), r.saved, r.id);
      assert.equal(shown('xfer-panel-title'), r.title, r.id);
      assert.equal(page.$('xfer-act-file').textContent, t(r.file), r.id);
    }
    tr.selectPeer('p1');
    await page.$('xfer-act-clip').fire('click');
    assert.equal(shown('xfer-clip-block'), true);
    assert.equal(page.$('xfer-act-file').textContent, t('xfer.action_files'));
    tr.selectPeer('g');
    assert.equal(tr.xfer.act, 'file');
    assert.equal(shown('xfer-clip-block'), false);
  });

  test('quick sends go to an own device only', async () => {
    await peersEvent([own('p1'), own('p2'), guest('g')]);
    tr.selectPeer('g');
    assert.equal(tr.quickOwnPeer(), null);
    tr.selectPeer('p2');
    assert.deepEqual(tr.quickOwnPeer(), {id: 'p2', name: 'own p2'});
  });

  test('concurrent callers share one load of the peer list', async () => {
    let release;
    fresh(enterAnswers([own('p1')], {TransportStart: () => new Promise((r) => (release = r))}));
    const a = tr.ensureTransportPeers();
    const b = tr.ensureTransportPeers();
    release({running: true, self_vault_id: SELF});
    await Promise.all([a, b]);
    assert.equal(calls('TransportStart').length, 1);
    assert.deepEqual(tr.quickOwnPeer(), {id: 'p1', name: 'own p1'});
    await tr.ensureTransportPeers();
    assert.equal(calls('TransportPeers').length, 1);
  });
});

// ---- Sending ----

describe('sending', () => {
  beforeEach(() => fresh());

  test('of three files the second fails: only it stays, one toast, no success', async () => {
    const paths = ['/d/one.txt', '/d/two.txt', '/d/three.txt'];
    fresh({
      TransportPickFiles: paths,
      TransportSendPath: (peer, path) => {
        if (path === '/d/two.txt') throw new Error('transfer: the checksum does not match');
      },
    });
    await peersEvent([own('p1')]);
    tr.selectPeer('p1');
    await tr.pickFiles();
    let flights = 0;
    const ok = await tr.sendSelectedFiles(() => flights++);
    assert.equal(ok, false);
    assert.equal(flights, 1);
    assert.deepEqual(calls('TransportSendPath').map((c) => c[2]), paths);
    assert.deepEqual(tr.xfer.files, ['/d/two.txt']);
    assert.deepEqual(page.toasts, [t('err.transport_checksum_mismatch')]);
    // The list shows the name; the full path is only the tooltip.
    const row = page.$('xfer-file-list').querySelector('.xfer-file-name');
    assert.equal(row.textContent, 'two.txt');
    assert.equal(row.title, '/d/two.txt');
    assert.ok(!page.$('xfer-file-list').textContent.includes('/d/'));
  });

  test('the PIN send guards and the closed dialog', async () => {
    const rows = [
      {pin: '', answer: true, ok: false, flights: 0, toast: t('xfer.pin_need'), calls: 0},
      {pin: ' 123456 ', answer: false, ok: false, flights: 0, toast: null, calls: 1},
      {pin: '123456', answer: true, ok: true, flights: 1, toast: null, calls: 1},
      {
        pin: '111111',
        answer: new Error('transport: channel: wrong PIN'),
        ok: false,
        flights: 0,
        toast: t('err.wrong_pin'),
        calls: 1
      },
    ];
    for (const r of rows) {
      fresh({TransportPickAndSendWithPin: r.answer});
      await peersEvent([guest('g')]);
      tr.selectPeer('g');
      page.$('xfer-pin-input').value = r.pin;
      let flights = 0;
      assert.equal(await tr.sendPickedFileWithPin(() => flights++), r.ok, r.pin);
      assert.equal(flights, r.flights, r.pin);
      assert.deepEqual(page.toasts, r.toast ? [r.toast] : [], r.pin);
      assert.equal(calls('TransportPickAndSendWithPin').length, r.calls);
      if (r.calls)
        // The native dialog chooses the file: no uploaded file is named.
        assert.deepEqual(
            calls('TransportPickAndSendWithPin')[0].slice(1), ['g', r.pin.trim(), undefined]);
    }
  });

  test('a text send: guards, then the flight starts before the command', async () => {
    const order = [];
    fresh({TransportSendClip: () => order.push('command')});
    await peersEvent([own('p1')]);
    assert.equal(await tr.sendClip(() => order.push('flight')), false);
    assert.deepEqual(page.toasts, [t('xfer.need_peer')]);
    tr.selectPeer('p1');
    page.$('clip-text').value = '   ';
    assert.equal(await tr.sendClip(() => order.push('flight')), false);
    assert.equal(page.toasts.at(-1), t('clip.need_text'));
    page.$('clip-text').value = 'hello there';
    assert.equal(await tr.sendClip(() => order.push('flight')), true);
    assert.deepEqual(order, ['flight', 'command']);
    assert.equal(page.$('clip-text').value, '');
    assert.equal(page.toasts.at(-1), t('clip.sent', {peer: 'own p1'}));
  });

  test('formatBytes', () => {
    const rows = [
      [0, '0 B'],
      [1023, '1023 B'],
      [1024, '1.0 KB'],
      [1536, '1.5 KB'],
      [1024 * 1024, '1.0 MB'],
      [3 * 1024 ** 3, '3.0 GB'],
      [5 * 1024 ** 4, '5120.0 GB'],
      [-4, '0 B'],
      ['x', '0 B'],
    ];
    for (const [n, want] of rows) assert.equal(app.formatBytes(n), want, String(n));
  });

  test('progress cards: percent, rate, finishing and the stale sweep', async () => {
    const progress = (id, done, total) => event(
        'transport:transfer-progress',
        {transfer_id: id, peer_name: 'Desk', name: 'f.bin', done, total});
    await progress('t1', 0, 0);
    const card = () => tr.xfer.transfers.get('t1');
    assert.equal(card().state.textContent, '0%');
    assert.equal(page.$('xfer-transfers-empty').hidden, true);
    clock += 500;
    await progress('t1', 1536, 4096);
    assert.equal(card().state.textContent, '38%');
    assert.equal(card().fill.style.width, '38%');
    assert.equal(
        card().sub.textContent,
        t('xfer.card_meta', {peer: 'Desk', done: '1.5 KB', total: '4.0 KB'}) + ' · ' +
            t('xfer.card_rate', {rate: '3.0 KB'}));
    clock += 100;
    await progress('t1', 9000, 4096);  // more than the total is shown as 100
    assert.equal(card().state.textContent, '100%');
    assert.equal(page.$('xfer-transfers-count').textContent, '1');

    // A second card goes silent; an event more than 30 s later marks it failed, not the live
    // one, and it stays until dismissed.
    await progress('t2', 10, 100);
    clock += 30_001;
    await progress('t1', 9000, 9000);
    assert.ok(!tr.xfer.transfers.get('t1').finished);
    const silent = tr.xfer.transfers.get('t2');
    assert.equal(silent.state.textContent, t('xfer.fail_tag'));
    assert.equal(
        silent.sub.textContent,
        t('xfer.failed_reason', {peer: 'Desk', reason: t('xfer.interrupted')}));
    assert.equal(
        silent.card.querySelector('.xfer-retry'), null, 'nothing to retry: not sent from here');
    // It speaks again after all: the failure goes, from the card and from the history.
    await progress('t2', 50, 100);
    assert.equal(silent.state.textContent, '50%');
    assert.ok(!silent.card.classList.contains('is-failed'));
    assert.equal(silent.card.querySelector('.xfer-dismiss'), null);
    assert.equal(page.$('xfer-received').querySelector('.recv-card.is-failed'), null);
    clock += 30_001;
    await progress('t1', 9000, 9000);
    assert.ok(tr.xfer.transfers.get('t2').card.classList.contains('is-failed'));
    await event('transport:transfer-done', {transfer_id: 't2', peer_name: 'Desk', name: 'f.bin'});
    assert.equal(silent.state.textContent, t('xfer.done_tag'));
    assert.ok(!silent.card.classList.contains('is-failed'));
    await progress('t3', 1, 100);
    clock += 30_001;
    await progress('t1', 9000, 9000);
    tr.xfer.transfers.get('t3').card.querySelector('.xfer-dismiss').click();
    assert.ok(!tr.xfer.transfers.has('t3'));

    await event('transport:transfer-done', {transfer_id: 't1', peer_name: 'Desk', name: 'f.bin'});
    assert.equal(card().state.textContent, t('xfer.done_tag'));
    assert.ok(card().state.classList.contains('is-ok'));
    await event('transport:transfer-done', {transfer_id: 't1', error: 'late'});
    assert.ok(card().state.classList.contains('is-ok'), 'a second finish does nothing');
    tr.xferCardRemove('t1');
    tr.xferCardRemove('t2');
    assert.equal(page.$('xfer-transfers-empty').hidden, false);
    assert.equal(page.$('xfer-transfers-count').hidden, true);
  });

  test(
      'a failed send keeps its card and its reason, goes into the history and retries',
      async () => {
        fresh({TransportPickFiles: ['/d/a.txt', '/e/b.txt']});
        await peersEvent([own('p1')]);
        tr.selectPeer('p1');
        await tr.pickFiles();
        assert.equal(await tr.sendSelectedFiles(() => {}), true);
        const progress = (id, name) => event(
            'transport:transfer-progress',
            {transfer_id: id, peer_id: 'p1', peer_name: 'Desk', name, done: 5, total: 10});
        await progress('ta', 'a.txt');
        await progress('tb', 'b.txt');
        await event('transport:transfer-done', {
          transfer_id: 'ta',
          peer_id: 'p1',
          peer_name: 'Desk',
          name: 'a.txt',
          error: 'transport: read tcp 127.0.0.1:1: connection reset by peer'
        });
        const reason = page.toasts.at(-1);
        assert.notEqual(reason, '');
        clock += 60_000;  // long after the old linger, the failed card is still there
        await event(
            'transport:transfer-done',
            {transfer_id: 'tb', peer_id: 'p1', peer_name: 'Desk', name: 'b.txt', error: ''});
        const card = tr.xfer.transfers.get('ta');
        assert.ok(card.card.classList.contains('is-failed'));
        assert.equal(card.sub.textContent, t('xfer.failed_reason', {peer: 'Desk', reason}));
        assert.equal(page.toasts.at(-1), t('xfer.delivered', {name: 'b.txt', peer: 'Desk'}));
        const hist = page.$('xfer-received').querySelector('.recv-card.is-failed');
        assert.ok(hist.textContent.includes('a.txt'));
        assert.ok(hist.textContent.includes(reason));

        // Retry sends the same file to the same device, and the failed card gives way.
        const before = calls('TransportSendPath').length;
        card.card.querySelector('.xfer-retry').click();
        await settle();
        assert.deepEqual(
            calls('TransportSendPath').slice(before).map((c) => c.slice(1)), [['p1', '/d/a.txt']]);
        assert.ok(!tr.xfer.transfers.has('ta'));
        // The history keeps the failure.
        assert.ok(page.$('xfer-received').querySelector('.recv-card.is-failed'));

        // A refusal before the first byte still leaves a card, and a retry that fails says why.
        rt.answers.TransportSendPath = () => {
          throw new Error('p2p: unknown peer "p1"');
        };
        await event('transport:transfer-done', {
          transfer_id: 'tc',
          peer_id: 'p1',
          peer_name: 'Desk',
          name: 'a.txt',
          error: 'transport: session dial 127.0.0.1:1: connection refused'
        });
        const refused = tr.xfer.transfers.get('tc');
        assert.ok(refused.card.classList.contains('is-failed'));
        refused.card.querySelector('.xfer-retry').click();
        await settle();
        assert.ok(tr.xfer.transfers.has('tc'));
        assert.equal(refused.retryBtn.disabled, false);
      });

  test(
      'a failed receive keeps its card and reason and goes into the history, without Retry',
      async () => {
        await event('transport:transfer-progress', {
          transfer_id: 'r1',
          peer_id: 'p2',
          peer_name: 'Laptop',
          name: 'in.bin',
          done: 1,
          total: 9
        });
        await event('transport:receive-failed', {
          transfer_id: 'r1',
          peer_id: 'p2',
          peer_name: 'Laptop',
          name: 'in.bin',
          error: 'p2p: receive "in.bin" from Laptop: transfer: the checksum does not match',
        });
        const reason = t('err.transport_checksum_mismatch');
        assert.deepEqual(page.toasts, [reason]);
        const card = tr.xfer.transfers.get('r1');
        assert.equal(card.sub.textContent, t('xfer.failed_reason', {peer: 'Laptop', reason}));
        assert.equal(card.card.querySelector('.xfer-retry'), null);
        assert.ok(card.card.querySelector('.xfer-dismiss'));
        const hist = page.$('xfer-received').querySelector('.recv-card.is-failed');
        assert.ok(hist.textContent.includes('in.bin'));
        // One that failed before its first byte gets a card too.
        await event(
            'transport:receive-failed',
            {transfer_id: 'r2', peer_name: 'Laptop', name: 'b.bin', error: 'p2p: save "b.bin": x'});
        assert.ok(tr.xfer.transfers.get('r2').card.classList.contains('is-failed'));
      });

  test(
      'a finish without a card updates the status line and toasts the translated error',
      async () => {
        await event('transport:transfer-done', {
          transfer_id: 'zz',
          peer_id: 'p9',
          name: 'big.iso',
          error: 'transfer: cancelled by the recipient: not enough space: file 9 bytes, free 1',
        });
        assert.equal(
            page.$('xfer-status').textContent,
            t('xfer.send_failed', {name: 'big.iso', peer: 'p9'}));
        assert.deepEqual(page.toasts, [t('err.transport_no_space')]);
      });
});

// ---- Dropped files ----

describe('dropped files', () => {
  beforeEach(() => fresh());
  const drop = (data, view = 'main') =>
      tr.handleTransportEvent('transport:files-dropped', {data}, view);

  test('a drop on a card or a linked row names its recipient', async () => {
    const rows = [
      {target: 'p1', cmd: 'TransportSendPath', toast: t('drop.started', {n: 2, peer: 'own p1'})},
      {
        target: 'l',
        cmd: 'TransportSendPathToSaved',
        toast: t('drop.started', {n: 2, peer: 'linked l'})
      },
      {target: 'g', cmd: null, toast: t('drop.guest')},
      {target: 'nobody', cmd: null, toast: t('drop.unknown_peer')},
    ];
    for (const r of rows) {
      fresh();
      await event('transport:saved', {devices: [linked('l')]});
      await peersEvent([own('p1'), guest('g')]);
      await drop({files: ['/x/a', '/x/b'], attrs: {'data-peer-id': r.target}});
      const sent = rt.calls.filter((c) => c[0].startsWith('TransportSendPath'));
      assert.deepEqual(sent.map((c) => c[0]), r.cmd ? [r.cmd, r.cmd] : [], r.target);
      assert.deepEqual(page.toasts, [r.toast], r.target);
      assert.equal(page.$('drop-overlay').hidden, true, 'no sheet for a drop on a target');
    }
  });

  test('a drop on empty space opens the sheet for the one own device', async () => {
    await peersEvent([own('p1'), guest('g')]);
    await drop({files: ['/x/a.txt', '', 7], skipped: 2});
    assert.equal(page.$('drop-overlay').hidden, false);
    assert.equal(page.$('drop-list').textContent, 'a.txt');
    assert.equal(page.$('drop-note').textContent, t('drop.skipped', {n: 2}));
    assert.equal(page.$('drop-send').textContent, t('drop.send_to', {peer: 'own p1'}));
    assert.equal(page.doc.activeElement, page.$('drop-send'));
    await page.$('drop-send').fire('click');
    await settle();
    assert.deepEqual(calls('TransportSendPath').map((c) => c.slice(1)), [['p1', '/x/a.txt']]);
    assert.equal(page.$('drop-overlay').hidden, true);
    assert.equal(page.toasts.at(-1), t('drop.started_skipped', {n: 1, peer: 'own p1', k: 2}));
  });

  test('nothing usable, or no own device', async () => {
    await drop({files: null, skipped: 1});
    assert.deepEqual(page.toasts, [t('drop.no_files')]);
    await peersEvent([guest('g')]);
    await drop({files: ['/x/a']});
    assert.equal(page.toasts.at(-1), t('drop.no_peer'));
    assert.equal(page.$('drop-overlay').hidden, true);
  });

  test('the first drop of a run waits up to 6 s for an own device', async () => {
    let reads = 0;
    const rows = [{appearsAfter: 3, sheet: true}, {appearsAfter: 99, sheet: false}];
    for (const r of rows) {
      reads = 0;
      fresh({
        TransportStart: {running: true, self_vault_id: SELF},
        TransportPeers: () => (++reads > r.appearsAfter ? [own('p1')] : [guest('g')]),
      });
      const start = clock;
      await drop({files: ['/x/a']});
      assert.equal(page.$('drop-overlay').hidden, !r.sheet, JSON.stringify(r));
      assert.ok(clock - start <= 6000, 'never longer than 6 s');
      if (!r.sheet) {
        assert.equal(clock - start, 6000);
        assert.equal(page.toasts.at(-1), t('drop.no_peer'));
      }
    }
  });

  test('a drop heard by the sign-in window sends nothing', async () => {
    await peersEvent([own('p1')]);
    await drop({files: ['/x/a'], attrs: {'data-peer-id': 'p1'}}, 'auth');
    await drop({files: ['/x/a']}, 'auth');
    await settle();
    assert.equal(rt.calls.length, 0);
    assert.deepEqual(page.toasts, []);
    assert.equal(page.$('drop-overlay').hidden, true);
  });
});

// ---- Events and what came in ----

describe('events', () => {
  beforeEach(() => fresh());

  test('identical or reordered peer lists cause no redraw; a new form factor does', async () => {
    await peersEvent([own('p1'), guest('g', {form: 'phone'})]);
    tr.selectPeer('p1');
    const before = page.$('xfer-devices').querySelector('.dev-card');
    const pin = page.$('xfer-pin-input');
    await peersEvent([own('p1'), guest('g', {form: 'phone'})]);
    await peersEvent([guest('g', {form: 'phone'}), own('p1')]);
    assert.equal(page.$('xfer-devices').querySelector('.dev-card'), before);
    assert.equal(page.$('xfer-pin-input'), pin);
    const tile = () =>
        page.$('xfer-devices-nearby').querySelector('.dev-kind').getAttribute('title');
    assert.equal(tile(), t('device.kind.phone'));
    await peersEvent([own('p1'), guest('g', {form: 'tablet'})]);
    assert.notEqual(page.$('xfer-devices').querySelector('.dev-card'), before);
    assert.equal(tile(), t('device.kind.tablet'));
  });

  test('device kind from form, else from the system', () => {
    const rows = [
      [{form: 'laptop', os: 'android'}, 'laptop'],
      [{os: 'Windows'}, 'desktop'],
      [{os: 'DARWIN'}, 'desktop'],
      [{os: 'linux', form: 'toaster'}, 'desktop'],
      [{os: 'iOS'}, 'phone'],
      [{os: 'plan9'}, 'other'],
      [{}, 'other'],
    ];
    for (const [p, want] of rows) assert.equal(tr.deviceKind(p), want, JSON.stringify(p));
  });

  test('an incoming question: accepted, or a failed answer with only its error', async () => {
    const rows = [
      {answer: true, accept: true, toast: t('xfer.accepted', {name: 'doc.pdf'})},
      {answer: true, accept: false, toast: t('xfer.rejected', {name: 'doc.pdf'})},
      {
        answer: new Error('transfer: the checksum does not match'),
        accept: true,
        toast: t('err.transport_checksum_mismatch')
      },
    ];
    for (const r of rows) {
      fresh({TransportApproveIncoming: r.answer});
      await event(
          'transport:incoming', {token: 'tok', name: 'doc.pdf', size: 2048, peer_name: 'Phone'});
      assert.equal(page.$('xfer-incoming').hidden, false);
      assert.ok(page.$('xfer-incoming')
                    .textContent.includes(
                        t('xfer.incoming_from', {peer: 'Phone', name: 'doc.pdf', size: '2.0 KB'})));
      assert.deepEqual(page.toasts, [t('xfer.incoming_toast', {peer: 'Phone'})]);
      const banner = page.$('xfer-incoming').querySelector('.xfer-banner');
      await banner.querySelector(r.accept ? '.primary' : '.danger').fire('click');
      assert.deepEqual(calls('TransportApproveIncoming')[0].slice(1), ['tok', r.accept]);
      assert.equal(page.$('xfer-incoming').querySelectorAll('.xfer-banner').length, 0);
      assert.equal(page.$('xfer-incoming').hidden, true);
      assert.deepEqual(page.toasts.slice(1), [r.toast]);
    }
  });

  test('received files: card, arrival, open and reveal, clear deletes nothing', async () => {
    fresh({TransportOpenFile: null, TransportRevealFile: null});
    await event('transport:file-received', {
      transfer_id: 't9',
      peer_name: 'Laptop',
      name: 'photo.jpg',
      path: '/home/u/Downloads/photo.jpg'
    });
    assert.equal(page.$('xfer-received-block').open, true);
    assert.equal(page.$('xfer-received-count').textContent, '1');
    assert.equal(page.$('xfer-arrivals').hidden, false);
    const card = page.$('xfer-received').querySelector('.recv-card');
    assert.ok(!card.textContent.includes('/home/u'), 'the full path is a tooltip only');
    assert.equal(card.querySelector('.recv-path').title, '/home/u/Downloads/photo.jpg');
    assert.equal(
        page.toasts.at(-1),
        t('xfer.received', {name: 'photo.jpg', peer: 'Laptop', path: 'Downloads'}));
    const [openBtn, folderBtn] =
        card.querySelector('.xfer-file-actions').querySelectorAll('button');
    await openBtn.fire('click');
    await folderBtn.fire('click');
    assert.deepEqual(rt.calls.map((c) => c[0]), ['TransportOpenFile', 'TransportRevealFile']);
    assert.ok(rt.calls.every((c) => c[1] === '/home/u/Downloads/photo.jpg'));

    await page.$('xfer-received-clear').fire('click');
    assert.equal(rt.calls.length, 2, 'clearing the history sends no command');
    assert.equal(page.$('xfer-received').textContent, t('xfer.received_empty'));
    assert.equal(page.$('xfer-received-block').open, true);
    assert.equal(page.$('xfer-arrivals').hidden, false, 'arrivals stay until the screen is left');
    app.hooks.leaveTransfer();
    assert.equal(page.$('xfer-arrivals').hidden, true);
  });

  test('a received file without a path says so', async () => {
    await event('transport:file-received', {peer_id: 'p', name: 'x'});
    const card = page.$('xfer-received').querySelector('.recv-card');
    assert.equal(card.getAttribute('data-recv-id'), 'r1');
    await card.querySelector('.xfer-file-actions').querySelector('button').fire('click');
    assert.equal(rt.calls.length, 0);
    assert.equal(page.toasts.at(-1), t('xfer.no_path'));
  });

  test('clipboard texts: inbox row and history; a row send needs a recipient', async () => {
    fresh({
      ClipHistory: [
        {id: 7, text: 'line one\nline two', at: 0, source: 'Phone'},
        {id: 8, text: 'mine', at: 0, source: ''}
      ],
      ClipSendToPeer: null,
    });
    await event('transport:clip', {peer_name: 'Phone', text: 'hello from phone'});
    assert.equal(page.$('clip-inbox').hidden, false);
    assert.ok(page.$('clip-inbox').textContent.includes('hello from phone'));
    await tr.refreshClipHistory();
    const rows = page.$('clip-history').querySelectorAll('.clip-hist-row');
    assert.equal(rows.length, 2);
    assert.ok(rows[0].classList.contains('is-remote'));
    assert.ok(rows[0].textContent.includes('line one line two'));
    assert.equal(page.$('clip-hist-count').textContent, '2');
    await rows[0].querySelector('button').fire('click');
    assert.equal(calls('ClipSendToPeer').length, 0);
    assert.deepEqual(page.toasts, [t('xfer.need_peer')]);
    await peersEvent([own('p1')]);
    tr.selectPeer('p1');
    await rows[0].querySelector('button').fire('click');
    assert.deepEqual(calls('ClipSendToPeer')[0].slice(1), [7, 'p1'], 'only the id leaves the page');
    assert.equal(page.toasts.at(-1), t('clip.hist_sent', {peer: 'own p1'}));
  });

  test('peer names, file names, texts and errors go into the page as text', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    await peersEvent([own(evil, {name: evil}), guest('g', {name: evil})]);
    await event('transport:incoming', {token: 't', name: evil, size: 1, peer_name: evil});
    await event(
        'transport:file-received',
        {transfer_id: 'r', name: evil, peer_name: evil, path: '/d/' + evil});
    await event('transport:clip', {peer_name: evil, text: evil});
    await event(
        'transport:transfer-progress',
        {transfer_id: 'x', name: evil, peer_name: evil, done: 1, total: 2});
    await event('transport:error', {message: evil});
    const nodes = page.doc.body.all();
    assert.ok(nodes.every((n) => n.tagName !== 'IMG'));
    assert.ok(nodes.every((n) => !n.innerHTML.includes('onerror')), 'no markup carries the text');
    assert.ok(page.$('screen-transfer').textContent.includes(evil));
    assert.equal(
        page.$('xfer-status').textContent, evil, 'an unmatched message shows raw in English');
  });

  test('an unmatched message is shown raw in English only', async () => {
    try {
      i18n.setLang('ru');
      await event('transport:error', {message: 'something odd'});
      assert.equal(page.toasts.at(-1), t('err.untranslated') + '\nsomething odd');
      await event(
          'transport:error',
          {message: 'transfer: cancelled by the recipient: not enough space: x'});
      assert.equal(page.toasts.at(-1), t('err.transport_no_space'));
    } finally {
      i18n.setLang('en');
    }
    await event('transport:error', {});
    assert.equal(page.toasts.at(-1), t('err.transport_send_failed'));
  });

  test('news while another screen is shown marks the Transfer tab', async () => {
    const rows = [
      ['transport:file-received', {transfer_id: 'f1', name: 'a', path: '/d/a'}],
      ['transport:incoming', {token: 'x', name: 'a', size: 1}],
      ['transport:clip', {peer_id: 'p', text: 'hi'}],
    ];
    for (const [name, data] of rows) {
      fresh();
      let marks = 0;
      app.hooks.markTransferArrival = () => marks++;
      await event(name, data);
      assert.equal(marks, 1, name);
    }
    // A finished send elsewhere toasts its own line; the tab stays as it was.
    fresh();
    let marks = 0;
    app.hooks.markTransferArrival = () => marks++;
    await event(
        'transport:transfer-done', {transfer_id: 'q', name: 'n.txt', peer_name: 'Desk', error: ''});
    assert.equal(marks, 0);
    assert.deepEqual(page.toasts, [t('xfer.delivered', {name: 'n.txt', peer: 'Desk'})]);
  });

  test(
      'on the Transfer screen: no tab mark, history follows, a language switch redraws',
      async () => {
        fresh({ClipHistory: [{id: 1, text: 'copied', at: 0, source: ''}]});
        let marks = 0;
        app.hooks.markTransferArrival = () => marks++;
        app.show('screen-transfer');
        try {
          await peersEvent([own('p1')]);
          await event('transport:file-received', {transfer_id: 'f1', name: 'a', path: '/d/a'});
          assert.equal(marks, 0);
          await event('cliphist:changed', null);
          assert.equal(page.$('clip-history').querySelectorAll('.clip-hist-row').length, 1);
          await event('transport:status', {running: false});
          i18n.setLang('ru');
          app.hooks.onLanguageChanged();
          await settle();
          assert.equal(page.$('xfer-status').textContent, t('xfer.not_running'));
          assert.ok(page.$('xfer-devices').textContent.includes(t('xfer.state_own')));
          assert.ok(page.$('xfer-received')
                        .textContent.includes(t('xfer.received_from', {peer: ''}).trim()));
        } finally {
          i18n.setLang('en');
          app.show('screen-list');
        }
        // Leaving the screen clears the strip of arrivals; "Received" keeps the file.
        assert.equal(page.$('xfer-arrivals').hidden, true);
        assert.equal(page.$('xfer-received').querySelectorAll('.recv-card').length, 1);
      });

  test('the status event writes the status line', async () => {
    await event('transport:status', {running: true, self_id: 'id1', self_name: '', port: 9});
    assert.equal(page.$('xfer-status').textContent, t('xfer.running', {self: 'id1', port: 9}));
    await event('transport:status', {running: false});
    assert.equal(page.$('xfer-status').textContent, t('xfer.not_running'));
  });
});
