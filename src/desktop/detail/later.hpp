// Stand-ins for the subsystems that arrive later (peer hub, gateway hub, vault
// hand-over, module hub). `App` reaches them only through
// this file, so each lands by replacing one stand-in. They do nothing, or fail with a clear text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::desktop::later {

struct PeerHub {
  void Stop() {}
};
struct GatewayHub {
  void Stop() {}
};
struct VaultXfer {
  void Stop(std::string_view /*reason*/) {}
};

// Whether a peer transport exists to start after an unlock.
inline constexpr bool transportAvailable = false;
[[nodiscard]] inline std::expected<void, util::Error> transportStart() {
  return std::unexpected(
      util::Error("transport: the peer transport is not available in this build"));
}

}  // namespace velmora::desktop::later
