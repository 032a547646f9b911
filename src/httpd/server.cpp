#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <system_error>

#include "httpd/detail/connection.hpp"
#include "httpd/httpd.hpp"
#include "util/dead_stack.hpp"
#include "util/net.hpp"

namespace velmora::httpd {

using detail::Clock;
using detail::Conn;
using detail::Stage;

namespace {

// The request a worker thread is serving, for the handlers' static helpers and the settling of
// the answer's head.
thread_local detail::Exchange* tlsExchange = nullptr;

// How long a worker without a request waits for the next before it ends.
constexpr auto kWorkerLinger = std::chrono::seconds(10);

constexpr std::string_view kTooLarge = "request header fields too large\n";
constexpr std::string_view kTimedOut = "request head not received in time\n";

std::string plainAnswer(int status, std::string_view reason, std::string_view text) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + std::string(text);
}

bool hasToken(std::string_view list, std::string_view lowerToken) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == lowerToken.size() &&
        std::equal(item.begin(), item.end(), lowerToken.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool anyHeaderHas(const httplib::Headers& h, const std::string& name, std::string_view token) {
  const auto [b, e] = h.equal_range(name);
  return std::any_of(b, e, [&](const auto& kv) { return hasToken(kv.second, token); });
}

// Whether part of the body the head announced was never read. A chunked body's end is not
// tracked, so such a request always ends its connection.
bool bodyPending(const httplib::Request& req, const detail::Exchange& x) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string declared = req.get_header_value("Content-Length");
  if (declared.empty()) return false;
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), n);
  if (ec != std::errc() || p != declared.data() + declared.size()) return true;
  return x.bodyRead() < n;
}

std::pair<std::string, int> addressOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return {text, ntohs(a.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return {text, ntohs(a.sin6_port)};
  }
  return {"", 0};
}

bool waiting(Stage s) {
  return s != Stage::Busy;
}

// A peer gone mid-answer must not kill the process through a TLS write (OpenSSL writes with
// plain write(2)); a signal raised on this thread stays pending and dies with it.
void blockSigpipe(sigset_t* old = nullptr) {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, old);
}

}  // namespace

Server::Server(httpd::Options opts) : opts_(opts) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  httplib::Server::set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (opts_.loopbackHostOnly && !hostAllowed(req)) {
          res.status = 403;
          res.set_content("forbidden", "text/plain; charset=utf-8");
          return HandlerResponse::Handled;
        }
        return userPre_ ? userPre_(req, res) : HandlerResponse::Unhandled;
      });
  httplib::Server::set_post_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (userPost_) userPost_(req, res);
        settleAnswer(req, res);
      });
}

Server::~Server() {
  beginShutdown();
  cutAll();
  if (wake_ >= 0) ::close(wake_);
}

Server& Server::set_pre_routing_handler(HandlerWithResponse handler) {
  userPre_ = std::move(handler);
  return *this;
}

Server& Server::set_post_routing_handler(Handler handler) {
  userPost_ = std::move(handler);
  return *this;
}

