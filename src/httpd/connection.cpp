/*
 * Moves bytes between a client and the server, over plain TCP or TLS. The accept loop uses the
 * calls that return at once, so one slow client cannot hold up the rest. A worker then wraps the
 * connection in an Exchange, which takes over the read-ahead, replays it to httplib and goes to
 * the socket once that runs out. The sockets are non-blocking, so the waiting is done in poll
 * against fixed deadlines. When the request ends, either leftover hands early bytes back for the
 * next one or finish closes the write side.
 */
#include <linux/sockios.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>

#include "httpd/detail/connection.hpp"
#include "util/bytes.hpp"

namespace velmora::httpd::detail {

namespace {

// A deadline already past gives 0, so poll looks once and returns; a negative timeout would make
// it wait for ever. One 30 days off, 2592000000 ms, is cut to INT_MAX.
int msUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Only s is folded, so lowerPrefix must be in lower case already.
bool startsWithFold(std::string_view s, std::string_view lowerPrefix) {
  if (s.size() < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != lowerPrefix[i]) return false;
  return true;
}

// Bytes sent but not yet taken by the client.
int unacknowledged(int fd) {
  int queued = 0;
  // A failed ioctl reads as an empty queue, which waitForRoom cannot see shrink.
  return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

}  // namespace

Conn::~Conn() {
  // The descriptor is not closed here: SSL_set_fd leaves it with the caller, and closeLocked
  // closes it.
  SSL_free(ssl);
  util::wipe(in);
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    // The timeout is worked out afresh from the absolute deadline, so signals cannot stretch the
    // wait.
    if (n < 0 && errno == EINTR) continue;
    // Hang-ups and errors count as well, since poll reports them unasked; the caller's next read
    // or write then finds out which it was.
    return n > 0 && p.revents != 0;
  }
}

ssize_t readNow(Conn& c, std::string& out, std::size_t max) {
  char buf[16384];
  const std::size_t want = std::min(max, sizeof buf);
  if (want == 0) return 0;
  ssize_t n = 0;
  if (c.ssl != nullptr) {
    // SSL_get_error also looks at this thread's error queue, where an entry left by an earlier
    // call would make a mere retry look like a failure.
    ERR_clear_error();
    const int r = SSL_read(c.ssl, buf, static_cast<int>(want));
    if (r <= 0) {
      const int e = SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ) return 0;
      if (e == SSL_ERROR_WANT_WRITE) {
        // TLS may have to send before it can read on. The accept loop polls for events, so it must
        // wait for room here; the next successful read sets POLLIN again.
        c.events = POLLOUT;
        return 0;
      }
      return -1;
    }
    c.events = POLLIN;
    n = r;
  } else {
    do n = ::recv(c.fd, buf, want, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    // recv gives 0 at the peer's end, but 0 from this function means nothing there yet, so the end
    // becomes -1.
    if (n == 0) return -1;
  }
  out.append(buf, static_cast<std::size_t>(n));
  util::wipe(buf, static_cast<std::size_t>(n));
  return n;
}

void writeNow(Conn& c, std::string_view data) {
  if (c.ssl != nullptr) {
    ERR_clear_error();
    (void)SSL_write(c.ssl, data.data(), static_cast<int>(data.size()));
    return;
  }
  (void)::send(c.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

Exchange::Exchange(Conn& c, std::size_t headLen, const Options& opts)
    : c_(c),
      opts_(opts),
      headLen_(headLen),
      ahead_(std::move(c.in)),
      bodyDeadline_(Clock::now() + opts.bodyDeadline) {
  // A moved-from string holds unspecified contents, and readNow appends to this one.
  c.in.clear();
}

Exchange::~Exchange() {
  util::wipe(ahead_);
}

// httplib trims header values; a guard comparing a token must see its trailing white space.
std::optional<std::string> Exchange::authorization() const {
  constexpr std::string_view name = "authorization:";
  // The search stops at the end of the head, so body bytes that came along cannot pose as a
  // header. It ignores off_, so it works after httplib has read the head.
  std::string_view head(ahead_.data(), std::min(headLen_, ahead_.size()));
  for (auto nl = head.find('\n'); nl != std::string_view::npos; nl = head.find('\n')) {
    head.remove_prefix(nl + 1);
    std::string_view line = head.substr(0, head.find('\n'));
    if (!startsWithFold(line, name)) continue;
    line.remove_prefix(name.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Only the carriage return goes: "Authorization: Bearer x \r\n" yields "Bearer x " with its
    // last space.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
  }
  return std::nullopt;
}

std::string Exchange::leftover() {
  std::string rest = ahead_.substr(off_);
  // Records OpenSSL has decrypted already would never wake the accept loop's poll.
  while (c_.ssl != nullptr && SSL_pending(c_.ssl) > 0)
    if (readNow(c_, rest, static_cast<std::size_t>(SSL_pending(c_.ssl))) <= 0) break;
  return rest;
}

bool Exchange::is_readable() const {
  // Buffered bytes are checked first because poll knows nothing of them and could wait out the
  // body deadline with data at hand.
  return off_ < ahead_.size() || (c_.ssl != nullptr && SSL_pending(c_.ssl) > 0) ||
         waitFor(c_.fd, POLLIN, bodyDeadline_);
}

bool Exchange::is_writable() const {
  return waitForRoom();
}

// Room in the send queue shows up only once a good part of it has drained, which a slow reader
// takes long for; what counts is that the client keeps taking bytes.
bool Exchange::waitForRoom() const {
  constexpr auto slice = std::chrono::milliseconds(100);
  int queued = unacknowledged(c_.fd);
  auto deadline = Clock::now() + opts_.writeStall;
  for (;;) {
    // The short slice brings the loop back to look at the queue even while poll sees no room.
    if (waitFor(c_.fd, POLLOUT, std::min(deadline, Clock::now() + slice))) return true;
    const int now = unacknowledged(c_.fd);
    // With a stall of 10 s, a queue that falls from 200000 to 190000 bytes after 9 s earns another
    // 10 s from then; one that stays at 200000 fails at 10 s.
    if (now < queued) {
      queued = now;
      deadline = Clock::now() + opts_.writeStall;
    } else if (Clock::now() >= deadline) {
      return false;
    }
  }
}

ssize_t Exchange::read(char* ptr, std::size_t size) {
  if (size == 0) return 0;
  if (off_ < ahead_.size()) {
    // The head goes out a byte at a time as httplib asks; nothing beyond it is needed sooner.
    const std::size_t k = std::min(size, ahead_.size() - off_);
    std::memcpy(ptr, ahead_.data() + off_, k);
    off_ += k;
    // Counts from the first byte of the head, which headRead and bodyRead rely on: with a head of
    // 200 bytes, 250 handed out means 50 of body.
    handed_ += k;
    return static_cast<ssize_t>(k);
  }
  for (;;) {
    ssize_t n = 0;
    if (c_.ssl != nullptr) {
      ERR_clear_error();
      const int r = SSL_read(c_.ssl, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      if (r <= 0) {
        const int e = SSL_get_error(c_.ssl, r);
        if (e == SSL_ERROR_WANT_READ && waitFor(c_.fd, POLLIN, bodyDeadline_)) continue;
        if (e == SSL_ERROR_WANT_WRITE && waitFor(c_.fd, POLLOUT, bodyDeadline_)) continue;
        // A clean TLS close returns 0, as recv does at the end of a plain stream; a passed
        // deadline returns -1.
        return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
      }
      n = r;
    } else {
      n = ::recv(c_.fd, ptr, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(c_.fd, POLLIN, bodyDeadline_))
          continue;
        return -1;
      }
    }
    handed_ += static_cast<std::uint64_t>(n);
    return n;
  }
}

ssize_t Exchange::write(const char* ptr, std::size_t size) {
  if (size == 0) return 0;
  // Each call either moves bytes or fails after a stall: a slow reader is served, a stopped
  // one is cut.
  for (;;) {
    if (c_.ssl != nullptr) {
      ERR_clear_error();
      const int r = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
      // May be less than size, as useTls allows partial writes; the caller sends the rest.
      if (r > 0) return r;
      const int e = SSL_get_error(c_.ssl, r);
      if (e == SSL_ERROR_WANT_WRITE && waitForRoom()) continue;
      // The body deadline may be long past while an answer is being written, so this wait uses the
      // stall time.
      if (e == SSL_ERROR_WANT_READ && waitFor(c_.fd, POLLIN, Clock::now() + opts_.writeStall))
        continue;
      return -1;
    }
    const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitForRoom()) continue;
    return -1;
  }
}

void Exchange::get_remote_ip_and_port(std::string& ip, int& port) const {
  ip = c_.remoteIp;
  port = c_.remotePort;
}

void Exchange::get_local_ip_and_port(std::string& ip, int& port) const {
  ip = c_.localIp;
  port = c_.localPort;
}

void Exchange::finish(bool drain) {
  if (c_.ssl != nullptr) {
    // The TLS close notice has to go out before the write side is shut, after which nothing can be
    // sent.
    ERR_clear_error();
    (void)SSL_shutdown(c_.ssl);
  }
  ::shutdown(c_.fd, SHUT_WR);
  if (!drain) return;
  // Fixed once, so a client that trickles bytes cannot prolong the drain.
  const auto until = Clock::now() + opts_.drainTime;
  std::size_t total = 0;
  char buf[16384];
  while (total < opts_.drainBytes && waitFor(c_.fd, POLLIN, until)) {
    // Read straight from the socket even under TLS: the bytes are dropped, so there is no need to
    // decrypt them.
    const ssize_t n = ::recv(c_.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

}  // namespace velmora::httpd::detail
