/*
 * Converts records between an Item and its byte form, and keeps tags and categories in their
 * current place and shape. Reading goes through viewItem, which parses in place; decodeItem calls
 * it and then copies every part into an owned Item. The write order in encodeItem and the read
 * order in viewItem must match, since the bytes carry no field markers. The migration half
 * recognises old fields with legacyKind, merges their tags through mergeTags and rebuilds the
 * field list.
 */
#include "core/item_codec.hpp"

#include <algorithm>

#include "core/binio.hpp"
#include "core/text.hpp"

namespace velmora::core {
namespace {

// The smallest field is 29 bytes; the check uses 20 so that old writers' records stay readable,
// and it still bounds what a damaged count can make us reserve.
constexpr std::uint64_t kFieldCountDivisor = 20;

Error readerError(const Error& e) {
  return errFormat("item: %s", e.msg.c_str());
}

// Declares `var` in the calling scope and returns from the calling function on failure, so it
// needs braces around it when used under an `if`, and each name can be used once per scope.
#define VELMORA_READ(var, expr) \
  auto var = (expr);            \
  if (!var) return std::unexpected(readerError(var.error()));

}  // namespace

SecretBytes encodeItem(const Item& item) {
  // Must count every byte written below, or the reservation falls short and the buffer may grow.
  // An item with no texts and no fields takes 61 bytes; each field adds 29 plus its key, label and
  // value, so a title "abc" and one empty field make 61 + 3 + 29 = 93.
  std::size_t size =
      16 + 8 + 4 + 8 + item.Title.size() + 8 + 1 + 8 + item.Category.size() + 8 + item.Tags.size();
  for (const Field& f : item.Fields)
    size += 8 + f.Key.size() + 8 + f.Label.size() + 4 + 8 + f.Value.size() + 1;

  binWriter w;
  // Reserved up front so the buffer never reallocates and leaves plaintext copies behind.
  w.buf.reserve(size);
  w.fixed(item.ID);
  w.u64(item.Rev);
  w.u32(item.Kind);
  w.str(item.Title);
  w.u64(item.Fields.size());
  for (const Field& f : item.Fields) {
    w.str(f.Key);
    w.str(f.Label);
    w.u32(f.Type);
    w.bytes(f.Value);
    w.boolean(f.Sensitive);
  }
  w.boolean(item.Favorite);
  w.str(item.Category);
  w.str(item.Tags);
  return SecretBytes(std::move(w.buf));
}

Status viewItem(ByteView data, ItemView& out) {
  binReader r(data);
  // `out` may hold the previous record. The last three parts can be absent from the data, so
  // without this reset an old record would show the favourite, category or tags of the one before
  // it.
  out.Fields.clear();
  out.Favorite = false;
  out.Category = {};
  out.Tags = {};
  if (auto s = r.fixed(out.ID); !s) return std::unexpected(readerError(s.error()));
  VELMORA_READ(rev, r.u64());
  out.Rev = *rev;
  VELMORA_READ(kind, r.u32());
  out.Kind = static_cast<ItemKind>(*kind);
  VELMORA_READ(title, r.bytes());
  out.Title = util::asChars(*title);

  VELMORA_READ(count, r.u64());
  // Dividing the remaining size avoids the overflow that multiplying an untrusted 64-bit count
  // could cause. With 100 bytes left, a count of 5 passes and 6 is refused before anything is
  // reserved.
  if (*count > r.remaining() / kFieldCountDivisor)
    return std::unexpected(errFormat("item: the field count does not match the data size"));
  out.Fields.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    FieldView f;
    VELMORA_READ(key, r.bytes());
    f.Key = util::asChars(*key);
    VELMORA_READ(label, r.bytes());
    f.Label = util::asChars(*label);
    VELMORA_READ(type, r.u32());
    f.Type = static_cast<FieldType>(*type);
    VELMORA_READ(value, r.bytes());
    f.Value = *value;
    VELMORA_READ(sensitive, r.boolean());
    f.Sensitive = *sensitive;
    out.Fields.push_back(f);
  }

  // A record may end here, after the favourite or after the category; each later part is read only
  // if bytes remain. Once a part has begun it must be complete.
  if (r.remaining() > 0) {
    VELMORA_READ(fav, r.boolean());
    out.Favorite = *fav;
  }
  if (r.remaining() > 0) {
    VELMORA_READ(category, r.bytes());
    out.Category = util::asChars(*category);
  }
  if (r.remaining() > 0) {
    VELMORA_READ(tags, r.bytes());
    out.Tags = util::asChars(*tags);
  }
  if (r.remaining() > 0)
    return std::unexpected(errFormat("item: trailing bytes after a valid item"));
  return {};
}

