#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/derived_keys.hpp"
#include "core/primitives.hpp"
#include "desktop/app_fixture.hpp"
#include "desktop/sync/sync_files.hpp"
#include "desktop/vault/keystore.hpp"
#include "platform/protect.hpp"
#include "sync_server.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"

namespace velmora::desktop::testing {
namespace {

// Our server with its request log; it can go down and come back on the same port.
struct RestartableServer {
  explicit RestartableServer(const fs::path& db) {
    store = std::move(*syncserver::SqliteStore::open(db.string()));
    up(0);
  }
  ~RestartableServer() { server.reset(); }
  void up(int at) {
    server = std::make_unique<syncserver::Server>(
        *store, syncserver::ServerOptions{.keepRequestLog = true});
    auto bound = server->start("127.0.0.1", at);
    ASSERT_TRUE(bound) << bound.error().text();
    port = *bound;
    seen = 0;
  }
  void down() { server.reset(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // "METHOD last-path-part" of the requests since the last look.
  std::vector<std::string> since() {
    const auto log = settled();
    std::vector<std::string> out;
    for (std::size_t i = seen; i < log.size(); ++i) {
      const auto& p = log[i].path;
      std::string tail = p.substr(p.rfind('/') + 1);
      if (p.find("/token/") != std::string::npos) tail = "token/" + tail;
      out.push_back(log[i].method + " " + tail + " " + std::to_string(log[i].status));
    }
    seen = log.size();
    return out;
  }
  int tokenRequests() {
    int n = 0;
    for (const auto& r : since())
      if (r.find(" token") != std::string::npos) ++n;
    return n;
  }
  // The log once it stops growing: an answer reaches the client just before it is logged.
  std::vector<syncserver::LoggedRequest> settled() const {
    auto log = server->requestLog();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto again = server->requestLog();
      if (again.size() == log.size()) break;
      log = std::move(again);
    }
    return log;
  }
  std::unique_ptr<syncserver::SqliteStore> store;
  std::unique_ptr<syncserver::Server> server;
  int port = 0;
  std::size_t seen = 0;
};

class MigrateTest : public AppTest {
 protected:
  // A version-1 vault with one record, configured for sync with a server-issued token.
  void legacyVault(RestartableServer& srv) {
    ASSERT_TRUE(app->Init("old pw"));
    ASSERT_TRUE(app->AddItem("note", "n", {}));
    ASSERT_TRUE(app->SyncConfigure(srv.base()));
    auto cfg = loadSyncConfig(dir.string());
    ASSERT_TRUE(cfg && *cfg);
    legacy = (*cfg)->Token;
    vaultId = (*cfg)->VaultID;
    srv.since();
  }
  util::Json syncJson() { return *util::jsonParse(readFile(dir / "sync.json")); }
  std::string token() { return *tokenStoreGet(dir.string(), "sync"); }
  std::string legacy, vaultId;
};

TEST_F(MigrateTest, AMigratedVaultMovesToTheDerivedToken) {
  RestartableServer srv(root / "server.db");
  legacyVault(srv);
  auto m = app->MigrateToUnified("old pw");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Version, 3u);
  EXPECT_EQ(m->SecretKey.size(), 55u);
  EXPECT_FALSE(m->SecretKeyReused);
  EXPECT_TRUE(m->SecretKeyStored);
  EXPECT_TRUE(m->BootstrapUploaded);
  EXPECT_TRUE(m->TokenRotated);
  EXPECT_FALSE(m->TokenRotationPending);
  EXPECT_FALSE(m->RootForeign);
  // The join data and the new hash went up with the old bearer, then the list and the
  // revocation with the new one.
  EXPECT_EQ(srv.since(), (std::vector<std::string>{"PUT bootstrap 200", "PUT token 200",
                                                   "GET tokens 200", "DELETE token/legacy 200"}));
  EXPECT_NE(token(), legacy);
  EXPECT_EQ(token().size(), 64u);
  EXPECT_EQ(syncJson()["legacy_revoked"], true);
  EXPECT_EQ(syncJson()["root_confirmed"], true);

