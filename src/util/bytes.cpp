/*
 * Wipes and compares secret bytes through OpenSSL, settling empty input first so that no null
 * pointer reaches the library.
 */
#include "util/bytes.hpp"

#include <openssl/crypto.h>

namespace velmora::util {

void wipe(void* data, std::size_t len) noexcept {
  if (data != nullptr && len != 0) OPENSSL_cleanse(data, len);
}

bool constantTimeEqual(ByteView a, ByteView b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::util
