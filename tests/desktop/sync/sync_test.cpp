/*
 * Checks sync from its files up to whole runs. The configuration lives in sync.json, the token in
 * a store of its own, and sync-state.json holds pending deletions, the time of the last run and
 * the mark for join data still to be uploaded. The file tests call the load, save and settle
 * functions directly. The others drive an app against an in-process server and compare its results
 * with these files and with the server's own store, while scripted and slow servers provide the
 * failures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "common/local_server.hpp"
#include "core/error.hpp"
#include "desktop/app_fixture.hpp"
#include "desktop/sync/sync_files.hpp"
#include "desktop/vault/keystore.hpp"
#include "sync_server.hpp"
#include "util/json.hpp"

namespace velmora::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Our server over a database in the test's folder.
struct OwnServer {
  // The store is opened first because the server keeps a reference to it. Port 0 asks the system
  // for a free port, and start returns the one in use.
  explicit OwnServer(const fs::path& db) {
    store = std::move(*syncserver::SqliteStore::open(db.string()));
    server = std::make_unique<syncserver::Server>(
        *store, syncserver::ServerOptions{.keepRequestLog = true});
    port = *server->start("127.0.0.1", 0);
  }
  // Answered requests once the log has caught up (an answer reaches the client just before the
  // server logs it).
  std::size_t requests() const {
    // Two equal reads 20 ms apart count as settled. The loop gives up after 100 rounds, about two
    // seconds, and returns the last size.
    std::size_t n = server->requestLog().size();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(20ms);
      const std::size_t again = server->requestLog().size();
      if (again == n) break;
      n = again;
    }
    return n;
  }
  // Stops the server while the store it refers to still exists.
  ~OwnServer() { server.reset(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::unique_ptr<syncserver::SqliteStore> store;
  std::unique_ptr<syncserver::Server> server;
  int port = 0;
};

using SyncAppTest = AppTest;

// The password is the second field; the conflict test reads it as Fields[1], so the order matters.
std::vector<FieldDto> loginFields(const std::string& password) {
  return {{"username", "Username", "text", "ann", false},
          {"password", "Password", "text", password, true}};
}

TEST_F(SyncAppTest, ConfigFileRules) {
  const std::string d = dir.string();
  fs::create_directories(dir);
  // The older form: the token in sync.json itself moves into the token file on the first load.
  writeFile(dir / "sync.json", R"({"server":"https://s","vault_id":"v","token":"old-token"})");
  // The load gives a result around an optional: the outer part fails on a damaged file, the inner
  // one is empty without a configuration. Both have to be tested.
  auto cfg = loadSyncConfig(d);
  ASSERT_TRUE(cfg && *cfg);
  EXPECT_EQ((*cfg)->Token, "old-token");
  EXPECT_EQ(*tokenStoreGet(d, "sync"), "old-token");
  // The rewritten file has lost only its token member.
  EXPECT_EQ(readFile(dir / "sync.json"), R"({"server":"https://s","vault_id":"v"})");

  // An empty token leaves the token file alone; no save ever writes the token.
  sync::SyncConfig blank("https://s", "v", "");
  blank.LegacyRevoked = true;
  ASSERT_TRUE(saveSyncConfig(d, blank));
  EXPECT_EQ(*tokenStoreGet(d, "sync"), "old-token");
  ASSERT_TRUE(saveSyncConfig(d, sync::SyncConfig("https://s", "v", "new-token")));
  EXPECT_EQ(readFile(dir / "sync.json").find("token"), std::string::npos);
  EXPECT_EQ(*tokenStoreGet(d, "sync"), "new-token");

  // Clearing: a missing sync.json is no error, and the token file still goes.
  ASSERT_TRUE(clearSyncConfig(d));
  ASSERT_TRUE(clearSyncConfig(d));
  // A token that is not there reads as an empty string, not as an error.
  EXPECT_EQ(*tokenStoreGet(d, "sync"), "");
  EXPECT_FALSE(fs::exists(dir / "sync.json"));

  // Without a configuration the join-data mark writes nothing.
  markBootstrapPending(d);
  EXPECT_FALSE(fs::exists(dir / "sync-state.json"));
}

// A run loads the pending deletions, talks to the server and settles them at the end. Deletions
// recorded in between must survive that final save, so the test plays the steps in this order
// without a server.
TEST_F(SyncAppTest, ARunsSaveKeepsWhatWasRecordedMeanwhile) {
  const std::string d = dir.string();
  fs::create_directories(dir);
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  // Sync cleared while the run was out: nothing is written.
  ASSERT_TRUE(settleSyncRun(d, {{a, 1}}, {}, "2026-01-01T00:00:00Z"));
  EXPECT_FALSE(fs::exists(dir / "sync-state.json"));

  // settleSyncRun writes only if sync is configured, so the second half of the test needs a
  // configuration.
  ASSERT_TRUE(saveSyncConfig(d, sync::SyncConfig("https://s", "v", "t")));
  sync::SyncState st;
  // Maps a record id to the revision at which it was deleted.
  st.deleted = std::map<std::string, std::uint64_t>{{a, 1}, {b, 2}};
  ASSERT_TRUE(saveSyncState(d, st));
  {
    // Recorded while the run was out: c is new, b was deleted again at a newer revision.
    std::lock_guard lk(syncFilesMutex());
    // syncFilesMutex is held by the caller for these calls, and the block releases it before the
    // run is settled.
    ASSERT_TRUE(recordSyncDeletionLocked(d, c, 7));
    ASSERT_TRUE(recordSyncDeletionLocked(d, b, 3));
  }
  // The run settled a and b (at the revisions it had loaded).
  ASSERT_TRUE(settleSyncRun(d, {{a, 1}, {b, 2}}, {}, "2026-01-01T00:00:00Z"));
  auto back = loadSyncState(d);
  ASSERT_TRUE(back && *back);
  // An entry is dropped only if its revision is the one the run settled. a was settled at 1 and is
  // still at 1, so it goes; b was settled at 2 but now stands at 3, so it stays; c was not part of
  // the run and stays at 7.
  EXPECT_EQ(*(*back)->deleted, (std::map<std::string, std::uint64_t>{{b, 3}, {c, 7}}));
  EXPECT_EQ((*back)->lastSync, "2026-01-01T00:00:00Z");
}

TEST_F(SyncAppTest, DamagedFilesStopSyncUntilCleared) {
  createVault();
  auto st = app->SyncStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->toJson().dump(), R"({"configured":false,"server":"","last_sync":""})");
  ASSERT_TRUE(saveSyncConfig(dir.string(), sync::SyncConfig("https://s", "v", "t")));
  // JSON cut off in the middle. Starting over with an empty state would forget the pending
  // deletions, so both the status and the run have to stop with an error.
  writeFile(dir / "sync-state.json", "{\"deleted\":");
  const std::string corrupted = "the sync state is corrupted: unexpected end of JSON input";
  EXPECT_ERR(app->SyncStatus(), corrupted);
  EXPECT_ERR(app->SyncNow(), corrupted);
  EXPECT_EQ(readFile(dir / "sync-state.json"), "{\"deleted\":");  // nothing rewritten
  writeFile(dir / "sync.json", "[");
  // Both files are damaged now, and the configuration is the one reported.
  EXPECT_TRUE(app->SyncStatus().error().text().starts_with("the sync config is corrupted: "));
  // Clearing works although neither file can be read, which makes it the way out of this state.
  ASSERT_TRUE(app->SyncClear());
  EXPECT_FALSE(fs::exists(dir / "sync.json"));
  EXPECT_FALSE(fs::exists(dir / "sync-state.json"));
  EXPECT_FALSE(app->SyncStatus()->Configured);
}

TEST_F(SyncAppTest, ConfigureRunsAFirstSyncAndRecordsTombstones) {
  OwnServer srv(root / "server.db");
  createVault();
  auto id = app->AddItem("note", "kept", {});
  auto gone = app->AddItem("note", "gone", {});
  ASSERT_TRUE(id && gone);
  // The blanks and the final slash are there to be trimmed; the status below shows the bare
  // address.
  ASSERT_TRUE(app->SyncConfigure(" " + srv.base() + "/ "));
  EXPECT_ERR(app->SyncConfigure(srv.base()), "the server is already configured");
  auto status = app->SyncStatus();
  EXPECT_TRUE(status->Configured);
  EXPECT_EQ(status->Server, srv.base());
  EXPECT_FALSE(status->LastSync.empty());
  EXPECT_EQ(readFile(dir / "sync.json").find("token"), std::string::npos);

  // The app chose the vault id, and the test needs it to look into the server's store directly.
  const std::string vault = util::jsonParse(readFile(dir / "sync.json"))->at("vault_id");
  EXPECT_TRUE(srv.store->bootstrap(vault)->has_value());
  // SyncConfigure ran the first sync itself: both notes are on the server before any SyncNow.
  EXPECT_EQ(srv.store->manifest(vault)->items.size(), 2u);

  ASSERT_TRUE(app->DeleteItem(*gone));
  auto state = util::jsonParse(readFile(dir / "sync-state.json"));
  // The note was never edited, so its deletion is recorded at revision 1.
  EXPECT_EQ((*state)["deleted"][*gone], 1);
  auto r = app->SyncNow();
  ASSERT_TRUE(r) << r.error().text();
  // Compares the whole text, so a renamed, added or moved member of the result shows up here. The
  // single deletion is the one just recorded.
  EXPECT_EQ(r->toJson().dump(),
            R"({"pulled":0,"pushed":0,"deleted":1,"conflicts":0,"rejected":0,"unsigned":0,)"
            R"("tampered":0,"bootstrap_uploaded":false,"token_rotated":false,)"
            R"("token_rotation_pending":false,"root_foreign":false,"too_large":[],)"
            R"("conflicted":[]})");
  state = util::jsonParse(readFile(dir / "sync-state.json"));
  // The server has taken the deletion, so it is no longer pending.
  EXPECT_TRUE((*state)["deleted"].empty());

  // A new master password marks the join data, and the next run uploads it.
  ASSERT_TRUE(app->ResetPassword("another password"));
  EXPECT_EQ((*util::jsonParse(readFile(dir / "sync-state.json")))["bootstrap_pending"], true);
  r = app->SyncNow();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->BootstrapUploaded);
  EXPECT_FALSE(util::jsonParse(readFile(dir / "sync-state.json"))->contains("bootstrap_pending"));
}

TEST_F(SyncAppTest, AFailedFirstUploadKeepsTheJoinDataPendingOnDisk) {
  createVault();
  // Registration works; the upload and the first run fail.
  velmora::testing::LocalHttpServer fake([](httplib::Server& s) {
    s.Post(".*/register", [](const auto&, httplib::Response& r) { r.status = 201; });
    s.Put(".*/bootstrap", [](const auto&, httplib::Response& r) { r.status = 500; });
    s.Get(".*/manifest", [](const auto&, httplib::Response& r) { r.status = 500; });
  });
  // Configuring succeeds once the vault is registered, even though the upload and the first run
  // fail.
  ASSERT_TRUE(app->SyncConfigure(fake.base()));
  auto state = util::jsonParse(readFile(dir / "sync-state.json"));
  ASSERT_TRUE(state);
  // The mark has to be on disk, not only in memory, so that a later run knows the upload is still
  // owed.
  EXPECT_EQ((*state)["bootstrap_pending"], true);
  EXPECT_EQ((*state)["last_sync"], "");  // the failed run saved nothing
}

