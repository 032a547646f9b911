/*
 * Makes each level of a path in turn, outermost first, then checks that the full path is a
 * directory.
 */
#include "util/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace velmora::util {

std::expected<void, Error> makePrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(osError("mkdir", cur.string(), errno));
  }
  // mkdir also reports EEXIST for a plain file, which this check turns away.
  struct stat st {};
  if (!dir.empty() && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return std::unexpected(osError("mkdir", dir.string(), ENOTDIR));
  return {};
}

}  // namespace velmora::util
