/*
 * Runs item sharing end to end between two app instances, each with its own vault, and a real sync
 * server on the loopback interface. The sender uploads an encrypted envelope, records it in
 * share-store.json and gets back a link; the receiver claims the envelope with that link and
 * stores a new item. A claim uses the envelope up, so the order of calls matters: a failed attempt
 * that reached the server can spend the link. Plain local HTTP servers take the server's place
 * where it must fail or answer with bad data. Many tests also count requests or registry rows, to
 * prove that a refusal left nothing behind.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/local_server.hpp"
#include "desktop/app_fixture.hpp"
#include "share/share.hpp"
#include "shell/shell.hpp"
#include "sync_server.hpp"
#include "util/json.hpp"

namespace velmora::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Our sync server over a database in the test's folder, on a clock the test moves.
struct ShareServer {
  // The clock starts at the real time because the app computes a link's expiry from the system
  // clock, and the server has to agree with it until a test moves it.
  explicit ShareServer(const fs::path& db) : clock(util::SystemClock::instance().now()) {
    store = std::move(*syncserver::SqliteStore::open(db.string()));
    // Port 0 lets the system choose a free port, and start returns the one it chose. The request
    // log is kept so that tests can show that a refused call sent nothing.
    server = std::make_unique<syncserver::Server>(
        *store, syncserver::ServerOptions{.clock = &clock, .keepRequestLog = true});
    port = *server->start("127.0.0.1", 0);
  }
  // The server works on the store and the clock by reference, so it goes first, while both still
  // exist.
  ~ShareServer() { server.reset(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  util::FakeClock clock;
  std::unique_ptr<syncserver::SqliteStore> store;
  std::unique_ptr<syncserver::Server> server;
  int port = 0;
};

// A second device: its own vault in its own folder.
class ShareAppTest : public AppTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, because the second device's folder is placed under root.
    AppTest::SetUp();
    bFile = root / "b" / "vault.bin";
    fs::create_directories(bFile.parent_path());
    fs::permissions(bFile.parent_path(), fs::perms::owner_all);
    b = NewApp({.path = bFile.string()});
  }
  void TearDown() override {
    // The second app's vault lies under root, so the app is closed before the base fixture cleans
    // up.
    b.reset();
    AppTest::TearDown();
  }
  void createB() {
    auto made = b->InitTwoFactor("battery staple");
    ASSERT_TRUE(made) << made.error().text();
  }
  // A function that returns a value cannot use ASSERT, so a failed add is reported with EXPECT and
  // gives an empty id. The password is the second field, which the receiving side reads as
  // Fields[1].
  std::string addLogin(App& a, std::string title = "Bank") {
    auto id = a.AddItem("login", title,
                        {FieldDto("username", "Username", "text", "ann", false),
                         FieldDto("password", "Password", "password", "s3cret!", true)});
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : std::string();
  }
  // Splits on each bar and keeps empty pieces, so positions stay fixed. The last piece has no bar
  // after it and is added once the loop ends. In a share link, pieces 1 to 6 are server, share
  // vault id, item id, token, key and expiry.
  static std::vector<std::string> fieldsOf(const std::string& link) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t bar; (bar = link.find('|', start)) != std::string::npos; start = bar + 1)
      out.push_back(link.substr(start, bar - start));
    out.push_back(link.substr(start));
    return out;
  }
  fs::path bFile;
  std::unique_ptr<App> b;
};

TEST_F(ShareAppTest, AliceSharesBobReceivesOnce) {
  ShareServer srv(root / "server.db");
  const fs::path log = root / "errors.log";
  setErrorLogPath(log.string());
  createVault();
  createB();
  const std::string id = addLogin(*app);
  // Zero hours selects the default lifetime of 604800 seconds, which is seven days. The app reads
  // the clock somewhere between this reading and the later one, so the expiry is checked against
  // both ends. The spaces and the slash around the address must be gone from the result.
  const std::int64_t before = util::SystemClock::instance().now().unix();
  auto made = app->ShareItemHours(id, " " + srv.base() + "/ ", 0);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->Server, srv.base());
  EXPECT_EQ(made->Title, "Bank");
  EXPECT_GE(made->ExpiresAt, before + 604800);
  EXPECT_LE(made->ExpiresAt, util::SystemClock::instance().now().unix() + 604800);
  const auto f = fieldsOf(made->Capability);
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0], "travilo:v1");
  EXPECT_EQ(f[1], srv.base());
  EXPECT_EQ(f[6], std::to_string(made->ExpiresAt));

  // The registry lists the link but never holds its key.
  auto rows = app->ShareList();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0],
            (share::ShareRecord{srv.base(), f[2], f[3], f[4], made->ExpiresAt, "Bank"}));
  EXPECT_EQ(readFile(dir / "share-store.json").find(f[5]), std::string::npos);

  auto got = b->ReceiveShare(made->Capability);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->Title, "Bank");
  EXPECT_EQ(got->Kind, "login");
  EXPECT_EQ(got->ExpiresAt, made->ExpiresAt);
  auto item = b->GetItem(got->ID);
  ASSERT_TRUE(item);
  ASSERT_EQ(item->Fields.size(), 2u);
  EXPECT_EQ(item->Fields[1].Value, "s3cret!");
  // The received copy gets an id of its own and is not tied to the sender's item.
  EXPECT_NE(got->ID, id);

  // Single use: the second claim finds nothing and adds nothing.
  EXPECT_ERR(b->ReceiveShare(made->Capability),
             "the envelope was already claimed or the sender revoked the link");
  EXPECT_EQ(b->List()->size(), 1u);
  // A device may receive its own link (it is not looked up in the registry); a used one is gone.
  EXPECT_ERR(app->ReceiveShare(made->Capability),
             "the envelope was already claimed or the sender revoked the link");

  // The failures went to the log, without the link's key or token.
  const std::string logged = readFile(log);
  EXPECT_NE(logged.find("share"), std::string::npos);
  EXPECT_EQ(logged.find(f[4]), std::string::npos);
  EXPECT_EQ(logged.find(f[5]), std::string::npos);
  setErrorLogPath("");
}

TEST_F(ShareAppTest, LockedOrMissingVaultSendsNothing) {
  ShareServer srv(root / "server.db");
  EXPECT_ERR(app->ShareItemHours(std::string(32, 'a'), srv.base(), 1), "vault is not initialized");
  createVault();
  createB();
  const std::string id = addLogin(*app);
  auto made = app->ShareItemHours(id, srv.base(), 1);
  ASSERT_TRUE(made);
  // Counted after the one successful share. The locked calls that follow must leave the number as
  // it is, which proves that the vault's state is checked before the network is used.
  const auto sent = srv.server->requestLog().size();
  b->Lock();
  EXPECT_ERR(b->ReceiveShare(made->Capability), "vault is locked");
  app->Lock();
  EXPECT_ERR(app->ShareItemHours(id, srv.base(), 1), "vault is locked");
  EXPECT_EQ(srv.server->requestLog().size(), sent);
  EXPECT_EQ(app->ShareList()->size(), 1u);  // works while locked
  // The link is still whole: nothing fetched it.
  ASSERT_TRUE(b->Unlock("battery staple"));
  EXPECT_TRUE(b->ReceiveShare(made->Capability));
}

TEST_F(ShareAppTest, ServerSideExpiryAndBadInput) {
  ShareServer srv(root / "server.db");
  createVault();
  createB();
  const std::string id = addLogin(*app);
  auto made = app->ShareItemHours(id, srv.base(), 1);
  ASSERT_TRUE(made);
  // Only the server's clock moves, two hours on for a one-hour link. The receiver's own clock
  // still finds the link valid, so the refusal has to come from the server.
  srv.clock.advance(util::Duration(std::chrono::hours(2)));
  EXPECT_ERR(b->ReceiveShare(made->Capability), "the envelope has expired");
  EXPECT_TRUE(b->List()->empty());

  // Failures before the server leave no row behind.
  EXPECT_ERR(app->ShareItemHours(id, "http://sync.example.org", 1),
             "https only: http is allowed only for localhost");
  EXPECT_ERR(app->ShareItemHours("zz", srv.base(), 1),
             "invalid id: encoding/hex: invalid byte: U+007A 'z'");
  // The one row belongs to the first share; neither the refused address nor the bad id added
  // another.
  EXPECT_EQ(app->ShareList()->size(), 1u);
  EXPECT_ERR(b->ReceiveShare("travilo:v1|x"), "invalid link format");
}

TEST_F(ShareAppTest, AlteredKeyUsesTheLinkUpAndChangesNothing) {
  ShareServer srv(root / "server.db");
  createVault();
  createB();
  auto made = app->ShareItemHours(addLogin(*app), srv.base(), 1);
  ASSERT_TRUE(made);
  auto f = fieldsOf(made->Capability);
  // Changes the key's first hex digit to a different valid one, so the link still parses and the
  // envelope is fetched. Decryption then fails its authentication check, after the server has
  // already handed the envelope out, which is why the untouched link fails below as well.
  f[5][0] = f[5][0] == '0' ? '1' : '0';
  std::string bent = f[0];
  for (std::size_t i = 1; i < f.size(); ++i) bent += "|" + f[i];
  auto r = b->ReceiveShare(bent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("gcm open: ")) << r.error().text();
  EXPECT_TRUE(b->List()->empty());
  EXPECT_ERR(b->ReceiveShare(made->Capability),
             "the envelope was already claimed or the sender revoked the link");
}

TEST_F(ShareAppTest, DeleteKeepsTheRowUnlessTheEnvelopeIsGone) {
  ShareServer srv(root / "server.db");
  createVault();
  createB();
  auto made = app->ShareItemHours(addLogin(*app), srv.base(), 24);
  ASSERT_TRUE(made);
  auto row = (*app->ShareList())[0];
  // The server and vault id match the row, but the item id does not: all three are needed to find
  // a link.
  EXPECT_ERR(app->ShareDelete(row.server, row.share_vault_id, std::string(32, 'f')),
             "the link was not found in the registry");
  auto del = app->ShareDelete(row.server, row.share_vault_id, row.item_id);
  ASSERT_TRUE(del) << del.error().text();
  EXPECT_TRUE(app->ShareList()->empty());
  EXPECT_ERR(b->ReceiveShare(made->Capability),
             "the envelope was already claimed or the sender revoked the link");

  // An opened envelope is no longer kept: the list drops its row by itself, the other stays.
  auto again = app->ShareItemHours(addLogin(*app, "Second"), srv.base(), 24);
  auto kept = app->ShareItemHours(addLogin(*app, "Third"), srv.base(), 24);
  ASSERT_TRUE(again && kept);
  ASSERT_EQ(app->ShareList()->size(), 2u);
  ASSERT_TRUE(b->ReceiveShare(again->Capability));
  auto left = app->ShareList();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].title, "Third");
  row = (*left)[0];
  ASSERT_TRUE(app->ShareDelete(row.server, row.share_vault_id, row.item_id));
  EXPECT_TRUE(app->ShareList()->empty());

  // A server that fails, or cannot be reached, keeps the row.
  velmora::testing::LocalHttpServer broken([](httplib::Server& s) {
    s.Delete(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  });
  // An hour ahead, so that expiry cannot be the reason for either of the next two rows to
  // disappear.
  const std::int64_t later = util::SystemClock::instance().now().unix() + 3600;
  share::ShareRecord failing{
      broken.base(), std::string(32, 'a'), std::string(32, 'b'), "t", later, "X"};
  ASSERT_TRUE(share::addShareRecord(dir, failing));
  EXPECT_ERR(app->ShareDelete(failing.server, failing.share_vault_id, failing.item_id),
             "the server responded with an error (HTTP 500)");
  // Starting a server and letting it go at the end of the block yields a port that was free a
  // moment ago and now has no listener, so connecting to it fails.
  int deadPort = 0;
  {
    velmora::testing::LocalHttpServer gone([](httplib::Server&) {});
    deadPort = gone.port();
  }
  share::ShareRecord unreachable{"http://127.0.0.1:" + std::to_string(deadPort),
                                 std::string(32, 'c'),
                                 std::string(32, 'd'),
                                 "t",
                                 later,
                                 "Y"};
  ASSERT_TRUE(share::addShareRecord(dir, unreachable));
  auto e = app->ShareDelete(unreachable.server, unreachable.share_vault_id, unreachable.item_id);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with("failed to reach the server: ")) << e.error().text();
  // An HTTP 500 and a refused connection both leave it unknown whether the envelope is gone, so
  // both rows stay.
  EXPECT_EQ(app->ShareList()->size(), 2u);

  // Once expired, a row leaves the list even when its server is down.
  const std::int64_t now = util::SystemClock::instance().now().unix();
  unreachable.expires_at = now - 1;
  unreachable.item_id = std::string(32, 'e');
  ASSERT_TRUE(share::addShareRecord(dir, unreachable));
  auto rows = app->ShareList();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  // The file is searched as well as the list, to show that the expired row was deleted and not
  // just hidden.
  EXPECT_EQ(readFile(dir / "share-store.json").find(std::string(32, 'e')), std::string::npos);
}

TEST_F(ShareAppTest, ASweepDoesNotLoseAShareMadeMeanwhile) {
  ShareServer srv(root / "server.db");
  createVault();
  const std::string id = addLogin(*app);
  const std::int64_t past = util::SystemClock::instance().now().unix() - 10;
  // Eight expired rows give the sweep something to remove while new shares are being added. If it
  // wrote back a list read before one of those was recorded, that row would vanish. The buffer
  // holds 32 hex digits and the closing null.
  for (int i = 0; i < 8; ++i) {
    char item[33];
    std::snprintf(item, sizeof item, "%032x", i);
    ASSERT_TRUE(share::addShareRecord(
        dir, {srv.base(), std::string(32, 'a'), item, std::string(64, '0'), past, "old"}));
  }
  std::thread sweeper([&] { EXPECT_TRUE(app->ShareList()); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app->ShareItemHours(id, srv.base(), 1));
  // The sweep has to finish before the count; then the eight old rows are gone and the three new
  // ones remain.
  sweeper.join();
  auto rows = app->ShareList();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
}

TEST_F(ShareAppTest, EnvelopeSizeLimit) {
  ShareServer srv(root / "server.db");
  createVault();
  createB();
  // Each field adds its 29 bytes of framing to the envelope beside its value, so many small fields
  // reach the envelope limit within the record size limit. Envelope = nonce and tag (28) + the
  // record's fixed part with a one-byte title (62) + 29 per field + the values.
  constexpr std::size_t kFields = 200;
  auto fieldsFor = [&](std::size_t envelope) {
    // The 90 is the 28 and 62 bytes described above. For 65536 this leaves 65536 - 90 - 5800 =
    // 59646 bytes, all placed in the first field; for 65537 it is one more.
    const std::size_t values = envelope - 90 - 29 * kFields;
    std::vector<FieldDto> f(kFields, FieldDto("", "", "text", "", false));
    f[0].Value.assign(values, 'v');
    return f;
  };
  auto exact = app->AddItem("note", "T", fieldsFor(65536));
  auto over = app->AddItem("note", "T", fieldsFor(65537));
  ASSERT_TRUE(exact && over);
  auto made = app->ShareItemHours(*exact, srv.base(), 1);
  ASSERT_TRUE(made) << made.error().text();
  auto got = b->ReceiveShare(made->Capability);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(b->GetItem(got->ID)->Fields[0].Value.size(), fieldsFor(65536)[0].Value.size());
  // The size is checked before any request, so the count must not change when the larger record is
  // refused.
  const auto sent = srv.server->requestLog().size();
  EXPECT_ERR(app->ShareItemHours(*over, srv.base(), 1), "the record is too large to send");
  EXPECT_EQ(srv.server->requestLog().size(), sent);
  // The refused record adds no row (the received link's row went with its opening).
  EXPECT_EQ(share::listShareRecords(dir)->size(), 1u);
}

TEST_F(ShareAppTest, ATokenTheLinkCannotCarryIsRefused) {
  createVault();
  const std::string id = addLogin(*app);
  std::string token;
  int puts = 0;
  velmora::testing::LocalHttpServer fake([&](httplib::Server& s) {
    // The handler holds token by reference, so one server gives out a different bad value on each
    // pass of the loop below. A bar would shift the fields of the link. Control characters travel
    // escaped in the JSON and reach the app decoded.
    s.Post(".*/register", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content(util::Json({{"token", token}}).dump(), "application/json");
    });
    s.Put(".*", [&](const httplib::Request&, httplib::Response& res) {
      ++puts;
      res.status = 204;
    });
  });
  for (std::string bad : {"abc|def", "abc\r\nX-Injected: 1", "tab\there"}) {
    token = bad;
    EXPECT_ERR(app->ShareItemHours(id, fake.base(), 1), "failed to read the sync server response");
  }
  // The token is rejected straight after registration: no envelope is uploaded and no registry
  // file appears.
  EXPECT_EQ(puts, 0);
  EXPECT_FALSE(fs::exists(dir / "share-store.json"));
}

TEST_F(ShareAppTest, BridgeMethods) {
  createVault();
  shell::Bridge bridge;
  bindApp(bridge, *app);
  auto list = bridge.invoke("main.App.ShareList", util::Json::array());
  ASSERT_TRUE(list.ok) << list.body;
  EXPECT_EQ(list.body, "[]");
  EXPECT_FALSE(fs::exists(dir / "share-store.json"));
  // Arguments are numbered from 1, and the type of the third is refused by the bridge itself,
  // before "a" and "b" are judged as an id and an address.
  auto bad = bridge.invoke("main.App.ShareItemHours", util::Json::array({"a", "b", "c"}));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.body, "argument 3: expected an integer");
  auto parse = bridge.invoke("main.App.ReceiveShare", util::Json::array({"nope"}));
  EXPECT_FALSE(parse.ok);
  // An error from the app reaches the caller as its plain text, with no JSON around it.
  EXPECT_EQ(parse.body, "invalid link format");
}

}  // namespace
}  // namespace velmora::desktop::testing
