// Drives the vault service in this process's environment for the Secret Service test
// (scripts/secret_service_test.sh), which runs it in private homes and session buses.
//
//   device_key_probe create <password>    a new vault; its key sealed; a locked unlock works again
//   device_key_probe opens <password>     the vault opens with the password alone
//   device_key_probe refuses <password>   the vault does not open with the password alone
//   device_key_probe locked <password>    a new vault's key, or an unlock, is refused because the
//                                         keyring is locked (and nothing is stored meanwhile)
//   device_key_probe unreachable <pw>     the same, because the Secret Service does not answer
//
// It prints which protection the device key got and exits 0 when the expectation holds.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/primitives.hpp"
#include "desktop/app.hpp"
#include "platform/protect.hpp"

namespace {

using namespace velmora;

int fail(const std::string& why) {
  std::printf("device_key_probe: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    return fail("usage: device_key_probe create|opens|refuses|locked|unreachable <password>");
  const std::string_view mode = argv[1];
  const std::string password = argv[2];
  core::DefaultArgonParams = {.M = 64, .T = 1, .P = 1, .SaltLen = 16};
  platform::setDeviceKeyNotice([](std::string_view text, std::string_view path) {
    std::printf("%.*s %.*s\n", static_cast<int>(text.size()), text.data(),
                static_cast<int>(path.size()), path.data());
  });
  desktop::AppOptions opts;
  opts.transportOnUnlock = false;
  auto app = desktop::NewApp(opts);
  // A keyring that is locked and one that does not answer are refused alike, each with its text.
  struct Refusal {
    std::string_view mode;
    platform::DeviceKeyStore store;
    std::string text;
  };
  const Refusal refusals[] = {
      {"locked", platform::DeviceKeyStore::Locked,
       "device key: the keyring that holds it in the Secret Service is locked: unlock it (for "
       "example by signing in to the desktop) and try again"},
      {"unreachable", platform::DeviceKeyStore::Unreachable,
       "device key: the Secret Service that holds it does not answer: start the keyring service "
       "of your desktop session and try again"},
  };
  const Refusal* refusal = nullptr;
  for (const auto& r : refusals)
    if (r.mode == mode) refusal = &r;
  if (refusal && !app->Exists()) {
    auto made = app->InitTwoFactor(password);
    if (!made) return fail(made.error().text());
    if (made->SecretKeyStored) return fail("the secret key was stored without a usable keyring");
    if (platform::deviceKeyStore() != refusal->store)
      return fail("the device key store is not reported " + std::string(refusal->mode));
    std::printf("not stored: the keyring is %s\n", std::string(refusal->mode).c_str());
    return 0;
  }
  if (mode == "create") {
    auto made = app->InitTwoFactor(password);
    if (!made) return fail(made.error().text());
    if (!made->SecretKeyStored) return fail("the secret key was not stored");
    app->Lock();
    if (auto r = app->Unlock(password); !r)
      return fail("no unlock after lock: " + r.error().text());
    return 0;
  }
  if (auto r = app->Load(); !r) return fail("load: " + r.error().text());
  const auto opened = app->Unlock(password);
  if (mode == "opens") return opened ? 0 : fail("did not open: " + opened.error().text());
  if (refusal) {
    if (opened) return fail("the vault opened without a usable keyring");
    if (opened.error().text() != refusal->text)
      return fail("refused with: " + opened.error().text());
    std::printf("refused: %s\n", opened.error().text().c_str());
    return 0;
  }
  if (mode == "refuses") {
    if (opened) return fail("the vault opened with the password alone");
    std::printf("refused: %s\n", opened.error().text().c_str());
    return 0;
  }
  return fail("unknown mode");
}
