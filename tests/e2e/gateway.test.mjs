// The Gateway screen with the real executable in browser mode: a private home, the gateway on an
// injected port, our fake providers behind it and 127.0.0.1 allowed as a provider host. The pills
// show one panel each in every palette; with the back end's gateway methods present, the screen
// drives the gateway end to end (status before the first start, token, providers and their stored
// key, a rule the running gateway applies, findings, audit filter, threat snapshot, pairing).
// Screenshots go to VELMORA_ARTIFACTS (default build/artifacts).
import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {createHash} from 'node:crypto';
import {existsSync, mkdirSync, readdirSync, statSync, writeFileSync} from 'node:fs';
import {dirname, join, resolve} from 'node:path';
import {createInterface} from 'node:readline';
import {after, test} from 'node:test';

import {clipboardPage, createVault, fileRun, freePort, readClipboard, shots, STEP_WAIT, waitScreen} from './harness.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;

const run = fileRun('velmora-gateway-');
const PASSWORD = 'gateway screen password';
const fakeProgram = resolve(process.env.VELMORA_FAKE_PROVIDERS || 'build/asan/fake_providers');

const bridge = (page, method, ...args) =>
    page.evaluate(([m, a]) => window.velmora.call(`main.App.${m}`, ...a), [method, args]);

async function waitText(page, selector, want, timeout = STEP_WAIT) {
  await page.waitForFunction(
      ([s, w]) => document.querySelector(s)?.textContent === w, [selector, want], {timeout});
}

async function setPalette(page, palette) {
  await page.evaluate((p) => {
    if (p === 'iceberg')
      document.documentElement.removeAttribute('data-palette');
    else
      document.documentElement.setAttribute('data-palette', p);
  }, palette);
}

// A threat-base snapshot file as the gateway keeps it: two domains, one URL hash, one address and
// one prefix, built two days ago.
function threatSnapshot(builtAt) {
  const u16 = (n) => {
    const b = Buffer.alloc(2);
    b.writeUInt16BE(n);
    return b;
  };
  const u32 = (n) => {
    const b = Buffer.alloc(4);
    b.writeUInt32BE(n);
    return b;
  };
  const i64 = (n) => {
    const b = Buffer.alloc(8);
    b.writeBigInt64BE(BigInt(n));
    return b;
  };
  const str = (s) => Buffer.concat([u16(Buffer.byteLength(s)), Buffer.from(s)]);
  const sha = (s) => createHash('sha256').update(s).digest();
  const body = Buffer.concat([
    Buffer.from('TZRHB1\n'),
    u16(1),
    i64(builtAt),
    u32(1),
    str('test-feed'),
    str('https://feeds.example.org/list.txt'),
    str('CC0'),
    i64(builtAt),
    sha('list'),
    u32(5),
    u32(2),
    str('bad.example'),
    str('evil.example'),
    u32(1),
    sha('http://bad.example/x'),
    u32(1),
    Buffer.from([4, 203, 0, 113, 7]),
    u32(1),
    Buffer.from([4, 198, 51, 100, 0, 24]),
  ]);
  return Buffer.concat([body, sha(body)]);
}

function findFile(root, name) {
  for (const entry of readdirSync(root)) {
    const path = join(root, entry);
    const st = statSync(path);
    if (st.isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    } else if (entry === name) {
      return path;
    }
  }
  return null;
}

let home;
let page;
let gatewayPort;
let hubReason = '';
let fakes;
let bases;

// Run once, by the first test that needs it (after the harness has started the browser).
let started = null;
const setUp = () => (started ||= startAll());

async function startAll() {
  gatewayPort = await freePort();
  let env;
  ({home, env} = run.freshHome({
    VELMORA_GATEWAY_ADDR: `127.0.0.1:${gatewayPort}`,
    VELMORA_GATEWAY_ALLOW_HOSTS: '127.0.0.1',
  }));
  const {url} = await run.startApp(env);
  page = await clipboardPage(run.browser(), 'en');
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  await createVault(page, url, PASSWORD);
  // The gateway's App methods may not be part of this build yet.
  try {
    await bridge(page, 'GatewayStatus');
  } catch (err) {
    const m = /unknown method "[^"]*"/.exec(String(err && err.message ? err.message : err));
    if (m) hubReason = `the back end has no gateway methods yet (${m[0]})`;
  }
}

after(() => {
  if (fakes) fakes.stdin.end();
});

