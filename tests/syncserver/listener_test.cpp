// The sync server against strangers: slow, idle and trickling connections, endless headers and
// refused bodies, with its default limits, in process and as the program users run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/raw_http.hpp"
#include "local_tls.hpp"
#include "spawn_server.hpp"
#include "sync_server.hpp"

namespace velmora::syncserver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kAnyVault = std::string(32, 'a');

using testing::closedWithin;
using testing::dial;
using testing::oneClosingAnswer;
using testing::residentBytes;
using testing::sendAll;

// The program on a fresh database, its port read from its first line; killed at the end.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    char tmpl[] = "/tmp/syncsrvXXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    args.insert(args.begin(), {"--db", (dir / "sync.db").string()});
    const Child child = spawnServer(args);
    pid = child.pid;
    port = child.port;
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    fs::remove_all(dir);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  fs::path dir;
  pid_t pid = -1;
  int port = 0;
};

// One honest request without credentials, timed from the connect to the whole answer.
Clock::duration timedHonest(int port, const char* from, std::string* got) {
  const auto start = Clock::now();
  const int fd = dial(port, from);
  if (fd < 0) return 1h;
  sendAll(fd, "GET /v1/vaults/" + kAnyVault +
                  "/bootstrap HTTP/1.1\r\nHost: sync.example\r\nConnection: close\r\n\r\n");
  closedWithin(fd, 10s, got);
  ::close(fd);
  return Clock::now() - start;
}

// Sixty-four connections that trickle their heads and sixty-four that say nothing hold no one
// up with the default limits, from another address or from theirs.
TEST(SyncServerListener, SlowAndIdleConnectionsDelayNoOne) {
  Program server({"--listen", "127.0.0.1:0"});
  ASSERT_GT(server.port, 0);
  std::vector<int> slow, idle;
  for (int i = 0; i < 64; ++i) {
    slow.push_back(dial(server.port));
    sendAll(slow.back(), "GET /v1/vaults/" + kAnyVault + "/manifest HTTP/1.1\r\n");
    idle.push_back(dial(server.port, "127.0.0.3"));
  }
  std::atomic<bool> trickling = true;
  std::thread trickle([&] {
    while (trickling) {
      for (int fd : slow) (void)::send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(200ms);
    }
  });
  for (const char* from : {"127.0.0.2", "127.0.0.1", "127.0.0.3"}) {
    for (int i = 0; i < 3; ++i) {
      std::string got;
      const auto took = timedHonest(server.port, from, &got);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << from << ": " << got;
      EXPECT_LT(took, 1s) << from;
    }
  }
  trickling = false;
  trickle.join();
  for (int fd : slow) ::close(fd);
  for (int fd : idle) ::close(fd);
}

