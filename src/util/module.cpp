/*
 * Locates the folder of the running executable, loads a shared object from it by full path and
 * looks up symbols in the handle. Each step returns either its result or an Error naming what
 * failed, so openModule can chain them.
 */
#include "util/module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace velmora::util {

std::expected<std::filesystem::path, Error> executableFolder() {
  char self[PATH_MAX];
  // readlink adds no terminating NUL, so the string below is built from the returned length n.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::unexpected(Error("cannot find the executable"));
  return std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path();
}

std::expected<void*, Error> openModuleIn(const std::filesystem::path& folder,
                                         std::string_view file) {
  const std::string path = (folder / file).string();
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    // dlerror clears its message when read, so it is called once and the pointer kept.
    const char* why = ::dlerror();
    return std::unexpected(Error(
        std::string(file) + " could not be loaded: " + (why != nullptr ? std::string(why) : path)));
  }
  return h;
}

std::expected<void*, Error> openModule(std::string_view file) {
  auto folder = executableFolder();
  if (!folder)
    return std::unexpected(
        Error(std::string(file) + " could not be loaded: " + folder.error().text()));
  return openModuleIn(*folder, file);
}

std::expected<void*, Error> moduleSymbol(void* handle, std::string_view file, const char* name) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr)
    return std::unexpected(Error(std::string(file) + " has no entry point " + std::string(name)));
  return sym;
}

}  // namespace velmora::util
