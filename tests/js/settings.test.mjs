// Settings, the new-vault confirmation, the command palette, the clipboard overlay and the window
// keys on a small fake page, with the back end replaced by a scripted runtime.
import assert from 'node:assert/strict';
import {beforeEach, describe, mock, test} from 'node:test';

import {fakeStorage, installPage} from './fake_page.mjs';
import {fakeRuntime} from './fake_runtime.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const app = await import('../../frontend/core/app.js');
const settings = await import('../../frontend/screens/settings/settings.js');
const palette = await import('../../frontend/core/palette.js');
const overlay = await import('../../frontend/core/overlay.js');
const keys = await import('../../frontend/core/keys.js');

let doc, rt, storage, vaultCalls;
const $ = (id) => doc.getElementById(id);
const radios = () => [...doc.querySelectorAll('input[name="settings-palette"]')];
const names = () => rt.calls.map((c) => c[0]);
const flush = () => new Promise((r) => setImmediate(r));
const key = (k, extra = {}) => ({key: k, preventDefault() {}, ...extra});

function page(answers) {
  rt = fakeRuntime(answers);
  globalThis.velmora = rt;
}

const login = (id, title, extra = {}) => ({
  id,
  title,
  kind: 'login',
  favorite: false,
  fields: [{key: 'username', value: 'u-' + id}, {key: 'password', value: 'p-' + id}],
  ...extra,
});

beforeEach(() => {
  doc = installPage([], {page: true}).doc;
  doc.getElementById('screen-list').hidden = false;
  storage = fakeStorage();
  globalThis.localStorage = storage;
  i18n.setLang('en');
  settings.forgetPageChoices();
  vaultCalls = [];
  const state = {itemsCache: []};
  palette.useVaultApi({
    state,
    openDetail: (id) => vaultCalls.push(['openDetail', id]),
    openAdd: (kind) => vaultCalls.push(['openAdd', kind]),
    openGenModal: () => vaultCalls.push(['openGenModal']),
    lockToUnlock: () => vaultCalls.push(['lockToUnlock']),
    closeGenModal: () => {
      vaultCalls.push(['closeGenModal']);
      $('gen-modal').hidden = true;
    },
  });
  if (palette.paletteOpen()) palette.closePalette();
  if (overlay.clipOpen()) overlay.closeClipPanel();
  for (const k of Object.keys(overlay.transferHooks)) overlay.transferHooks[k] = null;
  page({});
});

// ---- Preferences ----

describe('preferences', () => {
  test('each choice is validated, stored and applied at once', () => {
    const root = doc.documentElement;
    assert.equal(settings.setPalette('titan'), true);
    assert.equal(storage.map.get('tessary.palette'), 'titan');
    assert.equal(root.getAttribute('data-palette'), 'titan');
    assert.equal(settings.setPalette('iceberg'), true);
    assert.equal(root.getAttribute('data-palette'), null);
    assert.equal(settings.setPalette('neon'), false);
    assert.equal(storage.map.get('tessary.palette'), 'iceberg');

    assert.equal(settings.setTheme('dark'), true);
    assert.equal(root.getAttribute('data-theme'), 'dark');
    assert.equal(settings.setTheme('system'), true);
    assert.equal(root.getAttribute('data-theme'), null);
    assert.equal(settings.setTheme('sepia'), false);
    assert.equal(storage.map.get('tessary.theme'), 'system');

    settings.setAnimation(false);
    assert.equal(root.getAttribute('data-animation'), 'off');
    assert.equal(storage.map.get('tessary.animation'), '0');
    settings.setAnimation(true);
    assert.equal(root.getAttribute('data-animation'), null);

    settings.setDensity(true);
    assert.equal(doc.body.getAttribute('data-density'), 'compact');
    assert.equal(storage.map.get('tessary.density'), '1');
    settings.setDensity(false);
    assert.equal(doc.body.getAttribute('data-density'), '');

    settings.setAutoClear(false);
    assert.equal(storage.map.get('tessary.autoClear'), '0');
    assert.equal(app.prefs().autoClear, false);
  });

  test('the send mode takes only its three values and redraws the send widgets', () => {
    const redraw = mock.fn();
    app.settingsHooks.refreshSendWidgets = redraw;
    try {
      assert.equal(settings.setSendMode('slider'), true);
      assert.equal(storage.map.get('tessary.sendMode'), 'slider');
      assert.equal(settings.setSendMode('catapult'), false);
      assert.equal(storage.map.get('tessary.sendMode'), 'slider');
      assert.equal(redraw.mock.callCount(), 1);
    } finally {
      app.settingsHooks.refreshSendWidgets = null;
    }
  });

  test('a failed storage write keeps the choice for the page', async () => {
    storage.failing = true;
    settings.setPalette('hearth');
    settings.setAutoClear(false);
    assert.equal(doc.documentElement.getAttribute('data-palette'), 'hearth');
    assert.equal(storage.map.has('tessary.palette'), false);
    await settings.refreshSettings();
    assert.deepEqual(radios().map((r) => r.checked), [false, true, false]);
    assert.equal($('settings-autoclear').checked, false);
  });
});

