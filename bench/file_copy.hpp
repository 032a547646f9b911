// What the file benchmarks between two endpoints share: a source file of pseudo-random bytes with
// its digest, fresh targets beside it, a loopback TCP pair set up as the transport sets up its own,
// and the plain copy through it that they are compared with. Included by one benchmark program
// each, so its state lives in that program.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "transfer/internal.hpp"
#include "transport/internal.hpp"
#include "transport/net.hpp"

namespace {
using namespace velmora;
using transfer::Bytes;

constexpr std::size_t kChunk = transfer::streamChunk;
std::int64_t gSize = std::int64_t{1024} << 20;
std::string gDir, gSource;
transfer::Digest gDigest{};
double gPlainSeconds = 0;  // mean time of one plain copy

std::string freshTarget() {
  static int n = 0;
  return gDir + "/target-" + std::to_string(++n);
}

void makeSource(const std::string& name) {
  const char* tmp = std::getenv("TMPDIR");
  gDir = std::string(tmp != nullptr ? tmp : "/tmp") + "/velmora-" + name + "-bench-" +
         std::to_string(::getpid());
  std::filesystem::create_directories(gDir);
  gSource = gDir + "/source.bin";
  auto sink = transfer::FileSink::Create(gSource, gSize);
  Bytes chunk(kChunk);
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (std::int64_t done = 0; done < gSize;) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, gSize - done));
    (void)(*sink)->Write(std::span(chunk).first(n));
    done += static_cast<std::int64_t>(n);
  }
  (void)(*sink)->Close();
  (*sink)->Keep();
  auto r = transfer::FileReader::Open(gSource);
  gDigest = *transfer::SumSHA256(**r);
}

struct Conns {
  transport::net::ConnPtr a, b;
};

// A TCP connection over 127.0.0.1 (port chosen by the system), set up as the transport sets up
// its own: non-blocking, without Nagle's delay.
Conns loopbackPair() {
  const int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  (void)::bind(ln, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  (void)::listen(ln, 1);
  (void)::getsockname(ln, reinterpret_cast<sockaddr*>(&addr), &len);
  const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int s = ::accept4(ln, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(ln);
  ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
  for (int fd : {c, s}) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  const std::string where = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return {std::make_shared<transport::net::Conn>(c, "127.0.0.1:0", where),
          std::make_shared<transport::net::Conn>(s, where, "127.0.0.1:0")};
}

void BM_PlainTcpCopy(benchmark::State& state) {
  auto p = loopbackPair();
  double plain = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
      auto r = transfer::FileReader::Open(gSource);
      Bytes buf(kChunk);
      for (;;) {
        auto f = transfer::fillFrom(**r, buf);
        if (f.n > 0) (void)p.a->write(std::span(buf).first(f.n));
        if (f.n < kChunk) break;
      }
    });
    {
      auto sink = transfer::FileSink::Create(freshTarget(), gSize);
      Bytes buf(kChunk);
      for (std::int64_t got = 0; got < gSize;) {
        auto n = p.b->read(buf);
        if (!n) break;
        (void)(*sink)->Write(std::span(buf).first(*n));
        got += static_cast<std::int64_t>(*n);
      }
      (void)(*sink)->Close();
    }
    sender.join();
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    plain += t;
    state.SetIterationTime(t);
  }
  state.SetBytesProcessed(state.iterations() * gSize);
  gPlainSeconds = plain / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainTcpCopy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
