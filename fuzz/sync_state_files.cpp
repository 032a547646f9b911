// sync.json and sync-state.json as read back from disk: never a crash, and whatever is accepted
// writes back to a text that reads to the same values (the token never among them).
#include <cstdlib>
#include <string_view>

#include "sync/sync.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = sync::decodeSyncConfig(text)) {
    auto out = sync::encodeSyncConfig(c->config);
    if (!out) std::abort();
    auto again = sync::decodeSyncConfig(*out);
    if (!again || !again->fileToken.empty()) std::abort();
    const auto& a = c->config;
    const auto& b = again->config;
    if (a.Server != b.Server || a.VaultID != b.VaultID || a.LegacyRevoked != b.LegacyRevoked ||
        a.RootConfirmed != b.RootConfirmed || a.RootForeign != b.RootForeign)
      std::abort();
  }
  if (auto s = sync::decodeSyncState(text)) {
    auto out = sync::encodeSyncState(*s);
    if (!out) std::abort();
    auto again = sync::decodeSyncState(*out);
    if (!again || again->deleted != s->deleted || again->lastSync != s->lastSync ||
        again->bootstrapPending != s->bootstrapPending)
      std::abort();
  }
  return 0;
}
