// The "By link" panel and the update block on a small fake page, with the back end replaced by a
// scripted runtime.
import assert from 'node:assert/strict';
import {beforeEach, describe, test} from 'node:test';

import {fakeStorage, installPage} from './fake_page.mjs';
import {fakeRuntime} from './fake_runtime.mjs';

const i18n = await import('../../frontend/core/i18n.js');
i18n.setLang('en');
const {t} = i18n;
const app = await import('../../frontend/core/app.js');
const share = await import('../../frontend/screens/share/share.js');
const update = await import('../../frontend/screens/update/update.js');

let doc, rt;
const $ = (id) => doc.getElementById(id);
const calls = (name) => rt.calls.filter((c) => c[0] === name);
const toastText = () => $('toast').textContent;
// A select takes only a value one of its options has, so the record is offered before it is chosen.
function chooseItem(id) {
  const o = doc.createElement('option');
  o.value = id;
  $('share-item').append(o);
  $('share-item').value = id;
}

function page(answers) {
  rt = fakeRuntime(answers);
  globalThis.velmora = rt;
}

beforeEach(() => {
  doc = installPage([], {page: true}).doc;
  globalThis.localStorage = fakeStorage();
  i18n.setLang('en');
  app.hooks.refreshList = null;
  page({});
});

const row = (title, expires = 1700000000) => ({
  server: 'https://s.example',
  share_vault_id: 'v' + title,
  item_id: 'i' + title,
  title,
  expires_at: expires
});

describe('share panel', () => {
  test('an empty vault offers no record and sends nothing', async () => {
    page({List: [], SyncStatus: {configured: false, server: ''}, ShareList: []});
    await share.loadSharePanel();
    const options = $('share-item').children;
    assert.equal(options.length, 1);
    assert.equal(options[0].textContent, t('share.empty_items'));
    assert.equal(options[0].value, '');
    assert.equal($('share-item').disabled, true);
    assert.equal($('share-list').textContent, t('share.list_empty'));
    await share.createShare();
    assert.equal(toastText(), t('share.need_item'));
    assert.equal(calls('ShareItemHours').length, 0);
  });

  test('records are listed in order, an untitled one by the placeholder', async () => {
    page({List: [{id: 'a1', title: 'Bank'}, {id: 'b2', title: ''}], ShareList: new Error('x')});
    await share.populateShareItems();
    assert.deepEqual(
        $('share-item').children.map((o) => [o.value, o.textContent]),
        [['a1', 'Bank'], ['b2', t('list.untitled')]]);
    assert.equal($('share-item').disabled, false);
  });

  test('the server is taken from sync only into an empty field', async () => {
    const cases = [
      {
        typed: '',
        status: {configured: true, server: 'https://sync.example'},
        want: 'https://sync.example'
      },
      {
        typed: 'https://mine.example',
        status: {configured: true, server: 'https://sync.example'},
        want: 'https://mine.example'
      },
      {typed: '', status: {configured: false, server: 'https://sync.example'}, want: ''},
      {typed: '', status: new Error('sync: down'), want: ''},
    ];
    for (const c of cases) {
      page({SyncStatus: c.status});
      $('share-server').value = c.typed;
      await share.prefillShareServer();
      assert.equal($('share-server').value, c.want, JSON.stringify(c));
    }
  });

  test('a link is made for 168 hours by default, shown, copyable and listed', async () => {
    const rows = [];
    page({
      ShareItemHours: (id, server, hours) => {
        rows.push(row('Bank', 1700003600));
        return {capability: 'velmora-share|1|x', title: 'Bank', server, expires_at: 1700003600};
      },
      ShareList: () => rows,
    });
    chooseItem('a1');
    $('share-server').value = '   ';
    await share.createShare();
    assert.equal(toastText(), t('share.need_server'));
    assert.equal(calls('ShareItemHours').length, 0);

    $('share-server').value = '  https://s.example ';
    await share.createShare();
    assert.deepEqual(
        calls('ShareItemHours')[0], ['ShareItemHours', 'a1', 'https://s.example', 168]);
    assert.equal($('share-cap').value, 'velmora-share|1|x');
    assert.equal($('share-copy').disabled, false);
    assert.equal($('share-create').disabled, false);
    assert.equal(
        $('share-expiry').textContent, t('share.expires', {date: share.fmtShareDate(1700003600)}));
    assert.equal(toastText(), t('share.created'));
    const listed = $('share-list').children;
    assert.equal(listed.length, 1);
    assert.match(listed[0].textContent, /^Bank/);
  });

  test('a failed share is toasted translated and the button comes back', async () => {
    page({ShareItemHours: new Error('vault is locked')});
    chooseItem('a1');
    $('share-server').value = 'https://s.example';
    await share.createShare();
    assert.equal(toastText(), app.errText('vault is locked'));
    assert.equal($('share-create').disabled, false);
    assert.equal($('share-copy').disabled, true);
  });

  test('a delete that fails keeps the row; one that works drops it', async () => {
    let rows = [row('Bank')];
    page({ShareList: () => rows, ShareDelete: new Error('sync: server unreachable')});
    await share.renderShareList();
    const button = $('share-list').all().find((n) => n.tagName === 'BUTTON');
    await button.fire('click');
    assert.deepEqual(
        calls('ShareDelete')[0], ['ShareDelete', 'https://s.example', 'vBank', 'iBank']);
    assert.equal(toastText(), app.errText('sync: server unreachable'));
    assert.equal($('share-list').children.length, 1);

    rt.answers.ShareDelete = () => {
      rows = [];
      return null;
    };
    await $('share-list').all().find((n) => n.tagName === 'BUTTON').fire('click');
    assert.equal(toastText(), t('share.deleted'));
    assert.equal($('share-list').textContent, t('share.list_empty'));
  });

  test('a pasted link is trimmed and imported; failures say why', async () => {
    let refreshed = 0;
    app.hooks.refreshList = async () => refreshed++;
    page({ReceiveShare: {id: 'n1', title: 'Bank', kind: 'login', expires_at: 1}});
    $('share-in').value = '   ';
    await share.importShare();
    assert.equal(toastText(), t('share.paste_placeholder'));
    assert.equal(calls('ReceiveShare').length, 0);

    $('share-in').value = '  velmora-share|1|x \n';
    await share.importShare();
    assert.deepEqual(calls('ReceiveShare')[0], ['ReceiveShare', 'velmora-share|1|x']);
    assert.equal($('share-in').value, '');
    assert.equal(toastText(), t('share.imported', {title: 'Bank'}));
    assert.equal(refreshed, 1);

    const reason = 'the envelope was already claimed or the sender revoked the link';
    rt.answers.ReceiveShare = new Error(reason);
    $('share-in').value = 'velmora-share|1|x';
    await share.importShare();
    assert.equal(toastText(), t('share.import_failed', {error: app.errText(reason)}));
    assert.equal($('share-in').value, 'velmora-share|1|x');
    assert.equal($('share-import').disabled, false);
  });

  test('expiry dates', () => {
    assert.equal(share.fmtShareDate(0), '');
    assert.equal(share.fmtShareDate('soon'), '');
    assert.notEqual(share.fmtShareDate(1700000000), '');
  });
});

