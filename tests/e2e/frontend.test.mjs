// The front end's shared pieces end to end in browser mode: the real executable with a fresh config
// folder and Debian's chromium. Both windows boot from the role in their query, the language switch
// redraws and persists, stored palette and theme are in force in the very first frame, and a call
// that finds the vault session gone brings the window back to sign-in. Screenshots of the sign-in
// window in each palette and theme go to VELMORA_ARTIFACTS (default build/artifacts).
// VELMORA_BIN names the executable (default: build/asan/velmora).
import assert from 'node:assert/strict';
import {mkdirSync, rmSync} from 'node:fs';
import http from 'node:http';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import {freshHome, KDF_WAIT, launchBrowser, shots, startApp, waitScreen, waitView} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');

const PASSWORD = 'correct horse battery';
const AUTH_SIZE = {
  width: 380,
  height: 660
};
let app, home, startUrl, origin, token, browser;

before(async () => {
  mkdirSync(shots, {recursive: true});
  let env;
  ({home, env} = freshHome('velmora-fe-'));
  ({app, url: startUrl} = await startApp(env));
  origin = new URL(startUrl).origin;
  token = /token=([0-9a-f]{64})/.exec(new URL(startUrl).hash)[1];
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (app) app.kill('SIGTERM');
  rmSync(home, {recursive: true, force: true});
});

// A bridge call from outside any page, as another window of the application would make it.
function bridge(method, ...args) {
  const port = new URL(origin).port;
  const body = JSON.stringify({method: `main.App.${method}`, args});
  return new Promise((ok, fail) => {
    const req = http.request(
        {
          host: '127.0.0.1',
          port,
          path: '/__velmora/call',
          method: 'POST',
          headers: {'Content-Type': 'application/json', 'X-Velmora-Token': token},
        },
        (res) => {
          let text = '';
          res.setEncoding('utf8');
          res.on('data', (c) => {
            text += c;
          });
          res.on('end', () => (res.statusCode === 200 ? ok(text) : fail(new Error(text))));
        });
    req.on('error', fail);
    req.end(body);
  });
}

// A page that records uncaught script errors; every test ends by asserting there were none.
async function openPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  return page;
}

const visibleScreens = (page) => page.evaluate(
    () => [...document.querySelectorAll('.screen')].filter((s) => !s.hidden).map((s) => s.id));

function tr(lang, key) {
  i18n.setLang(lang);
  return i18n.t(key);
}

let mainPage;

test('both windows boot from the role in their query', async () => {
  const context = await browser.newContext({viewport: AUTH_SIZE, reducedMotion: 'reduce'});
  const page = await openPage(context);
  await page.goto(startUrl);
  await waitView(page, 'auth');
  await waitScreen(page, 'screen-init');
  const auth = await page.evaluate(
      () => ({
        view: document.body.dataset.view,
        platform: document.body.dataset.platform,
        drop: document.body.hasAttribute('data-file-drop-target'),
        lang: document.documentElement.lang,
        title: document.title,
        label: document.getElementById('lang-switch').textContent,
        // The window buttons ride in the visible card.
        controlsIn: document.getElementById('win-controls').closest('.screen')?.id,
      }));
  // Nothing stored: Russian.
  assert.deepEqual(auth, {
    view: 'auth',
    platform: 'desktop',
    drop: true,
    lang: 'ru',
    title: tr('ru', 'app.name'),
    label: 'RU',
    controlsIn: 'screen-init',
  });
  assert.deepEqual(await visibleScreens(page), ['screen-init']);

  // A new vault opens the main window; the page follows the shell there. The one-time Windows
  // Hello offer is taken as answered, so its dialog stays out of the way.
  await page.evaluate(async (pw) => {
    localStorage.setItem('bio_offer_done', '1');
    await window.velmora.call('main.App.InitTwoFactor', pw);
    window.velmora.call('main.App.EnterMain');
  }, PASSWORD);
  await waitView(page, 'main');
  await waitScreen(page, 'screen-list');
  const main = await page.evaluate(
      () => ({
        view: document.body.dataset.view,
        title: document.title,
        controlsIn: document.getElementById('win-controls').closest('.screen')?.id ?? null,
      }));
  assert.deepEqual(main, {view: 'main', title: tr('ru', 'app.name'), controlsIn: null});
  assert.deepEqual(await visibleScreens(page), ['screen-list']);
  assert.deepEqual(page.errors, []);
  mainPage = page;
});

