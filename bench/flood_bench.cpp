// What a flood of strangers costs an honest transfer: 1 GiB through a stream session from a node's
// listener to a device dialling from 127.0.0.2, once on a quiet node and once while 1,000 idle
// connections from 127.0.0.1 press on both of its listeners (each one the node closes is dialled
// again a second later, so the flood lasts the whole transfer). Goal: the flooded run keeps at
// least 0.8x the quiet rate (the "vs_quiet" counter).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "transport/internal.hpp"

namespace {
using namespace velmora::transport;

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr int kFlood = 1000;

// The node under the flood and one honest session into it.
struct Setup {
  std::unique_ptr<Node> target, honest;
  std::stop_source stop;
  SessionPtr client, server;

  bool start() {
    NodeConfig t;
    t.PIN = velmora::util::toBytes(std::string_view("vault-pair-secret"));
    t.Self.ID = std::string(32, 'b');
    t.Self.VaultID.fill(7);
    t.Timeout = std::chrono::seconds(10);
    t.BindHost = "127.0.0.1";
    auto n = NewNode(t);
    if (!n) return false;
    target = std::move(*n);
    auto incoming = target->AcceptStream(Context{stop.get_token()});
    (void)target->Listen(Context{stop.get_token()});

    NodeConfig h = t;
    h.Self.ID = std::string(32, 'a');
    h.DialFrom = "127.0.0.2";
    auto m = NewNode(h);
    if (!m) return false;
    honest = std::move(*m);
    Peer p = t.Self;
    p.StreamAddr = target->StreamAddr();
    p.Proto = 2;
    p.Caps = CapVaultTransfer | CapSavedDevices | CapPairOnly;
    auto s = honest->DialStream(Context{}, p);
    if (!s) return false;
    client = *s;
    auto in = incoming.recvFor(std::chrono::seconds(10));
    if (!in) return false;
    server = *in;
    return static_cast<bool>(server->ReadAhead());
  }
  ~Setup() {
    if (client) client->Close();
    if (server) server->Close();
    stop.request_stop();
  }
};

// Keeps `n` idle connections open from 127.0.0.1, split over the given addresses: whichever the
// node closes is replaced right away.
class Flood {
 public:
  Flood(std::vector<std::string> to, int n) {
    for (const auto& a : to) {
      std::string host;
      int port = 0;
      if (!net::splitHostPort(a, host, port)) continue;
      sockaddr_in d{};
      d.sin_family = AF_INET;
      d.sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &d.sin_addr);
      dst_.push_back(d);
    }
    fds_.assign(static_cast<std::size_t>(n), pollfd{-1, POLLIN | POLLRDHUP, 0});
    opened_at_.assign(static_cast<std::size_t>(n), {});
    worker_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        const auto now = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < fds_.size(); ++i) {
          auto& p = fds_[i];
          // Closed by the node: gone at once, dialled again a second after the last try.
          if (p.fd >= 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            ::close(p.fd);
            p.fd = -1;
          }
          p.revents = 0;
          if (p.fd < 0 && now - opened_at_[i] >= std::chrono::seconds(1)) {
            p.fd = open(dst_[i % dst_.size()]);
            opened_at_[i] = now;
            if (p.fd >= 0) ++opened_;
          }
        }
        ::poll(fds_.data(), fds_.size(), 50);
      }
      for (const auto& p : fds_)
        if (p.fd >= 0) ::close(p.fd);
    });
  }
  [[nodiscard]] long opened() const { return opened_.load(); }

 private:
  static int open(const sockaddr_in& d) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &src.sin_addr);
    (void)::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src);
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&d), sizeof d);
    return fd;
  }
  std::vector<sockaddr_in> dst_;
  std::vector<pollfd> fds_;
  std::vector<std::chrono::steady_clock::time_point> opened_at_;
  std::atomic<long> opened_{0};
  std::jthread worker_;
};

double transfer(Setup& s) {
  const Bytes chunk(kChunk, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) (void)s.client->Post(chunk);
    (void)s.client->Flush();
  });
  for (std::size_t got = 0; got < kTotal; got += kChunk) benchmark::DoNotOptimize(s.server->Read());
  writer.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double gQuietSeconds = 0;

void BM_TransferQuiet(benchmark::State& state) {
  Setup s;
  if (!s.start()) return state.SkipWithError("no session");
  double total = 0;
  for (auto _ : state) total += transfer(s);
  gQuietSeconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_TransferQuiet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TransferDuringIdleFlood(benchmark::State& state) {
  // Room for the flood's own descriptors beside the node's.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, 8192));
  setrlimit(RLIMIT_NOFILE, &rl);
  Setup s;
  if (!s.start()) return state.SkipWithError("no session");
  Flood flood({s.target->StreamAddr(), s.target->Addr()}, kFlood);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood in full swing
  double total = 0;
  const long before = flood.opened();
  for (auto _ : state) total += transfer(s);
  const double seconds = total / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  state.counters["flood_connections"] = static_cast<double>(flood.opened() - before);
  if (gQuietSeconds > 0) state.counters["vs_quiet"] = gQuietSeconds / seconds;
}
BENCHMARK(BM_TransferDuringIdleFlood)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
