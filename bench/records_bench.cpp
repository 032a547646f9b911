// What users feel with a large vault: 10,000 records of mixed kinds. Encoding and decoding the
// file image, listing, searches, the security report, and one edit saved through the atomic file
// writer. Goals: a narrow and a no-match search under 4 ms with the machine's threads (threads:0)
// and within one frame (16 ms) on one (threads:1); a save under 50 ms; the re-keying of the crypto
// contexts after each operation and block (scrub:1) costs at most 5% over scrub:0. The record key
// derivation alone (one HKDF-SHA-256 per record open) is timed per key.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/vault.hpp"
#include "util/atomic_file.hpp"
#include "util/parallel.hpp"

namespace {
using namespace velmora::core;
namespace fs = std::filesystem;

constexpr int kRecords = 10000;

Field field(std::string key, std::string value, FieldType type = FieldTypeText,
            bool sensitive = false) {
  return Field(std::move(key), "", type, velmora::util::toBytes(value), sensitive);
}

// Built once: Argon2id is not what these measure.
struct BigVault {
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;
  ID someId{};

  BigVault() {
    auto made = CreateVaultUnifiedWithParams(velmora::util::asBytes("bench password"),
                                             ArgonParams{8, 1, 1, 16});
    vault = std::move(made->vault);
    secretKey = std::move(made->secretKey);
    for (int i = 0; i < kRecords; ++i) {
      const std::string n = std::to_string(i);
      ItemKind kind;
      std::vector<Field> fields;
      switch (i % 6) {
        case 0:
          kind = ItemKindLogin;
          fields = {field("url", "https://site" + n + ".example", FieldTypeUrl),
                    field("username", "user" + n + "@mail.example"),
                    field("password", "Pa55-word-" + n + "-x!", FieldTypePassword, true),
                    field("totp", "", FieldTypeTotp, true), field("notes", "")};
          break;
        case 1:
          kind = ItemKindCard;
          fields = {field("number", "4111 1111 1111 " + n, FieldTypeCardNumber, true),
                    field("holder", "Card Holder " + n), field("expiry", "12/30"),
                    field("brand", "visa", FieldTypeSelect)};
          break;
        case 2:
          kind = ItemKindNote;
          fields = {field("body", "A note of some length, number " + n +
                                      ", with enough text to look like a real note. Привет.")};
          break;
        case 3:
          kind = ItemKindIdentity;
          fields = {field("firstName", "Имя" + n), field("lastName", "Family"),
                    field("email", "id" + n + "@mail.example", FieldTypeEmail)};
          break;
        case 4:
          kind = ItemKindMemoryFact;
          fields = {field("content", "The user prefers option " + n)};
          break;
        default:
          kind = ItemKindApiAccess;
          fields = {field("endpoint", "https://api" + n + ".example", FieldTypeUrl),
                    field("token", "tok_" + n + "_abcdef", FieldTypePassword, true)};
      }
      auto id = vault->AddItem(kind, "Record " + n, fields);
      if (i == kRecords / 2) someId = *id;
    }
  }
};

BigVault& big() {
  static BigVault v;
  return v;
}

// Runs a benchmark with the re-keying of the per-thread crypto contexts on (scrub:1, as shipped)
// or off (scrub:0), so the two stand side by side in one run.
struct ScrubSetting {
  explicit ScrubSetting(const benchmark::State& state) {
    setThreadCryptoScrub(state.range(0) != 0);
  }
  ~ScrubSetting() { setThreadCryptoScrub(true); }
};

void BM_VaultEncode(benchmark::State& state) {
  auto& v = big();
  for (auto _ : state) benchmark::DoNotOptimize(v.vault->ToBytes());
}
BENCHMARK(BM_VaultEncode)->Unit(benchmark::kMillisecond);

void BM_VaultDecode(benchmark::State& state) {
  const Bytes image = big().vault->ToBytes();
  for (auto _ : state) benchmark::DoNotOptimize(VaultFromBytes(image));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(image.size()));
}
BENCHMARK(BM_VaultDecode)->Unit(benchmark::kMillisecond);

void BM_ListItems(benchmark::State& state) {
  auto& v = big();
  const ScrubSetting scrub(state);
  for (auto _ : state) benchmark::DoNotOptimize(v.vault->ListItems());
}
BENCHMARK(BM_ListItems)->ArgName("scrub")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Search(benchmark::State& state) {
  auto& v = big();
  const ScrubSetting scrub(state);
  for (auto _ : state) benchmark::DoNotOptimize(v.vault->Search("site4242"));
}
BENCHMARK(BM_Search)->ArgName("scrub")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A search that matches one record and one that matches none, on one thread or on the machine's
// (threads:0), with the re-keying on as shipped.
void BM_SearchNarrowOrNone(benchmark::State& state, const char* query) {
  auto& v = big();
  const std::size_t threads = static_cast<std::size_t>(state.range(0));
  const velmora::util::ScopedParallelism spread(threads == 0 ? velmora::util::parallelism()
                                                             : threads);
  std::size_t found = 0;
  for (auto _ : state) {
    auto r = v.vault->Search(query);
    found = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_SearchNarrowOrNone, narrow, "site4242")
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchNarrowOrNone, none, "no record holds this")
    ->ArgName("threads")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One record key: HKDF-SHA-256 of the master key with the record id as salt, as every record
// open derives it.
void BM_RecordKey(benchmark::State& state) {
  auto& v = big();
  auto mk = v.vault->MasterKey();
  if (!mk) return state.SkipWithError("locked");
  std::array<std::uint8_t, KeyLen> key{};
  ID id = v.someId;
  for (auto _ : state) {
    ++id[0];
    if (!hkdfDeriveTo(*mk, id, velmora::util::asBytes(infoItemKey), key))
      state.SkipWithError("hkdf");
    benchmark::DoNotOptimize(key.data());
  }
  Wipe(key);
  scrubThreadCrypto();
}
BENCHMARK(BM_RecordKey)->Unit(benchmark::kNanosecond);

void BM_SearchMemory(benchmark::State& state) {
  auto& v = big();
  const ScrubSetting scrub(state);
  for (auto _ : state) benchmark::DoNotOptimize(v.vault->SearchMemory("option 42"));
}
BENCHMARK(BM_SearchMemory)->ArgName("scrub")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SecurityReport(benchmark::State& state) {
  auto& v = big();
  const ScrubSetting scrub(state);
  for (auto _ : state) benchmark::DoNotOptimize(v.vault->SecurityReport());
}
BENCHMARK(BM_SecurityReport)->ArgName("scrub")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// With Argon2id at its floor, what an unlock adds: the organisation pass, which derives the item
// key of every record and opens it.
void BM_UnlockOverhead(benchmark::State& state) {
  auto& v = big();
  const ScrubSetting scrub(state);
  for (auto _ : state) {
    v.vault->Lock();
    if (!v.vault->UnlockTwoFactor(velmora::util::asBytes("bench password"), v.secretKey))
      state.SkipWithError("unlock");
  }
}
BENCHMARK(BM_UnlockOverhead)->ArgName("scrub")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_UpdateAndSave(benchmark::State& state) {
  auto& v = big();
  const fs::path dir = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::vector<Field> fields{field("body", "edited")};
  for (auto _ : state) {
    if (!v.vault->UpdateItem(v.someId, ItemKindNote, "edited", fields))
      state.SkipWithError("update");
    const Bytes image = v.vault->ToBytes();
    if (!velmora::util::writeFileAtomic(dir / "vault.bin", image)) state.SkipWithError("save");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UpdateAndSave)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