// ---- Settings window ----

describe('settings window', () => {
  test('opening fills the controls from storage, the version and the biometric row', async () => {
    storage.map.set('tessary.autoClear', '0');
    storage.map.set('tessary.density', '1');
    storage.map.set('tessary.theme', 'light');
    storage.map.set('tessary.palette', 'titan');
    storage.map.set('tessary.sendMode', 'button');
    page({BiometricAvailable: true, BiometricEnabled: true, AppVersion: '1.4.8'});
    await settings.refreshSettings();
    assert.equal($('settings-autoclear').checked, false);
    assert.equal($('settings-density').checked, true);
    assert.equal($('settings-animation').checked, true);
    assert.equal($('settings-theme').value, 'light');
    assert.equal($('settings-send-mode').value, 'button');
    assert.deepEqual(radios().map((r) => r.checked), [false, false, true]);
    assert.equal($('settings-bio-row').hidden, false);
    assert.equal($('settings-bio-hint').hidden, false);
    assert.equal($('settings-bio').checked, true);
    assert.equal($('settings-app-version').textContent, '1.4.8');
  });

  test(
      'the biometric row hides when unavailable or unknown; the version falls back to a dash',
      async () => {
        for (const answers of
                 [{BiometricAvailable: false, AppVersion: ''},
                  {BiometricAvailable: new Error('boom'), AppVersion: new Error('boom')},
                  {BiometricAvailable: true, BiometricEnabled: new Error('boom'), AppVersion: null},
        ]) {
          $('settings-bio-row').hidden = false;
          page(answers);
          await settings.refreshSettings();
          assert.equal($('settings-bio-row').hidden, true);
          assert.equal($('settings-bio-hint').hidden, true);
          assert.equal($('settings-app-version').textContent, '—');
        }
      });

  test('a failed biometric toggle puts the check back and explains', async () => {
    page({BiometricEnable: new Error('biometric: Windows Hello is not available on this device')});
    $('settings-bio').checked = true;
    await settings.toggleBiometric(true);
    assert.equal($('settings-bio').checked, false);
    assert.equal(
        $('toast').textContent,
        i18n.translateError('biometric: Windows Hello is not available on this device'));
    page({BiometricDisable: null});
    $('settings-bio').checked = false;
    await settings.toggleBiometric(false);
    assert.deepEqual(names(), ['BiometricDisable']);
    assert.equal($('settings-bio').checked, false);
    page({BiometricEnable: null});
    $('settings-bio').checked = true;
    await settings.toggleBiometric(true);
    assert.equal($('toast').textContent, t('bio.enabled'));
  });

  test('settings open over the screen and its tool windows and close back to them', async () => {
    app.show('screen-detail');
    $('gen-modal').hidden = false;
    const before = $('detail-edit');
    before.focus();
    await settings.openSettings();
    assert.equal(settings.settingsOpen(), true);
    assert.equal($('settings-modal').hidden, false);
    assert.equal(app.currentScreen, 'screen-detail');
    assert.equal($('screen-detail').hidden, false);
    assert.equal($('gen-modal').hidden, false, 'the generator stays open underneath');
    assert.equal(doc.activeElement, $('settings-close'));
    assert.deepEqual(vaultCalls, []);
    settings.closeSettings();
    assert.equal($('settings-modal').hidden, true);
    assert.equal(app.currentScreen, 'screen-detail');
    assert.equal($('screen-detail').hidden, false);
    assert.equal($('gen-modal').hidden, false);
    assert.equal(doc.activeElement, before, 'the focus goes back where it was');
  });
});

