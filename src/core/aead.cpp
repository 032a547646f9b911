#include <openssl/err.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

#include "core/primitives.hpp"

namespace velmora::core {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The wording of Go's crypto/cipher failures, which the texts of this layer embed.
constexpr const char* kOpenFailed = "cipher: message authentication failed";

Status checkSizes(ByteView key, ByteView nonce) {
  if (key.size() != KeyLen)
    return std::unexpected(errCrypto("aes: crypto/aes: invalid key size %zu", key.size()));
  if (nonce.size() != NonceLen)
    return std::unexpected(errCrypto("gcm: incorrect nonce length given to GCM"));
  return {};
}

CipherCtx newCtx() {
  return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
}

// OpenSSL takes int lengths.
constexpr std::size_t kMaxChunk = std::numeric_limits<int>::max() - TagLen;
int toInt(std::size_t n) {
  return static_cast<int>(n);
}

}  // namespace

Result<Bytes> aeadSeal(ByteView key, ByteView nonce, ByteView ad, ByteView plaintext) {
  if (auto s = checkSizes(key, nonce); !s) return std::unexpected(s.error());
  if (plaintext.size() > kMaxChunk || ad.size() > kMaxChunk)
    return std::unexpected(errCrypto("gcm: message too large for GCM"));
  auto ctx = newCtx();
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(errCrypto("gcm: cipher setup failed"));
  Bytes out(plaintext.size() + TagLen);
  int len = 0;
  if (!ad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, ad.data(), toInt(ad.size())) != 1)
    return std::unexpected(errCrypto("gcm: seal failed"));
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), toInt(plaintext.size())) !=
        1)
      return std::unexpected(errCrypto("gcm: seal failed"));
    written = len;
  }
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagLen, out.data() + plaintext.size()) !=
          1)
    return std::unexpected(errCrypto("gcm: seal failed"));
  return out;
}

Result<SecretBytes> aeadOpen(ByteView key, ByteView nonce, ByteView ad, ByteView ciphertext) {
  if (auto s = checkSizes(key, nonce); !s) return std::unexpected(s.error());
  if (ciphertext.size() < TagLen) return std::unexpected(errAead("gcm open: %s", kOpenFailed));
  const std::size_t n = ciphertext.size() - TagLen;
  auto ctx = newCtx();
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
    return std::unexpected(errCrypto("gcm: cipher setup failed"));
  SecretBytes out(n);
  int len = 0;
  bool ok =
      ad.empty() || EVP_DecryptUpdate(ctx.get(), nullptr, &len, ad.data(), toInt(ad.size())) == 1;
  int written = 0;
  if (ok && n != 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), toInt(n)) == 1;
    written = len;
  }
  // The tag is only read by OpenSSL; the const_cast does not let it write.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagLen,
                                 const_cast<std::uint8_t*>(ciphertext.data() + n)) == 1;
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &len) == 1;
  ERR_clear_error();
  if (!ok) return std::unexpected(errAead("gcm open: %s", kOpenFailed));
  return out;
}

Result<Bytes> sealBox(ByteView key, ByteView ad, ByteView plaintext) {
  auto nonce = randomNonce();
  if (!nonce) return std::unexpected(nonce.error());
  auto ct = aeadSeal(key, *nonce, ad, plaintext);
  if (!ct) return std::unexpected(ct.error());
  Bytes box;
  box.reserve(NonceLen + ct->size());
  box.insert(box.end(), nonce->begin(), nonce->end());
  box.insert(box.end(), ct->begin(), ct->end());
  return box;
}

Result<SecretBytes> openBox(ByteView key, ByteView ad, ByteView box) {
  if (box.size() < BoxOverhead) return std::unexpected(errAead("gcm open: %s", kOpenFailed));
  return aeadOpen(key, box.first(NonceLen), ad, box.subspan(NonceLen));
}

}  // namespace velmora::core
