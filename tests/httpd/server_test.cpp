#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "common/raw_http.hpp"
#include "httpd/httpd.hpp"
#include "local_tls.hpp"

namespace velmora::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::closedWithin;
using testing::count;
using testing::dial;
using testing::oneClosingAnswer;
using testing::readAnswer;
using testing::residentBytes;
using testing::sendAll;

// A served httpd::Server with a few routes, stopped and joined when the test ends.
class Served {
 public:
  explicit Served(Options o, const std::function<void(Server&)>& setup = {}) : srv(o) {
    srv.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hi", "text/plain");
    });
    srv.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "text/plain");
    });
    srv.Get("/auth", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("[" + Server::rawAuthorization().value_or("none") + "]", "text/plain");
    });
    // Answers before reading the body, as a guard refusing a request does.
    srv.Post("/refuse",
             [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
               res.status = 413;
               res.set_content("too large", "text/plain");
             });
    // A streamed answer that names its own Connection header, as a stream encoder does.
    srv.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Connection", "keep-alive");
      res.set_chunked_content_provider("text/event-stream",
                                       [n = 0](std::size_t, httplib::DataSink& sink) mutable {
                                         if (n++ == 3) {
                                           sink.done();
                                           return true;
                                         }
                                         return sink.write("data: x\n\n", 9);
                                       });
    });
    if (setup) setup(srv);
    auto p = srv.bind("127.0.0.1", 0);
    EXPECT_TRUE(p) << p.error().text();
    port = p.value_or(0);
    thread = std::thread([this] { served = srv.serve(); });
  }
  ~Served() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    srv.beginShutdown();
    thread.join();
    EXPECT_TRUE(served) << served.error().text();
  }
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

  Server srv;
  int port = 0;
  std::thread thread;
  std::expected<void, util::Error> served;
};

// One honest GET from `from`, timed from the connect to the whole answer.
std::pair<std::string, Clock::duration> honest(const Served& s, const char* from) {
  const auto start = Clock::now();
  const int fd = dial(s.port, from);
  if (fd < 0) return {"", Clock::now() - start};
  sendAll(fd, "GET /hello HTTP/1.1\r\n" + s.host() + "\r\n");
  std::string got = readAnswer(fd);
  const auto took = Clock::now() - start;
  ::close(fd);
  return {got, took};
}

// Sends `drip` now and then on each of the connections until stopped.
class Trickler {
 public:
  explicit Trickler(std::vector<int> fds, std::string drip = "a")
      : fds_(std::move(fds)), drip_(std::move(drip)) {
    thread_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        for (int fd : fds_)
          (void)::send(fd, drip_.data(), drip_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::sleep_for(100ms);
      }
    });
  }

 private:
  std::vector<int> fds_;
  std::string drip_;
  std::jthread thread_;
};

struct Hostile {
  const char* name;
  int connections;
  std::string opening;  // sent on each hostile connection at once
  std::string drip;     // then this every 100 ms
  Options opts;
};

Options floodOpts() {
  Options o;
  o.headDeadline = 1500ms;
  o.maxConnections = 1024;
  o.maxPerAddress = 512;
  return o;
}

// Slow, idle and trickling connections hold many threads; an honest client from another
// address and from theirs is still answered within a second, and each hostile connection is
// closed by the head deadline although bytes keep arriving, never answered past it.
TEST(HttpdHostile, HonestClientsAreServedWhileStrangersHoldConnections) {
  const Hostile cases[] = {
      {"idle after the accept", 200, "", "", floodOpts()},
      {"trickling request line", 200, "GET /hel", "l", floodOpts()},
      {"trickling header", 200, "GET /hello HTTP/1.1\r\nX-Slow: ", "a", floodOpts()},
      {"trickling header lines", 200, "GET /hello HTTP/1.1\r\n", "X: a\r\n", floodOpts()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s(c.opts);
    std::vector<int> fds;
    for (int i = 0; i < c.connections; ++i) {
      const int fd = dial(s.port);
      ASSERT_GE(fd, 0);
      sendAll(fd, c.opening);
      fds.push_back(fd);
    }
    std::optional<Trickler> trickler;
    if (!c.drip.empty()) trickler.emplace(fds, c.drip);
    for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
      auto [got, took] = honest(s, from);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << from << ": " << got;
      EXPECT_LT(took, 1s) << from;
    }
    for (int fd : fds) {
      std::string got;
      EXPECT_TRUE(closedWithin(fd, 10s, &got));
      // At most the one answer at the deadline.
      EXPECT_LE(count(got, "HTTP/1.1 "), 1) << got;
      if (!got.empty()) {
        EXPECT_TRUE(got.starts_with("HTTP/1.1 408")) << got;
      }
    }
    trickler.reset();
    for (int fd : fds) ::close(fd);
  }
}

