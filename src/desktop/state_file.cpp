#include "desktop/state_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "desktop/session/errorlog.hpp"
#include "util/atomic_file.hpp"
#include "vaultcopy/vaultcopy.hpp"

namespace velmora::desktop {

namespace {

// One mutex per path, kept for the process's life: the set of state files is small and fixed.
std::mutex& pathMutex(const std::string& path) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lk(tableMu);
  auto& m = table[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

std::expected<void, util::Error> writeFileAtomic(const std::string& path, util::ByteView data) {
  std::expected<void, util::Error> r;
  {
    std::lock_guard lk(pathMutex(path));
    r = util::writeFileAtomic(path, data, 0600);
  }
  if (!r) {
    if (auto cause = r.error().cause()) LogError("sync", *cause);
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, util::Error> backupRemove(const std::string& path, std::string_view stamp) {
  // Two set-asides within one second must not replace the first one's file.
  auto aside = vaultcopy::setAside(path, stamp);
  if (!aside) return std::unexpected(aside.error());
  return {};
}

}  // namespace velmora::desktop