// ---- New vault ----

describe('new vault', () => {
  async function openConfirm() {
    settings.bindSettings();
    await $('settings-new-vault').fire('click');
    assert.equal($('newvault-modal').hidden, false);
    assert.equal($('newvault-submit').disabled, true);
  }
  async function type(text) {
    $('newvault-word').value = text;
    await $('newvault-word').fire('input');
  }

  test('only the control word of the current language enables the button', async () => {
    await openConfirm();
    assert.equal(doc.activeElement, $('newvault-word'));
    for (const [text, enabled] of [
             ['удалить', false], ['Delete', false], ['  delete  ', true], ['delet', false]]) {
      await type(text);
      assert.equal($('newvault-submit').disabled, !enabled, text);
    }
    i18n.setLang('ru');
    await type('удалить');
    assert.equal($('newvault-submit').disabled, false);
  });

  test('a word of the old language after a switch erases nothing', async () => {
    await openConfirm();
    await type('delete');
    i18n.setLang('zh');
    await $('newvault-form').fire('submit');
    assert.deepEqual(rt.calls, []);
    assert.equal($('newvault-error').textContent, t('newvault.confirm'));
    assert.equal($('newvault-modal').hidden, false);
  });

  test('a failed reset keeps the window with the reason', async () => {
    page({ResetVault: new Error('vault file is locked by another process')});
    await openConfirm();
    await type('delete');
    await $('newvault-form').fire('submit');
    assert.deepEqual(names(), ['ResetVault']);
    assert.equal(
        $('newvault-error').textContent,
        i18n.translateError('vault file is locked by another process'));
    assert.equal($('newvault-modal').hidden, false);
  });

  test('a reset hands the device back to the sign-in window', async () => {
    page({ResetVault: null, EnterAuth: new Error('ignored')});
    await openConfirm();
    await type('delete');
    await $('newvault-form').fire('submit');
    assert.deepEqual(names(), ['ResetVault', 'EnterAuth']);
    assert.equal($('newvault-modal').hidden, true);
    assert.equal($('newvault-word').value, '');
    assert.equal($('toast').textContent, t('newvault.done'));
  });
});

// ---- Command palette ----

