// Linux has no installer we could start the way a setup program starts: the package goes to
// whatever the desktop registered for Debian packages, and an archive is only shown.
#include "platform/platform.hpp"

namespace velmora::platform {

std::expected<void, util::Error> handOverUpdate(const std::string& path, std::string_view kind) {
  if (kind == "installer") return openWithSystem(path);
  return revealInFolder(path);
}

}  // namespace velmora::platform
