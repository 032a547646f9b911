/*
 * Fills buffers from OpenSSL's random generator through one helper, so that a failed draw reaches
 * the caller as an error and never as a zeroed buffer, nonce or id.
 */
#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/primitives.hpp"

namespace velmora::core {
namespace {

Status fill(std::uint8_t* out, std::size_t n) {
  // An empty vector's data() may be null, so a zero-length request succeeds without calling
  // OpenSSL.
  if (n == 0) return {};
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return std::unexpected(errCrypto("crypto/rand: %s", reason));
  }
  return {};
}

}  // namespace

Result<Bytes> randomBytes(std::size_t n) {
  Bytes out(n);
  if (auto s = fill(out.data(), n); !s) return std::unexpected(s.error());
  return out;
}

Result<std::array<std::uint8_t, NonceLen>> randomNonce() {
  std::array<std::uint8_t, NonceLen> out{};
  if (auto s = fill(out.data(), out.size()); !s) return std::unexpected(s.error());
  return out;
}

Result<ID> random16() {
  ID out{};
  if (auto s = fill(out.data(), out.size()); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace velmora::core