describe('palette rows', () => {
  const many =
      Array.from({length: 12}, (_, i) => login('id' + i, 'T' + i, {favorite: i % 2 === 0}));

  test('entries: eight results with a query, five favourites without', () => {
    assert.deepEqual(
        palette.entryRows(many, 'x').map((r) => r.item.id),
        ['id0', 'id1', 'id2', 'id3', 'id4', 'id5', 'id6', 'id7']);
    assert.deepEqual(
        palette.entryRows(many, '  ').map((r) => r.item.id), ['id0', 'id2', 'id4', 'id6', 'id8']);
    const [row] = palette.entryRows([{id: 'a', title: ' ', kind: 'card', favorite: true}], '');
    assert.deepEqual([row.label, row.sub], [t('list.untitled'), t('kind.card')]);
  });

  test('copy rows only for non-empty login and password, named by the record', () => {
    const rows = palette.copyRows(login('a', 'Mail'));
    assert.deepEqual(rows.map((r) => [r.field, r.label, r.sub]), [
      ['username', t('palette.actions.copy_login'), 'Mail'],
      ['password', t('palette.actions.copy_password'), 'Mail'],
    ]);
    const noLogin = {
      id: 'b',
      title: 'B',
      fields: [{key: 'username', value: ''}, {key: 'password', value: 'x'}]
    };
    assert.deepEqual(palette.copyRows(noLogin).map((r) => r.field), ['password']);
    assert.deepEqual(palette.copyRows(null), []);
  });

  test('the selection brings its record\'s copy rows; the fresh list shows none', () => {
    const entries = palette.entryRows([login('a', 'A'), login('b', 'B')], 'q');
    const fresh = palette.layoutRows(entries, 0, null);
    assert.deepEqual(
        fresh.rows.map((r) => r.type), ['entry', 'entry', 'action', 'action', 'action', 'action']);
    assert.equal(fresh.selected, null);
    const moved = palette.layoutRows(entries, 1, null, true);
    assert.equal(moved.selected.id, 'b');
    assert.deepEqual(
        moved.rows.slice(2, 4).map((r) => [r.type, r.item.id]), [['copy', 'b'], ['copy', 'b']]);
    // Moving on to a copy row keeps its record.
    const onCopy = palette.layoutRows(entries, 3, moved.selected, true);
    assert.equal(onCopy.rows[3].item.id, 'b');
    assert.equal(palette.layoutRows([], 9, null).sel, 0);
    assert.deepEqual(
        palette.actionRows().map((r) => r.id), ['new_entry', 'generator', 'import', 'lock']);
  });

  test('the selection wraps at both ends', () => {
    assert.deepEqual(
        [[0, -1, 5], [4, 1, 5], [2, 1, 5], [-1, 1, 5], [-1, -1, 5], [0, 1, 0]].map(
            ([s, d, n]) => palette.moveIndex(s, d, n)),
        [4, 0, 3, 0, 4, -1]);
  });
});

