/*
 * Turns a PIN or a saved-device secret into a 32-byte token, with a separate label for each so
 * that the two kinds cannot be confused. Lengths are checked before any derivation runs.
 */
#include "core/peer_keys.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace velmora::core {

Result<SecretBytes> DerivePINToken(ByteView pin, ByteView salt) {
  if (salt.size() != peerSaltLen)
    return std::unexpected(errCrypto("pin_token: the salt is not %zu bytes", peerSaltLen));
  // PBKDF2 has no context input of its own, so the label goes in front of the salt: 17 + 32 = 49
  // bytes.
  SecretBytes full(infoPINToken.size() + salt.size());
  std::copy(infoPINToken.begin(), infoPINToken.end(), full.data());
  std::copy(salt.begin(), salt.end(), full.data() + infoPINToken.size());
  SecretBytes raw(KeyLen);
  // PKCS5_PBKDF2_HMAC rather than EVP_KDF: the provider's SP 800-132 lower bounds would refuse the
  // empty PIN that this derivation must accept.
  static const char none = 0;
  // An empty view may hold a null pointer; a valid address is passed with length 0 instead.
  const char* pass = pin.empty() ? &none : reinterpret_cast<const char*>(pin.data());
  // The round count is read on every call; both peers must run the same one or their tokens
  // differ.
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(pin.size()), full.data(),
                        static_cast<int>(full.size()), static_cast<int>(PINTokenIterations.load()),
                        EVP_sha256(), static_cast<int>(raw.size()), raw.data()) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(errCrypto("pin_token: pbkdf2: %s", reason));
  }
  return raw;
}

Result<SecretBytes> DeriveSavedDeviceToken(ByteView secret, ByteView salt) {
  if (secret.size() < MinSavedDeviceSecretLen)
    return std::unexpected(errCrypto("saved-device token: the secret is shorter than %zu bytes",
                                     MinSavedDeviceSecretLen));
  if (salt.size() != peerSaltLen)
    return std::unexpected(errCrypto("saved-device token: the salt is not %zu bytes", peerSaltLen));
  return hkdfDerive(secret, salt, util::asBytes(infoSavedDeviceToken));
}

}  // namespace velmora::core
