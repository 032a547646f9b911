// A sync run beside the same requests sent raw, with 10,000 records, over our sync server on
// loopback (same HTTP client, same server, same process). What the run adds on top of the wire
// is the signing and checking of MACs, the blob verification and the vault's bookkeeping; the
// goals are at most 1.3x for the first push and for a second device's first pull, and 1.15x for a
// run where nothing changed (which still sends one get per record of equal revision). The first
// push runs over both stores: PostgreSQL (a throwaway cluster of this machine, fsync on) within
// 1.5x of SQLite (WAL, full sync).
//
//   BM_FirstPush/run/store:0   RunSync on a vault of 10,000 records against an empty server
//   BM_FirstPush/raw/store:0   the manifest and 10,000 puts, bodies prepared beforehand
//   BM_FirstPush/.../store:1   the same over the PostgreSQL store
//   BM_FirstPull/run      RunSync on an empty copy of the vault against a full server
//   BM_FirstPull/raw      the manifest and 10,000 gets
//   BM_Unchanged/run      RunSync when both sides agree
//   BM_Unchanged/raw      the manifest and 10,000 gets, in the order the run sends them
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "core/derived_keys.hpp"
#include "core/vault.hpp"
#include "pg_cluster.hpp"
#include "sync/sync.hpp"
#include "sync_server.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"

namespace {
using namespace velmora;
namespace fs = std::filesystem;

constexpr int kRecords = 10000;

struct Origin {
  util::Bytes emptyImage;  // the vault before any record: a second device's start
  util::Bytes fullImage;
  util::SecretBytes secretKey;
  std::string vaultHex, token, hash;

  Origin() {
    auto made =
        core::CreateVaultUnifiedWithParams(util::asBytes("pw"), core::ArgonParams{8, 1, 1, 16});
    secretKey = std::move(made->secretKey);
    emptyImage = made->vault->ToBytes();
    for (int i = 0; i < kRecords; ++i)
      (void)made->vault->AddItem(
          core::ItemKindLogin, "Record " + std::to_string(i),
          {core::Field("password", "", core::FieldTypePassword,
                       util::toBytes("Pa55-word-" + std::to_string(i)), true)});
    fullImage = made->vault->ToBytes();
    vaultHex = util::hexEncode(made->vault->VaultID());
    auto mk = made->vault->MasterKey();
    auto t = core::DeriveSyncToken(*mk, made->vault->VaultID());
    token = util::hexEncode(*t);
    hash = core::SyncTokenHashHex(*t);
  }
  std::unique_ptr<core::Vault> open(const util::Bytes& image) const {
    auto v = core::VaultFromBytes(image);
    (void)(*v)->UnlockTwoFactor(util::asBytes("pw"), secretKey);
    return std::move(*v);
  }
};

Origin& origin() {
  static Origin o;
  return o;
}

// The PostgreSQL server of this run, started on first use.
testing::PgCluster& cluster() {
  static auto c = testing::PgCluster::start(testing::PgCluster::Options{.durable = true});
  if (!c) {
    std::fprintf(stderr, "sync_bench: %s\n", c.error().c_str());
    std::exit(1);
  }
  return **c;
}

// A fresh server with the vault registered, over SQLite or a new PostgreSQL database.
struct World {
  fs::path dir;
  std::string db;
  std::unique_ptr<syncserver::Store> store;
  std::unique_ptr<syncserver::Server> server;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();
  std::string base;

  explicit World(bool postgres = false) {
    char tmpl[] = "/tmp/syncbenchXXXXXX";
    dir = ::mkdtemp(tmpl);
    if (postgres) {
      db = *cluster().createDatabase();
      store = std::move(*syncserver::PgStore::open(cluster().dsn(db)));
    } else {
      store = std::move(*syncserver::SqliteStore::open((dir / "sync.db").string()));
    }
    server = std::make_unique<syncserver::Server>(*store, syncserver::ServerOptions{});
    base = "http://127.0.0.1:" + std::to_string(*server->start("127.0.0.1", 0));
    (void)sync::registerWithTokenHash(base, origin().vaultHex, origin().hash, "root");
  }
  ~World() {
    server.reset();
    store.reset();
    if (!db.empty()) (void)cluster().dropDatabase(db);
    fs::remove_all(dir);
  }
  sync::SyncConfig cfg() const { return sync::SyncConfig(base, origin().vaultHex, origin().token); }
  sync::Result<sync::SyncResult> run(core::Vault& v) {
    sync::RunOptions o;
    o.transport.client = client;
    return sync::RunSync(v, cfg(), nullptr, o);
  }
  http::Response send(const std::string& method, const std::string& tail,
                      std::optional<std::string> body = std::nullopt) {
    http::Request r{method,
                    base + "/v1/vaults/" + origin().vaultHex + tail,
                    {{"Authorization", "Bearer " + origin().token}},
                    std::move(body)};
    if (r.body) r.headers.emplace_back("Content-Type", "application/json");
    http::Options o;
    o.maxBody = tail == "/manifest" ? sync::maxSyncManifestBytes : sync::maxItemBlobBytes;
    return client->send(r, util::Context::background(), o).value();
  }
  // The manifest and one get per listed record, as a run that pulls or compares sends them.
  void manifestAndGets() {
    auto m = send("GET", "/manifest");
    auto parsed = sync::decodeManifest(m.body);
    for (const auto& e : parsed->items) benchmark::DoNotOptimize(send("GET", "/items/" + e.ID));
  }
};

// The put bodies of the first push, signed as the run signs them.
std::vector<std::pair<std::string, std::string>> pushBodies() {
  auto v = origin().open(origin().fullImage);
  auto signer = sync::RecordSigner::make(*v);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& meta : v->ListItems()) {
    const std::string id = util::hexEncode(meta.ID);
    auto e = v->GetEncryptedItem(meta.ID);
    util::Json j = util::Json::object();
    j["ct"] = util::Base64::standard().encode(e->CT);
    j["mac"] = *signer->signRecord(id, e->Rev, e->CT);
    j["rev"] = e->Rev;
    out.emplace_back(id, *util::jsonMarshal(j));
  }
  return out;
}

