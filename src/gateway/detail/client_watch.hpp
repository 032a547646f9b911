// Notices a client that closes its connection while the gateway still works on its answer, so
// that the provider call made for it stops at once instead of running to its time limit.
//
// cpp-httplib hands a handler no socket, so a request names its connection by its two ends;
// one worker finds the descriptor with those ends and waits in poll(2) for the peer's close on
// every watched connection at once. The handler's thread never waits for any of this.
//
// Thread safety: any thread may start and end a watch. The worker starts with the first watch.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "util/context.hpp"

namespace velmora::server::detail {

class ClientWatch {
 public:
  ClientWatch();
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Until it is destroyed, cancels `ctx` when the client of `req` closes its connection.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : w_(o.w_), id_(o.id_) { o.w_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { end(); }
    void end();

   private:
    friend class ClientWatch;
    Guard(ClientWatch* w, std::uint64_t id) : w_(w), id_(id) {}
    ClientWatch* w_ = nullptr;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Guard watch(const httplib::Request& req, util::Context ctx);

 private:
  struct Entry {
    std::string localAddr, remoteAddr;
    int localPort = 0, remotePort = 0;
    util::Context ctx;
    int fd = -1;        // not found yet
    bool lost = false;  // not to be found, or already fired
    std::chrono::steady_clock::time_point since;
  };
  void unwatch(std::uint64_t id);
  void wake();
  void loop(std::stop_token st);

  std::mutex mu_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
  bool idle_ = false;  // the worker waits without a time limit
  int wakeFd_ = -1;
  std::jthread worker_;
};

}  // namespace velmora::server::detail
