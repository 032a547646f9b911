// Session keys and session boxes for the peer transport.
//
// A handshake makes a fresh X25519 pair on each side; DeriveSessionKey turns the shared secret and
// a salt both sides know into a 32-byte key (HKDF-SHA-256, info "tessary|session"). SealSession and
// OpenSession are the sealed box of primitives.hpp under such a key with caller-chosen associated
// data. No function needs an open vault; every key is supplied by the caller, who owns what it
// gets (private keys and derived keys are SecretBytes and wipe themselves). Thread safety: pure
// apart from the random source; callable from any thread.
#pragma once

#include <array>

#include "core/primitives.hpp"

namespace velmora::core {

inline constexpr std::size_t x25519Len = 32;

using SessionPubKey = std::array<std::uint8_t, x25519Len>;

struct SessionKeyPair {
  SessionPubKey pub{};
  SecretBytes priv;  // the 32 scalar bytes as generated
};

[[nodiscard]] Result<SessionKeyPair> GenerateSessionKeys();

// X25519 (priv, peerPub), refusing an all-zero shared secret, then HKDF with `salt` as given (any
// length). Both ends of an exchange get the same key from the same salt.
[[nodiscard]] Result<SecretBytes> DeriveSessionKey(ByteView priv, ByteView peerPub, ByteView salt);

// nonce (12) || AES-256-GCM(key, nonce, ad, plaintext): plaintext + 28 bytes.
[[nodiscard]] Result<Bytes> SealSession(ByteView key, ByteView ad, ByteView plaintext);
// A box under 12 bytes is a Format error naming its length; any other failure is the AEAD's.
[[nodiscard]] Result<SecretBytes> OpenSession(ByteView key, ByteView ad, ByteView box);

// 32 random bytes that seal one share envelope.
[[nodiscard]] Result<SecretBytes> NewChannelKey();

namespace detail {
// The raw X25519 function, exposed for the published test vectors.
[[nodiscard]] Result<SecretBytes> x25519(ByteView scalar, ByteView u);
[[nodiscard]] Result<SessionPubKey> x25519Public(ByteView scalar);
}  // namespace detail

}  // namespace velmora::core