// Header lines without end, 64 MiB of them, leave the server's memory where it was.
TEST(SyncServerListener, EndlessHeadersDoNotGrowTheServer) {
  Program server({"--listen", "127.0.0.1:0"});
  ASSERT_GT(server.port, 0);
  std::string got;
  (void)timedHonest(server.port, "127.0.0.1", &got);
  const std::size_t before = residentBytes(server.pid);
  ASSERT_GT(before, 0u);
  std::string lines;
  while (lines.size() < 64 * 1024) lines += "X-Endless: " + std::string(100, 'e') + "\r\n";
  std::size_t sent = 0;
  std::string first;
  for (int conn = 0; conn < 256 && sent < (64u << 20); ++conn) {
    const int fd = dial(server.port);
    sendAll(fd, "GET /v1/vaults/" + kAnyVault + "/manifest HTTP/1.1\r\n");
    for (int i = 0; i < 16 && sent < (64u << 20); ++i) {
      const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (conn == 0) closedWithin(fd, 5s, &first);
    ::close(fd);
  }
  EXPECT_TRUE(first.starts_with("HTTP/1.1 431")) << first.substr(0, 100);
  EXPECT_LT(residentBytes(server.pid), before + (16u << 20));
  const auto took = timedHonest(server.port, "127.0.0.2", &got);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 ")) << got;
  EXPECT_LT(took, 1s);
}

// A request refused before its body is read closes its connection: what the client sent as a
// body is never read as a request of its own.
TEST(SyncServerListener, ARefusedBodyEndsTheConnection) {
  util::FakeClock clock{util::Time::fromUnix(1'800'000'000, 0)};
  char tmpl[] = "/tmp/syncsrvXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto store = SqliteStore::open((dir / "sync.db").string());
  ASSERT_TRUE(store);
  {
    Server server(**store, {.clock = &clock});
    auto port = server.start("127.0.0.1", 0);
    ASSERT_TRUE(port);
    const std::string next =
        "GET /v1/vaults/" + kAnyVault + "/bootstrap HTTP/1.1\r\nHost: sync.example\r\n\r\n";
    const std::string put = "PUT /v1/vaults/" + kAnyVault + "/items/" + std::string(31, '0') +
                            "1 HTTP/1.1\r\nHost: sync.example\r\n";
    struct Case {
      const char* name;
      std::string request;
      int status;
    } cases[] = {
        {"over the cap", put + "Content-Length: 99999999\r\n\r\n" + next, 413},
        {"chunked",
         put + "Transfer-Encoding: chunked\r\n\r\n" + std::to_string(next.size()) + "\r\n" + next +
             "\r\n0\r\n\r\n",
         411},
        {"length that is no number", put + "Content-Length: 12x\r\n\r\n" + next, 400},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const int fd = dial(*port);
      sendAll(fd, c.request + next);
      std::string got;
      EXPECT_TRUE(closedWithin(fd, 5s, &got));
      EXPECT_TRUE(oneClosingAnswer(got, c.status));
      ::close(fd);
    }
  }
  store->reset();
  fs::remove_all(dir);
}

// The flags reach the listener: --help names every limit, a bad value is refused, and a short
// head timeout ends a trickling connection.
TEST(SyncServerListener, FlagsSetTheLimits) {
  FILE* help = ::popen((std::string(VELMORA_SYNC_SERVER_BIN) + " --help").c_str(), "r");
  ASSERT_NE(help, nullptr);
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, help) != nullptr) text += buf;
  EXPECT_EQ(::pclose(help), 0);
  for (const char* flag :
       {"--workers", "--head-timeout", "--body-timeout", "--write-timeout", "--idle-timeout",
        "--max-head-bytes", "--max-headers", "--max-connections", "--max-per-address"})
    EXPECT_NE(text.find(flag), std::string::npos) << flag;

  {
    Program bad({"--listen", "127.0.0.1:0", "--head-timeout", "soon"});
    int st = 0;
    ASSERT_EQ(::waitpid(bad.pid, &st, 0), bad.pid);
    bad.pid = -1;
    EXPECT_EQ(WEXITSTATUS(st), 2);
  }

  Program server({"--listen", "127.0.0.1:0", "--head-timeout", "500ms", "--max-headers", "5"});
  ASSERT_GT(server.port, 0);
  int fd = dial(server.port);
  sendAll(fd, "GET /v1/vaults/" + kAnyVault + "/manifest HTTP/1.1\r\n");
  const auto start = Clock::now();
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    sendAll(fd, "X");
    cut = closedWithin(fd, 100ms);
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(Clock::now() - start, 5s);
  ::close(fd);
  fd = dial(server.port);
  sendAll(fd, "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\nF: 1\r\n\r\n");
  std::string got;
  EXPECT_TRUE(closedWithin(fd, 5s, &got));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 431")) << got;
  ::close(fd);
}

// HTTPS on an outside-facing listen address, under the same limits.
TEST(SyncServerListener, ServesTls) {
  const fs::path dir = fs::path(::testing::TempDir()) / "syncsrv_tls";
  fs::create_directories(dir);
  testing::writeLocalTlsPair((dir / "cert.pem").string(), (dir / "key.pem").string());
  Program server({"--listen", "127.0.0.1:0", "--tls-cert", (dir / "cert.pem").string(), "--tls-key",
                  (dir / "key.pem").string()});
  ASSERT_GT(server.port, 0);
  const int idle = dial(server.port);  // holds no one up while its handshake never comes
  httplib::SSLClient c("127.0.0.1", server.port);
  c.enable_server_certificate_verification(false);
  c.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/v1/vaults/" + kAnyVault + "/bootstrap");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 404);
  }
  ::close(idle);
}

}  // namespace
}  // namespace velmora::syncserver