std::expected<void, util::Error> Server::useTls(const std::string& certFile,
                                                const std::string& keyFile) {
  auto tls = std::make_unique<detail::Tls>();
  tls->ctx = SSL_CTX_new(TLS_server_method());
  const bool ok = tls->ctx != nullptr &&
                  SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_use_certificate_chain_file(tls->ctx, certFile.c_str()) == 1 &&
                  SSL_CTX_use_PrivateKey_file(tls->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_check_private_key(tls->ctx) == 1;
  ERR_clear_error();
  if (!ok) return std::unexpected(util::Error("the TLS certificate or key cannot be used"));
  SSL_CTX_set_options(tls->ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // httplib retries a partial write from a moved buffer.
  SSL_CTX_set_mode(tls->ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  tls_ = std::move(tls);
  return {};
}

std::expected<int, util::Error> Server::bind(const std::string& host, int port) {
  const std::string where = util::joinHostPort(host, std::to_string(port));
  auto fail = [&](const std::string& why) {
    return std::unexpected(util::Error("listen tcp " + where + ": " + why));
  };
  if (wake_ < 0) return fail(util::osError("eventfd", "", errno).text());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0)
    return fail("lookup " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string why = "no address";
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      why = util::osError("socket", "", errno).text();
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const char* op = nullptr;
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0)
      op = "bind";
    else if (::listen(fd, SOMAXCONN) != 0)
      op = "listen";
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (op == nullptr && ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
      op = "getsockname";
    if (op != nullptr) {
      why = util::osError(op, "", errno).text();
      ::close(fd);
      continue;
    }
    std::lock_guard lk(mu_);
    if (listener_ >= 0 || stopping_) {
      ::close(fd);
      return fail("the server is already bound or stopped");
    }
    listener_ = fd;
    // httplib's streamed answers end once this is invalid.
    svr_sock_ = fd;
    port_ = addressOf(ss).second;
    return port_;
  }
  return fail(why);
}

void Server::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void Server::beginShutdown() {
  std::lock_guard lk(mu_);
  if (stopping_.exchange(true)) return;
  svr_sock_ = INVALID_SOCKET;
  if (!running_ && listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
  if (wake_ >= 0) wake();
}

void Server::cutAll() {
  std::lock_guard lk(mu_);
  cut_ = true;
  for (const auto& c : conns_)
    if (c->stage == Stage::Busy) ::shutdown(c->fd, SHUT_RDWR);
  if (wake_ >= 0) wake();
}

std::expected<void, util::Error> Server::serve() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || listener_ < 0 || running_) return {};
    running_ = true;
  }
  sigset_t oldMask;
  blockSigpipe(&oldMask);
  std::expected<void, util::Error> result;
  std::vector<pollfd> fds;
  std::vector<Conn*> polled;
  auto acceptAfter = Clock::time_point::min();
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_ && listener_ >= 0) {
      ::close(listener_);
      listener_ = -1;
    }
    // Stopping closes what waits for a request; a head under way may still finish. A cut
    // closes everything.
    for (auto& c : conns_) {
      if (!waiting(c->stage)) continue;
      if (cut_ || (stopping_ && (c->stage == Stage::Fresh || c->stage == Stage::Idle)))
        closeLocked(*c);
    }
    std::erase_if(conns_, [](const auto& c) { return c->fd < 0; });
    if (stopping_ && conns_.empty()) break;

    fds.clear();
    polled.clear();
    fds.push_back({wake_, POLLIN, 0});
    auto next = Clock::time_point::max();
    const bool accepting = listener_ >= 0 && Clock::now() >= acceptAfter;
    if (accepting)
      fds.push_back({listener_, POLLIN, 0});
    else if (listener_ >= 0)
      next = acceptAfter;
    for (auto& c : conns_) {
      if (!waiting(c->stage)) continue;
      fds.push_back({c->fd, c->events, 0});
      polled.push_back(c.get());
      next = std::min(next, c->deadline);
    }
    int timeout = -1;
    if (next != Clock::time_point::max()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
    }
    lk.unlock();
    // What this thread read and searched (heads, and any body bytes that came with them) leaves
    // nothing in its dead frames while it waits.
    util::wipeDeadStack();
    const int n = ::poll(fds.data(), fds.size(), timeout);
    const int err = errno;
    lk.lock();
    if (n < 0 && err != EINTR) {
      // Nothing can be accepted or read any more: end every connection, then stop.
      result = std::unexpected(util::osError("poll", "", err));
      stopping_ = true;
      cut_ = true;
      svr_sock_ = INVALID_SOCKET;
      for (const auto& c : conns_)
        if (c->stage == Stage::Busy) ::shutdown(c->fd, SHUT_RDWR);
      continue;
    }
    if (n > 0 && fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)!::read(wake_, &count, sizeof count);
    }
    // Back from a worker: a next request may be there already.
    auto back = std::move(returned_);
    returned_.clear();
    for (Conn* c : back)
      if (c->fd >= 0 && !c->in.empty()) checkHeadLocked(*c);
    const std::size_t first = accepting ? 2 : 1;
    for (std::size_t i = first; n > 0 && i < fds.size(); ++i) {
      Conn& c = *polled[i - first];
      if (fds[i].revents != 0 && c.fd >= 0 && waiting(c.stage)) progressLocked(c);
    }
    // Out of descriptors, the listener would wake this loop at once, again and again: the
    // newcomers wait in the backlog a moment, until connections have ended.
    if (n > 0 && accepting && fds[1].revents != 0 && !stopping_ && !acceptAllLocked())
      acceptAfter = Clock::now() + std::chrono::milliseconds(50);
    const auto now = Clock::now();
    for (auto& c : conns_)
      if (c->fd >= 0 && waiting(c->stage) && c->deadline <= now) expireLocked(*c);
    std::erase_if(conns_, [](const auto& c) { return c->fd < 0; });
    for (auto id : exited_) {
      auto it = std::find_if(workers_.begin(), workers_.end(),
                             [id](const std::thread& t) { return t.get_id() == id; });
      if (it == workers_.end()) continue;
      it->join();  // it has left work(); only its exit remains
      workers_.erase(it);
    }
    exited_.clear();
  }
  workersStop_ = true;
  jobReady_.notify_all();
  auto workers = std::move(workers_);
  lk.unlock();
  for (auto& t : workers) t.join();
  lk.lock();
  exited_.clear();
  conns_.clear();
  running_ = false;
  lk.unlock();
  // A TLS write to a vanished peer left its signal pending here; it must not fire once the
  // caller's mask is back.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec now{0, 0};
  while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  return result;
}

