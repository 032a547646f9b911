// Tokens by which paired devices and guests prove a shared secret to the peer transport.
//
// Both are pure functions of the secret and a 32-byte salt the handshake draws fresh for every
// connection, so a token is worthless beyond the one connection it was made for. The caller owns
// the returned 32 bytes (they wipe themselves). Thread safety: pure, callable from any thread.
#pragma once

#include <atomic>

#include "core/primitives.hpp"

namespace velmora::core {

inline constexpr std::size_t peerSaltLen = 32;

// The PBKDF2 rounds DerivePINToken runs. Start-up leaves pinKDFIterations; tests of code above
// the core lower it so that handshakes stay cheap (the known-answer tests keep the real count).
inline std::atomic<std::uint32_t> PINTokenIterations{pinKDFIterations};

// PBKDF2-HMAC-SHA-256 over the PIN with the salt "tessary|pin-token" || salt, pinKDFIterations
// rounds (PINTokenIterations). A PIN is short and typed by a person, hence the slow derivation. The
// PIN's length is deliberately not checked here.
[[nodiscard]] Result<SecretBytes> DerivePINToken(ByteView pin, ByteView salt);

// HKDF-SHA-256 (ikm = secret, salt, info "tessary|saved-device-token"). Saved-device secrets are
// long random values, so the fast derivation suffices; secrets under MinSavedDeviceSecretLen are
// refused.
[[nodiscard]] Result<SecretBytes> DeriveSavedDeviceToken(ByteView secret, ByteView salt);

}  // namespace velmora::core
