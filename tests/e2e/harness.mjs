// What every browser-mode test needs: a private home for the executable, the executable started in
// browser mode with the start URL it prints, Debian's chromium, and waits for the window role and
// screens the shell switches between.
// VELMORA_BIN names the executable (default: build/asan/velmora); screenshots go to
// VELMORA_ARTIFACTS (default build/artifacts) and are never committed.
//
// Every wait waits for a state (an element, a screen, an answered call), never for a time. Its
// limit is only there to end a run that will never get there, so each one is what a quiet machine
// with an optimised build needs, times one factor: VELMORA_TEST_SLOWDOWN (default 8, for a busy
// machine running the sanitizer build, whose start alone can take half a minute there).
import {spawn} from 'node:child_process';
import {createHash} from 'node:crypto';
import {chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {join, resolve} from 'node:path';
import {after, before} from 'node:test';
import {chromium} from 'playwright-core';

export const bin = resolve(process.env.VELMORA_BIN || 'build/asan/velmora');
export const shots = resolve(process.env.VELMORA_ARTIFACTS || 'build/artifacts');

export const slowdown =
    Number(process.env.VELMORA_TEST_SLOWDOWN) > 0 ? Number(process.env.VELMORA_TEST_SLOWDOWN) : 8;
// A limit of `ms` on a quiet machine, for this one.
export const scaled = (ms) => Math.round(ms * slowdown);
// One step of a window: a screen shown, a call answered, an element drawn. Also every page's
// default limit (see launchBrowser).
export const STEP_WAIT = scaled(10000);
// Steps behind a key derivation: Argon2id at its real cost.
export const KDF_WAIT = scaled(30000);

// A port for one instance's discovery listener on 127.0.0.1; a clash only keeps that instance's
// transport from starting.
export function randomPort() { return 40000 + Math.floor(Math.random() * 20000); }

// The test network setting: the node binds 127.0.0.1, listens for announces on `port` and
// announces to the given discovery ports of other instances. Every LAN handshake may take a
// minute: both sides derive a PIN token, which the sanitizer build does many times more slowly
// than the product, and on a busy machine the two no longer fit in the real 10 s.
export function testNetwork(port, targets) {
  return JSON.stringify({
    bind: '127.0.0.1',
    discovery_port: port,
    discovery_bind: ['127.0.0.1'],
    targets: targets.map((t) => `127.0.0.1:${t}`),
    handshake_ms: 60000,
  });
}

// The test network of instances that share one discovery port, as two users of one machine do:
// each binds the loopback broadcast address and announces to it, so every sharer hears all the
// others and nothing leaves the machine.
export function sharedTestNetwork(port) {
  return JSON.stringify({
    bind: '127.0.0.1',
    discovery_port: port,
    discovery_bind: ['127.255.255.255'],
    targets: [`127.255.255.255:${port}`],
    handshake_ms: 60000,
  });
}

// A fresh, private home and the environment that keeps the executable inside it, in browser mode.
export function freshHome(prefix) {
  const home = mkdtempSync(join(tmpdir(), prefix));
  chmodSync(home, 0o700);
  return {home, env: envFor(home)};
}

export function envFor(home) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_RUNTIME_DIR: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_STATE_HOME: join(home, 'state'),
    // No session bus: the device key stays in the home's own key file, never in the user's
    // keyring.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
    // No system bus either: the machine's own fingerprint reader stays out of the tests.
    DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(home, 'no-bus')}`,
    VELMORA_SHELL: 'browser',
    ASAN_OPTIONS: 'detect_leaks=0',
    // A slow run must not meet the five-minute auto-lock between two steps of a test; the
    // auto-lock tests set their own delay.
    TESSARY_AUTOLOCK: '1h',
    // The transport an unlock starts stays on 127.0.0.1 and announces to nobody.
    VELMORA_TEST_NETWORK: testNetwork(randomPort(), []),
  };
  delete env.DISPLAY;
  return env;
}

// Starts the executable with `args`; resolves to the process and the start URL it prints. A
// process that prints none in time is stopped.
export async function startApp(env, args = []) {
  const app = spawn(bin, args, {env, stdio: ['ignore', 'pipe', 'inherit']});
  const url = await new Promise((ok, fail) => {
    let out = '';
    const timer = setTimeout(() => {
      app.kill('SIGTERM');
      fail(new Error('no start URL printed'));
    }, STEP_WAIT);
    app.stdout.on('data', (c) => {
      out += c;
      const m = /velmora: open (http:\/\/127\.0\.0\.1:\d+\/\S*)\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    });
    app.on('exit', (code) => fail(new Error(`velmora exited with ${code}`)));
  });
  return {app, url};
}

// What one test file starts: Debian's chromium once (`browser()`), and private homes and
// executables that are stopped and removed when the file's tests are done.
export function fileRun(prefix) {
  let browser;
  const homes = [];
  const apps = [];
  before(async () => {
    mkdirSync(shots, {recursive: true});
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    for (const app of apps) app.kill('SIGTERM');
    for (const home of homes) rmSync(home, {recursive: true, force: true});
  });
  return {
    browser: () => browser,
    freshHome(extra = {}) {
      const made = freshHome(prefix);
      homes.push(made.home);
      return {home: made.home, env: {...made.env, ...extra}};
    },
    async startApp(env, args = []) {
      const started = await startApp(env, args);
      apps.push(started.app);
      return started;
    },
  };
}

// A second launch in the same home: it hands its arguments to the running instance and ends;
// resolves to its exit code.
export function secondLaunch(env, args = []) {
  const second = spawn(bin, args, {env, stdio: ['ignore', 'ignore', 'inherit']});
  return new Promise((ok) => second.on('exit', (code) => ok(code)));
}

// An `xdg-open` stand-in that only notes its arguments, one per line, for an executable started
// with `env` in front of the real PATH; `seen()` reads what it was asked to open.
export function recordingOpener(home) {
  const dir = join(home, 'opener-bin');
  const log = join(home, 'opener.log');
  mkdirSync(dir, {recursive: true});
  const script = join(dir, 'xdg-open');
  writeFileSync(script, `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${log}'; done\n`);
  chmodSync(script, 0o755);
  return {
    env: {PATH: `${dir}:${process.env.PATH}`},
    seen: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []),
  };
}