test('a call that finds the vault locked brings the window back to sign-in', async () => {
  const page = mainPage;
  await waitScreen(page, 'screen-list');
  // Windows left open over the list must not stand over the unlock form afterwards.
  await page.evaluate(async () => {
    (await import('/core/main.js')).openGenModal();
    await (await import('/core/palette.js')).openPalette();
  });
  await page.waitForSelector('#gen-modal:not([hidden])', {state: 'attached'});
  // Locked from elsewhere; this window still shows the vault.
  await bridge('Lock');
  const outcome = await page.evaluate(async () => {
    const front = await import('/core/app.js');
    const failure = (p) =>
        p.then(() => 'resolved', (err) => ({err, pending: front.recoveryIsPending()}));
    // A sign-in-path command that fails the same way starts nothing...
    const quiet = await failure(front.invoke('reveal_secret_key'));
    // ...while an ordinary one schedules the return to sign-in, and still fails to its caller.
    const loud = await failure(front.invoke('list'));
    return {quiet, loud};
  });
  assert.deepEqual(outcome, {
    quiet: {err: 'vault is locked', pending: false},
    loud: {err: 'vault is locked', pending: true},
  });
  await waitScreen(page, 'screen-unlock');
  assert.deepEqual(await visibleScreens(page), ['screen-unlock']);
  assert.deepEqual(
      await page.evaluate(
          () => [...document.querySelectorAll('.modal:not([hidden]), .overlay:not([hidden])')].map(
              (n) => n.id)),
      []);
  // Recovery stays in the window that made the call.
  assert.equal(new URL(page.url()).search, '?view=main');

  // Signing in from there reopens the vault and reloads the main window.
  await page.fill('#unlock-password', PASSWORD);
  await page.click('#unlock-submit');
  await waitScreen(page, 'screen-list', KDF_WAIT);
  assert.deepEqual(await visibleScreens(page), ['screen-list']);
  assert.equal(await bridge('SecretKeyStatus').then((t) => JSON.parse(t).stored), true);
  assert.deepEqual(page.errors, []);
});

test('the language switch redraws the window and persists', async () => {
  const page = mainPage;
  await bridge('Lock');
  await bridge('EnterAuth');
  await waitView(page, 'auth');
  await waitScreen(page, 'screen-unlock');

  const shown = () =>
      page.evaluate(() => ({
                      lang: document.documentElement.lang,
                      title: document.title,
                      label: document.getElementById('lang-switch').textContent,
                      heading: document.querySelector('#screen-unlock h1').textContent,
                      submit: document.getElementById('unlock-submit').textContent,
                      tooltip: document.getElementById('win-close').dataset.tooltip,
                      aria: document.getElementById('win-close').getAttribute('aria-label'),
                      stored: localStorage.getItem('tessary.lang'),
                    }));
  const expected = (lang, label, stored) => ({
    lang,
    title: tr(lang, 'app.name'),
    label,
    heading: tr(lang, 'auth.unlock.title'),
    submit: tr(lang, 'auth.unlock.submit'),
    tooltip: tr(lang, 'win.close'),
    aria: tr(lang, 'win.close'),
    stored,
  });

  assert.deepEqual(await shown(), expected('ru', 'RU', null));
  await page.click('#lang-switch');
  assert.deepEqual(await shown(), expected('en', 'EN', 'en'));
  await page.click('#lang-switch');
  assert.deepEqual(await shown(), expected('zh', '中', 'zh'));

  // The stored language is the one the next page starts with.
  await page.reload();
  await waitScreen(page, 'screen-unlock');
  assert.deepEqual(await shown(), expected('zh', '中', 'zh'));
  await page.click('#lang-switch');
  assert.deepEqual(await shown(), expected('ru', 'RU', 'ru'));
  await page.click('#lang-switch');
  assert.deepEqual(await shown(), expected('en', 'EN', 'en'));

  // The main window shares the storage: it opens in the chosen language.
  await page.fill('#unlock-password', PASSWORD);
  await page.click('#unlock-submit');
  await waitView(page, 'main', KDF_WAIT);
  await waitScreen(page, 'screen-list');
  assert.deepEqual(
      await page.evaluate(() => [document.documentElement.lang, document.title]),
      ['en', tr('en', 'app.name')]);
  assert.deepEqual(page.errors, []);
  await bridge('Lock');
  await bridge('EnterAuth');
  await waitView(page, 'auth');
  await page.context().close();
});

