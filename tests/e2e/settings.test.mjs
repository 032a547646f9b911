// Settings, the command palette and the clipboard overlay end to end in browser mode: the real
// executable with a fresh config folder and Debian's chromium. Screenshots go to VELMORA_ARTIFACTS
// (default build/artifacts) and are never committed. VELMORA_BIN names the executable (default:
// build/asan/velmora).
//
// The page reaches the executable through a small loopback relay of this test. Two reasons:
//   - the product's native windows keep one origin ("velmora://app") across launches, which is what
//     makes the stored preferences survive a restart, while browser mode takes a new port at every
//     launch; the relay keeps one origin in front of both launches, as the native shell does;
//   - browser mode has no global hotkeys, so the relay delivers "palette:open" and
//   "cliphist:toggle"
//     into the window's event stream in the shell's own wire form, where the hotkeys would put
//     them.
import assert from 'node:assert/strict';
import {mkdirSync, rmSync} from 'node:fs';
import http from 'node:http';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import * as harness from './harness.mjs';
import {envFor, freshHome, launchBrowser, shots, startApp, STEP_WAIT} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const zh = (key) => {
  i18n.setLang('zh');
  const text = t(key);
  i18n.setLang('en');
  return text;
};

const PASSWORD = 'correct horse battery';
let app, home, browser, page, relay;

// ---- The relay ----