describe('palette', () => {
  async function openWith(records) {
    (await palette.vaultApi()).state.itemsCache = records;
    palette.bindPalette();
    $('search-input').focus();
    app.dispatchEvent('palette:open', {data: null});
    await flush();
  }
  const labels = () => $('palette-body')
                           .all()
                           .filter((n) => n.className.includes('palette-row-label'))
                           .map((n) => n.textContent);

  test(
      'opens from its event with favourites and the actions, and closes with no trace',
      async () => {
        await openWith([login('a', 'Alpha', {favorite: true}), login('b', 'Beta')]);
        assert.equal($('palette-overlay').hidden, false);
        assert.equal(doc.activeElement, $('palette-input'));
        assert.deepEqual(labels(), [
          'Alpha',
          ...['new_entry', 'generator', 'import', 'lock'].map((a) => t('palette.actions.' + a))
        ]);
        assert.equal($('palette-footer').textContent, t('palette.footer.hint'));
        palette.paletteKey(key('Escape'));
        assert.equal($('palette-overlay').hidden, true);
        assert.equal($('palette-body').children.length, 0);
        assert.equal($('palette-footer').textContent, '');
        assert.equal(doc.activeElement, $('search-input'));
      });

  test(
      'typing searches after the pause; an older answer never overwrites a newer one',
      async (ctx) => {
        ctx.mock.timers.enable({apis: ['setTimeout']});
        const answers = {};
        page({Search: (q) => new Promise((ok) => (answers[q] = ok))});
        await openWith([]);
        $('palette-input').value = 'al';
        await $('palette-input').fire('input');
        $('palette-input').value = 'alp';
        await $('palette-input').fire('input');
        ctx.mock.timers.tick(149);
        assert.deepEqual(rt.calls, []);
        ctx.mock.timers.tick(1);
        $('palette-input').value = 'alpha';
        await $('palette-input').fire('input');
        ctx.mock.timers.tick(150);
        assert.deepEqual(rt.calls, [['Search', 'alp'], ['Search', 'alpha']]);
        answers.alpha([login('new', 'Newer')]);
        await flush();
        answers.alp([login('old', 'Older')]);
        await flush();
        // The first result brings its copy rows at once.
        assert.deepEqual(
            labels().slice(0, 3),
            ['Newer', t('palette.actions.copy_login'), t('palette.actions.copy_password')]);
        assert.equal(labels().includes('Older'), false);
      });

  test('a failed search shows the actions alone, those that answer the text', async (ctx) => {
    ctx.mock.timers.enable({apis: ['setTimeout']});
    page({Search: new Error('boom')});
    await openWith([]);
    const gen = t('palette.actions.generator');
    $('palette-input').value = gen.slice(0, 3).toUpperCase();
    await $('palette-input').fire('input');
    ctx.mock.timers.tick(150);
    await flush();
    assert.deepEqual(labels(), [gen]);
  });

  test('arrows pick a record, its password copies as a secret and the palette stays', async () => {
    storage.map.set('tessary.autoClear', '0');
    page({ClipCopySecret: null});
    await openWith([login('a', 'Alpha', {favorite: true}), login('b', 'Beta', {favorite: true})]);
    palette.paletteKey(key('ArrowDown'));
    assert.deepEqual(
        labels().slice(0, 4),
        ['Alpha', 'Beta', t('palette.actions.copy_login'), t('palette.actions.copy_password')]);
    palette.paletteKey(key('ArrowDown'));
    const copyLogin = $('palette-row-2');
    palette.paletteKey(key('ArrowDown'));
    // Only the highlight moved: the rows are the same nodes.
    assert.equal($('palette-row-2'), copyLogin);
    assert.equal(copyLogin.classList.contains('selected'), false);
    assert.equal($('palette-row-3').classList.contains('selected'), true);
    palette.paletteKey(key('Enter'));
    await flush();
    assert.deepEqual(rt.calls, [['ClipCopySecret', 'p-b', false]]);
    assert.equal($('toast').textContent, t('palette.copy_password_done'));
    assert.equal(palette.paletteOpen(), true);
    palette.paletteKey(key('ArrowUp'));
    palette.paletteKey(key('ArrowUp'));
    palette.paletteKey(key('ArrowUp'));
    palette.paletteKey(key('ArrowUp'));
    // Wrapped from the first row to the last action.
    assert.equal(palette.paletteState().rows[palette.paletteState().sel].id, 'lock');
    palette.paletteKey(key('Enter'));
    await flush();
    assert.deepEqual(vaultCalls, [['lockToUnlock']]);
    assert.equal(palette.paletteOpen(), false);
  });

  test('entries and actions close the palette and run', async () => {
    for (const [moves, want] of [
             [0, ['openDetail', 'a']], [1, ['openAdd', 'login']], [2, ['openGenModal']]]) {
      vaultCalls.length = 0;
      await openWith([login('a', 'Alpha', {favorite: true})]);
      for (let i = 0; i < moves; i++) palette.paletteKey(key('ArrowDown'));
      palette.paletteKey(key('Enter'));
      await flush();
      assert.equal(palette.paletteOpen(), false);
      assert.deepEqual(vaultCalls, [want]);
    }
  });
});

// ---- Clipboard overlay ----

