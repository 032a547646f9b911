// The item record: the byte form of an `Item`, which is what every record blob seals. All integers
// little-endian, texts and values as u64 length + bytes (binio.hpp):
//
//   id (16) | rev u64 | kind u32 | title | field count u64 | fields | favourite u8 | category |
//   tags field = key | label | type u32 | value | sensitive u8
//
// The kind sits at bytes 24..27, ahead of every variable part, so a reader can classify a record
// without decoding it; the layout must not move it. Records written before favourite, category and
// tags existed end after the fields and still decode.
//
// Also here: the normal form of tag texts and the migration of tags and categories that older
// versions kept as ordinary fields. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/item.hpp"

namespace velmora::core {

inline constexpr std::size_t itemKindOffset = 24;

// Writes the record as it is (no checks, no tag normalisation). The output is plaintext of a
// record and wipes itself.
[[nodiscard]] SecretBytes encodeItem(const Item& item);
// Reads a record back; every failure is a Format error "item: ...". The result copies everything
// out of `data`, so the caller may wipe it at once.
[[nodiscard]] Result<Item> decodeItem(ByteView data);

// A record read in place, for scans over many records that look at a few texts of each and must
// not copy every secret out: views into the bytes it was read from, valid only while those live.
struct FieldView {
  std::string_view Key;
  std::string_view Label;
  FieldType Type = FieldTypeText;
  ByteView Value;
  bool Sensitive = false;
};
struct ItemView {
  core::ID ID{};
  std::uint64_t Rev = 0;
  ItemKind Kind = ItemKindLogin;
  std::string_view Title;
  std::vector<FieldView> Fields;  // reused from call to call
  bool Favorite = false;
  std::string_view Category;
  std::string_view Tags;
};
// Reads `data` into `out`; accepts exactly what decodeItem accepts, with the same errors.
[[nodiscard]] Status viewItem(ByteView data, ItemView& out);
// `out` made to view `item`, valid while the record lives unchanged.
void viewOf(const Item& item, ItemView& out);
// Whether migrateItemOrganization would change the record.
[[nodiscard]] bool hasLegacyOrganization(const ItemView& v);

// The kind at its fixed place; 0 when the record is too short to hold one.
[[nodiscard]] ItemKind peekItemKind(ByteView data) noexcept;

// Pieces between commas, trimmed, empty ones dropped, order kept, duplicates kept.
[[nodiscard]] std::vector<std::string> splitTags(std::string_view s);
// The tags of `existing` then of `extra`, first occurrence kept, joined by ",".
[[nodiscard]] std::string mergeTags(std::string_view existing, std::string_view extra);

// Moves non-sensitive fields keyed "tags" or "category" (any case, surrounding white space) into
// the record's Tags and Category. Returns whether the record changed; its revision is untouched.
bool migrateItemOrganization(Item& item);

}  // namespace velmora::core