Result<Item> decodeItem(ByteView data) {
  ItemView v;
  if (auto s = viewItem(data, v); !s) return std::unexpected(s.error());
  Item item;
  item.ID = v.ID;
  item.Rev = v.Rev;
  item.Kind = v.Kind;
  item.Title = std::string(v.Title);
  item.Fields.reserve(v.Fields.size());
  // The views point into `data`, so each text and value is copied into storage the Item owns.
  for (const FieldView& f : v.Fields)
    item.Fields.emplace_back(std::string(f.Key), std::string(f.Label), f.Type,
                             Bytes(f.Value.begin(), f.Value.end()), f.Sensitive);
  item.Favorite = v.Favorite;
  item.Category = std::string(v.Category);
  item.Tags = std::string(v.Tags);
  return item;
}

#undef VELMORA_READ

void viewOf(const Item& item, ItemView& out) {
  out.ID = item.ID;
  out.Rev = item.Rev;
  out.Kind = item.Kind;
  out.Title = item.Title;
  out.Fields.clear();
  out.Fields.reserve(item.Fields.size());
  for (const Field& f : item.Fields)
    out.Fields.push_back({f.Key, f.Label, f.Type, f.Value, f.Sensitive});
  out.Favorite = item.Favorite;
  out.Category = item.Category;
  out.Tags = item.Tags;
}

// Needs 28 bytes, the offset 24 plus 4. The bytes 0d 00 00 00 give 13, the lowest byte first.
// Numbers outside the enum are returned as they are.
ItemKind peekItemKind(ByteView data) noexcept {
  if (data.size() < itemKindOffset + 4) return ItemKindLogin;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(data[itemKindOffset + i]) << (8 * i);
  return static_cast<ItemKind>(v);
}

std::vector<std::string> splitTags(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view piece = trimSpace(s.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// Merging "a, b" with "b,,c" gives "a,b,c". The comparison is exact, so "Work" and "work" both
// stay. With an empty `extra` it just brings `existing` into normal form.
std::string mergeTags(std::string_view existing, std::string_view extra) {
  std::vector<std::string> tags = splitTags(existing);
  for (std::string& t : splitTags(extra)) tags.push_back(std::move(t));
  // These views point into `tags`, which must not change while the loop runs.
  std::vector<std::string_view> seen;
  std::string out;
  for (const std::string& t : tags) {
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    if (!out.empty()) out.push_back(',');
    out += t;
  }
  return out;
}

namespace {
enum class Legacy { None, Tags, Category };
Legacy legacyKind(std::string_view rawKey, bool sensitive) {
  // A sensitive field stays a field, since Tags and Category have no flag to keep its value masked
  // when printed.
  if (sensitive) return Legacy::None;
  const std::string_view trimmed = trimSpace(rawKey);
  // Most keys are short ASCII words: fold them in place rather than through ICU and a copy.
  std::string lowered;
  // `key` may come to view `lowered`, so that string is declared outside the branch to outlive it.
  std::string_view key = trimmed;
  if (!isAsciiText(trimmed)) {
    lowered = lowerText(trimmed);
    key = lowered;
  }
  // Folds only the key, so `word` must be given in lower case: "TAGS" matches "tags" because 'T'
  // is 84 and 84 + 32 is 't'.
  const auto is = [&](std::string_view word) {
    return key.size() == word.size() &&
           std::equal(key.begin(), key.end(), word.begin(), [](char c, char w) {
             return (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == w;
           });
  };
  if (is("tags")) return Legacy::Tags;
  if (is("category")) return Legacy::Category;
  return Legacy::None;
}
Legacy legacyKind(const Field& f) {
  return legacyKind(f.Key, f.Sensitive);
}
}  // namespace

bool hasLegacyOrganization(const ItemView& v) {
  return std::any_of(v.Fields.begin(), v.Fields.end(), [](const FieldView& f) {
    return legacyKind(f.Key, f.Sensitive) != Legacy::None;
  });
}

bool migrateItemOrganization(Item& item) {
  if (std::none_of(item.Fields.begin(), item.Fields.end(),
                   [](const Field& f) { return legacyKind(f) != Legacy::None; }))
    return false;
  std::vector<Field> kept;
  kept.reserve(item.Fields.size());
  for (Field& f : item.Fields) {
    switch (legacyKind(f)) {
      case Legacy::Tags:
        // Tags already on the record come first, and several such fields add up in field order:
        // "a" with a field "b,a" becomes "a,b".
        item.Tags = mergeTags(item.Tags, util::asChars(f.Value));
        break;
      case Legacy::Category: {
        // A record that already has a category keeps it; the legacy one is dropped.
        const std::string_view value = trimSpace(util::asChars(f.Value));
        // With several category fields the first non-blank one wins, because it fills Category for
        // those that follow.
        if (item.Category.empty() && !value.empty()) item.Category = std::string(value);
        break;
      }
      case Legacy::None:
        kept.push_back(std::move(f));
        break;
    }
  }
  // The dropped fields are destroyed (and wiped) with the old list.
  item.Fields = std::move(kept);
  return true;
}

}  // namespace velmora::core