describe('clipboard overlay', () => {
  test(
      'one line per entry: blanks folded, long texts cut to 119 characters and an ellipsis', () => {
        assert.equal(overlay.clipLine('  a\n\tb   c  '), 'a b c');
        const long = 'x'.repeat(500);
        assert.equal(overlay.clipLine(long), 'x'.repeat(119) + '…');
        assert.equal(overlay.clipLine('y'.repeat(120)), 'y'.repeat(120));
        // A character outside the basic plane is never cut in half.
        assert.equal(overlay.clipLine('😀'.repeat(130)), '😀'.repeat(119) + '…');
        assert.equal(
            overlay.clipMark({source: 'Laptop'}), t('clip.hist_from_short', {peer: 'Laptop'}));
        assert.equal(overlay.clipMark({source: ''}), '↵');
      });

  test('toggles from its event; closing leaves no clipboard text in the page', async () => {
    page({ClipHistory: [{id: 'e1', text: 'secret-ish text', at: 1, source: ''}]});
    overlay.bindClipOverlay();
    app.dispatchEvent('cliphist:toggle', {data: null});
    await flush();
    assert.equal($('cliphist-overlay').hidden, false);
    assert.equal($('cliphist-body').textContent, 'secret-ish text↵');
    assert.equal(doc.activeElement, $('cliphist-body'));
    assert.equal($('cliphist-quick').hidden, false);
    assert.equal($('cliphist-quick-peer').textContent, t('cliphist.need_own'));
    assert.equal($('cliphist-send').disabled, true);
    app.dispatchEvent('cliphist:toggle', {data: null});
    await flush();
    assert.equal($('cliphist-overlay').hidden, true);
    assert.equal($('cliphist-quick').hidden, true);
    assert.equal($('cliphist-body').textContent, '');
  });

  test('an unreadable history shows the empty line', async () => {
    page({ClipHistory: new Error('boom')});
    await overlay.toggleClipPanel();
    assert.equal($('cliphist-body').textContent, t('cliphist.empty'));
  });

  test('Enter picks the selected entry; an evicted one is explained; both close', async () => {
    const rows = [
      {id: 'e1', text: 'one', at: 1, source: ''}, {id: 'e2', text: 'two', at: 1, source: 'Phone'}
    ];
    for (const [answer, toastText] of [
             [null, t('cliphist.copied')],
             [
               new Error('the clipboard entry has already been evicted'),
               i18n.translateError('the clipboard entry has already been evicted')
             ],
    ]) {
      page({ClipHistory: rows, ClipPick: answer});
      await overlay.toggleClipPanel();
      overlay.clipKey(key('ArrowUp'));
      overlay.clipKey(key('Enter'));
      await flush();
      assert.deepEqual(rt.calls.at(-1), ['ClipPick', 'e2']);
      assert.equal($('toast').textContent, toastText);
      assert.equal(overlay.clipOpen(), false);
    }
  });

  test('Enter on the focused send button is the button\'s; Ctrl+Enter quick-sends', async () => {
    page({ClipHistory: [{id: 'e1', text: 'one', at: 1, source: ''}]});
    const send = mock.fn();
    overlay.transferHooks.ensureTransportPeers = async () => [];
    overlay.transferHooks.quickOwnPeer = () => ({id: 'p1', name: 'Laptop'});
    overlay.transferHooks.sendClipCurrentFromPanel = send;
    await overlay.toggleClipPanel();
    await flush();
    assert.equal($('cliphist-quick-peer').textContent, t('cliphist.send_to', {peer: 'Laptop'}));
    assert.equal($('cliphist-send').disabled, false);
    $('cliphist-send').focus();
    overlay.clipKey(key('Enter'));
    await flush();
    assert.equal(names().includes('ClipPick'), false);
    overlay.clipKey(key('Enter', {ctrlKey: true}));
    await flush();
    assert.equal(send.mock.callCount(), 1);
  });

  test(
      'clear wipes the back end\'s history and the display, even when the call fails', async () => {
        for (const answer of [null, new Error('boom')]) {
          page({
            ClipHistory: [{id: 'e1', text: 'one', at: 1, source: ''}],
            ClipClearHistory: answer
          });
          await overlay.toggleClipPanel();
          await overlay.clearHistory();
          assert.equal(names().at(-1), 'ClipClearHistory');
          assert.equal($('cliphist-body').textContent, t('cliphist.empty'));
          overlay.closeClipPanel();
        }
      });
});

// ---- Window keys ----

