#include "platform/focus.hpp"

#include <cstdlib>

#include "platform/x11_module.hpp"

namespace velmora::platform {
namespace {

// The X11 module, only when a display is named: without one nothing is loaded.
const detail::X11Api* x11() {
  const char* d = std::getenv("DISPLAY");
  if (d == nullptr || *d == '\0' || !detail::x11ModuleBuilt()) return nullptr;
  auto api = detail::x11Api("active window");
  return api ? *api : nullptr;
}

}  // namespace

std::uint32_t activeWindow() {
  const detail::X11Api* api = x11();
  return api != nullptr ? api->activeWindow() : 0;
}

void activateWindow(std::uint32_t window) {
  if (window == 0) return;
  if (const detail::X11Api* api = x11()) api->activateWindow(window);
}

}  // namespace velmora::platform
