// The saved-device registry's plaintext parser: any bytes that made it through the file's
// authentication. Never crashes; whatever parses keeps the registry's limits.
#include <cstdlib>

#include "peers/peers.hpp"

using namespace velmora::peers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto list = ParseSavedPayload(ByteView(data, size));
  if (!list) return 0;
  if (list->size() > savedMaxDevices) std::abort();
  for (const auto& e : *list) {
    if (e->peerID.size() != 32 || e->name.size() > savedMaxNameLen) std::abort();
    if (e->secret.size() < savedMinSecret || e->secret.size() > savedMaxSecret) std::abort();
  }
  return 0;
}
