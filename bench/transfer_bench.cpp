// File transfer end to end over loopback: a file read from disk, sent through an encrypted stream
// session as transfer frames, verified and written to disk on the other side, next to a plain TCP
// copy of the same file (read, socket, write, fsync) in the same run. Goal: the session transfer
// keeps at least 0.9x the plain copy's rate (the "vs_plain" counter).
//
//   bench_transfer_bench [--size_mib=N] [benchmark flags]     N defaults to 1024 (1 GiB)
//
// The source file is generated in $TMPDIR (or /tmp) at start and removed at exit; the sender's
// digest of the file (transfer::SumSHA256, which the sending side runs before offering) is
// measured on its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "file_copy.hpp"
#include "transfer/internal.hpp"
#include "transport/internal.hpp"

namespace {
using namespace velmora;
using transfer::Bytes;

void BM_SessionFileTransfer(benchmark::State& state) {
  transport::HostConfig hc;
  hc.PIN = util::toBytes(std::string_view("491736"));
  hc.BindHost = "127.0.0.1";
  hc.Timeout = std::chrono::seconds(10);
  auto host = transport::HostSession(transport::Context{}, hc);
  if (!host) {
    state.SkipWithError("no host");
    return;
  }
  transport::SessionPtr server;
  std::thread acceptor([&] {
    if (auto s = (*host)->Accept(transport::Context{})) server = *s;
  });
  auto client = transport::DialSession(
      transport::Context{},
      transport::DialConfig{(*host)->Addr(), hc.PIN, transport::Peer{}, hc.Timeout});
  acceptor.join();
  if (!client || !server) {
    state.SkipWithError("no session");
    return;
  }
  transport::Peer self;
  self.ID = std::string(32, 'a');
  self.Name = "bench";
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    transfer::Status sent;
    std::thread sender([&] {
      auto r = transfer::FileReader::Open(gSource);
      sent = transfer::SendFileStream(util::Context::background(), **client, "source.bin", gSize,
                                      gDigest, self, **r);
    });
    auto first = transfer::ReadFrame(*server);
    auto head = transfer::ParseHead(first->body(), server->Proto());
    auto got = transfer::ReceiveStreamWithHead(
        util::Context::background(), *server, *head,
        [](const transfer::IncomingHead& h) -> transfer::Result<std::shared_ptr<transfer::Sink>> {
          auto s = transfer::FileSink::Create(freshTarget(), h.Size);
          if (!s) return std::unexpected(s.error());
          return std::shared_ptr<transfer::Sink>(*s);
        });
    sender.join();
    if (!got || !sent) {
      state.SkipWithError((got ? sent.error() : got.error()).text().c_str());
      break;
    }
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    seconds += t;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * gSize);
  if (seconds > 0 && gPlainSeconds > 0)
    state.counters["vs_plain"] =
        gPlainSeconds / (seconds / static_cast<double>(state.iterations()));
  (*client)->Close();
  server->Close();
}
BENCHMARK(BM_SessionFileTransfer)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// What the sending side spends measuring the file before it offers it.
void BM_SenderDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto r = transfer::FileReader::Open(gSource);
    benchmark::DoNotOptimize(transfer::SumSHA256(**r));
  }
  state.SetBytesProcessed(state.iterations() * gSize);
}
BENCHMARK(BM_SenderDigest)->Unit(benchmark::kMillisecond)->Iterations(3);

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
  makeSource("transfer");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(gDir);
  return 0;
}
