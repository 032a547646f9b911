// The Transfer screen end to end: three executables on 127.0.0.1 through the test network
// setting, each with its main window open in chromium. A and B share a vault; C has its own and a
// device name that is markup. Files are chosen through the dialog hook, opened through a
// recording `xdg-open` stand-in, and every send goes through the page's own gestures.
import assert from 'node:assert/strict';
import {randomBytes} from 'node:crypto';
import {copyFileSync, writeFileSync} from 'node:fs';
import {basename, dirname, join} from 'node:path';
import {test} from 'node:test';

import {bridgeOf, eventually, fileRun, randomPort, recordingOpener, scaled, sha256File, shots, STEP_WAIT, testNetwork, vaultDirOf, waitScreen, waitView} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;

const run = fileRun('velmora-xferscreen-');
const PW = 'correct horse battery';
const EVIL = '<img src=x onerror=alert(1)>';
const sha = sha256File;

// One executable in a home of its own; `before(home)` prepares the home, `opener` puts the
// recording xdg-open stand-in in front of its PATH.
async function device(port, targets, {dialogs, opener = false, before = () => {}} = {}) {
  const extra = {VELMORA_TEST_NETWORK: testNetwork(port, targets)};
  if (dialogs) extra.VELMORA_TEST_DIALOGS = JSON.stringify({open: dialogs});
  const {home, env} = run.freshHome(extra);
  const rec = opener ? recordingOpener(home) : null;
  if (rec) Object.assign(env, rec.env);
  before(home);
  const {url} = await run.startApp(env);
  const {call} = await bridgeOf(url);
  return {home, url, call, opener: rec};
}

const vaultDir = vaultDirOf;

// The main window of an unlocked device, on its Transfer screen, in English.
async function openTransfer(x, mode) {
  await x.call('EnterMain');
  const context = await run.browser().newContext(
      {viewport: {width: 900, height: 900}, reducedMotion: 'reduce'});
  await context.addInitScript((m) => {
    localStorage.setItem('tessary.lang', 'en');
    localStorage.setItem('bio_offer_done', '1');
    localStorage.setItem('tessary.sendMode', m);
  }, mode);
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (err) => page.problems.push(String(err)));
  page.on('dialog', (d) => {
    page.problems.push('dialog: ' + d.message());
    d.dismiss();
  });
  await page.goto(x.url);
  await waitView(page, 'main');
  await waitScreen(page, 'screen-list');
  await page.click('#tab-transfer');
  await waitScreen(page, 'screen-transfer');
  x.page = page;
  return page;
}

const setMode = (page, mode) =>
    page.evaluate((m) => localStorage.setItem('tessary.sendMode', m), mode);

async function centre(page, sel) {
  const box = await page.locator(sel).boundingBox();
  return {x: box.x + box.width / 2, y: box.y + box.height / 2, box};
}

// The confirming gesture of the current mode in the host `host`.
async function confirmSend(page, host, mode) {
  if (mode === 'button') {
    await page.click(`${host} .send-button`);
    return;
  }
  if (mode === 'slider') {
    const h = await centre(page, `${host} .send-slider-handle`);
    const track = await page.locator(`${host} .send-slider`).boundingBox();
    await page.mouse.move(h.x, h.y);
    await page.mouse.down();
    await page.mouse.move(track.x + track.width, h.y, {steps: 8});
    await page.mouse.up();
    return;
  }
  const c = await centre(page, `${host} .sling-token`);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x, c.y + 80, {steps: 8});
  await page.mouse.up();
}

const textOf = (page, sel) => page.locator(sel).innerText();

// The "Received" cards of report.bin, with their ids and stored paths.
const reportCards = (page) =>
    page.locator('#xfer-received .recv-card')
        .evaluateAll(
            (cards) =>
                cards.filter((c) => c.querySelector('.recv-name')?.textContent.startsWith('report'))
                    .map((c) => ({
                           id: c.getAttribute('data-recv-id'),
                           path: c.querySelector('.recv-path')?.getAttribute('title'),
                         })));

