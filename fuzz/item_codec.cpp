// Item record decoder: never crashes; whatever it accepts re-encodes to a record that decodes to
// the same value (byte-identical when the input carried the trailing parts), and the tag and
// migration helpers keep their invariants on the decoded text.
#include <cstdlib>
#include <cstring>

#include "core/item_codec.hpp"

using namespace velmora::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto item = decodeItem({data, size});
  if (!item) return 0;
  if (peekItemKind({data, size}) != item->Kind) std::abort();

  const SecretBytes again = encodeItem(*item);
  if (again.size() < size) std::abort();
  if (again.size() == size && std::memcmp(again.data(), data, size) != 0) std::abort();
  auto back = decodeItem(again);
  if (!back || !(*back == *item)) std::abort();

  const std::string tags = mergeTags("", item->Tags);
  if (mergeTags("", tags) != tags || mergeTags(tags, tags) != tags) std::abort();

  Item migrated = *item;
  if (migrateItemOrganization(migrated)) {
    if (migrated.Fields.size() >= item->Fields.size()) std::abort();
    if (migrateItemOrganization(migrated)) std::abort();  // one pass leaves nothing behind
  } else if (!(migrated == *item)) {
    std::abort();
  }
  return 0;
}
