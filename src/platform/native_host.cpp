/*
 * Installs a native messaging manifest where a browser looks for it. The folder lookup turns a
 * browser name into one or more folders, and registration copies the manifest file into each of
 * them under the host's name. Explicit roots take the place of the user's own config and home
 * folders.
 */
#include "platform/native_host.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/platform.hpp"
#include "util/atomic_file.hpp"
#include "util/dirs.hpp"
#include "util/strfmt.hpp"

namespace velmora::platform {

namespace fs = std::filesystem;

std::expected<std::vector<std::string>, util::Error> nativeHostDirs(std::string_view browser,
                                                                    const NativeHostRoots& roots) {
  if (browser != "chrome" && browser != "firefox")
    return std::unexpected(util::Error("nativehost: unknown browser " + util::quote(browser)));
  // One name covers two browsers: a config root of /c gives /c/google-chrome/NativeMessagingHosts
  // and /c/chromium/NativeMessagingHosts.
  if (browser == "chrome") {
    std::string config = roots.config;
    if (config.empty()) {
      auto c = configDir();
      if (!c) return std::unexpected(c.error());
      config = *c;
    }
    return std::vector<std::string>{(fs::path(config) / "google-chrome" / "NativeMessagingHosts"),
                                    (fs::path(config) / "chromium" / "NativeMessagingHosts")};
  }
  std::string home = roots.home;
  if (home.empty()) {
    auto h = homeDir();
    if (!h) return std::unexpected(h.error());
    home = *h;
  }
  return std::vector<std::string>{fs::path(home) / ".mozilla" / "native-messaging-hosts"};
}

std::expected<void, util::Error> registerNativeHost(std::string_view browser,
                                                    std::string_view hostName,
                                                    const std::string& manifestPath,
                                                    const NativeHostRoots& roots) {
  auto dirs = nativeHostDirs(browser, roots);
  if (!dirs) return std::unexpected(dirs.error());
  std::ifstream in(manifestPath, std::ios::binary);
  // A stream is not required to set errno when opening fails, so a zero falls back to "no such
  // file".
  if (!in) return std::unexpected(util::osError("open", manifestPath, errno ? errno : ENOENT));
  // Read completely before the first write, so each folder receives the same bytes.
  const std::string manifest{std::istreambuf_iterator<char>(in), {}};
  // Stops at the first failure, and copies already written to earlier folders stay there.
  for (const auto& d : *dirs) {
    if (auto made = util::makePrivateDirs(d); !made) return made;
    // A host named com.example.app is stored as com.example.app.json.
    const fs::path target = fs::path(d) / (std::string(hostName) + ".json");
    if (auto w = util::writeFileAtomic(target, util::asBytes(manifest), 0600); !w)
      return std::unexpected(w.error());
  }
  return {};
}

}  // namespace velmora::platform
