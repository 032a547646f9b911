// The bridge and boot helpers of frontend/core/app.js, driven through a fake shell runtime.
import assert from 'node:assert/strict';
import {readdirSync, readFileSync} from 'node:fs';
import {afterEach, beforeEach, describe, mock, test} from 'node:test';

const app = await import('../../frontend/core/app.js');
const {t} = await import('../../frontend/core/i18n.js');
const {invoke, methodName, argsFor, ARG_ORDER, METHOD_OVERRIDES, NO_RECOVER, EVENTS} = app;

// Lets queued zero-delay tasks (the session recovery) run.
const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

function fakeRuntime(answers) {
  const calls = [];
  return {
    calls,
    call: async (method, ...args) => {
      calls.push({method, args});
      const answer = answers[method];
      if (answer instanceof Error || (answer && answer.reject !== undefined)) {
        throw answer instanceof Error ? answer : answer.reject;
      }
      return typeof answer === 'function' ? answer(...args) : answer;
    },
  };
}

describe('command table', () => {
  test('method names', () => {
    const cases = [
      ['unlock_recovery', 'main.App.UnlockRecovery'],
      ['exists', 'main.App.Exists'],
      ['transport_pair_with_qr', 'main.App.TransportPairWithQR'],
      ['join_vault_from_qr', 'main.App.JoinVaultFromQR'],
      ['join_qr_payload', 'main.App.JoinQRPayload'],
      ['open_external_url', 'main.App.OpenExternalURL'],
      ['gateway_set_provider_auth_style', 'main.App.GatewaySetProviderAuthStyle'],
      ['security_score', 'main.App.SecurityScore'],
    ];
    for (const [cmd, name] of cases) assert.equal(methodName(cmd), name);
  });

  test('arguments follow the table order; commands without an entry get none', () => {
    assert.deepEqual(
        argsFor('unlock_with_secret_key', {secretKey: 'K', password: 'P'}), ['P', 'K']);
    assert.deepEqual(
        argsFor('share_delete', {itemID: 'i', server: 's', shareVaultID: 'v'}), ['s', 'v', 'i']);
    assert.deepEqual(argsFor('set_favorite', {id: 'a'}), ['a', undefined]);
    assert.deepEqual(argsFor('security_score', {anything: 1}), []);
    assert.deepEqual(argsFor('no_such_command', {x: 1}), []);
    for (const cmd
             of ['security_score', 'download_update', 'install_update', 'gateway_registry_types']) {
      assert.equal(Object.hasOwn(ARG_ORDER, cmd), false, cmd);
    }
    for (const cmd
             of ['init', 'error_log_info', 'reveal_error_log', 'transport_pick_and_send',
                 'transport_pick_and_send_to_saved']) {
      assert.equal(Object.hasOwn(ARG_ORDER, cmd), true, cmd);
    }
    for (const cmd of Object.keys(METHOD_OVERRIDES))
      assert.equal(Object.hasOwn(ARG_ORDER, cmd), true, cmd);
    for (const cmd of NO_RECOVER) {
      const known =
          Object.hasOwn(ARG_ORDER, cmd) || ['download_update', 'install_update'].includes(cmd);
      assert.ok(known, `${cmd} is not a command`);
    }
    assert.equal(new Set(EVENTS).size, EVENTS.length);
  });
});

