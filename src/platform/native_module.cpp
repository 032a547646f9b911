/*
 * Looks up symbols in a module the build names through VELMORA_NATIVE_MODULE; without that macro,
 * lookups compile to a plain error.
 */
#include "platform/native_module.hpp"

#include <string>

#include "util/module.hpp"

namespace velmora::platform {

bool nativeModuleBuilt() {
#ifdef VELMORA_NATIVE_MODULE
  return true;
#else
  return false;
#endif
}

std::expected<void*, util::Error> nativeModuleSymbol(const char* name) {
#ifdef VELMORA_NATIVE_MODULE
  // The static's initialiser runs once, even with concurrent first callers, and keeps a failure
  // too: later calls return that error without retrying.
  static const std::expected<void*, util::Error> module = util::openModule(VELMORA_NATIVE_MODULE);
  if (!module) return std::unexpected(util::Error::wrap("native module", module.error()));
  auto sym = util::moduleSymbol(*module, VELMORA_NATIVE_MODULE, name);
  if (!sym) return std::unexpected(util::Error::wrap("native module", sym.error()));
  return sym;
#else
  (void)name;
  return std::unexpected(util::Error("native module: this build has none"));
#endif
}

}  // namespace velmora::platform
