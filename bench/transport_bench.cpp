// File-transfer throughput over loopback: 1 GiB through an encrypted stream session (sealed 1 MiB
// messages, one writer and one reader thread, as a file transfer runs) next to a plain TCP copy of
// the same bytes over the same socket layer. Goal: the session keeps at least 0.9x the plain rate
// (the "vs_plain" counter) when the writer posts and the reader reads ahead, as file transfers
// do; one message at a time through Write and Read is measured beside it.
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

double gPlainSeconds = 0;  // mean time of one plain copy

void BM_PlainTcpCopy(benchmark::State& state) {
  auto p = loopbackPair();
  const Bytes chunk(kChunk, 0x5a);
  Bytes sink(kChunk);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk) (void)p.a->write(chunk);
    });
    for (std::size_t got = 0; got < kTotal; got += kChunk) (void)readN(*p.b, sink);
    writer.join();
  }
  gPlainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

struct SessionEnds {
  SessionPtr client, server;
};

SessionEnds handshakePair() {
  HostConfig hc;
  hc.PIN = velmora::util::toBytes(std::string_view("491736"));
  hc.BindHost = "127.0.0.1";
  hc.Timeout = std::chrono::seconds(10);
  auto host = HostSession(Context{}, hc);
  if (!host) return {};
  SessionEnds e;
  std::thread acceptor([&] {
    if (auto s = (*host)->Accept(Context{})) e.server = *s;
  });
  auto client =
      DialSession(Context{}, DialConfig{(*host)->Addr(), hc.PIN, Peer{}, std::chrono::seconds(10)});
  acceptor.join();
  if (client) e.client = *client;
  return e;
}

void runSession(benchmark::State& state, bool pipelined) {
  auto e = handshakePair();
  if (!e.client || !e.server) {
    state.SkipWithError("no session");
    return;
  }
  if (pipelined) (void)e.server->ReadAhead();
  const Bytes chunk(kChunk, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t sent = 0; sent < kTotal; sent += kChunk)
        (void)(pipelined ? e.client->Post(chunk) : e.client->Write(chunk));
      (void)e.client->Flush();
    });
    for (std::size_t got = 0; got < kTotal; got += kChunk)
      benchmark::DoNotOptimize(e.server->Read());
    writer.join();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
  if (gPlainSeconds > 0) state.counters["vs_plain"] = gPlainSeconds / seconds;
  e.client->Close();
  e.server->Close();
}

void BM_EncryptedSession(benchmark::State& state) {
  runSession(state, true);
}
BENCHMARK(BM_EncryptedSession)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_EncryptedSessionOneAtATime(benchmark::State& state) {
  runSession(state, false);
}
BENCHMARK(BM_EncryptedSessionOneAtATime)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
