// Keeps the error-translation rules and the back end's own error texts in step. Each group names
// the C++ file that writes some texts (as literals, format strings included) and, for each, a
// message as the front end receives it and the key it must translate to. A group whose file has not
// landed yet is reported as pending; add groups as subsystems land.
import assert from 'node:assert/strict';
import {existsSync, readdirSync, readFileSync} from 'node:fs';
import {test} from 'node:test';

const {setLang, t, translateError} = await import('../../frontend/core/i18n.js');

const srcRoot = new URL('../../src/', import.meta.url);

const groups = [
  {
    file: 'peers/identity.cpp',
    texts: [
      ['"the device name is empty"', 'the device name is empty', 'err.device_name_empty'],
      [
        '"the device name is longer than 64 characters"',
        'the device name is longer than 64 characters', 'err.device_name_long'
      ],
      [
        '"the device name contains control characters"',
        'the device name contains control characters', 'err.device_name_control'
      ],
    ],
  },
  {
    file: 'desktop/nearby/vault_xfer.cpp',
    texts: [
      [
        '"the other device stopped responding"', 'the other device stopped responding',
        'err.vault_peer_silent'
      ],
      ['"the response wait timed out"', 'the response wait timed out', 'err.vault_wait_timeout'],
      [
        '"the vault password was not entered"', 'the vault password was not entered',
        'err.vault_pass_missing'
      ],
      [
        '"this request is no longer relevant"', 'this request is no longer relevant',
        'err.vault_request_stale'
      ],
    ],
  },
  {
    file: 'desktop/nearby/vault_xfer_runs.cpp',
    texts: [
      ['"denied on this device"', 'denied on this device', 'err.vault_denied'],
      [
        '"vault is locked: it can only be given from an open vault"',
        'vault is locked: it can only be given from an open vault', 'err.vault_locked'
      ],
      [
        '"the accepted vault copy does not open"', 'the accepted vault copy does not open',
        'err.vault_copy_damaged'
      ],
      [
        '"the accepted vault copy is truncated"', 'the accepted vault copy is truncated',
        'err.vault_copy_damaged'
      ],
      [
        '"the transferred file is not a velmora vault (or it is corrupted)"',
        'the transferred file is not a velmora vault (or it is corrupted)', 'err.vault_copy_damaged'
      ],
      [
        '"the accepted vault is not the one that was announced"',
        'the accepted vault is not the one that was announced', 'err.vault_copy_other'
      ],
      [
        '"the vault was transferred but did not open automatically"',
        'the vault was transferred but did not open automatically', 'err.vault_not_opened'
      ],
    ],
  },
  {
    file: 'desktop/gateway/gateway_hub.cpp',
    texts: [
      [
        '"gateway: the rate limit must be between 0.1 and 1000 requests a second"',
        'gateway: the rate limit must be between 0.1 and 1000 requests a second',
        'err.gw_rate_range'
      ],
      [
        '"gateway: the burst must be a whole number between 1 and 10000"',
        'gateway: the burst must be a whole number between 1 and 10000', 'err.gw_burst_range'
      ],
      [
        '"gateway: reading "',
        'gateway: reading settings.json: rate_limit_burst is not a whole number',
        'err.gw_settings_damaged'
      ],
    ],
  },
  {
    file: 'desktop/vault/totp.cpp',
    texts: [
      [
        '"totp: counter-based codes (HOTP) are not supported"',
        'totp: counter-based codes (HOTP) are not supported', 'err.totp_hotp'
      ],
      [
        '"totp: the URI carries no secret"', 'totp: the URI carries no secret',
        'err.totp_secret_missing'
      ],
      ['"totp: digits out of range"', 'totp: digits out of range', 'err.totp_param'],
      ['"totp: period out of range"', 'totp: period out of range', 'err.totp_param'],
      ['"totp: unsupported algorithm"', 'totp: unsupported algorithm', 'err.totp_algo'],
      ['"totp: unsupported algorithm "', 'totp: unsupported algorithm "SHA3"', 'err.totp_algo'],
      ['"totp: hmac failed"', 'totp: hmac failed', 'err.totp_failed'],
      ['"totp: not an otpauth URI"', 'totp: not an otpauth URI', 'err.totp_uri'],
      ['"totp: unsupported OTP type"', 'totp: unsupported OTP type', 'err.totp_uri'],
      ['"totp: empty secret"', 'totp: empty secret', 'err.totp_uri'],
      ['"totp: bad parameters"', 'totp: bad parameters', 'err.totp_uri'],
      [
        '"invalid base32 character: "', 'totp: invalid base32 character: \'1\'',
        'err.totp_bad_secret'
      ],
      ['"invalid base32 character: "', 'invalid base32 character: \'\\\'\'', 'err.totp_bad_secret'],
    ],
  },
  {
    file: 'desktop/vault/genpass.cpp',
    texts: [
      [
        '"password length out of range 8..=128: %lld"', 'password length out of range 8..=128: 300',
        'err.gen_range', {len: '300'}
      ],
      ['"no character set selected"', 'no character set selected', 'err.gen_no_sets'],
      // A length typed below zero reaches the same check.
      [
        '"password length out of range 8..=128: %lld"', 'password length out of range 8..=128: -5',
        'err.gen_range', {len: '-5'}
      ],
    ],
  },
  {
    file: 'desktop/detail/bridge_args.hpp',
    texts: [
      ['"argument %zu: expected %s"', 'argument 1: expected an integer length', 'err.bad_argument']
    ],
  },
  {
    file: 'desktop/session/clipboard.cpp',
    texts: [
      ['err("empty text")', 'empty text', 'err.clip_nothing'],
      [
        '"the clipboard entry has already been evicted"',
        'the clipboard entry has already been evicted', 'err.clip_evicted'
      ],
      ['"no clipboard entry specified"', 'no clipboard entry specified', 'err.clip_evicted'],
      ['"failed to read the clipboard"', 'failed to read the clipboard', 'err.clip_failed'],
      [
        '"clipmon: Ctrl+Shift+V is already taken by another program"',
        'clipmon: Ctrl+Shift+V is already taken by another program', 'err.hotkey_taken'
      ],
    ],
  },
  {
    file: 'native/gtk_clipboard.cpp',
    texts: [
      [
        '"clipmon: the text does not fit in the clipboard"',
        'clipmon: the text does not fit in the clipboard', 'err.clip_failed'
      ],
      [
        '"clipmon: failed to write text to the clipboard"',
        'clipmon: failed to write text to the clipboard', 'err.clip_failed'
      ],
    ],
  },
  {
    file: 'platform/display_clipboard.cpp',
    texts: [
      ['"clipboard: no display is open"', 'clipboard: no display is open', 'err.clip_failed'],
    ],
  },
  {
    file: 'shell/browser_app.cpp',
    texts: [[
      '"global shortcuts are not available in browser mode"',
      'global shortcuts are not available in browser mode', 'err.shortcuts_unavailable'
    ]],
  },
  {
    file: 'desktop/session/errorlog.cpp',
    texts: [
      ['"the error log is unavailable"', 'the error log is unavailable', 'err.errorlog_unavailable']
    ],
  },
  {
    file: 'vaultcopy/vaultcopy.cpp',
    texts: [
      [
        '"failed to prepare the vault file for deletion"',
        'failed to prepare the vault file for deletion', 'err.reset_failed'
      ],
      [
        '"failed to save a copy of the vault file"', 'failed to save a copy of the vault file',
        'err.reset_failed'
      ],
    ],
  },
  {
    file: 'desktop/nearby/transfer_codes.cpp',
    texts: [
      [
        '"this is not a vault transfer code: no data found"',
        'this is not a vault transfer code: no data found', 'err.vault_code_bad'
      ],
      [
        '"this is not a vault transfer code: the data cannot be read"',
        'this is not a vault transfer code: the data cannot be read', 'err.vault_code_bad'
      ],
      [
        '"this is a device join code, not a vault transfer code"',
        'this is a device join code, not a vault transfer code', 'err.vault_code_join'
      ],
      [
        '"the code was created by a newer version of the app"',
        'the code was created by a newer version of the app', 'err.code_newer'
      ],
      [
        '"this is not a vault transfer code"', 'this is not a vault transfer code',
        'err.vault_code_bad'
      ],
      [
        '"the code does not say who gives the vault"', 'the code does not say who gives the vault',
        'err.vault_code_bad'
      ],
      ['"the code has no device address"', 'the code has no device address', 'err.vault_code_bad'],
      ['"the code has no access code"', 'the code has no access code', 'err.vault_code_bad'],
    ],
  },
  {
    file: 'desktop/vault/vault_path.cpp',
    texts: [
      [
        '"vault directory: invalid path "', 'vault directory: invalid path relative/vault.bin',
        'err.vault_dir'
      ],
      ['"mkdir "', 'mkdir /home/ann/.config: Permission denied', 'err.vault_dir'],
      ['"stat "', 'stat /home/ann/.config/tessary: Permission denied', 'err.vault_dir'],
      [
        '"vault directory "', 'vault directory /tmp/tessary is not a private folder of this user',
        'err.vault_dir_not_private'
      ],
    ],
  },
  {
    file: 'desktop/vault/items.cpp',
    texts: [
      ['"unknown memory type: "', 'unknown memory type: diary', 'err.bad_argument'],
      [
        '"the memory record was assembled incorrectly"',
        'the memory record was assembled incorrectly', 'err.memory_corrupt'
      ],
    ],
  },
  {
    file: 'desktop/vault/keystore.cpp',
    texts: [
      [
        '"failed to read the device secret key"', 'failed to read the device secret key',
        'err.sk_store_read'
      ],
      ['"failed to read the device token"', 'failed to read the device token', 'err.sk_store_read'],
      [
        '"the token on this device is corrupted"', 'the token on this device is corrupted',
        'err.sk_store_read'
      ],
      [
        '"failed to protect the device token"', 'failed to protect the device token',
        'err.device_protect'
      ],
    ],
  },
  {
    file: 'platform/open.cpp',
    texts: [
      ['"open: empty path"', 'open: empty path', 'err.open_external'],
      ['"open: invalid address"', 'open: invalid address', 'err.open_external'],
      ['"exec: "', 'exec: xdg-open: No such file or directory', 'err.open_external'],
    ],
  },
  {
    file: 'transport/net.cpp',
    texts: [
      ['"i/o timeout"', 'read tcp 127.0.0.1:4000: i/o timeout', 'err.timeout'],
      ['"unexpected EOF"', 'unexpected EOF', 'err.connection_lost'],
      [
        '"use of closed network connection"', 'use of closed network connection',
        'err.connection_lost'
      ],
    ],
  },
  {
    file: 'transport/workers.cpp',
    texts: [['"context deadline exceeded"', 'context deadline exceeded', 'err.timeout']],
  },
  {
    file: 'transfer/stream.cpp',
    texts: [[
      '"transfer: negative file size: %lld"', 'transfer: negative file size: -1',
      'err.transfer_failed'
    ]],
  },
  {
    file: 'vaultlock/vaultlock.cpp',
    texts:
        [['"vaultlock: empty vault path"', 'vaultlock: empty vault path', 'err.vault_lock_failed']],
  },
  {
    file: 'desktop/session/clipboard.cpp',
    texts: [
      [
        '"there is no text in the system clipboard"', 'there is no text in the system clipboard',
        'err.clip_empty'
      ],
      ['"no recipient selected"', 'clipboard: no recipient selected', 'err.peer_not_found'],
    ],
  },
  {
    file: 'core/memory.cpp',
    texts: [
      ['"memory item: empty title"', 'memory item: empty title', 'err.memory_title_empty'],
      ['"memory item: empty content"', 'memory item: empty content', 'err.memory_content_empty'],
    ],
  },
  {
    file: 'core/error.hpp',
    texts: [
      ['"item not found"', 'item not found', 'err.item_not_found'],
      ['"vault is locked"', 'vault is locked', 'err.vault_locked'],
      [
        '"unlock: wrong password or corrupted vault"', 'unlock: wrong password or corrupted vault',
        'err.invalid_password'
      ],
      [
        '"the record is too large to sync: its encrypted form would exceed 192 KiB',
        'the record is too large to sync: its encrypted form would exceed 192 KiB (remove ' +
            'fields or shorten them)',
        'err.item_too_large_sync'
      ],
    ],
  },
  {
    // Every method that needs the vault before one is set up refuses with one text.
    file: 'desktop/result.hpp',
    texts:
        [['"vault is not initialized"', 'vault is not initialized', 'err.vault_not_initialized']],
  },
  {
    file: 'desktop/vault/vault_service.cpp',
    texts: [
      ['"vault is locked"', 'vault is locked', 'err.vault_locked'],
      ['"vault is not unlocked"', 'vault is not unlocked', 'err.not_unlocked'],
      ['"the file is corrupted"', 'the file is corrupted', 'err.corrupt_file'],
      ['"password cannot be empty"', 'password cannot be empty', 'err.empty_password'],
      [
        '"this device already has a vault: creating a new one will erase it"',
        'this device already has a vault: creating a new one will erase it', 'err.vault_exists'
      ],
      ['"wrong password"', 'wrong password', 'err.invalid_password'],
      ['"wrong password or secret key"', 'wrong password or secret key', 'err.pwd_or_key'],
      [
        '"wrong secret key: check that it was copied without mistakes"',
        'wrong secret key: check that it was copied without mistakes', 'err.secret_key_bad'
      ],
      [
        '"this vault opens with a password alone: no secret key needed"',
        'this vault opens with a password alone: no secret key needed', 'err.vault_single_factor'
      ],
      ['"wrong vault key"', 'wrong vault key', 'err.wrong_key'],
      ['"wrong recovery code"', 'wrong recovery code', 'err.wrong_recovery'],
      [
        '"no secret key on this device: connect the vault again by QR or enter the key "',
        'no secret key on this device: connect the vault again by QR or enter the key manually',
        'err.secret_key_missing'
      ],
      [
        '"no secret key on this device: password reset is impossible, sign in with the "',
        'no secret key on this device: password reset is impossible, sign in with the recovery ' +
            'code and connect the key',
        'err.reset_needs_key'
      ],
      ['"storage is full"', 'storage is full', 'err.storage_full'],
      [
        '"failed to save the vault: "',
        'failed to save the vault: rename vault.bin.tmp vault.bin: permission denied',
        'err.save_failed'
      ],
      [
        '"failed to write the vault: "', 'failed to write the vault: write vault.bin.tmp: no space',
        'err.save_failed'
      ],
      [
        '"failed to read the vault: "',
        'failed to read the vault: open vault.bin: permission denied', 'err.read_failed'
      ],
      ['"failed to open the vault"', 'failed to open the vault', 'err.open_failed'],
      [
        '"the record is protected from modification"', 'the record is protected from modification',
        'err.item_protected'
      ],
    ],
  },
  {
    file: 'desktop/vault/items.cpp',
    texts: [
      ['"vault is not unlocked"', 'vault is not unlocked', 'err.not_unlocked'],
      ['"vault is locked"', 'vault is locked', 'err.vault_locked'],
    ],
  },
  {
    file: 'desktop/dto.cpp',
    texts: [
      [
        '"the record is too large (limit 60 KiB)"', 'the record is too large (limit 60 KiB)',
        'err.item_too_large'
      ],
      ['"unknown record type: "', 'unknown record type: wallet', 'err.bad_argument'],
      ['"unknown field type: "', 'unknown field type: color', 'err.bad_argument'],
      ['"invalid id: "', 'invalid id: encoding/hex: invalid byte', 'err.bad_argument'],
    ],
  },
  {
    file: 'platform/protect.cpp',
    texts: [
      [
        '"device key: the keyring that holds it in the Secret Service is locked: unlock it (for "',
        'device key: the keyring that holds it in the Secret Service is locked: unlock it (for ' +
            'example by signing in to the desktop) and try again',
        'err.device_key_locked'
      ],
      [
        '"device key: the Secret Service that holds it does not answer: start the keyring service "',
        'device key: the Secret Service that holds it does not answer: start the keyring service ' +
            'of your desktop session and try again',
        'err.device_key_unreachable'
      ],
    ],
  },
  {
    file: 'desktop/vault/device_keys.cpp',
    texts: [
      [
        '"no secret key on this device: enter it manually"',
        'no secret key on this device: enter it manually', 'err.secret_key_missing'
      ],
      [
        '"this vault has no secret key yet"', 'this vault has no secret key yet',
        'err.vault_no_secret_key'
      ],
    ],
  },
  {
    file: 'desktop/vault/keystore.cpp',
    texts: [
      [
        '"the secret key on this device is corrupted"',
        'the secret key on this device is corrupted', 'err.sk_store_corrupt'
      ],
      ['"secret key of invalid length"', 'secret key of invalid length', 'err.sk_bad_len'],
    ],
  },
  {
    file: 'desktop/session/biometric.hpp',
    texts: [
      ['"biometrics is not set up"', 'biometrics is not set up', 'err.bio_not_set_up'],
      ['"the biometric key is corrupted"', 'the biometric key is corrupted', 'err.bio_key_corrupt'],
      [
        '"biometrics is stale: the vault changed. ',
        'biometrics is stale: the vault changed. Sign in with the password and enable it again ' +
            'in settings',
        'err.bio_stale'
      ],
    ],
  },
  {
    file: 'desktop/session/biometric.cpp',
    texts: [
      [
        '"biometric confirmation required: ',
        'biometric confirmation required: press \u201cUnlock with biometrics\u201d and confirm ' +
            'the sign-in',
        'err.bio_confirm_required'
      ],
      ['"no scanner found"', 'no scanner found', 'err.bio_no_scanner'],
      ['"Windows Hello is not set up"', 'Windows Hello is not set up', 'err.bio_hello_not_set'],
      [
        '"biometrics is disabled by policy"', 'biometrics is disabled by policy',
        'err.bio_disabled_by_policy'
      ],
      ['"the scanner is busy"', 'the scanner is busy', 'err.bio_scanner_busy'],
      ['"Windows Hello unavailable (%d)"', 'Windows Hello unavailable (7)', 'err.bio_unavailable'],
      ['"biometric error (%d)"', 'biometric error (-3)', 'err.bio_error', {code: '-3'}],
      ['"the prompt was not answered"', 'the prompt was not answered', 'err.bio_prompt_timeout'],
      [
        '"the prompt timed out and was closed"', 'the prompt timed out and was closed',
        'err.bio_prompt_closed'
      ],
    ],
  },
  {
    file: 'desktop/session/errorlog.cpp',
    texts: [
      ['"the error log is unavailable"', 'the error log is unavailable', 'err.errorlog_unavailable']
    ],
  },
  {
    file: 'desktop/session/autolock.cpp',
    texts: [[
      '"auto-lock: vault locked due to inactivity"', 'auto-lock: vault locked due to inactivity',
      'err.vault_locked'
    ]],
  },
  {
    file: 'peers/pairing_code.cpp',
    texts: [[
      '"this is not a device pairing code"', 'this is not a device pairing code',
      'err.pair_code_bad'
    ]],
  },
  {
    file: 'transfer/frames.cpp',
    texts: [
      [
        '"transfer: cancelled by the recipient"', 'transfer: cancelled by the recipient',
        'err.transport_rejected'
      ],
      [
        '"transfer: the peer cannot transfer a vault"',
        'transfer: the peer cannot transfer a vault', 'err.transport_vault_unsupported'
      ],
    ],
  },
  {
    file: 'transfer/stream.cpp',
    texts: [
      [
        '"more data than declared: %lld + %lld > %lld"',
        'transfer: more data than declared: 10 + 4 > 12', 'err.transport_size_mismatch'
      ],
      [
        '"size mismatch: got %lld, declared %lld"', 'transfer: size mismatch: got 10, declared 12',
        'err.transport_size_mismatch'
      ],
      [
        '"the checksum does not match the one declared in the header"',
        'transfer: the checksum does not match the one declared in the header',
        'err.transport_checksum_mismatch'
      ],
      [
        '"transfer: file name too long: %zu bytes (max %zu)"',
        'transfer: file name too long: 300 bytes (max 255)', 'err.transport_name_too_long'
      ],
      [
        '"transfer: the source gave %lld bytes, %lld declared"',
        'transfer: the source gave 10 bytes, 12 declared', 'err.transport_source_changed'
      ],
    ],
  },
  {
    file: 'transfer/vault.cpp',
    texts: [
      [
        '"transfer: device name too long: %zu bytes (max %zu)"',
        'transfer: device name too long: 300 bytes (max 128)', 'err.transport_name_too_long'
      ],
      [
        '"the checksum does not match the one declared in the offer"',
        'transfer: the checksum does not match the one declared in the offer',
        'err.transport_checksum_mismatch'
      ],
      [
        '"transfer: cannot open the vault copy"',
        'transfer: cannot open the vault copy: open vault.bin: no such file',
        'err.transport_vault_copy_failed'
      ],
      [
        '"transfer: the vault copy changed after measuring (SHA-256 mismatch)"',
        'transfer: the vault copy changed after measuring (SHA-256 mismatch)',
        'err.transport_vault_copy_failed'
      ],
    ],
  },
  {
    file: 'vaultlock/vaultlock.hpp',
    texts: [
      [
        '"vaultlock: the vault is open in another process"',
        'vaultlock: the vault is open in another process', 'err.vault_busy'
      ],
    ],
  },
  {
    file: 'vaultlock/vaultlock.cpp',
    texts: [[
      '"lock file %s is not a private file of this user"',
      'vaultlock: lock file /home/u/.cache/velmora/locks/0f.lock is not a private file of this user',
      'err.vault_lock_not_private'
    ]],
  },
  {
    file: 'desktop/vault/vault_path.cpp',
    texts: [[
      '" is not a private folder of this user"',
      'vault directory /home/u/.config/tessary is not a private folder of this user',
      'err.vault_dir_not_private'
    ]],
  },
  {
    file: 'transport/session.cpp',
    texts: [
      [
        '"transport: session dial "', 'transport: session dial 127.0.0.1:5: connection refused',
        'err.peer_unreachable'
      ],
      ['"transport: session closed"', 'transport: session closed', 'err.connection_lost'],
      [
        '"transport: one-shot session closed"', 'transport: one-shot session closed',
        'err.connection_lost'
      ],
      // Anything else of the layer is named by the layer.
      [
        '"transport: one-shot session without a PIN"', 'transport: one-shot session without a PIN',
        'err.transport_failed'
      ],
    ],
  },
  {
    file: 'transport/node.cpp',
    texts: [[
      '"transport: session dial "', 'transport: session dial 127.0.0.1:5: connection refused',
      'err.peer_unreachable'
    ]],
  },
  {
    file: 'transport/hello.cpp',
    texts: [
      [
        '"transport: protocol version did not match"',
        'transport: protocol version did not match (peer has 2, we have 3): update the app on both devices',
        'err.proto_version_mismatch',
        {peer: '2', ours: '3'},
      ],
      [
        '"transport: the peer did not state its protocol version"',
        'transport: the peer did not state its protocol version', 'err.proto_version_missing'
      ],
      [
        '": the peer cannot negotiate a version"',
        'transport: hello: the peer cannot negotiate a version', 'err.proto_version_missing'
      ],
      [
        '": the protocol version header was not parsed"',
        'transport: hello: the protocol version header was not parsed', 'err.proto_version_missing'
      ],
      [
        '": the peer does not support a required capability"',
        'transport: hello: the peer does not support a required capability', 'err.proto_downgrade'
      ],
      [
        '"transport: the other side dropped the connection before the handshake finished"',
        'transport: the other side dropped the connection before the handshake finished',
        'err.handshake_aborted',
      ],
    ],
  },
  {
    file: 'transport/credentials.cpp',
    texts: [
      [
        '"transport: the peer does not support saved devices; update the app on that device"',
        'transport: the peer does not support saved devices; update the app on that device',
        'err.saved_unsupported',
      ],
      [
        '"transport: the peer did not confirm that it belongs to your vault"',
        'transport: the peer did not confirm that it belongs to your vault',
        'err.peer_not_own_vault',
      ],
      ['"transport: channel: wrong PIN"', 'transport: channel: wrong PIN', 'err.wrong_pin'],
    ],
  },
  {
    // The receiver's reasons reach the sender behind the general refusal; the space rule stands
    // earlier in the list, so a full disk is not reported as a plain refusal.
    file: 'peers/receive.cpp',
    texts: [
      [
        '"not enough space: file %lld bytes, free %llu"',
        'transfer: cancelled by the recipient: not enough space: file 5000000 bytes, free 1024',
        'err.transport_no_space',
      ],
      [
        '"reception declined"', 'transfer: cancelled by the recipient: reception declined',
        'err.transport_rejected'
      ],
    ],
  },
  {
    file: 'transfer/frames.cpp',
    texts: [[
      '"transfer: cancelled by the recipient"', 'transfer: cancelled by the recipient',
      'err.transport_rejected'
    ]],
  },
  {
    // The system's words for a connection lost mid-transfer (strerror, lower-cased).
    file: 'util/error.cpp',
    texts: [
      [
        'strerror_r', 'transfer: send data: write tcp 127.0.0.1:40001: broken pipe',
        'err.transfer_interrupted'
      ],
      [
        'strerror_r', 'transfer: read tcp 127.0.0.1:40001: connection reset by peer',
        'err.transfer_interrupted'
      ],
    ],
  },
];

