#include "vaultlock/vaultlock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "util/clock.hpp"
#include "util/json.hpp"
#include "util/strfmt.hpp"
#include "vaultlock/lock_path.hpp"

namespace velmora::vaultlock {
namespace {

// The locked byte lies beyond the holder text, so others can read who holds the lock.
constexpr off_t lockOffset = 4096;

struct held {
  int f;
  long refs;
};

// Function-local so that acquisitions from static initialisers find them ready.
std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::map<std::string, held>& byID() {
  static std::map<std::string, held> m;
  return m;
}

util::Error wrapped(const util::Error& cause) {
  return util::Error::wrap("vaultlock", cause);
}

util::Error osError(const char* op, const std::string& path, int err) {
  return wrapped(util::Error(util::sprintf("%s %s: %s", op, path.c_str(), std::strerror(err))));
}

int setLock(int fd, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = lockOffset;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl);
}

// A holder text that cannot be written leaves the lock valid; only the byte lock counts.
void writeHolder(int fd) {
  (void)!::ftruncate(fd, 0);
  util::Json h;
  h["pid"] = static_cast<long long>(::getpid());
  h["since"] = util::formatRFC3339(util::SystemClock::instance().now().utc());
  auto text = util::jsonMarshal(h);
  if (!text) return;
  *text += '\n';
  (void)!::pwrite(fd, text->data(), text->size(), 0);
}

// The holder's process id, or 0 when the text is missing or not a holder record.
long long readPID(int fd) {
  char buf[lockOffset];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  std::string_view text(buf, static_cast<std::size_t>(n));
  text = text.substr(0, text.find('\n'));
  auto j = util::jsonParse(text);
  if (!j || !j->is_object()) return 0;
  auto pid = j->find("pid");
  if (pid == j->end() || !(pid->is_number_integer())) return 0;
  if (auto since = j->find("since"); since != j->end() && !since->is_string() && !since->is_null())
    return 0;
  return pid->get<long long>();
}

util::Error busy(long long pid) {
  if (pid <= 0) return ErrBusy;
  return util::Error::wrapText(util::sprintf("%s (pid %lld)", ErrBusy.text().c_str(), pid),
                               ErrBusy);
}

}  // namespace

std::expected<Lock, util::Error> Acquire(const std::string& vaultPath) {
  if (vaultPath.empty()) return std::unexpected(util::Error("vaultlock: empty vault path"));
  auto path = detail::lockPath(vaultPath);
  if (!path) return std::unexpected(wrapped(path.error()));
  const std::string key = path->string();

  std::lock_guard lk(mu());
  if (auto it = byID().find(key); it != byID().end()) {
    ++it->second.refs;
    return Lock(key);
  }
  // Never through a link, and only a regular file of ours that has no other name: the holder
  // text truncates the file, which must never be someone's vault or any other file.
  const int fd = ::open(key.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(osError("open", key, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
      st.st_nlink != 1) {
    ::close(fd);
    return std::unexpected(wrapped(util::Error(
        util::sprintf("lock file %s is not a private file of this user", key.c_str()))));
  }
  if (setLock(fd, F_WRLCK) != 0) {
    const int err = errno;
    if (err == EAGAIN || err == EACCES) {
      const long long pid = readPID(fd);
      ::close(fd);
      return std::unexpected(busy(pid));
    }
    ::close(fd);
    return std::unexpected(osError("lock", key, err));
  }
  writeHolder(fd);
  byID().emplace(key, held{fd, 1});
  return Lock(key);
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    Release();
    key_ = std::move(o.key_);
    live_ = o.live_;
    o.live_ = false;
  }
  return *this;
}

void Lock::Release() noexcept {
  if (!live_) return;
  live_ = false;
  std::lock_guard lk(mu());
  auto it = byID().find(key_);
  if (it == byID().end()) return;
  if (--it->second.refs > 0) return;
  const int fd = it->second.f;
  byID().erase(it);
  (void)setLock(fd, F_UNLCK);
  ::close(fd);
}

}  // namespace velmora::vaultlock
