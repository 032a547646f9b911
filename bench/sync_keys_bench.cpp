// Costs of the sync MACs and of the gateway's internal records in a vault of 10,000 ordinary
// records. The gateway restores a token by short hash and reads its providers per request; both
// have no index and open every entry, so these numbers are its per-request floor. The PIN token
// is what a guest waits for at each handshake (600,000 HMAC rounds by design).
#include <benchmark/benchmark.h>

#include "core/peer_keys.hpp"
#include "core/vault.hpp"

namespace {
using namespace velmora::core;
using velmora::util::asBytes;

constexpr int kRecords = 10000;
constexpr int kMappings = 200;

struct GatewayVault {
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;

  GatewayVault() {
    auto made = CreateVaultUnifiedWithParams(asBytes("bench password"), ArgonParams{8, 1, 1, 16});
    vault = std::move(made->vault);
    secretKey = std::move(made->secretKey);
    for (int i = 0; i < kRecords; ++i) {
      const std::string n = std::to_string(i);
      (void)vault->AddItem(ItemKindLogin, "Record " + n,
                           {Field("password", "", FieldTypePassword,
                                  velmora::util::toBytes("Pa55-word-" + n), true)});
    }
    for (int i = 0; i < kMappings; ++i) {
      TokenMapping m;
      m.ID = *random16();
      m.Type = TokenTypeEmail;
      m.SHORTHash = "h" + std::to_string(i);
      m.Plaintext = SecretBytes::copyOf(asBytes("user" + std::to_string(i) + "@mail.example"));
      (void)vault->AddTokenMapping(m);
    }
    for (int i = 0; i < 4; ++i) {
      GatewayProvider p;
      p.Name = "provider" + std::to_string(i);
      p.Adapter = "openai";
      p.Priority = i;
      p.APIKey = SecretBytes::copyOf(asBytes("sk-bench"));
      (void)vault->SetGatewayProvider(p);
    }
  }
};

GatewayVault& gv() {
  static GatewayVault v;
  return v;
}

void BM_TokenByShortHash(benchmark::State& state) {
  Vault& v = *gv().vault;
  for (auto _ : state) benchmark::DoNotOptimize(v.GetTokenMappingByShortHash("h199"));
}
BENCHMARK(BM_TokenByShortHash)->Unit(benchmark::kMillisecond);

void BM_ListGatewayProviders(benchmark::State& state) {
  Vault& v = *gv().vault;
  for (auto _ : state) benchmark::DoNotOptimize(v.ListGatewayProviders());
}
BENCHMARK(BM_ListGatewayProviders)->Unit(benchmark::kMillisecond);

void BM_RecordMACVerify(benchmark::State& state) {
  Vault& v = *gv().vault;
  const ID id{};
  const Bytes blob(static_cast<std::size_t>(state.range(0)), 7);
  const auto mac = *v.RecordMAC(id, 1, blob);
  for (auto _ : state) benchmark::DoNotOptimize(v.VerifyRecordMAC(id, 1, blob, mac));
}
BENCHMARK(BM_RecordMACVerify)->Arg(512)->Arg(60 << 10);

void BM_PINToken(benchmark::State& state) {
  const Bytes salt(32, 1);
  for (auto _ : state) benchmark::DoNotOptimize(DerivePINToken(asBytes("482913"), salt));
}
BENCHMARK(BM_PINToken)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
