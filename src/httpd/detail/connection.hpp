// An accepted connection, and the httplib Stream a worker serves one request of it through.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "httpd/httpd.hpp"

namespace velmora::httpd::detail {

using Clock = std::chrono::steady_clock;

struct Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// Fresh: accepted, nothing read. Head: part of a head has arrived. Busy: a worker serves it.
// Idle: kept alive between requests. Draining: refused; what the client still sends is read
// and dropped for a moment so that it sees the answer rather than a reset. Only Busy ones are
// out of the accept loop's hands.
enum class Stage { Fresh, Head, Busy, Idle, Draining };

struct Conn {
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  int fd = -1;
  SSL* ssl = nullptr;
  bool handshaken = false;
  std::string remoteIp, localIp;
  int remotePort = 0, localPort = 0;
  Stage stage = Stage::Fresh;
  Clock::time_point deadline;  // of the current stage
  short events = 0;            // what the accept loop polls for
  // Read ahead: the head being gathered, then (back from a worker) what followed a request.
  std::string in;
  std::size_t scanned = 0;  // bytes of `in` already searched for the end of the head
  std::size_t lines = 0;    // line ends among them
  std::size_t headLen = 0;  // of the request handed to a worker
  std::size_t drained = 0;
};

// Waits until `fd` has `events` or the deadline passes; true only for the events.
bool waitFor(int fd, short events, Clock::time_point deadline);

// Reads what the connection has without waiting, up to `max` bytes appended to `out`: the count
// read, 0 when nothing is there, -1 at its end or on a failure. TLS bytes are decrypted.
ssize_t readNow(Conn& c, std::string& out, std::size_t max);
// Writes without waiting, as much as goes.
void writeNow(Conn& c, std::string_view data);

// One request of a connection whose whole head has arrived: the head and whatever followed it
// come from the read-ahead, the rest of the body from the socket within the body deadline.
class Exchange final : public httplib::Stream {
 public:
  Exchange(Conn& c, std::size_t headLen, const Options& opts);
  ~Exchange() override;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Whether httplib took the whole head (a request it could not parse stops early).
  [[nodiscard]] bool headRead() const { return handed_ >= headLen_; }
  [[nodiscard]] std::uint64_t bodyRead() const {
    return handed_ > headLen_ ? handed_ - headLen_ : 0;
  }
  [[nodiscard]] std::optional<std::string> authorization() const;
  // What arrived beyond this request, for the next one; TLS records already decrypted included.
  [[nodiscard]] std::string leftover();
  // The connection ends: the write side closes, and when asked what the client still sends is
  // read and dropped for a moment so that it sees the answer rather than a reset.
  void finish(bool drain);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return c_.fd; }

  // The settling of the answer's head, on the worker's thread.
  bool closeAfter = false;   // a handler asked for the close
  bool answered = false;     // the answer's head was settled
  bool close = false;        // the answer said the connection closes
  bool bodyPending = false;  // part of the request body was never read

 private:
  // Waits for room to write; false once the client has taken nothing for a whole stall.
  [[nodiscard]] bool waitForRoom() const;

  Conn& c_;
  const Options& opts_;
  std::size_t headLen_;
  std::string ahead_;  // the read-ahead taken from the connection
  std::size_t off_ = 0;
  std::uint64_t handed_ = 0;
  Clock::time_point bodyDeadline_;
};

}  // namespace velmora::httpd::detail
