// What a user waits for when opening a vault: one two-factor unlock of a version-3 vault holding
// 10,000 records, next to one bare Argon2id run at the same parameters (the floor of any unlock).
// The unlock benchmark interleaves one Argon2id run per iteration and reports `vs_argon2id`, the
// unlock's time over the Argon2id time measured under the same load.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/vault.hpp"

namespace {
using namespace velmora::core;
using velmora::util::asBytes;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "correct horse battery staple";

struct Fixture {
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;
};

// A locked version-3 vault at the default costs with `records` logins of a realistic size.
Fixture makeVault(std::size_t records) {
  auto made = CreateVaultUnified(asBytes(kPassword));
  if (!made) std::abort();
  for (std::size_t i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    const std::vector<Field> fields = {
        Field("username", "Username", FieldTypeText, velmora::util::toBytes("user" + n), false),
        Field("password", "Password", FieldTypePassword,
              velmora::util::toBytes("pw-" + n + "-Zx81!qLm4#Vt"), true),
        Field("url", "Website", FieldTypeUrl,
              velmora::util::toBytes("https://login.example.com/" + n), false),
        Field("notes", "Notes", FieldTypeText, Bytes(120, 'n'), false),
    };
    if (!made->vault->AddItem(ItemKindLogin, "Account " + n, fields)) std::abort();
  }
  return {std::move(*VaultFromBytes(made->vault->ToBytes())), std::move(made->secretKey)};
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
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
