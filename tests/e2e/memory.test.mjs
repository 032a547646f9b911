// The AI memory screen and the module banner with the real executable in browser mode: records an
// outside program writes through the memory API (markup and script in title and content) show as
// literal text in the list, the reveal and the card, and their content is nowhere in the page
// before that; the form, the two-click delete, and the banner in both windows until Disconnect
// closes the channel and removes the control file. Screenshots of the screen in each palette.
import assert from 'node:assert/strict';
import {existsSync, readFileSync} from 'node:fs';
import {join} from 'node:path';
import {test} from 'node:test';

import {clipboardPage, countRequests, createVault, eventually, fileRun, requestsSettled, shots, unlock, waitScreen, waitView} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;

const run = fileRun('velmora-memory-');
const PASSWORD = 'memory screen password';

async function remember(ctl, rec) {
  const res = await fetch(`http://127.0.0.1:${ctl.port}/v1/memory/remember`, {
    method: 'POST',
    headers: {Authorization: `Bearer ${ctl.token}`, 'Content-Type': 'application/json'},
    body: JSON.stringify(rec),
  });
  assert.equal(res.status, 201, await res.text());
}

// Each payload, if it ever became markup, sets a flag the test reads.
const HOSTILE = [
  {
    type: 'fact',
    title: '<img src=x onerror="window.__pwned=1">',
    content: '<script>window.__pwned=2</script>',
  },
  {
    type: 'profile',
    title: '"><svg onload="window.__pwned=3">',
    content: 'line one\n"><svg onload="window.__pwned=4">\n<img src=x onerror="window.__pwned=5">',
  },
];

async function setPalette(page, palette) {
  await page.evaluate((p) => {
    if (p === 'iceberg')
      document.documentElement.removeAttribute('data-palette');
    else
      document.documentElement.setAttribute('data-palette', p);
  }, palette);
}

const pageText = (page) => page.evaluate(() => document.documentElement.outerHTML);

test('hostile memory records, the memory screen and the banner in both windows', async () => {
  const {home, env} = run.freshHome();
  const ctlPath = join(home, 'bridge', 'ctl.json');
  const {url} = await run.startApp(env, ['--module', '--control-file', ctlPath]);
  await eventually(() => existsSync(ctlPath), 'the control file');
  const ctl = JSON.parse(readFileSync(ctlPath, 'utf8'));

  const page = await clipboardPage(run.browser(), 'en');
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  countRequests(page);
  await createVault(page, url, PASSWORD);
  await page.waitForSelector('#module-banner', {state: 'visible'});
  assert.equal(await page.textContent('#module-banner .module-banner-text'), t('module.banner'));
  assert.equal(await page.textContent('#module-stop'), t('module.stop'));

  for (const rec of HOSTILE) await remember(ctl, rec);
  await page.click('.topbar-tab[data-module="memory"]');
  await waitScreen(page, 'screen-memory');
  await page.waitForFunction(() => document.querySelectorAll('#mem-list .mem-item').length === 2);

  // Titles as text; content nowhere in the page, attributes included; no element made from them.
  const titles =
      await page.$$eval('#mem-list .mem-item-title', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(titles.sort(), HOSTILE.map((r) => r.title).sort());
  const before = await pageText(page);
  for (const rec of HOSTILE) {
    for (const line of rec.content.split('\n')) assert.equal(before.includes(line), false, line);
  }
  const made = () => page.evaluate(
      () => ({
        imgs: document.querySelectorAll('#screen-memory img, img[src="x"]').length,
        scripts: [...document.querySelectorAll('script')]
                     .filter((s) => !s.src && !s.id && s.textContent.includes('__pwned'))
                     .length,
        handlers: document.querySelectorAll('[onerror],[onload]').length,
        pwned: window.__pwned || 0,
      }));
  assert.deepEqual(await made(), {imgs: 0, scripts: 0, handlers: 0, pwned: 0});

  // Reveal both, then build the card: the content arrives as text only.
  for (const btn of await page.$$('#mem-list .mem-reveal')) await btn.click();
  const shown =
      await page.$$eval('#mem-list .mem-item-content', (ns) => ns.map((n) => n.textContent));
  assert.deepEqual(shown.sort(), HOSTILE.map((r) => r.content).sort());
  await page.click('#mem-card-build');
  const card = await page.textContent('#mem-card-out');
  assert.ok(card.includes('    "><svg onload="window.__pwned=4">'), card);
  assert.ok(card.includes('### "><svg onload="window.__pwned=3">'), card);
  await requestsSettled(page);
  assert.deepEqual(await made(), {imgs: 0, scripts: 0, handlers: 0, pwned: 0});
  for (const palette of ['iceberg', 'hearth', 'titan']) {
    await setPalette(page, palette);
    await page.evaluate(() => document.querySelector('#screen-memory .layout').scrollTo({
      top: 0,
      behavior: 'instant'
    }));
    await page.screenshot({path: join(shots, `memory-${palette}.png`)});
  }
  await setPalette(page, 'iceberg');
  await page.locator('#mem-list .mem-item').first().scrollIntoViewIfNeeded();
  await page.screenshot({path: join(shots, 'memory-list.png')});

  // The form refuses a title of spaces before any call, then adds a record.
  await page.fill('#mem-title', '   ');
  await page.fill('#mem-content', 'kept');
  await page.click('#mem-add');
  assert.equal(await page.textContent('#mem-error'), t('memory.err_required'));
  await page.selectOption('#mem-type', 'context');
  await page.fill('#mem-title', 'Work hours');
  await page.fill('#mem-content', 'nine to five');
  await page.click('#mem-add');
  await page.waitForFunction(() => document.querySelectorAll('#mem-list .mem-item').length === 3);
  assert.equal(await page.inputValue('#mem-title'), '');
  // The open card follows the new list.
  assert.ok((await page.textContent('#mem-card-out')).includes('    nine to five'));

  // Delete: the first click only arms the button.
  const item = page.locator('#mem-list .mem-item', {hasText: 'Work hours'});
  await item.locator('.mem-delete').click();
  assert.equal(await page.locator('#mem-list .mem-item').count(), 3);
  await item.locator('.mem-delete').click();
  await page.waitForFunction(() => document.querySelectorAll('#mem-list .mem-item').length === 2);

  // Leaving the module clears the card.
  await page.click('.topbar-tab[data-module="vault"]');
  assert.equal(await page.textContent('#mem-card-out'), '');

  // Locked: the sign-in window shows the banner with the locked wording; Disconnect closes the
  // channel, which the main window no longer shows after unlocking.
  await page.click('#lock-btn');
  await waitView(page, 'auth');
  await page.waitForSelector('#module-banner', {state: 'visible'});
  assert.equal(await page.textContent('#module-banner-text'), t('module.banner_locked'));
  await page.screenshot({path: join(shots, 'memory-banner-auth.png')});
  await page.click('#module-stop');
  await page.waitForSelector('#module-banner', {state: 'hidden'});
  await eventually(() => !existsSync(ctlPath), 'the control file removed');
  await unlock(page, PASSWORD);
  await requestsSettled(page);
  assert.equal(await page.isVisible('#module-banner'), false);
  assert.deepEqual(errors, []);
});
