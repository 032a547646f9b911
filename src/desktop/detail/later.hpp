// Stand-ins for the subsystems that arrive later (vault hand-over). `App` reaches
// them only through this file, so each lands by replacing one stand-in. They do nothing, or fail
// with a clear text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::desktop::later {

struct VaultXfer {
  void Stop(std::string_view /*reason*/) {}
};

}  // namespace velmora::desktop::later
