/*
 * Runs two app instances against an in-process sync server, or a scripted HTTP one, to check how a
 * second device takes over an existing vault. The usual path: A creates a vault and configures
 * sync, JoinQRPayload then gives a join code in a JSON and a typed form, and B passes the code, or
 * its separate parts, to a join call that installs the vault file and runs a first sync. Refusals
 * are judged by their text and also by side effects: files in B's folder, the count of Argon2id
 * runs and the server's request log. Two plain tests cover the code text alone, without any
 * device.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "common/local_server.hpp"
#include "core/primitives.hpp"
#include "core/secret_key.hpp"
#include "desktop/app_fixture.hpp"
#include "desktop/nearby/transfer_codes.hpp"
#include "desktop/sync/sync_files.hpp"
#include "desktop/vault/keystore.hpp"
#include "sync_server.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"

namespace velmora::desktop::testing {
namespace {

// Shared by three tests, because a join is refused in the same words whether the vault file came
// from an earlier join, was put there by hand or was installed by a concurrent call.
const char* const kHasVault =
    "this device already has a vault: joining another vault will erase it";

// Keeps the request log so that a test can show that a refused call sent nothing. The server works
// on *store by reference, so store has to be opened first and outlive it.
struct CountingServer {
  explicit CountingServer(const fs::path& db) {
    store = std::move(*syncserver::SqliteStore::open(db.string()));
    server = std::make_unique<syncserver::Server>(
        *store, syncserver::ServerOptions{.keepRequestLog = true});
    // Port 0 lets the system pick a free port, and start returns the one really bound, so servers
    // of parallel tests do not collide.
    port = *server->start("127.0.0.1", 0);
  }
  // The server goes before the store it refers to, and this holds even if the members below are
  // reordered.
  ~CountingServer() { server.reset(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Once the log stops growing: an answer reaches the client just before it is logged.
  std::size_t requests() const {
    // Reads the size every 20 ms until two reads in a row agree: sizes 4, 5, 5 give 5. After 100
    // rounds, about two seconds, it returns the last size even if the log is still growing.
    std::size_t n = server->requestLog().size();
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::size_t again = server->requestLog().size();
      if (again == n) break;
      n = again;
    }
    return n;
  }
  std::unique_ptr<syncserver::SqliteStore> store;
  std::unique_ptr<syncserver::Server> server;
  int port = 0;
};

// A as the fixture's app; B a second device with its own vault folder.
class JoinTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The base SetUp has to run first, as root comes from the fixture. B gets its own folder so
    // that its vault, key and sync files cannot mix with A's.
    bFile = root / "device-b" / "vault.bin";
    b = NewApp({.path = bFile.string()});
  }
  void TearDown() override {
    // B is destroyed while the fixture it was made in still stands.
    b.reset();
    AppTest::TearDown();
  }
  // A set makes the comparison independent of the list order, but equal titles would collapse into
  // one, so the records of a test need distinct titles. A failed List is recorded as a test
  // failure and gives an empty set; EXPECT is used because ASSERT cannot return from a function
  // with a result.
  std::set<std::string> titles(App& app) {
    std::set<std::string> out;
    auto listed = app.List();
    EXPECT_TRUE(listed);
    if (listed)
      for (const auto& it : *listed) out.insert(it.Title);
    return out;
  }
  // All four arguments are strings, so a swapped pair would compile; the order is vault id,
  // server, key, password.
  JoinRequestDto request(std::string vaultId, std::string server, std::string key,
                         std::string password) {
    JoinRequestDto r;
    r.VaultID = std::move(vaultId);
    r.ServerURL = std::move(server);
    r.SecretKey = std::move(key);
    r.Password = std::move(password);
    return r;
  }
  fs::path bFile;
  std::unique_ptr<App> b;
};

TEST_F(JoinTest, ASecondDeviceJoinsAndBothSeeEachOthersChanges) {
  CountingServer srv(root / "server.db");
  createVault();
  // Each record is named after its fate: "kept" is never touched, "edited" is changed on B, "gone"
  // is deleted on B, and "later" is deleted on A once B already holds it.
  const std::string kept = *app->AddItem("note", "kept", {});
  const std::string edited = *app->AddItem("note", "edited", {});
  const std::string gone = *app->AddItem("note", "gone", {});
  const std::string later = *app->AddItem("note", "later", {});
  // The code carries the server address, so sync has to be configured before JoinQRPayload can
  // succeed.
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  auto info = app->JoinQRPayload();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->ServerURL, srv.base());
  EXPECT_EQ(app->ConnectCodeKind(info->QR), "join");
  // The typed form names the same vault, server and key.
  EXPECT_EQ(app->ConnectCodeKind(info->Code), "join");
  auto typed = ParseJoinQR(info->Code);
  ASSERT_TRUE(typed) << typed.error().text();
  EXPECT_EQ(typed->VaultID, info->VaultID);
  EXPECT_EQ(typed->ServerURL, srv.base());
  EXPECT_EQ(typed->SecretKey, info->SecretKey);

  // The JSON is found inside surrounding text. The master password is not part of the code and is
  // passed separately.
  auto joined = b->JoinVaultFromQR("scanned: " + info->QR + " (end)", "correct horse");
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_TRUE(joined->AlreadyJoined);  // the same derived token as A's
  EXPECT_TRUE(joined->SecretKeyStored);
  EXPECT_EQ(joined->FirstSyncError, "");
  // The join runs the first sync itself, so A's four records are there without a SyncNow on B.
  EXPECT_EQ(joined->Pulled, 4);
  EXPECT_EQ(joined->Server, srv.base());
  EXPECT_EQ(titles(*b), (std::set<std::string>{"kept", "edited", "gone", "later"}));
  const fs::path bDir = bFile.parent_path();
  EXPECT_TRUE(fs::exists(bFile));
  EXPECT_TRUE(fs::exists(bDir / "secret_key.dat"));
  EXPECT_EQ(readFile(bDir / "sync.json").find("token"), std::string::npos);
  // A run that fails leaves last_sync empty, so a value here shows that the first sync went
  // through.
  EXPECT_FALSE(util::jsonParse(readFile(bDir / "sync-state.json"))->at("last_sync").empty());
  // A retry on the joined device is refused, and a restart unlocks with the stored key.
  EXPECT_ERR(b->JoinVaultFromQR(info->QR, "correct horse"), kHasVault);

  ASSERT_TRUE(b->UpdateItem(edited, "note", "edited on B", {}));
  ASSERT_TRUE(b->DeleteItem(gone));
  // B has to sync before A does: A can only receive the edit and the deletion once the server has
  // them.
  auto r = b->SyncNow();
  ASSERT_TRUE(r) << r.error().text();
  r = app->SyncNow();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(titles(*app), (std::set<std::string>{"kept", "edited on B", "later"}));

  ASSERT_TRUE(app->DeleteItem(later));
  ASSERT_TRUE(app->SyncNow());
  r = b->SyncNow();
  ASSERT_TRUE(r);
  // Counts the deletion of "later" that came from A. The two zeros below show that the records
  // written by both devices still pass the checks on the way back.
  EXPECT_EQ(r->Deleted, 1);
  EXPECT_EQ(r->Tampered, 0);
  EXPECT_EQ(r->Unsigned, 0);
  EXPECT_EQ(titles(*b), (std::set<std::string>{"kept", "edited on B"}));
  (void)kept;
}

// Every row shares one B, so a refusal must leave it able to try again. A vault file left by one
// row would turn the next error into kHasVault.
TEST_F(JoinTest, RefusalsComeInOrderAndLeaveNoFile) {
  CountingServer srv(root / "server.db");
  const std::string key = createVault();
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  auto info = app->JoinQRPayload();
  ASSERT_TRUE(info);
  const std::string vid = info->VaultID;
  // A well-formed random key passes the check for copying mistakes, so it can only be refused by
  // comparing it with the vault's join data.
  auto otherKey = core::EncodeSecretKey(*core::randomBytes(32));
  ASSERT_TRUE(otherKey);
  const std::string contour = errJoinServerContour().text();

  // argonRuns tells whether the refusal may come after the slow password derivation. A key that
  // does not fit is found without it, while a wrong password shows only after it.
  struct Case {
    const char* name;
    std::string vaultId, server, key, password, want;
    bool argonRuns;
  };
  // The rows follow the order of the checks, and the early ones break more than one thing to prove
  // it. The "vault id" row also has an empty address, yet the id is reported. The 32 letters in
  // "no join data" form a valid id that the server does not know, so that row gets past the local
  // checks.
  const Case cases[] = {
      {"empty password", vid, srv.base(), key, "", "password cannot be empty", false},
      // Checked before the vault id and the address, which are wrong too.
      {"damaged key", "x", "", "ABC", "pw",
       "wrong secret key: check that it was copied without mistakes", false},
      {"vault id", "abc", "", key, "pw", "invalid vault id", false},
      {"empty address", vid, "  ", key, "pw", "server address cannot be empty", false},
      {"plain http", vid, "http://sync.example.org", key, "pw",
       contour + " (https only: http is allowed only for localhost)", false},
      {"no join data", std::string(32, 'a'), srv.base(), key, "pw",
       "the vault has not published join data yet: first sync it on the device where it was "
       "created",
       false},
      {"another vault's key", vid, srv.base(), *otherKey, "correct horse",
       "the secret key does not fit this vault", false},
      {"wrong password", vid, srv.base(), key, "wrong horse", "wrong password or secret key", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each row, because the count only grows and just the change during this call
    // matters.
    const auto runs = core::argon2idRunCount();
    EXPECT_ERR(b->JoinVault(request(c.vaultId, c.server, c.key, c.password)), c.want);
    EXPECT_EQ(core::argon2idRunCount() != runs, c.argonRuns);
    EXPECT_FALSE(fs::exists(bFile));
  }

  // A device with a vault file is refused before any request.
  fs::create_directories(bFile.parent_path());
  // The content is no vault at all, which shows that the mere presence of the file is enough for
  // the refusal.
  writeFile(bFile, "not a vault");
  // Waits for the log to settle, so that late entries from the rows above are not counted against
  // the join below.
  const auto before = srv.requests();
  EXPECT_ERR(b->JoinVault(request(vid, srv.base(), key, "correct horse")), kHasVault);
  EXPECT_EQ(srv.requests(), before);
  EXPECT_EQ(readFile(bFile), "not a vault");
}

// The registration's answers, from a scripted server that serves A's real join data.
TEST_F(JoinTest, RegistrationAnswers) {
  CountingServer srv(root / "server.db");
  const std::string key = createVault();
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  const std::string vid = app->JoinQRPayload()->VaultID;
  // The outer star opens the store's result and the inner one the optional document; SyncConfigure
  // has uploaded it by now.
  const auto doc = **srv.store->bootstrap(vid);

  // reg is the status for the registration. manifest is the status for the manifest request, which
  // serves two purposes: it probes the token after a 409, and it starts the first sync after a
  // join.
  struct Case {
    int reg, manifest;
    bool joined, already, synced;
    const char* want;
  };
  // 200 and 201 both join and differ only in AlreadyJoined; the 500 for the manifest then fails
  // just the first sync. A 409 leaves the decision to the probe: 200 joins, 401 refuses. The 403
  // row answers the manifest with 200 to show that the refusal does not depend on it.
  const Case cases[] = {
      {200, 500, true, true, false, ""},
      {201, 500, true, false, false, ""},
      {409, 200, true, true, true, ""},  // the probe is accepted
      {403, 200, false, false, false,
       "access to this vault is closed: the configuration was revoked from another device"},
      {409, 401, false, false, false,
       "the vault is not ready to join yet: sync on the device where it was created (token "
       "rotation is required)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reg) + "/" + std::to_string(c.manifest));
    // An earlier row may have installed a vault, so each row starts with an empty folder and a new
    // app. The old app is closed before its files are removed.
    b.reset();
    fs::remove_all(bFile.parent_path());
    b = NewApp({.path = bFile.string()});
    velmora::testing::LocalHttpServer fake([&](httplib::Server& s) {
      s.Get(".*/bootstrap", [&](const auto&, httplib::Response& r) {
        r.set_content(std::string(doc.begin(), doc.end()), "application/octet-stream");
      });
      s.Post(".*/register", [&](const auto&, httplib::Response& r) { r.status = c.reg; });
      s.Get(".*/manifest", [&](const auto&, httplib::Response& r) {
        r.status = c.manifest;
        // Two empty lists make a complete first sync with nothing to fetch, so no further route
        // has to be scripted.
        if (c.manifest == 200) r.set_content(R"({"items":[],"deleted":[]})", "application/json");
      });
    });
    auto r = b->JoinVault(request(vid, fake.base(), key, "correct horse"));
    if (!c.joined) {
      EXPECT_ERR(r, c.want);
      // The registration is settled before the vault file is put in place, so a refusal leaves
      // none behind.
      EXPECT_FALSE(fs::exists(bFile));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->AlreadyJoined, c.already);
    // A failed first run does not undo the join: the vault and the configuration stay, and
    // the failure is reported beside it.
    EXPECT_EQ(r->FirstSyncError.empty(), c.synced);
    EXPECT_TRUE(fs::exists(bFile));
    EXPECT_TRUE(fs::exists(bFile.parent_path() / "sync.json"));
    // The joined vault is already open; no Unlock is needed after the join.
    EXPECT_TRUE(b->List());
  }
}

