/*
 * Opens the X11 module on first use and hands its function table to callers, or reports the
 * feature as unavailable.
 */
#include "platform/x11_module.hpp"
#include "util/module.hpp"

namespace velmora::platform::detail {

bool x11ModuleBuilt() {
#ifdef VELMORA_X11_MODULE
  return true;
#else
  return false;
#endif
}

std::expected<const X11Api*, util::Error> x11Api(std::string_view feature) {
#ifdef VELMORA_X11_MODULE
  static constexpr std::string_view file = VELMORA_X11_MODULE;
  // Initialised once, even with concurrent first callers; a failed load is kept too, so later
  // calls do not try again.
  static const std::expected<const X11Api*, util::Error> api =
      util::moduleTable<X11Api>(file, "velmora_x11_module");
  if (!api)
    return std::unexpected(util::Error::wrap(std::string(feature) + " unavailable", api.error()));
  return *api;
#else
  return std::unexpected(
      util::Error(std::string(feature) + " unavailable: this build has no X11 support"));
#endif
}

}  // namespace velmora::platform::detail
