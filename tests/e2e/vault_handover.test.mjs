// The vault hand-over end to end: two executables in homes of their own on 127.0.0.1 through the
// test network setting, driven through the bridge (calls and the event stream) as the page would.
// A holds a vault; B starts without one, takes A's vault, and later takes it again by A's code.
import assert from 'node:assert/strict';
import {existsSync} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';

import {bridgeOf, eventually, fileRun, KDF_WAIT, randomPort, scaled, STEP_WAIT, testNetwork} from './harness.mjs';

const run = fileRun('velmora-handover-');
const PW = 'correct horse battery';

// One running instance: its calls and every event it sent since it started.
async function instance(port, targets) {
  const {home, env} = run.freshHome({VELMORA_TEST_NETWORK: testNetwork(port, targets)});
  const {url} = await run.startApp(env);
  const {call, events} = await bridgeOf(url);
  // Each hand-over starts a new round: only events after `mark()` count.
  let from = 0;
  const mark = () => {
    from = events.length;
  };
  const since = (n) => events.slice(from).filter((e) => e.name === n).map((e) => e.data);
  const question = async (phase) => {
    let found;
    await eventually(
        () => (found = since('vault:state').find((s) => s.phase === phase && s.token)),
        `${phase} question`, KDF_WAIT)
        .catch((e) => {
          throw new Error(`${e.message}; seen: ${
              JSON.stringify(since('vault:state').concat(since('vault:done')))}`);
        });
    return found;
  };
  const done = async () => {
    await eventually(() => since('vault:done').length > 0, 'vault:done', KDF_WAIT);
    return since('vault:done')[0];
  };
  const vaultFile = join(home, 'config', 'tessary', 'vault.bin');
  return {home, call, mark, question, done, vaultFile};
}

test(
    'a vault moves by a take code and by a give code; a wrong password or a refusal installs nothing',
    {timeout: 600000}, async () => {
      const [pa, pb] = [randomPort(), randomPort() + 1];
      const a = await instance(pa, [pb]);
      const b = await instance(pb, [pa]);
      await a.call('InitTwoFactor', PW);
      const aVault = (await a.call('TransportStart')).self_vault_id;
      assert.match(aVault, /^[0-9a-f]{32}$/);

      // B shows a take code, A scans it and gives.
      const handOver = async ({approve, password}) => {
        a.mark();
        b.mark();
        const shown = await b.call('VaultReceiveStart');
        assert.equal(shown.phase, 'listen');
        assert.equal(shown.role, 'take');
        const scanned = await a.call('VaultTakeStart', `scanned: ${shown.qr} `);
        assert.equal(scanned.role, 'give');
        const asked = await a.question('approve');
        assert.equal(asked.offer.vault_id, aVault);
        await a.call('VaultApprove', asked.token, approve);
        const typed = await b.question('password');
        assert.equal(typed.offer.vault_id, aVault);
        assert.equal(typed.offer.has_local, false);
        await b.call('VaultPassword', typed.token, password, true);
        return {a: await a.done(), b: await b.done()};
      };

      const wrong = await handOver({approve: true, password: 'not the password'});
      assert.deepEqual([wrong.b.ok, wrong.b.error], [false, 'the vault password does not fit']);
      assert.equal(wrong.a.ok, false);
      assert.ok(!existsSync(b.vaultFile), 'nothing installed');

      const refused = await handOver({approve: false, password: PW});
      assert.equal(refused.b.ok, false);
      assert.match(refused.b.error, /denied on this device$/);
      assert.deepEqual([refused.a.ok, refused.a.error], [false, 'denied on this device']);
      assert.ok(!existsSync(b.vaultFile), 'nothing installed');

      const given = await handOver({approve: true, password: PW});
      assert.deepEqual([given.a.ok, given.a.role], [true, 'give']);
      assert.deepEqual(
          [given.b.ok, given.b.role, given.b.unlocked, given.b.vault_id],
          [true, 'take', true, aVault]);
      assert.ok(existsSync(b.vaultFile));
      assert.equal((await b.call('SecretKeyStatus')).stored, true);
      // The two now hold one vault and find each other as their own devices.
      const sb = await b.call('TransportStart');
      assert.equal(sb.self_vault_id, aVault);
      const bID = sb.self_id;
      const aID = (await a.call('TransportStatus')).self_id;
      await eventually(
          async () =>
              (await a.call('TransportPeers')).some((p) => p.id === bID && p.vault_id === aVault),
          'A sees B as its own device', STEP_WAIT);
      await eventually(
          async () =>
              (await b.call('TransportPeers')).some((p) => p.id === aID && p.vault_id === aVault),
          'B sees A as its own device', STEP_WAIT);

      // The other way: A shows a give code and B, which now holds the same vault, scans it.
      a.mark();
      b.mark();
      const code = await a.call('VaultGiveStart');
      assert.deepEqual([code.phase, code.role], ['listen', 'give']);
      const taking = await b.call('VaultTakeStart', code.qr);
      assert.equal(taking.role, 'take');
      const approve = await a.question('approve');
      assert.equal(approve.offer.same_vault, true);
      await a.call('VaultApprove', approve.token, true);
      const pw = await b.question('password');
      assert.deepEqual([pw.offer.same_vault, pw.offer.has_local], [true, true]);
      await b.call('VaultPassword', pw.token, PW, true);
      const [ad, bd] = [await a.done(), await b.done()];
      assert.deepEqual([ad.ok, bd.ok, bd.unlocked], [true, true, true]);
      assert.deepEqual(await b.call('VaultStop'), {active: false, done: 0, total: 0});
    });