// Both calls go to the same app object, so they compete for one vault file.
TEST_F(JoinTest, TwoJoinsAtOnceInstallOneVault) {
  CountingServer srv(root / "server.db");
  createVault();
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  auto info = app->JoinQRPayload();
  ASSERT_TRUE(info);
  auto one =
      std::async(std::launch::async, [&] { return b->JoinVaultFromQR(info->QR, "correct horse"); });
  auto two =
      std::async(std::launch::async, [&] { return b->JoinVaultFromQR(info->QR, "correct horse"); });
  auto r1 = one.get();
  auto r2 = two.get();
  // The values differ only if exactly one call succeeded. This has to be an ASSERT, since the
  // lines below read the error of the failed one.
  ASSERT_NE(r1.has_value(), r2.has_value());
  const auto& failed = r1 ? r2 : r1;
  EXPECT_EQ(failed.error().text(), kHasVault);
  EXPECT_TRUE(b->List());
}

TEST(JoinCodeTest, Reader) {
  // Not a real secret key: the JSON writer and reader pass the key through without checking its
  // form.
  const std::string key = "A3-ABCDEF";
  struct Case {
    std::string text, want;
  };
  // An empty want means the code is accepted. A closing brace before the opening one does not
  // count as an end. A version given as text is unreadable, while the number 2 is reported as
  // newer. The last row is two bytes over maxJoinQRBytes; blanks in braces are valid JSON for an
  // empty object, so it is the size that makes it unreadable and not the missing members.
  const Case cases[] = {
      {R"(code: {"v":1,"vault_id":"ab","server_url":"https://s","secret_key":"k"} thanks)", ""},
      {R"({"vault_id":"ab","server_url":"https://s","secret_key":"k"})", ""},  // no "v"
      {R"(} {"v":1,"vault_id":"ab","server_url":"https://s","secret_key":"k")",
       "this is not a join code: no vault data found"},
      {"no braces", "this is not a join code: no vault data found"},
      {"{not json}", "this is not a join code: the data cannot be read"},
      {R"({"v":"1","vault_id":"ab","server_url":"https://s","secret_key":"k"})",
       "this is not a join code: the data cannot be read"},
      {R"({"v":2,"vault_id":"ab","server_url":"https://s","secret_key":"k"})",
       "the join code was created by a newer version of the app"},
      {R"({"v":1,"vault_id":"ab","server_url":"https://s"})",
       "the join code has no vault id, server address or key"},
      {R"({"v":1,"vault_id":"","server_url":"https://s","secret_key":"k"})",
       "the join code has no vault id, server address or key"},
      {"{" + std::string(maxJoinQRBytes, ' ') + "}",
       "this is not a join code: the data cannot be read"},
  };
  for (const auto& c : cases) {
    // Cut short because the oversized row would flood the failure message.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto r = ParseJoinQR(c.text);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->VaultID, "ab");
      EXPECT_EQ(r->ServerURL, "https://s");
      EXPECT_EQ(r->SecretKey, "k");
      // The reader leaves the password empty; the user has to supply it.
      EXPECT_EQ(r->Password, "");
    } else {
      EXPECT_ERR(std::move(r), c.want);
    }
  }
  // The writer's member order, and a round trip through the reader.
  const std::string qr = joinQRText("ab", "https://s<x>", key);
  // The prefix stops before the address value, so the test fixes the member order but not how the
  // angle brackets are written. The round trip below checks that they come back unchanged.
  EXPECT_EQ(qr.find(R"({"v":1,"vault_id":"ab","server_url":)"), 0u);
  auto back = ParseJoinQR(qr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ServerURL, "https://s<x>");
  EXPECT_EQ(back->SecretKey, key);
}

TEST(JoinCodeTest, TypedForm) {
  // The typed form, unlike the JSON one, needs a full 32-digit id and a real key, as the last two
  // checks of this test show.
  const std::string id = "00112233445566778899aabbccddeeff";
  auto raw = core::GenerateSecretKey();
  ASSERT_TRUE(raw);
  const std::string key = *core::EncodeSecretKey(raw->view());

  // "https://" is what a bare address means, so it is left out and may be typed or not; any
  // other scheme stays.
  const std::string https = typedJoinCode(id, "https://Sync.Example.org/", key);
  // The scheme and the final slash are dropped, but the letter case of the address is kept.
  ASSERT_EQ(https.find("Sync.Example.org "), 0u) << https;
  EXPECT_LT(https.size(), 120u);
  // Everything after the first blank is the coded part, without the address.
  const std::string groups = https.substr(https.find(' ') + 1);
  const std::string local = typedJoinCode(id, "http://127.0.0.1:8443", key);
  ASSERT_EQ(local.find("http://127.0.0.1:8443 "), 0u) << local;
  struct Case {
    std::string text, server;
  };
  // The second row types the address in lower case, although the code was made from
  // "Sync.Example.org", so the checksum does not depend on letter case. The third row shows that
  // the address may follow the groups and that extra blanks and line breaks are ignored.
  const Case cases[] = {
      {https, "https://Sync.Example.org"},
      {"https://sync.example.org/ " + groups, "https://sync.example.org"},
      {"  " + groups + "\n sync.example.org", "https://sync.example.org"},
      {local, "http://127.0.0.1:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseJoinQR(c.text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->VaultID, id);
    EXPECT_EQ(r->ServerURL, c.server);
    EXPECT_EQ(r->SecretKey, key);
  }

  std::string typo = groups;
  // Picks a letter that differs from the one in place, so the code is changed whatever the random
  // key was.
  typo[3] = typo[3] == 'A' ? 'B' : 'A';
  // A failed checksum is reported as a typo. Text without exactly one address beside the groups,
  // or without groups, is not taken for a join code at all.
  const std::pair<std::string, std::string> refusals[] = {
      {"sync.example.org " + typo, "the code has a typo: check it and type it again"},
      // The address is under the checksum: another server is a typo, not a redirection.
      {"sync.example.net " + groups, "the code has a typo: check it and type it again"},
      {groups, "this is not a join code: no vault data found"},
      {"a.org b.org " + groups, "this is not a join code: no vault data found"},
      {"sync.example.org hello", "this is not a join code: no vault data found"},
  };
  for (const auto& [text, want] : refusals) {
    SCOPED_TRACE(text);
    EXPECT_ERR(ParseJoinQR(text), want);
  }
  // An empty string means that no typed code can be made from these parts.
  EXPECT_EQ(typedJoinCode("ab", "https://s", key), "");
  EXPECT_EQ(typedJoinCode(id, "https://s", "not a key"), "");
}

TEST_F(JoinTest, CodeKindsAndTheCodeRefusals) {
  const std::string join = joinQRText(std::string(32, 'a'), "https://s", "k");
  const std::string handOver =
      R"({"v":2,"kind":"vault","role":"give","addr":["10.0.0.2:7000"],"pin":"1234"})";
  const std::string pairing =
      R"({"kind":"pair","v":1,"secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","device":"00112233445566778899aabbccddeeff"})";
  EXPECT_EQ(app->ConnectCodeKind(join), "join");
  EXPECT_EQ(app->ConnectCodeKind(handOver), "vault");
  EXPECT_EQ(app->ConnectCodeKind(pairing), "pair");
  const util::Bytes pin(16, 7);
  EXPECT_EQ(app->ConnectCodeKind(typedVaultCode("give", {"10.0.0.2:7000"}, pin)), "vault");
  // Text that is no connect code gives an empty kind rather than an error, even if it is a valid
  // code of another sort.
  EXPECT_EQ(app->ConnectCodeKind("otpauth://totp/x?secret=JBFHX9CSUMMI2IFV"), "");
  EXPECT_EQ(app->ConnectCodeKind("hello"), "");
  EXPECT_EQ(app->ConnectCodeKind(""), "");

  // Walks through the states in which no code can be made. A stops at a vault opened by password
  // alone; B goes on to a vault with a secret key but no sync.
  EXPECT_ERR(app->JoinQRPayload(), "vault is not initialized");
  ASSERT_TRUE(app->Init("old pw"));
  EXPECT_ERR(app->JoinQRPayload(), "the vault has not been switched to a secret key yet");
  EXPECT_ERR(b->JoinQRPayload(), "vault is not initialized");
  ASSERT_TRUE(b->InitTwoFactor("pw"));
  EXPECT_ERR(b->JoinQRPayload(),
             "set up sync first: devices can only be connected through the server");
  b->Lock();
  // B still has no sync set up here, so the lock is checked before the configuration.
  EXPECT_ERR(b->JoinQRPayload(), "vault is locked");
}

TEST_F(JoinTest, TheCodeNeedsAUsableAddressAndTheStoredKey) {
  CountingServer srv(root / "server.db");
  createVault();
  ASSERT_TRUE(app->SyncConfigure(srv.base()));
  auto cfg = loadSyncConfig(dir.string());
  ASSERT_TRUE(cfg && *cfg);
  // A copy is changed, so that the loaded configuration can be put back below.
  sync::SyncConfig remote = **cfg;
  remote.Server = "http://sync.example.org";
  // Saved directly to the file, past the app's own calls, to give it a plain http address outside
  // localhost. The code is refused with the same text as a join to such an address.
  ASSERT_TRUE(saveSyncConfig(dir.string(), remote));
  EXPECT_ERR(app->JoinQRPayload(),
             errJoinServerContour().text() + " (https only: http is allowed only for localhost)");
  ASSERT_TRUE(saveSyncConfig(dir.string(), **cfg));
  // Shows that the configuration is whole again, so the next refusal can only come from the
  // missing key file.
  ASSERT_TRUE(app->JoinQRPayload());
  fs::remove(dir / "secret_key.dat");
  EXPECT_ERR(app->JoinQRPayload(), "no secret key on this device: enter it manually");
}

}  // namespace
}  // namespace velmora::desktop::testing