// Deletes every second record while another thread syncs without pause. A deletion lost by a run's
// final save would bring the record back from the server.
TEST_F(SyncAppTest, DeletionsRacingRunsNeverReturn) {
  OwnServer srv(root / "server.db");
  createVault();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(*app->AddItem("note", "n" + std::to_string(i), {}));
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  std::atomic<bool> deleting{true};
  auto syncer = std::async(std::launch::async, [&] {
    int runs = 0;
    // At least two runs take place, even if the deletions are over before the thread gets going.
    while (deleting || runs < 2) {
      auto r = app->SyncNow();
      EXPECT_TRUE(r) << r.error().text();
      ++runs;
    }
  });
  for (std::size_t i = 0; i < ids.size(); i += 2) {
    ASSERT_TRUE(app->DeleteItem(ids[i]));
    // The short pause spreads the six deletions, so that they can fall into different stages of a
    // run.
    std::this_thread::sleep_for(3ms);
  }
  // Has to come before get, or the loop would never end.
  deleting = false;
  syncer.get();
  // Picks up a deletion recorded after the last run of the loop had loaded its state.
  ASSERT_TRUE(app->SyncNow());
  auto listed = app->List();
  ASSERT_TRUE(listed);
  std::set<std::string> have;
  for (const auto& it : *listed) have.insert(it.ID);
  const std::string vault = util::jsonParse(readFile(dir / "sync.json"))->at("vault_id");
  std::set<std::string> onServer;
  auto manifest = srv.store->manifest(vault);
  ASSERT_TRUE(manifest);
  for (const auto& r : manifest->items) onServer.insert(r.id);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The loop deleted indexes 0, 2, 4 and so on, so just the odd ones may be left. Both sides are
    // checked, as a record could be gone here and still be on the server.
    EXPECT_EQ(have.contains(ids[i]), i % 2 == 1) << i;
    EXPECT_EQ(onServer.contains(ids[i]), i % 2 == 1) << i;
  }
}

