#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

#include "core/primitives.hpp"

namespace velmora::core {

Result<SecretBytes> hkdfDerive(ByteView ikm, ByteView salt, ByteView info) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
  if (!ctx) return std::unexpected(errHkdf("hkdf: unavailable"));

  // OpenSSL wants non-const pointers in its parameter list; it only reads them. It also refuses a
  // null pointer for an empty value, so empty inputs point at a dummy byte; an empty salt or info
  // is simply left out, which HKDF treats the same way.
  static std::uint8_t none = 0;
  auto octets = [](const char* name, ByteView b) {
    return OSSL_PARAM_construct_octet_string(
        name, b.empty() ? &none : const_cast<std::uint8_t*>(b.data()), b.size());
  };
  char digest[] = "SHA256";
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(KeyLen);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(errHkdf("%s", reason));
  }
  return out;
}

}  // namespace velmora::core
