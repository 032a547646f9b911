/*
 * Runs TCP and UDP traffic on non-blocking sockets while the calls look blocking to their users.
 * Reading, writing, accepting and receiving share one path: take the descriptor through Fd::Use,
 * try the system call and, if it would block, wait in pollOne for readiness, the deadline or a
 * wake-up before trying again. Conn, Listener and UdpSocket each own an Fd, whose close() marks it
 * closed, wakes the waiters and leaves the release of the descriptor to the last operation still
 * inside. A timeout or a local close is reported by wrapping a shared sentinel, so callers can
 * classify it without parsing text.
 */
#include "transport/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/strfmt.hpp"

namespace velmora::transport::net {
namespace {

// Go's syscall texts are strerror's in lower case.
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Only a lone leading capital is lowered: "Connection refused" becomes "connection refused",
  // while a text that opens with two capitals, such as an acronym, is kept.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int pollTimeoutMs(TimePoint deadline) {
  if (deadline == noDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Duration::zero()) return 0;
  // Rounding up keeps the last fraction of a millisecond from becoming a zero timeout, which would
  // make pollOne spin: 0.4 ms left gives 1. The next line caps one wait at 1,000,000 ms so the
  // value fits an int; pollOne loops, so a two-hour deadline is simply waited out in slices.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // An empty string stands for a name that can't be read, for instance when the peer has already
  // gone; callers store it as it is.
  if (r != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    return "";
  }
  return joinHostPort(host, port);
}

// Resolves "host:port" to one IPv4 or IPv6 socket address.
bool resolve(const std::string& addr, int socktype, sockaddr_storage& out, socklen_t& len) {
  std::string host;
  int port = 0;
  if (!splitHostPort(addr, host, port) || port < 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  // A null host without AI_PASSIVE resolves to the loopback address, not the wildcard. Only the
  // first result is used, so later addresses of a multi-homed name are not tried.
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints,
                  &res) != 0 ||
      res == nullptr)
    return false;
  std::memcpy(&out, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

// Errors that concern one pending connection or a passing shortage of descriptors or memory. The
// listening socket itself still works after them, so accept() can be called again.
bool transientAccept(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

const Error& errEOF() {
  // Allocated once and not deleted, so the reference stays valid even for code that runs during
  // static destruction.
  static const Error& e = *new Error("EOF");
  return e;
}
const Error& errUnexpectedEOF() {
  static const Error& e = *new Error("unexpected EOF");
  return e;
}
const Error& errTimeout() {
  static const Error& e = *new Error("i/o timeout");
  return e;
}
const Error& errClosed() {
  static const Error& e = *new Error("use of closed network connection");
  return e;
}
bool isTimeout(const Error& e) {
  return e.is(errTimeout());
}
bool isEOF(const Error& e) {
  return e.is(errEOF()) || e.is(errUnexpectedEOF());
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  // Brackets are what separate an IPv6 host from its port: "[::1]:80" gives "::1" and 80, while
  // "::1:80" leaves a host with a bare colon and is refused as ambiguous.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos)
    return false;
  std::string p = addr.substr(colon + 1);
  // Five digits at most means the sum below can't exceed 99999, so it can't overflow before the
  // final range check. On failure host and port may already have been overwritten.
  if (p.empty() || p.size() > 5) return false;
  port = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port <= 65535;
}

// --- Fd ----------------------------------------------------------------------------------------

Fd::Fd(int fd) : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// fd_ is -1 if close() or leave() has released it, so it isn't closed twice. The wake descriptor
// lives until here because a waiter may still be polling it after close().
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

// The closed check and the count change under one lock. A concurrent close() therefore either sees
// this operation counted and keeps the descriptor open, or has already set closed_ and this
// returns -1.
int Fd::enter() {
  std::lock_guard l(m_);
  if (closed_ || fd_ < 0) return -1;
  ++inFlight_;
  return fd_;
}

void Fd::leave() {
  std::lock_guard l(m_);
  // With two operations inside when close() runs, the first leave() drops the count to 1 and the
  // second to 0, and the second one releases the descriptor.
  if (--inFlight_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool Fd::close() {
  std::lock_guard l(m_);
  if (closed_) return false;
  // Set before the wake-up is written, so a thread that wakes and asks closed() gets true.
  closed_ = true;
  if (fd_ < 0) return true;
  // A blocked poll sees the wake-up; shutdown also tells the peer at once.
  std::uint64_t one = 1;
  // Nothing reads the eventfd back, so it stays readable and wakes each current waiter as well as
  // one that starts polling later.
  [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
  ::shutdown(fd_, SHUT_RDWR);
  if (inFlight_ == 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return true;
}

Wait pollOne(int fd, short events, int wakeFd, TimePoint deadline) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int timeout = pollTimeoutMs(deadline);
    int r = ::poll(p, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    // Checked before readiness because shutdown can make the socket itself readable at the same
    // moment; a local close must win over what would look like data or EOF.
    if (p[1].revents != 0) return Wait::Woken;
    if (r > 0) return Wait::Ready;
    // A zero result may only mean that one capped slice ran out, so the clock decides whether the
    // deadline has really passed.
    if (deadline != noDeadline && Clock::now() >= deadline) return Wait::Timeout;
  }
}

// --- Conn --------------------------------------------------------------------------------------

Conn::Conn(int fd, std::string local, std::string remote)
    : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}

Error Conn::opError(const char* op, int err) const {
  return Error(util::sprintf("%s tcp %s->%s: %s", op, local_.c_str(), remote_.c_str(),
                             errnoText(err).c_str()));
}

// Unlike opError, which yields plain text, this keeps the sentinel attached, so isTimeout() and
// isEOF() can still match the result.
Error Conn::opWrapped(const char* op, const Error& sentinel) const {
  return Error::wrapText(util::sprintf("%s tcp %s->%s: %s", op, local_.c_str(), remote_.c_str(),
                                       sentinel.text().c_str()),
                         sentinel);
}

Result<std::size_t> Conn::read(std::span<std::uint8_t> buf, std::optional<TimePoint> deadline) {
  auto wrapped = [&](const Error& sentinel) { return opWrapped("read", sentinel); };
  Fd::Use use(fd_);
  const int fd = use.fd();
  if (fd < 0) return std::unexpected(wrapped(errClosed()));
  // A zero-length recv would return 0 and be mistaken for the peer's EOF below.
  if (buf.empty()) return 0;
  for (;;) {
    // Loaded again on each round, so a deadline changed by another thread counts from the next
    // round; a poll already waiting keeps the one it started with. The check that follows comes
    // before recv, so an expired deadline fails even when bytes are waiting.
    const TimePoint dl = deadline ? *deadline : readDeadline();
    if (dl != noDeadline && Clock::now() >= dl) return std::unexpected(wrapped(errTimeout()));
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      // recv also returns 0 after our own shutdown; closed() tells that case from the peer ending
      // its side. EOF is returned bare, without the address text.
      if (fd_.closed()) return std::unexpected(wrapped(errClosed()));
      return std::unexpected(errEOF());
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (fd_.closed()) return std::unexpected(wrapped(errClosed()));
      return std::unexpected(opError("read", errno));
    }
    switch (pollOne(fd, POLLIN, fd_.wakeFd(), dl)) {
      case Wait::Woken:
        return std::unexpected(wrapped(errClosed()));
      case Wait::Timeout:
        return std::unexpected(wrapped(errTimeout()));
      case Wait::Ready:
        break;
    }
  }
}

// Succeeds only once the whole buffer is handed to the kernel. On an error part of it may already
// have been sent, and the count is not reported, so the call can't simply be repeated on the same
// stream.
Status Conn::write(ByteView b) {
  auto wrapped = [&](const Error& sentinel) { return opWrapped("write", sentinel); };
  Fd::Use use(fd_);
  const int fd = use.fd();
  if (fd < 0) return std::unexpected(wrapped(errClosed()));
  std::size_t done = 0;
  while (done < b.size()) {
    TimePoint dl{Duration(wdl_.load())};
    if (dl != noDeadline && Clock::now() >= dl) return std::unexpected(wrapped(errTimeout()));
    // send may take less than offered: of 10 bytes it might accept 6, and the next round offers
    // the remaining 4 from offset 6. MSG_NOSIGNAL turns a write to a broken connection into EPIPE
    // instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (fd_.closed()) return std::unexpected(wrapped(errClosed()));
      return std::unexpected(opError("write", errno));
    }
    switch (pollOne(fd, POLLOUT, fd_.wakeFd(), dl)) {
      case Wait::Woken:
        return std::unexpected(wrapped(errClosed()));
      case Wait::Timeout:
        return std::unexpected(wrapped(errTimeout()));
      case Wait::Ready:
        break;
    }
  }
  return {};
}

bool Conn::close() {
  return fd_.close();
}

std::string Conn::remoteHost() const {
  std::string host;
  int port = 0;
  if (!splitHostPort(remote_, host, port)) return "";
  return host;
}

Result<ConnPtr> dialTCP(const Context& ctx, const std::string& addr, const std::string& localHost) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(Error("dial tcp " + addr + ": " + why));
  };
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!resolve(addr, SOCK_STREAM, ss, len)) return fail("invalid address");
  // Name resolution blocks without watching the context, so a stop that came meanwhile is noticed
  // here, before a socket is opened.
  if (ctx.done()) return std::unexpected(ctx.err());
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + errnoText(errno));
  // Closes the socket on each early return below. It is shared because the stop callback holds its
  // own reference.
  auto guard = std::make_shared<Fd>(fd);
  if (!localHost.empty()) {
    sockaddr_storage from{};
    socklen_t fromLen = 0;
    // Port 0 lets the kernel pick the local port.
    if (!resolve(joinHostPort(localHost, 0), SOCK_STREAM, from, fromLen))
      return fail("invalid local address");
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), fromLen) != 0)
      return fail("bind: " + errnoText(errno));
  }
  std::stop_callback onStop(ctx.stop, [guard] { guard->close(); });
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // A non-blocking connect normally reports EINPROGRESS, and the wait below finishes it.
  if (r != 0 && errno != EINPROGRESS) return fail("connect: " + errnoText(errno));
  if (r != 0) {
    if (pollOne(fd, POLLOUT, guard->wakeFd(), ctx.deadline) != Wait::Ready)
      return std::unexpected(ctx.done() ? ctx.err() : ErrContextCanceled());
    // The socket turns writable on failure as well as on success, so SO_ERROR must be read to
    // learn which it was.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return fail("connect: " + errnoText(soerr));
  }
  if (guard->closed()) return std::unexpected(ctx.err());
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Closing the original descriptor doesn't end the connection, since the duplicate refers to the
  // same socket. The Conn thus gets a descriptor with its own Fd, independent of the guard.
  int owned = ::dup(fd);  // the guard keeps and closes the original
  if (owned < 0) return fail("dup: " + errnoText(errno));
  return std::make_shared<Conn>(owned, sockName(owned, false), sockName(owned, true));
}

