// Modules of our own: parts of the application built as shared objects beside the executable and
// opened only when a feature first needs them, so that the libraries behind them (a display's,
// the HTTP client's) are mapped only by the processes that use the feature.
//
// A module is opened from the executable's own folder and nowhere else: the library path, the
// working folder and the environment are not ours to trust with code that sees every secret. It
// is opened with every symbol bound at once, so a module that does not fit fails here rather than
// mid-call, and it stays loaded for the life of the process.
//
// Thread safety: safe from any thread. Ownership: the handles are never closed.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace velmora::util {

// The folder of the running executable.
[[nodiscard]] std::expected<std::filesystem::path, Error> executableFolder();

// Opens `folder`/`file`. Error: "<file> could not be loaded: <the loader's reason>".
[[nodiscard]] std::expected<void*, Error> openModuleIn(const std::filesystem::path& folder,
                                                       std::string_view file);

// Opens `file` from the executable's folder.
[[nodiscard]] std::expected<void*, Error> openModule(std::string_view file);

// The entry point `name` of an open module. Error: "<file> has no entry point <name>".
[[nodiscard]] std::expected<void*, Error> moduleSymbol(void* handle, std::string_view file,
                                                       const char* name);

// Opens `file` from the executable's folder and asks its entry point `entry` (a function that
// takes nothing and returns the module's table) for the table `Api`. The module stays open.
template <class Api>
[[nodiscard]] std::expected<const Api*, Error> moduleTable(std::string_view file,
                                                           const char* entry) {
  auto module = openModule(file);
  if (!module) return std::unexpected(module.error());
  auto symbol = moduleSymbol(*module, file, entry);
  if (!symbol) return std::unexpected(symbol.error());
  return reinterpret_cast<const Api* (*)()>(*symbol)();
}

}  // namespace velmora::util
