// A file sent between two peer hubs over loopback, timed from the send call until the receiving
// hub reports the file stored in its Downloads folder: discovery, the own-vault handshake, the
// sender's digest pass, the encrypted stream, the receiver's checks, flush and rename. Beside it,
// in the same run, a plain TCP copy through the same kind of sink (read, socket, write, fsync) and
// one SHA-256 pass over the file. The offer needs the digest before any data moves, so the goal
// is at most (plain copy + digest pass) / 0.9, that is "vs_plain_and_digest" of at least 0.9;
// "vs_plain" compares with the copy alone.
//
//   bench_peers_bench [--size_mib=N] [benchmark flags]     N defaults to 1024 (1 GiB)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "file_copy.hpp"
#include "peers/peers.hpp"
#include "transfer/internal.hpp"
#include "transport/internal.hpp"
#include "transport/net.hpp"
#include "util/net.hpp"

namespace {
using namespace velmora;
using transfer::Bytes;

double gDigestSeconds = 0;  // mean time of one SHA-256 pass over the file

// What the sending side spends measuring the file before it offers it.
void BM_SenderDigest(benchmark::State& state) {
  double digest = 0;
  for (auto _ : state) {
    auto r = transfer::FileReader::Open(gSource);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(transfer::SumSHA256(**r));
    digest += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  gDigestSeconds = digest / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * gSize);
}
BENCHMARK(BM_SenderDigest)->Unit(benchmark::kMillisecond)->Iterations(3);

int freeUdpPort() {
  auto s = transport::net::UdpSocket::bind("127.0.0.1", 0);
  auto hp = util::splitHostPort((*s)->addr());
  return std::stoi(hp->second);
}

struct BenchHub {
  std::string vault, downloads;
  std::shared_ptr<peers::Hub> hub;
  BenchHub(const std::string& name, int own, int other) {
    vault = gDir + "/" + name + "-vault";
    downloads = gDir + "/" + name + "-downloads";
    std::filesystem::create_directories(downloads);
    peers::HubConfig c;
    c.vaultDir = vault;
    c.vaultID.fill(7);
    c.getPIN = [] { return peers::DerivePairPIN(util::SecretBytes(util::Bytes(32, 7))); };
    c.saveDir = [d = downloads]() -> peers::Result<std::string> { return d; };
    c.hostName = [name] { return name; };
    c.tuneNode = [own, other](transport::NodeConfig& nc) {
      nc.BindHost = "127.0.0.1";
      nc.Interval = std::chrono::milliseconds(100);
      nc.DiscoveryPort = own;
      nc.DiscoveryBindHosts = {"127.0.0.1"};
      nc.DiscoveryTargets = [other] {
        return std::vector<std::string>{"127.0.0.1:" + std::to_string(other)};
      };
    };
    hub = peers::Hub::Create(c);
  }
};

void BM_HubToDownloads(benchmark::State& state) {
  const int pa = freeUdpPort(), pb = freeUdpPort();
  BenchHub a("sender", pa, pb), b("receiver", pb, pa);
  std::mutex m;
  std::condition_variable cv;
  std::string stored;
  std::optional<std::string> failed;
  b.hub->OnFileReceived(
      [&](const peers::ID16&, const transport::Peer&, const std::string&, const std::string& path) {
        std::lock_guard l(m);
        stored = path;
        cv.notify_all();
      });
  a.hub->OnTransferDone([&](const peers::ID16&, const transport::Peer&, const std::string&,
                            const std::optional<util::Error>& e) {
    std::lock_guard l(m);
    if (e) failed = e->text();
    cv.notify_all();
  });
  if (!a.hub->Start(util::Context::background()) || !b.hub->Start(util::Context::background())) {
    state.SkipWithError("no hub");
    return;
  }
  bool listed = false;
  for (int i = 0; i < 400 && !listed; ++i) {
    for (const auto& p : a.hub->Peers()) listed |= p.ID == b.hub->SelfID();
    if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!listed) {
    state.SkipWithError("the receiver was not discovered");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    {
      std::lock_guard l(m);
      stored.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    if (!a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), gSource, nullptr)) {
      state.SkipWithError("send refused");
      break;
    }
    std::unique_lock l(m);
    cv.wait(l, [&] { return !stored.empty() || failed; });
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += t;
    state.SetIterationTime(t);
    std::filesystem::remove(stored);
  }
  state.SetBytesProcessed(state.iterations() * gSize);
  if (seconds > 0) {
    const double mean = seconds / static_cast<double>(state.iterations());
    if (gPlainSeconds > 0) state.counters["vs_plain"] = gPlainSeconds / mean;
    if (gPlainSeconds > 0 && gDigestSeconds > 0)
      state.counters["vs_plain_and_digest"] = (gPlainSeconds + gDigestSeconds) / mean;
  }
  a.hub->Stop();
  b.hub->Stop();
  a.hub->WaitIdle(std::chrono::seconds(30));
  b.hub->WaitIdle(std::chrono::seconds(30));
}
BENCHMARK(BM_HubToDownloads)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--size_mib=")) {
      gSize = std::stoll(std::string(a.substr(11))) << 20;
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  makeSource("peers");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(gDir);
  return 0;
}