// The bridge of a running instance as its page would use it: `call(method, ...args)` calls
// main.App.<method>; `events` collects every event of the main window in order, `named(n)` the data
// of those named n.
export async function bridgeOf(url) {
  const u = new URL(url);
  const token = /token=([0-9a-f]{64})/.exec(u.hash)[1];
  const call = async (method, ...args) => {
    const res = await fetch(`${u.origin}/__velmora/call`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Velmora-Token': token},
      body: JSON.stringify({method: `main.App.${method}`, args}),
    });
    const text = await res.text();
    if (res.status !== 200) throw new Error(text);
    return text ? JSON.parse(text) : null;
  };
  const events = [];
  const stream = await fetch(
      `${u.origin}/__velmora/events?window=main`, {headers: {'X-Velmora-Token': token}});
  (async () => {
    const dec = new TextDecoder();
    let buf = '';
    for await (const chunk of stream.body) {
      buf += dec.decode(chunk, {stream: true});
      let i;
      while ((i = buf.indexOf('\n\n')) >= 0) {
        const frame = buf.slice(0, i);
        buf = buf.slice(i + 2);
        const name = /^event: (.*)$/m.exec(frame)?.[1];
        const data = /^data: (.*)$/m.exec(frame)?.[1];
        if (name) events.push({name, data: data ? JSON.parse(data) : null});
      }
    }
  })().catch(() => {});
  const named = (n) => events.filter((e) => e.name === n).map((e) => e.data);
  return {call, events, named};
}