// Heads past a cap are answered 431 and closed, at once and with bounded memory, while honest
// clients are served.
TEST(HttpdHostile, OversizedHeadsAre431AndClosed) {
  Options o;
  o.maxHeadBytes = 16 * 1024;
  o.maxHeaders = 50;
  Served s(o);
  std::string manyHeaders = "GET /hello HTTP/1.1\r\n" + s.host();
  for (int i = 0; i < 60; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"too many headers", manyHeaders + "\r\n"},
      {"one huge header line",
       "GET /hello HTTP/1.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n"},
      {"huge request line", "GET /" + std::string(40000, 'a') + " HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = dial(s.port);
    sendAll(fd, c.request);
    std::string got;
    EXPECT_TRUE(closedWithin(fd, 5s, &got));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got.substr(0, 200);
    EXPECT_EQ(count(got, "HTTP/1.1 "), 1);
    EXPECT_EQ(count(got, "Connection: close\r\n"), 1);
    ::close(fd);
  }

  // Header lines without end, 64 MiB of them over a few connections: the server answers each
  // at its cap, so its memory stays where it was.
  const std::size_t before = residentBytes();
  std::atomic<bool> flooding = true;
  std::thread flood([&] {
    const std::string lines = [] {
      std::string l;
      while (l.size() < 64 * 1024) l += "X-Endless: " + std::string(100, 'e') + "\r\n";
      return l;
    }();
    std::size_t sent = 0;
    for (int conn = 0; conn < 64 && sent < (64u << 20); ++conn) {
      const int fd = dial(s.port);
      sendAll(fd, "GET /hello HTTP/1.1\r\n");
      for (int i = 0; i < 16 && sent < (64u << 20); ++i) {
        const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
    flooding = false;
  });
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    auto [got, took] = honest(s, from);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << from << ": " << got;
    EXPECT_LT(took, 1s) << from;
  }
  flood.join();
  EXPECT_FALSE(flooding);
  EXPECT_LT(residentBytes(), before + (32u << 20));
}

// A request answered before its body was read says Connection: close and closes; the body is
// never read as a request of its own.
TEST(HttpdHostile, ARefusedBodyClosesTheConnection) {
  Served s({}, [](Server& srv) {
    srv.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/guarded") return Server::HandlerResponse::Unhandled;
      res.status = 401;
      return Server::HandlerResponse::Handled;
    });
  });
  const std::string smuggled = "GET /hello HTTP/1.1\r\n" + s.host() + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"handler answers first", "POST /refuse HTTP/1.1\r\n" + s.host(), 413},
      {"guard before routing", "POST /guarded HTTP/1.1\r\n" + s.host(), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = dial(s.port);
    sendAll(fd, c.head + "Content-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
                    smuggled + smuggled);
    std::string got;
    EXPECT_TRUE(closedWithin(fd, 5s, &got));
    EXPECT_TRUE(oneClosingAnswer(got, c.status));
    ::close(fd);
  }

  // A body read in full keeps the connection for the next request.
  const int fd = dial(s.port);
  sendAll(fd, "POST /echo HTTP/1.1\r\n" + s.host() + "Content-Length: 3\r\n\r\nabc");
  std::string got = readAnswer(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_EQ(count(got, "Connection: keep-alive\r\n"), 1) << got;
  sendAll(fd, smuggled);
  EXPECT_TRUE(readAnswer(fd).starts_with("HTTP/1.1 200"));
  ::close(fd);
}

