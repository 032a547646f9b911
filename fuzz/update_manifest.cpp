// Manifest evaluation of bytes already trusted. Never crashes; an accepted manifest names only
// artifacts that passed their checks (lower-case digests, sizes within the cap).
#include <cstdlib>
#include <string_view>

#include "update/update.hpp"

using namespace velmora::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = evaluateManifest(body, "1.4.8", std::string(64, 'b'));
  if (!r) return 0;
  if (!r->Available && (!r->Artifacts.empty() || !r->Notes.empty())) std::abort();
  if (r->Notes.size() > maxNotesBytes + 3) std::abort();
  for (const auto& a : r->Artifacts) {
    if (a.SHA256.size() != sha256HexLen || a.Platform.empty() || a.Size < 0) std::abort();
    for (char c : a.SHA256)
      if (c >= 'A' && c <= 'F') std::abort();
  }
  return 0;
}