  auto r = app->SyncNow();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->TokenRotated || r->TokenRotationPending || r->RootForeign);
  EXPECT_EQ(srv.tokenRequests(), 0);
  // The issued token no longer opens the vault.
  EXPECT_FALSE(*sync::tokenAccepted(srv.base(), vaultId, legacy));
}

TEST_F(MigrateTest, AnotherDevicesRootIsReportedThenRecorded) {
  RestartableServer srv(root / "server.db");
  legacyVault(srv);
  const std::string other = core::SyncTokenHashHex(util::Bytes(32, 9));
  ASSERT_EQ(*sync::addTokenRequest(srv.base(), vaultId, legacy, other, "root"), 200);
  auto m = app->MigrateToUnified("old pw");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->RootForeign);
  EXPECT_TRUE(m->TokenRotated);
  EXPECT_FALSE(syncJson().contains("root_foreign"));  // only reported so far

  srv.since();
  auto r = app->SyncNow();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->RootForeign);
  EXPECT_EQ(syncJson()["root_foreign"], true);
  srv.since();
  r = app->SyncNow();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->RootForeign);
  EXPECT_EQ(srv.tokenRequests(), 0);
}

TEST_F(MigrateTest, WithTheServerDownTheNextRunFinishesTheMove) {
  RestartableServer srv(root / "server.db");
  legacyVault(srv);
  const int port = srv.port;
  srv.down();
  auto m = app->MigrateToUnified("old pw");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->BootstrapUploaded);
  EXPECT_FALSE(m->TokenRotated);
  EXPECT_TRUE(m->TokenRotationPending);
  EXPECT_EQ((*util::jsonParse(readFile(dir / "sync-state.json")))["bootstrap_pending"], true);
  EXPECT_EQ(token(), legacy);

  srv.up(port);
  auto r = app->SyncNow();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->BootstrapUploaded);
  EXPECT_TRUE(r->TokenRotated);
  EXPECT_FALSE(r->TokenRotationPending);
  EXPECT_NE(token(), legacy);
  EXPECT_EQ(syncJson()["legacy_revoked"], true);
  EXPECT_TRUE(srv.store->bootstrap(vaultId)->has_value());
  // The run after the token work already used the adopted token: the issued one is revoked.
  const auto log = srv.since();
  EXPECT_NE(std::find(log.begin(), log.end(), "GET manifest 200"), log.end());
  EXPECT_FALSE(util::jsonParse(readFile(dir / "sync-state.json"))->contains("bootstrap_pending"));
}

TEST_F(MigrateTest, Refusals) {
  EXPECT_ERR(app->MigrateToUnified("pw"), "vault is not initialized");
  ASSERT_TRUE(app->Init("old pw"));
  EXPECT_ERR(app->MigrateToUnified(""), "password cannot be empty");
  EXPECT_ERR(app->MigrateToUnified("not it"), "wrong password");
  // Nothing was stored or switched by the failures.
  EXPECT_FALSE(fs::exists(dir / "secret_key.dat"));
  auto m = app->MigrateToUnified("old pw");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->toJson().dump().find(R"("version":3,"secret_key":")"), 1u);
  EXPECT_ERR(app->MigrateToUnified("old pw"),
             "the vault has already been switched to a secret key");
}

TEST_F(MigrateTest, AKeyThatCannotBeStoredDoesNotStopTheMigration) {
  ASSERT_TRUE(app->Init("old pw"));
  writeFile(root / "blocker", "a file, not a folder");
  platform::setDeviceKeyPath((root / "blocker" / "protect.key").string());
  auto m = app->MigrateToUnified("old pw");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->SecretKeyStored);
  EXPECT_EQ(m->SecretKey.size(), 55u);
}

TEST_F(MigrateTest, AFailedSaveDropsTheMigratedVault) {
  ASSERT_TRUE(app->Init("old pw"));
  const std::string image = readFile(vaultFile);
  // The vault file's place is taken by a folder: the save cannot replace it.
  fs::remove(vaultFile);
  fs::create_directories(vaultFile / "x");
  EXPECT_FALSE(app->MigrateToUnified("old pw"));
  EXPECT_FALSE(app->List());  // no version-3 vault left open
  fs::remove_all(vaultFile);
  writeFile(vaultFile, image);
  ::chmod(vaultFile.c_str(), 0600);
  ASSERT_TRUE(app->Load());
  ASSERT_TRUE(app->Unlock("old pw"));  // still the version-1 vault, opened by password alone
}

}  // namespace
}  // namespace velmora::desktop::testing
