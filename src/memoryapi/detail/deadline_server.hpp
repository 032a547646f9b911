// The memory API's HTTP server: cpp-httplib's request parsing and routing over our own connection
// loop.
//
// httplib bounds each read of a request separately (a client sending a byte now and then holds a
// connection for good), keeps an idle connection for its whole keep-alive time even through a
// stop, and runs connections on a small fixed pool. Here each connection has a thread of its own
// and four deadlines: the request header and the whole request from the request's first byte, the
// answer from the end of the header, and the wait for the next request. A shutdown closes the
// listener and wakes idle connections at once; `cutAll` ends the rest.
//
// Thread safety: `serve` runs on one thread; the other methods may be called from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "memoryapi/memoryapi.hpp"
#include "util/error.hpp"

namespace velmora::memoryapi::detail {

class DeadlineServer final : public httplib::Server {
 public:
  explicit DeadlineServer(Timeouts t);
  ~DeadlineServer() override;
  DeadlineServer(const DeadlineServer&) = delete;
  DeadlineServer& operator=(const DeadlineServer&) = delete;

  // Listens on 127.0.0.1 and `port` (0: any free port); the bound port, or the listener's error
  // in Go's words ("listen tcp 127.0.0.1:80: bind: permission denied").
  [[nodiscard]] std::expected<int, util::Error> bindLoopback(int port);
  // Accepts until the listener is closed; false when accepting failed for another reason.
  [[nodiscard]] bool serve() { return listen_after_bind(); }
  // Closes the listener and wakes every connection that waits for its next request.
  void beginShutdown();
  // Ends every connection still open, mid-request included.
  void cutAll();

  // For a handler that leaves part of a request body unread: the connection closes after the
  // answer instead of reading the rest as the next request.
  static void closeAfterAnswer();
  // The request's first Authorization header exactly as it was sent (httplib trims values), for
  // a handler on a connection of this server.
  [[nodiscard]] static std::optional<std::string> rawAuthorization();

 private:
  bool process_and_close_socket(socket_t sock) override;
  // The rest of a refused body, read and dropped for a moment so the client sees the answer
  // rather than a reset.
  void drain(int fd) const;
  bool track(int fd);
  void untrack(int fd);

  Timeouts t_;
  int wake_ = -1;  // an eventfd, readable once the shutdown has begun
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> live_;  // guarded by mu_: connections between accept and close
};

}  // namespace velmora::memoryapi::detail
