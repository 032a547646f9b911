// Module mode through the real executable: the control file it writes, the memory API behind the
// token, the vault unlocked through the window, a second launch that moves the channel, and the
// file removed when the process is told to end.
import assert from 'node:assert/strict';
import {existsSync, readFileSync, statSync} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';

import {createVault, eventually, fileRun, secondLaunch, waitView} from './harness.mjs';

const run = fileRun('velmora-module-');

function readControl(path) { return JSON.parse(readFileSync(path, 'utf8')); }

async function api(ctl, path, body) {
  const res = await fetch(`http://127.0.0.1:${ctl.port}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: {Authorization: `Bearer ${ctl.token}`, 'Content-Type': 'application/json'},
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return {status: res.status, body: await res.json()};
}

async function refused(ctl) {
  try {
    await fetch(
        `http://127.0.0.1:${ctl.port}/v1/memory/healthz`,
        {headers: {Authorization: `Bearer ${ctl.token}`}});
    return false;
  } catch {
    return true;
  }
}

test('the memory channel of a module-mode launch', async () => {
  const {home, env} = run.freshHome();
  const first = join(home, 'bridge', 'ctl.json');
  const {app, url} = await run.startApp(env, ['--module', '--control-file', first]);
  await eventually(() => existsSync(first), 'the control file');
  const ctl = readControl(first);
  assert.deepEqual(Object.keys(ctl), ['port', 'token', 'pid']);
  assert.equal(ctl.pid, app.pid);
  assert.match(ctl.token, /^[0-9a-f]{64}$/);
  assert.equal(statSync(first).mode & 0o777, 0o600);

  // No vault yet: locked on every route.
  assert.equal((await api(ctl, '/v1/memory/healthz')).status, 423);
  const early = await api(ctl, '/v1/memory/remember', {type: 'fact', title: 't', content: 'c'});
  assert.equal(early.status, 423);
  assert.equal(early.body.error.message, 'vault is locked');

  // The user creates the vault in the window; the channel serves it from then on, and the banner
  // says the channel is open.
  const page = await run.browser().newPage();
  await createVault(page, url, 'module e2e password');
  await page.waitForSelector('#module-banner', {state: 'visible'});
  const added = await api(
      ctl, '/v1/memory/remember', {type: ' Fact ', title: 'Tea', content: 'green, no sugar'});
  assert.equal(added.status, 201);
  assert.match(added.body.id, /^[0-9a-f]{32}$/);
  const found = await api(ctl, '/v1/memory/search', {query: 'tea'});
  assert.equal(found.status, 200);
  assert.deepEqual(
      found.body.data,
      [{id: added.body.id, type: 'fact', title: 'Tea', content: 'green, no sugar'}]);

  // A second launch with another control file moves the channel into this process.
  const second = join(home, 'bridge2', 'ctl.json');
  assert.equal(await secondLaunch(env, ['--module', '--control-file', second]), 0);
  await eventually(() => existsSync(second) && !existsSync(first), 'the moved control file');
  const moved = readControl(second);
  assert.equal(moved.pid, app.pid);
  assert.notEqual(moved.token, ctl.token);
  assert.equal((await api(moved, '/v1/memory/healthz')).status, 200);
  if (moved.port !== ctl.port) assert.ok(await refused(ctl));
  await waitView(page, 'main');

  const ended = new Promise((ok) => app.on('exit', ok));
  app.kill('SIGTERM');
  await ended;
  assert.equal(existsSync(second), false);
});
