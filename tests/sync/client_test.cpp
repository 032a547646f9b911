// Answers no honest server gives, from a scripted fake, and the address and file rules.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "common/local_server.hpp"
#include "harness.hpp"
#include "util/json.hpp"
#include "util/record_limits.hpp"

namespace velmora::sync::testing {
namespace {

using velmora::testing::LocalHttpServer;

// Answers each "METHOD path" from a script; an unscripted request gets 599. Every request is
// counted by "METHOD path" (without the query).
class Scripted {
 public:
  struct Reply {
    // Not explicit and with defaults, so a script entry can be written as {409, "{}"}.
    Reply(int s = 200, std::string b = {}, std::string loc = {})
        : status(s), body(std::move(b)), location(std::move(loc)) {}
    int status;
    std::string body;
    std::string location;
  };
  Scripted()
      : srv_([this](httplib::Server& s) {
          // One handler serves all four methods, so whatever the client sends is counted, scripted
          // or not.
          const auto h = [this](const httplib::Request& q, httplib::Response& r) { answer(q, r); };
          s.Get(".*", h);
          s.Put(".*", h);
          s.Post(".*", h);
          s.Delete(".*", h);
        }) {}
  // A second call for the same key replaces the reply, which lets a test walk one address through
  // several answers.
  void on(const std::string& key, Reply r) {
    std::lock_guard lk(mu_);
    script_[key] = std::move(r);
  }
  int hits(const std::string& key) {
    std::lock_guard lk(mu_);
    // Looking up an unseen key adds it with zero, which leaves total() unchanged.
    return hits_[key];
  }
  int total() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& [k, v] : hits_) n += v;
    return n;
  }
  // The request target as sent (escaped), of the last request.
  std::string lastTarget() {
    std::lock_guard lk(mu_);
    return lastTarget_;
  }
  std::size_t lastBodySize() {
    std::lock_guard lk(mu_);
    return lastBodySize_;
  }
  std::string base() const { return srv_.base(); }

 private:
  // Runs on the server's threads and holds the lock throughout, so the counts and the last-request
  // fields always describe a complete request.
  void answer(const httplib::Request& q, httplib::Response& r) {
    std::lock_guard lk(mu_);
    // The key uses the decoded path, so a request for ".../token/a%2Fb" is scripted as
    // ".../token/a/b". The raw form is kept in lastTarget_ for tests that care about the escaping.
    const std::string key = q.method + " " + q.path;
    ++hits_[key];
    lastTarget_ = q.target;
    lastBodySize_ = q.body.size();
    auto it = script_.find(key);
    if (it == script_.end()) {
      // A status the client should not take for success, so a forgotten script entry shows up as a
      // failure.
      r.status = 599;
      return;
    }
    r.status = it->second.status;
    if (!it->second.location.empty()) r.set_header("Location", it->second.location);
    r.set_content(it->second.body, "application/json");
  }
  std::mutex mu_;
  std::map<std::string, Reply> script_;
  std::map<std::string, int> hits_;
  std::string lastTarget_;
  std::size_t lastBodySize_ = 0;
  // Declared last: the mutex and the maps exist before the server can call answer(), and the
  // server is destroyed before they are.
  LocalHttpServer srv_;
};

const std::string kVaultHex(32, 'a');
const std::string kId = std::string(31, '0') + "1";

std::string itemPath(const std::string& id = kId) {
  return "/v1/vaults/" + kVaultHex + "/items/" + id;
}

// Calls the client's methods one by one against the fake. The client has no signer here, and what
// it logs is collected in logged.
struct ClientCase : ::testing::Test {
  Scripted fake;
  std::vector<std::string> logged;
  // The log callback keeps a pointer to this fixture, so a client must not outlive the test.
  SyncClient client() {
    return SyncClient(SyncConfig(fake.base(), kVaultHex, std::string(64, 'f')), {}, nullptr,
                      [this](const util::Error& e) { logged.push_back(e.text()); });
  }
};

