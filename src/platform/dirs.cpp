/*
 * Works out the user's folders, asking the environment first and falling back to fixed paths below
 * the home folder. The config, cache and state lookups only build a path and create nothing. The
 * downloads lookup builds on the home and config ones, reads the desktop's folder settings, and
 * creates the folder it returns if needed.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/platform.hpp"

namespace velmora::platform {
namespace {

// A relative value counts as unset, so callers get either an absolute path or an empty string and
// need to test only for empty.
std::string envAbsolute(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

// The XDG download folder from user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::string xdgDownloadDir(const std::string& config, const std::string& home) {
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    if (!line.starts_with(key)) continue;
    const auto end = line.rfind('"');
    // The key is 18 characters long with its opening quote at index 17. A line without a closing
    // quote gives 17 and an empty value gives 18, so both stop here before the subtraction can
    // wrap.
    if (end <= key.size()) return {};
    std::string v = line.substr(key.size(), end - key.size());
    // Dropping five characters keeps the slash: with home /home/u, "$HOME/Downloads" becomes
    // /home/u/Downloads.
    if (v.starts_with("$HOME/")) v = home + v.substr(5);
    // Only an absolute folder below nothing unusual; "$HOME" alone would mean the home folder.
    if (v.empty() || v[0] != '/' || v == home) return {};
    return v;
  }
  return {};
}

// mkdir -p with an explicit mode for every folder it makes.
bool mkdirAll(const std::string& path, mode_t mode) {
  // Starts at 1 to step over the leading slash; "/a/b" makes "/a" and then "/a/b".
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    const std::string part = path.substr(0, i);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  // An existing regular file also gives EEXIST, so the final path still has to be checked for
  // being a folder.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<std::string, util::Error> homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return std::string(h);
  struct passwd pw {};
  struct passwd* out = nullptr;
  // The strings in pw point into this buffer, so the folder name is copied out before it goes
  // away.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && out->pw_dir[0] != '\0')
    return std::string(out->pw_dir);
  return std::unexpected(util::Error("$HOME is not defined"));
}

std::expected<std::string, util::Error> configDir() {
  if (auto v = envAbsolute("XDG_CONFIG_HOME"); !v.empty()) return v;
  auto home = homeDir();
  if (!home) return std::unexpected(util::Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return *home + "/.config";
}

std::expected<std::string, util::Error> cacheDir() {
  if (auto v = envAbsolute("XDG_CACHE_HOME"); !v.empty()) return v;
  auto home = homeDir();
  if (!home) return std::unexpected(util::Error("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return *home + "/.cache";
}

std::expected<std::string, util::Error> stateDir() {
  if (auto v = envAbsolute("XDG_STATE_HOME"); !v.empty()) return v;
  auto home = homeDir();
  if (!home) return std::unexpected(util::Error("neither $XDG_STATE_HOME nor $HOME are defined"));
  return *home + "/.local/state";
}

std::expected<std::string, util::Error> downloadsDir() {
  auto home = homeDir();
  if (!home) return std::unexpected(home.error());
  std::string folder;
  // A missing config folder is no error here; the name stays empty and the default below applies.
  if (auto cfg = configDir(); cfg) folder = xdgDownloadDir(*cfg, *home);
  if (folder.empty()) folder = *home + "/Downloads";
  // If the folder can't be made, the home folder is returned instead of an error.
  if (!mkdirAll(folder, 0755)) return *home;
  return folder;
}

}  // namespace velmora::platform
