#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transfer/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transfer {
namespace {
constexpr std::int64_t writeBackStep = std::int64_t{8} << 20;
}  // namespace

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::osError("open", path, errno));
  return std::unique_ptr<FileReader>(new FileReader(fd, path));
}

FileReader::~FileReader() {
  (void)Close();
}

Result<std::size_t> FileReader::Read(std::span<std::uint8_t> buf) {
  if (fd_ < 0) return std::unexpected(util::osError("read", path_, EBADF));
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(util::osError("read", path_, errno));
  }
}

Status FileReader::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return std::unexpected(util::osError("close", path_, errno));
  return {};
}

Status FileReader::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return std::unexpected(util::osError("seek", path_, errno));
  return {};
}

Result<std::int64_t> FileReader::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(util::osError("stat", path_, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::shared_ptr<FileSink>> FileSink::Create(const std::string& path, std::int64_t limit) {
  // Exclusive: a received file never replaces one that is already there.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(util::osError("open", path, errno));
  return std::shared_ptr<FileSink>(new FileSink(fd, path, limit));
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
  if (!keep_) ::unlink(path_.c_str());
}

Status FileSink::Write(ByteView b) {
  if (fd_ < 0) return std::unexpected(util::osError("write", path_, EBADF));
  if (static_cast<std::int64_t>(b.size()) > limit_ - written_)
    return std::unexpected(Error(util::sprintf("write %s: more than the %lld bytes allowed",
                                               path_.c_str(), static_cast<long long>(limit_))));
  std::size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::osError("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += static_cast<std::int64_t>(b.size());
  // Start writing back what has piled up, so the device works while the rest arrives and Close's
  // fsync has little left to do. Only a hint: a failure here shows again at the fsync.
  if (written_ - flushed_ >= writeBackStep) {
    (void)::sync_file_range(fd_, flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  return {};
}

Status FileSink::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  const bool synced = ::fsync(fd) == 0;
  const int syncErr = errno;
  const bool closedOk = ::close(fd) == 0;
  if (!synced) return std::unexpected(util::osError("sync", path_, syncErr));
  if (!closedOk) return std::unexpected(util::osError("close", path_, errno));
  return {};
}

}  // namespace velmora::transfer
