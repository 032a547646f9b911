// The Gateway screen (frontend/screens/gateway/gateway.js) on a small fake document with a scripted
// back end: the order of the provider calls and what an empty key or an unlisted adapter does, the
// policy form's kept custom rules and unlisted rule types, the audit filter, the pairing
// identifier, the status and threat lines, the token's one showing, the two-click delete, the poll,
// and back-end strings kept as text.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {beforeEach, describe, mock, test} from 'node:test';

import {installPage} from './fake_page.mjs';
import {fakeRuntime} from './fake_runtime.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const app = await import('../../frontend/core/app.js');
const gwjs = await import('../../frontend/screens/gateway/gateway.js');
const {gw} = gwjs;
// The whole page, installed after the modules load so app.js does not start a window of its own.
installPage([], {page: true});

const $ = (id) => document.getElementById(id);

mock.method(globalThis, 'setInterval', () => 0);
gwjs.bindGatewayScreen();
mock.restoreAll();

function backEnd(answers) {
  const rt = fakeRuntime(answers);
  globalThis.velmora = rt;
  return rt;
}
const settle = () => new Promise((r) => setImmediate(r));

beforeEach(() => {
  i18n.setLang('en');
  $('toast').textContent = '';
});

describe('saving a provider', () => {
  const cases = [
    {
      name: 'a new provider with a key: one call with the style and key',
      key: 'sk-1',
      style: 'bearer',
      want: [['GatewaySaveProvider', 'bearer', 'sk-1']],
    },
    {
      name: 'an empty key keeps the stored one; an empty style is still sent',
      key: '',
      style: '',
      want: [['GatewaySaveProvider', '', '']],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const rt = backEnd({GatewayProviders: []});
      gwjs.openProviderForm(null);
      $('gw-provider-name').value = '  p1 ';
      $('gw-provider-base').value = ' http://127.0.0.1:9/v1 ';
      $('gw-provider-model').value = 'm';
      $('gw-provider-priority').value = 'x7';
      $('gw-provider-auth-style').value = c.style;
      $('gw-provider-key').value = c.key;
      await gwjs.saveProvider();
      const calls = rt.calls.filter((x) => x[0] !== 'GatewayProviders');
      assert.deepEqual(calls.map((x) => [x[0], x[2], x[3]]), c.want);
      assert.deepEqual(calls[0][1], {
        name: 'p1',
        adapter: 'openai',
        base_url: 'http://127.0.0.1:9/v1',
        model: 'm',
        enabled: true,
        priority: 0,
      });
      assert.equal($('gw-provider-form').hidden, true);
      assert.equal($('gw-provider-key').value, '');
      assert.equal($('toast').textContent, t('gateway.providers.saved'));
    });
  }

  test('a refused save stays on the open form with its error', async () => {
    const rt = backEnd({
      GatewaySaveProvider: new Error('unknown auth style: bearer, x-api-key or empty are allowed'),
    });
    gwjs.openProviderForm(null);
    $('gw-provider-name').value = 'p2';
    $('gw-provider-key').value = 'secret-key';
    await gwjs.saveProvider();
    assert.deepEqual(rt.calls.map((c) => c[0]), ['GatewaySaveProvider']);
    assert.equal($('gw-provider-form').hidden, false);
    assert.equal($('gw-provider-error').textContent, t('err.gw_auth_style'));
    assert.equal($('gw-provider-key').value, 'secret-key');
  });

  test('a name is required before any call', async () => {
    const rt = backEnd({});
    gwjs.openProviderForm(null);
    $('gw-provider-name').value = '   ';
    await gwjs.saveProvider();
    assert.deepEqual(rt.calls, []);
    assert.equal($('gw-provider-error').textContent, t('gateway.providers.need_name'));
  });

  test('a stored adapter and auth style the form does not list are saved unchanged', async () => {
    const stored = {
      name: 'g',
      adapter: 'gemini',
      base_url: 'http://127.0.0.1:9',
      model: 'gm',
      enabled: false,
      priority: 3,
      auth_style: 'x-goog-api-key',
    };
    const rt = backEnd({GatewayProviders: [stored]});
    gwjs.openProviderForm(stored);
    assert.equal($('gw-provider-name').disabled, true);
    assert.equal($('gw-provider-adapter').value, 'gemini');
    assert.equal($('gw-provider-auth-style').value, 'x-goog-api-key');
    await gwjs.saveProvider();
    assert.equal(rt.calls[0][1].adapter, 'gemini');
    assert.equal(rt.calls[0][1].enabled, false);
    assert.equal(rt.calls[0][1].priority, 3);
    assert.equal(rt.calls[0][2], 'x-goog-api-key');
    // The next provider's form does not keep the extra options.
    gwjs.openProviderForm(null);
    assert.deepEqual(
        [...$('gw-provider-adapter').options].map((o) => o.value), ['openai', 'anthropic']);
    assert.deepEqual(
        [...$('gw-provider-auth-style').options].map((o) => o.value), ['', 'bearer', 'x-api-key']);
  });

  test('delete needs a second click within 3 s; after 3 s the first is forgotten', async () => {
    mock.timers.enable({apis: ['setTimeout']});
    try {
      const rt = backEnd({GatewayProviders: [{name: 'p', adapter: 'openai'}]});
      await gwjs.loadProviders();
      const del = () => $('gw-providers-list').querySelector('.gw-provider-delete');
      await del().click();
      assert.equal(del().textContent, t('gateway.providers.delete_arm'));
      mock.timers.tick(3000);
      assert.equal(del().textContent, t('gateway.providers.delete'));
      await del().click();
      mock.timers.tick(2999);
      await del().click();
      await settle();
      assert.deepEqual(
          rt.calls.map((c) => c[0]),
          ['GatewayProviders', 'GatewayDeleteProvider', 'GatewayProviders']);
      assert.equal($('toast').textContent, 'Provider «p» deleted');
    } finally {
      mock.timers.reset();
    }
  });
});