function startRelay() {
  const r = {target: 0, streams: new Set(), port: 0};
  r.server = http.createServer((req, res) => {
    const target = r.target;
    const headers = {...req.headers, host: `127.0.0.1:${target}`};
    if (headers.origin) headers.origin = `http://127.0.0.1:${target}`;
    const up = http.request(
        {host: '127.0.0.1', port: target, method: req.method, path: req.url, headers}, (ur) => {
          res.writeHead(ur.statusCode, ur.headers);
          if (!req.url.startsWith('/__velmora/events') || ur.statusCode !== 200) {
            ur.pipe(res);
            return;
          }
          // Whole frames only, so a delivered event never lands inside one of the shell's.
          const stream = {url: req.url, res, buf: '', at: Date.now()};
          r.streams.add(stream);
          ur.setEncoding('utf8');
          ur.on('data', (chunk) => {
            stream.buf += chunk;
            let i;
            while ((i = stream.buf.indexOf('\n\n')) >= 0) {
              res.write(stream.buf.slice(0, i + 2));
              stream.buf = stream.buf.slice(i + 2);
            }
          });
          const end = () => {
            r.streams.delete(stream);
            res.end();
          };
          ur.on('end', end);
          ur.on('error', end);
          res.on('close', () => {
            r.streams.delete(stream);
            ur.destroy();
          });
        });
    up.on('error', () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    req.pipe(up);
  });
  r.emit = (name) => {
    for (const s of r.streams)
      if (s.url.includes('window=main')) s.res.write(`event: ${name}\ndata: null\n\n`);
  };
  return new Promise((ok) => r.server.listen(0, '127.0.0.1', () => {
    r.port = r.server.address().port;
    ok(r);
  }));
}

// ---- The executable ----

async function launch() {
  let url;
  ({app, url} = await startApp(envFor(home)));
  const u = new URL(url);
  relay.target = Number(u.port);
  await page.goto('about:blank');
  await page.goto(`http://127.0.0.1:${relay.port}${u.pathname}${u.search}${u.hash}`);
}

async function quit() {
  const done = new Promise((ok) => app.once('exit', ok));
  app.kill('SIGTERM');
  await done;
  app = null;
}

before(async () => {
  mkdirSync(shots, {recursive: true});
  ({home} = freshHome('velmora-settings-'));
  relay = await startRelay();
  browser = await launchBrowser();
  page = await browser.newPage({viewport: {width: 900, height: 640}, reducedMotion: 'reduce'});
  await page.addInitScript(() => {
    if (!localStorage.getItem('tessary.lang')) localStorage.setItem('tessary.lang', 'en');
    // The one-time Windows Hello offer is the sign-in tests' business.
    localStorage.setItem('bio_offer_done', '1');
  });
  await launch();
});

after(async () => {
  if (browser) await browser.close();
  if (app) app.kill('SIGTERM');
  if (relay) relay.server.close();
  rmSync(home, {recursive: true, force: true});
});

// ---- Helpers ----

const waitView = (view) => harness.waitView(page, view, STEP_WAIT);
const waitScreen = (id) => harness.waitScreen(page, id, STEP_WAIT);

// The main window has booted (its handlers are bound before its first screen shows) and its event
// stream, opened at or after `since`, is live, so a delivered event reaches it.
async function waitMain(since = 0) {
  await harness.waitView(page, 'main', harness.KDF_WAIT);
  await waitScreen('screen-list');
  await harness.eventually(
      () => [...relay.streams].some((s) => s.url.includes('window=main') && s.at >= since),
      'the main window listening for events');
}

const call = (method, ...args) =>
    page.evaluate(([m, a]) => window.velmora.call('main.App.' + m, ...a), [method, args]);
const text = (sel) => page.locator(sel).textContent();
const rowLabels = () => page.locator('#palette-body .palette-row-label').allTextContents();

async function toastSays(want) {
  await page.waitForFunction((w) => document.getElementById('toast').textContent === w, want);
}

async function openSettings() {
  // The top bar's door where the screen has the top bar; elsewhere (a record's detail) the door
  // the other screens use.
  if (await page.locator('#settings-btn').isVisible())
    await page.click('#settings-btn');
  else
    await page.evaluate(
        () => import('/screens/settings/settings.js').then((m) => m.openSettings()));
  await page.waitForSelector('#settings-modal', {state: 'visible'});
}

// What a user sees of the window behind settings: the screen shown, the top bar, the background
// scene, the open tool windows and what they hold.
function behindSettings() {
  return page.evaluate(() => {
    const shown = (id) => {
      const el = document.getElementById(id);
      return !!el && !el.hidden && el.getClientRects().length > 0;
    };
    const topbar = document.querySelector('#module-shell .topbar');
    return {
      screens: [...document.querySelectorAll('.screen')].filter((s) => !s.hidden).map((s) => s.id),
      topbar: !!topbar && topbar.getClientRects().length > 0,
      scene: document.getElementById('ambient')?.getAttribute('data-on'),
      search: document.getElementById('search-input').value,
      detailTitle: document.getElementById('detail-title').textContent,
      gen: shown('gen-modal'),
      genOutput: document.getElementById('gen-output').textContent,
      totp: shown('totp-modal'),
    };
  });
}

async function unlockFromAuth() {
  await waitView('auth');
  await waitScreen('screen-unlock');
  await page.fill('#unlock-password', PASSWORD);
  const since = Date.now();
  await page.click('#unlock-submit');
  await waitMain(since);
}

// ---- Tests ----

test('a new vault opens the main window', async () => {
  await waitView('auth');
  await waitScreen('screen-init');
  await call('InitTwoFactor', PASSWORD);
  const since = Date.now();
  // EnterMain moves this very page to the main window, so its answer may not outlive the page: the
  // window's arrival is what counts.
  await page.evaluate(() => {
    window.velmora.call('main.App.EnterMain');
  });
  await waitMain(since);
});

test('the palette opens from its event, copies a password as a secret and locks', async () => {
  const fields = (user, pass) =>
      [{key: 'username', label: '', field_type: 'text', value: user, sensitive: false},
       {key: 'password', label: '', field_type: 'password', value: pass, sensitive: true},
  ];
  const mail = await call('AddItem', 'login', 'Mailbox', fields('ann', 'pw-mailbox-1'));
  await call('AddItem', 'login', 'Bank', fields('bob', 'pw-bank-2'));
  await call('SetFavorite', typeof mail === 'string' ? mail : mail.id, true);
  const since = Date.now();
  await page.reload();
  await waitMain(since);

  relay.emit('palette:open');
  await page.waitForSelector('#palette-overlay', {state: 'visible'});
  assert.equal(await page.evaluate(() => document.activeElement.id), 'palette-input');
  // No query: the favourites and the four actions.
  await page.waitForFunction(
      () => document.querySelectorAll('#palette-body .palette-row').length === 5);
  assert.deepEqual(await rowLabels(), [
    'Mailbox', ...['new_entry', 'generator', 'import', 'lock'].map((a) => t('palette.actions.' + a))
  ]);

  await page.fill('#palette-input', 'bank');
  await page.waitForFunction(
      () => document.querySelector('#palette-body .palette-row-label')?.textContent === 'Bank');
  assert.deepEqual(
      (await rowLabels()).slice(0, 3),
      ['Bank', t('palette.actions.copy_login'), t('palette.actions.copy_password')]);
  await page.screenshot({path: join(shots, 'palette.png')});
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await toastSays(t('palette.copy_password_done'));
  assert.equal(await page.isVisible('#palette-overlay'), true);
  // The secret path keeps the password out of the clipboard history.
  const hist = await call('ClipHistory');
  assert.equal(hist.some((e) => e.text.includes('pw-bank-2')), false);

  // A query keeps only the actions it names: none holds "bank".
  assert.equal((await rowLabels()).includes(t('palette.actions.lock')), false);
  // Cleared, the four actions are back; up from the first row wraps to the last action.
  await page.fill('#palette-input', '');
  await page.waitForFunction(
      () => document.querySelectorAll('#palette-body .palette-row').length === 5);
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  await unlockFromAuth();
});

test('the clipboard overlay toggles from its event and lists the history', async () => {
  await call('ClipCopy', 'first entry');
  await call('ClipCopy', 'second\n\n   entry');
  await call('ClipCopy', 'z'.repeat(500));
  relay.emit('cliphist:toggle');
  await page.waitForSelector('#cliphist-overlay', {state: 'visible'});
  await page.waitForFunction(
      () => document.querySelectorAll('#cliphist-body .cliphist-row').length === 3);
  assert.deepEqual(
      await page.locator('#cliphist-body .cliphist-text').allTextContents(),
      ['z'.repeat(119) + '…', 'second entry', 'first entry']);
  assert.equal(await page.isVisible('#cliphist-quick'), true);
  // The peer line starts by looking for devices; it settles once the search has answered.
  await page.waitForFunction(
      (want) => document.querySelector('#cliphist-quick-peer')?.textContent === want,
      t('cliphist.need_own'), {timeout: STEP_WAIT});
  await page.screenshot({path: join(shots, 'clipboard-overlay.png')});

  // Toggled again it closes, and no clipboard text stays in the page.
  relay.emit('cliphist:toggle');
  await page.waitForSelector('#cliphist-overlay', {state: 'hidden'});
  assert.equal((await page.content()).includes('first entry'), false);

  relay.emit('cliphist:toggle');
  await page.waitForFunction(
      () => document.querySelectorAll('#cliphist-body .cliphist-row').length === 3);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await toastSays(t('cliphist.copied'));
  assert.equal(await page.isVisible('#cliphist-overlay'), false);
});

test('settings open over the current screen and close back to exactly it', async () => {
  // Over the vault list with a search typed: the cross closes.
  await page.fill('#search-input', 'Ban');
  await page.waitForFunction(() => document.querySelectorAll('#item-list .item-card').length === 1);
  const list = await behindSettings();
  assert.deepEqual(list.screens, ['screen-list']);
  assert.equal(list.topbar, true);
  await openSettings();
  assert.deepEqual(await behindSettings(), list);
  await page.screenshot({path: join(shots, 'settings-over-list.png')});
  await page.click('#settings-close');
  await page.waitForSelector('#settings-modal', {state: 'hidden'});
  assert.deepEqual(await behindSettings(), list);
  assert.equal(await page.locator('#item-list .item-card').count(), 1);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'settings-btn');

  // Over a record's detail: Escape closes.
  await page.click('#item-list .item-card .item-title');
  await waitScreen('screen-detail');
  await page.waitForFunction(() => document.getElementById('detail-title').textContent === 'Bank');
  const detail = await behindSettings();
  await openSettings();
  assert.deepEqual(await behindSettings(), detail);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#settings-modal', {state: 'hidden'});
  assert.deepEqual(await behindSettings(), detail);
  assert.deepEqual(detail.screens, ['screen-detail']);

  // Over the generator with a password generated: the generator is still there, password and all.
  await page.click('#detail-back');
  await waitScreen('screen-list');
  await page.fill('#search-input', '');
  await page.click('#rail-gen');
  await page.waitForSelector('#gen-modal', {state: 'visible'});
  await page.click('#gen-run');
  await page.waitForFunction(() => document.getElementById('gen-output').textContent !== '');
  const gen = await behindSettings();
  assert.equal(gen.gen, true);
  // The generator's backdrop covers the top bar; its settings button is reached from the keyboard.
  await page.locator('#settings-btn').press('Enter');
  await page.waitForSelector('#settings-modal', {state: 'visible'});
  assert.deepEqual(await behindSettings(), gen);
  await page.screenshot({path: join(shots, 'settings-over-generator.png')});
  await page.keyboard.press('Escape');
  await page.waitForSelector('#settings-modal', {state: 'hidden'});
  assert.deepEqual(await behindSettings(), gen);
  // The next Escape belongs to the generator.
  await page.keyboard.press('Escape');
  await page.waitForSelector('#gen-modal', {state: 'hidden'});
});

