// The sync server's answers as the client reads them (manifest, record, token list): never a
// crash, and a manifest id the run would put into a path is one that decodes to 16 bytes and is
// written back in its canonical form.
#include <cstdlib>
#include <string_view>

#include "sync/sync.hpp"
#include "util/codec.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto m = sync::decodeManifest(body)) {
    for (const auto* list : {&m->items, &m->deleted})
      for (const auto& e : *list) {
        auto id = sync::decodeItemID(e.ID);
        if (!id) continue;
        const std::string canonical = util::hexEncode(*id);
        if (canonical.size() != 32 ||
            canonical.find_first_not_of("0123456789abcdef") != std::string::npos)
          std::abort();
      }
  }
  if (auto it = sync::decodeItemAnswer(body)) {
    if (util::Base64::standard().decode(util::Base64::standard().encode(it->CT)).value() != it->CT)
      std::abort();
  }
  (void)sync::decodeTokenList(body);
  return 0;
}
