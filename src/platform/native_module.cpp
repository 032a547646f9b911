#include "platform/native_module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>

namespace velmora::platform {

namespace {

#ifdef VELMORA_NATIVE_MODULE
// Beside the executable, and nowhere else: the library path and the working folder are not ours
// to trust with code that sees every secret.
std::expected<void*, util::Error> load() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::unexpected(util::Error("native module: cannot find the executable"));
  std::string path(self, static_cast<std::size_t>(n));
  path.resize(path.rfind('/') + 1);
  path += VELMORA_NATIVE_MODULE;
  // Every symbol is bound now, so a module that does not fit fails here rather than mid-call.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(util::Error("native module: " + std::string(why ? why : path)));
  }
  return h;
}
#endif

}  // namespace

bool nativeModuleBuilt() {
#ifdef VELMORA_NATIVE_MODULE
  return true;
#else
  return false;
#endif
}

std::expected<void*, util::Error> nativeModuleSymbol(const char* name) {
#ifdef VELMORA_NATIVE_MODULE
  static const std::expected<void*, util::Error> module = load();
  if (!module) return std::unexpected(module.error());
  void* sym = ::dlsym(*module, name);
  if (sym == nullptr)
    return std::unexpected(util::Error("native module: no entry point " + std::string(name)));
  return sym;
#else
  (void)name;
  return std::unexpected(util::Error("native module: this build has none"));
#endif
}

}  // namespace velmora::platform
