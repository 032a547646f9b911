// The module-mode command line: `--module`, `--control 127.0.0.1:<port>`, `--control-file PATH`,
// parsed with Go's flag rules (one or two dashes, "-flag=value" or "-flag value", booleans only
// in the "=" form). Start-up prints a failure after "velmora: " and exits with code 2.
// Thread safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace velmora::desktop {

struct moduleControl {
  bool enabled = false;
  std::string control;      // "127.0.0.1:<port>", or empty for a free port
  std::string controlFile;  // where the control file goes

  bool operator==(const moduleControl&) const = default;
};

// The port of a channel address: 0 for an empty address, else 1 to 65535 on the host
// "127.0.0.1" exactly. Errors: "--control %q: %v", "--control host %q: only the loopback literal
// 127.0.0.1 is allowed", "--control port %q: not a TCP port".
[[nodiscard]] std::expected<int, util::Error> modulePort(const std::string& addr);

// `args` are the arguments after the program name.
[[nodiscard]] std::expected<moduleControl, util::Error> parseModuleArgs(
    const std::vector<std::string>& args);

}  // namespace velmora::desktop