bool Server::acceptAllLocked() {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int fd =
        ::accept4(listener_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->deadline = Clock::now() + opts_.headDeadline;
    c->events = POLLIN;
    std::tie(c->remoteIp, c->remotePort) = addressOf(ss);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0)
      std::tie(c->localIp, c->localPort) = addressOf(local);
    if (tls_) {
      c->ssl = SSL_new(tls_->ctx);
      if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
        ::close(fd);
        continue;
      }
      SSL_set_accept_state(c->ssl);
    }
    if (!admitLocked(*c)) {
      ::close(fd);
      c->fd = -1;
      continue;
    }
    conns_.push_back(std::move(c));
  }
}

bool Server::admitLocked(const Conn& c) {
  std::size_t total = 0, same = 0;
  for (const auto& o : conns_) {
    if (o->fd < 0) continue;
    ++total;
    if (o->remoteIp == c.remoteIp) ++same;
  }
  // The list is in accept order, so the first one that waits is the oldest.
  auto evictOldest = [&](bool sameAddress) {
    for (auto& o : conns_) {
      if (o->fd < 0 || !waiting(o->stage)) continue;
      if (sameAddress && o->remoteIp != c.remoteIp) continue;
      closeLocked(*o);
      return true;
    }
    return false;
  };
  if (same >= opts_.maxPerAddress) {
    if (!evictOldest(true)) return false;
    --total;
  }
  return total < opts_.maxConnections || evictOldest(false);
}

void Server::progressLocked(Conn& c) {
  if (c.stage == Stage::Draining) {
    std::string sink;
    const ssize_t n = readNow(c, sink, opts_.drainBytes - std::min(c.drained, opts_.drainBytes));
    c.drained += n > 0 ? static_cast<std::size_t>(n) : 0;
    if (n < 0 || c.drained >= opts_.drainBytes) closeLocked(c);
    return;
  }
  if (c.ssl != nullptr && !c.handshaken) {
    ERR_clear_error();
    const int r = SSL_do_handshake(c.ssl);
    if (r != 1) {
      const int e = SSL_get_error(c.ssl, r);
      if (e == SSL_ERROR_WANT_READ)
        c.events = POLLIN;
      else if (e == SSL_ERROR_WANT_WRITE)
        c.events = POLLOUT;
      else
        closeLocked(c);
      return;
    }
    c.handshaken = true;
    c.events = POLLIN;
  }
  // One byte past the cap tells a head that is too large.
  const std::size_t cap = opts_.maxHeadBytes + 1;
  ssize_t n = 0;
  while (c.in.size() < cap && (n = readNow(c, c.in, cap - c.in.size())) > 0) {
  }
  if (n < 0) return closeLocked(c);
  if (c.in.empty()) return;
  if (c.stage == Stage::Idle) c.deadline = Clock::now() + opts_.headDeadline;
  if (c.stage != Stage::Head) c.stage = Stage::Head;
  checkHeadLocked(c);
}

void Server::checkHeadLocked(Conn& c) {
  const std::size_t from = c.scanned >= 3 ? c.scanned - 3 : 0;
  const auto end = c.in.find("\r\n\r\n", from);
  const std::size_t upto = end == std::string::npos ? c.in.size() : end + 4;
  c.lines += static_cast<std::size_t>(
      std::count(c.in.begin() + static_cast<std::ptrdiff_t>(std::min(c.scanned, upto)),
                 c.in.begin() + static_cast<std::ptrdiff_t>(upto), '\n'));
  c.scanned = upto;
  // The request line and the headers, without the empty line that ends them.
  const std::size_t lines = end == std::string::npos ? c.lines : c.lines - 1;
  if (upto > opts_.maxHeadBytes || lines > opts_.maxHeaders + 1) return refuseLocked(c, 431);
  if (end == std::string::npos) {
    if (c.stage != Stage::Head) {
      c.stage = Stage::Head;
      c.deadline = Clock::now() + opts_.headDeadline;
    }
    return;
  }
  dispatchLocked(c, upto);
}