describe('invoke', () => {
  let saved;
  beforeEach(() => {
    saved = globalThis.velmora;
  });
  afterEach(() => {
    globalThis.velmora = saved;
  });

  test('calls the method positionally and resolves its result', async () => {
    const rt = fakeRuntime(
        {'main.App.UnlockWithSecretKey': (p, k) => `${p}/${k}`, 'main.App.SecurityScore': 7});
    globalThis.velmora = rt;
    assert.equal(
        await invoke('unlock_with_secret_key', {password: 'pw', secretKey: 'sk'}), 'pw/sk');
    assert.equal(await invoke('security_score', {ignored: true}), 7);
    assert.deepEqual(rt.calls, [
      {method: 'main.App.UnlockWithSecretKey', args: ['pw', 'sk']},
      {method: 'main.App.SecurityScore', args: []},
    ]);
  });

  test('fails with a plain string: the message, else the rejection as text', async () => {
    globalThis.velmora = fakeRuntime({
      'main.App.GetItem': new Error('item not found'),
      'main.App.List': {reject: 'raw text'},
      'main.App.Search': {reject: Object.assign(new Error(''), {toString: () => 'from toString'})},
    });
    await assert.rejects(invoke('get_item', {id: 'x'}), (e) => e === 'item not found');
    await assert.rejects(invoke('list'), (e) => e === 'raw text');
    await assert.rejects(invoke('search', {q: ''}), (e) => e === 'from toString');
    globalThis.velmora = undefined;
    await assert.rejects(invoke('list'), (e) => typeof e === 'string' && e.length > 0);
  });

  test('a lost session schedules one recovery, never from the sign-in commands', async () => {
    const rt = fakeRuntime({
      'main.App.Search': new Error('vault is locked'),
      'main.App.Lock': new Error('vault is locked'),
      'main.App.Load': new Error('vault is locked'),
      'main.App.Exists': false,
    });
    globalThis.velmora = rt;
    const existsCalls = () => rt.calls.filter((c) => c.method === 'main.App.Exists').length;

    for (const cmd of ['lock', 'load'])
      await assert.rejects(invoke(cmd), (e) => e === 'vault is locked');
    await settle();
    assert.equal(existsCalls(), 0);

    const failures = [1, 2, 3].map(() => invoke('search', {q: 'a'}).catch((e) => e));
    assert.deepEqual(
        await Promise.all(failures), ['vault is locked', 'vault is locked', 'vault is locked']);
    assert.equal(app.recoveryIsPending(), true);
    await settle();
    assert.equal(app.recoveryIsPending(), false);
    assert.equal(existsCalls(), 1);
    assert.equal(app.currentScreen, 'screen-init');
  });

  test(
      'recovery with a vault file loads it and shows the unlock screen; failures are swallowed',
      async () => {
        const rt = fakeRuntime({
          'main.App.ListMemory': new Error('memory: vault is not unlocked'),
          'main.App.Exists': true,
          'main.App.Load': null,
        });
        globalThis.velmora = rt;
        await assert.rejects(invoke('list_memory'));
        await settle();
        assert.deepEqual(
            rt.calls.map((c) => c.method),
            ['main.App.ListMemory', 'main.App.Exists', 'main.App.Load']);
        assert.equal(app.currentScreen, 'screen-unlock');

        globalThis.velmora = fakeRuntime({
          'main.App.List': new Error('vault is not initialized'),
          'main.App.Exists': new Error('disk gone')
        });
        await assert.rejects(invoke('list'));
        await settle();
        assert.equal(app.recoveryIsPending(), false);
      });
});

describe('helpers', () => {
  test('event payloads', () => {
    const cases = [
      [{data: {a: 1}}, {a: 1}],
      [{data: '{"a":2}'}, {a: 2}],
      [{data: 'not json'}, {}],
      [{data: '[1,2]'}, {}],
      [{data: 5}, {}],
      [{data: null}, {}],
      [{}, {}],
      [undefined, {}],
    ];
    for (const [ev, want] of cases) assert.deepEqual(app.evData(ev), want);
  });

  test('toast duration: a second line keeps it up longer', () => {
    assert.equal(app.toastDuration('Copied'), 2400);
    assert.equal(app.toastDuration('Unknown error\nfrobnicator exploded'), 7000);
  });

  test('window role from the query', () => {
    assert.equal(app.viewFrom(''), 'main');
    assert.equal(app.viewFrom('?view=auth'), 'auth');
    assert.equal(app.viewFrom('?view=main'), 'main');
    assert.equal(app.viewFrom('?x=1'), 'main');
    assert.equal(app.VIEW, 'main');
  });

  test('stored choices and their defaults, also with storage unavailable', () => {
    const defaults = {
      palette: 'iceberg',
      theme: 'system',
      animation: true,
      autoClear: true,
      compact: false,
      sendMode: 'slingshot'
    };
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
    const use = (storage) =>
        Object.defineProperty(globalThis, 'localStorage', {value: storage, configurable: true});
    try {
      use({
        getItem() { throw new Error('denied'); },
      });
      assert.deepEqual(app.prefs(), defaults);
      use(undefined);
      assert.deepEqual(app.prefs(), defaults);
      const data = {
        'tessary.palette': 'titan',
        'tessary.theme': 'dark',
        'tessary.animation': '0',
        'tessary.autoClear': '0',
        'tessary.density': '1',
        'tessary.sendMode': 'button',
      };
      use({getItem: (k) => data[k] ?? null});
      assert.deepEqual(app.prefs(), {
        palette: 'titan',
        theme: 'dark',
        animation: false,
        autoClear: false,
        compact: true,
        sendMode: 'button'
      });
      use({
        getItem: (k) =>
            ({'tessary.palette': 'Titan', 'tessary.theme': 'auto', 'tessary.animation': 'no'})[k] ??
            null
      });
      assert.deepEqual(app.prefs(), defaults);
    } finally {
      if (saved)
        Object.defineProperty(globalThis, 'localStorage', saved);
      else
        delete globalThis.localStorage;
    }
  });
});

