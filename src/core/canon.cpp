/*
 * Packs an id and a revision into 24 bytes, the form that record and tombstone MACs cover.
 */
#include <algorithm>

#include "core/primitives.hpp"

namespace velmora::core {

std::array<std::uint8_t, 24> canon(const ID& id, std::uint64_t rev) noexcept {
  std::array<std::uint8_t, 24> out{};
  std::copy(id.begin(), id.end(), out.begin());
  // Big-endian: revision 258 ends in bytes 1, 2.
  for (int i = 0; i < 8; ++i) out[16 + i] = static_cast<std::uint8_t>(rev >> (56 - 8 * i));
  return out;
}

}  // namespace velmora::core
