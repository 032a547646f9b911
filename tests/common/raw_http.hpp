// Raw TCP clients for the listener tests: connections from any 127.0.0.0/8 address, bytes sent
// as-is, and reads bounded by a deadline, for requests no HTTP library would send (trickled
// heads, smuggled bodies, handshakes that never come). Also the resident memory of a process,
// for the tests that flood a listener and check it stayed within bounds.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora::testing {

// A connection from `from` (any 127.0.0.0/8 address) to 127.0.0.1:port; -1 when it cannot be
// made.
inline int dial(int port, const char* from = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends all of `s`, stopping quietly when the peer has gone (the tests look at what comes back).
inline void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads until the peer closes (true) or `within` passes (false); what arrived goes to `got`.
inline bool closedWithin(int fd, std::chrono::milliseconds within, std::string* got = nullptr) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + within;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    if (got != nullptr) got->append(buf, static_cast<std::size_t>(n));
  }
}

// Reads one answer whose body has a Content-Length; the whole text, or what came when `within`
// passed or the peer closed first ("" when nothing came).
inline std::string readAnswer(int fd, std::chrono::milliseconds within = std::chrono::seconds(5)) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + within;
  std::string got;
  char buf[4096];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto cl = got.find("Content-Length: ");
      const std::size_t len =
          cl != std::string::npos && cl < end ? std::stoul(got.substr(cl + 16)) : 0;
      if (got.size() >= end + 4 + len) return got;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// How many times `needle` occurs in `hay`, overlaps included.
inline int count(std::string_view hay, std::string_view needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// `got` holds exactly one answer, with `status`, and that answer closes the connection with a
// single Connection header.
inline ::testing::AssertionResult oneClosingAnswer(const std::string& got, int status) {
  if (!got.starts_with("HTTP/1.1 " + std::to_string(status)))
    return ::testing::AssertionFailure() << "not a " << status << " answer: " << got;
  if (count(got, "HTTP/1.1 ") != 1) return ::testing::AssertionFailure() << "more answers: " << got;
  if (count(got, "Connection: ") != 1 || count(got, "Connection: close\r\n") != 1)
    return ::testing::AssertionFailure() << "not one Connection: close: " << got;
  return ::testing::AssertionSuccess();
}

// The resident set of process `pid` (this one by default) in bytes; 0 when it cannot be read.
inline std::size_t residentBytes(pid_t pid = ::getpid()) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

}  // namespace velmora::testing
