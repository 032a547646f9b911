#include "util/dead_stack.hpp"

#include <openssl/crypto.h>

#include <cstddef>

namespace velmora::util {

// Not inlined, so the array lies below the caller's frame rather than inside it.
[[gnu::noinline]] void wipeDeadStack() noexcept {
  constexpr std::size_t kDeadStackBytes = 64 * 1024;
  unsigned char below[kDeadStackBytes];
  OPENSSL_cleanse(below, sizeof below);
}

}  // namespace velmora::util
