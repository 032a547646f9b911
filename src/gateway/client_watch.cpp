// The worker that cancels a request whose client has gone away.
#include "gateway/detail/client_watch.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

namespace velmora::server::detail {

namespace {

// A request that ends sooner is never looked for: most do, and finding a connection costs a pass
// over the process's descriptors.
constexpr auto findAfter = std::chrono::milliseconds(20);

struct Ends {
  int localPort = 0, remotePort = 0, fd = -1;
  std::string localAddr, remoteAddr;
};

bool addrPort(const sockaddr_storage& ss, std::string& addr, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    if (inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf) == nullptr) return false;
    port = ntohs(a.sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf) == nullptr) return false;
    port = ntohs(a.sin6_port);
  } else {
    return false;
  }
  addr = buf;
  return true;
}

// Every connected TCP socket of this process with its two ends.
std::vector<Ends> connectedSockets(int skipFd) {
  std::vector<Ends> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == skipFd || fd == ::dirfd(d)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0)
      continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    Ends x;
    x.fd = static_cast<int>(fd);
    if (addrPort(local, x.localAddr, x.localPort) && addrPort(peer, x.remoteAddr, x.remotePort))
      out.push_back(std::move(x));
  }
  ::closedir(d);
  return out;
}

}  // namespace

ClientWatch::ClientWatch() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ClientWatch::~ClientWatch() {
  if (worker_.joinable()) {
    worker_.request_stop();
    wake();
    worker_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

ClientWatch::Guard& ClientWatch::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    end();
    w_ = std::exchange(o.w_, nullptr);
    id_ = o.id_;
  }
  return *this;
}

void ClientWatch::Guard::end() {
  if (w_ != nullptr) std::exchange(w_, nullptr)->unwatch(id_);
}

ClientWatch::Guard ClientWatch::watch(const httplib::Request& req, util::Context ctx) {
  if (wakeFd_ < 0 || req.remote_port <= 0 || req.local_port <= 0) return {};
  std::lock_guard lock(mu_);
  if (!worker_.joinable()) worker_ = std::jthread([this](std::stop_token st) { loop(st); });
  const std::uint64_t id = next_++;
  const bool first = entries_.empty();
  entries_.emplace(id, Entry{req.local_addr, req.remote_addr, req.local_port, req.remote_port,
                             std::move(ctx), -1, false, std::chrono::steady_clock::now()});
  // With nothing to look for the worker sleeps without a time limit; with something it wakes
  // when the oldest is due, and every later entry is due later still.
  if (first || idle_) wake();
  return Guard(this, id);
}

void ClientWatch::unwatch(std::uint64_t id) {
  // The worker may still poll the descriptor; it answers only for entries that still exist.
  std::lock_guard lock(mu_);
  entries_.erase(id);
}

void ClientWatch::wake() {
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void ClientWatch::loop(std::stop_token st) {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  while (!st.stop_requested()) {
    int timeoutMs = -1;
    bool find = false;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [id, e] : entries_) {
        if (e.fd >= 0 || e.lost) continue;
        if (now - e.since >= findAfter) {
          find = true;
        } else {
          const auto left =
              std::chrono::ceil<std::chrono::milliseconds>(findAfter - (now - e.since));
          const int ms = static_cast<int>(left.count());
          if (timeoutMs < 0 || ms < timeoutMs) timeoutMs = ms;
        }
      }
    }
    if (find) {
      const std::vector<Ends> socks = connectedSockets(wakeFd_);
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (auto& [id, e] : entries_) {
        if (e.fd >= 0 || e.lost || now - e.since < findAfter) continue;
        e.lost = true;  // unless found below: then it is not looked for again
        for (const auto& s : socks)
          if (s.localPort == e.localPort && s.remotePort == e.remotePort &&
              s.remoteAddr == e.remoteAddr && s.localAddr == e.localAddr) {
            e.fd = s.fd;
            e.lost = false;
            break;
          }
      }
      continue;
    }
    fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
    ids.assign(1, 0);
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, e] : entries_)
        if (e.fd >= 0 && !e.lost) {
          fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      idle_ = timeoutMs < 0;
    }
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    {
      std::lock_guard lock(mu_);
      idle_ = false;
    }
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t drained = 0;
      (void)!::read(wakeFd_, &drained, sizeof drained);
    }
    std::lock_guard lock(mu_);
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      // An entry that is gone may have left its descriptor to a new connection: only a live
      // entry's descriptor is still its own.
      auto it = entries_.find(ids[i]);
      if (it == entries_.end()) continue;
      it->second.lost = true;
      it->second.ctx.cancel();
    }
  }
}

}  // namespace velmora::server::detail
