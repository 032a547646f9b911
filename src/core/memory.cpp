/*
 * Relates memory types to record kinds, builds and reads memory records, and searches them in an
 * unlocked vault. The text of a memory lives in a field keyed "content", which NewMemoryItem
 * writes and both MemoryContent and the search look up. SearchMemory opens entries under the
 * shared lock, works on decoded copies and returns the matches in file order.
 */
#include "core/memory.hpp"

#include <algorithm>
#include <mutex>

#include "core/record_scan.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"

namespace velmora::core {

std::optional<ItemKind> MemoryKindOf(MemoryType t) noexcept {
  switch (t) {
    case MemoryTypeFact:
      return ItemKindMemoryFact;
    case MemoryTypeProfile:
      return ItemKindMemoryProfile;
    case MemoryTypeContext:
      return ItemKindMemoryContext;
    case MemoryTypeFeature:
      return ItemKindMemoryFeature;
    case MemoryTypeFailed:
      return ItemKindMemoryFailed;
    default:
      return std::nullopt;
  }
}

// The inverse of MemoryKindOf; a new memory type needs a case in both. The numbers differ and are
// not a fixed step apart: type 4 is kind 11, but type 5 is kind 13.
std::optional<MemoryType> MemoryTypeOf(ItemKind k) noexcept {
  switch (k) {
    case ItemKindMemoryFact:
      return MemoryTypeFact;
    case ItemKindMemoryProfile:
      return MemoryTypeProfile;
    case ItemKindMemoryContext:
      return MemoryTypeContext;
    case ItemKindMemoryFeature:
      return MemoryTypeFeature;
    case ItemKindMemoryFailed:
      return MemoryTypeFailed;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> MemoryContent(const Item& item) {
  if (!IsMemoryKind(item.Kind)) return std::nullopt;
  for (const Field& f : item.Fields)
    if (f.Key == "content") return std::string(util::asChars(f.Value));
  return std::nullopt;
}

Result<Item> NewMemoryItem(MemoryType t, std::string_view title, std::string_view content) {
  const auto kind = MemoryKindOf(t);
  if (!kind) return std::unexpected(errFormat("memory item: unknown memory type %u", t));
  // Trimming serves the check only; the title and content are stored with their surrounding white
  // space.
  if (trimSpace(title).empty()) return std::unexpected(errFormat("memory item: empty title"));
  if (trimSpace(content).empty()) return std::unexpected(errFormat("memory item: empty content"));
  std::vector<Field> fields;
  fields.emplace_back("content", "", FieldTypeText, util::toBytes(content), false);
  return NewItem(ID{}, *kind, std::string(title), std::move(fields));
}

Result<std::vector<Item>> Vault::SearchMemory(std::string_view query) const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  const std::string q = lowerText(query);
  const std::size_t n = file.Items.size();
  // One place per entry: each call writes only found[i], so calls running side by side need no
  // lock between them, and the order does not depend on which finishes first.
  std::vector<std::optional<Item>> found(n);
  scanEntries(n, [&](ScanScratch& s, std::size_t i) {
    std::optional<Item> rec;
    {
      auto plain = s.open(*mk, file.Items[i], infoItemKey);
      // Logins, cards and the rest are never decoded: the kind sits at a fixed place.
      if (!plain || !IsMemoryKind(peekItemKind(*plain))) return;
      auto decoded = decodeItem(*plain);
      // The decoded record owns its copies, so the plaintext can go before the matching starts.
      s.plain.wipe();
      if (!decoded) return;
      rec = std::move(*decoded);
    }
    // Lets tags and categories kept as old fields match too. It changes this copy alone; the
    // stored entry stays as it was.
    migrateItemOrganization(*rec);
    // Lowered copies go through the thread's scratch buffer, wiped after each use, so none of a
    // memory is freed unwiped.
    auto has = [&](std::string_view text) { return containsLowered(text, q, s.lowered); };
    bool hit = has(rec->Title);
    if (!hit) {
      auto content = std::find_if(rec->Fields.begin(), rec->Fields.end(),
                                  [](const Field& f) { return f.Key == "content"; });
      if (content != rec->Fields.end()) hit = has(util::asChars(content->Value));
    }
    // The record is moved out only after the last test has read it.
    if (hit || has(rec->Category) || has(rec->Tags)) found[i] = std::move(rec);
  });
  std::vector<Item> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  return out;
}

}  // namespace velmora::core
