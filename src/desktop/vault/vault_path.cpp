/*
 * Works out the vault file's path from the environment and, as a separate step, builds and checks
 * the folder that holds it. Choosing a path creates nothing, so the folder may be absent until
 * ensureVaultDir is given that path.
 */
#include "desktop/vault/vault_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"

namespace velmora::desktop {

std::string vaultPath() {
  std::string base;
  if (auto cfg = platform::configDir(); cfg) base = *cfg;
  if (base.empty()) {
    // TMPDIR counts only when absolute; unset, empty or relative values give /tmp.
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  }
  return base + "/tessary/vault.bin";
}

std::expected<void, util::Error> ensureVaultDir(const std::string& vaultFile) {
  const auto slash = vaultFile.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return std::unexpected(util::Error("vault directory: invalid path " + vaultFile));
  const std::string dir = vaultFile.substr(0, slash);
  // Starting at 1 skips the leading slash: "/a/b" makes "/a" at i=2, then "/a/b" at i=4. EEXIST
  // also covers a plain file or link, so the last component is checked below.
  for (std::size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    if (::mkdir(dir.substr(0, i).c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(
          util::Error("mkdir " + dir.substr(0, i) + ": " + std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(util::Error("stat " + dir + ": " + std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(
        util::Error("vault directory " + dir + " is not a private folder of this user"));
  // Our own folder that others may enter or change is made private again rather than refused.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(
        util::Error("vault directory " + dir + " is not a private folder of this user"));
  return {};
}

}  // namespace velmora::desktop
