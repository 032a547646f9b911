// The one HTTP listener every server of ours runs on: cpp-httplib parses requests and routes
// them; our own loop accepts the connections and holds them to deadlines and caps that a
// stranger cannot stretch.
//
//   httpd::Server srv({.headDeadline = 5s, .loopbackHostOnly = true});
//   srv.Get("/v1/ping", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("pong", "text/plain");
//   });
//   auto port = srv.bind("127.0.0.1", 0);          // the bound port, or the listener's error
//   std::thread t([&] { (void)srv.serve(); });     // until beginShutdown
//   ...
//   srv.beginShutdown();                           // listener and idle connections close now
//   t.join();                                      // serve returns once every connection ended
//
// One thread polls every connection that waits: for its first byte, for the rest of its head,
// or kept alive for its next request. Such a connection costs a descriptor and at most one head
// of buffer, never a thread, so hundreds of slow or idle clients delay no one. A request whose
// head has arrived whole is served on a worker thread (workers are made as requests need them
// and kept a while for the next), where its handler may block, read its body and stream its
// answer.
//
// What a connection may hold (see Options): the request head has one deadline for the whole of
// it (from the accept for a connection's first request, from its first byte afterwards), the
// body one more from the end of the head, and an answer is cut only when the client stops taking
// it. A head past its byte or line cap is answered 431, one past its deadline 408, and either
// connection closes. When the open connections reach their cap (in all or for one client
// address) a newcomer evicts the oldest connection that is idle or still sending its head; it
// is refused only when every connection is being served. Every answer carries exactly one
// `Connection` header, and it says what happens next: a request whose body was not read in
// full is answered `Connection: close` and its connection closes.
//
// Thread safety: `serve` runs once, on one thread; handlers run concurrently on worker threads;
// `beginShutdown`, `cutAll` and `port` may be called from any thread. Routes, handlers and `useTls`
// are set up before `serve`. The object outlives `serve`.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace velmora::httpd {

struct Options {
  // The whole request head: from the accept for the first request, from its first byte later.
  std::chrono::milliseconds headDeadline{5000};
  // The whole request body, from the end of its head.
  std::chrono::milliseconds bodyDeadline{30000};
  // An answer whose client takes no byte of it for this long is cut; one that keeps being read
  // may take as long as it needs.
  std::chrono::milliseconds writeStall{10000};
  // The wait for the next request on a kept-alive connection.
  std::chrono::milliseconds idle{60000};
  std::size_t maxHeadBytes = 64 * 1024;  // request line and header lines together
  std::size_t maxHeaders = 100;
  std::size_t maxConnections = 512;
  std::size_t maxPerAddress = 128;
  // Answers 403 to a Host other than 127.0.0.1, localhost or [::1] with the bound port, before
  // any handler sees the request: a web page whose name was rebound to 127.0.0.1 still sends
  // its own name.
  bool loopbackHostOnly = false;
  // After an answer that leaves a request body unread, what is read and dropped before the
  // close, so the client sees the answer rather than a reset.
  std::chrono::milliseconds drainTime{500};
  std::size_t drainBytes = 4u << 20;
};

namespace detail {
struct Conn;
struct Tls;
}  // namespace detail

class Server final : public httplib::Server {
 public:
  explicit Server(httpd::Options opts = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves TLS with a PEM certificate chain and key; before `bind`. Error: "the TLS certificate
  // or key cannot be used".
  [[nodiscard]] std::expected<void, util::Error> useTls(const std::string& certFile,
                                                        const std::string& keyFile);
  // Listens on host (a numeric address or a name) and port (0: any free port); the bound port,
  // or the listener's error in Go's words ("listen tcp 127.0.0.1:80: bind: address already in
  // use"). Connections wait in the backlog until `serve`.
  [[nodiscard]] std::expected<int, util::Error> bind(const std::string& host, int port);
  // Accepts until `beginShutdown`, then waits for every connection to end. An error only when
  // accepting failed for another reason.
  [[nodiscard]] std::expected<void, util::Error> serve();
  // Closes the listener and every connection that is idle or has sent nothing yet; requests
  // under way finish (a streamed answer ends at its next chunk). Later calls do nothing.
  void beginShutdown();
  // Ends every connection still open, mid-request included.
  void cutAll();
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] bool is_running() const { return running_; }
  // httplib's stop, for the servers that used it: the same as beginShutdown.
  void stop() { beginShutdown(); }

  // Run before routing, after the Host rule; the same contract as httplib's.
  Server& set_pre_routing_handler(HandlerWithResponse handler);
  // Run on every answer before its head is written, before the `Connection` header is settled.
  Server& set_post_routing_handler(Handler handler);

  // For a handler that leaves part of a request body unread, or wants the connection gone: the
  // connection closes after the answer.
  static void closeAfterAnswer();
  // The request's first Authorization header exactly as it was sent (httplib trims values), for
  // a handler on a connection of this server.
  [[nodiscard]] static std::optional<std::string> rawAuthorization();

 private:
  // httplib's own listening would bypass every rule here.
  using httplib::Server::bind_to_any_port;
  using httplib::Server::bind_to_port;
  using httplib::Server::listen;
  using httplib::Server::listen_after_bind;

  // The accept loop's side: connections that wait for a head or the next request cost a
  // descriptor and a buffer, no thread.
  void acceptAllLocked();
  [[nodiscard]] bool admitLocked(const detail::Conn& c);
  void progressLocked(detail::Conn& c);
  void checkHeadLocked(detail::Conn& c);
  void refuseLocked(detail::Conn& c, int status);
  void expireLocked(detail::Conn& c);
  void closeLocked(detail::Conn& c);
  void dispatchLocked(detail::Conn& c, std::size_t headLen);
  void wake();
  // The workers' side: one thread per request being served, kept a while for the next.
  void work();
  void serveRequest(detail::Conn& c);
  void settleAnswer(const httplib::Request& req, httplib::Response& res);
  [[nodiscard]] bool hostAllowed(const httplib::Request& req) const;

  httpd::Options opts_;
  std::unique_ptr<detail::Tls> tls_;
  HandlerWithResponse userPre_;
  Handler userPost_;
  int port_ = 0;
  int listener_ = -1;  // guarded by mu_; closed by serve once it runs, else by beginShutdown
  int wake_ = -1;      // an eventfd: the accept loop has news
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  mutable std::mutex mu_;
  bool cut_ = false;                                // guarded by mu_
  std::list<std::unique_ptr<detail::Conn>> conns_;  // guarded by mu_
  std::vector<detail::Conn*> returned_;             // guarded by mu_: back from a worker
  std::vector<detail::Conn*> jobs_;                 // guarded by mu_: heads waiting for a worker
  std::condition_variable jobReady_;
  std::list<std::thread> workers_;       // guarded by mu_
  std::vector<std::thread::id> exited_;  // guarded by mu_: workers to join
  std::size_t idleWorkers_ = 0;          // guarded by mu_
  bool workersStop_ = false;             // guarded by mu_
};

}  // namespace velmora::httpd
