// Dictionary module: lookup by semantic key in the three interface languages, filling of static
// markup through marker attributes, the live language switch, record-field labels and the
// translation of the back end's English error texts by their wording.
//
// The dictionaries are data (i18n/<lang>.json), imported as JSON modules: all three are in memory
// before this module runs, so the first render already speaks the stored language and a switch
// redraws at once, as the switch and the field labels (which compare with Russian) need.
//
// Runs in the web view as an ES module and imports cleanly under node (no DOM or storage needed),
// so the dictionaries and the error table can be tested outside the browser. Single-threaded; the
// only state is the current language, read once at load from local storage.

// The formatter would space the import attributes as a ternary's colon.
// clang-format off
import en from '../i18n/en.json' with {type: 'json'};
import ru from '../i18n/ru.json' with {type: 'json'};
import zh from '../i18n/zh.json' with {type: 'json'};
// clang-format on

export const LANGS = ['ru', 'en', 'zh'];
const LOCALES = {
  ru: 'ru-RU',
  en: 'en-US',
  zh: 'zh-CN'
};
const STORAGE_KEY = 'tessary.lang';

let current = 'ru';

function storageGet(key) {
  try {
    return globalThis.localStorage ? globalThis.localStorage.getItem(key) : null;
  } catch {
    return null;
  }
}

function storageSet(key, value) {
  try {
    if (globalThis.localStorage) globalThis.localStorage.setItem(key, value);
  } catch {
    // Unwritable storage keeps the switch for the life of the page.
  }
}

function dict() { return DICTS[current] || DICTS.ru; }

// Fills {name} placeholders. split/join rather than String.replace, so a value holding "$&" or "$1"
// is inserted literally.
function fill(text, vars) {
  if (!vars) return text;
  let out = text;
  for (const name of Object.keys(vars)) {
    const value = vars[name];
    if (value === undefined || value === null) continue;
    out = out.split('{' + name + '}').join(String(value));
  }
  return out;
}

export function t(key, vars) {
  const d = dict();
  if (!Object.prototype.hasOwnProperty.call(d, key)) return key;
  return fill(d[key], vars);
}

export function getLang() { return current; }

export function getLocale() { return LOCALES[current] || 'ru-RU'; }

export function hasKey(key) { return Object.prototype.hasOwnProperty.call(dict(), key); }

export function dictionaryKeys() { return Object.keys(dict()); }

const MARKERS = '[data-i18n],[data-i18n-placeholder],[data-i18n-aria],[data-i18n-tooltip]';

export function applyI18n(root) {
  const doc = globalThis.document;
  if (!doc) return;
  doc.title = t('app.name');
  if (doc.documentElement) doc.documentElement.setAttribute('lang', current);
  const scope = root || doc;
  const nodes = Array.from(scope.querySelectorAll ? scope.querySelectorAll(MARKERS) : []);
  if (scope.matches && scope.matches(MARKERS)) nodes.unshift(scope);
  for (const node of nodes) {
    const key = node.getAttribute('data-i18n');
    // A marked container keeps its nested markup; only leaf elements get their text replaced.
    if (key && node.children.length === 0) node.textContent = t(key);
    const ph = node.getAttribute('data-i18n-placeholder');
    if (ph) node.setAttribute('placeholder', t(ph));
    const aria = node.getAttribute('data-i18n-aria');
    if (aria) node.setAttribute('aria-label', t(aria));
    const tip = node.getAttribute('data-i18n-tooltip');
    if (tip) {
      const text = t(tip);
      node.setAttribute('data-tooltip', text);
      node.setAttribute('aria-label', text);
    }
  }
}

export function setLang(code) {
  if (!LANGS.includes(code)) return null;
  current = code;
  storageSet(STORAGE_KEY, code);
  applyI18n();
  const doc = globalThis.document;
  if (doc && typeof globalThis.CustomEvent === 'function') {
    doc.dispatchEvent(new globalThis.CustomEvent('i18n:changed', {detail: {lang: code}}));
  }
  return code;
}