describe('the policy form', () => {
  const registry = [
    {id: 'email', coverage: 'builtin'}, {id: 'phone', coverage: 'builtin'},
    {id: 'passport', coverage: 'planned'}
  ];
  const profiles = {
    strict: {
      name: 'strict',
      rules: [
        {type: 'email', contains: '', action: 'block'},
        {type: 'acme_id', contains: 'x', action: 'mask'}
      ],
      custom_rules: [{id: 'c1', kind: 'terms', terms: ['Project X'], action: 'block'}],
      routes: {default: 'p1', critical: 'local'},
    },
  };

  test('a rule type outside the registry is shown and saved unchanged', async () => {
    const rt = backEnd({
      GatewayProfiles: ['default', 'strict'],
      GatewayActiveProfile: 'strict',
      GatewayRegistryTypes: registry,
      GatewayReadProfile: (name) => profiles[name],
      GatewayWriteProfile: null,
    });
    await gwjs.loadPolicy();
    assert.deepEqual(
        [...$('gw-policy-select').options].map((o) => o.textContent),
        ['default', 'strict · active']);
    const rows = $('gw-rules-list').querySelectorAll('.gw-rule');
    assert.deepEqual(
        [...rows[0].querySelector('.gw-rule-type').options].map((o) => o.value),
        ['email', 'phone']);
    assert.deepEqual(
        [...rows[1].querySelector('.gw-rule-type').options].map((o) => o.value),
        ['email', 'phone', 'acme_id']);
    assert.equal(rows[1].querySelector('.gw-rule-type').value, 'acme_id');
    await gwjs.savePolicy();
    const write = rt.calls.find((c) => c[0] === 'GatewayWriteProfile');
    assert.equal(write[1], 'strict');
    assert.deepEqual(write[2], {
      name: 'strict',
      rules: profiles.strict.rules,
      custom_rules: profiles.strict.custom_rules,
      routes: {default: 'p1', contains_pii: '', critical: 'local'},
    });
  });

  test(
      'a failed profile read then Save writes no custom rules of the earlier profile', async () => {
        const rt = backEnd({
          GatewayProfiles: ['default', 'strict'],
          GatewayActiveProfile: 'strict',
          GatewayRegistryTypes: registry,
          GatewayReadProfile: (name) => {
            if (name === 'strict') return profiles.strict;
            throw new Error('gateway: read profile "default": permission denied');
          },
          GatewayWriteProfile: null,
        });
        await gwjs.loadPolicy();
        $('gw-policy-select').value = 'default';
        await $('gw-policy-select').fire('change');
        assert.match($('toast').textContent, /permission denied/);
        await gwjs.savePolicy();
        const write = rt.calls.find((c) => c[0] === 'GatewayWriteProfile');
        assert.equal(write[1], 'default');
        assert.equal(write[2].custom_rules, null);
      });

  test(
      'no profile selected: Save refuses on the error line; + Rule replaces the empty line',
      async () => {
        const rt = backEnd({
          GatewayProfiles: null,  // the gateway is stopped
          GatewayActiveProfile: '',
          GatewayRegistryTypes: new Error('boom'),
        });
        await gwjs.loadPolicy();
        await gwjs.savePolicy();
        assert.equal($('gw-policy-error').textContent, t('gateway.policy.need_rule_type'));
        assert.equal(rt.calls.some((c) => c[0] === 'GatewayWriteProfile'), false);

        gw.registry = registry;
        $('gw-rules-list').replaceChildren();
        $('gw-rules-list').append(document.createElement('p'));
        await $('gw-rule-add').click();
        const list = $('gw-rules-list');
        assert.equal(list.children.length, 1);
        assert.equal(list.querySelector('.gw-rule-type').value, 'email');
        assert.equal(list.querySelector('.gw-rule-action').value, 'tokenize');
      });
});

