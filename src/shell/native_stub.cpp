/*
 * Answers for native mode when VELMORA_HAVE_WEBKIT is undefined: it is unavailable, and creating
 * the application yields an error.
 */
#ifndef VELMORA_HAVE_WEBKIT

#include "shell/shell.hpp"

namespace velmora::shell {

bool nativeAvailable() {
  return false;
}

std::expected<std::unique_ptr<Application>, util::Error> newNativeApplication(AppOptions) {
  return std::unexpected(util::Error("shell: this build has no native windows (WebKitGTK)"));
}

}  // namespace velmora::shell

#endif