describe('window keys', () => {
  const base = {dropOpen: false, clipOpen: false, paletteOpen: false, open: [], focus: null};
  test('the first matching rule wins', () => {
    const cases = [
      [key('Escape'), {dropOpen: true, clipOpen: true}, {kind: 'drop-close'}],
      [key('a'), {dropOpen: true}, {kind: 'pass'}],
      [key('Escape'), {clipOpen: true, paletteOpen: true}, {kind: 'clip'}],
      [key('k', {ctrlKey: true}), {paletteOpen: true}, {kind: 'palette'}],
      [key('Escape'), {open: ['settings']}, {kind: 'close', id: 'settings'}],
      [
        key('Escape'), {open: ['settings', 'newvault-modal']}, {kind: 'close', id: 'newvault-modal'}
      ],
      [key('Escape'), {open: ['sync-modal', 'gen-modal']}, {kind: 'close', id: 'gen-modal'}],
      [key('Escape'), {open: ['gen-modal', 'settings']}, {kind: 'close', id: 'settings'}],
      [key('Escape'), {open: ['totp-modal', 'settings']}, {kind: 'close', id: 'settings'}],
      [key('Escape'), {}, {kind: 'close-add-menu'}],
      [key('k', {ctrlKey: true}), {focus: {tag: 'BODY'}}, {kind: 'focus-search'}],
      [
        key('K', {metaKey: true}), {focus: {tag: 'INPUT', id: 'search-input'}},
        {kind: 'focus-search'}
      ],
      [
        key('k', {ctrlKey: true}), {focus: {tag: 'INPUT', type: 'checkbox'}}, {kind: 'focus-search'}
      ],
      [key('k', {ctrlKey: true}), {focus: {tag: 'TEXTAREA'}}, null],
      [key('k', {ctrlKey: true}), {focus: {tag: 'INPUT', type: 'password'}}, null],
      [key('k', {ctrlKey: true, shiftKey: true}), {}, null],
      [key('k'), {}, null],
      // Browser mode answers the two global shortcuts itself, by key position in any layout.
      [
        key('K', {ctrlKey: true, shiftKey: true, code: 'KeyK'}), {pageShortcuts: true},
        {kind: 'shortcut', event: 'palette:open'}
      ],
      [
        key('Л', {ctrlKey: true, shiftKey: true, code: 'KeyK'}),
        {pageShortcuts: true, focus: {tag: 'INPUT', type: 'password'}},
        {kind: 'shortcut', event: 'palette:open'}
      ],
      [
        key('V', {ctrlKey: true, shiftKey: true, code: 'KeyV'}),
        {pageShortcuts: true, clipOpen: true}, {kind: 'shortcut', event: 'cliphist:toggle'}
      ],
      [key('V', {ctrlKey: true, shiftKey: true, code: 'KeyV'}), {clipOpen: true}, {kind: 'clip'}],
      [key('v', {ctrlKey: true, code: 'KeyV'}), {pageShortcuts: true}, null],
      [
        key('V', {ctrlKey: true, shiftKey: true, code: 'KeyV'}),
        {pageShortcuts: true, dropOpen: true}, {kind: 'pass'}
      ],
    ];
    for (const [ev, ctx, want] of cases)
      assert.deepEqual(
          keys.windowKeyAction(ev, {...base, ...ctx}), want, JSON.stringify([ev.key, ctx]));
  });

  test('Escape closes the new-vault confirmation before settings, then settings', async () => {
    app.show('screen-list');
    await settings.openSettings();
    $('newvault-modal').hidden = false;
    keys.onWindowKey(key('Escape'));
    await flush();
    assert.equal($('newvault-modal').hidden, true);
    assert.equal(settings.settingsOpen(), true);
    keys.onWindowKey(key('Escape'));
    await flush();
    assert.equal(settings.settingsOpen(), false);
    assert.equal(app.currentScreen, 'screen-list');
  });

  test('Escape with the generator open closes it through its own closer', async () => {
    $('gen-modal').hidden = false;
    keys.onWindowKey(key('Escape'));
    await flush();
    assert.deepEqual(vaultCalls, [['closeGenModal']]);
  });
});