describe('the audit panel', () => {
  const entries = [
    {at: '2026-01-02T03:04:05Z', kind: 'provider_set', detail: 'p1'},
    {at: '2026-01-02T03:04:00Z', kind: 'start', detail: '127.0.0.1:8787'},
    {at: 'not a time', kind: 'weird_kind', detail: 'd'},
  ];
  const cases = [
    ['', 3],
    ['start', 1],
    ['provider_set', 1],
    ['token', 0],
    ['threat_base', 0],
  ];
  for (const [filter, rows] of cases) {
    test(`filter "${filter}" shows ${rows} rows without asking again`, async () => {
      const rt = backEnd({GatewayAuditLog: entries});
      await gwjs.loadAudit();
      $('gw-audit-filter').value = filter;
      await $('gw-audit-filter').fire('change');
      assert.equal(rt.calls.length, 1);
      assert.deepEqual(rt.calls[0], ['GatewayAuditLog', 200]);
      assert.equal($('gw-audit-body').children.length, rows);
      assert.equal($('gw-audit-empty').hidden, rows > 0);
      assert.equal($('gw-audit-table').hidden, rows === 0);
    });
  }

  test('kind labels and raw times', () => {
    assert.equal(gwjs.auditKindLabel('pair'), t('gateway.audit.kind.pair'));
    assert.equal(gwjs.auditKindLabel('weird_kind'), 'weird_kind');
    assert.equal(gwjs.localTime('not a time'), 'not a time');
  });
});

describe('pairing', () => {
  test('a typed identifier survives a change of browser; an untyped one follows it', async () => {
    gw.pairTyped = null;
    $('gw-pair-extension').value = '';
    $('gw-pair-browser').value = 'chrome';
    gwjs.drawPairing();
    assert.equal($('gw-pair-extension').value, gwjs.EXTENSION_IDS.chrome);
    $('gw-pair-browser').value = 'firefox';
    await $('gw-pair-browser').fire('change');
    assert.equal($('gw-pair-extension').value, gwjs.EXTENSION_IDS.firefox);
    $('gw-pair-extension').value = 'my-own-id';
    await $('gw-pair-extension').fire('input');
    $('gw-pair-browser').value = 'chrome';
    await $('gw-pair-browser').fire('change');
    assert.equal($('gw-pair-extension').value, 'my-own-id');

    const rt = backEnd({GatewayPair: new Error('gateway: token for host.json: item not found')});
    $('gw-pair-extension').value = '  my-own-id ';
    await gwjs.pair();
    assert.deepEqual(rt.calls, [['GatewayPair', 'chrome', 'my-own-id']]);
    assert.equal($('gw-pair-status').textContent, t('err.item_not_found'));
    $('gw-pair-extension').value = ' ';
    await gwjs.pair();
    assert.equal(rt.calls.length, 1);
    assert.equal($('gw-pair-status').textContent, t('gateway.pair.need_extension'));
  });
});

