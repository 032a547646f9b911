/*
 * Keeps keys in one flat buffer, with slot `pos` owning the KeyLen bytes at pos * KeyLen, so both
 * arrays must grow, shift and shrink together.
 */
#include "core/item_key_cache.hpp"

#include <algorithm>
#include <cstring>

namespace velmora::core {

ByteView ItemKeyCache::find(std::size_t pos, const ID& id) const noexcept {
  if (pos >= slots_.size() || !slots_[pos].set || slots_[pos].id != id) return {};
  return ByteView(keys_).subspan(pos * KeyLen, KeyLen);
}

void ItemKeyCache::reserve(std::size_t n) {
  slots_.reserve(n);
  if (keys_.capacity() >= n * KeyLen) return;
  Bytes bigger;
  bigger.reserve(n * KeyLen);
  bigger.assign(keys_.begin(), keys_.end());
  util::wipe(keys_);
  keys_.swap(bigger);
}

void ItemKeyCache::put(std::size_t pos, const ID& id, ByteView key) {
  if (key.size() != KeyLen) return;
  if (pos >= slots_.size()) {
    const std::size_t need = (pos + 1) * KeyLen;
    // At least doubles, so filling in order seldom copies: with 4 full slots, adding position 4
    // reserves 8.
    if (keys_.capacity() < need) reserve(std::max(pos + 1, 2 * slots_.size()));
    keys_.resize(need);  // within capacity: no reallocation
    // Positions skipped over get unset slots, so find misses on them.
    slots_.resize(pos + 1);
  }
  std::memcpy(keys_.data() + pos * KeyLen, key.data(), KeyLen);
  slots_[pos] = {id, true};
}

void ItemKeyCache::erase(std::span<const std::uint8_t> removed) {
  std::size_t kept = 0;
  for (std::size_t pos = 0; pos < slots_.size(); ++pos) {
    if (pos < removed.size() && removed[pos]) continue;
    if (pos != kept) {
      slots_[kept] = slots_[pos];
      std::memmove(keys_.data() + kept * KeyLen, keys_.data() + pos * KeyLen, KeyLen);
    }
    ++kept;
  }
  // Closing the gaps leaves old keys in the tail, and resize would not erase them. Removing the
  // middle of three wipes the third place.
  util::wipe(keys_.data() + kept * KeyLen, keys_.size() - kept * KeyLen);
  keys_.resize(kept * KeyLen);
  slots_.resize(kept);
}

void ItemKeyCache::clear() noexcept {
  util::wipe(keys_);
  keys_.clear();
  slots_.clear();
}

}  // namespace velmora::core
