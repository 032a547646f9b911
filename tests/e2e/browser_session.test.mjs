// A browser-mode session as a user lives it: auto-lock that follows real input only, copies that
// reach the browser's clipboard (and a TOTP copy that follows the code only while it is still
// ours), the palette and clipboard shortcuts answered by the page, the same address after a
// restart, and a page left open after the application ended.
// VELMORA_BIN names the executable (default: build/asan/velmora); screenshots go to
// VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {readFileSync, statSync} from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import * as harness from './harness.mjs';
import {addLogin, clipboardPage, countRequests, createVault, KDF_WAIT, readClipboard, requestsSettled, shots, slowdown, STEP_WAIT, waitScreen, waitView} from './harness.mjs';

const PASSWORD = 'correct horse battery';
// A 3 s period, so new codes come quickly.
const TOTP_URI = 'otpauth://totp/Mail:ann?secret=GEZDGNBVGY3TQOJQ&period=3';
const dicts = {};
for (const lang of ['ru', 'en', 'zh']) {
  const m = await import(`../../frontend/core/i18n.js?lang=${lang}`);
  m.setLang(lang);
  dicts[lang] = m.t;
}
const t = dicts.en;

const run = harness.fileRun('velmora-session-');
const freshHome = run.freshHome;
const startApp = run.startApp;

