// Item record decoder: never crashes; whatever it accepts re-encodes to a record that decodes to
// the same value (byte-identical when the input carried the trailing parts), and the tag and
// migration helpers keep their invariants on the decoded text. The in-place reader accepts the same
// records, its legacy check agrees with the migration, and matching lowered text in place agrees
// with lowering the whole text.
#include <cstdlib>
#include <cstring>

#include "core/item_codec.hpp"
#include "core/text.hpp"

using namespace velmora::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto item = decodeItem({data, size});
  ItemView view;
  if (viewItem({data, size}, view).has_value() != item.has_value()) std::abort();
  if (!item) return 0;
  if (peekItemKind({data, size}) != item->Kind) std::abort();

  const SecretBytes again = encodeItem(*item);
  if (again.size() < size) std::abort();
  if (again.size() == size && std::memcmp(again.data(), data, size) != 0) std::abort();
  auto back = decodeItem(again);
  if (!back || !(*back == *item)) std::abort();

  const std::string tags = mergeTags("", item->Tags);
  if (mergeTags("", tags) != tags || mergeTags(tags, tags) != tags) std::abort();

  std::string scratch;
  const std::string query = lowerText(item->Tags);
  if (containsLowered(item->Title, query, scratch) !=
      (lowerText(item->Title).find(query) != std::string::npos))
    std::abort();

  Item migrated = *item;
  const bool legacy = hasLegacyOrganization(view);
  if (migrateItemOrganization(migrated) != legacy) std::abort();
  if (legacy) {
    if (migrated.Fields.size() >= item->Fields.size()) std::abort();
    if (migrateItemOrganization(migrated)) std::abort();  // one pass leaves nothing behind
  } else if (!(migrated == *item)) {
    std::abort();
  }
  return 0;
}
