/*
 * Exercises share links, the registry of shares kept in a directory, and the revoking of a share
 * over HTTP. The link tests pass the current time in as an argument, so expiry does not depend on
 * the real clock. The registry tests run in a fresh temporary directory and compare the file's
 * exact bytes as well as the returned rows. The HTTP tests start a server on this machine, and one
 * of them sets the sync server's verdict on expiry beside the link parser's. Error texts are
 * compared literally in many places, so rewording a message means changing it here too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/local_server.hpp"
#include "share/share.hpp"
#include "sync_server.hpp"
#include "util/clock.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"

namespace velmora::share {
namespace {

namespace fs = std::filesystem;

// The time the link tests parse at, so 1700000001 is the earliest expiry that is still alive.
constexpr std::int64_t kNow = 1700000000;
// Identifiers are 16 bytes written as 32 hex digits; the key below is 32 bytes written as 64.
const std::string kVid(32, 'a');
const std::string kIid(32, 'b');
const std::string kKey(64, 'c');

// Joins the fields without checking them, so that tests can build broken links. A bar follows each
// field except the expiry: an extra one at the end makes the link malformed.
std::string link(std::string_view server, std::string_view vid, std::string_view iid,
                 std::string_view token, std::string_view key, std::string_view exp) {
  std::string s = "travilo:v1|";
  for (auto p : {server, vid, iid, token, key}) {
    s += p;
    s += '|';
  }
  s += exp;
  return s;
}

TEST(ShareLink, ParserChecksInOrder) {
  const std::string good = "https://sync.example.org";
  // Most rows spoil one field of a good link. substr(11) cuts off "travilo:v1|", which is 11
  // characters, to put another version in front. For the expiry, "+1700000001" is accepted and
  // "+-5" is not a number, while "-1" is a number and so counts as expired. An expiry equal to
  // kNow is already expired.
  struct Case {
    std::string text;
    std::string want;  // empty: accepted
  } cases[] = {
      {link(good, kVid, kIid, "tok", kKey, "1700000001"), ""},
      {link(good, kVid, kIid, "tok", kKey, "1700000001") + "|", "invalid link format"},
      {"travilo:v2|" + link(good, kVid, kIid, "tok", kKey, "1700000001").substr(11),
       "invalid link format"},
      {"", "invalid link format"},
      {link("", kVid, kIid, "tok", kKey, "1"), "invalid link format: empty server address"},
      {link("http://sync.example.org", kVid, kIid, "tok", kKey, "1700000001"),
       "invalid link format: the server must be https://"},
      {link("http://localhost:8443", kVid, kIid, "tok", kKey, "1700000001"), ""},
      {link("http://127.0.0.1:9", kVid, kIid, "tok", kKey, "1700000001"), ""},
      {link(good, std::string(30, 'a'), kIid, "tok", kKey, "1700000001"),
       "invalid link format: vault identifier"},
      {link(good, std::string(32, 'g'), kIid, "tok", kKey, "1700000001"),
       "invalid link format: vault identifier"},
      {link(good, kVid, std::string(34, 'b'), "tok", kKey, "1700000001"),
       "invalid link format: record identifier"},
      {link(good, std::string(32, 'A'), std::string(32, 'B'), "tok", std::string(64, 'C'),
            "1700000001"),
       ""},
      {link(good, kVid, kIid, "", kKey, "1700000001"), "invalid link format: empty token"},
      {link(good, kVid, kIid, "tok", std::string(62, 'c'), "1700000001"),
       "invalid link format: envelope key"},
      {link(good, kVid, kIid, "tok", kKey, "soon"), "invalid link format: storage lifetime"},
      {link(good, kVid, kIid, "tok", kKey, ""), "invalid link format: storage lifetime"},
      {link(good, kVid, kIid, "tok", kKey, "+-5"), "invalid link format: storage lifetime"},
      {link(good, kVid, kIid, "tok", kKey, " 1700000001"), "invalid link format: storage lifetime"},
      {link(good, kVid, kIid, "tok", kKey, "99999999999999999999"),
       "invalid link format: storage lifetime"},
      {link(good, kVid, kIid, "tok", kKey, "+1700000001"), ""},
      {link(good, kVid, kIid, "tok", kKey, "1700000000"), "the envelope has expired"},
      {link(good, kVid, kIid, "tok", kKey, "-1"), "the envelope has expired"},
      // The earliest failing check wins: a bad id is reported before a bad key.
      {link(good, "x", kIid, "tok", "y", "z"), "invalid link format: vault identifier"},
  };
  for (const auto& c : cases) {
    auto r = parseCapability(c.text, kNow);
    if (c.want.empty()) {
      // The error is read only if the expectation fails, so an accepted link never touches it.
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.want) << c.text;
    }
  }
}

TEST(ShareLink, FormatRoundTripsAndKeepsSecretsOutOfErrors) {
  shareCapability c;
  c.Server = "https://s.example/base";
  c.ShareVaultID.fill(0xAB);
  c.ItemID.fill(0x01);
  c.Token = "T0ken";
  // Only the first byte is set; the expected text of "fe" and 62 zeros therefore also relies on
  // the other 31 bytes starting as zero.
  c.Kchan = core::SecretBytes(32);
  c.Kchan[0] = 0xFE;
  c.ExpiresAt = kNow + 60;
  const std::string text = formatCapability(c);
  EXPECT_EQ(text,
            "travilo:v1|https://s.example/base|abababababababababababababababab"
            "|01010101010101010101010101010101|T0ken|fe" +
                std::string(62, '0') + "|1700000060");
  // Parsed 60 seconds before the link's expiry of 1700000060, so it is still alive.
  auto back = parseCapability(text, kNow);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Server, c.Server);
  EXPECT_EQ(back->ShareVaultID, c.ShareVaultID);
  EXPECT_EQ(back->ItemID, c.ItemID);
  EXPECT_EQ(back->Token, c.Token);
  EXPECT_EQ(util::hexEncode(back->Kchan.view()), util::hexEncode(c.Kchan.view()));
  EXPECT_EQ(back->ExpiresAt, c.ExpiresAt);
  // Failures after the key and token were read never quote them.
  auto late = parseCapability(text, kNow + 61);
  // One second past the expiry, a check that comes after the key and token in the parser's order.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text().find("T0ken"), std::string::npos);
  // "fe00" is how the key begins in hex, so even a shortened quote of it would be noticed.
  EXPECT_EQ(late.error().text().find("fe00"), std::string::npos);
}

TEST(ShareLink, TokensThatWouldBreakTheLinkOrAHeaderAreRefused) {
  // A bar would split the token into two link fields, and a line break would start a new header
  // line. The explicit length 3 keeps the zero byte, where a plain literal would end at "a".
  for (const std::string& bad :
       std::vector<std::string>{"a|b", "a\r\nX: y", std::string("a\0b", 3), "tab\t", "del\x7f"}) {
    auto r = checkShareToken(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to read the sync server response");
  }
  EXPECT_TRUE(checkShareToken("0123abcdef-_.~"));
}

// Gives each test its own directory, so no test sees rows left by another.
class ShareStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmora-share-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // With an error code passed in, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Returns the raw bytes; a file that cannot be opened reads as an empty string.
  std::string read() {
    std::ifstream in(shareStorePath(dir), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  void write(std::string_view s) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the test goes on.
    std::ofstream(shareStorePath(dir), std::ios::binary | std::ios::trunc) << s;
  }
  // Vault, token and title are fixed, so rows differ only by server, item and expiry.
  static ShareRecord row(std::string server, std::string item, std::int64_t exp = kNow) {
    return {std::move(server), kVid, std::move(item), "tok", exp, "Title"};
  }
  fs::path dir;
};

TEST_F(ShareStoreTest, FileFormatAndRowOperations) {
  // Never shared: an empty list and no file.
  EXPECT_TRUE(listShareRecords(dir)->empty());
  EXPECT_FALSE(fs::exists(shareStorePath(dir)));
  // The returned flag tells whether a row was removed. Finding none is not an error, and it must
  // not create the file either.
  EXPECT_EQ(*removeShareRecord(dir, "https://s", kVid, kIid), false);
  EXPECT_FALSE(fs::exists(shareStorePath(dir)));

  ASSERT_TRUE(addShareRecord(dir, row("https://s", kIid)));
  // Pins the member order and the compact form, with no newline at the end.
  EXPECT_EQ(read(), R"({"shares":[{"server":"https://s","share_vault_id":")" + kVid +
                        R"(","item_id":")" + kIid +
                        R"(","token":"tok","expires_at":1700000000,"title":"Title"}]})");
  // Only the owner may read or write the file, since the rows hold tokens.
  EXPECT_EQ(fs::status(shareStorePath(dir)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Two equal rows both go with one removal; letter case counts.
  ASSERT_TRUE(addShareRecord(dir, row("https://s", std::string(32, 'c'))));
  // Repeats the first row: adding does not merge equal rows, so the list now has three.
  ASSERT_TRUE(addShareRecord(dir, row("https://s", kIid)));
  EXPECT_EQ(*removeShareRecord(dir, "https://S", kVid, kIid), false);
  EXPECT_EQ(listShareRecords(dir)->size(), 3u);
  // Takes both equal rows at once, leaving one of the three.
  EXPECT_EQ(*removeShareRecord(dir, "https://s", kVid, kIid), true);
  auto rows = listShareRecords(dir);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].item_id, std::string(32, 'c'));
  EXPECT_TRUE(findShareRecord(dir, "https://s", kVid, std::string(32, 'c'))->has_value());
  EXPECT_FALSE(findShareRecord(dir, "https://s", kVid, kIid)->has_value());
}

TEST_F(ShareStoreTest, DamagedFileIsReportedAndLeftAlone) {
  // Valid JSON of the wrong shape: the server must be a string. Adding has to fail as well as
  // listing, or it would replace a file it could not read.
  write(R"({"shares":[{"server":1}]})");
  for (auto r :
       {listShareRecords(dir).error(), addShareRecord(dir, row("https://s", kIid)).error()})
    EXPECT_TRUE(r.text().starts_with("the link registry is corrupted: ")) << r.text();
  write("{\"shares\":");
  EXPECT_EQ(listShareRecords(dir).error().text(),
            "the link registry is corrupted: unexpected end of JSON input");
  // The failed listing must not have repaired or emptied the file.
  EXPECT_EQ(read(), "{\"shares\":");
  // Unreadable (a folder in its place).
  fs::remove(shareStorePath(dir));
  // A folder cannot be read as a file, and the message must differ from the one for damaged
  // content.
  fs::create_directory(shareStorePath(dir));
  EXPECT_TRUE(
      listShareRecords(dir).error().text().starts_with("failed to read the link registry: "));
}

// Each thread adds 20 rows under its own identifiers, so 4 * 20 = 80 must remain. If two changes
// read the same old list and both wrote it back, one row would vanish and the count would fall
// short.
TEST_F(ShareStoreTest, ConcurrentChangesLoseNoRow) {
  constexpr int kThreads = 4, kEach = 20;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // 32 hex digits and the closing zero. Thread 2, round 5 gives an identifier whose halves
        // end in 2 and 5, so no two rows are equal.
        char id[33];
        std::snprintf(id, sizeof id, "%016x%016x", t, i);
        ASSERT_TRUE(addShareRecord(dir, row("https://s", id)));
        // A sweep's removal of a row that is not there must not undo the others' additions.
        ASSERT_TRUE(removeShareRecord(dir, "https://gone", kVid, kIid));
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(listShareRecords(dir)->size(), std::size_t(kThreads * kEach));
}

TEST(ShareRevoke, StatusesAndRequestShape) {
  // Declared before the server, because its handler writes to these by reference and they must
  // outlive it. Changing status sets the answer to the next request.
  int status = 204;
  std::string seenPath, seenAuth, seenBody;
  std::size_t seenQuery = 0;
  testing::LocalHttpServer srv([&](httplib::Server& s) {
    s.Delete(".*", [&](const httplib::Request& req, httplib::Response& res) {
      seenPath = req.path;
      seenQuery = req.params.size();
      seenBody = req.body;
      seenAuth = req.get_header_value("Authorization");
      res.status = status;
      // A long body, to show that the error text below names the status and quotes nothing of the
      // answer.
      if (status == 500) res.set_content(std::string(200000, 'x'), "text/plain");
    });
  });
  // The slash at the end must not double up: the path checked below starts with a single one.
  ShareRecord r{srv.base() + "/", kVid, kIid, "tok", kNow, "T"};
  std::vector<std::string> logged;
  auto log = [&](const util::Error& e) { logged.push_back(e.text()); };
  // 404 and 410 count as success, since a share that is already gone needs no more revoking.
  for (int st : {204, 404, 410}) {
    status = st;
    EXPECT_TRUE(revokeShare(r, {}, log)) << st;
  }
  // The plain form: no query, no body.
  EXPECT_EQ(seenPath, "/v1/vaults/" + kVid + "/items/" + kIid);
  EXPECT_EQ(seenQuery, 0u);
  EXPECT_EQ(seenBody, "");
  EXPECT_EQ(seenAuth, "Bearer tok");
  EXPECT_TRUE(logged.empty());
  status = 500;
  auto bad = revokeShare(r, {}, log);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "the server responded with an error (HTTP 500)");
  // The failure is logged exactly once, with the same text the caller gets.
  EXPECT_EQ(logged, std::vector<std::string>{bad.error().text()});

  // Plain http to a host other than this machine is refused, as in the link parser.
  r.server = "http://sync.example.org";
  EXPECT_FALSE(revokeShare(r, {}, log));
  r.server = srv.base();
  // The line break would add a header of its own to the request, so the token is refused with the
  // same text checkShareToken gives.
  r.token = "a\r\nX-Evil: 1";
  EXPECT_EQ(revokeShare(r, {}, log).error().text(), "failed to read the sync server response");
}

// The link parser and the sync server judge one expiry by one rule: around the expiry second
// both call the link alive, or both call it dead.
TEST(ShareExpiry, TheServerAndTheLinkAgreeAtEverySecond) {
  char tmpl[] = "/tmp/shareexpXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  constexpr std::int64_t expiry = kNow + 10;
  // Stays at kNow while the vault is registered, 10 seconds before the expiry.
  util::FakeClock clock(util::Time::fromUnix(kNow, 0));
  {
    // The block closes the client, server and store before their directory is deleted.
    auto store = syncserver::SqliteStore::open((dir / "sync.db").string());
    ASSERT_TRUE(store);
    syncserver::Server srv(**store, syncserver::ServerOptions{.clock = &clock});
    const int port = *srv.start("127.0.0.1", 0);
    httplib::Client c("127.0.0.1", port);
    auto reg = c.Post("/v1/vaults/" + kVid + "/register",
                      R"({"expires_at":)" + std::to_string(expiry) + "}", "application/json");
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->status, 201);
    // The server issues the token, and the same one goes into the link and the request header.
    const std::string token = (*util::jsonParse(reg->body))["token"].get<std::string>();
    const std::string text = link("http://127.0.0.1:" + std::to_string(port), kVid, kIid, token,
                                  kKey, std::to_string(expiry));
    for (std::int64_t now : {expiry - 1, expiry, expiry + 1}) {
      // Both sides judge the same second: the server reads it from this clock, the parser gets it
      // as an argument.
      clock.set(util::Time::fromUnix(now, 0));
      auto m = c.Get("/v1/vaults/" + kVid + "/manifest", {{"Authorization", "Bearer " + token}});
      ASSERT_TRUE(m);
      const bool serverAlive = m->status == 200;
      const bool linkAlive = parseCapability(text, now).has_value();
      // The expiry second itself is already dead: 1700000009 is alive, 1700000010 is not.
      EXPECT_EQ(linkAlive, now < expiry) << now;
      EXPECT_EQ(serverAlive, linkAlive) << now << ": HTTP " << m->status;
    }
  }
  fs::remove_all(dir);
}

TEST(ShareRevoke, UnreachableServer) {
  int port = 0;
  {
    // Started only to obtain a port. The server is gone when the block ends, so the request below
    // finds nobody listening there.
    testing::LocalHttpServer srv([](httplib::Server&) {});
    port = srv.port();
  }
  ShareRecord r{"http://127.0.0.1:" + std::to_string(port), kVid, kIid, "secret-token", kNow, "T"};
  // No log callback is given here, and the failure must still come back as an ordinary error.
  auto e = revokeShare(r, {}, {});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with("failed to reach the server: ")) << e.error().text();
  EXPECT_EQ(e.error().text().find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace velmora::share
