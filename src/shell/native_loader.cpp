// Native mode stands behind these three functions in the native module (GTK and WebKitGTK),
// which is loaded only now that windows are wanted.
#include "platform/native_module.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {

bool nativeAvailable() {
  return platform::nativeModuleBuilt();
}

std::expected<std::unique_ptr<Application>, util::Error> newNativeApplication(AppOptions opts) {
  if (!nativeAvailable())
    return std::unexpected(util::Error("shell: this build has no native windows (WebKitGTK)"));
  auto make =
      platform::nativeModuleFunction<decltype(newNativeApplication)>("velmora_native_application");
  if (!make) return std::unexpected(util::Error("shell: " + make.error().text()));
  return (*make)(std::move(opts));
}

DialogFn nativeDialogs(Application& app) {
  auto make = platform::nativeModuleFunction<decltype(nativeDialogs)>("velmora_native_dialogs");
  return make ? (*make)(app) : DialogFn{};
}

}  // namespace velmora::shell
