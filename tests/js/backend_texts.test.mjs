// Keeps the error-translation rules and the back end's own error texts in step. Each group names
// the C++ file that writes some texts (as literals, format strings included) and, for each, a
// message as the front end receives it and the key it must translate to. A group whose file has not
// landed yet is reported as pending; add groups as subsystems land.
import assert from 'node:assert/strict';
import {existsSync, readFileSync} from 'node:fs';
import {test} from 'node:test';

const {setLang, t, translateError} = await import('../../frontend/i18n.js');

const srcRoot = new URL('../../src/', import.meta.url);

const groups = [
  {
    file: 'desktop/totp.cpp',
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
    file: 'desktop/genpass.cpp',
    texts: [
      [
        '"password length out of range 8..=128: %lld"', 'password length out of range 8..=128: 300',
        'err.gen_range', {len: '300'}
      ],
      ['"no character set selected"', 'no character set selected', 'err.gen_no_sets'],
    ],
  },
  {
    file: 'desktop/clipboard.cpp',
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
    file: 'transport/session.cpp',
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
  for (const lang of ['en', 'ru']) {
    setLang(lang);
    for (const group of groups) {
      for (const [, message, key, vars] of group.texts) {
        assert.equal(translateError(message), t(key, vars), `${lang}: ${message}`);
      }
    }
  }
});