// Record fields: default fields carry no label of their own; a stored label is the user's words,
// except that older records stored the Russian default, which counts as never edited.
export function fieldDictKey(field) {
  const key = field && field.key;
  if (!key) return null;
  const typed = 'field.' + key + '.' + field.field_type;
  if (hasKey(typed)) return typed;
  const plain = 'field.' + key;
  if (hasKey(plain)) return plain;
  return null;
}

function storedLabel(field) {
  return field && typeof field.label === 'string' ? field.label.trim() : '';
}

export function resolveFieldLabel(field) {
  const dk = fieldDictKey(field);
  const label = storedLabel(field);
  if (!dk) return label;
  if (label !== '' && label !== DICTS.ru[dk]) return label;
  return t(dk);
}

export function fieldUserLabel(field) {
  const dk = fieldDictKey(field);
  const label = storedLabel(field);
  if (dk && label === DICTS.ru[dk]) return '';
  return label;
}

// Back-end error texts to dictionary keys. Order matters: the first match wins, so narrower texts
// stand before the wider ones they contain ("sync: rev conflict" before "sync:", "wrong password or
// secret key" before "wrong password", a refusal's own reason before the general refusal).
const PATTERN_RULES =
    [
      {
        re: /password length out of range 8\.\.=128:\s*(-?\d+)/,
        key: 'err.gen_range',
        names: ['len']
      },
      {re: /invalid base32 character:\s*'(?:\\[^']*|[^'\\]+)'/u, key: 'err.totp_bad_secret'},
      {exact: ['totp: counter-based codes (HOTP) are not supported'], key: 'err.totp_hotp'},
      {exact: ['totp: the URI carries no secret'], key: 'err.totp_secret_missing'},
      {exact: ['totp: digits out of range', 'totp: period out of range'], key: 'err.totp_param'},
      {exact: ['totp: unsupported algorithm'], key: 'err.totp_algo'},
      {prefix: 'totp: unsupported algorithm "', key: 'err.totp_algo'},
      {
        exact: [
          'totp: not an otpauth URI', 'totp: unsupported OTP type', 'totp: empty secret',
          'totp: bad parameters'
        ],
        key: 'err.totp_uri',
      },
      // A refused token and a run that timed out each say why, not only that the server failed.
      {re: /the sync server responded with an error \(HTTP 40[13]\)/, key: 'err.sync_token_refused'},
      {
        re: /failed to reach the sync server: .*(?:timeout|deadline exceeded|timed out)/i,
        key: 'err.sync_timeout'
      },
      {
        re: /the sync server responded with an error \(HTTP (\d+)\)/,
        key: 'err.sync_server_http',
        names: ['code']
      },
      {
        re: /the server responded with an error \(HTTP (\d+)\)/,
        key: 'err.sync_server_http',
        names: ['code']
      },
      {exact: ['sync: rev conflict'], key: 'err.sync_conflict'},
      {prefix: 'sync: invalid item id', key: 'err.sync_bad_item_id'},
      // A run's request that failed says why: no answer in time, the token refused, nobody there.
      {re: /^sync: .*(?:timeout|deadline exceeded|timed out)/i, key: 'err.sync_timeout'},
      {re: /^sync: .*HTTP 40[13]$/, key: 'err.sync_token_refused'},
      {
        re: /^sync: .*(?:connection refused|dial tcp|no such host|network is unreachable|failed to connect to|couldn't connect to server|could not resolve host)/i,
        key: 'err.sync_cant_reach'
      },
      {prefix: 'sync:', key: 'err.sync_generic'},
      {
        re: /protocol version did not match \(peer has (\d+), we have (\d+)\)/,
        key: 'err.proto_version_mismatch',
        names: ['peer', 'ours'],
      },
      {contains: 'the peer did not state its protocol version', key: 'err.proto_version_missing'},
      {contains: 'the peer cannot negotiate a version', key: 'err.proto_version_missing'},
      {contains: 'the protocol version header was not parsed', key: 'err.proto_version_missing'},
      {contains: 'does not support a required capability', key: 'err.proto_downgrade'},
      {
        prefix: 'the distribution reports a different signing certificate',
        key: 'err.release_cert_mismatch'
      },
      {re: /biometric error \((-?\d+)\)/, key: 'err.bio_error', names: ['code']},
      // The bridge's refusal of an argument it cannot decode ("argument 1: expected a string").
      {re: /^argument \d+: expected /, key: 'err.bad_argument'},
      {exact: ['empty text'], key: 'err.clip_nothing'},
      {prefix: 'open: ', key: 'err.open_external'},
      {prefix: 'exec: ', key: 'err.open_external'},
      // A link or another user's folder has its own text; other vault-folder failures share one.
      {contains: 'is not a private folder of this user', key: 'err.vault_dir_not_private'},
      {prefix: 'vault directory', key: 'err.vault_dir'},
      {re: /^(?:mkdir|stat) \//, key: 'err.vault_dir'},
    ]

    const FRAGMENT_RULES = [
      [
        'the other side dropped the connection before the handshake finished',
        'err.handshake_aborted'
      ],
      ['the vault is open in another process', 'err.vault_busy'],
      ['is not a private file of this user', 'err.vault_lock_not_private'],
      ['wrong recovery code', 'err.wrong_recovery'],
      ['wrong vault key', 'err.wrong_key'],
      ['wrong password or secret key', 'err.pwd_or_key'],
      ['wrong secret key', 'err.secret_key_bad'],
      ['no secret key on this device: password reset is impossible', 'err.reset_needs_key'],
      ['no secret key on this device', 'err.secret_key_missing'],
      ['the secret key on this device is corrupted', 'err.sk_store_corrupt'],
      ['secret key of invalid length', 'err.sk_bad_len'],
      ['the secret key does not fit this vault', 'err.join_wrong_key'],
      ['the vault has no secret key', 'err.vault_no_secret_key'],
      ['this vault has no secret key yet', 'err.vault_no_secret_key'],
      ['the vault has already been switched to a secret key', 'err.vault_has_secret_key'],
      ['the vault has not been switched to a secret key yet', 'err.vault_not_migrated'],
      ['opens with a password alone: no secret key needed', 'err.vault_single_factor'],
      ['this device already has a vault: creating a new one will erase it', 'err.vault_exists'],
      ['this device already has a vault', 'err.join_exists'],
      ['the vault has not published join data yet', 'err.join_no_bootstrap'],
      ['token rotation is required', 'err.join_token_pending'],
      ['the server returned corrupted join data', 'err.join_corrupt_data'],
      ['failed to assemble the vault from the join data', 'err.join_assemble'],
      ['invalid vault id', 'err.join_bad_vault_id'],
      ['this is not a join code', 'err.join_not_code'],
      ['the join code was created by a newer version', 'err.join_newer_version'],
      ['the join code has no vault id', 'err.join_no_fields'],
      ['set up sync first', 'err.join_need_sync'],
      ['the sync server address cannot be used to connect devices', 'err.join_server_contour'],
      ['the sync server returned a too-large response', 'err.sync_response_too_big'],
      ['wrong password', 'err.invalid_password'],
      ['the vault is already registered on the server', 'err.sync_already_registered'],
      ['the sync server returned an empty token', 'err.sync_empty_token'],
      ['failed to reach the sync server', 'err.sync_cant_reach'],
      ['failed to read the sync server response', 'err.sync_bad_response'],
      ['the server is already configured', 'err.server_already_configured'],
      ['the server is not configured', 'err.server_not_configured'],
      ['server address cannot be empty', 'err.server_url_empty'],
      ['vault is not initialized', 'err.vault_not_initialized'],
      ['the rate limit must be between 0.1 and 1000 requests a second', 'err.gw_rate_range'],
      ['the burst must be a whole number between 1 and 10000', 'err.gw_burst_range'],
      ['gateway: reading settings.json', 'err.gw_settings_damaged'],
      ['vault is not unlocked', 'err.not_unlocked'],
      ['failed to open the vault', 'err.open_failed'],
      ['the record is too large to sync', 'err.item_too_large_sync'],
      ['the record is too large', 'err.item_too_large'],
      ['item not found', 'err.item_not_found'],
      ['memory item: empty title', 'err.memory_title_empty'],
      ['memory item: empty content', 'err.memory_content_empty'],
      ['password cannot be empty', 'err.empty_password'],
      ['storage is full', 'err.storage_full'],
      ['no character set selected', 'err.gen_no_sets'],
      ['failed to write the vault', 'err.save_failed'],
      ['failed to save the vault', 'err.save_failed'],
      ['failed to read the vault', 'err.read_failed'],
      ['failed to read the sync config', 'err.sync_cant_read_config'],
      ['the sync config is corrupted', 'err.sync_corrupt_config'],
      ['failed to read the sync state', 'err.sync_cant_read_state'],
      ['the sync state is corrupted', 'err.sync_corrupt_state'],
      ['failed to clear the sync config', 'err.sync_cant_clear'],
      ['failed to clear the sync state', 'err.sync_cant_clear'],
      ['vault is locked: it can only be given from an open vault', 'err.vault_locked'],
      ['auto-lock: vault locked due to inactivity', 'err.vault_locked'],
      ['vault is locked', 'err.vault_locked'],
      ['the file is corrupted', 'err.corrupt_file'],
      ['the transfer is not running', 'err.transport_not_running'],
      ['the device is not visible on the network', 'err.peer_not_found'],
      ['no recipient selected', 'err.peer_not_found'],
      ['failed to start the transfer', 'err.transport_start_failed'],
      ['transport: session dial', 'err.peer_unreachable'],
      ['the saved device\'s trust has expired', 'err.saved_trust_expired'],
      ['the peer does not support saved devices', 'err.saved_unsupported'],
      ['the device is not visible nearby', 'err.pair_not_nearby'],
      ['the pairing code is not recognized', 'err.pair_code_bad'],
      ['this is not a device pairing code', 'err.pair_code_bad'],
      ['the other device does not support pairing by QR', 'err.pair_old_peer'],
      ['this device is already saved', 'err.pair_already_saved'],
      ['the pairing code is no longer valid', 'err.pair_expired'],
      ['the pairing device did not prove its identity', 'err.pair_identity'],
      ['the pairing code is not valid for this device', 'err.pair_code_bad'],
      ['p2p: unknown peer', 'err.pair_not_nearby'],
      ['p2p: the hub is not running', 'err.transport_off'],
      ['does not announce file reception', 'err.peer_old_files'],
      ['this device needs a PIN', 'err.peer_foreign_needs_pin'],
      ['the peer did not confirm that it belongs to your vault', 'err.peer_not_own_vault'],
      ['there is no text in the system clipboard', 'err.clip_empty'],
      ['the local clipboard is not supported on this platform', 'err.clip_unsupported'],
      ['this build has no release key', 'err.update_no_key'],
      ['manifest: no signature', 'err.update_unsigned'],
      ['manifest: the signature does not match', 'err.update_unsigned'],
      // A build made without an update address has nothing to check: not a network fault.
      ['failed to check for updates: no address given', 'err.update_no_source'],
      ['failed to check for updates', 'err.update_check_failed'],
      ['the distribution does not declare a signing certificate', 'err.release_cert_missing'],
      ['not newer than the installed', 'err.update_not_newer'],
      ['no address given: network only by explicit action', 'err.update_bad_url'],
      ['address does not parse as a URL', 'err.update_bad_url'],
      ['address has no host', 'err.update_bad_url'],
      ['address must not contain a login and password', 'err.update_bad_url'],
      ['https only: http is allowed only for localhost', 'err.update_bad_url'],
      ['unsupported scheme', 'err.update_bad_url'],
      ['update not downloaded', 'err.update_not_downloaded'],
      ['the manifest does not specify a build version', 'err.update_not_downloaded'],
      ['the manifest has a build of the wrong kind for platform', 'err.update_not_downloaded'],
      ['the version in the manifest is not valid for a file name', 'err.update_not_downloaded'],
      ['— file deleted', 'err.update_artifact_mismatch'],
      ['failed to determine the download directory for the update', 'err.update_write_failed'],
      ['failed to create the download directory for the update', 'err.update_write_failed'],
      ['failed to create a file in the updates directory', 'err.update_write_failed'],
      ['failed to write the downloaded file', 'err.update_write_failed'],
      ['failed to save the downloaded file', 'err.update_write_failed'],
      ['the downloaded update file is missing or changed', 'err.update_install_stale'],
      ['failed to hand the update to the install system', 'err.update_install_failed'],
      ['biometrics is stale', 'err.bio_stale'],
      ['biometric confirmation required', 'err.bio_confirm_required'],
      ['the biometric key is corrupted', 'err.bio_key_corrupt'],
      ['biometrics is not set up', 'err.bio_not_set_up'],
      ['Windows Hello is not set up', 'err.bio_hello_not_set'],
      ['Windows Hello unavailable', 'err.bio_unavailable'],
      ['the error log is unavailable', 'err.errorlog_unavailable'],
      ['biometrics is disabled by policy', 'err.bio_disabled_by_policy'],
      ['no scanner found', 'err.bio_no_scanner'],
      ['the scanner is busy', 'err.bio_scanner_busy'],
      ['the prompt was not answered', 'err.bio_prompt_timeout'],
      ['the prompt timed out and was closed', 'err.bio_prompt_closed'],
      ['attempts exhausted', 'err.bio_attempts_exhausted'],
      ['not enough space', 'err.transport_no_space'],
      ['cancelled by the recipient', 'err.transport_rejected'],
      ['reception declined', 'err.transport_rejected'],
      ['the recipient was stopped', 'err.transport_rejected'],
      ['more data than declared', 'err.transport_size_mismatch'],
      ['size mismatch', 'err.transport_size_mismatch'],
      ['the checksum does not match', 'err.transport_checksum_mismatch'],
      ['the vault copy changed after measuring', 'err.transport_vault_copy_failed'],
      ['cannot open the vault copy', 'err.transport_vault_copy_failed'],
      ['file name too long', 'err.transport_name_too_long'],
      ['device name too long', 'err.transport_name_too_long'],
      ['the device name is empty', 'err.device_name_empty'],
      ['the device name is longer than', 'err.device_name_long'],
      ['the device name contains control characters', 'err.device_name_control'],
      ['the source gave', 'err.transport_source_changed'],
      ['cannot transfer a vault', 'err.transport_vault_unsupported'],
      ['the other device stopped responding', 'err.vault_peer_silent'],
      ['the response wait timed out', 'err.vault_wait_timeout'],
      ['denied on this device', 'err.vault_denied'],
      ['the vault password was not entered', 'err.vault_pass_missing'],
      ['the accepted vault copy', 'err.vault_copy_damaged'],
      ['the transferred file is not a velmora vault', 'err.vault_copy_damaged'],
      ['the accepted vault is not the one that was announced', 'err.vault_copy_other'],
      ['this request is no longer relevant', 'err.vault_request_stale'],
      ['the vault was transferred but did not open automatically', 'err.vault_not_opened'],
      ['json: cannot unmarshal', 'err.bad_argument'],
      ['unknown record type', 'err.bad_argument'],
      ['unknown field type', 'err.bad_argument'],
      ['unknown memory type', 'err.bad_argument'],
      ['invalid id: ', 'err.bad_argument'],
      ['DPAPI: key', 'err.device_protect'],
      ['failed to protect the device token', 'err.device_protect'],
      ['the clipboard entry has already been evicted', 'err.clip_evicted'],
      ['no clipboard entry specified', 'err.clip_evicted'],
      ['failed to read the clipboard', 'err.clip_failed'],
      ['failed to write text to the clipboard', 'err.clip_failed'],
      ['the text does not fit in the clipboard', 'err.clip_failed'],
      ['clipboard: no display is open', 'err.clip_failed'],
      ['this build has no display clipboard', 'err.clip_failed'],
      ['Ctrl+Shift+V is already taken by another program', 'err.hotkey_taken'],
      ['global shortcuts are not available in browser mode', 'err.shortcuts_unavailable'],
      ['global shortcuts need an X11 display', 'err.shortcuts_unavailable'],
      ['the peer transport is not available in this build', 'err.transport_unavailable'],
      ['the error log is unavailable', 'err.errorlog_unavailable'],
      ['the memory record was assembled incorrectly', 'err.memory_corrupt'],
      ['failed to read the device secret key', 'err.sk_store_read'],
      ['failed to read the device token', 'err.sk_store_read'],
      ['the token on this device is corrupted', 'err.sk_store_read'],
      ['device key: the keyring that holds it in the Secret Service is locked', 'err.device_key_locked'],
      ['device key: the Secret Service that holds it does not answer', 'err.device_key_unreachable'],
      ['failed to prepare the vault file for deletion', 'err.reset_failed'],
      ['failed to save a copy of the vault file', 'err.reset_failed'],
      ['this is a device join code, not a vault transfer code', 'err.vault_code_join'],
      ['this is not a vault transfer code', 'err.vault_code_bad'],
      ['the code does not say who gives the vault', 'err.vault_code_bad'],
      ['the code has no device address', 'err.vault_code_bad'],
      ['the code has no access code', 'err.vault_code_bad'],
      ['the code was created by a newer version of the app', 'err.code_newer'],
      ['the code has a typo', 'err.code_typo'],
      ['the record is protected from modification', 'err.item_protected'],
      ['totp: hmac failed', 'err.totp_failed'],
      ['channel: wrong PIN', 'err.wrong_pin'],
      ['did not prove knowledge of the PIN', 'err.wrong_pin'],
      ['i/o timeout', 'err.timeout'],
      ['context deadline exceeded', 'err.timeout'],
      ['unexpected EOF', 'err.connection_lost'],
      ['use of closed network connection', 'err.connection_lost'],
      ['session closed', 'err.connection_lost'],
      ['dial tcp', 'err.peer_unreachable'],
    ];

// Texts of the screens' own features (copies, hand-over, share links, the gateway's addresses),
// checked before the fragments above: several hold a wider fragment of another feature ("the
// copy is corrupted: the checksum does not match" is no transfer's checksum).
const FEATURE_RULES = [
  ['there is no vault file on this device', 'err.no_vault_file'],
  ['saving a copy is unavailable outside the app', 'err.files_unavailable'],
  ['file exchange', 'err.files_unavailable'],
  ['not enough space for the file', 'err.storage_full'],
  ['the file arrived incomplete', 'err.upload_failed'],
  ['the file could not be written', 'err.upload_failed'],
  ['the file\'s length must be declared', 'err.upload_failed'],
  ['the file name is not valid', 'err.upload_failed'],
  ['file selection is unavailable outside the app', 'err.files_unavailable'],
  ['failed to choose the copy file', 'err.choose_failed'],
  ['failed to choose the file', 'err.choose_failed'],
  ['failed to choose files', 'err.choose_failed'],
  ['no copy file chosen', 'err.no_copy_chosen'],
  ['previous vault\'s secret key', 'err.sk_remove_failed'],
  ['failed to remove the device secret key', 'err.sk_remove_failed'],
  ['failed to remove the device token', 'err.sk_remove_failed'],
  ['this is not a velmora copy file', 'err.copy_damaged'],
  ['the copy header', 'err.copy_damaged'],
  ['copy format ', 'err.copy_damaged'],
  ['the copy is corrupted', 'err.copy_damaged'],
  ['the copy does not contain a velmora vault file', 'err.copy_damaged'],
  ['failed to write the copy', 'err.copy_write_failed'],
  ['failed to create the copy file', 'err.copy_write_failed'],
  ['failed to save the vault copy', 'err.copy_write_failed'],
  ['failed to open the copy file', 'err.copy_read_failed'],
  ['failed to read the copy', 'err.copy_read_failed'],
  ['failed to prepare the vault restore', 'err.restore_failed'],
  ['failed to restore the vault from the copy', 'err.restore_failed'],
  ['the vault file is corrupted', 'err.corrupt_file'],
  ['the vault file is empty or exceeds the size limit', 'err.corrupt_file'],
  ['the gateway is not initialized', 'err.gw_not_init'],
  ['the gateway is not running', 'err.gw_not_running'],
  ['gateway: the daemon is not running', 'err.gw_not_running'],
  ['gateway: the server stopped serving', 'err.gw_not_running'],
  ['gateway: invalid profile name', 'err.gw_profile_name'],
  ['gateway: profile name ', 'err.gw_profile_name'],
  ['empty extension id', 'err.gw_ext_id'],
  ['empty path or extension id', 'err.gw_ext_id'],
  ['gateway: unknown browser', 'err.gw_browser'],
  ['nativehost: unknown browser', 'err.gw_browser'],
  ['no provider specified', 'err.gw_provider_missing'],
  ['provider not found', 'err.gw_provider_missing'],
  ['the key is empty', 'err.gw_key_empty'],
  ['unknown auth style', 'err.gw_auth_style'],
  ['an internal address (loopback/private/link-local)', 'err.url_internal'],
  ['is an internal address', 'err.url_internal'],
  ['refusing to dial non-public address', 'err.url_internal'],
  ['no public address for', 'err.url_internal'],
  ['is not allowed (http/https only)', 'err.url_scheme'],
  ['unsupported protocol scheme', 'err.url_scheme'],
  ['userinfo in the URL is not allowed', 'err.url_userinfo'],
  ['empty host', 'err.url_host'],
  ['no host in request URL', 'err.url_host'],
  ['threat base: no sources', 'err.threat_no_sources'],
  ['module mode is not available in this build', 'err.module_unavailable'],
  ['the envelope was already claimed or the sender revoked the link', 'err.share_claimed'],
  ['the envelope has expired', 'err.share_expired'],
  ['the envelope is too large', 'err.share_too_large'],
  ['the record is too large to send', 'err.share_too_large'],
  ['the link was not found in the registry', 'err.share_not_found'],
  ['invalid link format', 'err.share_link_bad'],
  ['the link registry is corrupted', 'err.share_registry'],
  ['a row is not an object', 'err.share_registry'],
  ['failed to reach the server', 'err.server_unreachable'],
  ['access to this vault is closed', 'err.sync_revoked'],
  ['this vault is closed on the server', 'err.sync_revoked'],
  ['the sync configuration changed during the run', 'err.sync_changed'],
  ['failed to clear the sync token', 'err.sync_cant_clear'],
  ['the server credential list was not parsed', 'err.sync_bad_response'],
  ['invalid sync server address', 'err.sync_bad_address'],
  ['no recipient specified', 'err.peer_not_found'],
  ['no device specified', 'err.peer_not_found'],
  ['file path is empty', 'err.file_unusable'],
  ['the file is not a local regular file', 'err.file_unusable'],
  ['the file is not among the received files', 'err.file_unusable'],
  ['the recipient device PIN is not specified', 'err.pin_missing'],
  ['failed to enable PIN reception', 'err.transport_start_failed'],
  ['failed to start pairing', 'err.transport_start_failed'],
  ['failed to reopen the saved-device registry', 'err.saved_registry'],
  ['invalid transfer token', 'err.bad_argument'],
  ['the vault password does not fit', 'err.vault_pass_wrong'],
  ['failed to create the transfer code', 'err.vault_xfer_failed'],
  ['failed to prepare the request', 'err.vault_xfer_failed'],
  ['failed to assemble the transfer code', 'err.vault_xfer_failed'],
  ['failed to prepare the vault transfer', 'err.vault_xfer_failed'],
  ['failed to open the reception for the transfer', 'err.vault_xfer_failed'],
  ['failed to prepare space for the vault', 'err.vault_xfer_failed'],
  ['failed to identify the device', 'err.vault_xfer_failed'],
  ['no vault transfer in progress', 'err.vault_request_stale'],
  ['the access code in the code is corrupted', 'err.vault_code_bad'],
  ['the device is offline', 'err.offline'],
  ['vault is not loaded', 'err.vault_not_initialized'],
  ['secret key did not arrive', 'err.vault_sk_missing'],
  ['secret key was not parsed', 'err.vault_sk_missing'],
  ['failed to create the vault', 'err.create_failed'],
  ['the manifest has no checksum', 'err.update_not_downloaded'],
  ['build file cannot be read', 'err.update_not_downloaded'],
  ['sha256: not a hex string', 'err.update_not_downloaded'],
  ['redirect rejected', 'err.update_bad_url'],
  ['context canceled', 'err.cancelled'],
  // A connection lost mid-transfer is a disconnect, not damaged data.
  ['broken pipe', 'err.transfer_interrupted'],
  ['connection reset by peer', 'err.transfer_interrupted'],
  ['" must be a string', 'err.bad_argument'],
  [': file too large', 'err.sync_cant_read_config'],
  ['failed to read the link registry', 'err.share_registry'],
  ['there is no such record on the server', 'err.server_record_missing'],
  ['access to the server record has expired', 'err.share_expired'],
  ['too many redirects', 'err.update_check_failed'],
  ['manifest larger than', 'err.update_check_failed'],
  ['checksum did not match', 'err.update_artifact_mismatch'],
  ['invalid URL: ', 'err.url_bad'],
  ['the clipboard is busy with another process', 'err.clip_failed'],
];

// Layers whose texts are technical: a translated lead names the layer and the text itself
// follows, so a report still carries the cause.
const DETAIL_FAMILY_RULES = [
  ['threat base: ', 'err.threat_failed'],
  ['gateway: ', 'err.gw_failed'],
  ['nativehost: ', 'err.gw_failed'],
  ['module: ', 'err.gw_failed'],
];

// Whole families last: a text of the peer-to-peer layers that no rule above names still reaches
// the user translated, by the layer it comes from.
const FAMILY_RULES = [
  ['transfer: ', 'err.transfer_failed'],
  ['transport: ', 'err.transport_failed'],
  ['p2p: ', 'err.transport_failed'],
  ['vaultlock: ', 'err.vault_lock_failed'],
  ['saved devices: ', 'err.saved_registry'],
  ['clipboard: ', 'err.clip_failed'],
  ['manifest: ', 'err.update_check_failed'],
  ['json: ', 'err.bad_argument'],
];

function matchPattern(rule, msg) {
  if (rule.exact) return rule.exact.includes(msg) ? {} : null;
  if (rule.prefix) return msg.startsWith(rule.prefix) ? {} : null;
  if (rule.contains) return msg.includes(rule.contains) ? {} : null;
  const m = rule.re.exec(msg);
  if (!m) return null;
  const vars = {};
  (rule.names || []).forEach((name, i) => {
    vars[name] = m[i + 1];
  });
  return vars;
}

const CYRILLIC = /[\u0400-\u04FF]/;

// The first rule that matches, in table order: {key, vars}, or null.
function errorRule(msg) {
  for (const rule of PATTERN_RULES) {
    const vars = matchPattern(rule, msg);
    if (vars) return {key: rule.key, vars};
  }
  for (const [fragment, key] of FEATURE_RULES) {
    if (msg.includes(fragment)) return {key, vars: null};
  }
  for (const [fragment, key] of FRAGMENT_RULES) {
    if (msg.includes(fragment)) return {key, vars: null};
  }
  for (const [prefix, key] of FAMILY_RULES) {
    if (msg.startsWith(prefix)) return {key, vars: null};
  }
  for (const [prefix, key] of DETAIL_FAMILY_RULES) {
    if (msg.startsWith(prefix)) return {key, vars: {detail: msg.slice(prefix.length)}};
  }
  return null;
}

export function translateError(message) {
  if (message === undefined || message === null) return message;
  const msg = String(message);
  const rule = errorRule(msg);
  if (rule) return t(rule.key, rule.vars);
  // Never lose an unmatched message: English shows it as it is; other languages put it under
  // "Unknown error" on a second line.
  if (current === 'en' || CYRILLIC.test(msg)) return msg;
  return t('err.untranslated') + '\n' + msg;
}

// Every Russian form of "sync" (синхронизация, синхронизируйте, синхронизироваться, ...) shares
// this stem; the shorter "синк" is slang that no text here uses.
const SYNC_STEM = /синхрон/iu;

// Whether a refusal is about sync, so the join error window can offer the sync set-up. Decided on
// the raw text and the Russian translation, which names sync wherever the English text only says
// "the server": the answer is then the same in every interface language.
export function isSyncRelated(message) {
  if (message === undefined || message === null) return false;
  const msg = String(message);
  if (msg.includes('sync')) return true;
  const rule = errorRule(msg);
  const ru = rule ? fill(DICTS.ru[rule.key] || '', rule.vars) : msg;
  return SYNC_STEM.test(ru);
}

// Russian is the canonical dictionary; the three share the same keys and placeholders.
const DICTS = {ru, en, zh};

function init() {
  const stored = storageGet(STORAGE_KEY);
  if (LANGS.includes(stored)) current = stored;
  if (typeof window !== 'undefined') {
    Object.assign(window, {t, setLang, getLang, applyI18n, translateError, getLocale});
  }
  applyI18n();
}

init();
