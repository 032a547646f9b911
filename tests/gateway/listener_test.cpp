// The gateway against clients that are slow, kept alive, or sent by a rebound web page.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/raw_http.hpp"
#include "helpers.hpp"

namespace velmora::server {
namespace {

using gwtest::chatBody;
using gwtest::chatStreamText;
using gwtest::GatewayRig;
using gwtest::ProviderShape;
using gwtest::unlimited;
using namespace std::chrono_literals;
using testing::closedWithin;
using testing::dial;
using testing::sendAll;

// One whole exchange from `from` on a connection of its own: the answer's status line and the
// time it took.
std::pair<std::string, std::chrono::steady_clock::duration> honestRequest(const char* from,
                                                                          GatewayRig& rig) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = dial(rig.port(), from);
  if (fd < 0) return {"no connection", {}};
  const std::string req =
      "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port()) +
      "\r\nAuthorization: Bearer " + rig.token() + "\r\nConnection: close\r\n\r\n";
  sendAll(fd, req);
  std::string got;
  closedWithin(fd, 10s, &got);
  ::close(fd);
  return {got.substr(0, got.find("\r\n")), std::chrono::steady_clock::now() - start};
}

// Clients that send their request head a byte at a time and never finish it hold no worker:
// an honest request, from another address or from theirs, is answered within a second.
TEST(Listener, TricklingClientsDoNotDelayAnHonestRequest) {
  GatewayRig rig(unlimited());
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    const int fd = dial(rig.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  const std::string head = "GET /v1/models HTTP/1.1\r\nX-Slow: ";
  std::atomic<bool> stop{false};
  // Bounded: it ends when the test says so, or after 30 s whatever happens.
  std::thread trickle([&] {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (std::size_t k = 0; !stop && std::chrono::steady_clock::now() < until; ++k) {
      for (const int fd : slow)
        (void)::send(fd, &head[k % head.size()], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);  // the trickle is under way
  for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
    SCOPED_TRACE(from);
    const auto [status, took] = honestRequest(from, rig);
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_LT(took, 1s);
  }
  stop = true;
  trickle.join();
  for (const int fd : slow) ::close(fd);
}

// A kept-alive client sends ten streamed requests in a row: each answer says once, and truly,
// that the connection stays open, and the next request on it is served.
TEST(Listener, TenStreamedRequestsOnOneKeptAliveConnection) {
  GatewayRig rig(unlimited());
  rig.fake(ProviderShape::OpenAI).script({.text = "one two three", .piece = 4});
  httplib::Client c("127.0.0.1", rig.port());
  c.set_keep_alive(true);
  c.set_read_timeout(30, 0);
  c.set_default_headers({{"Authorization", "Bearer " + rig.token()}});
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto r = c.Post("/v1/chat/completions", chatBody({"x"}, true), "application/json");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(chatStreamText(r->body).text, "one two three");
    EXPECT_EQ(r->headers.count("Connection"), 1u);
    EXPECT_EQ(r->get_header_value("Connection"), "keep-alive");
  }
}

// A web page whose name was rebound to 127.0.0.1 sends its own name as the Host; with a valid
// token it is still refused, before the token is looked at or anything is sent upstream.
TEST(Listener, OnlyLoopbackHostNamesReachTheRoutes) {
  GatewayRig rig(unlimited());
  struct Case {
    std::string host;
    int status;
  };
  const std::string port = std::to_string(rig.port());
  const Case cases[] = {
      {"evil.example:" + port, 403}, {"127.0.0.1:1", 403},       {"evil.example", 403},
      {"127.0.0.1:" + port, 200},    {"localhost:" + port, 200}, {"LOCALHOST:" + port, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = gwtest::send(rig.port(), "POST", "/v1/chat/completions", chatBody({"hi"}),
                          {{"Authorization", "Bearer " + rig.token()}, {"Host", c.host}});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden");
    }
  }
  EXPECT_EQ(rig.fake(ProviderShape::OpenAI).requests().size(), 3u);
}

// Stopping does not wait for a kept-alive client that has been answered: the server is down and
// its serving thread has ended well within a second.
TEST(Listener, ShutdownClosesIdleKeptAliveConnectionsAtOnce) {
  auto rig = std::make_unique<GatewayRig>(unlimited());
  httplib::Client c("127.0.0.1", rig->port());
  c.set_keep_alive(true);
  c.set_default_headers({{"Authorization", "Bearer " + rig->token()}});
  auto r = c.Get("/v1/models");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  const auto start = std::chrono::steady_clock::now();
  rig.reset();  // Shutdown, then the serving thread is joined
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace velmora::server