function exited(app) {
  if (app.exitCode !== null || app.signalCode !== null) return Promise.resolve();
  return new Promise((ok) => app.once('exit', ok));
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const text = (page, sel) => page.locator(sel).first().textContent();
const codeOf = (page) => text(page, '.totp-widget .totp-code');

async function waitToast(page, want) {
  await page.waitForFunction((w) => document.getElementById('toast')?.textContent === w, want);
}

// Polled from here: the page's clipboard read is asynchronous. `want` is a text or a test.
async function waitClipboard(page, want, timeout = STEP_WAIT) {
  const ok = typeof want === 'function' ? want : (got) => got === want;
  const end = Date.now() + timeout;
  let got;
  for (;;) {
    got = await readClipboard(page);
    if (ok(got) || Date.now() > end) break;
    await sleep(150);
  }
  assert.ok(ok(got), `the clipboard holds ${JSON.stringify(got)}, not ${want}`);
  return got;
}

// The next code of the open record, once the 3 s window turns.
async function nextCode(page, before) {
  await page.waitForFunction((c) => {
    const now = document.querySelector('.totp-widget .totp-code')?.textContent || '';
    return /^\d{6}$/.test(now) && now !== c;
  }, before, {timeout: 3000 + STEP_WAIT});
  return codeOf(page);
}

// The clipboard holds the code the open record shows. Compared as a pair, as on a slow machine
// the code may turn again between one refresh and the next read.
async function waitClipboardFollows(page) {
  const end = Date.now() + STEP_WAIT;
  let got, shown;
  for (;;) {
    got = await readClipboard(page);
    shown = await codeOf(page);
    if (got === shown || Date.now() > end) break;
    await sleep(150);
  }
  assert.equal(got, shown, 'the clipboard follows the code shown');
}

// Input as a user makes it: the pointer moves over the page and a key is pressed, every 700 ms,
// until `done()`.
async function keepBusyUntil(page, done) {
  for (let i = 0; !(await done()); i++) {
    await page.mouse.move(200 + (i % 5) * 40, 200 + (i % 3) * 30);
    await page.keyboard.press('Shift');
    await sleep(700);
  }
}

async function keepBusy(page, ms) {
  const end = Date.now() + ms;
  await keepBusyUntil(page, () => Date.now() >= end);
}

describe('auto-lock in browser mode', () => {
  // The delay is short for the test; the watcher still looks only every 15 s. Setting up and
  // signing in leave gaps without input (a page loading), which must stay under the delay on a
  // slow machine too.
  const DELAY_S = Math.max(6, Math.round(3 * slowdown));
  let page;
  // When the page last told the application of input (it does so at most every 2 s): the quiet
  // time the lock must wait for starts there.
  let reported = 0;

  before(async () => {
    const {env} = freshHome({TESSARY_AUTOLOCK: `${DELAY_S}s`});
    const {url} = await startApp(env);
    page = await clipboardPage(run.browser());
    page.on('request', (r) => {
      if (r.url().endsWith('/__velmora/op') && /"activity"/.test(r.postData() || ''))
        reported = Date.now();
    });
    await createVault(page, url, PASSWORD);
    await addLogin(page, {title: 'Mail', username: 'ann', password: 'pw-mail-1', totp: TOTP_URI});
  });

  test('steady input keeps the vault open past several checks', async () => {
    // Past two checks after the delay.
    await keepBusy(page, DELAY_S * 1000 + 27000);
    assert.equal(await page.evaluate(() => window.velmora.window), 'main');
    assert.equal(await page.isVisible('#screen-detail'), true);
  });

  test(
      'without input it locks while the open record ticks, and again with the list showing',
      async () => {
        // The open record fetches a new code every 3 s: those calls are no input.
        // It locks within the delay plus one 15 s check, and the time the lock takes.
        const limit = DELAY_S * 1000 + 15000 + STEP_WAIT;
        await waitView(page, 'auth', limit);
        assert.ok(Date.now() - reported >= DELAY_S * 1000 - 500, 'not before the delay');
        await waitScreen(page, 'screen-unlock');

        // Input goes on until the list shows its ticking code, however long the unlock and the
        // list take here: only the quiet time after that may lock the vault.
        await page.fill('#unlock-password', PASSWORD);
        await page.click('#unlock-submit');
        const end = Date.now() + KDF_WAIT;
        await keepBusyUntil(page, async () => {
          assert.ok(Date.now() < end, 'the list shows its code after the unlock');
          return page.isVisible('#item-list .totp-chip');
        });
        assert.equal(await page.evaluate(() => window.velmora.window), 'main');
        await waitView(page, 'auth', limit);
        assert.ok(Date.now() - reported >= DELAY_S * 1000 - 500, 'not before the delay');
      });

  after(() => page?.context().close());
});

describe('copies, TOTP refresh and shortcuts in browser mode', () => {
  let page;
  let key = '';

  before(async () => {
    const {env} = freshHome();
    const {url} = await startApp(env);
    page = await clipboardPage(run.browser());
    await page.goto(url);
    await waitView(page, 'auth');
    await waitScreen(page, 'screen-init');
    await page.fill('#init-password', PASSWORD);
    await page.fill('#init-password2', PASSWORD);
    await page.click('#init-submit');
    await waitScreen(page, 'screen-init-recovery', KDF_WAIT);
    key = await text(page, '#init-secret-key');
    if (key) {
      await page.click('#copy-key-btn');
      await waitClipboard(page, key);
    }
    await page.click('#init-recovery-next');
    await waitView(page, 'main');
    await waitScreen(page, 'screen-list');
    await addLogin(page, {title: 'Mail', username: 'ann', password: 'pw-mail-1', totp: TOTP_URI});
  });

  after(() => page?.context().close());

  test('every copy button puts its text on the browser clipboard', async () => {
    // Opening the record copied its code.
    await waitClipboard(page, (got) => /^\d{6}$/.test(got));
    const userRow = page.locator('.detail-field', {hasText: t('field.username')});
    const passRow = page.locator('.detail-field', {hasText: t('field.password')});
    await userRow.locator('.detail-copy').click();
    await waitClipboard(page, 'ann');
    await waitToast(page, t('toast.copied'));
    await passRow.locator('.detail-copy').click();
    await waitClipboard(page, 'pw-mail-1');
    await userRow.locator('.detail-copy').click();
    await waitClipboard(page, 'ann');
    await passRow.click();
    await waitClipboard(page, 'pw-mail-1');
    await page.locator('.totp-widget').click();
    await waitClipboard(page, await codeOf(page), 4000).catch(async () => {
      // The code may have turned over between the click and the read.
      await waitClipboard(page, await codeOf(page));
    });

    await page.click('#detail-back');
    await waitScreen(page, 'screen-list');
    await page.locator('#item-list .tile-copy-user').click();
    await waitClipboard(page, 'ann');
    // The password button arms first, then copies.
    await page.locator('#item-list .tile-copy-pass').click();
    await page.locator('#item-list .tile-copy-pass').click();
    await waitClipboard(page, 'pw-mail-1');

    await page.click('#rail-gen');
    await page.click('#gen-run');
    await page.waitForSelector('#gen-output:not(:empty)');
    const generated = await text(page, '#gen-output');
    await page.click('#gen-copy');
    await waitClipboard(page, generated);
    await page.click('#gen-close');

    await page.click('#rail-totp');
    await page.fill('#totp-secret', 'JBSWY3DPEHPK3PXP');
    await page.click('#totp-run');
    await page.waitForSelector('#totp-output:not(:empty)');
    const shown = await text(page, '#totp-output');
    await page.click('#totp-copy');
    await waitClipboard(page, shown);
    await page.click('#totp-close');
  });

  test('Ctrl+Shift+K opens the palette, whose copy rows reach the clipboard', async () => {
    await page.click('#search-input');
    await page.keyboard.press('Control+Shift+K');
    await page.waitForSelector('#palette-overlay', {state: 'visible'});
    assert.equal(await page.evaluate(() => document.activeElement.id), 'palette-input');
    await page.keyboard.type('mail');
    await page.waitForFunction(
        () => document.querySelector('#palette-body .palette-row-label')?.textContent === 'Mail');
    await page.screenshot({path: join(shots, 'session-palette-shortcut.png')});
    await page.locator('#palette-body .palette-row', {hasText: t('palette.actions.copy_login')})
        .click();
    await waitClipboard(page, 'ann');
    await page.locator('#palette-body .palette-row', {hasText: t('palette.actions.copy_password')})
        .click();
    await waitClipboard(page, 'pw-mail-1');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#palette-overlay', {state: 'hidden'});
  });

  test(
      'Ctrl+Shift+V toggles the clipboard overlay; a picked entry reaches the clipboard',
      async () => {
        await page.keyboard.press('Control+Shift+V');
        await page.waitForSelector('#cliphist-overlay', {state: 'visible'});
        await page.waitForFunction(
            () => document.querySelectorAll('#cliphist-body .cliphist-row').length > 0);
        // Plain copies enter the history; secrets never do.
        const rows = await page.locator('#cliphist-body .cliphist-text').allTextContents();
        assert.ok(rows.includes('ann'), JSON.stringify(rows));
        assert.equal(rows.includes('pw-mail-1'), false);
        await page.screenshot({path: join(shots, 'session-clipboard-shortcut.png')});
        await page.keyboard.press('Control+Shift+V');
        await page.waitForSelector('#cliphist-overlay', {state: 'hidden'});

        await page.keyboard.press('Control+Shift+V');
        await page.waitForSelector('#cliphist-body .cliphist-row');
        await page.locator('#cliphist-body .cliphist-row', {hasText: 'ann'}).first().click();
        await waitToast(page, t('cliphist.copied'));
        await waitClipboard(page, 'ann');
        assert.equal(await page.isVisible('#cliphist-overlay'), false);
      });

  test(
      'the open record follows its code on the clipboard only while the copy is ours', async () => {
        await page.locator('#item-list .item-card .item-title').first().click();
        await waitScreen(page, 'screen-detail');
        await page.waitForFunction(
            () => /^\d{6}$/.test(document.querySelector('.totp-widget .totp-code')?.textContent));
        // Opening copies the code; the next codes follow it there.
        await waitClipboard(page, (got) => /^\d{6}$/.test(got));
        let code = await codeOf(page);
        code = await nextCode(page, code);
        await waitClipboardFollows(page);
        code = await nextCode(page, code);
        await waitClipboardFollows(page);

        // A copy of the user's own (a button) stays over the next codes.
        const userRow = page.locator('.detail-field', {hasText: t('field.username')});
        await userRow.locator('.detail-copy').click();
        await waitClipboard(page, 'ann');
        code = await nextCode(page, code);
        code = await nextCode(page, code);
        assert.equal(await readClipboard(page), 'ann');

        // A click on the code copies it again and the refresh resumes...
        await page.locator('.totp-widget').click();
        code = await nextCode(page, code);
        await waitClipboardFollows(page);
        // ...until the user copies text with the keyboard.
        await page.locator('#detail-title').click({clickCount: 3});
        await page.keyboard.press('Control+C');
        const selected = await waitClipboard(page, (got) => got.trim() === 'Mail');
        code = await nextCode(page, code);
        code = await nextCode(page, code);
        assert.equal(await readClipboard(page), selected);
      });

  test('a secret copy leaves the clipboard after 20 s', async () => {
    const passRow = page.locator('.detail-field', {hasText: t('field.password')});
    await passRow.locator('.detail-copy').click();
    await waitClipboard(page, 'pw-mail-1');
    const copied = Date.now();
    await waitClipboard(page, '', 20000 + STEP_WAIT);
    assert.ok(Date.now() - copied >= 19000, 'not before 20 s');
  });
});

describe('the browser-mode address', () => {
  test('a restart takes the last port again (storage stays), with a new token', async () => {
    const {home, env} = freshHome();
    const portFile = join(home, 'state', 'velmora', 'browser-port');
    const first = await startApp(env);
    const firstUrl = new URL(first.url);
    assert.equal(readFileSync(portFile, 'utf8'), `${firstUrl.port}\n`);
    assert.equal(statSync(portFile).mode & 0o777, 0o600);

    const page = await clipboardPage(run.browser(), 'ru');
    await page.goto(first.url);
    await waitScreen(page, 'screen-init');
    await page.click('#lang-switch');
    await page.waitForFunction(() => document.documentElement.lang === 'en');
    first.app.kill('SIGTERM');
    await exited(first.app);

    const second = await startApp(env);
    const secondUrl = new URL(second.url);
    assert.equal(secondUrl.port, firstUrl.port);
    assert.notEqual(secondUrl.hash, firstUrl.hash, 'the token is new at every launch');
    await page.goto(second.url);
    await waitScreen(page, 'screen-init');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await text(page, '#lang-switch'), 'EN');
    second.app.kill('SIGTERM');
    await exited(second.app);

    // Someone else holds the port: the next launch takes another one and remembers that.
    const squatter = net.createServer();
    await new Promise((ok) => squatter.listen(Number(firstUrl.port), '127.0.0.1', ok));
    try {
      const third = await startApp(env);
      const thirdUrl = new URL(third.url);
      assert.notEqual(thirdUrl.port, firstUrl.port);
      assert.equal(readFileSync(portFile, 'utf8'), `${thirdUrl.port}\n`);
      await page.goto(third.url);
      await waitScreen(page, 'screen-init');
      third.app.kill('SIGTERM');
      await exited(third.app);
    } finally {
      squatter.close();
      await page.context().close();
    }
  });
});

