// A private vault folder, cache folder and device key for one test, fast Argon2id, and an App over
// them. `reopen` stands for a restart of the program on the same files.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/primitives.hpp"
#include "desktop/app.hpp"
#include "desktop/session/errorlog.hpp"
#include "platform/protect.hpp"

namespace velmora::desktop::testing {

namespace fs = std::filesystem;

inline const core::ArgonParams kFastArgon{.M = 64, .T = 1, .P = 1, .SaltLen = 16};

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Finds nothing: for error-log records that carry no secrets, without building the real scanner.
class QuietScanner final : public scanner::Scanner {
 public:
  scanner::ScanResult Scan(const util::Context&, util::ByteView) const override {
    return scanner::Findings{};
  }
};

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The transport an unlock starts listens and announces on 127.0.0.1 only, to nobody.
inline void loopbackNetwork(const std::vector<std::string>& targets = {}, int handshakeMs = 0) {
  std::string t;
  for (const auto& x : targets) t += (t.empty() ? "\"" : ",\"") + x + "\"";
  const std::string v =
      "{\"bind\":\"127.0.0.1\",\"discovery_port\":" + std::to_string(freeUdpPort()) +
      ",\"discovery_bind\":[\"127.0.0.1\"],\"targets\":[" + t +
      "],\"handshake_ms\":" + std::to_string(handshakeMs) + "}";
  ::setenv("VELMORA_TEST_NETWORK", v.c_str(), 1);
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-app-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    loopbackNetwork();
    platform::setDeviceKeyPath((root / "device" / "protect.key").string());
    setErrorLogPath("");
    savedArgon = core::DefaultArgonParams;
    core::DefaultArgonParams = kFastArgon;
    vaultFile = root / "config" / "tessary" / "vault.bin";
    dir = vaultFile.parent_path();
    app = NewApp({.path = vaultFile.string()});
  }
  void TearDown() override {
    app.reset();
    core::DefaultArgonParams = savedArgon;
    platform::setDeviceKeyPath("");
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void reopen() {
    app.reset();
    app = NewApp({.path = vaultFile.string()});
  }

  // A new version-3 vault; its secret key's display form.
  std::string createVault(std::string_view password = "correct horse") {
    auto made = app->InitTwoFactor(password);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().text());
    return made ? made->SecretKey : std::string();
  }

  fs::path root;
  fs::path vaultFile;
  fs::path dir;
  std::unique_ptr<App> app;
  core::ArgonParams savedArgon;
};

// The call fails with exactly this text.
#define EXPECT_ERR(expr, wantText)                                      \
  do {                                                                  \
    auto r_ = (expr);                                                   \
    ASSERT_FALSE(r_.has_value()) << "expected failure: " << (wantText); \
    EXPECT_EQ(r_.error().text(), std::string(wantText));                \
  } while (0)

}  // namespace velmora::desktop::testing
