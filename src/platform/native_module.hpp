// The native module: everything that needs GTK or WebKitGTK (the native windows, the file chooser,
// the display clipboard) is built as libvelmora-native.so beside the executable and loaded only
// when a window is shown, so browser mode and the command line never map GTK or WebKit. The module
// runs against the executable's own symbols (the executable exports them), so there is one copy
// of everything but the display code.
//
// Thread safety: safe from any thread; the module is loaded once and stays loaded.
#pragma once

#include <expected>

#include "util/error.hpp"

namespace velmora::platform {

// Whether this build made the module (it had WebKitGTK); nothing is loaded to answer.
[[nodiscard]] bool nativeModuleBuilt();

// The entry point `name` of the module, of the type `Fn`, the module loaded on first use. Errors:
// "native module: this build has none", or the loader's own account (a missing file, a library
// it cannot find).
[[nodiscard]] std::expected<void*, util::Error> nativeModuleSymbol(const char* name);
template <class Fn>
[[nodiscard]] std::expected<Fn*, util::Error> nativeModuleFunction(const char* name) {
  auto sym = nativeModuleSymbol(name);
  if (!sym) return std::unexpected(sym.error());
  return reinterpret_cast<Fn*>(*sym);
}

}  // namespace velmora::platform