describe('head script of index.html', () => {
  const html = readFileSync(new URL('../../frontend/index.html', import.meta.url), 'utf8');
  const script = /<script id="head-prefs">([\s\S]*?)<\/script>/.exec(html)[1];

  // The attributes the script sets, the window role apart (its own test below).
  function run(storage) {
    const attrs = {};
    const root = {setAttribute: (k, v) => (attrs[k] = v)};
    new Function('window', 'document', script)(
        {localStorage: storage, location: {search: '?view=main'}}, {documentElement: root});
    const {'data-view': _view, ...prefs} = attrs;
    return prefs;
  }
  const stored = (data) => ({getItem: (k) => data[k] ?? null});

  test('stands before the stylesheet', () => {
    assert.ok(html.indexOf('id="head-prefs"') < html.indexOf('theme.css'));
  });

  test('sets only the non-default choices', () => {
    const cases = [
      [{}, {}],
      [{'tessary.palette': 'iceberg'}, {}],
      [{'tessary.palette': 'lava'}, {}],
      [{'tessary.palette': 'titan'}, {'data-palette': 'titan'}],
      [
        {'tessary.palette': 'hearth', 'tessary.theme': 'light'},
        {'data-palette': 'hearth', 'data-theme': 'light'}
      ],
      [{'tessary.theme': 'dark'}, {'data-theme': 'dark'}],
      [{'tessary.theme': 'system'}, {}],
      [{'tessary.animation': '0'}, {'data-animation': 'off'}],
      [{'tessary.animation': '1'}, {}],
    ];
    for (const [data, want] of cases)
      assert.deepEqual(run(stored(data)), want, JSON.stringify(data));
  });

  test('unavailable storage leaves the defaults', () => {
    assert.deepEqual(
        run({
          getItem() { throw new Error('denied'); },
        }),
        {},
    );
    assert.deepEqual(run(undefined), {});
  });

  test('labels the window role from the query before the body exists', () => {
    const role = (search) => {
      const attrs = {};
      const root = {setAttribute: (k, v) => (attrs[k] = v)};
      new Function('window', 'document', script)({location: {search}}, {documentElement: root});
      return attrs['data-view'];
    };
    for (const [search, want] of [
             ['?view=auth', 'auth'],
             ['?view=main', 'main'],
             ['', 'main'],
             ['?view=settings', 'main'],
             ['?token=x&view=auth', 'auth'],
    ])
      assert.equal(role(search), want, search);
  });
});