TEST_F(SyncAppTest, TwoDevicesThatEditOneRecordBeforeSyncingEndUpAgreeing) {
  OwnServer srv(root / "server.db");
  createVault();
  const std::string id = *app->AddItem("login", "Bank", loginFields("first"));
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  auto info = app->JoinQRPayload();
  ASSERT_TRUE(info) << info.error().text();
  auto b = NewApp({.path = (root / "device-b" / "vault.bin").string()});
  ASSERT_TRUE(b->JoinVaultFromQR(info->QR, "correct horse"));

  // Both change the password before either syncs: both records reach revision 2.
  ASSERT_TRUE(app->UpdateItem(id, "login", "Bank", loginFields("set on A")));
  ASSERT_TRUE(b->UpdateItem(id, "login", "Bank", loginFields("set on B")));
  std::vector<int> conflicts;
  std::vector<util::Json> named;
  // A's first run pushes its revision 2, and B's first run then meets the conflict. The three
  // further runs show that it is settled and does not bounce between the devices.
  for (App* device : {app.get(), b.get(), app.get(), b.get(), app.get()}) {
    auto r = device->SyncNow();
    ASSERT_TRUE(r) << r.error().text();
    conflicts.push_back(r->Conflicts);
    named.push_back(r->toJson()["conflicted"]);
  }
  // A pushed first; B met the conflict once and took the server's copy, and its result names
  // the record by its title alone.
  EXPECT_EQ(conflicts, (std::vector<int>{0, 1, 0, 0, 0}));
  EXPECT_EQ(named[1], util::Json::parse(R"([{"id":")" + id + R"(","title":"Bank"}])"));
  // Neither of the two passwords may appear in the result, which is why it names only the id and
  // title.
  EXPECT_EQ(named[1].dump().find("set on"), std::string::npos);
  EXPECT_EQ(named[2], util::Json::array());
  auto onA = app->GetItem(id), onB = b->GetItem(id);
  ASSERT_TRUE(onA && onB);
  EXPECT_EQ(onA->Fields[1].Value, "set on A");
  EXPECT_EQ(onB->toJson(), onA->toJson());
  // What B took reached its file: a restart shows the same.
  b.reset();
  // A new app on the same path has to read the vault from disk, so it cannot show what was only in
  // memory.
  b = NewApp({.path = (root / "device-b" / "vault.bin").string()});
  ASSERT_TRUE(b->Load());
  auto unlocked = b->Unlock("correct horse");
  ASSERT_TRUE(unlocked) << unlocked.error().text();
  EXPECT_EQ(b->GetItem(id)->toJson(), onA->toJson());
}

