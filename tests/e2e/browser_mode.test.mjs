// Browser mode end to end: the real executable serves the embedded front end on 127.0.0.1, and
// Debian's chromium (driven by playwright-core) calls the bridge and follows events it pushes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import http from 'node:http';

import { freshHome, launchBrowser, startApp, STEP_WAIT } from './harness.mjs';

let app, home, startUrl, origin, token, browser;

function request(path, { method = 'GET', headers = {}, body } = {}) {
  const u = new URL(origin);
  // Declared, as a browser declares it: the bridge refuses a body of unknown length.
  if (body) headers = { 'Content-Length': Buffer.byteLength(body), ...headers };
  return new Promise((ok, fail) => {
    const req = http.request(
      { host: '127.0.0.1', port: u.port, path, method, headers, setHost: !('Host' in headers) },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (c) => { text += c; });
        res.on('end', () => ok({ status: res.statusCode, headers: res.headers, text }));
      });
    req.on('error', fail);
    if (body) req.write(body);
    req.end();
  });
}

async function windowState() {
  const res = await request('/__velmora/runtime.js');
  const m = /window\.__velmoraConfig = (.*);\n/.exec(res.text);
  return JSON.parse(m[1]).windows.map((w) => `${w.name}:${w.visible}`).join(' ');
}

before(async () => {
  let env;
  ({ home, env } = freshHome('velmora-e2e-'));
  ({ app, url: startUrl } = await startApp(env));
  const u = new URL(startUrl);
  origin = u.origin;
  token = /token=([0-9a-f]{64})/.exec(u.hash)[1];
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (app) app.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
});

test('refused calls change nothing', async () => {
  const call = JSON.stringify({ method: 'main.App.EnterMain', args: [] });
  const host = new URL(origin).host;
  const cases = [
    ['no token', { Origin: origin }],
    ['wrong token', { 'X-Velmora-Token': token.replace(/^./, (c) => (c === 'a' ? 'b' : 'a')) }],
    ['wrong host', { 'X-Velmora-Token': token, Host: 'velmora.example' }],
    ['localhost host', { 'X-Velmora-Token': token, Host: host.replace('127.0.0.1', 'localhost') }],
    ['other origin', { 'X-Velmora-Token': token, Origin: 'http://evil.example' }],
  ];
  for (const [what, headers] of cases) {
    const res = await request('/__velmora/call', { method: 'POST', body: call,
      headers: { 'Content-Type': 'application/json', ...headers } });
    assert.equal(res.status, 403, what);
    assert.equal(res.text, 'forbidden', what);
  }
  assert.equal(await windowState(), 'auth:true main:false');
});

test('bridge replies go out uncompressed even to a client that accepts brotli', async () => {
  const res = await request('/__velmora/call', { method: 'POST',
    body: JSON.stringify({ method: 'main.App.AppVersion', args: [] }),
    headers: { 'Content-Type': 'application/json', 'X-Velmora-Token': token,
               'Accept-Encoding': 'br, gzip' } });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-encoding'], undefined);
  assert.equal(JSON.parse(res.text), '1.4.8');
});

test('a page from another origin cannot call the bridge', async () => {
  const page = await browser.newPage();
  const other = http.createServer((_, res) => res.end('<p>other</p>'));
  await new Promise((ok) => other.listen(0, '127.0.0.1', ok));
  try {
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const outcome = await page.evaluate(async ([url, tok]) => {
      try {
        const r = await fetch(url + '/__velmora/call', {
          method: 'POST', headers: { 'X-Velmora-Token': tok, 'Content-Type': 'application/json' },
          body: JSON.stringify({ method: 'main.App.EnterMain', args: [] }) });
        return `status ${r.status}`;
      } catch (e) { return 'blocked'; }
    }, [origin, token]);
    assert.equal(outcome, 'blocked');
    assert.equal(await windowState(), 'auth:true main:false');
  } finally {
    await page.close();
    other.close();
  }
});

test('the page calls the bridge and follows the events it pushes', async () => {
  const page = await browser.newPage();
  await page.goto(startUrl);
  await page.waitForFunction(() => window.velmora && window.velmora.window === 'auth');
  // The token leaves the address bar once the runtime has taken it.
  assert.equal(new URL(page.url()).hash, '');
  assert.equal(await page.evaluate(() => window.velmora.call('main.App.AppVersion')), '1.4.8');
  const err = await page.evaluate(() =>
    window.velmora.call('main.App.NoSuchMethod').then(() => 'resolved', (e) => e.message));
  assert.equal(err, 'unknown method "main.App.NoSuchMethod"');

  // Switching windows is announced as an event; the page follows it to the main window, and
  // keeps its token for the calls it makes there.
  // The page may move on before the call's own answer arrives, so the call is not awaited.
  await page.evaluate(() => { window.velmora.call('main.App.EnterMain'); });
  await page.waitForURL((u) => u.search === '?view=main', { timeout: STEP_WAIT });
  await page.waitForFunction(() => window.velmora && window.velmora.window === 'main');
  assert.equal(await page.evaluate(() => window.velmora.call('main.App.AppVersion')), '1.4.8');
  assert.equal(await windowState(), 'auth:false main:true');

  await page.evaluate(() => { window.velmora.call('main.App.EnterAuth'); });
  await page.waitForURL((u) => u.search === '?view=auth', { timeout: STEP_WAIT });
  await page.close();
});

test('a vault is created, locked and unlocked over the bridge', async () => {
  const page = await browser.newPage();
  await page.goto(startUrl);
  await page.waitForFunction(() => window.velmora && window.velmora.window === 'auth');
  const r = await page.evaluate(async () => {
    const c = (m, ...a) => window.velmora.call('main.App.' + m, ...a);
    const fail = (p) => p.then(() => 'succeeded', (e) => e.message);
    const out = { existsBefore: await c('Exists') };
    const made = await c('InitTwoFactor', 'correct horse battery');
    out.keyLen = made.secret_key.length;
    out.stored = made.secret_key_stored;
    await c('AddItem', 'login', 'Mail',
      [{ key: 'password', label: 'Password', field_type: 'password', value: 'pw', sensitive: true }]);
    await c('Lock');
    out.locked = await fail(c('List'));
    out.wrong = await fail(c('Unlock', 'nope'));
    await c('Unlock', 'correct horse battery');
    out.titles = (await c('List')).map((i) => i.title);
    out.status = await c('SecretKeyStatus');
    return out;
  });
  assert.deepEqual(r, {
    existsBefore: false, keyLen: 55, stored: true, locked: 'vault is locked',
    wrong: 'wrong password or secret key', titles: ['Mail'],
    status: { version: 3, stored: true, needs_migration: false },
  });
  await page.close();
});