describe('copyText', () => {
  let saved;
  let toastBox;
  let clipboardWrites;
  let clipboardFails;
  let listeners;

  beforeEach(() => {
    saved = {
      velmora: globalThis.velmora,
      document: Object.getOwnPropertyDescriptor(globalThis, 'document'),
      window: Object.getOwnPropertyDescriptor(globalThis, 'window'),
      navigator: Object.getOwnPropertyDescriptor(globalThis, 'navigator'),
      localStorage: Object.getOwnPropertyDescriptor(globalThis, 'localStorage'),
    };
    toastBox = {textContent: '', hidden: true, classList: {add() {}, remove() {}}};
    clipboardWrites = [];
    clipboardFails = false;
    listeners = {window: new Set(), document: new Set()};
    const target = (set) => ({
      addEventListener: (name, fn) => set.add(name),
      removeEventListener: (name, fn) => set.delete(name),
    });
    const define = (name, value) =>
        Object.defineProperty(globalThis, name, {value, configurable: true, writable: true});
    define('document', {
      ...target(listeners.document),
      getElementById: (id) => (id === 'toast' ? toastBox : null),
      hasFocus: () => true,
      createElement: () => {
        throw new Error('no text area here');
      },
    });
    define('window', target(listeners.window));
    define('navigator', {
      clipboard: {
        writeText: async (text) => {
          if (clipboardFails) throw new Error('denied');
          clipboardWrites.push(text);
        },
      },
    });
    define('localStorage', {getItem: (k) => ({'tessary.autoClear': '0'})[k] ?? null});
  });

  afterEach(() => {
    globalThis.velmora = saved.velmora;
    for (const name of ['document', 'window', 'navigator', 'localStorage']) {
      if (saved[name])
        Object.defineProperty(globalThis, name, saved[name]);
      else
        delete globalThis[name];
    }
  });

  test('secrets go through the back end secret path with the auto-clear choice', async () => {
    const rt = fakeRuntime({'main.App.ClipCopySecret': null, 'main.App.ClipCopy': null});
    globalThis.velmora = rt;
    assert.equal(await app.copyText('hunter2', {secret: true, msgKey: 'totp.copied'}), true);
    assert.equal(await app.copyText('plain'), true);
    assert.deepEqual(rt.calls, [
      {method: 'main.App.ClipCopySecret', args: ['hunter2', false]},
      {method: 'main.App.ClipCopy', args: ['plain']},
    ]);
    assert.equal(toastBox.textContent, t('toast.copied'));
    assert.deepEqual(clipboardWrites, []);
  });

  // Runs the timers up to `ms` and lets the wipe's awaited steps finish.
  async function advance(ms) {
    mock.timers.tick(ms);
    for (let i = 0; i < 10; i++) await Promise.resolve();
  }

  test(
      'a failing back end falls back to the page clipboard; a secret there is wiped unless something was copied since',
      async () => {
        mock.timers.enable({apis: ['setTimeout']});
        try {
          globalThis.velmora = fakeRuntime({
            'main.App.ClipCopySecret': new Error('clipboard: busy'),
            'main.App.ClipCopy': new Error('clipboard: busy')
          });
          Object.defineProperty(
              globalThis, 'localStorage', {value: {getItem: () => null}, configurable: true});
          assert.equal(await app.copyText('s3cret', {secret: true}), true);
          assert.deepEqual(clipboardWrites, ['s3cret']);
          await advance(app.TIMERS.fallbackWipe - 1);
          assert.deepEqual(clipboardWrites, ['s3cret']);
          await advance(1);
          assert.deepEqual(clipboardWrites, ['s3cret', ' '], 'wiped at 30 s');

          assert.equal(await app.copyText('s3cret', {secret: true}), true);
          assert.equal(await app.copyText('plain'), true);
          await advance(app.TIMERS.fallbackWipe);
          assert.deepEqual(
              clipboardWrites, ['s3cret', ' ', 's3cret', 'plain'], 'a later copy stays');
        } finally {
          mock.timers.reset();
        }
      });

  test(
      'in browser mode the page writes its clipboard too and clears a secret after 20 s',
      async () => {
        mock.timers.enable({apis: ['setTimeout']});
        try {
          const rt = fakeRuntime({
            'main.App.ClipCopySecret': null,
            'main.App.ClipCopy': null,
            'main.App.ClipRefreshSecret': true,
          });
          rt.mode = 'browser';
          rt.clipboardWrite = async (text) => clipboardWrites.push(text);
          globalThis.velmora = rt;
          Object.defineProperty(
              globalThis, 'localStorage', {value: {getItem: () => null}, configurable: true});
          assert.equal(await app.copyText('ann'), true);
          assert.equal(await app.copyText('123456', {secret: true}), true);
          assert.deepEqual(
              rt.calls.map((c) => c.method), ['main.App.ClipCopy', 'main.App.ClipCopySecret']);
          assert.deepEqual(clipboardWrites, ['ann', '123456']);
          // The next code follows while the code is the page's last copy...
          const ticket = app.copyTicket();
          assert.notEqual(await app.refreshSecretCopy(ticket, '654321'), null);
          assert.deepEqual(clipboardWrites, ['ann', '123456', '654321']);
          await advance(app.TIMERS.secretClear);
          assert.deepEqual(clipboardWrites, ['ann', '123456', '654321', ''], 'cleared at 20 s');
          // ...and never after another copy.
          const stale = app.copyTicket();
          assert.equal(await app.copyText('ann'), true);
          assert.equal(await app.refreshSecretCopy(stale, '111111'), null);
          assert.equal(clipboardWrites.at(-1), 'ann');
          assert.equal(rt.calls.filter((c) => c.method === 'main.App.ClipRefreshSecret').length, 1);
        } finally {
          mock.timers.reset();
        }
      });

  test('a refresh the back end refuses (the clipboard changed) writes nothing', async () => {
    const rt = fakeRuntime({'main.App.ClipCopySecret': null, 'main.App.ClipRefreshSecret': false});
    globalThis.velmora = rt;
    assert.equal(await app.copyText('123456', {secret: true}), true);
    assert.equal(await app.refreshSecretCopy(app.copyTicket(), '654321'), null);
    assert.deepEqual(clipboardWrites, []);
  });

  test('every way failing says so', async () => {
    globalThis.velmora = fakeRuntime({'main.App.ClipCopy': new Error('clipboard: busy')});
    clipboardFails = true;
    assert.equal(await app.copyText('x'), false);
    assert.equal(toastBox.textContent, t('toast.copy_failed'));
  });
});

