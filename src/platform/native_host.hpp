// Making a browser find a native-messaging host: on Linux, Chrome, Chromium and Firefox read a
// user-level manifest named after the host from fixed folders, so registering is a copy of the
// manifest into each folder of the chosen browser. A later registration overwrites the copies;
// nothing is ever removed.
//
// Thread safety: concurrent registrations of the same host must be serialised by the caller
// (each copy is an atomic replace through a shared temporary name).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace velmora::platform {

// The roots the browsers' folders hang from; empty members mean the user's own (homeDir() and
// configDir()). Tests point both into a private folder.
struct NativeHostRoots {
  std::string home;
  std::string config;
};

// The folders `browser` ("chrome" or "firefox") reads user-level manifests from: Google Chrome's
// and Chromium's NativeMessagingHosts under the config folder, or
// ~/.mozilla/native-messaging-hosts. "nativehost: unknown browser %q" for any other name.
[[nodiscard]] std::expected<std::vector<std::string>, util::Error> nativeHostDirs(
    std::string_view browser, const NativeHostRoots& roots = {});

// Copies the manifest at `manifestPath` as `<hostName>.json` into every folder of `browser`
// (folders made with mode 0700, the copies written atomically with mode 0600).
[[nodiscard]] std::expected<void, util::Error> registerNativeHost(
    std::string_view browser, std::string_view hostName, const std::string& manifestPath,
    const NativeHostRoots& roots = {});

}  // namespace velmora::platform
