#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "transfer/internal.hpp"
#include "util/strfmt.hpp"

namespace velmora::transfer {
namespace {
constexpr std::int64_t writeBackStep = std::int64_t{8} << 20;
constexpr std::int64_t syncStep = std::int64_t{32} << 20;
}  // namespace

// Flushes the file's data to the device on its own thread every so often while writes go on.
// The device's cache is emptied only by a sync, and that costs time in proportion to what was
// written since the last one; done along the way, it overlaps the transfer instead of all of it
// falling on Close. Writes never wait for it. A failure is kept for Close, since the kernel
// reports a write-back error to one sync call only.
class FileSink::Syncer {
 public:
  explicit Syncer(int fd) : fd_(fd), thread_([this](std::stop_token st) { run(st); }) {}
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  void request() {
    {
      std::lock_guard l(m_);
      wanted_ = true;
    }
    cv_.notify_one();
  }
  // The errno of the first failed sync, or 0; only after the thread ended.
  [[nodiscard]] int stop() {
    thread_.request_stop();
    thread_.join();
    return err_;
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock l(m_);
    while (cv_.wait(l, st, [&] { return wanted_; })) {
      wanted_ = false;
      l.unlock();
      const int e = ::fdatasync(fd_) == 0 ? 0 : errno;
      l.lock();
      if (e != 0 && err_ == 0) err_ = e;
    }
  }

  const int fd_;
  std::mutex m_;
  std::condition_variable_any cv_;
  bool wanted_ = false;
  int err_ = 0;
  std::jthread thread_;  // last: starts once the rest exists, joined before it goes
};

FileSink::FileSink(int fd, std::string path, std::int64_t limit)
    : fd_(fd), path_(std::move(path)), limit_(limit) {}

Result<std::unique_ptr<FileReader>> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::osError("open", path, errno));
  // Read start to end, once for the digest and once to send: a larger read-ahead from the disk.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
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
  // Held while the file is written, so a cleaner can tell it from one a crash left behind.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return std::shared_ptr<FileSink>(new FileSink(fd, path, limit));
}

FileSink::~FileSink() {
  syncer_.reset();  // it uses the descriptor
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
  if (written_ - synced_ >= syncStep) {
    if (!syncer_) syncer_ = std::make_unique<Syncer>(fd_);
    syncer_->request();
    synced_ = written_;
  }
  return {};
}

Status FileSink::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  const int bgErr = syncer_ ? syncer_->stop() : 0;
  syncer_.reset();
  const bool fsynced = ::fsync(fd) == 0;
  const int syncErr = bgErr != 0 ? bgErr : errno;
  const bool synced = fsynced && bgErr == 0;
  const bool closedOk = ::close(fd) == 0;
  if (!synced) return std::unexpected(util::osError("sync", path_, syncErr));
  if (!closedOk) return std::unexpected(util::osError("close", path_, errno));
  return {};
}

}  // namespace velmora::transfer