// --- Listener ----------------------------------------------------------------------------------

Result<std::unique_ptr<Listener>> Listener::listen(const std::string& host, int port) {
  const std::string text = joinHostPort(host, port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!resolve(text, SOCK_STREAM, ss, len))
    return std::unexpected(Error("listen tcp " + text + ": invalid address"));
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error("listen tcp " + text + ": socket: " + errnoText(errno)));
  // Go sets SO_REUSEADDR on TCP listeners so a restart can bind over TIME_WAIT connections.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(Error("listen tcp " + text + ": bind: " + errnoText(err)));
  }
  // The name is read back from the socket, so a request for port 0 reports the port actually
  // assigned.
  return std::make_unique<Listener>(fd, sockName(fd, false));
}

Result<ConnPtr> Listener::accept(bool* transient) {
  // Cleared up front, so a success or a closed listener never leaves an old true behind.
  if (transient) *transient = false;
  auto closedErr = [&] {
    return Error::wrapText("accept tcp " + addr_ + ": " + errClosed().text(), errClosed());
  };
  Fd::Use use(fd_);
  const int fd = use.fd();
  if (fd < 0) return std::unexpected(closedErr());
  for (;;) {
    // Linux doesn't pass the listener's non-blocking flag on to accepted sockets, so both flags
    // are asked for again.
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_shared<Conn>(c, sockName(c, false), sockName(c, true));
    }
    int err = errno;
    // After close() the shut-down socket makes accept4 fail with an ordinary error; checking
    // closed() first reports it as the closed sentinel instead.
    if (fd_.closed()) return std::unexpected(closedErr());
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      if (pollOne(fd, POLLIN, fd_.wakeFd(), noDeadline) == Wait::Woken)
        return std::unexpected(closedErr());
      continue;
    }
    if (transient) *transient = transientAccept(err);
    return std::unexpected(Error("accept tcp " + addr_ + ": " + errnoText(err)));
  }
}