// Resolves once `check()` is true; fails after `timeout` ms.
// A port free on 127.0.0.1 a moment ago, for a program that must be told its port before it starts.
export function freePort() {
  return new Promise((ok, fail) => {
    const srv = createServer();
    srv.once('error', fail);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => ok(port));
    });
  });
}

export async function eventually(check, what, timeout = STEP_WAIT) {
  const until = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Tracks the page's requests in flight (bridge calls, scripts, anything but the event stream that
// stays open), for `requestsSettled`. A set, not a count: a request already under way when tracking
// starts ends without ever having been seen, and must not leave the tally below zero.
export function countRequests(page) {
  page.requestsInFlight = new Set();
  page.on('request', (r) => {
    if (!r.url().includes('/__velmora/events')) page.requestsInFlight.add(r);
  });
  const done = (r) => page.requestsInFlight.delete(r);
  page.on('requestfinished', done);
  page.on('requestfailed', done);
}

// For a check that something did not happen: resolves once what the last input or load started
// has run its course: no request in flight at two turns of the page's task queue in a row, so
// every answer has come back and its handlers have run. Needs `countRequests` first.
export async function requestsSettled(page, timeout = STEP_WAIT) {
  if (page.requestsInFlight === undefined) throw new Error('requestsSettled needs countRequests');
  const end = Date.now() + timeout;
  for (let quiet = 0; quiet < 2;) {
    if (Date.now() > end) {
      const open = [...page.requestsInFlight].map((r) => r.url()).join(', ');
      throw new Error(`the page's requests never settled (still open: ${open})`);
    }
    await page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
    quiet = page.requestsInFlight.size === 0 ? quiet + 1 : 0;
  }
}

// Debian's chromium; every context it opens (also through newPage) waits STEP_WAIT by default.
export async function launchBrowser(extraArgs = []) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--headless=new', ...extraArgs],
    timeout: STEP_WAIT,
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...options) => {
    const context = await newContext(...options);
    context.setDefaultTimeout(STEP_WAIT);
    return context;
  };
  return browser;
}

// A stand-in camera: Chromium plays `path` (a YUV4MPEG2 file) as the only camera and grants
// access without asking.
export function fakeCameraArgs(path) {
  return [
    '--use-fake-device-for-media-stream',
    '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-video-capture=${path}`,
  ];
}

// Writes a grey picture (`luma`: width*height bytes, 0 black to 255 white) centred on a white
// frame of frameWidth x frameHeight, as a few identical YUV 4:2:0 frames.
export function writeFakeCamera(path, {width, height, luma}, frameWidth = 640, frameHeight = 480) {
  const y = Buffer.alloc(frameWidth * frameHeight, 255);
  const left = Math.max(0, Math.floor((frameWidth - width) / 2));
  const top = Math.max(0, Math.floor((frameHeight - height) / 2));
  for (let r = 0; r < Math.min(height, frameHeight); r++) {
    for (let c = 0; c < Math.min(width, frameWidth); c++)
      y[(top + r) * frameWidth + left + c] = luma[r * width + c];
  }
  const chroma = Buffer.alloc((frameWidth / 2) * (frameHeight / 2) * 2, 128);
  const frame = Buffer.concat([Buffer.from('FRAME\n'), y, chroma]);
  const header = Buffer.from(`YUV4MPEG2 W${frameWidth} H${frameHeight} F10:1 Ip A1:1 C420jpeg\n`);
  writeFileSync(path, Buffer.concat([header, frame, frame, frame]));
}

// The page has followed the shell to the window `view` and its runtime agrees.
export async function waitView(page, view, timeout = STEP_WAIT) {
  await page.waitForURL((u) => u.search === `?view=${view}`, {timeout});
  await page.waitForFunction((v) => window.velmora && window.velmora.window === v, view, {timeout});
}