// At the cap of one address a newcomer evicts the oldest idle or unfinished connection of that
// address; when every connection is being served it is refused. Other addresses are untouched.
TEST(HttpdHostile, ANewcomerEvictsTheOldestUnservedConnectionOfItsAddress) {
  std::atomic<bool> release = false;
  std::atomic<int> holding = 0;
  Options o;
  o.maxPerAddress = 8;
  o.maxConnections = 12;
  Served s(o, [&](Server& srv) {
    srv.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
      ++holding;
      while (!release) std::this_thread::sleep_for(5ms);
      res.set_content("held", "text/plain");
    });
  });
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(dial(s.port));
  // The honest client takes the place of the oldest.
  auto [got, took] = honest(s, "127.0.0.1");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(closedWithin(idle[0], 2s));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(closedWithin(idle[i], 10ms)) << i;

  // Another address has its own share, up to the total cap.
  auto [other, otherTook] = honest(s, "127.0.0.2");
  EXPECT_TRUE(other.starts_with("HTTP/1.1 200")) << other;
  for (int fd : idle) ::close(fd);

  // Eight requests being served fill the address: the ninth connection is refused.
  std::vector<int> busy;
  for (int i = 0; i < 8; ++i) {
    busy.push_back(dial(s.port));
    sendAll(busy.back(), "GET /hold HTTP/1.1\r\n" + s.host() + "\r\n");
  }
  while (holding < 8) std::this_thread::sleep_for(5ms);
  const int ninth = dial(s.port);
  EXPECT_TRUE(closedWithin(ninth, 5s));
  ::close(ninth);
  release = true;
  for (int fd : busy) {
    EXPECT_TRUE(readAnswer(fd).starts_with("HTTP/1.1 200"));
    ::close(fd);
  }
}

// Every answer carries one Connection header that says what the server does next.
TEST(HttpdAnswers, OneConnectionHeaderThatTellsWhatHappensNext) {
  Served s({});
  struct Case {
    const char* name;
    std::string request;
    std::string want;
    bool closes;
  } cases[] = {
      {"HTTP/1.1", "GET /hello HTTP/1.1\r\n" + s.host() + "\r\n", "keep-alive", false},
      {"client asks to close", "GET /hello HTTP/1.1\r\n" + s.host() + "Connection: close\r\n\r\n",
       "close", true},
      {"HTTP/1.0", "GET /hello HTTP/1.0\r\n\r\n", "close", true},
      {"HTTP/1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "keep-alive",
       false},
      {"not found", "GET /nothing HTTP/1.1\r\n" + s.host() + "\r\n", "keep-alive", false},
      {"malformed request line", "NONSENSE\r\n\r\n", "close", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = dial(s.port);
    sendAll(fd, c.request);
    const std::string got = readAnswer(fd);
    EXPECT_EQ(count(got, "Connection: "), 1) << got;
    EXPECT_EQ(count(got, "Connection: " + c.want + "\r\n"), 1) << got;
    EXPECT_EQ(closedWithin(fd, 300ms), c.closes);
    ::close(fd);
  }

  // Ten streamed answers in a row on one connection, each with its own header kept single.
  const int fd = dial(s.port);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    sendAll(fd, "GET /stream HTTP/1.1\r\n" + s.host() + "\r\n");
    std::string got;
    const auto until = Clock::now() + 5s;
    char buf[4096];
    while (!got.ends_with("0\r\n\r\n") && Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_EQ(count(got, "Connection: "), 1) << got;
    EXPECT_EQ(count(got, "Connection: keep-alive\r\n"), 1) << got;
    EXPECT_EQ(count(got, "data: x"), 3);
  }
  ::close(fd);
}

TEST(HttpdAnswers, TheRawAuthorizationHeaderKeepsItsWhiteSpace) {
  Served s({});
  const int fd = dial(s.port);
  sendAll(fd, "GET /auth HTTP/1.1\r\n" + s.host() + "Authorization: Bearer t0k \r\n\r\n");
  EXPECT_TRUE(readAnswer(fd).ends_with("[Bearer t0k ]"));
  sendAll(fd, "GET /auth HTTP/1.1\r\n" + s.host() + "\r\n");
  EXPECT_TRUE(readAnswer(fd).ends_with("[none]"));
  ::close(fd);
}

// A local server answers only to its own loopback names: a page whose name was rebound to
// 127.0.0.1 sends that name.
TEST(HttpdAnswers, TheLoopbackHostRuleComesBeforeEveryHandler) {
  std::atomic<int> guarded = 0;
  Served s({.loopbackHostOnly = true}, [&](Server& srv) {
    srv.set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
      ++guarded;
      return Server::HandlerResponse::Unhandled;
    });
  });
  const std::string port = std::to_string(s.port);
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},    {"localhost:" + port, 200},
      {"LocalHost:" + port, 200},    {"[::1]:" + port, 200},
      {"evil.example:" + port, 403}, {"127.0.0.1", 403},
      {"127.0.0.1:1" + port, 403},   {"", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const int before = guarded;
    const int fd = dial(s.port);
    sendAll(fd, "GET /hello HTTP/1.1\r\n" + (c.host.empty() ? "" : "Host: " + c.host + "\r\n") +
                    "\r\n");
    const std::string got = readAnswer(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status))) << got;
    EXPECT_EQ(guarded - before, c.status == 200 ? 1 : 0);
    ::close(fd);
  }
}