// Installed before any script of the page: the stored choices are put in place, the first frame's
// state is recorded by the first animation-frame callback (which runs before the first paint), and
// any later flip of the root's choice attributes is recorded.
function firstFrameProbe(stored) {
  for (const [key, value] of Object.entries(stored)) {
    if (value === null)
      localStorage.removeItem(key);
    else
      localStorage.setItem(key, value);
  }
  const snap = () => {
    const root = document.documentElement;
    const css = getComputedStyle(root);
    return {
      palette: root.getAttribute('data-palette'),
      theme: root.getAttribute('data-theme'),
      scheme: css.colorScheme,
      bg: css.getPropertyValue('--bg').trim(),
      surface: css.getPropertyValue('--surface-1').trim(),
      accent: css.getPropertyValue('--accent').trim(),
      bodyBg: document.body ? getComputedStyle(document.body).backgroundColor : null,
    };
  };
  window.__snap = snap;
  window.__flips = [];
  let painted = false;
  requestAnimationFrame(() => {
    window.__firstFrame = snap();
    window.__firstFrameAt = performance.now();
    painted = true;
  });
  new MutationObserver((records) => {
    for (const r of records) {
      const now = r.target.getAttribute(r.attributeName);
      if (painted && r.target === document.documentElement && now !== r.oldValue)
        window.__flips.push(`${r.attributeName}: ${r.oldValue} -> ${now}`);
    }
  }).observe(document, {
    subtree: true,
    attributes: true,
    attributeOldValue: true,
    attributeFilter: ['data-palette', 'data-theme'],
  });
}

async function loadWithChoices({stored, colorScheme, block = false, url = startUrl}) {
  const context =
      await browser.newContext({viewport: AUTH_SIZE, reducedMotion: 'reduce', colorScheme});
  await context.addInitScript(firstFrameProbe, stored);
  const page = await openPage(context);
  if (block) await page.route(/\/(app|ambient)\.js$/, (route) => route.abort());
  await page.goto(url);
  return page;
}