describe('status and threat base', () => {
  test('uptime', () => {
    const cases = [[0, '0h 0m 0s'], [59, '0h 0m 59s'], [3661, '1h 1m 1s'], [90061, '25h 1m 1s']];
    for (const [s, want] of cases) assert.equal(gwjs.uptimeText(s), want);
  });

  test('a gateway never started: Stopped, dashes, zero counts, only Start enabled', async () => {
    backEnd({
      GatewayStatus: {running: false, url: '', active_profile: '', provider_count: 0},
      GatewayThreatStatus: {present: false, skipped: []},
    });
    await gwjs.drawStatus();
    assert.equal($('gw-running-text').textContent, 'Stopped');
    assert.equal($('gw-indicator').classList.contains('is-stopped'), true);
    for (const [id, want] of [
             ['gw-url', '—'], ['gw-profile', '—'], ['gw-uptime', '—'], ['gw-provider-count', '0'],
             ['gw-findings-count', '0'], ['gw-audit-count', '0']])
      assert.equal($(id).textContent, want, id);
    assert.equal($('gw-start-btn').disabled, false);
    assert.equal($('gw-stop-btn').disabled, true);
    assert.equal($('gw-threat-state').getAttribute('data-state'), 'absent');
    assert.equal($('gw-threat-state').textContent, t('gateway.threat.absent'));
    assert.equal($('gw-threat-skipped').hidden, true);

    backEnd({
      GatewayStatus: {
        running: true,
        url: '127.0.0.1:8787',
        active_profile: 'default',
        provider_count: 2,
        uptime_seconds: 3725,
      },
      GatewayThreatStatus: new Error('ignored'),
    });
    await gwjs.drawStatus();
    assert.equal($('gw-running-text').textContent, 'Running');
    assert.equal($('gw-uptime').textContent, '1h 2m 5s');
    assert.equal($('gw-start-btn').disabled, true);
    assert.equal($('gw-stop-btn').disabled, false);
    // A failed threat read leaves the previous line.
    assert.equal($('gw-threat-state').getAttribute('data-state'), 'absent');
  });

  test('a language change redraws the active panel in the new language', async () => {
    backEnd({
      GatewayStatus: {running: true, uptime_seconds: 5},
      GatewayThreatStatus: {present: false},
    });
    app.show('screen-gateway');
    gw.panel = 'status';
    await gwjs.drawStatus();
    // The markup's dictionary marker must not put "stopped" back over a running gateway.
    $('gw-running-text').setAttribute('data-i18n', 'gateway.status.stopped');
    await gwjs.drawStatus();
    i18n.setLang('ru');
    await settle();
    assert.equal($('gw-running-text').textContent, i18n.t('gateway.status.running'));
    assert.equal($('gw-running-text').getAttribute('data-i18n'), null);
    assert.equal($('gw-threat-state').textContent, i18n.t('gateway.threat.absent'));
    app.show('screen-list');
  });

  test('threat lines', () => {
    const base = {present: true, domains: 12345, urls: 2, ips: 0, cidrs: 7, age_days: 3};
    const counts = 'domains: 12,345, URLs: 2, IPs: 0, networks: 7';
    assert.deepEqual(gwjs.threatView({...base, fresh: true, skipped: []}), {
      state: 'ready',
      text: `Base loaded (${counts}), 3 days old.`,
      skipped: '',
    });
    assert.deepEqual(gwjs.threatView({...base, fresh: false, age_days: 40, skipped: ['a', 'b']}), {
      state: 'old',
      text:
          `Base is out of date (${counts}), 40 days old. Known-bad destinations are still refused.`,
      skipped: 'Not included: a, b',
    });
    i18n.setLang('ru');
    assert.match(gwjs.threatView({...base, fresh: true}).text, /12\s345/u);
  });

  test('the token is shown once and held only by the copy handler', async () => {
    let rt = backEnd({GatewayToken: new Error('the gateway is not running')});
    await gwjs.showToken();
    assert.equal($('toast').textContent, t('err.gw_not_running'));

    const token = 'a'.repeat(64);
    rt = backEnd({GatewayToken: token, ClipCopySecret: null});
    $('gw-token').setAttribute('data-i18n', 'gateway.status.token_hidden');
    $('gw-copy-token').hidden = true;
    await gwjs.showToken();
    assert.equal($('gw-token').textContent, token);
    assert.equal($('gw-token').getAttribute('data-i18n'), null);
    assert.equal($('gw-token-warn').hidden, false);
    assert.equal($('gw-show-token').disabled, true);
    assert.equal($('gw-copy-token').hidden, false);
    assert.equal(JSON.stringify(gw).includes(token), false);
    await $('gw-copy-token').onclick();
    assert.equal(rt.calls[1][0], 'ClipCopySecret');
    assert.equal(rt.calls[1][1], token);
  });
});