TEST_F(ClientCase, StatusesAHonestServerNeverSends) {
  const util::Bytes blob{1, 2, 3};
  struct Case {
    std::string method;
    int status;
    std::string want;  // "" = success
  };
  // Only 200 counts as a stored record, while a delete succeeds with 204 or 404, because a record
  // that is already gone is what was asked for. A 410 has a text of its own for PUT but is an
  // ordinary HTTP error for DELETE.
  const Case cases[] = {
      {"PUT", 200, ""},
      {"PUT", 201, "sync: put item " + kId + ": HTTP 201"},
      {"PUT", 204, "sync: put item " + kId + ": HTTP 204"},
      {"PUT", 302, "sync: put item " + kId + ": HTTP 302"},
      {"PUT", 410, "access to the server record has expired"},
      {"PUT", 413, "sync: put item " + kId + ": HTTP 413"},
      {"DELETE", 204, ""},
      {"DELETE", 404, ""},
      {"DELETE", 200, "sync: delete item " + kId + ": HTTP 200"},
      {"DELETE", 410, "sync: delete item " + kId + ": HTTP 410"},
  };
  for (const auto& c : cases) {
    // Every row sends a Location header, so the 302 row really offers a redirect that could be
    // followed.
    fake.on(c.method + " " + itemPath(), {c.status, "{}", "/elsewhere"});
    // Emptied for each row, so the comparison below also proves that a failure is logged exactly
    // once.
    logged.clear();
    auto sc = client();
    auto r = c.method == "PUT" ? sc.PutItem(kId, 1, blob) : sc.DeleteItem(kId, 1);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.method << c.status;
      EXPECT_TRUE(logged.empty());
    } else {
      ASSERT_FALSE(r) << c.method << c.status;
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(logged, std::vector<std::string>{c.want});
      // 413 alone maps to ErrTooLarge; for the other failing rows the test must be false.
      EXPECT_EQ(r.error().is(ErrTooLarge()), c.status == 413);
    }
  }
  EXPECT_EQ(fake.hits("GET /elsewhere"), 0);  // no redirect was followed
}

// A conflict is a normal outcome that the run resolves, so callers recognise it by its kind and it
// stays out of the log.
TEST_F(ClientCase, ConflictIsExactAndUnlogged) {
  fake.on("PUT " + itemPath(), {409, "{}"});
  fake.on("DELETE " + itemPath(), {409, "{}"});
  auto sc = client();
  auto p = sc.PutItem(kId, 1, util::Bytes{1});
  auto d = sc.DeleteItem(kId, 1);
  // The delete was sent last, so this is its target: the revision travels in the query.
  EXPECT_EQ(fake.lastTarget(), itemPath() + "?rev=1");  // no signer: no "&mac="
  ASSERT_FALSE(p);
  ASSERT_FALSE(d);
  EXPECT_EQ(p.error().text(), "sync: rev conflict");
  EXPECT_TRUE(p.error().is(ErrConflict()));
  EXPECT_TRUE(d.error().is(ErrConflict()));
  EXPECT_TRUE(logged.empty());
}

