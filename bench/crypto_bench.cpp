// Baselines of the core primitives: sealed-box throughput and one Argon2id run at the defaults.
#include <benchmark/benchmark.h>

#include "core/primitives.hpp"

namespace {
using namespace velmora::core;

// Key, ad and plaintext are built before the loop, so only sealBox is timed; the byte rate counts
// plaintext.
void BM_SealBox(benchmark::State& state) {
  const Bytes key(KeyLen, 1), ad(24, 2), pt(static_cast<std::size_t>(state.range(0)), 3);
  for (auto _ : state) benchmark::DoNotOptimize(sealBox(key, ad, pt));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 1 KiB brings out the fixed cost per call, 1 MiB the bulk rate.
BENCHMARK(BM_SealBox)->Arg(1 << 10)->Arg(1 << 20);

// The box is sealed once, untimed, under the same key and ad that openBox is given; the rate again
// counts plaintext, not the box's length.
void BM_OpenBox(benchmark::State& state) {
  const Bytes key(KeyLen, 1), ad(24, 2), pt(static_cast<std::size_t>(state.range(0)), 3);
  const Bytes box = *sealBox(key, ad, pt);
  for (auto _ : state) benchmark::DoNotOptimize(openBox(key, ad, box));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenBox)->Arg(1 << 10)->Arg(1 << 20);

void BM_HkdfDerive(benchmark::State& state) {
  const Bytes ikm(KeyLen, 5), salt(16, 6);
  for (auto _ : state)
    benchmark::DoNotOptimize(hkdfDerive(ikm, salt, velmora::util::asBytes(infoItemKey)));
}
BENCHMARK(BM_HkdfDerive);

// Takes its cost from ArgonParams{}, so changing those defaults moves this baseline.
void BM_Argon2idDefaults(benchmark::State& state) {
  const Bytes salt(DefaultSaltLen, 4);
  for (auto _ : state)
    benchmark::DoNotOptimize(argon2id(velmora::util::asBytes("password"), salt, ArgonParams{}));
}
// Argon2id is slow by design, so the count is fixed at five instead of being chosen by the
// library.
BENCHMARK(BM_Argon2idDefaults)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
