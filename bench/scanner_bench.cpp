// Content inspection throughput: the scanner set over mixed text with sparse secrets (MB/s, all
// detectors), each detector alone, redaction of a 4 KiB prompt, and streamed restore in small
// pieces (including the cost of the first piece).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "mixed_text.hpp"
#include "redact/redact.hpp"
#include "scanner/scanner.hpp"

namespace {

using namespace velmora;
using velmora::testing::mixedText;

const std::string& corpus() {
  static const std::string t = mixedText(4 << 20);
  return t;
}

void BM_ScannerSet(benchmark::State& state) {
  const auto set = scanner::New();
  const auto in = util::asBytes(corpus());
  for (auto _ : state) benchmark::DoNotOptimize(set.Scan(util::Context::background(), in));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_ScannerSet)->Unit(benchmark::kMillisecond)->UseRealTime();

// One core's worth: the three detectors one after the other on this thread.
void BM_AllDetectorsOneCore(benchmark::State& state) {
  const std::string_view in = corpus();
  for (auto _ : state) {
    scanner::Findings f;
    scanner::detail::scanSecrets(in, f);
    scanner::detail::scanPII(in, f);
    scanner::detail::scanContext(in, f);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_AllDetectorsOneCore)->Unit(benchmark::kMillisecond);

template <void (*Pass)(std::string_view, scanner::Findings&)>
void BM_Detector(benchmark::State& state) {
  const std::string_view in = corpus();
  for (auto _ : state) {
    scanner::Findings f;
    Pass(in, f);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_Detector<scanner::detail::scanSecrets>)
    ->Name("BM_Secrets")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detector<scanner::detail::scanPII>)->Name("BM_PII")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Detector<scanner::detail::scanContext>)
    ->Name("BM_Context")
    ->Unit(benchmark::kMillisecond);

const std::string prompt4k() {
  std::string p = mixedText(4096 - 200);
  p += "\nMy key is AKIAIOSFODNN7EXAMPLE and mail me at jane.doe@example.com or call "
       "+7 912 345-67-89; db postgres://app:s3cr3t@db.internal:5432/app\n";
  return p;
}

void BM_Redact4KiB(benchmark::State& state) {
  const std::string p = prompt4k();
  const auto found = *scanner::New().Scan(util::Context::background(), util::asBytes(p));
  const redact::DecideFunc decide = [](const scanner::Finding&, util::ByteView) {
    return std::string("tokenize");
  };
  for (auto _ : state) {
    redact::MemoryTokenStore store;  // fresh, so every value is minted anew
    benchmark::DoNotOptimize(redact::Redact(util::asBytes(p), found, decide, store));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(p.size()));
}
BENCHMARK(BM_Redact4KiB)->Unit(benchmark::kMicrosecond);

class yes final : public redact::Approver {
 public:
  std::expected<bool, util::Error> Approve(const util::Context&, const redact::TokenMapping&,
                                           util::ByteView) override {
    return true;
  }
};

struct answer {
  redact::MemoryTokenStore store;
  std::string text;
};

answer& longAnswer() {
  static answer a;
  if (a.text.empty()) {
    const std::string plain = mixedText(256 << 10);
    const auto found = *scanner::New().Scan(util::Context::background(), util::asBytes(plain));
    auto r = redact::Redact(
        util::asBytes(plain), found,
        [](const scanner::Finding&, util::ByteView) { return std::string("tokenize"); }, a.store);
    a.text = std::string(util::asChars(r->Output));
  }
  return a;
}

void BM_StreamRestore(benchmark::State& state) {
  answer& a = longAnswer();
  yes approver;
  const auto piece = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    redact::StreamRestorer sr(a.store, approver);
    for (std::size_t i = 0; i < a.text.size(); i += piece)
      benchmark::DoNotOptimize(
          sr.Write(util::Context::background(),
                   util::asBytes(a.text).subspan(i, std::min(piece, a.text.size() - i))));
    benchmark::DoNotOptimize(sr.Flush());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(a.text.size()));
}
BENCHMARK(BM_StreamRestore)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

// What a stream's first piece costs: a restorer created and one small piece restored.
void BM_StreamFirstPiece(benchmark::State& state) {
  answer& a = longAnswer();
  yes approver;
  const auto first = util::asBytes(a.text).first(32);
  for (auto _ : state) {
    redact::StreamRestorer sr(a.store, approver);
    benchmark::DoNotOptimize(sr.Write(util::Context::background(), first));
  }
}
BENCHMARK(BM_StreamFirstPiece)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
