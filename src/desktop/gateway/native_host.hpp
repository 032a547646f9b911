// The files a browser extension's native-messaging host needs: the browser's manifest (which
// program to start and which extension may talk to it) and `host.json` (where the gateway is and
// which file holds its token; never the token itself).
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velmora::desktop {

inline constexpr std::string_view nativeHostName = "com.velmora.gateway";
inline constexpr std::string_view nativeHostDescription = "velmora gateway bridge";
inline constexpr std::string_view nativeHostProgram = "velmora-nm";

// "velmora-nm" in the folder of the running executable ("." when that cannot be read).
[[nodiscard]] std::string hostExecPath();

// The manifest for "chrome" (allowed_origins) or "firefox" (allowed_extensions), pretty-printed
// with two spaces. "nativehost: empty path or extension id", "nativehost: unknown browser %q".
[[nodiscard]] std::expected<std::string, util::Error> nativeManifest(std::string_view browser,
                                                                     std::string_view hostPath,
                                                                     std::string_view extensionID);

// {"gateway_url","token_ref"}, compact. "nativehost: empty url or token reference".
[[nodiscard]] std::expected<std::string, util::Error> nativeHostConfig(std::string_view gatewayURL,
                                                                       std::string_view tokenRef);

}  // namespace velmora::desktop
