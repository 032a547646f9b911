// Loopback session pairs and in-memory byte sources and sinks for the transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "transfer/internal.hpp"
#include "transport/internal.hpp"

namespace velmora::transfer::testing {

using namespace std::chrono_literals;

// A TCP connection over 127.0.0.1 (port chosen by the system), made with plain socket calls.
inline std::pair<transport::net::ConnPtr, transport::net::ConnPtr> loopbackConns() {
  const int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(ln, 1), 0);
  EXPECT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int s = ::accept4(ln, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(ln);
  ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
  for (int fd : {c, s}) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return {std::make_shared<transport::net::Conn>(c, "127.0.0.1:0", where),
          std::make_shared<transport::net::Conn>(s, where, "127.0.0.1:0")};
}

struct SessionPair {
  transport::SessionPtr a, b;  // a dials, b listens
};

// Two ends of one session over 127.0.0.1 under a fixed key, with the given dialect and
// capability bits; the handshake itself is the transport's business and tested there.
inline SessionPair sessionPair(std::uint8_t proto = 2,
                               std::uint32_t caps = transport::CapVaultTransfer |
                                                    transport::CapSavedDevices |
                                                    transport::CapPairOnly) {
  auto [c, srv] = loopbackConns();
  auto result = [&] {
    transport::handshakeResult r;
    r.key = SecretBytes(Bytes(32, 0x42));
    r.proto = {proto, caps};
    return r;
  };
  return {transport::makeSession(c, result(), transport::roleClient),
          transport::makeSession(srv, result(), transport::roleServer)};
}

inline Context bg() {
  return Context::background();
}

template <class F>
auto async(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f));
}

// A deterministic byte pattern of any length, produced as it is read.
inline std::uint8_t patternByte(std::int64_t i) {
  return static_cast<std::uint8_t>((i * 131 + (i >> 13)) & 0xff);
}

class PatternReader final : public ReadCloser {
 public:
  // failAt: the read that reaches this offset fails with "disk gone" after the bytes before it.
  explicit PatternReader(std::int64_t size, std::int64_t flipAt = -1, std::int64_t failAt = -1)
      : size_(size), flipAt_(flipAt), failAt_(failAt) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (pos_ == failAt_) return std::unexpected(Error("disk gone"));
    // Odd-sized short reads, so the sender's refill loop is exercised too.
    const std::size_t want = std::min<std::size_t>(buf.size(), 300007);
    const std::int64_t end = failAt_ >= 0 ? std::min(size_, failAt_) : size_;
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(want), end - pos_));
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = patternByte(pos_ + static_cast<std::int64_t>(i));
      if (pos_ + static_cast<std::int64_t>(i) == flipAt_) buf[i] ^= 0x01;
    }
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }
  Status Close() override {
    ++closes;
    return {};
  }
  int closes = 0;

 private:
  std::int64_t size_, flipAt_, failAt_, pos_ = 0;
};

inline Digest patternDigest(std::int64_t size) {
  PatternReader r(size);
  return *SumSHA256(r);
}

// Checks every byte against the pattern as it arrives, so no size needs the payload in memory.
class CheckingSink final : public Sink {
 public:
  Status Write(ByteView b) override {
    ++writes;
    if (writeErr) return std::unexpected(Error(writeErr));
    for (std::size_t i = 0; i < b.size(); ++i)
      if (b[i] != patternByte(count + static_cast<std::int64_t>(i))) identical = false;
    count += static_cast<std::int64_t>(b.size());
    return {};
  }
  Status Close() override {
    ++closes;
    if (closeErr) return std::unexpected(Error(closeErr));
    return {};
  }
  std::int64_t count = 0;
  int writes = 0;
  int closes = 0;
  bool identical = true;
  const char* closeErr = nullptr;
  const char* writeErr = nullptr;
};

template <class T>
Error errorOf(const std::expected<T, Error>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? Error("(no error)") : r.error();
}

}  // namespace velmora::transfer::testing
