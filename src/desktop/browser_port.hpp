// The browser mode's last port, kept in the user's state folder ($XDG_STATE_HOME, else
// ~/.local/state) as "velmora/browser-port": the next launch asks for the same port, so the pages
// keep their origin and with it the language, theme and other choices in their storage. Only the
// port is kept; the access token is new at every launch.
// Thread safety: plain file operations, safe from any thread.
#pragma once

#include <expected>
#include <string>

#include "util/error.hpp"

namespace velmora::desktop {

[[nodiscard]] std::string browserPortPath();
// The stored port, or 0 when none is stored or the file does not hold a port (1024 to 65535).
[[nodiscard]] int loadBrowserPort(const std::string& path = browserPortPath());
// Writes the port through a temporary file into a private folder of this user.
[[nodiscard]] std::expected<void, util::Error> saveBrowserPort(
    int port, const std::string& path = browserPortPath());

}  // namespace velmora::desktop