void BM_FirstPush(benchmark::State& state) {
  const bool raw = state.range(0) == 1;
  const bool postgres = state.range(1) == 1;
  const auto bodies = raw ? pushBodies() : decltype(pushBodies()){};
  for (auto _ : state) {
    state.PauseTiming();
    auto world = std::make_unique<World>(postgres);
    auto v = origin().open(origin().fullImage);
    state.ResumeTiming();
    if (raw) {
      benchmark::DoNotOptimize(world->send("GET", "/manifest"));
      for (const auto& [id, body] : bodies)
        if (world->send("PUT", "/items/" + id, body).status != 200)
          state.SkipWithError("put refused");
    } else if (auto r = world->run(*v); !r || r->Pushed != kRecords) {
      state.SkipWithError("run failed");
    }
    state.PauseTiming();
    world.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstPush)
    ->ArgNames({"raw", "store"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A server that holds every record, shared by the pull and the unchanged runs.
World& fullWorld() {
  static World w;
  static bool filled = [] {
    auto v = origin().open(origin().fullImage);
    return w.run(*v).has_value();
  }();
  (void)filled;
  return w;
}

void BM_FirstPull(benchmark::State& state) {
  const bool raw = state.range(0) == 1;
  World& world = fullWorld();
  for (auto _ : state) {
    state.PauseTiming();
    auto v = origin().open(origin().emptyImage);
    state.ResumeTiming();
    if (raw) {
      world.manifestAndGets();
    } else if (auto r = world.run(*v); !r || r->Pulled != kRecords) {
      state.SkipWithError("run failed");
    }
  }
}
BENCHMARK(BM_FirstPull)
    ->ArgName("raw")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Unchanged(benchmark::State& state) {
  const bool raw = state.range(0) == 1;
  World& world = fullWorld();
  auto v = origin().open(origin().fullImage);
  // The run compares in the order the vault lists its records; the raw requests follow it.
  std::vector<std::string> order;
  for (const auto& m : v->ListItems()) order.push_back(util::hexEncode(m.ID));
  for (auto _ : state) {
    if (raw) {
      auto m = world.send("GET", "/manifest");
      benchmark::DoNotOptimize(sync::decodeManifest(m.body));
      for (const auto& id : order) benchmark::DoNotOptimize(world.send("GET", "/items/" + id));
    } else if (auto r = world.run(*v); !r || !(*r == sync::SyncResult{})) {
      state.SkipWithError("run was not idle");
    }
  }
}
BENCHMARK(BM_Unchanged)
    ->ArgName("raw")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The parts of the run's own work on the 10,000 records, to see where its overhead goes.
void BM_Parts(benchmark::State& state) {
  auto v = origin().open(origin().fullImage);
  auto signer = sync::RecordSigner::make(*v);
  const auto metas = v->ListItems();
  const auto sealed = v->GetEncryptedItems(metas);
  std::vector<std::string> macs, answers;
  for (const auto& e : sealed) {
    macs.push_back(*signer->signRecord(util::hexEncode(e.ID), e.Rev, e.CT));
    answers.push_back(R"({"rev":)" + std::to_string(e.Rev) + R"(,"ct":")" +
                      util::Base64::standard().encode(e.CT) + R"(","mac":")" + macs.back() + "\"}");
  }
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(v->ListItems());
        break;
      case 1:
        for (std::size_t i = 0; i < sealed.size(); ++i)
          benchmark::DoNotOptimize(signer->verifyRecord(util::hexEncode(sealed[i].ID),
                                                        sealed[i].Rev, sealed[i].CT, macs[i]));
        break;
      case 2:
        for (const auto& a : answers) benchmark::DoNotOptimize(sync::decodeItemAnswer(a));
        break;
    }
  }
}
BENCHMARK(BM_Parts)
    ->ArgName("part")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