void Server::refuseLocked(Conn& c, int status) {
  if (status == 431)
    writeNow(c, plainAnswer(431, "Request Header Fields Too Large", kTooLarge));
  else
    writeNow(c, plainAnswer(408, "Request Timeout", kTimedOut));
  if (c.ssl != nullptr) {
    ERR_clear_error();
    (void)SSL_shutdown(c.ssl);
  }
  ::shutdown(c.fd, SHUT_WR);
  c.stage = Stage::Draining;
  c.deadline = Clock::now() + opts_.drainTime;
  c.drained = 0;
  util::wipe(c.in);
  c.in.clear();
}

void Server::expireLocked(Conn& c) {
  // A head under way hears why, and what it still sends is dropped until the close: the
  // answer is not lost to a reset, and no trickled line is ever answered.
  if (c.stage == Stage::Head) return refuseLocked(c, 408);
  closeLocked(c);
}

void Server::closeLocked(Conn& c) {
  if (c.fd < 0) return;
  ::close(c.fd);
  c.fd = -1;
}

void Server::dispatchLocked(Conn& c, std::size_t headLen) {
  c.stage = Stage::Busy;
  c.headLen = headLen;
  jobs_.push_back(&c);
  const std::size_t live = workers_.size() - exited_.size();
  if (idleWorkers_ >= jobs_.size() || live >= std::max<std::size_t>(opts_.maxWorkers, 1)) {
    jobReady_.notify_one();
    return;
  }
  try {
    workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: an idle worker or the next end of a request takes it.
  }
}

void Server::work() {
  blockSigpipe();
  std::unique_lock lk(mu_);
  for (;;) {
    ++idleWorkers_;
    const bool got =
        jobReady_.wait_for(lk, kWorkerLinger, [&] { return !jobs_.empty() || workersStop_; });
    --idleWorkers_;
    if (jobs_.empty()) {
      if (!got || workersStop_) break;
      continue;
    }
    Conn* c = jobs_.front();
    jobs_.erase(jobs_.begin());
    lk.unlock();
    serveRequest(*c);
    // The request's frames are dead but their bytes stay until the next request is as deep:
    // httplib's line buffer with the head (a token), a body's pieces, registers saved on the way.
    util::wipeDeadStack();
    lk.lock();
  }
  // The accept loop joins it; at its end it joins every worker itself.
  if (!workersStop_) exited_.push_back(std::this_thread::get_id());
}

void Server::serveRequest(Conn& c) {
  bool keep = false;
  {
    detail::Exchange x(c, c.headLen, opts_);
    tlsExchange = &x;
    bool closed = false;
    const bool ok = process_request(x, false, closed, {});
    tlsExchange = nullptr;
    keep = ok && !closed && x.answered && !x.close;
    if (keep)
      c.in = x.leftover();
    else
      x.finish(x.answered && x.bodyPending);
  }
  std::lock_guard lk(mu_);
  if (!keep || stopping_ || cut_) {
    closeLocked(c);
  } else {
    c.stage = Stage::Idle;
    c.deadline = Clock::now() + opts_.idle;
    c.scanned = 0;
    c.lines = 0;
    c.events = POLLIN;
    returned_.push_back(&c);
  }
  wake();
}

bool Server::hostAllowed(const httplib::Request& req) const {
  std::string host = req.get_header_value("Host");
  for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string port = ":" + std::to_string(port_);
  return host == "127.0.0.1" + port || host == "localhost" + port || host == "[::1]" + port;
}

void Server::settleAnswer(const httplib::Request& req, httplib::Response& res) {
  detail::Exchange* x = tlsExchange;
  if (x == nullptr) return;
  x->bodyPending = x->headRead() && bodyPending(req, *x);
  const bool http10 = req.version == "HTTP/1.0";
  const bool close = x->closeAfter || stopping_ || !x->headRead() || req.method.empty() ||
                     x->bodyPending || anyHeaderHas(req.headers, "Connection", "close") ||
                     (http10 && !anyHeaderHas(req.headers, "Connection", "keep-alive")) ||
                     anyHeaderHas(res.headers, "Connection", "close");
  // One Connection header, ours: a handler's own (a stream encoder's keep-alive) would
  // contradict a close.
  res.headers.erase("Connection");
  res.headers.erase("Keep-Alive");
  res.set_header("Connection", close ? "close" : "keep-alive");
  x->close = close;
  x->answered = true;
}

void Server::closeAfterAnswer() {
  if (tlsExchange != nullptr) tlsExchange->closeAfter = true;
}

std::optional<std::string> Server::rawAuthorization() {
  if (tlsExchange == nullptr) return std::nullopt;
  return tlsExchange->authorization();
}

}  // namespace velmora::httpd