describe('stylesheet', () => {
  const frontend = new URL('../../frontend/', import.meta.url);
  const linked = () => {
    const html = readFileSync(new URL('index.html', frontend), 'utf8');
    return [...html.matchAll(/<link rel="stylesheet" href="([^"]+)"/g)].map((m) => m[1]);
  };
  const sheetsOnDisk = (dir = '') =>
      readdirSync(new URL(dir, frontend), {withFileTypes: true}).flatMap((e) => {
        if (e.isDirectory()) return sheetsOnDisk(`${dir}${e.name}/`);
        return e.name.endsWith('.css') ? [`${dir}${e.name}`] : [];
      });

  // Blocks appended side by side can lose a closing brace in a merge; the browser then reads every
  // later rule as a nested one and drops it, with no error anywhere. A sheet the page does not link
  // is as silently lost.
  test('every sheet is linked, every block closes, and only at-rules hold other rules', () => {
    const sheets = linked();
    assert.deepEqual([...sheets].sort(), sheetsOnDisk().sort());
    for (const sheet of sheets) {
      const css = readFileSync(new URL(sheet, frontend), 'utf8')
                      .replace(/\/\*[\s\S]*?\*\//g, (c) => c.replace(/[^\n]/g, ''));
      const open = [];
      let line = 1;
      let head = '';
      for (const ch of css) {
        if (ch === '\n') line++;
        if (ch === '{') {
          const outer = open.at(-1);
          assert.ok(
              !outer || outer.head.startsWith('@'),
              `${sheet}:${line}: "${head.trim()}" opens inside "${outer?.head}" (line ${
                  outer?.line})`);
          open.push({head: head.trim(), line});
          head = '';
        } else if (ch === '}') {
          assert.ok(open.pop(), `${sheet}:${line}: a brace closes nothing`);
          head = '';
        } else if (ch === ';') {
          head = '';
        } else {
          head += ch;
        }
      }
      assert.deepEqual(open, [], `${sheet}: blocks left open`);
    }
  });
});
