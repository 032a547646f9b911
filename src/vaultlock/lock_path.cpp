#include "vaultlock/lock_path.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "util/strfmt.hpp"

namespace velmora::vaultlock::detail {
namespace fs = std::filesystem;

namespace {

// Go's filepath.Clean on an absolute path: lexical normal form without a trailing separator.
fs::path clean(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// The user cache directory, or empty when none can be determined. XDG asks to ignore a relative
// $XDG_CACHE_HOME.
fs::path userCacheDir() {
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x != nullptr && x[0] == '/') return x;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
    return fs::path(home) / ".cache";
  return {};
}

// mkdir -p with mode 0700 for every directory it creates.
std::expected<void, util::Error> makeDirs(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return std::unexpected(
        util::Error(util::sprintf("mkdir %s: %s", at.c_str(), std::strerror(errno))));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(util::Error(util::sprintf("mkdir %s: not a directory", dir.c_str())));
  return {};
}

// A folder that is ours alone: a real folder (not a link), owned by this user, that no one else
// may enter. Another user who can write there could plant a link or a file under the lock's name.
bool privateFolder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

fs::path canonicalPath(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  abs = ec ? fs::path(path) : clean(abs);
  fs::path resolved = fs::canonical(abs, ec);
  if (ec) {
    // The vault file may not exist yet: resolve its directory and keep the name.
    std::error_code dirEc;
    fs::path dir = fs::canonical(abs.parent_path(), dirEc);
    resolved = dirEc ? abs : dir / abs.filename();
  }
  return clean(resolved);
}

std::expected<fs::path, util::Error> lockPath(const std::string& vaultPath) {
  const fs::path canonical = canonicalPath(vaultPath);
  const std::string text = canonical.string();
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1)
    return std::unexpected(util::Error("sha256: digest failed"));
  const std::string name = util::hexOf(util::ByteView(digest).first(16)) + ".lock";

  const fs::path beside = canonical.parent_path() / name;
  const fs::path cache = userCacheDir();
  if (cache.empty()) return beside;
  const fs::path dir = cache / "velmora" / "locks";
  if (auto made = makeDirs(dir); !made) return std::unexpected(made.error());
  // A lock folder that is not privately ours is not used: the vault's own folder is.
  if (!privateFolder(dir)) return beside;
  return dir / name;
}

}  // namespace velmora::vaultlock::detail
