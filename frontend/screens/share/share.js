// The "By link" panel of the Transfer screen: send one record as a link, list and revoke this
// device's links, receive a record from a pasted link. The Transfer screen owns the tab row and
// runs `loadSharePanel` through its refresher list whenever the module is entered.
//
// Every rule about links, servers and lifetimes lives in the back end; this module only calls
// commands and shows results. Opening the panel sends nothing to a server except the registry
// listing (which may revoke expired links). The created link carries its channel key: it stays in
// its read-only box and is copied only as a secret.

import {$, copyText, el, errText, hooks, invoke, sharePanelRefreshers, toast} from '../../core/app.js';
import {getLocale, t} from '../../core/i18n.js';

// ---- The panel ----

export function fmtShareDate(expiresAt) {
  const secs = Number(expiresAt);
  if (!secs || !Number.isFinite(secs)) return '';
  return new Date(secs * 1000).toLocaleString(getLocale(), {
    day: 'numeric',
    month: 'short',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export async function populateShareItems() {
  const select = $('share-item');
  if (!select) return;
  select.replaceChildren();
  let items = [];
  try {
    items = (await invoke('list')) || [];
  } catch {
    items = [];
  }
  if (!Array.isArray(items) || items.length === 0) {
    const none = el('option', '', t('share.empty_items'));
    none.value = '';
    select.appendChild(none);
    select.disabled = true;
    return;
  }
  select.disabled = false;
  for (const item of items) {
    const option = el('option', '', item.title || t('list.untitled'));
    option.value = item.id;
    select.appendChild(option);
  }
}

// A typed address is never overwritten.
export async function prefillShareServer() {
  const field = $('share-server');
  if (!field || String(field.value || '').trim() !== '') return;
  try {
    const status = await invoke('sync_status');
    if (status && status.configured && status.server && String(field.value || '').trim() === '')
      field.value = status.server;
  } catch {
    // The field stays empty.
  }
}

export async function renderShareList() {
  const box = $('share-list');
  if (!box) return;
  let rows = [];
  try {
    rows = (await invoke('share_list')) || [];
  } catch {
    rows = [];
  }
  box.replaceChildren();
  if (!Array.isArray(rows) || rows.length === 0) {
    box.appendChild(el('p', 'muted', t('share.list_empty')));
    return;
  }
  for (const row of rows) {
    const line = el('div', 'share-row');
    const text = el('div', 'share-row-text');
    text.appendChild(el('div', 'share-row-title', row.title || t('list.untitled')));
    text.appendChild(el(
        'div', 'muted share-row-expiry', t('share.expires', {date: fmtShareDate(row.expires_at)})));
    const del = el('button', 'btn danger small', t('share.delete'));
    del.type = 'button';
    del.addEventListener('click', () => deleteShare(row));
    line.appendChild(text);
    line.appendChild(del);
    box.appendChild(line);
  }
}

export function loadSharePanel() {
  return Promise.all([populateShareItems(), prefillShareServer(), renderShareList()]);
}

export async function createShare() {
  const id = $('share-item')?.value || '';
  if (!id) {
    toast(t('share.need_item'));
    return;
  }
  const server = String($('share-server')?.value || '').trim();
  if (!server) {
    toast(t('share.need_server'));
    return;
  }
  const hours = parseInt($('share-ttl')?.value, 10);
  const button = $('share-create');
  if (button) button.disabled = true;
  try {
    const r = await invoke(
        'share_item_hours', {id, server, ttl_hours: Number.isFinite(hours) ? hours : 0});
    const link = (r && r.capability) || '';
    const cap = $('share-cap');
    if (cap) cap.value = link;
    const expiry = $('share-expiry');
    if (expiry)
      expiry.textContent =
          r && r.expires_at ? t('share.expires', {date: fmtShareDate(r.expires_at)}) : '';
    const copy = $('share-copy');
    if (copy) copy.disabled = link === '';
    toast(t('share.created'));
    await renderShareList();
  } catch (err) {
    toast(errText(err));
  } finally {
    if (button) button.disabled = false;
  }
}

export async function copyShare() {
  const link = $('share-cap')?.value || '';
  if (!link) return;
  await copyText(link, {msgKey: 'share.copied', secret: true});
}

export async function deleteShare(row) {
  try {
    await invoke(
        'share_delete',
        {server: row.server, shareVaultID: row.share_vault_id, itemID: row.item_id});
    toast(t('share.deleted'));
  } catch (err) {
    toast(errText(err));
  }
  await renderShareList();
}

export async function importShare() {
  const input = $('share-in');
  const text = String(input?.value || '').trim();
  if (!text) {
    toast(t('share.paste_placeholder'));
    return;
  }
  const button = $('share-import');
  if (button) button.disabled = true;
  try {
    const r = await invoke('receive_share', {capability: text});
    if (input) input.value = '';
    toast(t('share.imported', {title: (r && r.title) || ''}));
    if (typeof hooks.refreshList === 'function') await hooks.refreshList();
  } catch (err) {
    toast(t('share.import_failed', {error: errText(err)}));
  } finally {
    if (button) button.disabled = false;
  }
}

let bound = false;

export function bindSharePanel() {
  if (bound) return;
  bound = true;
  const on = (id, fn) => $(id)?.addEventListener('click', fn);
  on('share-create', createShare);
  on('share-copy', copyShare);
  on('share-import', importShare);
  sharePanelRefreshers.push(loadSharePanel);
}
