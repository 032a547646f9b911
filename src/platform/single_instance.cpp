/*
 * Lets one process per identifier run in a private folder and passes the arguments of later
 * launches to it. `acquire` tries a file lock: the winner binds a Unix socket and starts the
 * `serve` thread, while a loser goes through `handOver`, which sends length-prefixed JSON and
 * waits for a one-byte receipt. `serve` checks the peer's user, decodes the arguments,
 * acknowledges them and runs the callback on its own thread. `stop` must wake and join that thread
 * before the descriptors it polls are closed, and the lock is given up last.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace velmora::platform {
namespace {

// Counts the JSON body alone, without the 4-byte length; the sender checks it before connecting,
// the receiver before allocating.
constexpr std::size_t MaxMessage = 64 * 1024;
// Used twice: as the limit of a single blocking socket call and as the total time `handOver` keeps
// trying to connect.
constexpr int IoTimeoutSeconds = 5;

// Reads errno, so it belongs directly after the failed system call.
util::Error sysErr(const std::string& what) {
  return util::Error("single instance: " + what + ": " + std::strerror(errno));
}

// A folder that only this user can enter: not a symbolic link, owned by us, no group or other
// permission bits. Anything else could let another user plant or read our socket.
std::expected<void, util::Error> checkPrivateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sysErr(dir));
  // lstat does not follow links, so a link to a private folder fails S_ISDIR. The mask 077 keeps
  // the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(
        util::Error("single instance: " + dir + " is not a private folder of this user"));
  return {};
}

bool writeAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE could end the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // Zero means the peer closed before all `n` bytes came; an expired timeout arrives as -1. Both
    // fail, and the bytes read so far are of no use to the caller.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Keeps a silent peer from blocking `readAll` or `writeAll` for good. The limit applies to each
// call, not to the whole exchange.
void setTimeouts(int fd) {
  timeval tv{IoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<sockaddr_un, util::Error> addressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `>=` leaves room for the terminating null that the memcpy below copies too: with the 108 bytes
  // Linux gives sun_path, 107 characters is the longest path.
  if (path.size() >= sizeof addr.sun_path)
    return std::unexpected(util::Error("single instance: socket path too long: " + path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The second launch: give the arguments to the running process and wait for its receipt.
std::expected<void, util::Error> handOver(const std::string& sockPath,
                                          const std::vector<std::string>& args) {
  auto addr = addressOf(sockPath);
  if (!addr) return std::unexpected(addr.error());
  // Arguments need not be valid UTF-8; the replace handler substitutes such bytes where dump would
  // otherwise throw.
  const std::string body =
      nlohmann::json(args).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (body.size() > MaxMessage)
    return std::unexpected(util::Error("single instance: arguments too long"));
  // The first process may hold the lock without listening yet; give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(IoTimeoutSeconds);
  // Only a failed connect is retried, every 50 ms with a new socket. Once connected, a failed
  // exchange is final.
  for (;;) {
    struct stat st {};
    // A failing lstat is no error here: the socket may not exist yet, and connect then fails and
    // leads to another round.
    if (::lstat(sockPath.c_str(), &st) == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()))
      return std::unexpected(util::Error("single instance: " + sockPath + " is not our socket"));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sysErr("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      setTimeouts(fd);
      const std::uint32_t n = static_cast<std::uint32_t>(body.size());
      // Big-endian length, as `serve` reads it: 300 is sent as 0, 0, 1, 44.
      const unsigned char len[4] = {
          static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
      char ack = 0;
      // The receipt is sent before the callback runs, so success means that the arguments were
      // accepted, not that they were acted on.
      const bool ok = writeAll(fd, len, 4) && writeAll(fd, body.data(), body.size()) &&
                      readAll(fd, &ack, 1) && ack == 'k';
      ::close(fd);
      if (!ok)
        return std::unexpected(util::Error("single instance: the running process did not answer"));
      return {};
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(sysErr("connect to the running process"));
    ::usleep(50 * 1000);
  }
}

}  // namespace

std::expected<std::string, util::Error> runtimeDir() {
  // A relative or unset value falls through to /tmp, but an absolute one that fails the check is
  // an error, not a reason to fall back.
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v != nullptr && v[0] == '/') {
    if (auto ok = checkPrivateDir(v); !ok) return std::unexpected(ok.error());
    return std::string(v);
  }
  const std::string dir = "/tmp/velmora-" + std::to_string(::getuid());
  // The folder usually exists from an earlier launch, so EEXIST passes; the check that follows
  // decides whether it is really ours.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sysErr(dir));
  if (auto ok = checkPrivateDir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<std::unique_ptr<SingleInstance>, util::Error> SingleInstance::acquire(
    std::string_view id, const std::vector<std::string>& args, Callback onSecond, std::string dir) {
  // The identifier becomes a file name: with no slash and no leading dot it cannot point outside
  // `dir`.
  if (id.empty() ||
      id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                           "0123456789._-") != std::string_view::npos ||
      id[0] == '.')
    return std::unexpected(util::Error("single instance: invalid identifier"));
  if (dir.empty()) {
    auto rd = runtimeDir();
    if (!rd) return std::unexpected(rd.error());
    dir = *rd;
  } else if (auto ok = checkPrivateDir(dir); !ok) {
    return std::unexpected(ok.error());
  }

  // From here `si` owns each descriptor, so an early error return closes what was opened through
  // the destructor.
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->sockPath_ = dir + "/" + std::string(id) + ".sock";
  const std::string lockPath = dir + "/" + std::string(id) + ".lock";
  si->lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (si->lockFd_ < 0) return std::unexpected(sysErr(lockPath));
  // The kernel drops a flock when its holder ends, even after a crash, so the lock file can stay
  // on disk without blocking the next start.
  if (::flock(si->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(sysErr("lock " + lockPath));
    si->role_ = Role::HandedOver;
    if (auto r = handOver(si->sockPath_, args); !r) return std::unexpected(r.error());
    return si;
  }

  si->role_ = Role::Primary;
  si->onSecond_ = std::move(onSecond);
  auto addr = addressOf(si->sockPath_);
  if (!addr) return std::unexpected(addr.error());
  // We hold the lock, so a socket file left here belongs to a process that has ended.
  ::unlink(si->sockPath_.c_str());
  si->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (si->listenFd_ < 0) return std::unexpected(sysErr("socket"));
  if (::bind(si->listenFd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(sysErr("bind " + si->sockPath_));
  ::chmod(si->sockPath_.c_str(), 0600);
  if (::listen(si->listenFd_, 8) != 0) return std::unexpected(sysErr("listen"));
  if (::pipe2(si->wakeFd_, O_CLOEXEC) != 0) return std::unexpected(sysErr("pipe"));
  // Started last, because `serve` reads the callback, the socket and the pipe without a lock. The
  // raw pointer stays valid since the destructor joins the thread.
  si->thread_ = std::thread([p = si.get()] { p->serve(); });
  return si;
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so a stop wins over connections still waiting.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user's processes may hand us arguments.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    setTimeouts(fd);
    unsigned char hdr[4];
    std::vector<std::string> args;
    bool ok = readAll(fd, hdr, 4);
    if (ok) {
      const std::uint32_t n = (std::uint32_t{hdr[0]} << 24) | (std::uint32_t{hdr[1]} << 16) |
                              (std::uint32_t{hdr[2]} << 8) | std::uint32_t{hdr[3]};
      // An oversized length allocates nothing; the next line then rejects it.
      std::string body(n <= MaxMessage ? n : 0, '\0');
      ok = n <= MaxMessage && readAll(fd, body.data(), body.size());
      if (ok) {
        // With exceptions off, malformed JSON gives a discarded value, which is not an array and
        // so is refused without a receipt.
        auto j = nlohmann::json::parse(body, nullptr, false);
        ok = j.is_array();
        if (ok)
          for (const auto& a : j) {
            if (!a.is_string()) {
              ok = false;
              break;
            }
            args.push_back(a.get<std::string>());
          }
      }
    }
    if (ok) ok = writeAll(fd, "k", 1);
    ::close(fd);
    // Runs on the serving thread: the next launch waits until it returns, and it must not call
    // `stop`, which would join its own thread.
    if (ok && onSecond_) onSecond_(std::move(args));
  }
}

// Can be called again: closed descriptors become -1 and a joined thread is no longer joinable.
void SingleInstance::stop() {
  if (wakeFd_[1] >= 0) {
    const char c = 0;
    (void)!::write(wakeFd_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    ::unlink(sockPath_.c_str());
  }
  for (int& fd : wakeFd_)
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
}

SingleInstance::~SingleInstance() {
  // The socket file is removed while the lock is still held; releasing the lock first could let
  // `stop` delete the socket of a new primary.
  stop();
  if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace velmora::platform