export async function waitScreen(page, id, timeout = STEP_WAIT) {
  await page.waitForFunction((want) => {
    const s = document.getElementById(want);
    return s && !s.hidden;
  }, id, {timeout});
}

// A page whose context may read and write the browser's clipboard, in the given language, with the
// one-time biometric offer already answered.
export async function clipboardPage(browser, lang = 'en', viewport = {
  width: 900,
  height: 640
}) {
  const context = await browser.newContext(
      {viewport, reducedMotion: 'reduce', permissions: ['clipboard-read', 'clipboard-write']});
  await context.addInitScript((l) => {
    if (!localStorage.getItem('tessary.lang')) localStorage.setItem('tessary.lang', l);
    localStorage.setItem('bio_offer_done', '1');
  }, lang);
  return context.newPage();
}

export const readClipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

// The main window of instance `x` ({url, call}) in a context of its own, in `lang`, with motion
// reduced and the one-time biometric offer answered; `sendMode` picks the transfer screen's send
// gesture. Errors the page throws collect in `page.problems`.
export async function mainWindowPage(browser, x, lang, {
  viewport = {
    width: 1280,
    height: 800
  },
  sendMode,
  contextOptions = {}
} = {}) {
  await x.call('EnterMain');
  const context = await browser.newContext({viewport, reducedMotion: 'reduce', ...contextOptions});
  await context.addInitScript(([l, m]) => {
    localStorage.setItem('tessary.lang', l);
    localStorage.setItem('bio_offer_done', '1');
    if (m) localStorage.setItem('tessary.sendMode', m);
  }, [lang, sendMode ?? '']);
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(String(err)));
  await page.goto(x.url);
  await waitView(page, 'main');
  await waitScreen(page, 'screen-list');
  return page;
}

// The vault folder of a private home, made as the application makes it.
export function vaultDirOf(home) {
  const d = join(home, 'config', 'tessary');
  mkdirSync(d, {recursive: true, mode: 0o700});
  return d;
}

// SHA-256 of a file's bytes, in hex.
export const sha256File = (p) => createHash('sha256').update(readFileSync(p)).digest('hex');

// Creates a vault through the create screen as a user does (keyboard only: the create screen's
// first field has the focus) and follows the shell to the main window's list.
export async function createVault(page, startUrl, password) {
  await page.goto(startUrl);
  await waitView(page, 'auth');
  await waitScreen(page, 'screen-init');
  await page.waitForFunction(() => document.activeElement?.id === 'init-password');
  await page.keyboard.type(password);
  await page.keyboard.press('Tab');
  await page.keyboard.type(password);
  await page.keyboard.press('Enter');
  await waitScreen(page, 'screen-init-recovery', KDF_WAIT);
  await page.click('#init-recovery-next');
  await waitView(page, 'main');
  await waitScreen(page, 'screen-list');
}

export async function unlock(page, password) {
  await waitView(page, 'auth');
  await waitScreen(page, 'screen-unlock');
  await page.fill('#unlock-password', password);
  await page.click('#unlock-submit');
  await waitView(page, 'main', KDF_WAIT);
  await waitScreen(page, 'screen-list');
}

// Adds a login through the Add menu and the form (rows: address, user name, password, TOTP);
// ends on the new record's detail screen.
export async function addLogin(page, {title, username = '', password = '', totp = ''}) {
  await page.click('#add-btn');
  await page.click('#add-menu [data-kind="login"]');
  await waitScreen(page, 'screen-edit');
  await page.waitForFunction(
      () => document.querySelectorAll('#edit-fields .field-row').length >= 4);
  const row = (i) => page.locator('#edit-fields .field-row').nth(i).locator('.fr-value');
  await page.fill('#edit-title', title);
  if (username) await row(1).fill(username);
  if (password) await row(2).fill(password);
  if (totp) await row(3).fill(totp);
  await page.click('#edit-save');
  await waitScreen(page, 'screen-detail');
}