test('the Transfer screen between three devices', {timeout: 900000}, async () => {
  const [pa, pb, pc] = [randomPort(), randomPort() + 1, randomPort() + 2];
  const stash = run.freshHome().home;
  const aFile = join(stash, 'report.bin');
  writeFileSync(aFile, randomBytes(150000));
  const cFile = join(stash, EVIL);
  writeFileSync(cFile, randomBytes(40000));

  const a = await device(pa, [pb, pc], {dialogs: [aFile]});
  const made = await a.call('InitTwoFactor', PW);
  const b = await device(pb, [pa], {
    opener: true,
    before: (home) =>
        copyFileSync(join(vaultDir(a.home), 'vault.bin'), join(vaultDir(home), 'vault.bin')),
  });
  await b.call('Load');
  await b.call('UnlockWithSecretKey', PW, made.secret_key);
  // C's device name is markup; it must reach every page as text.
  const c = await device(pc, [pa], {
    dialogs: [cFile],
    before: (home) => writeFileSync(
        join(vaultDir(home), 'device.json'),
        JSON.stringify({id: randomBytes(16).toString('hex'), name: EVIL})),
  });
  await c.call('InitTwoFactor', 'another horse battery');
  const [sa, sb] = [await a.call('TransportStart'), await b.call('TransportStart')];
  await c.call('TransportStart');

  const pageA = await openTransfer(a, 'button');
  const pageB = await openTransfer(b, 'button');
  const pageC = await openTransfer(c, 'button');

  // A sees B as its own device (picked, being the only one) and C nearby, named as text.
  await pageA.waitForSelector(
      `#xfer-devices .dev-card[data-peer-id="${sb.self_id}"].is-open`, {timeout: scaled(20000)});
  await pageA.waitForSelector('#xfer-devices-nearby .dev-card', {timeout: scaled(20000)});
  // B must know A as its own device too, or it would ask before storing.
  await pageB.waitForSelector(
      `#xfer-devices .dev-card[data-peer-id="${sa.self_id}"]`, {timeout: scaled(20000)});
  assert.equal(await textOf(pageA, '#xfer-devices-nearby .dev-name'), EVIL);

  // The first session between two fresh instances may time out under the sanitizers on a busy
  // machine ("did not answer in time"); sends through the bridge open one before the page's own
  // sends are timed.
  const warm = join(stash, 'warm.bin');
  writeFileSync(warm, 'warm');
  await eventually(async () => {
    if (await pageB.locator('#xfer-received .recv-card').count() > 0) return true;
    await a.call('TransportSendPath', sb.self_id, warm);
    try {
      await pageB.waitForSelector(
          '#xfer-received .recv-card', {state: 'attached', timeout: scaled(20000)});
    } catch {
      // Another try.
    }
    return await pageB.locator('#xfer-received .recv-card').count() > 0;
  }, 'a first session between A and B', scaled(60000));

  // A file through the dialog hook, once with each gesture; each arrives whole at B.
  for (const mode of ['button', 'slider', 'slingshot']) {
    await setMode(pageA, mode);
    await pageA.click('#xfer-act-file');
    await pageA.waitForSelector('#xfer-file-list .xfer-file-name');
    assert.equal(await textOf(pageA, '#xfer-file-list .xfer-file-name'), 'report.bin');
    await pageA.waitForSelector(`#xfer-pick-host .send-confirm.is-${mode}`);
    // Counted by id, not by number: a late warm-up file may still land meanwhile.
    const before = new Set((await reportCards(pageB)).map((r) => r.id));
    await confirmSend(pageA, '#xfer-pick-host', mode);
    // The finished card lingers 2.6 s; polled on a timer, as rAF may sleep in a page without focus.
    await pageA.waitForFunction(
        () => !!document.querySelector('#xfer-transfers .xfer-card-state.is-ok'), null,
        {polling: 100, timeout: scaled(20000)});
    let fresh;
    await eventually(async () => {
      fresh = (await reportCards(pageB)).find((r) => !before.has(r.id));
      return !!fresh;
    }, `B received (${mode})`, scaled(20000));
    const stored = fresh.path;
    assert.equal(sha(stored), sha(aFile), mode);
    assert.equal(dirname(stored), join(b.home, 'Downloads'));
    // The send status of the widget clears and the list is empty again.
    await pageA.waitForSelector('#xfer-pick-host', {state: 'hidden', timeout: STEP_WAIT});
  }
  assert.equal(await pageB.locator('#xfer-received-block').getAttribute('open'), '');

  // B opens the received file and its folder: the stand-in sees the stored path and the folder.
  const stored =
      await pageB.locator('#xfer-received .recv-card .recv-path').last().getAttribute('title');
  const card = pageB.locator('#xfer-received .recv-card').last();
  await card.locator('.xfer-file-actions button').nth(0).click();
  await card.locator('.xfer-file-actions button').nth(1).click();
  await eventually(async () => b.opener.seen().length >= 2, 'xdg-open called twice', STEP_WAIT);
  assert.deepEqual(b.opener.seen(), [stored, dirname(stored)]);

  // A text from A: B's inbox and history show it, as text.
  await setMode(pageA, 'button');
  await pageA.click('#xfer-act-clip');
  await pageA.fill('#clip-text', EVIL);
  await confirmSend(pageA, '#clip-send-host', 'button');
  await pageB.waitForSelector('#clip-inbox .clip-inbox-row', {timeout: scaled(20000)});
  assert.equal(await textOf(pageB, '#clip-inbox .clip-inbox-text'), EVIL);
  // The history fold is closed: its rows are read as text content.
  await eventually(
      async () =>
          (await pageB.locator('#clip-history .clip-hist-text').allTextContents()).includes(EVIL),
      'B history', STEP_WAIT);

  // Guest mode on A (its panel comes later; the bridge turns it on). C picks A, which it sees as a
  // guest, and types the PIN while the 2-second announces keep arriving.
  const guest = await a.call('TransportGuestStart');
  await pageC.waitForSelector(
      `#xfer-devices-nearby .dev-card[data-peer-id="${sa.self_id}"]`, {timeout: scaled(20000)});
  await pageC.click(`#xfer-devices-nearby .dev-card[data-peer-id="${sa.self_id}"] .dev-head`);
  await pageC.click('#xfer-pin-input');
  // C hears only A: each peers event its page gets is one of A's announces.
  await pageC.evaluate(() => {
    window.announces = 0;
    window.velmora.on('transport:peers', () => window.announces++);
  });
  await pageC.keyboard.type(guest.pin.slice(0, 3));
  await pageC.waitForFunction(() => window.announces >= 2);
  await pageC.keyboard.type(guest.pin.slice(3));
  assert.equal(await pageC.inputValue('#xfer-pin-input'), guest.pin);
  assert.equal(await pageC.evaluate(() => document.activeElement.id), 'xfer-pin-input');

  await confirmSend(pageC, '#xfer-pick-host', 'button');
  await pageA.waitForSelector('#xfer-incoming .xfer-banner', {timeout: scaled(20000)});
  assert.equal(await textOf(pageA, '#xfer-incoming .xfer-banner-name'), EVIL);
  const receivedBefore = await pageA.locator('#xfer-received .recv-card').count();
  await pageA.click('#xfer-incoming .xfer-banner .btn.primary');
  await eventually(
      async () => (await pageA.locator('#xfer-received .recv-card').count()) === receivedBefore + 1,
      'A received from C', scaled(20000));
  const fromC =
      await pageA.locator('#xfer-received .recv-card .recv-path').last().getAttribute('title');
  assert.equal(sha(fromC), sha(cFile));
  assert.equal(basename(fromC), EVIL);
  assert.equal(await textOf(pageA, '#xfer-received .recv-card:last-child .recv-name'), EVIL);

  // A declines the next one; C reads the refusal translated.
  await pageC.waitForSelector('#xfer-pick-host .send-button:not([disabled])', {timeout: STEP_WAIT});
  await confirmSend(pageC, '#xfer-pick-host', 'button');
  await pageA.waitForSelector('#xfer-incoming .xfer-banner', {timeout: scaled(20000)});
  await pageA.click('#xfer-incoming .xfer-banner .btn.danger');
  await pageC.waitForFunction(
      (want) => document.getElementById('toast').textContent === want, t('err.transport_rejected'),
      {timeout: scaled(20000)});
  await a.call('TransportGuestStop');

  // No markup from a peer became an element, and nothing ran.
  for (const page of [pageA, pageB, pageC]) {
    assert.equal(await page.locator('img[onerror], img[src="x"]').count(), 0);
    assert.deepEqual(page.problems, []);
  }

  for (const palette of ['iceberg', 'hearth', 'titan']) {
    await pageA.evaluate((p) => {
      if (p === 'iceberg')
        document.documentElement.removeAttribute('data-palette');
      else
        document.documentElement.setAttribute('data-palette', p);
    }, palette);
    await pageA.screenshot({path: join(shots, `transfer-${palette}.png`), fullPage: true});
  }
});