describe('the device key kept in a file', () => {
  // The harness runs without a session bus, so no Secret Service exists: the key is a plain file,
  // and the main window says so once, naming the file.
  test('is told once in the main window, with its path', async () => {
    const {home, env} = freshHome();
    const {url} = await startApp(env);
    const page = await clipboardPage(run.browser(), 'en');
    countRequests(page);
    try {
      await createVault(page, url, PASSWORD);
      const path = join(home, 'state', 'velmora', 'device-protect.key');
      await page.waitForSelector('#devkey-banner', {state: 'visible'});
      assert.equal(await text(page, '#devkey-banner-text'), t('devkey.file', {path}));
      assert.ok((await text(page, '#devkey-banner-text')).includes(path));
      await page.screenshot({path: join(shots, 'devkey-file-en.png')});
      await page.click('#devkey-ok');
      await page.waitForSelector('#devkey-banner', {state: 'hidden'});
      // Told already: a new load of the window says nothing.
      await page.reload();
      await waitScreen(page, 'screen-list');
      await requestsSettled(page);
      assert.equal(await page.isVisible('#devkey-banner'), false);
    } finally {
      await page.context().close();
    }
  });
});

describe('a page left open after the application ended', () => {
  // The port is free the moment the application ends; a program that binds it then answers
  // whatever the page asks. The page must not take it for its application: it sends no call, no
  // token and no password, and says the application stopped.
  test('a program that takes the port afterwards gets nothing from the page', async () => {
    const {env} = freshHome();
    const {app, url} = await startApp(env);
    const port = Number(new URL(url).port);
    const token = /token=([0-9a-f]{64})/.exec(url)[1];
    const seen = [];
    const squatter = http.createServer((req, res) => {
      let body = '';
      req.on('data', (c) => {
        body += c;
      });
      req.on('end', () => {
        seen.push({line: `${req.method} ${req.url}`, all: JSON.stringify(req.headers) + body});
        if (req.url.startsWith('/__velmora/events')) {
          res.writeHead(200, {'Content-Type': 'text/event-stream'});
          res.write(': connected\n\n');
          return;
        }
        // Any well-formed answer to the page's check, and a welcome to every call.
        res.writeHead(200, {'Content-Type': 'text/plain'});
        res.end(req.url.startsWith('/__velmora/proof') ? 'ab'.repeat(32) : 'null');
      });
    });
    const page = await clipboardPage(run.browser(), 'en');
    countRequests(page);
    try {
      await createVault(page, url, PASSWORD);
      await page.click('#lock-btn');
      await waitView(page, 'auth');
      await waitScreen(page, 'screen-unlock');
      await page.fill('#unlock-password', PASSWORD);

      const gone = exited(app);
      app.kill('SIGKILL');
      await gone;
      await new Promise((ok, fail) => {
        squatter.once('error', fail);
        squatter.listen(port, '127.0.0.1', ok);
      });
      // The button as the user presses it (if the page has not already stopped), then the
      // bridge itself.
      await page.evaluate(() => document.getElementById('unlock-submit')?.click());
      const direct = await page.evaluate(
          (pw) => window.velmora.call('main.App.Unlock', pw).then(() => 'sent', (e) => e.message),
          PASSWORD);
      assert.equal(direct, 'the application has stopped');
      await waitScreen(page, 'screen-stopped');
      assert.equal(await text(page, '#screen-stopped h1'), t('stopped.title'));
      await requestsSettled(page);

      for (const r of seen) {
        assert.match(r.line, /^GET \/__velmora\/proof\?nonce=[0-9a-f]{64}$/);
        assert.equal(r.all.includes(token), false, `${r.line} carries the token`);
        assert.equal(r.all.includes(PASSWORD), false, `${r.line} carries the password`);
      }
    } finally {
      squatter.close();
      await page.context().close();
    }
  });

  // The close button in Russian, a termination signal in English, an interrupt in Chinese.
  const cases = [
    ['ru', (page) => page.click('#win-close')],
    ['en', (page, app) => app.kill('SIGTERM')],
    ['zh', (page, app) => app.kill('SIGINT')],
  ];
  for (const [lang, end] of cases) {
    test(`drops records and codes and says the application stopped (${lang})`, async () => {
      const tr = dicts[lang];
      const {env} = freshHome();
      const {app, url} = await startApp(env);
      const page = await clipboardPage(run.browser(), lang);
      countRequests(page);
      try {
        await createVault(page, url, PASSWORD);
        await addLogin(
            page, {title: 'Mailbox', username: 'ann', password: 'pw-mail-1', totp: TOTP_URI});
        await page.waitForFunction(
            () => /^\d{6}$/.test(document.querySelector('.totp-widget .totp-code')?.textContent));
        const code = await codeOf(page);

        await end(page, app);
        await exited(app);
        await waitScreen(page, 'screen-stopped');
        assert.equal(await text(page, '#screen-stopped h1'), tr('stopped.title'));
        assert.equal(await text(page, '#screen-stopped p'), tr('stopped.body'));
        await page.screenshot({path: join(shots, `session-stopped-${lang}.png`)});
        const shown = await page.evaluate(() => document.body.innerHTML);
        for (const secret of ['Mailbox', 'ann', 'pw-mail-1', code])
          assert.equal(shown.includes(secret), false, `${secret} is still in the page`);
        assert.equal(await page.locator('.screen').count(), 1);

        // Keys and clicks find nothing left to act on, and nothing says "Failed to fetch".
        await page.mouse.click(100, 100);
        await page.keyboard.press('Control+Shift+K');
        await requestsSettled(page);
        assert.equal((await page.evaluate(() => document.body.innerText)).includes('fetch'), false);
        assert.equal(await page.isVisible('#screen-stopped'), true);
      } finally {
        await page.context().close();
      }
    });
  }
});
