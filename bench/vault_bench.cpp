// What a user waits for when opening a vault: one two-factor unlock of a version-3 vault holding
// 10,000 records, next to one bare Argon2id run at the same parameters (the floor of any unlock).
// The unlock benchmark interleaves one Argon2id run per iteration and reports `vs_argon2id`, the
// unlock's time over the Argon2id time measured under the same load.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/vault.hpp"

namespace {
using namespace velmora::core;
using velmora::util::asBytes;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "correct horse battery staple";
constexpr std::size_t kRecordPlaintext = 320;  // a login with a handful of fields

struct Fixture {
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;
};

// A locked version-3 vault at the default costs with `records` sealed records.
Fixture makeVault(std::size_t records) {
  auto made = CreateVaultUnified(asBytes(kPassword));
  if (!made) std::abort();
  auto master = made->vault->MasterKey();
  auto file = VaultFile::decode(made->vault->ToBytes());
  const Bytes plaintext(kRecordPlaintext, 'x');
  for (std::size_t i = 0; i < records; ++i) {
    EncryptedItem it;
    it.ID = *random16();
    it.Rev = 1;
    auto key = hkdfDerive(*master, it.ID, asBytes(infoItemKey));
    it.CT = *sealBox(*key, canon(it.ID, it.Rev), plaintext);
    file->Items.push_back(std::move(it));
  }
  return {std::move(*VaultFromBytes(file->encode())), std::move(made->secretKey)};
}

void BM_Argon2id(benchmark::State& state) {
  const Bytes salt(DefaultArgonParams.SaltLen, 4);
  for (auto _ : state)
    benchmark::DoNotOptimize(argon2id(asBytes(kPassword), salt, DefaultArgonParams));
}
BENCHMARK(BM_Argon2id)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UnlockTwoFactor(benchmark::State& state) {
  Fixture f = makeVault(static_cast<std::size_t>(state.range(0)));
  const Bytes salt(DefaultArgonParams.SaltLen, 4);
  Clock::duration unlockTotal{}, argonTotal{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(argon2id(asBytes(kPassword), salt, DefaultArgonParams));
    auto t1 = Clock::now();
    if (!f.vault->UnlockTwoFactor(asBytes(kPassword), f.secretKey)) state.SkipWithError("unlock");
    auto t2 = Clock::now();
    f.vault->Lock();
    argonTotal += t1 - t0;
    unlockTotal += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["vs_argon2id"] =
      std::chrono::duration<double>(unlockTotal) / std::chrono::duration<double>(argonTotal);
}
BENCHMARK(BM_UnlockTwoFactor)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
