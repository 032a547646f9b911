// The snapshot file: written under a temporary name beside it and renamed over it, so a reader
// sees the old file or the new one, never a mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "threatfeed/detail/store.hpp"
#include "threatfeed/threatfeed.hpp"

namespace velmora::threatfeed {
namespace detail {

// Encodes first, then writes, syncs, closes and renames in that order; each step runs only if the
// one before succeeded, so any failure up to the rename leaves `path` as it was. `write` stands in
// for the system call and must keep its contract: a count, or -1 with errno set.
std::expected<void, Error> saveWith(const std::filesystem::path& path, const Base& b,
                                    const util::detail::WriteFn& write) {
  auto bytes = b.Encode();
  if (!bytes) return std::unexpected(bytes.error());

  // The temporary file shares the target's folder because rename cannot cross file systems; a bare
  // "a.bin" has no parent and gives ".".
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
  std::string tmpl = (dir / ".threatbase-XXXXXX").string();
  // Replaces the X's inside `tmpl`, so the cleanup and later errors see the real name.
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return std::unexpected(util::osError("open", tmpl, errno));
  // Whatever happens below, the temporary file does not outlive this call.
  struct Cleanup {
    const std::string& name;
    bool renamed = false;
    ~Cleanup() {
      if (!renamed) ::unlink(name.c_str());
    }
  } cleanup{tmpl};

  const auto failAndClose = [&](std::string_view op) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(util::osError(op, tmpl, err));
  };
  // A write may be short: of 100 bytes, 60 taken leaves `done` at 60 and the next call offers the
  // last 40.
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t n = write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero count sets no errno, and retrying it could loop forever.
      if (n == 0) errno = EIO;
      return failAndClose("write");
    }
    done += static_cast<std::size_t>(n);
  }
  // Must precede the rename, or a crash could leave the new name on incomplete data.
  if (::fsync(fd) != 0) return failAndClose("sync");
  if (::close(fd) != 0) return std::unexpected(util::osError("close", tmpl, errno));

  if (::rename(tmpl.c_str(), path.c_str()) != 0)
    return std::unexpected(util::osError("rename", tmpl + " " + path.string(), errno));
  cleanup.renamed = true;
  // The rename itself reaches the disk with the folder.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace detail

std::expected<void, Error> Save(const std::filesystem::path& path, const Base& b) {
  return detail::saveWith(
      path, b, [](int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); });
}

std::expected<Base, Error> Load(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::osError("open", path.string(), errno));
  util::Bytes data;
  struct stat st {};
  // Only sizes the buffer; the loop below reads to end of file whatever fstat reports.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(util::osError("read", path.string(), err));
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  // The bytes are judged only here, so an empty file also reaches `Open`.
  return Open(data);
}

}  // namespace velmora::threatfeed