TEST_F(SyncAppTest, ARecordTheServerWouldRefuseIsRefusedBeforeAnyRequest) {
  OwnServer srv(root / "server.db");
  createVault();
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  // Empty fields count nothing by the plain-text rule, but each one is sealed and sent.
  const auto emptyFields = [](std::size_t n) {
    // Every field has an empty id, label and value, so only the cost per field can make the record
    // too large.
    return std::vector<FieldDto>(n, FieldDto{"", "", "text", "", false});
  };
  const std::string tooLarge = core::ErrRecordTooLarge.msg;
  // Taken after the first sync has been logged, so any later increase comes from the calls below.
  const std::size_t sent = srv.requests();
  // 8000 empty fields are over the limit and 2000 are within it. The update has to be refused like
  // the add, otherwise a small record could be grown past the limit.
  EXPECT_ERR(app->AddItem("login", "thousands of fields", emptyFields(8000)), tooLarge);
  const std::string id = *app->AddItem("login", "many fields", emptyFields(2000));
  EXPECT_ERR(app->UpdateItem(id, "login", "many fields", emptyFields(8000)), tooLarge);
  EXPECT_EQ(app->GetItem(id)->Fields.size(), 2000u);  // unchanged
  EXPECT_EQ(srv.requests(), sent);
  // The largest the app makes is one the server takes.
  auto r = app->SyncNow();
  ASSERT_TRUE(r) << r.error().text();
  // Only the accepted record goes up; the refused add left nothing behind to push.
  EXPECT_EQ(r->Pushed, 1);
  EXPECT_EQ(r->toJson()["too_large"], util::Json::array());
}

TEST_F(SyncAppTest, LockStopsARunOnASlowServerAndNothingIsSaved) {
  createVault();
  // The delay of 20 s is far beyond the 3 s allowed below, so the test passes only if Lock cuts
  // the request short instead of waiting for the answer.
  velmora::testing::RawServer slow("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 20s);
  // Saved directly, because SyncConfigure would make its own requests to the slow server.
  ASSERT_TRUE(saveSyncConfig(dir.string(), sync::SyncConfig(slow.base(), "x", "t")));
  auto run = std::async(std::launch::async, [&] { return app->SyncNow(); });
  // Gives the run time to get as far as waiting for the server before the vault is locked.
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  app->Lock();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sync: the run was stopped because the vault was locked");
  // No state file existed before the run, so its absence shows that the stopped run recorded
  // nothing, not even a time.
  EXPECT_FALSE(fs::exists(dir / "sync-state.json"));
}

}  // namespace
}  // namespace velmora::desktop::testing
