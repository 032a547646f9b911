/*
 * Agrees on a session key between two peers with X25519 and seals messages under it. Each side
 * generates a key pair, hands over the public half, and derives the key from its own private half,
 * the peer's public half and a salt both must share. Messages then open only with the same key and
 * associated data they were sealed with. A channel key is plain random bytes and takes no part in
 * the exchange.
 */
#include "core/session.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace velmora::core {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Reports the oldest queued error and drops the rest, so that a later failure on this thread is
// not explained by a stale entry.
std::string opensslReason() {
  char reason[256];
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown failure";
  ERR_error_string_n(e, reason, sizeof reason);
  return reason;
}

// OpenSSL clamps the scalar when it is used, so any 32 bytes load as a private key.
Result<Pkey> loadPrivate(ByteView scalar) {
  if (scalar.size() != x25519Len)
    return std::unexpected(errCrypto("x25519 private key: crypto/ecdh: invalid private key size"));
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()),
         EVP_PKEY_free);
  if (!k) return std::unexpected(errCrypto("x25519 private key: %s", opensslReason().c_str()));
  return k;
}

// Loading checks only the length. A low-order point is still accepted here and is caught in ecdh,
// once the shared secret is computed.
Result<Pkey> loadPublic(ByteView u) {
  if (u.size() != x25519Len)
    return std::unexpected(errCrypto("x25519 public key: crypto/ecdh: invalid public key"));
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()), EVP_PKEY_free);
  if (!k) return std::unexpected(errCrypto("x25519 public key: %s", opensslReason().c_str()));
  return k;
}

constexpr const char* kLowOrder = "crypto/ecdh: bad X25519 remote ECDH input: low order point";

Result<SecretBytes> ecdh(ByteView scalar, ByteView u) {
  auto priv = loadPrivate(scalar);
  if (!priv) return std::unexpected(priv.error());
  auto pub = loadPublic(u);
  if (!pub) return std::unexpected(pub.error());
  PkeyCtx ctx(EVP_PKEY_CTX_new(priv->get(), nullptr), EVP_PKEY_CTX_free);
  SecretBytes shared(x25519Len);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  std::size_t n = shared.size();
  // OpenSSL refuses an all-zero result itself; the explicit check below keeps that rule ours.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), pub->get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &n) != 1 || n != x25519Len) {
    // The queued reason is not read on this path, so it is cleared to keep it out of a later
    // opensslReason call.
    ERR_clear_error();
    return std::unexpected(errCrypto("x25519 ecdh: %s", kLowOrder));
  }
  // ORs all 32 bytes together without stopping early, so the timing does not show where the first
  // non-zero byte lies. The result is zero only if every byte is.
  std::uint8_t acc = 0;
  for (auto b : shared.view()) acc |= b;
  if (acc == 0) return std::unexpected(errCrypto("x25519 ecdh: %s", kLowOrder));
  return shared;
}

}  // namespace

namespace detail {

Result<SecretBytes> x25519(ByteView scalar, ByteView u) {
  return ecdh(scalar, u);
}

// OpenSSL computes the public half while loading the scalar, so it only has to be read back.
Result<SessionPubKey> x25519Public(ByteView scalar) {
  auto priv = loadPrivate(scalar);
  if (!priv) return std::unexpected(priv.error());
  SessionPubKey pub{};
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(priv->get(), pub.data(), &n) != 1 || n != pub.size())
    return std::unexpected(errCrypto("x25519 generate: %s", opensslReason().c_str()));
  return pub;
}

}  // namespace detail

Result<SessionKeyPair> GenerateSessionKeys() {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return std::unexpected(errCrypto("x25519 generate: %s", opensslReason().c_str()));
  // Takes ownership at once, so the generated key is freed on the error returns below as well.
  Pkey key(raw, EVP_PKEY_free);
  SessionKeyPair out;
  // The buffer needs its full size first, because OpenSSL writes straight into it.
  out.priv = SecretBytes(x25519Len);
  std::size_t n = x25519Len;
  if (EVP_PKEY_get_raw_private_key(key.get(), out.priv.data(), &n) != 1 || n != x25519Len)
    return std::unexpected(errCrypto("x25519 generate: %s", opensslReason().c_str()));
  n = x25519Len;
  if (EVP_PKEY_get_raw_public_key(key.get(), out.pub.data(), &n) != 1 || n != x25519Len)
    return std::unexpected(errCrypto("x25519 generate: %s", opensslReason().c_str()));
  return out;
}

// With pairs (a, A) and (b, B), one side passes a and B, the other b and A, and both reach the
// same shared secret. HKDF then turns it into a uniform key bound to the salt and label, since raw
// X25519 output is not uniformly random.
Result<SecretBytes> DeriveSessionKey(ByteView priv, ByteView peerPub, ByteView salt) {
  auto shared = ecdh(priv, peerPub);
  if (!shared) return std::unexpected(shared.error());
  return hkdfDerive(*shared, salt, util::asBytes(infoSessionKey));
}

// Both re-key the thread's cipher context afterwards: it would otherwise keep the session key
// past the call.
Result<Bytes> SealSession(ByteView key, ByteView ad, ByteView plaintext) {
  const ThreadCryptoScrub scrub;
  return sealBox(key, ad, plaintext);
}

Result<SecretBytes> OpenSession(ByteView key, ByteView ad, ByteView box) {
  // Declared first, so it is destroyed last and also covers the early return and a failed open.
  const ThreadCryptoScrub scrub;
  // Without a whole nonce there is nothing to decrypt with, so this is a format error rather than
  // a failed authentication.
  if (box.size() < NonceLen)
    return std::unexpected(errFormat("session box too short: %zu bytes", box.size()));
  return openBox(key, ad, box);
}

Result<SecretBytes> NewChannelKey() {
  auto b = randomBytes(KeyLen);
  // Rewraps the error so that the message names the key that could not be made.
  if (!b) return std::unexpected(errCrypto("channel key: %s", b.error().msg.c_str()));
  return SecretBytes(std::move(*b));
}

}  // namespace velmora::core