TEST_F(ClientCase, RecordAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // "AQID" is base64 for the bytes 1, 2, 3. The last two rows answer 200 with a body that cannot
  // be used, which must fail just like a bad status.
  const Case cases[] = {
      {200, R"({"rev":3,"ct":"AQID","mac":"m"})", ""},
      {404, "", "there is no such record on the server"},
      {410, "", "access to the server record has expired"},
      {500, "", "sync: get item " + kId + ": HTTP 500"},
      {200, R"({"rev":3,"ct":"***"})",
       "sync: get item: base64: illegal base64 data at input byte 0"},
      {200, "{", "sync: get item: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    fake.on("GET " + itemPath(), {c.status, c.body});
    auto r = client().GetItem(kId);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Rev, 3u);
      EXPECT_EQ(r->CT, (util::Bytes{1, 2, 3}));
      EXPECT_EQ(r->MAC, "m");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

// Every request that carries the token checks the address first, token rotation's included: a
// plain-http server on another host is never even looked up. The transport's resolver notes any
// request that got as far as the network (and sends nothing anywhere).
TEST_F(ClientCase, PlainHttpToARemoteHostSendsNothing) {
  std::atomic<int> lookups{0};
  Transport t;
  // The resolver counts and then fails, so even a request that gets this far goes no further.
  t.clientConfig.resolver =
      [&lookups](std::string_view,
                 std::uint16_t) -> std::expected<std::vector<util::IpAddr>, util::Error> {
    ++lookups;
    return std::unexpected(util::Error("no lookups in this test"));
  };
  const std::string server = "http://192.0.2.10:8080";
  const std::string refused = "https only: http is allowed only for localhost";
  const std::string token(64, 'f');
  SyncClient sc(SyncConfig(server, kVaultHex, token), t, nullptr, nullptr);
  struct Case {
    const char* what;
    std::optional<util::Error> err;
  };
  // The calls return different result types; this reduces each to its error. A call that succeeded
  // gives nullopt, which the loop reports as a failure.
  const auto errOf = [](const auto& r) -> std::optional<util::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  // Building the table makes the calls: all eight have run before the loop looks at the first.
  const Case cases[] = {
      {"manifest", errOf(sc.Manifest())},
      {"delete", errOf(sc.DeleteItem(kId, 1))},
      {"add token", errOf(addTokenRequest(server, kVaultHex, token, "h", "root", t))},
      {"list tokens", errOf(listTokensRequest(server, kVaultHex, token, t))},
      {"revoke token", errOf(revokeTokenRequest(server, kVaultHex, token, "old", t))},
      {"token accepted", errOf(tokenAccepted(server, kVaultHex, token, t))},
      {"upload bootstrap",
       errOf(uploadBootstrap(server, kVaultHex, token, util::asBytes("doc"), t))},
      {"register", errOf(registerVault(server, kVaultHex, 0, t))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err->text(), refused);
  }
  EXPECT_EQ(lookups.load(), 0);
  // The same transport does look up an https address: the count above means something.
  (void)tokenAccepted("https://sync.example:8443", kVaultHex, token, t);
  // Exactly one: the https address passes the rule, reaches the resolver and fails there.
  EXPECT_EQ(lookups.load(), 1);
}

// A line break in a token would end its header line and begin a new one, as "X-Evil" tries here.
// Tokens with line breaks and labels with a tab or a DEL character are refused before sending, so
// the server counts nothing.
TEST_F(ClientCase, ControlCharactersInTokensAndLabelsNeverReachTheWire) {
  SyncClient sc(SyncConfig(fake.base(), kVaultHex, "tok\r\nX-Evil: 1"), {}, nullptr, nullptr);
  EXPECT_FALSE(sc.Manifest());
  EXPECT_FALSE(tokenAccepted(fake.base(), kVaultHex, "a\nb"));
  EXPECT_FALSE(revokeTokenRequest(fake.base(), kVaultHex, "t", "le\tgacy"));
  EXPECT_FALSE(addTokenRequest(fake.base(), kVaultHex, "t", "h", "a\x7f"));
  EXPECT_EQ(fake.total(), 0);
}

TEST_F(ClientCase, BootstrapSizeLimit) {
  const std::string path = "/v1/vaults/" + kVaultHex + "/bootstrap";
  // The limit is inclusive: 65,536 bytes are accepted, and one byte more is refused below.
  fake.on("GET " + path, {200, std::string(65536, 'x')});
  auto ok = fetchBootstrap(fake.base(), kVaultHex);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 65536u);
  fake.on("GET " + path, {200, std::string(65537, 'x')});
  auto big = fetchBootstrap(fake.base(), kVaultHex);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "the sync server returned a too-large response");
  fake.on("GET " + path, {404, ""});
  EXPECT_EQ(fetchBootstrap(fake.base(), kVaultHex).error().text(),
            "the vault has not published join data yet: first sync it on the device where it was "
            "created");
}

