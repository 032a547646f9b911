// File-transfer throughput over loopback: 1 GiB through an encrypted stream session (sealed 1 MiB
// messages, one writer and one reader thread, as a file transfer runs) next to a plain TCP copy of
// the same bytes over the same socket layer. Goal: the session keeps at least 0.9x the plain rate.
#include <benchmark/benchmark.h>

#include <thread>

#include "transport/internal.hpp"

namespace {
using namespace velmora::transport;

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kTotal = std::size_t{1} << 30;

struct Pair {
  net::ConnPtr a, b;
};

Pair loopbackPair() {
  auto ln = net::Listener::listen("127.0.0.1", 0);
  auto c = net::dialTCP(Context{}, (*ln)->addr());
  auto s = (*ln)->accept();
  (void)(*ln)->close();
  return {*c, *s};
}

void BM_PlainTcpCopy(benchmark::State& state) {
  auto p = loopbackPair();
  const Bytes chunk(kChunk, 0x5a);
  Bytes sink(kChunk);
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk) (void)p.a->write(chunk);
    });
    for (std::size_t got = 0; got < kTotal; got += kChunk) (void)readN(*p.b, sink);
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_EncryptedSession(benchmark::State& state) {
  HostConfig hc;
  hc.PIN = velmora::util::toBytes(std::string_view("491736"));
  hc.BindHost = "127.0.0.1";
  hc.Timeout = std::chrono::seconds(10);
  auto host = HostSession(Context{}, hc);
  std::string hostPort;
  int port = 0;
  (void)net::splitHostPort((*host)->Addr(), hostPort, port);
  SessionPtr server;
  std::thread acceptor([&] { server = *(*host)->Accept(Context{}); });
  auto client = DialSession(Context{}, DialConfig{"127.0.0.1:" + std::to_string(port), hc.PIN,
                                                  Peer{}, std::chrono::seconds(10)});
  acceptor.join();
  if (!client || !server) {
    state.SkipWithError("no session");
    return;
  }
  const Bytes chunk(kChunk, 0x5a);
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk) (void)(*client)->Write(chunk);
    });
    for (std::size_t got = 0; got < kTotal; got += kChunk) benchmark::DoNotOptimize(server->Read());
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  (*client)->Close();
  server->Close();
}
BENCHMARK(BM_EncryptedSession)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