Status Listener::close() {
  // A second call finds the stop already requested and the Fd already closed, so it changes
  // nothing and returns the closed error.
  closed_.request_stop();
  if (!fd_.close())
    return std::unexpected(
        Error::wrapText("close tcp " + addr_ + ": " + errClosed().text(), errClosed()));
  return {};
}

// --- UDP ---------------------------------------------------------------------------------------

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const std::string& host, int port, Reuse reuse) {
  const std::string text = joinHostPort(host, port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Restricted to IPv4 because recvFrom reads the sender into a sockaddr_in. A name whose first
  // result is IPv6 is refused too.
  if (!resolve(text, SOCK_DGRAM, ss, len) || ss.ss_family != AF_INET)
    return std::unexpected(Error("listen udp4 " + text + ": invalid address"));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(Error("listen udp4 " + text + ": socket: " + errnoText(errno)));
  // These options must be set before bind, which is where the kernel decides whether the port can
  // be shared.
  if (reuse == Reuse::shared) {
    // SO_REUSEADDR on every sharer is what lets two users' sockets share the port; SO_REUSEPORT
    // only joins sockets of one user, so it is set as well but its failure is not fatal.
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(Error("listen udp4 " + text + ": setsockopt: " + errnoText(err)));
    }
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error("listen udp4 " + text + ": bind: " + errnoText(err)));
  }
  int one = 1;
  // Without this permission the kernel refuses to send to a broadcast address.
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(Error("listen udp4 " + text + ": setsockopt: " + errnoText(err)));
  }
  return std::make_unique<UdpSocket>(fd, sockName(fd, false));
}