TEST_F(ClientCase, VaultLevelCalls) {
  const std::string reg = "/v1/vaults/" + kVaultHex + "/register";
  fake.on("POST " + reg, {201, R"({"token":"abc"})"});
  // The trailing slash must be dropped when the address is joined. A doubled slash would make
  // another path, which the fake answers with 599.
  EXPECT_EQ(registerVault(fake.base() + "/", kVaultHex, 0).value(), "abc");
  fake.on("POST " + reg, {409, ""});
  EXPECT_EQ(registerVault(fake.base(), kVaultHex, 0).error().text(),
            "the vault is already registered on the server");
  // The status says success, but a vault without a token could not be used, so an empty one is an
  // error.
  fake.on("POST " + reg, {201, R"({"token":""})"});
  EXPECT_EQ(registerVault(fake.base(), kVaultHex, 0).error().text(),
            "the sync server returned an empty token");
  // These four statuses are handed back as values for the caller to interpret; 500 below becomes
  // an error instead.
  for (int s : {200, 201, 403, 409}) {
    fake.on("POST " + reg, {s, ""});
    EXPECT_EQ(registerWithTokenHash(fake.base(), kVaultHex, "h", "root").value(), s);
  }
  fake.on("POST " + reg, {500, ""});
  EXPECT_EQ(registerWithTokenHash(fake.base(), kVaultHex, "h", "root").error().text(),
            "the sync server responded with an error (HTTP 500)");
  fake.on("DELETE /v1/vaults/" + kVaultHex + "/token/a/b", {200, ""});
  EXPECT_EQ(revokeTokenRequest(fake.base(), kVaultHex, "t", "a/b").value(), 200);
  EXPECT_EQ(fake.lastTarget(), "/v1/vaults/" + kVaultHex + "/token/a%2Fb");  // one segment
  auto down = registerVault("http://127.0.0.1:1", kVaultHex, 0);
  ASSERT_FALSE(down);
  // Only the beginning is compared, because the rest describes the connection failure and may
  // differ between systems.
  EXPECT_TRUE(down.error().text().starts_with("failed to reach the sync server: "));
}

// --- The run against the fake --------------------------------------------------------------

struct RunCase : ::testing::Test {
  // Devices made from one origin share a vault, so a record sealed by one can be taken over by
  // another.
  VaultOrigin origin = VaultOrigin::make();
  Scripted fake;
  std::string vaultPath(const std::string& tail) { return "/v1/vaults/" + origin.idHex + tail; }
  SyncConfig cfg() { return SyncConfig(fake.base(), origin.idHex, std::string(64, 'f')); }
  // The record as the server would return it, with an empty mac.
  static std::string itemJson(const core::EncryptedItem& e) {
    return R"({"rev":)" + std::to_string(e.Rev) + R"(,"ct":")" +
           util::Base64::standard().encode(e.CT) + R"(","mac":""})";
  }
};

TEST_F(RunCase, ManifestRevisionAboveTheBodysIsRejected) {
  Device other{origin.device(), {}, {}};
  const auto id = addNote(*other.vault, "x");
  for (int i = 0; i < 3; ++i) editNote(*other.vault, id, "x");  // revision 4
  const std::string hex = util::hexEncode(id);
  fake.on("GET " + vaultPath("/manifest"),
          {200, R"({"items":[{"id":")" + hex + R"(","rev":5,"mac":""}],"deleted":[]})"});
  // The body is at revision 4 while the manifest announces 5. Accepting it would let a server pass
  // off an old copy as the newest.
  fake.on("GET " + vaultPath("/items/" + hex), {200, itemJson(*other.vault->GetEncryptedItem(id))});
  fake.on("PUT " + vaultPath("/items/" + hex), {200, "{}"});
  Device a{origin.device(), {}, {}};
  auto r = a.sync(cfg());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (SyncResult{.Rejected = 1}));
  EXPECT_FALSE(a.vault->GetEncryptedItem(id));
  // Fatal, because the next check reads the first entry.
  ASSERT_EQ(a.logged.size(), 1u);
  EXPECT_EQ(a.logged[0],
            "sync: the server announced revision 5 but returned 4 — record not accepted");
}

TEST_F(RunCase, ManifestIdsAreCheckedBeforeTheyReachAPath) {
  fake.on("GET " + vaultPath("/manifest"),
          {200, R"({"items":[{"id":"../../token/root","rev":1,"mac":""},)"
                R"({"id":"x","rev":1}],"deleted":[{"id":"..%2f","rev":1,"mac":""}]})"});
  Device a{origin.device(), {}, {}};
  auto r = a.sync(cfg());
  ASSERT_TRUE(r) << r.error().text();
  // Three bad ids, two among the items and one among the deletions, are each counted, and the run
  // itself still succeeds.
  EXPECT_EQ(*r, (SyncResult{.Rejected = 3}));
  // An id used unchecked would have become part of a request path, so a second request of any kind
  // would be a failure.
  EXPECT_EQ(fake.total(), 1);  // the manifest alone
  EXPECT_EQ(a.logged[0], "sync: invalid item id \"../../token/root\"");
}

