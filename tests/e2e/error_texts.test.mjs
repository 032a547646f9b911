// The back end's refusals read in the page's language: the Gateway screen in Russian, Chinese and
// English, with the refusals a new user meets first (the token before the start, a provider
// address that is not http(s) or that leads into the machine) and the policy rules' types named
// in words. Screenshots go to VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {test} from 'node:test';

import {clipboardPage, createVault, fileRun, freePort, shots, STEP_WAIT} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
const {t} = i18n;

const run = fileRun('velmora-errtexts-');

async function waitText(page, selector, want, timeout = STEP_WAIT) {
  await page.waitForFunction(
      ([s, w]) => document.querySelector(s)?.textContent === w, [selector, want], {timeout});
}

test('gateway refusals and names read in ru, zh and en', async () => {
  const {env} = run.freshHome({VELMORA_GATEWAY_ADDR: `127.0.0.1:${await freePort()}`});
  const {url} = await run.startApp(env);
  const page = await clipboardPage(run.browser(), 'ru', {width: 1280, height: 800});
  const errors = [];
  page.on('pageerror', (err) => errors.push(String(err)));
  await createVault(page, url, 'error texts password');
  await page.click('.topbar-tab[data-module="gateway"]');

  // Before the first start: the token is refused in the page's words.
  for (const lang of ['ru', 'zh', 'en']) {
    i18n.setLang(lang);
    await page.evaluate((l) => window.setLang(l), lang);
    await page.click('[data-gw-panel="status"]');
    await page.click('#gw-show-token');
    await waitText(page, '#toast', t('err.gw_not_running'));
  }
  await page.click('#gw-start-btn');
  await waitText(page, '#gw-running-text', t('gateway.status.running'));

  for (const lang of ['ru', 'zh', 'en']) {
    i18n.setLang(lang);
    await page.evaluate((l) => window.setLang(l), lang);
    const untranslated = t('err.untranslated');
    await page.click('[data-gw-panel="providers"]');
    await page.click('#gw-provider-add');
    await page.fill('#gw-provider-name', 'p-' + lang);
    await page.fill('#gw-provider-model', 'm');
    for (const [base, key] of [
             ['ftp://models.example/v1', 'err.url_scheme'],
             ['http://127.0.0.2:9/v1', 'err.url_internal'],
    ]) {
      await page.fill('#gw-provider-base', base);
      await page.click('#gw-provider-save');
      await waitText(page, '#gw-provider-error', t(key));
    }
    const shown = await page.textContent('#gw-provider-error');
    assert.ok(!shown.includes(untranslated), `${lang}: ${shown}`);
    await page.screenshot({path: join(shots, `error-texts-provider-${lang}.png`)});
    await page.click('#gw-provider-cancel');

    // The policy rules name each type in the page's language.
    await page.click('[data-gw-panel="policy"]');
    const names = ['phone', 'aws_key', 'email'].map((id) => [id, t('gateway.type.' + id)]);
    await page.waitForFunction((want) => {
      const row = document.querySelector('#gw-rules-list .gw-rule');
      if (!row) return false;
      const text = (id) => row.querySelector(`.gw-rule-type option[value="${id}"]`)?.text;
      return want.every(([id, name]) => text(id) === name);
    }, names);
    await page.screenshot({path: join(shots, `error-texts-policy-${lang}.png`)});
  }
  assert.deepEqual(errors, []);
});
