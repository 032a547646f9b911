// Data protection for small device-local secrets: our Linux form of sealing data for the current
// user. A blob is AES-256-GCM under a per-user device key that never lies beside the vault:
//
//   - in the Secret Service (GNOME Keyring, KWallet) through libsecret when one answers, so the
//     key is bound to the user's login keyring and a copy of ~/.config carries nothing that opens
//     the key files;
//   - else in a 0600 file inside a 0700 folder of the user's state directory
//     ($XDG_STATE_HOME/velmora/device-protect.key, else ~/.local/state/...).
//
// A key file left in the configuration folder by earlier versions is moved to whichever store is
// in use on first use, so existing blobs keep opening.
//
//   blob = version (1) | nonce (12) | AES-256-GCM(plaintext, AD = "velmora|local-protect") | tag
//
// The device key is made on the first `protectLocal`; `unprotectLocal` never makes one, so a
// removed key turns every old blob into one that does not open. A new key is made only where the
// store answered that it holds none: a locked keyring, a dismissed unlock prompt or a Secret
// Service that does not answer is an error (`deviceKeyRefused`), never a reason for a second key
// or for the file store. The file store is used only where no Secret Service exists at all. Errors
// carry the bridge-style status: "DPAPI: key protection failed (code -1)" and "DPAPI: key not
// decrypted (code -1)"
// (-2 when memory runs out).
//
// Thread safety: callable from any thread; choosing the store and creating the key are serialised
// inside the process. Ownership: returned plaintext belongs to the caller (SecretBytes wipes it).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::platform {

// Seals a non-empty byte string for this user.
[[nodiscard]] std::expected<util::Bytes, util::Error> protectLocal(util::ByteView plain);
// Opens a blob from `protectLocal`; an empty or foreign blob fails like a damaged one.
[[nodiscard]] std::expected<util::SecretBytes, util::Error> unprotectLocal(util::ByteView blob);

// The fallback key file: stateDir()/velmora/device-protect.key unless replaced.
[[nodiscard]] std::string deviceKeyPath();
// Replaces the key file and keeps the key in that file alone, never in the Secret Service (tests
// and harnesses, which must not touch the user's keyring). Empty restores the default.
void setDeviceKeyPath(std::string path);
// Whether the Secret Service is asked at all (default yes). Tests of the file fallback turn it off.
void useSecretService(bool on);

// The Secret Service holds the key but will not give or take it now; the texts say where the key
// is kept and what to do, and the caller shows them as they are.
[[nodiscard]] const util::Error& deviceKeyLocked();
[[nodiscard]] const util::Error& deviceKeyUnreachable();
[[nodiscard]] bool deviceKeyRefused(const util::Error& e);

// Where the device key was found or refused the last time it was needed (Unknown before then).
enum class DeviceKeyStore { Unknown, SecretService, File, Locked, Unreachable };
[[nodiscard]] DeviceKeyStore deviceKeyStore();

// Told once per process, when the device key is first needed, which protection is in use (a text
// for the error log; it names a store, never a key) and, for the file store, the file's path.
using DeviceKeyNotice = std::function<void(std::string_view text, std::string_view path)>;
void setDeviceKeyNotice(DeviceKeyNotice notice);

}  // namespace velmora::platform