Result<UdpSocket::Datagram> UdpSocket::recvFrom(std::span<std::uint8_t> buf, TimePoint deadline) {
  auto wrapped = [&](const Error& sentinel) {
    return Error::wrapText("read udp " + addr_ + ": " + sentinel.text(), sentinel);
  };
  Fd::Use use(fd_);
  const int fd = use.fd();
  if (fd < 0) return std::unexpected(wrapped(errClosed()));
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // MSG_TRUNC makes the result the full datagram length: 2000 bytes arriving in a 1500-byte
    // buffer return 2000 with only 1500 stored, so callers must compare size with their buffer.
    // The deadline isn't checked before this call, so a queued datagram is delivered even when it
    // has passed.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &fl);
    // Zero counts as a result here, since a UDP datagram may be empty.
    if (n >= 0) {
      char host[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
      return Datagram{static_cast<std::size_t>(n), host};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (fd_.closed()) return std::unexpected(wrapped(errClosed()));
      return std::unexpected(Error("read udp " + addr_ + ": " + errnoText(errno)));
    }
    switch (pollOne(fd, POLLIN, fd_.wakeFd(), deadline)) {
      case Wait::Woken:
        return std::unexpected(wrapped(errClosed()));
      case Wait::Timeout:
        return std::unexpected(wrapped(errTimeout()));
      case Wait::Ready:
        break;
    }
  }
}

void UdpSocket::sendTo(const std::string& addr, ByteView b) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // The address is resolved on each call, which can block for a host name. The send itself doesn't
  // wait: if the buffer is full, the datagram is dropped.
  if (!resolve(addr, SOCK_DGRAM, ss, len) || ss.ss_family != AF_INET) return;
  Fd::Use use(fd_);
  if (use.fd() < 0) return;
  ::sendto(use.fd(), b.data(), b.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<sockaddr*>(&ss), len);
}

}  // namespace velmora::transport::net
