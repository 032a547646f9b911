// Nearby devices end to end: three executables in homes of their own, all on 127.0.0.1 through
// the test network setting. A and B share one vault; C has its own. Everything goes through the
// bridge (calls and the event stream) as the page would use it.
import assert from 'node:assert/strict';
import {copyFileSync, existsSync, mkdirSync, readdirSync, writeFileSync} from 'node:fs';
import {connect} from 'node:net';
import {join} from 'node:path';
import {test} from 'node:test';

import {bridgeOf, eventually, fileRun, randomPort, scaled, sha256File, STEP_WAIT, testNetwork} from './harness.mjs';

const run = fileRun('velmora-transport-');
const PW = 'correct horse battery';

// One running instance: its calls and every event it sent since it started.
async function instance(port, targets, extra = {}, before = () => {}) {
  const {home, env} = run.freshHome({VELMORA_TEST_NETWORK: testNetwork(port, targets), ...extra});
  before(home);
  const {url} = await run.startApp(env);
  const {call, events, named} = await bridgeOf(url);
  return {home, call, events, named};
}

const sha = sha256File;

async function seen(x, id) {
  await eventually(
      async () => (await x.call('TransportPeers')).some((p) => p.id === id), `peer ${id}`,
      STEP_WAIT);
}

test(
    'three devices: own-vault sends, clipboard texts, guest PIN, pairing and grants',
    {timeout: 600000}, async () => {
      const [pa, pb, pc] = [randomPort(), randomPort() + 1, randomPort() + 2];
      const cFile = join(run.freshHome().home, 'from-c.bin');
      writeFileSync(cFile, Buffer.alloc(300000, 7));

      const a = await instance(pa, [pb, pc]);
      const made = await a.call('InitTwoFactor', PW);
      const secretKey = made.secret_key;
      const aVault = join(a.home, 'config', 'tessary', 'vault.bin');
      assert.ok(existsSync(aVault));

      // B holds a copy of A's vault, and a damaged saved-devices file.
      const b = await instance(pb, [pa], {}, (home) => {
        const d = join(home, 'config', 'tessary');
        mkdirSync(d, {recursive: true, mode: 0o700});
        copyFileSync(aVault, join(d, 'vault.bin'));
        writeFileSync(join(d, 'saved_devices.dat'), 'damaged');
      });
      await b.call('Load');
      await b.call('UnlockWithSecretKey', PW, secretKey);
      const c = await instance(pc, [pa], {VELMORA_TEST_DIALOGS: JSON.stringify({open: [cFile]})});
      await c.call('InitTwoFactor', 'another horse battery');

      const sa = await a.call('TransportStart');
      const sb = await b.call('TransportStart');
      const sc = await c.call('TransportStart');
      assert.equal(sa.self_vault_id, sb.self_vault_id);
      assert.notEqual(sa.self_vault_id, sc.self_vault_id);

      // The damaged file: reported, and set aside by the reset.
      assert.equal(sb.saved_broken, true);
      await b.call('TransportSavedReset');
      assert.equal((await b.call('TransportStatus')).saved_broken, false);
      assert.ok(readdirSync(join(b.home, 'config', 'tessary'))
                    .some((n) => n.startsWith('saved_devices.dat.bak-')));

      await seen(a, sb.self_id);
      await seen(b, sa.self_id);
      await seen(a, sc.self_id);
      await seen(c, sa.self_id);
      // Every peers event is followed by a status.
      const order = a.events.map((e) => e.name)
                        .filter((n) => n === 'transport:peers' || n === 'transport:status');
      const firstPeers = order.indexOf('transport:peers');
      assert.equal(order[firstPeers + 1], 'transport:status');

      // A sends B a file of the same vault: stored without a question, byte for byte.
      const aFile = join(a.home, 'report.bin');
      writeFileSync(aFile, Buffer.from(Array.from({length: 200000}, (_, i) => i % 251)));
      await a.call('TransportSendPath', sb.self_id, aFile);
      // A failed send ends with its reason at once rather than as a missing file much later.
      const failedSends = () => a.named('transport:transfer-done').filter((d) => d.error !== '');
      await eventually(
          async () => b.named('transport:file-received').length === 1 || failedSends().length > 0,
          'B stored', scaled(20000));
      assert.deepEqual(failedSends(), []);
      const got = b.named('transport:file-received')[0];
      assert.equal(got.name, 'report.bin');
      assert.equal(sha(got.path), sha(aFile));
      assert.ok(got.path.startsWith(join(b.home, 'Downloads')));
      assert.equal(b.named('transport:incoming').length, 0);
      await eventually(async () => a.named('transport:transfer-done').length === 1, 'A done');
      assert.equal(a.named('transport:transfer-done')[0].error, '');
      assert.ok(a.named('transport:transfer-progress').length > 0);
      // B may open what it received; nothing else.
      await assert.rejects(
          b.call('TransportOpenFile', aFile), /the file is not among the received files/);

      // B sends A three texts, each way the page offers.
      await b.call('TransportSendClip', sa.self_id, 'first text');
      await b.call('ClipCopy', 'second text');
      const entry = (await b.call('ClipHistory')).find((e) => e.text === 'second text');
      await b.call('ClipSendToPeer', entry.id, sa.self_id);
      await b.call('ClipCopy', 'third text');
      await b.call('ClipSendCurrentToPeer', sa.self_id);
      await eventually(
          async () => (await a.call('ClipHistory')).length >= 3, 'A history', STEP_WAIT);
      const hist = await a.call('ClipHistory');
      for (const t of ['first text', 'second text', 'third text']) {
        const e = hist.find((x) => x.text === t);
        assert.ok(e, t);
        assert.equal(e.source, sb.self_name);
      }
      assert.equal(a.named('transport:clip').length, 3);

      // Guest mode: C sends by PIN through the dialog; A is asked and approves.
      const guest = await a.call('TransportGuestStart');
      assert.equal(guest.pin.length, 6);
      assert.equal(await c.call('TransportPickAndSendWithPin', sa.self_id, guest.pin), true);
      await eventually(
          async () => a.named('transport:incoming').length === 1, 'A asked', scaled(20000));
      const ask = a.named('transport:incoming')[0];
      assert.equal(ask.peer_id, sc.self_id);
      await a.call('TransportApproveIncoming', ask.token, true);
      await eventually(
          async () => a.named('transport:file-received').length === 1, 'A stored', scaled(20000));
      assert.equal(sha(a.named('transport:file-received')[0].path), sha(cFile));
      await a.call('TransportGuestStop');

      // C pairs with A by the typed code: both sides hear of it.
      const invite = await a.call('TransportPairingStart');
      const saved = await c.call('TransportPairWithCode', sa.self_id, invite.code.toLowerCase());
      assert.equal(saved.peer_id, sa.self_id);
      assert.equal(saved.grant_live, true);
      await eventually(
          async () =>
              a.named('transport:paired').length === 1 && c.named('transport:paired').length === 1,
          'paired');
      assert.equal(a.named('transport:paired')[0].initiator, false);
      assert.equal(c.named('transport:paired')[0].initiator, true);

      // While the grant is live C's file is stored unasked; after the grant is off, A is asked.
      await c.call('TransportSendPathToSaved', sa.self_id, cFile);
      await eventually(
          async () => a.named('transport:file-received').length === 2, 'granted', scaled(20000));
      assert.equal(a.named('transport:incoming').length, 1);
      await a.call('TransportSavedGrant', sc.self_id, false);
      await c.call('TransportSendPathToSaved', sa.self_id, cFile);
      await eventually(
          async () => a.named('transport:incoming').length === 2, 'asked again', scaled(20000));
      await a.call('TransportApproveIncoming', a.named('transport:incoming')[1].token, false);

      // Locking A leaves no listener behind.
      const port = (await a.call('TransportStatus')).port;
      await a.call('Lock');
      assert.equal((await a.call('TransportStatus')).running, false);
      const refused = await new Promise((ok) => {
        const s = connect(port, '127.0.0.1');
        s.on('connect', () => {
          s.destroy();
          ok(false);
        });
        s.on('error', () => ok(true));
      });
      assert.equal(refused, true);
    });
