// The threat base: opening a snapshot of a million domains beside a plain read plus SHA-256 of
// the same file (the floor any verified open pays), and the cost of one host lookup on it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "threatfeed/threatfeed.hpp"

namespace {

using namespace velmora;

constexpr int kDomains = 1'000'000;

// The index sits in the first label, so each i gives a different name, and the same i gives the
// same name again, which lets BM_CheckHost rebuild listed names without storing them. For i = 7: 7
// % 6 = 1, 7 % 977 = 7 and 7 % 5 = 2 give "login-7.account7.pl".
std::string domain(int i) {
  // Names of ordinary shape and length: "login-<n>.<word><n>.<tld>".
  static const char* words[] = {"secure", "account", "verify", "update", "service", "bank"};
  static const char* tlds[] = {"com", "net", "pl", "info", "xyz"};
  return "login-" + std::to_string(i) + "." + words[i % 6] + std::to_string(i % 977) + "." +
         tlds[i % 5];
}

// Holds the same base twice: in memory for the lookups and saved as a file for the read and load
// benchmarks.
struct Fixture {
  std::filesystem::path file;
  threatfeed::Base base;
  Fixture() {
    std::vector<threatfeed::Entry> entries;
    entries.reserve(kDomains);
    for (int i = 0; i < kDomains; ++i) entries.push_back({threatfeed::KindDomain, domain(i)});
    threatfeed::Builder b;
    threatfeed::SourceRecord rec{"bench", "https://feeds.example/bench", "MIT", {}, {}, 0};
    (void)b.AddSource(rec, entries);
    base = *b.Finish(util::Time::fromUnix(1'790'000'000));
    // The process id keeps runs going on at the same time from sharing, or removing, one another's
    // file.
    file = std::filesystem::temp_directory_path() /
           ("velmora-threatbase-bench-" + std::to_string(::getpid()) + ".bin");
    if (!threatfeed::Save(file, base)) std::abort();
  }
  ~Fixture() { std::filesystem::remove(file); }
};

// Built on the first call and kept until exit. Each benchmark calls it before its loop, so the
// build is not timed.
Fixture& fixture() {
  static Fixture f;
  return f;
}

util::Bytes readAll(const std::filesystem::path& p) {
  util::Bytes out(std::filesystem::file_size(p));
  const int fd = ::open(p.c_str(), O_RDONLY);
  std::size_t off = 0;
  // One read may return fewer bytes than asked for, so each pass continues at the offset reached.
  while (off < out.size()) {
    const ssize_t n = ::read(fd, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

void BM_ReadAndSHA256(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    const util::Bytes data = readAll(f.file);
    unsigned char sum[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(sum);
    // SetBytesProcessed replaces the total, so each pass adds its size to the value already
    // stored.
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(data.size()));
  }
}
BENCHMARK(BM_ReadAndSHA256)->Unit(benchmark::kMillisecond);

void BM_Load(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto b = threatfeed::Load(f.file);
    if (!b) state.SkipWithError(b.error().text().c_str());
    benchmark::DoNotOptimize(b);
  }
  state.counters["domains"] = kDomains;
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_CheckHost(benchmark::State& state) {
  const auto& f = fixture();
  int i = 0;
  std::vector<std::string> hosts;
  // The largest even k gives 4094 * 211 = 863,834, below kDomains, so each even entry has a listed
  // parent. The odd ones end in .org, which domain() never produces.
  for (int k = 0; k < 4096; ++k) {
    // Half listed names under a subdomain (found at the parent), half unlisted.
    hosts.push_back(k % 2 == 0 ? "www." + domain(k * 211)
                               : "login-" + std::to_string(k) + ".example.org");
  }
  for (auto _ : state) {
    // The mask wraps the index because 4096 is a power of two: after 4095 comes 0.
    auto m = f.base.CheckHost(hosts[static_cast<std::size_t>(i++) & 4095]);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_CheckHost);

}  // namespace

BENCHMARK_MAIN();
