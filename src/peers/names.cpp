// Turning a peer's claimed file name into a file in the Downloads folder.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "peers/peers.hpp"
#include "util/detail/utf8.hpp"
#include "util/strfmt.hpp"

namespace velmora::peers {
namespace {

constexpr std::size_t maxStoredName = 255;

// The longest prefix of s of at most n bytes that ends on a character boundary (s is valid UTF-8).
std::string_view cutUTF8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void splitExt(const std::string& base, std::string& stem, std::string& ext) {
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) {
    stem = base;
    ext.clear();
  } else {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
}

std::string candidate(const std::string& base, int i) {
  if (i == 0) return base;
  std::string stem, ext;
  splitExt(base, stem, ext);
  return util::sprintf("%s (%d)%s", stem.c_str(), i, ext.c_str());
}

// Marks and overrides that reorder how a name is shown: "invoice\u202Efdp.exe" reads as a PDF.
bool isBidiControl(std::uint32_t r) {
  return (r >= 0x202a && r <= 0x202e) || (r >= 0x2066 && r <= 0x2069) || r == 0x200e ||
         r == 0x200f || r == 0x061c;
}

}  // namespace

Result<std::string> SanitiseName(std::string_view claimed) {
  if (const auto cut = claimed.find_last_of("/\\"); cut != std::string_view::npos)
    claimed = claimed.substr(cut + 1);
  std::string clean;
  clean.reserve(claimed.size());
  for (std::size_t i = 0; i < claimed.size();) {
    const auto [r, n] = util::detail::decodeRune(claimed, i);
    if (n == 0) {
      clean.push_back('_');
      ++i;
      continue;
    }
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0) || isBidiControl(r))
      clean.push_back('_');
    else
      clean.append(claimed.substr(i, n));
    i += n;
  }
  if (clean.size() > maxStoredName) {
    std::string stem, ext;
    splitExt(clean, stem, ext);
    // An extension longer than the limit itself is not worth keeping whole.
    if (ext.size() >= maxStoredName / 2) ext = std::string(cutUTF8(ext, maxStoredName / 2));
    clean = std::string(cutUTF8(stem, maxStoredName - ext.size())) + ext;
  }
  if (clean.empty() || clean == "." || clean == "..")
    return std::unexpected(Error("invalid file name"));
  return clean;
}

std::string UniquePath(const std::string& dir, const std::string& name) {
  const std::string base = std::filesystem::path(name).filename().string();
  for (int i = 0; i < maxFreeNameTries; ++i) {
    const std::string p = (std::filesystem::path(dir) / candidate(base, i)).string();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      // Anything else (a name the file system refuses, a folder we cannot search) will not
      // change with the next number.
      return "";
    }
  }
  return "";
}

Result<std::string> StoreUnique(const std::string& from, const std::string& dir,
                                const std::string& name) {
  int lastErr = EEXIST;
  for (int i = 0; i < maxFreeNameTries; ++i) {
    const std::string p = (std::filesystem::path(dir) / candidate(name, i)).string();
    // Never replaces: a file made under this name since we looked stays as it is.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, p.c_str(), RENAME_NOREPLACE) == 0) return p;
    lastErr = errno;
    if (lastErr == EEXIST) continue;
    if (lastErr == EINVAL || lastErr == ENOSYS) {
      // File systems without the flag: a hard link fails on an existing name just the same.
      if (::link(from.c_str(), p.c_str()) == 0) {
        ::unlink(from.c_str());
        return p;
      }
      lastErr = errno;
      if (lastErr == EEXIST) continue;
    }
    return std::unexpected(util::osError("rename", from, lastErr));
  }
  return std::unexpected(util::osError("rename", from, lastErr));
}

int RemoveStaleParts(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  int removed = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(partPrefix) || !name.ends_with(partSuffix)) continue;
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A receive still writing holds the file's lock; one whose process died holds nothing.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(entry.path().c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace velmora::peers