test('settings apply at once and survive a restart of the application', async () => {
  await openSettings();
  // The version arrives from the back end after the screen shows.
  await page.waitForFunction(
      () => document.getElementById('settings-app-version').textContent !== '—', null,
      {timeout: STEP_WAIT});
  assert.equal(await text('#settings-app-version') !== '—', true);
  // Linux has no Windows Hello verifier: the row stays hidden.
  assert.equal(await page.isVisible('#settings-bio-row'), false);
  await page.waitForFunction(() => !document.getElementById('toast').classList.contains('show'));
  await page.screenshot({path: join(shots, 'settings.png')});

  await page.click('#settings-autoclear');
  await page.click('#settings-density');
  await page.click('#settings-animation');
  await page.selectOption('#settings-theme', 'light');
  await page.check('input[name="settings-palette"][value="hearth"]', {force: true});
  await page.selectOption('#settings-send-mode', 'button');
  const applied = () =>
      page.evaluate(() => ({
                      palette: document.documentElement.getAttribute('data-palette'),
                      theme: document.documentElement.getAttribute('data-theme'),
                      animation: document.documentElement.getAttribute('data-animation'),
                    }));
  assert.deepEqual(await applied(), {palette: 'hearth', theme: 'light', animation: 'off'});
  assert.equal(await page.getAttribute('body', 'data-density'), 'compact');
  await page.screenshot({path: join(shots, 'settings-hearth-light.png')});
  // The language is the window's own chip, over settings as everywhere: English, then Chinese.
  await page.click('#lang-switch');
  assert.equal(await text('#settings-title'), zh('settings.title'));

  await page.keyboard.press('Escape');
  await page.waitForSelector('#settings-modal', {state: 'hidden'});

  await quit();
  await launch();
  await waitView('auth');
  // The sign-in window already wears the stored look and speaks the stored language.
  assert.deepEqual(await applied(), {palette: 'hearth', theme: 'light', animation: 'off'});
  assert.equal(await page.getAttribute('html', 'lang'), 'zh');
  await unlockFromAuth();
  await openSettings();
  assert.equal(await text('#settings-title'), zh('settings.title'));
  // Chinese, Russian, English again for the rest.
  await page.click('#lang-switch');
  await page.click('#lang-switch');
  assert.equal(await text('#settings-title'), t('settings.title'));
  assert.equal(await page.isChecked('#settings-autoclear'), false);
  assert.equal(await page.isChecked('#settings-density'), true);
  assert.equal(await page.isChecked('#settings-animation'), false);
  assert.equal(await page.inputValue('#settings-theme'), 'light');
  assert.equal(await page.inputValue('#settings-send-mode'), 'button');
  assert.equal(await page.isChecked('input[name="settings-palette"][value="hearth"]'), true);
  assert.equal(await page.getAttribute('body', 'data-density'), 'compact');
});

test('the new-vault confirmation wants the control word and erases the vault', async () => {
  await page.click('#settings-new-vault');
  await page.waitForSelector('#newvault-modal', {state: 'visible'});
  assert.equal(await page.isDisabled('#newvault-submit'), true);
  await page.fill('#newvault-word', 'удалить');
  assert.equal(await page.isDisabled('#newvault-submit'), true);
  await page.fill('#newvault-word', '  delete ');
  assert.equal(await page.isDisabled('#newvault-submit'), false);
  await page.screenshot({path: join(shots, 'settings-new-vault.png')});
  await page.click('#newvault-submit');
  await waitView('auth');
  await waitScreen('screen-init');
  assert.equal(await call('Exists'), false);
});
