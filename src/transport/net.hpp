// Sockets with Go-style deadlines over POSIX: every blocking call polls with the nearer of its
// deadline and a wake-up descriptor, so Close from another thread ends a blocked read, write or
// accept at once. Internal to the transport.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "transport/transport.hpp"

namespace velmora::transport::net {

// Sentinels callers classify read failures by (Go's io.EOF, io.ErrUnexpectedEOF, a net error whose
// Timeout() is true, net.ErrClosed).
const Error& errEOF();
const Error& errUnexpectedEOF();
const Error& errTimeout();
const Error& errClosed();
[[nodiscard]] bool isTimeout(const Error& e);
[[nodiscard]] bool isEOF(const Error& e);  // EOF or unexpected EOF

// The descriptor pair and in-flight bookkeeping shared by every socket kind: the descriptor is
// released by whoever leaves last once the socket is closed, so no call ever polls a reused fd.
class Fd {
 public:
  explicit Fd(int fd);
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // -1 when closed; otherwise the fd, which stays valid until leave().
  int enter();
  void leave();
  // False when already closed.
  bool close();
  bool closed() const { return closed_.load(); }
  int wakeFd() const { return wake_; }
  int raw() const { return fd_; }  // only while entered or before any close

  // Keeps the descriptor open for the length of one operation; fd() is -1 when already closed.
  class Use {
   public:
    explicit Use(Fd& f) : f_(f), fd_(f.enter()) {}
    ~Use() {
      if (fd_ >= 0) f_.leave();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    int fd() const { return fd_; }

   private:
    Fd& f_;
    int fd_;
  };

 private:
  std::mutex m_;
  int fd_;
  int wake_;
  int inFlight_ = 0;
  std::atomic<bool> closed_{false};
};

enum class Wait { Ready, Timeout, Woken };
// Polls fd for `events` until the deadline or a wake-up.
Wait pollOne(int fd, short events, int wakeFd, TimePoint deadline);

class Conn {
 public:
  Conn(int fd, std::string local, std::string remote);
  // Some bytes (at least one), or an error; EOF when the peer closed its side. `deadline`, when
  // given, stands in for the read deadline (a session's read-ahead reads without one).
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> buf,
                                         std::optional<TimePoint> deadline = std::nullopt);
  [[nodiscard]] Status write(ByteView b);
  void setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  void setReadDeadline(TimePoint t) { rdl_.store(t.time_since_epoch().count()); }
  void setWriteDeadline(TimePoint t) { wdl_.store(t.time_since_epoch().count()); }
  [[nodiscard]] TimePoint readDeadline() const { return TimePoint{Duration(rdl_.load())}; }
  // Idempotent; wakes blocked calls. Returns false when it was already closed.
  bool close();
  [[nodiscard]] bool closed() const { return fd_.closed(); }
  const std::string& localAddr() const { return local_; }
  const std::string& remoteAddr() const { return remote_; }
  // Host part of the remote address, without the port.
  [[nodiscard]] std::string remoteHost() const;
  // "<op> tcp local->remote: <sentinel>", still recognisable as the sentinel.
  [[nodiscard]] Error opWrapped(const char* op, const Error& sentinel) const;

 private:
  Error opError(const char* op, int err) const;
  Fd fd_;
  std::string local_, remote_;
  std::atomic<TimePoint::rep> rdl_{noDeadline.time_since_epoch().count()};
  std::atomic<TimePoint::rep> wdl_{noDeadline.time_since_epoch().count()};
};
using ConnPtr = std::shared_ptr<Conn>;

// Connects within the context (its stop request or deadline ends the attempt). Go's wording:
// "dial tcp ADDR: connect: connection refused". `localHost`, when not empty, is the address the
// connection leaves from (tests dial from a second loopback address).
[[nodiscard]] Result<ConnPtr> dialTCP(const Context& ctx, const std::string& addr,
                                      const std::string& localHost = "");

class Listener {
 public:
  // "listen tcp HOST:PORT: bind: address already in use" on failure.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> listen(const std::string& host, int port);
  // Blocks until a connection, close() or an error; `transient` tells errors worth a retry.
  [[nodiscard]] Result<ConnPtr> accept(bool* transient = nullptr);
  [[nodiscard]] Status close();
  // Requested by the first close(), so a worker can wait for it.
  [[nodiscard]] std::stop_token closedToken() const { return closed_.get_token(); }
  const std::string& addr() const { return addr_; }
  Listener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}

 private:
  Fd fd_;
  std::string addr_;
  std::stop_source closed_;
};

class UdpSocket {
 public:
  enum class Reuse { none, shared };
  // Binds with broadcast permission. Reuse::shared lets other sockets that ask the same bind the
  // same address and port (SO_REUSEADDR, and SO_REUSEPORT for the same user): each of them gets
  // every broadcast, while a unicast datagram reaches only one.
  [[nodiscard]] static Result<std::unique_ptr<UdpSocket>> bind(const std::string& host, int port,
                                                               Reuse reuse = Reuse::none);
  struct Datagram {
    std::size_t size = 0;  // the datagram's real length, which may exceed the buffer
    std::string fromHost;
  };
  [[nodiscard]] Result<Datagram> recvFrom(std::span<std::uint8_t> buf, TimePoint deadline);
  void sendTo(const std::string& addr, ByteView b);  // errors ignored by design
  void close() { fd_.close(); }
  const std::string& addr() const { return addr_; }
  UdpSocket(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}

 private:
  Fd fd_;
  std::string addr_;
};

// "host:port" with IPv6 hosts in brackets.
[[nodiscard]] std::string joinHostPort(const std::string& host, int port);
// Splits "host:port" ("[v6]:port" too); false when it does not parse.
[[nodiscard]] bool splitHostPort(const std::string& addr, std::string& host, int& port);

}  // namespace velmora::transport::net