test('each pill shows its own panel, in every palette', async () => {
  await setUp();
  await page.click('.topbar-tab[data-module="gateway"]');
  await waitScreen(page, 'screen-gateway');
  const panels = ['status', 'findings', 'policy', 'providers', 'audit', 'pairing'];
  for (const name of panels) {
    await page.click(`[data-gw-panel="${name}"]`);
    const shown = await page.$$eval(
        '[id^="gw-panel-"]', (ns) => ns.filter((n) => !n.hidden).map((n) => n.id));
    assert.deepEqual(shown, [`gw-panel-${name}`]);
    assert.equal(await page.getAttribute(`[data-gw-panel="${name}"]`, 'aria-selected'), 'true');
  }
  // An untyped extension identifier follows the browser.
  assert.equal(await page.inputValue('#gw-pair-extension'), 'mcgpindkahlbfjoepkdnacgmhiblojfe');
  await page.selectOption('#gw-pair-browser', 'firefox');
  assert.match(await page.inputValue('#gw-pair-extension'), /^[^@\s]+@[^@\s]+$/);
  await page.click('[data-gw-panel="status"]');
  for (const palette of ['iceberg', 'hearth', 'titan']) {
    await setPalette(page, palette);
    await page.screenshot({path: join(shots, `gateway-${palette}.png`)});
  }
  await setPalette(page, 'iceberg');
  assert.deepEqual(page.errors, []);
});

