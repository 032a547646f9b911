#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>

#include "common/local_server.hpp"
#include "core/derived_keys.hpp"
#include "desktop/app_fixture.hpp"
#include "desktop/sync/sync_files.hpp"
#include "sync_server.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"

namespace velmora::desktop::testing {
namespace {

// Our server over a database in the test's folder, keeping its request log.
struct TokenLogServer {
  explicit TokenLogServer(const fs::path& db) {
    store = std::move(*syncserver::SqliteStore::open(db.string()));
    server = std::make_unique<syncserver::Server>(
        *store, syncserver::ServerOptions{.keepRequestLog = true});
    port = *server->start("127.0.0.1", 0);
  }
  ~TokenLogServer() { server.reset(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Requests on the token routes since the log was last looked at.
  int tokenRequests() {
    const auto log = settled();
    int n = 0;
    for (std::size_t i = seen; i < log.size(); ++i)
      if (log[i].path.ends_with("/token") || log[i].path.ends_with("/tokens") ||
          log[i].path.find("/token/") != std::string::npos)
        ++n;
    seen = log.size();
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

using TokenRotationTest = AppTest;

util::Json syncJson(const fs::path& dir) {
  return *util::jsonParse(readFile(dir / "sync.json"));
}

TEST_F(TokenRotationTest, ADerivedTokenIsConfirmedOnceAndThenLeftAlone) {
  TokenLogServer srv(root / "server.db");
  createVault();
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  // The first run confirmed the root and found no "legacy" token to revoke (404).
  auto cfg = syncJson(dir);
  EXPECT_EQ(cfg["root_confirmed"], true);
  EXPECT_EQ(cfg["legacy_revoked"], true);
  EXPECT_FALSE(cfg.contains("root_foreign"));
  srv.tokenRequests();
  auto r = app->SyncNow();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->TokenRotated || r->TokenRotationPending || r->RootForeign);
  EXPECT_EQ(srv.tokenRequests(), 0);
}

TEST_F(TokenRotationTest, AnotherLiveRootTokenStopsRotationForGood) {
  TokenLogServer srv(root / "server.db");
  createVault();
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  auto cfg = loadSyncConfig(dir.string());
  ASSERT_TRUE(cfg && *cfg);
  sync::SyncConfig c = **cfg;
  // Another device put its own hash under "root"; this device has not confirmed its root yet.
  const std::string other = core::SyncTokenHashHex(util::Bytes(32, 7));
  ASSERT_EQ(*sync::addTokenRequest(c.Server, c.VaultID, c.Token, other, "root"), 200);
  c.RootConfirmed = false;
  ASSERT_TRUE(saveSyncConfig(dir.string(), c));

  srv.tokenRequests();
  auto r = app->SyncNow();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->RootForeign);
  EXPECT_FALSE(r->TokenRotated);
  EXPECT_EQ(syncJson(dir)["root_foreign"], true);
  EXPECT_GT(srv.tokenRequests(), 0);
  for (int i = 0; i < 2; ++i) {
    r = app->SyncNow();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->RootForeign);
    EXPECT_EQ(srv.tokenRequests(), 0);
  }
}

// A scripted server: the token routes answer what the test says; every run after them fails at
// the manifest, which the token work never depends on.
struct ScriptedTokens {
  std::atomic<int> addStatus{200}, listStatus{404}, revokeStatus{200};
  std::atomic<int> revokes{0}, lists{0};
  velmora::testing::LocalHttpServer fake{[this](httplib::Server& s) {
    s.Post(".*/register", [](const auto&, httplib::Response& r) { r.status = 201; });
    s.Put(".*/bootstrap", [](const auto&, httplib::Response& r) { r.status = 200; });
    s.Get(".*/manifest", [](const auto&, httplib::Response& r) { r.status = 500; });
    s.Put(".*/token", [this](const auto&, httplib::Response& r) { r.status = addStatus; });
    s.Get(".*/tokens", [this](const auto&, httplib::Response& r) {
      ++lists;
      r.status = listStatus;
    });
    s.Delete(".*/token/legacy", [this](const auto&, httplib::Response& r) {
      ++revokes;
      r.status = revokeStatus;
    });
  }};
};

TEST_F(TokenRotationTest, AServerWithoutATokenListConfirmsOnlyAnAcceptedAddition) {
  struct Case {
    int add, revoke;
    bool confirmed, revoked;
  };
  const Case cases[] = {
      {200, 200, true, true},   {200, 405, true, true}, {200, 404, true, true},
      {409, 200, false, false},  // already on the derived token: stays pending
      {200, 500, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.add) + "/" + std::to_string(c.revoke));
    TearDown();
    SetUp();
    ScriptedTokens s;
    s.addStatus = 500;  // the configure run settles nothing
    createVault();
    ASSERT_TRUE(app->SyncConfigure(s.fake.base()));
    EXPECT_FALSE(syncJson(dir).contains("root_confirmed"));
    s.addStatus = c.add;
    s.revokeStatus = c.revoke;
    const int revokesBefore = s.revokes;
    EXPECT_FALSE(app->SyncNow());  // the manifest fails; the token work is done regardless
    auto cfg = syncJson(dir);
    EXPECT_EQ(cfg.contains("root_confirmed"), c.confirmed);
    EXPECT_EQ(cfg.contains("legacy_revoked"), c.revoked);
    EXPECT_EQ(s.revokes - revokesBefore, c.confirmed ? 1 : 0);
    if (c.confirmed && !c.revoked) {
      // Tried again before the next run, and settled once the server agrees.
      s.revokeStatus = 200;
      EXPECT_FALSE(app->SyncNow());
      EXPECT_EQ(s.revokes - revokesBefore, 2);
      EXPECT_TRUE(syncJson(dir).contains("legacy_revoked"));
    }
  }
}

}  // namespace
}  // namespace velmora::desktop::testing