TEST_F(RunCase, PutConflictTakesTheServersCopyUnlessItIsOlder) {
  struct Case {
    int theirEdits, myEdits;
    std::string want;
  } cases[] = {
      {4, 0, "theirs"},  // the server's revision is higher
      {1, 1, "theirs"},  // the same revision: the server's copy still settles it
      {1, 2, "mine"},    // the server's is older: the local copy stays
  };
  for (const auto& c : cases) {
    Device a{origin.device(), {}, {}};
    const auto id = addNote(*a.vault, "mine");
    auto other = origin.device();
    // Copies the sealed record across, so both devices edit the same id and not two separate
    // notes.
    ASSERT_TRUE(other->UpsertEncrypted(*a.vault->GetEncryptedItem(id)));
    for (int i = 0; i < c.theirEdits; ++i) editNote(*other, id, "theirs");
    for (int i = 0; i < c.myEdits; ++i) editNote(*a.vault, id, "mine");
    const std::string hex = util::hexEncode(id);
    // An empty manifest makes the run take its record for new and upload it. The 409 then sends it
    // to fetch the server's copy.
    fake.on("GET " + vaultPath("/manifest"), {200, R"({"items":[],"deleted":[]})"});
    fake.on("PUT " + vaultPath("/items/" + hex), {409, "{}"});
    fake.on("GET " + vaultPath("/items/" + hex), {200, itemJson(*other->GetEncryptedItem(id))});
    auto r = a.sync(cfg());
    ASSERT_TRUE(r) << r.error().text();
    // All three rows count as one conflict, whichever copy wins; only the title tells them apart.
    EXPECT_EQ(*r, (SyncResult{.Conflicts = 1, .Conflicted = {hex}}));
    EXPECT_EQ(titleOf(*a.vault, id), c.want) << c.theirEdits << "/" << c.myEdits;
    EXPECT_TRUE(a.logged.empty());  // a revision conflict is not an integrity failure
  }
}

TEST_F(RunCase, APutLargerThanTheServerTakesIsNeverSent) {
  auto v = origin.device();
  auto signer = RecordSigner::make(*v);
  ASSERT_TRUE(signer);
  SyncClient sc(cfg(), {}, &*signer, nullptr);
  const std::string hex = std::string(31, '0') + "1";
  fake.on("PUT " + vaultPath("/items/" + hex), {200, "{}"});
  // The largest sealed record at the largest revision, signed: exactly the server's cap.
  constexpr std::uint64_t maxRev = ~std::uint64_t{0};
  ASSERT_TRUE(sc.PutItem(hex, maxRev, util::Bytes(util::maxSealedRecordLen, 1)));
  // Equality and not "at most": if the limit on records and the limit on bodies drift apart, this
  // fails.
  EXPECT_EQ(fake.lastBodySize(), util::maxRecordPutBody);
  const int sent = fake.total();
  // One byte more opens a new base64 group of four characters, which is why the message names the
  // limit plus 4.
  auto big = sc.PutItem(hex, maxRev, util::Bytes(util::maxSealedRecordLen + 1, 1));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrTooLarge()));
  EXPECT_EQ(big.error().text(), "sync: put item " + hex + ": the record is too large to send (" +
                                    std::to_string(util::maxRecordPutBody + 4) +
                                    " bytes, the server takes " +
                                    std::to_string(util::maxRecordPutBody) + ")");
  // The size is checked before sending, so the count has not moved since the accepted put.
  EXPECT_EQ(fake.total(), sent);
}