describe('the request limit', () => {
  test('the stored limit fills the fields; a damaged file shows its error instead', async () => {
    backEnd({GatewaySettings: {rate_limit_per_sec: 2.5, rate_limit_burst: 7}});
    await gwjs.loadLimits();
    assert.equal($('gw-rate').value, '2.5');
    assert.equal($('gw-burst').value, '7');
    assert.equal($('gw-limits-error').textContent, '');

    i18n.setLang('ru');
    backEnd({
      GatewaySettings:
          new Error('gateway: reading settings.json: rate_limit_burst is not a whole number'),
    });
    await gwjs.loadLimits();
    assert.equal($('gw-limits-error').textContent, t('err.gw_settings_damaged'));
  });

  test('save sends the two numbers, a decimal comma included, and says so', async () => {
    const rt = backEnd({GatewaySetSettings: null});
    $('gw-rate').value = '0,5';
    $('gw-burst').value = '3';
    await gwjs.saveLimits();
    assert.deepEqual(
        rt.calls, [['GatewaySetSettings', {rate_limit_per_sec: 0.5, rate_limit_burst: 3}]]);
    assert.equal($('toast').textContent, t('gateway.limits.saved'));
    assert.equal($('gw-limits-save').disabled, false);
  });

  for (const lang of ['ru', 'en', 'zh']) {
    test(`a refused value reads in ${lang} and nothing is said to be saved`, async () => {
      i18n.setLang(lang);
      backEnd({
        GatewaySetSettings:
            new Error('gateway: the burst must be a whole number between 1 and 10000'),
      });
      $('gw-rate').value = '5';
      $('gw-burst').value = '1.5';
      await gwjs.saveLimits();
      assert.equal($('gw-limits-error').textContent, t('err.gw_burst_range'));
      assert.notEqual($('toast').textContent, t('gateway.limits.saved'));
    });
  }
});

describe('poll and events', () => {
  test('only the active panel of the current screen is polled', async () => {
    const rt = backEnd({
      GatewayStatus: {running: false},
      GatewayThreatStatus: {present: false},
      GatewayFindings: [],
      GatewayAuditLog: [],
    });
    app.show('screen-list');
    await gwjs.pollTick();
    assert.deepEqual(rt.calls, []);
    app.show('screen-gateway');
    const cases = [
      ['status', ['GatewayStatus', 'GatewayThreatStatus']],
      ['findings', ['GatewayFindings']],
      ['policy', []],
      ['providers', []],
      ['audit', ['GatewayAuditLog']],
      ['pairing', []],
    ];
    for (const [panel, want] of cases) {
      gw.panel = panel;
      rt.calls.length = 0;
      await gwjs.pollTick();
      assert.deepEqual(rt.calls.map((c) => c[0]), want, panel);
    }
    gw.panel = 'status';
    rt.calls.length = 0;
    app.dispatchEvent('gateway:audit', {data: {}});
    app.dispatchEvent('gateway:status', {data: {}});
    await settle();
    assert.deepEqual(
        rt.calls.map((c) => c[0]).sort(),
        ['GatewayAuditLog', 'GatewayStatus', 'GatewayThreatStatus']);
    app.show('screen-list');
  });
});

describe('back-end strings on the screen', () => {
  const evil = '<img src=x onerror=alert(1)>';

  test('provider names, findings, audit details and profile names stay text', async () => {
    backEnd({
      GatewayProviders: [{name: evil, adapter: evil, base_url: evil, model: '', auth_style: evil}],
      GatewayFindings:
          [{type: evil, risk: evil, route: evil, action: evil, request_hash: evil, at: evil}],
      GatewayAuditLog: [{at: evil, kind: evil, detail: evil}],
      GatewayProfiles: [evil],
      GatewayActiveProfile: evil,
      GatewayRegistryTypes: [],
      GatewayReadProfile: {name: evil, rules: [{type: evil, contains: evil, action: evil}]},
    });
    await gwjs.loadProviders();
    await gwjs.drawFindings();
    $('gw-audit-filter').value = '';
    await gwjs.loadAudit();
    await gwjs.loadPolicy();
    assert.ok($('gw-providers-list').textContent.includes(evil));
    assert.equal($('gw-findings-body').querySelectorAll('td')[0].textContent, evil);
    assert.equal($('gw-audit-body').querySelectorAll('td')[2].textContent, evil);
    assert.ok($('gw-policy-select').textContent.includes(evil));
    const writes = [];
    const walk = (n) => {
      writes.push(...n.innerHTMLWrites);
      n.children.forEach(walk);
    };
    walk(document.body);
    assert.deepEqual(writes.filter((w) => w.includes('onerror')), []);
  });
});