describe('update block', () => {
  const available = {
    current: '1.4.8',
    latest: '1.5.0',
    available: true,
    url: 'https://dl.example/v.deb',
    notes: '<b>bold</b>\nline two',
  };
  const ready =
      {version: '1.5.0', path: '/c/velmora-1.5.0.deb', size: 2048, kind: 'installer', ready: true};

  test('a check shows the version, the notes as text, the link and the download step', async () => {
    page({CheckForUpdates: available});
    update.resetUpdateBlock();
    await update.checkForUpdates();
    assert.equal(
        $('settings-update-status').textContent,
        t('settings.update_available', {latest: '1.5.0', current: '1.4.8'}));
    assert.equal($('settings-update-notes').textContent, '<b>bold</b>\nline two');
    assert.equal($('settings-update-notes').children.length, 0);
    assert.equal($('settings-update-notes').hidden, false);
    assert.equal($('settings-update-link').hidden, false);
    // The address goes to the runtime on a click; the link keeps the markup's placeholder.
    assert.equal($('settings-update-link').getAttribute('href'), '#');
    assert.equal($('settings-update-download').hidden, false);
    assert.equal($('settings-update-download').textContent, t('settings.update_download_btn'));
    assert.equal($('settings-update-check').disabled, false);
    assert.equal($('settings-update-check').textContent, t('settings.update_check'));

    const ev = {prevented: false, preventDefault() { this.prevented = true; }};
    await update.openUpdateLink(ev);
    assert.equal(ev.prevented, true);
    assert.deepEqual(calls('OpenExternalURL')[0], ['OpenExternalURL', 'https://dl.example/v.deb']);
  });

  test(
      'without a build for this platform there is no link; nothing newer, or a failure, says so',
      async () => {
        const cases = [
          {
            answer: {...available, url: ''},
            status: t('settings.update_available', {latest: '1.5.0', current: '1.4.8'}),
            link: true,
            step: false
          },
          {
            answer: {current: '1.4.8', latest: '1.4.8', available: false, url: '', notes: ''},
            status: t('settings.update_latest'),
            link: true,
            step: true
          },
          {
            answer: new Error(
                'failed to check for updates: this build has no release key: updates are not offered'),
            status: t('err.update_no_key'),
            link: true,
            step: true
          },
          {
            answer:
                new Error('failed to check for updates: manifest: the signature does not match'),
            status: t('err.update_unsigned'),
            link: true,
            step: true
          },
        ];
        for (const c of cases) {
          page({CheckForUpdates: c.answer});
          update.resetUpdateBlock();
          await update.checkForUpdates();
          assert.equal($('settings-update-status').textContent, c.status);
          assert.equal($('settings-update-link').hidden, c.link);
          assert.equal($('settings-update-download').hidden, c.step);
          await update.openUpdateLink({preventDefault() {}});
          assert.equal(calls('OpenExternalURL').length, 0);
        }
      });

  test('download, progress, install, and a new opening starts again', async () => {
    page({CheckForUpdates: available, DownloadUpdate: ready, InstallUpdate: null});
    update.resetUpdateBlock();
    await update.checkForUpdates();
    const button = $('settings-update-download');

    // Progress is drawn only while the download step is showing.
    update.onUpdateProgress({data: {done: 0, total: 0}});
    assert.equal(button.textContent, t('settings.update_downloading'));
    update.onUpdateProgress({data: {done: 150, total: 100}});
    assert.equal(
        button.textContent,
        t('settings.update_downloading') + ' ' +
            t('settings.update_progress', {percent: 100, done: '150 B', total: '100 B'}));
    assert.equal(button.getAttribute('data-i18n'), null);
    update.onUpdateProgress({data: JSON.stringify({done: 512, total: 2048})});
    assert.match(button.textContent, /25% · 512 B of 2\.0 KB$/);

    await update.updateStepPressed();
    assert.equal(
        $('settings-update-file').textContent,
        t('settings.update_file', {version: '1.5.0', size: '2.0 KB'}));
    assert.equal($('settings-update-path').textContent, '/c/velmora-1.5.0.deb');
    assert.equal($('settings-update-trust-exe').hidden, false);
    assert.equal(button.textContent, t('settings.update_run_setup'));
    assert.equal(update.updateState.updateStep, update.UPDATE_STEP_INSTALL);
    update.onUpdateProgress({data: {done: 1, total: 2}});
    assert.equal(button.textContent, t('settings.update_run_setup'));

    await update.updateStepPressed();
    assert.equal(calls('InstallUpdate').length, 1);
    assert.equal(button.hidden, true);
    assert.equal($('settings-update-done-exe').hidden, false);

    update.resetUpdateBlock();
    for (const id
             of ['settings-update-download', 'settings-update-done-exe',
                 'settings-update-trust-exe', 'settings-update-status', 'settings-update-notes',
                 'settings-update-link', 'settings-update-file', 'settings-update-path'])
      assert.equal($(id).hidden, true, id);
    assert.equal(update.updateState.updateArtifact, null);
    assert.equal(update.updateState.updateURL, '');
  });

  test(
      'a failed download returns to the download step, a failed install to the install step',
      async () => {
        const stale =
            'the downloaded update file is missing or changed after the check — install cancelled, download the update again';
        page({
          CheckForUpdates: available,
          DownloadUpdate: new Error(
              'the downloaded file\'s checksum did not match the manifest — file deleted'),
          InstallUpdate: new Error(stale),
        });
        update.resetUpdateBlock();
        await update.checkForUpdates();
        const button = $('settings-update-download');
        await update.updateStepPressed();
        assert.equal(
            $('settings-update-steps-status').textContent, t('err.update_artifact_mismatch'));
        assert.equal(button.textContent, t('settings.update_download_btn'));
        assert.equal(button.disabled, false);
        assert.equal($('settings-update-trust-exe').hidden, true);

        rt.answers.DownloadUpdate = {...ready, ready: false};
        await update.updateStepPressed();
        assert.equal($('settings-update-steps-status').textContent, t('settings.update_not_ready'));
        assert.equal(update.updateState.updateStep, update.UPDATE_STEP_DOWNLOAD);

        rt.answers.DownloadUpdate = ready;
        await update.updateStepPressed();
        await update.updateStepPressed();
        assert.equal($('settings-update-steps-status').textContent, app.errText(stale));
        assert.equal(button.textContent, t('settings.update_run_setup'));
        assert.equal(button.disabled, false);
        assert.equal(button.hidden, false);
        assert.equal($('settings-update-done-exe').hidden, true);
      });
});
