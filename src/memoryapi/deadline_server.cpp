#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "memoryapi/detail/deadline_server.hpp"

namespace velmora::memoryapi::detail {

namespace {

using Clock = std::chrono::steady_clock;

// Beyond this many open connections the accept loop waits; the rest queue in the backlog.
constexpr int kMaxConnections = 64;
// How long and how much of a refused body is read and dropped before the close.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr std::size_t kDrainBytes = 4 << 20;

int msUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits until `fd` has `events`, `wake` (when given) is readable, or the deadline passes; true
// only for `fd`.
bool waitFor(int fd, short events, Clock::time_point deadline, int wake = -1) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, wake >= 0 ? 2 : 1, msUntil(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake >= 0 && (p[1].revents & POLLIN) != 0) return false;
    return p[0].revents != 0;
  }
}

// One thread per connection, as many as kMaxConnections at once; `shutdown` joins them all.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return live_ < kMaxConnections; });
    reapLocked();
    ++live_;
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      std::lock_guard g(mu_);
      --live_;
      ended_.push_back(std::this_thread::get_id());
      room_.notify_all();
    });
  }

  void shutdown() override {
    std::list<std::thread> all;
    {
      std::lock_guard lk(mu_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
    std::lock_guard lk(mu_);
    ended_.clear();
  }

 private:
  // Joins the threads that have finished, so a long-lived server does not collect them.
  void reapLocked() {
    for (auto id : ended_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        it->join();  // it has returned from its function; only its exit remains
        threads_.erase(it);
      }
    }
    ended_.clear();
  }

  std::mutex mu_;
  std::condition_variable room_;
  int live_ = 0;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> ended_;
};

// The connection a handler runs on (handlers run on their connection's thread).
thread_local bool* tlsCloseAfter = nullptr;
class DeadlineStream;
thread_local const DeadlineStream* tlsStream = nullptr;

constexpr std::size_t kMaxHeaderLine = 8192;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// A socket stream under the request's deadlines. Bytes are read ahead into a buffer; the header
// is over once an empty line has been handed out.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, const Timeouts& t) : fd_(fd), t_(t) {}

  ~DeadlineStream() override {
    util::wipe(line_);
    util::wipe(auth_);
    util::wipe(buf_, sizeof buf_);
  }

  // A new request starts now.
  void begin() {
    start_ = Clock::now();
    headerDone_ = false;
    lineEmpty_ = false;
    util::wipe(line_);
    line_.clear();
    util::wipe(auth_);
    auth_.clear();
    haveAuth_ = false;
  }
  // The first Authorization header of the request as sent, trailing white space included.
  std::optional<std::string> authorization() const {
    if (!haveAuth_) return std::nullopt;
    return auth_;
  }
  bool buffered() const { return off_ < len_; }

  bool is_readable() const override { return buffered() || waitFor(fd_, POLLIN, readDeadline()); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, writeDeadline()); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (!buffered()) {
      if (!waitFor(fd_, POLLIN, readDeadline())) return -1;
      const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t k = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, k);
    off_ += k;
    if (!headerDone_) noteHeaderBytes(ptr, k);
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    for (;;) {
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!waitFor(fd_, POLLOUT, writeDeadline())) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  Clock::time_point readDeadline() const {
    return start_ + (headerDone_ ? t_.read : std::min(t_.readHeader, t_.read));
  }
  Clock::time_point writeDeadline() const { return (headerDone_ ? headerEnd_ : start_) + t_.write; }

  void noteHeaderBytes(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n && !headerDone_; ++i) {
      if (p[i] == '\n') {
        if (lineEmpty_) {
          headerDone_ = true;
          headerEnd_ = Clock::now();
        }
        lineEmpty_ = true;
        noteLine();
      } else {
        if (p[i] != '\r') lineEmpty_ = false;
        if (line_.size() < kMaxHeaderLine) line_.push_back(p[i]);
      }
    }
  }

  // httplib trims header values; the guard must see a token's trailing white space.
  void noteLine() {
    constexpr std::string_view name = "authorization:";
    if (!haveAuth_ && startsWithFold(line_, name)) {
      std::string_view v(line_);
      v.remove_prefix(name.size());
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (v.ends_with('\r')) v.remove_suffix(1);
      auth_.assign(v);
      haveAuth_ = true;
    }
    util::wipe(line_);
    line_.clear();
  }

  template <class Fn>
  void address(Fn fn, std::string& ip, int& port) const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char text[INET_ADDRSTRLEN] = {};
    if (fn(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_family == AF_INET &&
        ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text) != nullptr) {
      ip = text;
      port = ntohs(sa.sin_port);
    }
  }

  int fd_;
  const Timeouts& t_;
  Clock::time_point start_ = Clock::now();
  Clock::time_point headerEnd_ = start_;
  bool headerDone_ = false;
  bool lineEmpty_ = false;
  std::string line_;
  std::string auth_;
  bool haveAuth_ = false;
  char buf_[4096];
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace

