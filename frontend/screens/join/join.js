// The join screen of the sign-in window: a device without a vault joins an existing one from the
// join code another device shows (scanned or pasted), or from its three values typed by hand, and
// the vault password.
//
// Loaded in both windows (auth.js imports it); reachable only from the create screen, so only while
// no vault exists. Single script thread. The code, the typed key and the password stay in their
// fields only until the join ends or the form is cleared.

import {$, errText, focus, hooks, invoke, onClick, setError, setHidden, setValue, show, toast, toastAcrossWindows, valueOf} from '../../core/app.js';
import {doorHooks, objectIn, scanReset} from '../../core/doors.js';
import {t} from '../../core/i18n.js';
import {setKeyStatus} from '../../core/keystatus.js';

function setFolded(id, folded) {
  const node = $(id);
  if (node) node.open = !folded;
}

// Filled by the key windows: the cached key status belongs to another vault once this one joins.
export const joinHooks = {
  forgetKeyStatus: null
};

const SECRET_FIELDS =
    ['join-code', 'join-vault-id', 'join-server', 'join-secret-key', 'join-password'];

export function clearJoinForm() {
  for (const id of SECRET_FIELDS) setValue(id, '');
  setError('join-error', '');
  setHidden('join-warn', true);
  setHidden('join-continue', true);
  setHidden('join-form', false);
  setHidden('join-scanned', true);
  setHidden('join-code-field', false);
  setFolded('join-manual', true);
  scanReset();
}

export function openJoinScreen() {
  clearJoinForm();
  show('screen-join');
}

export function leaveJoin() {
  clearJoinForm();
  if (typeof doorHooks.leaveJoinScreen === 'function') {
    try {
      doorHooks.leaveJoinScreen();
    } catch {
      // The hand-over panel is not this screen's to fix.
    }
  }
  show('screen-init');
}

// Shows what a scanned code names instead of the code itself; answers whether it could.
export function showJoinScanned(text) {
  const obj = objectIn(text);
  if (!obj || typeof obj.vault_id !== 'string' || obj.vault_id === '') {
    setHidden('join-scanned', true);
    setHidden('join-code-field', false);
    return false;
  }
  const vault = $('join-scanned-vault');
  if (vault) vault.textContent = obj.vault_id.slice(0, 8) + '…';
  const server = $('join-scanned-server');
  if (server) server.textContent = typeof obj.server_url === 'string' ? obj.server_url : '';
  setHidden('join-scanned', false);
  setHidden('join-code-field', true);
  return true;
}

// A scanned code left in the hidden field would win over the typed values.
export function clearScanned() {
  setValue('join-code', '');
  setHidden('join-scanned', true);
  setHidden('join-code-field', false);
  setFolded('join-manual', false);
  focus('join-code');
}

async function codeKind(text) {
  try {
    const answer = await invoke('connect_code_kind', {qr: text});
    return typeof answer === 'string' ? answer : '';
  } catch {
    return '';
  }
}

export async function handleConnectCode(text) {
  const kind = await codeKind(text);
  setError('join-error', '');
  setHidden('join-scanned', true);
  setHidden('join-code-field', false);
  if (kind === 'vault') {
    // Named, not acted on, while the hand-over screens are not there to take it.
    if (typeof doorHooks.vaultTakeFromScan === 'function')
      doorHooks.vaultTakeFromScan(text);
    else
      setError('join-error', t('scan.vault_code'));
  } else if (kind === 'join') {
    setValue('join-code', text);
    showJoinScanned(text);
    toast(t('auth.join.scan_ok'));
    focus('join-password');
  } else if (kind === 'pair') {
    setValue('join-code', '');
    setHidden('join-code-field', true);
    setError('join-error', t('auth.join.pair_needs_vault'));
  } else {
    setValue('join-code', text);
    setError('join-error', t('auth.join.code_unknown'));
    focus('join-code');
  }
}

// Which call a submitted form makes, or the key of the line that says what is missing. The code
// wins over the manual fields; the password is taken as typed.
export function joinPlan(form) {
  const password = String(form.password ?? '');
  if (password === '') return {error: 'err.empty_password'};
  const code = String(form.code ?? '').trim();
  const req = {
    vault_id: String(form.vaultId ?? '').trim(),
    server_url: String(form.server ?? '').trim(),
    secret_key: String(form.secretKey ?? '').trim(),
    password,
  };
  if (code !== '') return {cmd: 'join_vault_from_qr', args: {qr: code, password}};
  const filled = [req.vault_id, req.server_url, req.secret_key].filter((v) => v !== '').length;
  if (filled < 3) {
    return filled > 0 ? {error: 'auth.join.need_fields', unfold: true} :
                        {error: 'auth.join.need_code', unfold: false};
  }
  return {cmd: 'join_vault', args: {req}};
}

function firstSyncText(err) { return t('auth.join.first_sync_failed', {error: errText(err)}); }

let joinBusy = false;

export async function submitJoin() {
  if (joinBusy) return;
  scanReset();
  setError('join-error', '');
  const plan = joinPlan({
    code: valueOf('join-code'),
    vaultId: valueOf('join-vault-id'),
    server: valueOf('join-server'),
    secretKey: valueOf('join-secret-key'),
    password: valueOf('join-password'),
  });
  if (plan.error) {
    if (plan.unfold !== undefined) setFolded('join-manual', !plan.unfold);
    setError('join-error', t(plan.error));
    return;
  }
  joinBusy = true;
  const btn = $('join-submit');
  if (btn) btn.disabled = true;
  let res;
  try {
    res = await invoke(plan.cmd, plan.args);
  } catch (err) {
    // A hand-over code typed where the join code goes starts the hand-over it names.
    if (plan.cmd === 'join_vault_from_qr' && String(err).includes('this is not a join code') &&
        await codeKind(plan.args.qr) === 'vault') {
      setValue('join-code', '');
      await handleConnectCode(plan.args.qr);
      return;
    }
    setError('join-error', errText(err));
    return;
  } finally {
    plan.args = null;
    joinBusy = false;
    if (btn) btn.disabled = false;
  }
  clearJoinForm();
  // The cached key status was read for no vault or another one.
  setKeyStatus(null);
  const r = res || {};
  if (r.secret_key_stored === false) {
    if (r.first_sync_error) toast(firstSyncText(r.first_sync_error));
    setHidden('join-form', true);
    setHidden('join-warn', false);
    setHidden('join-continue', false);
    return;
  }
  // The vault file is written even when its first sync failed: the user enters it, and
  // "Synchronize now" finishes the pull.
  if (r.first_sync_error)
    toastAcrossWindows(firstSyncText(r.first_sync_error));
  else
    toastAcrossWindows(t('auth.join.done', {pulled: r.pulled ?? 0, pushed: r.pushed ?? 0}));
  await finishJoin();
}

export async function finishJoin() {
  try {
    await invoke('enter_main');
  } catch (err) {
    toast(errText(err));
  }
}

export function bindJoinScreen() {
  const form = $('join-form');
  if (form) {
    form.addEventListener('submit', (ev) => {
      if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
      return submitJoin();
    });
  }
  onClick('join-back', leaveJoin);
  onClick('join-scanned-clear', clearScanned);
  onClick('join-continue', finishJoin);
}

hooks.openJoinScreen = openJoinScreen;
doorHooks.connectCode = handleConnectCode;