test('the gateway driven from its screen', async (t2) => {
  await setUp();
  if (hubReason) {
    t2.skip(hubReason);
    return;
  }
  fakes = spawn(fakeProgram, [], {stdio: ['pipe', 'pipe', 'inherit']});
  bases = JSON.parse(await new Promise((ok, fail) => {
    createInterface({input: fakes.stdout}).once('line', ok);
    fakes.once('error', fail);
  }));
  const gatewayBase = `http://127.0.0.1:${gatewayPort}`;

  await page.click('.topbar-tab[data-module="gateway"]');
  await page.click('[data-gw-panel="status"]');

  // Never started: stopped, no address, no counts; the token is refused.
  await waitText(page, '#gw-running-text', 'Stopped');
  assert.equal(await page.textContent('#gw-url'), '—');
  assert.equal(await page.textContent('#gw-provider-count'), '0');
  await page.click('#gw-show-token');
  await waitText(page, '#toast', t('err.gw_not_running'));
  await page.waitForFunction(
      () => document.getElementById('gw-threat-state').dataset.state === 'absent');
  assert.equal(await page.textContent('#gw-threat-state'), t('gateway.threat.absent'));

  // A threat snapshot in the gateway folder is read at the start.
  const vaultPath = String(await bridge(page, 'VaultPath')).replace(/^"|"$/g, '');
  const gatewayDir = join(dirname(vaultPath), 'gateway');
  mkdirSync(gatewayDir, {recursive: true, mode: 0o700});
  writeFileSync(
      join(gatewayDir, 'threatbase.bin'), threatSnapshot(Math.floor(Date.now() / 1000) - 2 * 86400),
      {mode: 0o600});

  await page.click('#gw-start-btn');
  await waitText(page, '#gw-running-text', 'Running');
  assert.equal(await page.textContent('#gw-url'), `127.0.0.1:${gatewayPort}`);
  await page.waitForFunction(
      () => document.getElementById('gw-threat-state').dataset.state === 'ready');
  assert.equal(await page.textContent('#gw-threat-state'), t('gateway.threat.ready', {
                 counts: t('gateway.threat.counts', {domains: 2, urls: 1, ips: 1, cidrs: 1}),
                 days: 2,
               }));

  // The token is shown once, copied through the secret path, and opens the model list.
  await page.click('#gw-show-token');
  await page.waitForFunction(
      () => /^\S{32,}$/.test(document.getElementById('gw-token').textContent));
  const token = await page.textContent('#gw-token');
  assert.equal(await page.isDisabled('#gw-show-token'), true);
  await page.click('#gw-copy-token');
  await waitText(page, '#toast', t('toast.copied'));
  assert.equal(await readClipboard(page), token);
  const auth = {Authorization: `Bearer ${token}`, 'Content-Type': 'application/json'};
  const models = await fetch(`${gatewayBase}/v1/models`, {headers: auth});
  assert.equal(models.status, 200);

  // The request limit, edited on the screen, reaches the running gateway at once; a refused
  // value is said in the screen's words and changes nothing.
  await page.waitForFunction(() => document.getElementById('gw-burst').value === '20');
  assert.equal(await page.inputValue('#gw-rate'), '5');
  await page.fill('#gw-burst', '0');
  await page.click('#gw-limits-save');
  await waitText(page, '#gw-limits-error', t('err.gw_burst_range'));
  await page.fill('#gw-rate', '0.1');
  await page.fill('#gw-burst', '1');
  await page.click('#gw-limits-save');
  await waitText(page, '#toast', t('gateway.limits.saved'));
  assert.equal(await page.textContent('#gw-limits-error'), '');
  const limited = [];
  for (let i = 0; i < 2; i++)
    limited.push((await fetch(`${gatewayBase}/v1/models`, {headers: auth})).status);
  assert.deepEqual(limited, [200, 429]);
  await page.fill('#gw-rate', '1000');
  await page.fill('#gw-burst', '10000');
  await page.click('#gw-limits-save');
  await page.waitForFunction(() => document.getElementById('gw-limits-save').disabled === false);
  assert.equal(await page.textContent('#gw-limits-error'), '');
  const chat = (content) => fetch(`${gatewayBase}/v1/chat/completions`, {
    method: 'POST',
    headers: auth,
    body: JSON.stringify({model: 'gpt-4o-mini', messages: [{role: 'user', content}]}),
  });

  // A provider with a key; edited with the key field empty, the stored key still goes out.
  await page.click('[data-gw-panel="providers"]');
  await page.click('#gw-provider-add');
  await page.fill('#gw-provider-name', 'openai');
  await page.fill('#gw-provider-base', `${bases.openai}/v1`);
  await page.fill('#gw-provider-model', 'gpt-4o-mini');
  await page.fill('#gw-provider-key', 'sk-stored-first');
  await page.click('#gw-provider-save');
  await waitText(page, '#toast', t('gateway.providers.saved'));
  await page.waitForSelector('#gw-providers-list .gw-provider');
  await page.click('#gw-providers-list .gw-provider-edit');
  assert.equal(await page.inputValue('#gw-provider-key'), '');
  assert.equal(await page.isDisabled('#gw-provider-name'), true);
  await page.fill('#gw-provider-priority', '5');
  await page.click('#gw-provider-save');
  await page.waitForFunction(
      () => document.getElementById('gw-providers-list').textContent.includes(': 5'));
  const answered = await chat('hello there');
  assert.equal(answered.status, 200, await answered.clone().text());
  const seen = await (await fetch(`${bases.openai}/_fake/requests`)).json();
  const headers = Object.fromEntries(seen.at(-1).headers.map(([k, v]) => [k.toLowerCase(), v]));
  assert.equal(headers.authorization, 'Bearer sk-stored-first');

  // A rule changed on the screen reaches the running gateway within seconds.
  await page.click('[data-gw-panel="policy"]');
  await page.waitForFunction(() => document.querySelectorAll('#gw-rules-list .gw-rule').length > 0);
  assert.equal(await page.inputValue('#gw-policy-select'), 'default');
  await page.click('#gw-rule-add');
  const last = page.locator('#gw-rules-list .gw-rule').last();
  await last.locator('.gw-rule-type').selectOption('email');
  await last.locator('.gw-rule-action').selectOption('block');
  await page.click('#gw-policy-save');
  await waitText(page, '#toast', t('gateway.policy.saved'));
  const until = Date.now() + STEP_WAIT;
  let blocked = 0;
  while (Date.now() < until) {
    blocked = (await chat('write to ann@example.org please')).status;
    if (blocked === 422) break;
    await new Promise((r) => setTimeout(r, 500));
  }
  assert.equal(blocked, 422);

  // The e-mail is among the findings, named in the page's language, never by its raw ids.
  for (const lang of ['en', 'ru', 'zh']) {
    i18n.setLang(lang);
    await page.evaluate((l) => window.setLang(l), lang);
    await page.click('[data-gw-panel="status"]');
    await page.click('[data-gw-panel="findings"]');
    await page.waitForFunction(
        (want) => [...document.querySelectorAll('#gw-findings-body tr')].some(
            (tr) => tr.children[1]?.textContent === want),
        t('gateway.type.email'));
    const row = await page.evaluate(
        (want) => [...document.querySelectorAll('#gw-findings-body tr')]
                      .map((tr) => [...tr.children].slice(1, 5).map((td) => td.textContent))
                      .find((cells) => cells[0] === want),
        t('gateway.type.email'));
    assert.deepEqual(row, [
      t('gateway.type.email'), t('gateway.risk.medium'), t('gateway.route.blocked'),
      t('gateway.policy.action.block')
    ]);
    await page.screenshot({path: join(shots, `gateway-findings-${lang}.png`)});
  }
  i18n.setLang('en');
  await page.evaluate(() => window.setLang('en'));

  // Audit: entries of the session; the "token" filter shows nothing.
  await page.click('[data-gw-panel="audit"]');
  await page.waitForFunction(() => document.querySelectorAll('#gw-audit-body tr').length > 0);
  await page.selectOption('#gw-audit-filter', 'token');
  assert.equal(await page.locator('#gw-audit-body tr').count(), 0);
  assert.equal(await page.isVisible('#gw-audit-empty'), true);
  await page.selectOption('#gw-audit-filter', '');

  // Pairing writes the native host's files into the private home.
  await page.click('[data-gw-panel="pairing"]');
  await page.selectOption('#gw-pair-browser', 'chrome');
  await page.fill('#gw-pair-extension', 'abcdefghijklmnopabcdefghijklmnop');
  await page.click('#gw-pair-generate');
  await waitText(page, '#gw-pair-status', t('gateway.pair.success'));
  assert.ok(findFile(home, 'com.velmora.gateway.json'), 'a native-messaging manifest in the home');
  assert.ok(existsSync(join(gatewayDir, 'host.json')));

  await page.click('[data-gw-panel="status"]');
  for (const palette of ['iceberg', 'hearth', 'titan']) {
    await setPalette(page, palette);
    await page.screenshot({path: join(shots, `gateway-running-${palette}.png`)});
  }
  await setPalette(page, 'iceberg');
  assert.deepEqual(page.errors, []);
});
