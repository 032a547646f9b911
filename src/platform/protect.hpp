// Data protection for small device-local secrets: our Linux form of sealing data for the current
// user. A blob is AES-256-GCM under a per-user device key that lives outside the vault folder, in
// a 0600 file inside a 0700 folder of the user's configuration directory, so a copied vault folder
// does not carry the means to open its key files.
//
//   blob = version (1) | nonce (12) | AES-256-GCM(plaintext, AD = "velmora|local-protect") | tag
//
// The device key is made on the first `protectLocal`; `unprotectLocal` never makes one, so a
// removed key file turns every old blob into one that does not open. Errors carry the bridge-style
// status: "DPAPI: key protection failed (code -1)" and "DPAPI: key not decrypted (code -1)"
// (-2 when memory runs out).
//
// Thread safety: callable from any thread; creating the key file is serialised inside the process.
// Ownership: returned plaintext belongs to the caller (SecretBytes wipes it).
#pragma once

#include <expected>
#include <string>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::platform {

// Seals a non-empty byte string for this user.
[[nodiscard]] std::expected<util::Bytes, util::Error> protectLocal(util::ByteView plain);
// Opens a blob from `protectLocal`; an empty or foreign blob fails like a damaged one.
[[nodiscard]] std::expected<util::SecretBytes, util::Error> unprotectLocal(util::ByteView blob);

// The device key file: configDir()/velmora/device-protect.key unless replaced (tests).
[[nodiscard]] std::string deviceKeyPath();
void setDeviceKeyPath(std::string path);

}  // namespace velmora::platform
