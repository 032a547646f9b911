// Assistant memory records: ordinary records of the five memory kinds (fact 8, profile 9,
// context 10, feature 11, failed 13), each a title and one "content" field. The mapping between
// memory types and record kinds, the constructor with its checks and the read helpers live here;
// the memory search is `Vault::SearchMemory`. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/item.hpp"

namespace velmora::core {

[[nodiscard]] constexpr bool IsMemoryKind(ItemKind k) noexcept {
  return (k >= ItemKindMemoryFact && k <= ItemKindMemoryFeature) || k == ItemKindMemoryFailed;
}

// The record kind that holds a memory type; none for 0 and out-of-table values.
[[nodiscard]] std::optional<ItemKind> MemoryKindOf(MemoryType t) noexcept;
// The reverse mapping; none for a record of any other kind.
[[nodiscard]] std::optional<MemoryType> MemoryTypeOf(ItemKind k) noexcept;
[[nodiscard]] inline std::optional<MemoryType> MemoryTypeOf(const Item& item) noexcept {
  return MemoryTypeOf(item.Kind);
}

// The value of the first field keyed exactly "content" of a memory record.
[[nodiscard]] std::optional<std::string> MemoryContent(const Item& item);

// A new memory record (id zero until the store assigns one). Title and content are kept as given
// but must not be blank. Format errors, checked in this order: unknown type, empty title, empty
// content.
[[nodiscard]] Result<Item> NewMemoryItem(MemoryType t, std::string_view title,
                                         std::string_view content);

}  // namespace velmora::core
