// The item keys of an unlocked vault, so that scans over every record (search, the migration
// pass) do not derive each key again.
//
// Slots follow the positions of the vault's entries, each with the id its key was derived for:
// a scan reads them in order, and a lookup hits only when the id at that position matches. An
// item key is a function of the master key and the record id alone, so a record changed or
// replaced under the same id keeps its key, and a cache that has fallen out of step with the
// entries only misses (the caller derives the key), never answers with another record's key. The
// owner clears the cache whenever it replaces or drops the master key.
//
// Thread safety: none of its own; the vault's lock guards it, with changes under the write lock
// only, so readers sharing the read lock may call `find` together. Ownership: the keys are secret
// and are wiped when overwritten, moved, cleared, or when the cache is destroyed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/primitives.hpp"
#include "core/vault_file.hpp"

namespace velmora::core {

class ItemKeyCache {
 public:
  ItemKeyCache() = default;
  ItemKeyCache(const ItemKeyCache&) = delete;
  ItemKeyCache& operator=(const ItemKeyCache&) = delete;
  ~ItemKeyCache() { clear(); }

  // The key cached for the entry at `pos` when it was derived for `id`; empty otherwise. Valid
  // until the next change of the cache.
  [[nodiscard]] ByteView find(std::size_t pos, const ID& id) const noexcept;
  // Caches the key (KeyLen bytes) of the entry at `pos`, growing the cache as needed.
  void put(std::size_t pos, const ID& id, ByteView key);
  // Follows a removal of entries: `removed[i]` tells whether the entry at position i went; the
  // others keep their order.
  void erase(std::span<const std::uint8_t> removed);
  // Room for `n` positions, so that filling them regrows nothing.
  void reserve(std::size_t n);
  void clear() noexcept;

 private:
  struct Slot {
    ID id{};
    bool set = false;
  };
  std::vector<Slot> slots_;
  // KeyLen bytes per slot. Grown by hand, so that no reallocation leaves a copy of a key behind.
  Bytes keys_;
};

}  // namespace velmora::core