describe('markup and dictionaries of the two screens', () => {
  const html = readFileSync(new URL('../../frontend/index.html', import.meta.url), 'utf8');
  const section = (id) => {
    const start = html.indexOf(`<section id="${id}"`);
    return html.slice(start, html.indexOf('</section>', start));
  };

  test('every element the scripts look up is in the page', () => {
    const ids = {
      'screen-gateway': [
        'gw-indicator',
        'gw-running-text',
        'gw-url',
        'gw-profile',
        'gw-provider-count',
        'gw-findings-count',
        'gw-audit-count',
        'gw-uptime',
        'gw-start-btn',
        'gw-stop-btn',
        'gw-token',
        'gw-token-warn',
        'gw-show-token',
        'gw-copy-token',
        'gw-threat-block',
        'gw-threat-state',
        'gw-threat-skipped',
        'gw-threat-update',
        'gw-findings-table',
        'gw-findings-body',
        'gw-findings-empty',
        'gw-policy-select',
        'gw-policy-set-active',
        'gw-rules-list',
        'gw-rule-add',
        'gw-route-default',
        'gw-route-pii',
        'gw-route-critical',
        'gw-policy-save',
        'gw-policy-error',
        'gw-providers-list',
        'gw-provider-add',
        'gw-provider-form',
        'gw-provider-form-title',
        'gw-provider-name',
        'gw-provider-adapter',
        'gw-provider-auth-style',
        'gw-provider-base',
        'gw-provider-model',
        'gw-provider-priority',
        'gw-provider-enabled',
        'gw-provider-key',
        'gw-provider-save',
        'gw-provider-cancel',
        'gw-provider-error',
        'gw-audit-filter',
        'gw-audit-table',
        'gw-audit-body',
        'gw-audit-empty',
        'gw-pair-browser',
        'gw-pair-extension',
        'gw-pair-generate',
        'gw-pair-status',
        ...gwjs.PANELS.map((p) => 'gw-panel-' + p)
      ],
      'screen-memory': [
        'mem-card-build', 'mem-card-copy', 'mem-card-hide', 'mem-card-out', 'mem-form', 'mem-type',
        'mem-title', 'mem-content', 'mem-error', 'mem-list', 'mem-empty'
      ],
    };
    for (const [screen, list] of Object.entries(ids)) {
      const markup = section(screen);
      for (const id of list) assert.ok(markup.includes(`id="${id}"`), `${screen}: ${id}`);
    }
    for (const p of gwjs.PANELS) assert.ok(html.includes(`data-gw-panel="${p}"`), p);
    assert.match(html, /<div id="module-banner"[^>]*role="status"[^>]*hidden>/);
    assert.match(html, /class="module-banner-text"/);
  });

  test('every dictionary key the screens name exists in all three languages', () => {
    const sources = [
      section('screen-gateway'),
      section('screen-memory'),
      readFileSync(new URL('../../frontend/screens/gateway/gateway.js', import.meta.url), 'utf8'),
      readFileSync(new URL('../../frontend/screens/memory/memory.js', import.meta.url), 'utf8'),
    ].join('\n');
    const keys = new Set();
    for (const m of sources.matchAll(/data-i18n(?:-placeholder|-tooltip|-aria)?="([^"]+)"/g))
      keys.add(m[1]);
    for (const m of sources.matchAll(/'((?:gateway|memory|module|toast|list)\.[a-z_.]+[a-z_])'/g))
      keys.add(m[1]);
    for (const a of gwjs.RULE_ACTIONS) keys.add('gateway.policy.action.' + a);
    for (const k of gwjs.AUDIT_KINDS) keys.add('gateway.audit.kind.' + k);
    // The scan found what the scripts and markup name.
    for (const k of ['gateway.status.uptime_fmt', 'memory.card_heading', 'gateway.nav.pairing'])
      assert.ok(keys.has(k), k);
    for (const lang of i18n.LANGS) {
      i18n.setLang(lang);
      const missing = [...keys].filter((k) => !i18n.hasKey(k));
      assert.deepEqual(missing, [], lang);
    }
  });
});