test('stored palette and theme are in force in the first frame', async () => {
  // The system preference is set against the stored theme, so the stored one must win.
  const cases = [
    {palette: 'iceberg', theme: 'dark', colorScheme: 'light', attr: null},
    {palette: 'iceberg', theme: 'light', colorScheme: 'dark', attr: null},
    {palette: 'hearth', theme: 'dark', colorScheme: 'light', attr: 'hearth'},
    {palette: 'hearth', theme: 'light', colorScheme: 'dark', attr: 'hearth'},
    {palette: 'titan', theme: 'dark', colorScheme: 'light', attr: 'titan'},
    {palette: 'titan', theme: 'light', colorScheme: 'dark', attr: 'titan'},
  ];
  const seen = new Map();
  for (const c of cases) {
    const what = `${c.palette} ${c.theme}`;
    const page = await loadWithChoices({
      stored: {'tessary.palette': c.palette, 'tessary.theme': c.theme, 'tessary.lang': 'en'},
      colorScheme: c.colorScheme,
    });
    await waitView(page, 'auth');
    await waitScreen(page, 'screen-unlock');
    await page.waitForFunction(() => document.fonts.status === 'loaded');
    const {first, settled, flips, at, paint} =
        await page.evaluate(() => ({
                              first: window.__firstFrame,
                              settled: window.__snap(),
                              flips: window.__flips,
                              at: window.__firstFrameAt,
                              paint: performance.getEntriesByName('first-paint')[0]?.startTime,
                            }));
    // The record really is of the frame before anything was painted.
    assert.ok(at <= paint, `${what}: recorded at ${at} ms, first paint at ${paint} ms`);
    assert.equal(first.palette, c.attr, what);
    assert.equal(first.theme, c.theme, what);
    assert.equal(first.scheme, c.theme, what);
    // The sign-in window is see-through around its card from the start.
    assert.equal(first.bodyBg, 'rgba(0, 0, 0, 0)', what);
    assert.deepEqual(first, settled, what);
    assert.deepEqual(flips, [], what);
    assert.deepEqual(page.errors, [], what);
    seen.set(what, first.bg);
    await page.screenshot({path: join(shots, `auth-${c.palette}-${c.theme}.png`)});
    await page.context().close();
  }
  // Six different sets of colours, not one set under six names.
  assert.equal(new Set(seen.values()).size, cases.length);

  // "system", or anything unknown, follows the system preference; an unknown palette is iceberg.
  for (const [palette, theme, colorScheme, twin] of [
           ['titan', 'system', 'light', 'titan light'],
           ['titan', null, 'dark', 'titan dark'],
           ['glacier', 'sepia', 'dark', 'iceberg dark'],
  ]) {
    const page = await loadWithChoices(
        {stored: {'tessary.palette': palette, 'tessary.theme': theme}, colorScheme});
    await waitScreen(page, 'screen-unlock');
    const first = await page.evaluate(() => window.__firstFrame);
    assert.equal(first.theme, null, `${palette} ${theme}`);
    assert.equal(first.bg, seen.get(twin), `${palette} ${theme}`);
    await page.context().close();
  }
});

test('without its scripts the sign-in window still wears the stored choices', async () => {
  const page = await loadWithChoices({
    stored: {'tessary.palette': 'hearth', 'tessary.theme': 'light'},
    colorScheme: 'dark',
    block: true,
  });
  // The start address names no window: the shell moves the page to the sign-in window's first.
  await waitView(page, 'auth');
  await page.waitForLoadState('load');
  const state = await page.evaluate(() => ({...window.__snap(), view: document.body.dataset.view}));
  assert.equal(state.view, 'auth');
  assert.equal(state.palette, 'hearth');
  assert.equal(state.theme, 'light');
  assert.equal(state.bodyBg, 'rgba(0, 0, 0, 0)');
  await page.context().close();
});

let mainFrames;

test('the main window wears the stored choices from its first frame', async () => {
  await bridge('Unlock', PASSWORD);
  await bridge('EnterMain');
  const page = await loadWithChoices({
    stored: {'tessary.palette': 'hearth', 'tessary.theme': 'light', 'bio_offer_done': '1'},
    colorScheme: 'dark',
    url: `${origin}/?view=main#token=${token}`,
  });
  await waitView(page, 'main');
  await waitScreen(page, 'screen-list');
  const {first, settled, flips, at, paint} =
      await page.evaluate(() => ({
                            first: window.__firstFrame,
                            settled: window.__snap(),
                            flips: window.__flips,
                            at: window.__firstFrameAt,
                            paint: performance.getEntriesByName('first-paint')[0]?.startTime,
                          }));
  assert.ok(at <= paint, `recorded at ${at} ms, first paint at ${paint} ms`);
  assert.deepEqual(
      [first.palette, first.theme, first.scheme, first.bg, first.accent],
      ['hearth', 'light', 'light', settled.bg, settled.accent]);
  assert.deepEqual(flips, []);
  assert.deepEqual(page.errors, []);
  mainFrames = {first, settled};
  await page.context().close();
});

// In the transparent native window an unpainted first frame shows the desktop for a moment.
test('the main window paints its background from the first frame', () => {
  assert.notEqual(mainFrames.settled.bodyBg, 'rgba(0, 0, 0, 0)');
  assert.equal(mainFrames.first.bodyBg, mainFrames.settled.bodyBg);
});
