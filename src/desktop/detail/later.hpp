// Stand-ins for the subsystems that arrive later (gateway hub, vault
// hand-over, module hub, sync state). `App` reaches them only through
// this file, so each lands by replacing one stand-in. They do nothing, or fail with a clear text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::desktop::later {

struct GatewayHub {
  void Stop() {}
};
struct VaultXfer {
  void Stop(std::string_view /*reason*/) {}
};

// Sync configuration as far as the record methods need it: whether sync is configured.
struct SyncConfig {};

// No sync configuration exists until sync lands.
[[nodiscard]] inline std::expected<std::optional<SyncConfig>, util::Error> loadSyncConfig(
    const std::string& /*dir*/) {
  return std::nullopt;
}
// The deletion list of the sync state: the deleted id (hexadecimal) and the revision it had.
[[nodiscard]] inline std::expected<void, util::Error> recordSyncDeletion(const std::string& /*dir*/,
                                                                         std::string_view /*idHex*/,
                                                                         std::uint64_t /*rev*/) {
  return {};
}
inline void markBootstrapPending(const std::string& /*dir*/) {}
}  // namespace velmora::desktop::later
