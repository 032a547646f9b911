// A password sent to the browser-mode bridge leaves no copy in the process once its call is
// answered: not in the buffers the bridge reads and parses it into, and not in the HTTP server's
// own read buffer on the worker thread's stack, which outlives the request (the worker waits for
// the next one).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "shell/shell.hpp"
#include "watch.hpp"

namespace velmora::residue {
namespace {

using util::asBytes;

constexpr std::string_view kPassword = "typed master password 4c1e9b07d2";

// Sends `request` on a new connection and reads the whole answer; false when none came.
bool exchange(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  // The answer is "null" with its head; the server closes after it (Connection: close).
  char buf[1024];
  std::size_t got = 0;
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got += static_cast<std::size_t>(n);
  ::close(fd);
  return ok && got > 0;
}

// The copies to look out for sit in dead frames of the listener's threads: the accept loop that
// reads the head (and any body that came with it) and the worker that serves the call. Vector
// registers hold pieces of what was last copied or searched, and a lazily bound function's first
// call saves them all on the stack.
TEST(BrowserCallResidue, CallBodyLeavesNoCopyBehind) {
  clearWatch();
  shell::Bridge bridge;
  std::atomic<int> taken{0};
  bridge.bind("main.App.Take", [&](const shell::Json& args) -> shell::MethodResult {
    if (args.size() == 1 && args[0].is_string() &&
        args[0].get_ref<const std::string&>() == kPassword)
      ++taken;
    return shell::Json(nullptr);
  });
  shell::AppOptions opts;
  opts.bridge = &bridge;
  auto app = shell::BrowserApplication::start(std::move(opts));
  ASSERT_TRUE(app) << app.error().text();
  std::thread runner([&] { (void)(*app)->run(); });
  struct Stop {
    shell::BrowserApplication& app;
    std::thread& t;
    ~Stop() {
      app.quit();
      t.join();
    }
  } stop{**app, runner};

  const std::size_t i = watch(asBytes(kPassword), "password in a call");
  {
    // Built in one buffer of its final size and wiped once sent, so the test holds no copy.
    constexpr std::string_view open = R"({"method":"main.App.Take","args":[")";
    constexpr std::string_view close = R"("]})";
    const std::string head =
        "POST /__velmora/call HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*app)->port()) +
        "\r\n" + std::string(shell::TokenHeader) + ": " + (*app)->token() +
        "\r\nConnection: close\r\nContent-Type: application/json\r\n" +
        "Content-Length: " + std::to_string(open.size() + kPassword.size() + close.size()) +
        "\r\n\r\n";
    std::string request;
    request.reserve(head.size() + open.size() + kPassword.size() + close.size());
    request.append(head).append(open).append(kPassword).append(close);
    ASSERT_TRUE(exchange((*app)->port(), request));
    util::wipe(request);
  }
  EXPECT_EQ(taken.load(), 1) << "the call did not arrive";
  EXPECT_EQ(memoryHits(i), 0u) << "the password of a call is still in memory after its answer";
}

}  // namespace
}  // namespace velmora::residue