DeadlineServer::DeadlineServer(Timeouts t) : t_(t) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  new_task_queue = [] { return new ConnectionThreads; };
  // Bodies are read by the handlers, which stop at the limit themselves; this bounds the ones
  // httplib reads on its own (a body sent with GET).
  set_payload_max_length(MaxBodyBytes);
  // Only what the Keep-Alive answer header announces; the idle wait itself is ours.
  set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(t_.idle).count()));
}

DeadlineServer::~DeadlineServer() {
  beginShutdown();
  if (wake_ >= 0) ::close(wake_);
}

std::expected<int, util::Error> DeadlineServer::bindLoopback(int port) {
  auto fail = [port](const char* op, int err) {
    return std::unexpected(util::Error("listen tcp 127.0.0.1:" + std::to_string(port) + ": " +
                                       util::osError(op, "", err).text()));
  };
  if (wake_ < 0) return fail("eventfd", errno);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return fail("getsockname", err);
  }
  // httplib's accept loop takes the listener from here.
  svr_sock_ = fd;
  return ntohs(sa.sin_port);
}

void DeadlineServer::beginShutdown() {
  if (stopping_.exchange(true)) return;
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  // httplib's stop() does this only once its loop runs; the loop ends on the closed socket
  // whenever it starts.
  const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
  }
}

void DeadlineServer::cutAll() {
  std::lock_guard lk(mu_);
  for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
}

std::optional<std::string> DeadlineServer::rawAuthorization() {
  if (tlsStream == nullptr) return std::nullopt;
  return tlsStream->authorization();
}

void DeadlineServer::closeAfterAnswer() {
  if (tlsCloseAfter != nullptr) *tlsCloseAfter = true;
}

bool DeadlineServer::track(int fd) {
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  live_.insert(fd);
  return true;
}

void DeadlineServer::untrack(int fd) {
  std::lock_guard lk(mu_);
  live_.erase(fd);
}

bool DeadlineServer::process_and_close_socket(socket_t sock) {
  bool closeAfter = false;
  bool ok = false;
  if (track(sock)) {
    tlsCloseAfter = &closeAfter;
    DeadlineStream strm(sock, t_);
    tlsStream = &strm;
    for (bool first = true;; first = false) {
      if (!first && !strm.buffered() && !waitFor(sock, POLLIN, Clock::now() + t_.idle, wake_))
        break;
      strm.begin();
      bool closed = false;
      ok = process_request(strm, stopping_, closed, {});
      if (!ok || closed || closeAfter || stopping_) break;
    }
    tlsCloseAfter = nullptr;
    tlsStream = nullptr;
    if (closeAfter && !stopping_) {
      ::shutdown(sock, SHUT_WR);
      drain(sock);
    }
    untrack(sock);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

void DeadlineServer::drain(int fd) const {
  const auto until = Clock::now() + kDrainTime;
  char buf[8192];
  std::size_t total = 0;
  while (total < kDrainBytes && waitFor(fd, POLLIN, until, wake_)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace velmora::memoryapi::detail