test('the back end still writes each text', (t) => {
  const missing = [];
  for (const group of groups) {
    const url = new URL(group.file, srcRoot);
    if (!existsSync(url)) {
      t.diagnostic(`pending: src/${group.file} has not landed`);
      continue;
    }
    const text = readFileSync(url, 'utf8');
    for (const [literal] of group.texts)
      if (!text.includes(literal)) missing.push(`src/${group.file}: ${literal}`);
  }
  assert.deepEqual(missing, []);
});

test('each text as received translates to its key', () => {
  for (const lang of ['en', 'ru', 'zh']) {
    setLang(lang);
    for (const group of groups) {
      for (const [, message, key, vars] of group.texts) {
        assert.equal(translateError(message), t(key, vars), `${lang}: ${message}`);
      }
    }
  }
});

// A Russian or Chinese user never reads one of these texts raw under "Unknown error".
test('no listed text falls through to the untranslated fallback', () => {
  for (const lang of ['ru', 'zh']) {
    setLang(lang);
    for (const group of groups) {
      for (const [, message] of group.texts)
        assert.ok(
            !translateError(message).startsWith(t('err.untranslated')), `${lang}: ${message}`);
    }
  }
});

// Every error text of the areas whose errors reach a screen, collected from the sources rather
// than listed by hand, so a new text without a translation rule fails here. A text is the string
// literals of one error-making statement (Error, errText, err, fail, friendlyErr, withCode,
// wrapText), joined with a stand-in where code adds a value; printf verbs take a stand-in too.
// Layers whose texts reach the page only behind their caller's prefix are checked with it.
const walkedAreas = [
  {dir: 'desktop'},
  {dir: 'desktop/gateway'},
  {dir: 'desktop/nearby'},
  {dir: 'desktop/session'},
  {dir: 'desktop/share'},
  {dir: 'desktop/sync'},
  {dir: 'desktop/updates'},
  {dir: 'desktop/vault'},
  {dir: 'shell', files: ['browser_app.cpp', 'file_dialogs.cpp']},
  {dir: 'share'},
  {dir: 'sync'},
  {dir: 'update', files: ['check.cpp', 'download.cpp', 'manifest.cpp']},
  {dir: 'update', files: ['version.cpp'], arrivesAs: 'manifest: '},
  {dir: 'vaultcopy'},
  {dir: 'egress'},
  {dir: 'threatfeed', arrivesAs: 'threat base: '},
  {dir: 'policy', arrivesAs: 'gateway: '},
  {dir: 'http', arrivesAs: 'failed to reach the server: '},
  {dir: 'transfer', arrivesAs: 'transfer: '},
  {dir: 'transport', arrivesAs: 'transport: '},
  {dir: 'peers', arrivesAs: 'p2p: '},
  {dir: 'vaultlock', arrivesAs: 'vaultlock: '},
  {dir: 'clipboard'},
  {dir: 'platform', files: ['display_clipboard.cpp', 'protect.cpp', 'open.cpp']},
  {dir: 'native', files: ['gtk_clipboard.cpp']},
];
// What never reaches a screen: start-up and command-line texts go to the terminal, the usage
// index and the browser port are only logged, and the test network setting is read from the
// environment of a test.
const unwalked = new Set([
  'desktop/gateway/module_args.cpp', 'desktop/browser_port.cpp', 'desktop/session/usage.cpp',
  'desktop/session/usage_methods.cpp'
]);
const unwalkedTexts = [
  /^VELMORA_TEST_NETWORK: /, /^VELMORA_TEST_DIALOGS: /, /^shell: /, /^no port$/,
  /^failed to save a copy of the previous vault's secret key$/,
  // Guards of the code's own invariants, not answers to anything a user did.
  /^random range out of bounds/
];