// The body has one deadline for the whole of it; the answer is cut only when its reader stops.
TEST(HttpdDeadlines, BodyAndAnswerDeadlines) {
  std::atomic<bool> streamEnded = false, streamOk = false;
  Options o;
  o.bodyDeadline = 800ms;
  o.writeStall = 800ms;
  Served s(o, [&](Server& srv) {
    srv.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream",
                                       [n = 0](std::size_t, httplib::DataSink& sink) mutable {
                                         if (n++ == 3) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(1200ms);
                                         return sink.write("data: tick\n\n", 12);
                                       });
      Server::closeAfterAnswer();
    });
    // 8 MiB in 64 KiB chunks: far more than the socket buffers hold.
    srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      auto chunk = std::make_shared<std::string>(64 * 1024, 'b');
      res.set_content_provider(
          8u << 20, "application/octet-stream",
          [chunk](std::size_t, std::size_t length, httplib::DataSink& sink) {
            return sink.write(chunk->data(), std::min(length, chunk->size()));
          },
          [&](bool ok) {
            streamOk = ok;
            streamEnded = true;
          });
    });
  });

  // A body that trickles is cut at its deadline although bytes keep coming.
  int fd = dial(s.port);
  sendAll(fd, "POST /echo HTTP/1.1\r\n" + s.host() + "Content-Length: 1000\r\n\r\n");
  {
    Trickler t({fd});
    EXPECT_TRUE(closedWithin(fd, 5s));
  }
  ::close(fd);

  // A slow reader that keeps reading gets all of a long answer, past every deadline.
  fd = dial(s.port);
  const int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sendAll(fd, "GET /big HTTP/1.1\r\n" + s.host() + "\r\n");
  std::size_t total = 0;
  const auto start = Clock::now();
  char buf[256 * 1024];
  while (total < (8u << 20) + 100 && Clock::now() - start < 60s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (Clock::now() - start < 2s) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(total, 8u << 20);
  EXPECT_GT(Clock::now() - start, o.writeStall);
  for (int i = 0; i < 500 && !streamEnded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(streamOk);
  ::close(fd);

  // An event stream quiet for longer than the stall between its events is not cut.
  fd = dial(s.port);
  sendAll(fd, "GET /events HTTP/1.1\r\n" + s.host() + "\r\n");
  std::string events;
  EXPECT_TRUE(closedWithin(fd, 10s, &events));
  EXPECT_EQ(count(events, "data: tick"), 3) << events;
  ::close(fd);

  // A reader that stops is cut after the stall.
  streamEnded = false;
  fd = dial(s.port);
  sendAll(fd, "GET /big HTTP/1.1\r\n" + s.host() + "\r\n");
  for (int i = 0; i < 1000 && !streamEnded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(streamEnded);
  EXPECT_FALSE(streamOk);
  ::close(fd);
}

// Stopping closes the listener and the idle kept-alive connections at once.
TEST(HttpdShutdown, IdleKeptAliveConnectionsDoNotHoldTheStop) {
  auto s = std::make_unique<Served>(Options{.idle = 60s});
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) {
    const int fd = dial(s->port);
    sendAll(fd, "GET /hello HTTP/1.1\r\n" + s->host() + "\r\n");
    EXPECT_TRUE(readAnswer(fd).starts_with("HTTP/1.1 200"));
    fds.push_back(fd);
  }
  fds.push_back(dial(s->port));  // accepted, nothing sent yet
  const int port = s->port;
  const auto start = Clock::now();
  s->stop();
  EXPECT_LT(Clock::now() - start, 1s);
  for (int fd : fds) {
    EXPECT_TRUE(closedWithin(fd, 1s));
    ::close(fd);
  }
  EXPECT_LT(dial(port), 0);
}

TEST(HttpdShutdown, ARequestUnderWayIsAnsweredWithClose) {
  std::atomic<bool> inHandler = false, release = false;
  Served s({}, [&](Server& srv) {
    srv.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      inHandler = true;
      while (!release) std::this_thread::sleep_for(5ms);
      res.set_content("done", "text/plain");
    });
  });
  const int fd = dial(s.port);
  sendAll(fd, "GET /slow HTTP/1.1\r\n" + s.host() + "\r\n");
  while (!inHandler) std::this_thread::sleep_for(5ms);
  s.srv.beginShutdown();
  release = true;
  std::string got;
  EXPECT_TRUE(closedWithin(fd, 5s, &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_EQ(count(got, "Connection: close\r\n"), 1) << got;
  ::close(fd);
}

TEST(HttpdShutdown, StoppingBeforeServingFreesThePort) {
  Server srv;
  auto port = srv.bind("127.0.0.1", 0);
  ASSERT_TRUE(port);
  Server other;
  auto taken = other.bind("127.0.0.1", *port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(),
            "listen tcp 127.0.0.1:" + std::to_string(*port) + ": bind: address already in use");
  srv.beginShutdown();
  EXPECT_TRUE(srv.serve());
  EXPECT_TRUE(other.bind("127.0.0.1", *port));
}

TEST(HttpdTls, ServesTlsUnderTheSameRules) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "httpd_tls";
  std::filesystem::create_directories(dir);
  testing::writeLocalTlsPair((dir / "cert.pem").string(), (dir / "key.pem").string());

  Server bad;
  auto refused = bad.useTls((dir / "missing.pem").string(), (dir / "key.pem").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the TLS certificate or key cannot be used");

  Options o;
  o.headDeadline = 1s;
  Served s(o, [&](Server& srv) {
    ASSERT_TRUE(srv.useTls((dir / "cert.pem").string(), (dir / "key.pem").string()));
  });
  httplib::SSLClient client("127.0.0.1", s.port);
  client.enable_server_certificate_verification(false);
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = client.Post("/echo", "over tls " + std::to_string(i), "text/plain");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "over tls " + std::to_string(i));
    EXPECT_EQ(r->get_header_value_count("Connection"), 1u);
  }

  // A client that never finishes its handshake is closed at the head deadline, and an honest
  // one is served meanwhile.
  const int fd = dial(s.port);
  sendAll(fd, std::string("\x16\x03\x01", 3));
  httplib::SSLClient other("127.0.0.1", s.port);
  other.enable_server_certificate_verification(false);
  auto r = other.Get("/hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hi");
  EXPECT_TRUE(closedWithin(fd, 5s));
  ::close(fd);
}

}  // namespace
}  // namespace velmora::httpd