TEST_F(RunCase, CancellingStopsTheRequestInFlightAndTheRun) {
  velmora::testing::RawServer slow("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}",
                                   std::chrono::milliseconds(5000));
  Device a{origin.device(), {}, {}};
  Transport t;
  t.ctx = util::Context::background().withCancel();
  // The thread has its own copy of the context, which shares the cancellation with the one in the
  // transport. The 150 ms let the request get under way first.
  std::thread canceller([ctx = t.ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = a.sync(SyncConfig(slow.base(), origin.idHex, "t"), t);
  // Joined before any assertion, because leaving the test with a joinable thread would terminate
  // the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrStopped()));
  EXPECT_EQ(r.error().text(), "sync: the run was stopped because the vault was locked");
  // Well under the 5,000 ms given to the slow server, so the run was cut short and did not simply
  // wait for its reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Locking the vault is an intended stop, so nothing is logged as a failure.
  EXPECT_TRUE(a.logged.empty());
}

// --- Address rule and files ------------------------------------------------------------------

TEST(ServerAddress, NormalisationAndScheme) {
  struct Case {
    std::string in, out, err;
  };
  const Case cases[] = {
      {"  localhost:8443/ ", "https://localhost:8443", ""},
      {"https://sync.example.org/base/", "https://sync.example.org/base", ""},
      {"http://localhost:8080", "http://localhost:8080", ""},
      {"http://LOCALHOST", "http://LOCALHOST", ""},
      {"http://127.0.0.5/", "http://127.0.0.5", ""},
      {"http://[::1]:9", "http://[::1]:9", ""},
      {"http://192.168.1.10", "", "https only: http is allowed only for localhost"},
      {"ftp://sync.example.org", "", "unsupported scheme \"ftp\": https required"},
      {"https://", "", "the sync server address has no host"},
      {"   ", "", "server address cannot be empty"},
      {"https://a b", "", "invalid sync server address"},
  };
  for (const auto& c : cases) {
    // An address is either returned in the form to be used or refused with a reason; it is not
    // quietly changed from http to https.
    auto r = secureServerURL(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().text();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.err) << c.in;
    }
  }
}

TEST(SyncFiles, ConfigAndStateEncodings) {
  SyncConfig c("https://s", kVaultHex, "secret-token");
  c.RootConfirmed = true;
  // The token given to the config does not appear in the text: the encoded file holds no secret.
  EXPECT_EQ(encodeSyncConfig(c).value(),
            R"({"server":"https://s","vault_id":")" + kVaultHex + R"(","root_confirmed":true})");
  auto back = decodeSyncConfig(R"({"server":"s","vault_id":"v","token":"old","x":1})");
  ASSERT_TRUE(back);
  // A token found in an older file is still read, but into a field apart from the config, so the
  // caller can tell where it came from. The unknown key "x" is ignored.
  EXPECT_EQ(back->fileToken, "old");
  EXPECT_FALSE(back->config.RootForeign);
  EXPECT_FALSE(decodeSyncConfig(R"({"server":5})"));
  EXPECT_FALSE(decodeSyncConfig("{"));

  SyncState s;
  // A state that has not recorded deletions writes null and reads back as an unset value, which is
  // distinct from an empty list.
  EXPECT_EQ(encodeSyncState(s).value(), R"({"deleted":null,"last_sync":""})");
  auto st = decodeSyncState(R"({"deleted":null,"last_sync":""})");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->deleted);
  s.deleted.emplace();
  (*s.deleted)[kId] = 18446744073709551615ull;
  s.bootstrapPending = true;
  s.lastSync = "2026-01-02T03:04:05Z";
  auto text = encodeSyncState(s).value();
  // The largest 64-bit revision must survive in full; a number held as a double would lose its
  // last digits. The pending flag is written only when set, as the shorter text above shows.
  EXPECT_EQ(text, R"({"deleted":{")" + kId +
                      R"(":18446744073709551615},"last_sync":"2026-01-02T03:04:05Z",)"
                      R"("bootstrap_pending":true})");
  auto again = decodeSyncState(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->deleted->at(kId), 18446744073709551615ull);
  EXPECT_TRUE(again->bootstrapPending);
  // Wrong shapes are refused instead of being read as an empty state: a negative revision, a list
  // in place of the map, and a text in place of a flag.
  for (const char* bad : {"{", "[]", R"({"deleted":{"a":-1}})", R"({"deleted":[1]})",
                          R"({"bootstrap_pending":"yes"})"})
    EXPECT_FALSE(decodeSyncState(bad)) << bad;
}

}  // namespace
}  // namespace velmora::sync::testing