function literalText(lit) {
  return lit.slice(1, -1).replace(
      /\\(u[0-9a-fA-F]{4}|x[0-9a-fA-F]{2}|.)/g,
      (_, e) => e.length > 1 ? String.fromCharCode(parseInt(e.slice(1), 16)) :
                               ({n: '\n', t: '\t'}[e] ?? e));
}

// Where the statement that starts at `from` ends: its first ';' outside a string literal.
function statementEnd(source, from) {
  for (let i = from; i < source.length; ++i) {
    if (source[i] === ';') return i;
    if (source[i] === '"') {
      for (++i; i < source.length && source[i] !== '"'; ++i)
        if (source[i] === '\\') ++i;
    }
  }
  return source.length;
}

// What the code between two literals adds, in the shape the rules see: a quoted value, a quoted
// character, a path or a word.
function standIn(code) {
  if (/quoteRune|quoteChar/.test(code)) return '\'x\'';
  if (/quote\(/.test(code)) return '"x"';
  if (/path|dir/i.test(code)) return '/x';
  return 'x';
}

export function errorTexts(source) {
  const out = [];
  const maker =
      /(?<![A-Za-z_.>:])(?:util::Error|Error|errText|err|fail|friendlyErr|Error::withCode|withCode|Error::wrapText|wrapText)\s*\(|(?<![A-Za-z_])(?:util::)?Error\s+[A-Za-z_]\w*\s*[({]/g;
  for (const m of source.matchAll(maker)) {
    const from = m.index + m[0].length;
    const stmt = source.slice(from, statementEnd(source, from));
    const parts = [...stmt.matchAll(/"(?:[^"\\\n]|\\.)*"/g)];
    if (parts.length === 0) continue;
    let text = '';
    let last = -1;
    for (const p of parts) {
      const between = last < 0 ? '' : stmt.slice(last, p.index);
      if (last >= 0 && between.trim() !== '') text += standIn(between);
      text += literalText(p[0]);
      last = p.index + p[0].length;
    }
    const rest = stmt.slice(last);
    if (/^\s*\+\s*[^"\s]/.test(rest)) text += standIn(rest);
    text = text.replace(/%[-+ #0-9.]*(?:ll|l|z|h)?[sdiuxf]/g, '7').replace(/%q/g, '"x"');
    // A lone lower-case word is an operation name or a log subject, never a whole message.
    // A text made mostly by code (a sentinel's text plus a cause) is checked where it is made.
    if (!/[A-Za-z]{3}/.test(text) || /^[a-z-]+$/.test(text)) continue;
    out.push(text);
  }
  return out;
}

test('every error text the back end writes for a screen has a translation rule', () => {
  const untranslated = [];
  for (const lang of ['ru', 'zh']) {
    setLang(lang);
    for (const area of walkedAreas) {
      const dir = new URL(area.dir + '/', srcRoot);
      const files =
          area.files || readdirSync(dir).filter((f) => f.endsWith('.cpp') || f.endsWith('.hpp'));
      for (const file of files) {
        if (unwalked.has(`${area.dir}/${file}`)) continue;
        for (const text of errorTexts(readFileSync(new URL(file, dir), 'utf8'))) {
          if (unwalkedTexts.some((re) => re.test(text))) continue;
          const message =
              area.arrivesAs && !text.startsWith(area.arrivesAs) ? area.arrivesAs + text : text;
          if (translateError(message).startsWith(t('err.untranslated')))
            untranslated.push(`${lang} src/${area.dir}/${file}: ${message}`);
        }
      }
    }
  }
  assert.deepEqual(untranslated, []);
});

test('the walk finds texts however the statement builds them', () => {
  const source = `
    return std::unexpected(util::Error("plain text"));
    return fail("scheme " + util::quote(s) + " is not allowed (http/https only)");
    return std::unexpected(friendlyErr(s.error(), "the vault password does not fit"));
    return std::unexpected(Error(util::sprintf("size %lld of %zu", a, b)));
    return std::unexpected(errText("two literals " "joined"));
    LogError("gateway", wrap("threat base", e));
    return util::osError("open", path, errno);
    return std::unexpected(util::Error("read " + path));
    static const util::Error e("named; with a semicolon");
    return fail("host " + util::quote(host) + " is internal; allow it " "explicitly");`;
  assert.deepEqual(errorTexts(source), [
    'plain text', 'scheme "x" is not allowed (http/https only)', 'the vault password does not fit',
    'size 7 of 7', 'two literals joined', 'read /x', 'named; with a semicolon',
    'host "x" is internal; allow it explicitly'
  ]);
});
