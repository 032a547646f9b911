// Content inspection throughput: the scanner set over mixed text with sparse secrets (MB/s, all
// detectors), each detector alone, redaction of a 4 KiB prompt, and streamed restore in small
// pieces (including the cost of the first piece).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "redact/redact.hpp"
#include "scanner/scanner.hpp"

namespace {

using namespace velmora;

// Prose, code and log lines in turn; about one line in 40 carries a secret or personal value.
std::string mixedText(std::size_t size) {
  const char* prose[] = {
      "The quarterly report shows steady growth across all regions, with the northern office "
      "leading the way after a strong second half.\n",
      "Please review the attached proposal before Thursday; we will discuss the budget and the "
      "timeline for the second phase.\n",
      "Пожалуйста, проверьте отчёт до конца недели и сообщите о замечаниях.\n"};
  const char* code[] = {
      "func (s *Server) handle(w http.ResponseWriter, r *http.Request) { if err := s.auth(r); "
      "err != nil { http.Error(w, err.Error(), 401); return } }\n",
      "for (std::size_t i = 0; i < items.size(); ++i) { total += items[i].price * items[i].qty; "
      "}\n",
      "const config = { retries: 3, timeoutMs: 2500, endpoint: '/api/v2/orders', verbose: false "
      "};\n"};
  const char* logs[] = {
      "2026-12-17T01:02:03.456Z INFO request id=7f3a2c path=/v1/chat status=200 took=182ms "
      "bytes=5321\n",
      "2026-12-17T01:02:04.001Z WARN cache miss key=user:1842:profile ttl=300 backend=redis\n",
      "2026-12-17T01:02:05.777Z ERROR upstream timeout after 30s host=api.example.org retry=2\n"};
  const char* secrets[] = {"export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n",
                           "contact: jane.doe@example.com, +7 912 345-67-89\n",
                           "DATABASE_URL=postgres://app:s3cr3t@db.internal:5432/app\n",
                           "password = \"correct horse battery staple\"\n",
                           "card 4111 1111 1111 1111 exp 12/29\n",
                           "server at 10.20.30.40 behind build.corp\n"};
  std::mt19937 rng(42);
  std::string out;
  out.reserve(size + 256);
  while (out.size() < size) {
    const unsigned r = rng() % 40;
    if (r == 0) {
      out += secrets[rng() % 6];
    } else if (r % 3 == 0) {
      out += prose[rng() % 3];
    } else if (r % 3 == 1) {
      out += code[rng() % 3];
    } else {
      out += logs[rng() % 3];
    }
  }
  out.resize(size);
  return out;
}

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
