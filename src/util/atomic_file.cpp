#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::util {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now so that a failing close is seen (it can report a delayed write error).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::expected<void, Error> writeTemp(const std::string& tmp, ByteView data, mode_t mode,
                                     const detail::WriteFn& write) {
  // No symbolic link is followed: a planted link must not redirect the secret bytes elsewhere.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return std::unexpected(osError("open", tmp, errno));
  // A stale temporary file keeps its old mode through O_CREAT; set ours.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(osError("chmod", tmp, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(osError("write", tmp, errno));
    }
    if (n == 0) return std::unexpected(osError("write", tmp, EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(osError("sync", tmp, errno));
  if (fd.close() != 0) return std::unexpected(osError("close", tmp, errno));
  return {};
}

// Makes the rename itself durable. Best effort: some file systems refuse fsync on a folder,
// and the new file is already complete and in place.
void syncFolder(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

}  // namespace

namespace detail {

std::expected<void, Error> writeFileAtomicWith(const std::filesystem::path& path, ByteView data,
                                               mode_t mode, const WriteFn& write) {
  const std::string target = path.string();
  const std::string tmp = target + ".tmp";
  const std::string base = path.filename().string();
  if (auto r = writeTemp(tmp, data, mode, write); !r) {
    ::unlink(tmp.c_str());
    return std::unexpected(Error::withCode(
        kAtomicWriteFailed, "failed to write " + base + ": " + r.error().text(), r.error()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const Error cause = osError("rename", tmp + " " + target, errno);
    ::unlink(tmp.c_str());
    return std::unexpected(Error::withCode(kAtomicRenameFailed,
                                           "failed to save " + base + ": " + cause.text(), cause));
  }
  syncFolder(path);
  return {};
}

}  // namespace detail

std::expected<void, Error> writeFileAtomic(const std::filesystem::path& path, ByteView data,
                                           mode_t mode) {
  return detail::writeFileAtomicWith(
      path, data, mode, [](int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); });
}

}  // namespace velmora::util
