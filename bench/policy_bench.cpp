// What the custom-rule slot adds to a scan: the gateway's four-slot scanner set with the seed
// "default" profile's two regex rules against the three built-in detectors alone, on a 4 KiB
// prompt and on 4 MiB; the custom slot alone against the three detectors one after another on one
// core (the goal: the slot costs at most what those three cost together); and the same two rules
// compiled anew for every scan, the cost the engine avoids by compiling once per loaded profile.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mixed_text.hpp"
#include "policy/detail/loaded.hpp"
#include "policy/policy.hpp"
#include "registry/registry.hpp"
#include "scanner/scanner.hpp"

namespace {

using namespace velmora;

const policy::Profile& seedDefault() {
  static const policy::Profile p = policy::SeedProfiles().front();
  return p;
}

// The engine over a private folder holding the seed profile; the folder goes when the run ends.
struct SeededEngine {
  std::filesystem::path dir;
  std::shared_ptr<policy::Engine> eng;
  SeededEngine() {
    registry::mustLoad();
    dir = std::filesystem::temp_directory_path() / ("policy-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "default.json") << policy::EncodeProfile(seedDefault());
    eng = *policy::New(dir.string());
  }
  ~SeededEngine() {
    eng.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

SeededEngine& seeded() {
  static SeededEngine s;
  return s;
}

// Mixed text with an account or invoice number about every 2 KiB.
std::string businessText(std::size_t size) {
  std::string t = velmora::testing::mixedText(size);
  const char* ids[] = {" ACC-20481 ", " INV-2026-00042 "};
  for (std::size_t at = 1000, i = 0; at + 20 < t.size(); at += 2048, ++i)
    t.replace(at, 16, std::string(ids[i % 2]).append(16, ' ').substr(0, 16));
  return t;
}

const std::string& text(std::int64_t size) {
  static const std::string small = businessText(4 << 10);
  static const std::string large = businessText(4 << 20);
  return size == (4 << 10) ? small : large;
}

void BM_ThreeSlotSet(benchmark::State& state) {
  const auto set = scanner::New();
  const auto in = util::asBytes(text(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(set.Scan(util::Context::background(), in));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_ThreeSlotSet)->Arg(4 << 10)->Arg(4 << 20)->UseRealTime();

void BM_FourSlotSet(benchmark::State& state) {
  const auto set = scanner::NewWithExtra(policy::NewCustomScanner(seeded().eng));
  const auto in = util::asBytes(text(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(set.Scan(util::Context::background(), in));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_FourSlotSet)->Arg(4 << 10)->Arg(4 << 20)->UseRealTime();

void BM_CustomSlotAlone(benchmark::State& state) {
  const auto custom = policy::NewCustomScanner(seeded().eng);
  const auto in = util::asBytes(text(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = custom->Scan(util::Context::background(), in);
    found = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["findings"] = static_cast<double>(found);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_CustomSlotAlone)->Arg(4 << 10)->Arg(4 << 20)->UseRealTime();

void BM_BuiltinDetectorsOneCore(benchmark::State& state) {
  const std::string_view in = text(state.range(0));
  for (auto _ : state) {
    scanner::Findings f;
    scanner::detail::scanSecrets(in, f);
    scanner::detail::scanPII(in, f);
    scanner::detail::scanContext(in, f);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_BuiltinDetectorsOneCore)->Arg(4 << 10)->Arg(4 << 20)->UseRealTime();

// Both patterns compiled for each scan, then matched the same way.
void BM_CustomRulesCompiledPerScan(benchmark::State& state) {
  const std::string_view in = text(state.range(0));
  for (auto _ : state) {
    scanner::Findings f;
    for (const auto& r : seedDefault().CustomRules) {
      const auto re = policy::detail::compile(r.Pattern);
      policy::detail::forEachMatch(*re, in, [&](std::size_t s, std::size_t e) {
        if (e > s)
          f.push_back(scanner::makeFinding(policy::CustomType(r.ID), scanner::RiskMedium, s, e));
      });
    }
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(in.size()));
}
BENCHMARK(BM_CustomRulesCompiledPerScan)->Arg(4 << 10)->Arg(4 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
