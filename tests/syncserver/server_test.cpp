#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include <httplib.h>

#include "pg_cluster.hpp"
#include "spawn_server.hpp"
#include "sync_server.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"
#include "util/record_limits.hpp"

namespace velmora::syncserver {
namespace {

namespace fs = std::filesystem;

const std::string kVault = std::string(32, 'a');
const std::string kOther = std::string(32, 'b');
const std::string kItem = std::string(31, '0') + "1";

// A bearer token and the hash the client registers for it.
struct Token {
  std::string bearer;
  std::string hash;
};
Token token(char fill) {
  Token t{std::string(64, fill), {}};
  auto raw = util::hexDecode(t.bearer);
  util::Bytes h(32);
  unsigned n = 0;
  EVP_Digest(raw->data(), raw->size(), h.data(), &n, EVP_sha256(), nullptr);
  t.hash = util::hexEncode(h);
  return t;
}

std::string ct(std::string_view plain) {
  return util::Base64::standard().encode(util::asBytes(plain));
}
std::string itemBody(std::uint64_t rev, std::string_view plain = "blob", bool oneshot = false) {
  std::string b = R"({"rev":)" + std::to_string(rev) + R"(,"ct":")" + ct(plain) + R"(")";
  if (oneshot) b += R"(,"oneshot":true)";
  return b + "}";
}

struct Answer {
  int status = 0;
  std::string body;
};

enum class StoreKind { sqlite, postgres };
void PrintTo(StoreKind k, std::ostream* os) {
  *os << (k == StoreKind::sqlite ? "sqlite" : "postgres");
}

// A server on 127.0.0.1 over a fresh store of the kind `kind()` names: a SQLite file in a
// temporary folder, or a new database in the test program's PostgreSQL cluster.
class ServerRig : public ::testing::Test {
 protected:
  virtual StoreKind kind() const = 0;
  void SetUp() override {
    char tmpl[] = "/tmp/syncsrvXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (kind() == StoreKind::sqlite) {
      auto s = SqliteStore::open((dir_ / "sync.db").string());
      ASSERT_TRUE(s) << s.error().text();
      store_ = std::move(*s);
    } else {
      auto cluster = velmora::testing::PgCluster::shared();
      ASSERT_TRUE(cluster) << cluster.error();
      cluster_ = *cluster;
      auto db = cluster_->createDatabase();
      ASSERT_TRUE(db) << db.error();
      db_ = *db;
      auto s = PgStore::open(cluster_->dsn(db_));
      ASSERT_TRUE(s) << s.error().text();
      store_ = std::move(*s);
    }
    start({});
  }
  void TearDown() override {
    server_.reset();
    store_.reset();
    if (cluster_ && !db_.empty()) {
      EXPECT_TRUE(cluster_->dropDatabase(db_));
    }
    fs::remove_all(dir_);
  }
  void start(ServerOptions o) {
    server_.reset();
    o.clock = &clock_;
    o.keepRequestLog = true;
    server_ = std::make_unique<Server>(*store_, o);
    auto p = server_->start("127.0.0.1", 0);
    ASSERT_TRUE(p) << p.error().text();
    port_ = *p;
  }

  Answer send(const std::string& method, const std::string& path, const std::string& body = {},
              const std::string& bearer = {}, bool withBody = false) {
    httplib::Client c("127.0.0.1", port_);
    httplib::Headers h;
    if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
    httplib::Result r{nullptr, httplib::Error::Unknown};
    const bool hasBody = withBody || !body.empty();
    if (method == "GET") r = c.Get(path, h);
    if (method == "DELETE") r = c.Delete(path, h);
    if (method == "PUT") r = c.Put(path, h, body, "application/json");
    if (method == "POST") r = hasBody ? c.Post(path, h, body, "application/json") : c.Post(path, h);
    if (!r) return {-1, httplib::to_string(r.error())};
    return {r->status, r->body};
  }
  std::string v(const std::string& tail, const std::string& vault = kVault) {
    return "/v1/vaults/" + vault + tail;
  }
  // Registers kVault with `t` as its root token.
  void registerRoot(const Token& t, const std::string& vault = kVault) {
    auto a =
        send("POST", v("/register", vault), R"({"label":"root","token_hash":")" + t.hash + "\"}");
    ASSERT_EQ(a.status, 201) << a.body;
  }

  fs::path dir_;
  velmora::testing::PgCluster* cluster_ = nullptr;
  std::string db_;
  util::FakeClock clock_{util::Time::fromUnix(1'800'000'000, 0)};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// The route rules, which every store must keep alike.
class SyncServerTest : public ServerRig, public ::testing::WithParamInterface<StoreKind> {
 protected:
  StoreKind kind() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Sqlite, SyncServerTest, ::testing::Values(StoreKind::sqlite));
INSTANTIATE_TEST_SUITE_P(Postgres, SyncServerTest, ::testing::Values(StoreKind::postgres));

// What only the SQLite file shows.
class SqliteServerTest : public ServerRig {
 protected:
  StoreKind kind() const override { return StoreKind::sqlite; }
};

TEST_P(SyncServerTest, RegistrationWithATokenHash) {
  const Token root = token('1'), other = token('2');
  const auto reg = [&](const std::string& body, const std::string& vault = kVault) {
    return send("POST", v("/register", vault), body).status;
  };
  const std::string rootBody = R"({"label":"root","token_hash":")" + root.hash + "\"}";
  EXPECT_EQ(reg(rootBody), 201);
  EXPECT_EQ(reg(rootBody), 200);  // the same hash again
  EXPECT_EQ(reg(R"({"token_hash":")" + other.hash + "\"}"), 409);
  struct Bad {
    std::string body;
    std::string vault;
  };
  const Bad bad[] = {
      {R"({"token_hash":"xyz"})", kOther},
      {R"({"token_hash":")" + std::string(63, 'a') + "\"}", kOther},
      {R"({"token_hash":")" + std::string(64, 'A') + "\"}", kOther},
      {R"({"label":"a\u0001b","token_hash":")" + root.hash + "\"}", kOther},
      {R"({"label":"","token_hash":")" + root.hash + "\"}", kOther},
      {R"({"label":")" + std::string(65, 'x') + R"(","token_hash":")" + root.hash + "\"}", kOther},
      {"{not json", kOther},
      {"[1]", kOther},
      {rootBody, std::string(32, 'A')},
      {rootBody, "abc"},
  };
  for (const auto& b : bad) EXPECT_EQ(reg(b.body, b.vault), 400) << b.body << " " << b.vault;
  // Nothing was stored for the refused registrations.
  EXPECT_FALSE(store_->vaultExpiry(kOther)->has_value());

  // With every token revoked the vault is closed.
  EXPECT_EQ(send("DELETE", v("/token/root"), {}, root.bearer).status, 200);
  EXPECT_EQ(reg(rootBody), 403);
  EXPECT_EQ(reg(R"({"token_hash":")" + other.hash + "\"}"), 403);
}

TEST_P(SyncServerTest, RegistrationThatIssuesAToken) {
  auto a = send("POST", v("/register"), {}, {}, true);
  ASSERT_EQ(a.status, 201);
  auto j = util::jsonParse(a.body);
  const std::string issued = (*j)["token"].get<std::string>();
  EXPECT_EQ(issued.size(), 64u);
  EXPECT_EQ(send("GET", v("/manifest"), {}, issued).status, 200);
  EXPECT_EQ(send("POST", v("/register"), {}, {}, true).status, 409);
  // The issued token sits under "legacy".
  auto list = util::jsonParse(send("GET", v("/tokens"), {}, issued).body);
  EXPECT_EQ((*list)["tokens"][0]["label"], "legacy");
  EXPECT_EQ((*list)["tokens"][0]["root"], false);
  EXPECT_EQ((*list)["tokens"][0]["current"], true);

  EXPECT_EQ(send("POST", v("/register", kOther), R"({"expires_at":5})").status, 400);  // past
  EXPECT_EQ(send("POST", v("/register", kOther), R"({"expires_at":1800000000})").status, 400);
  EXPECT_EQ(send("POST", v("/register", kOther), R"({"expires_at":"x"})").status, 400);
  EXPECT_EQ(send("POST", v("/register", kOther), R"({"expires_at":1800000100})").status, 201);
}

TEST_P(SyncServerTest, EveryRouteButTheOpenOnesNeedsALiveBearer) {
  const Token root = token('1'), revoked = token('3'), stranger = token('4');
  registerRoot(root);
  ASSERT_EQ(send("PUT", v("/token"), R"({"label":"old","token_hash":")" + revoked.hash + "\"}",
                 root.bearer)
                .status,
            200);
  ASSERT_EQ(send("DELETE", v("/token/old"), {}, root.bearer).status, 200);
  struct Route {
    std::string method, path, body;
  };
  const Route routes[] = {
      {"GET", v("/manifest"), ""},
      {"GET", v("/items/" + kItem), ""},
      {"PUT", v("/items/" + kItem), itemBody(1)},
      {"DELETE", v("/items/" + kItem + "?rev=1"), ""},
      {"PUT", v("/bootstrap"), "{}"},
      {"PUT", v("/token"), R"({"token_hash":")" + stranger.hash + "\"}"},
      {"DELETE", v("/token/root"), ""},
      {"GET", v("/tokens"), ""},
  };
  const std::string bearers[] = {"", "not-hex!", std::string(63, 'a'), revoked.bearer,
                                 stranger.bearer};
  for (const auto& r : routes) {
    for (const auto& b : bearers)
      EXPECT_EQ(send(r.method, r.path, r.body, b).status, 401) << r.method << r.path << " " << b;
    // The root bearer of another vault id: the vault is unknown.
    std::string other = r.path;
    other.replace(other.find(kVault), kVault.size(), kOther);
    EXPECT_EQ(send(r.method, other, r.body, root.bearer).status, 401) << other;
  }
  // Nothing was changed by the refused calls.
  EXPECT_TRUE(store_->manifest(kVault)->items.empty());
  EXPECT_EQ(store_->tokens(kVault)->size(), 2u);
}

TEST_P(SyncServerTest, RecordRevisionsTombstonesAndOneShots) {
  const Token root = token('1');
  registerRoot(root);
  const auto put = [&](std::uint64_t rev, bool once = false) {
    return send("PUT", v("/items/" + kItem), itemBody(rev, "r" + std::to_string(rev), once),
                root.bearer)
        .status;
  };
  const auto del = [&](const std::string& query) {
    return send("DELETE", v("/items/" + kItem + query), {}, root.bearer).status;
  };
  const auto get = [&] { return send("GET", v("/items/" + kItem), {}, root.bearer); };

  EXPECT_EQ(get().status, 404);
  EXPECT_EQ(del("?rev=1"), 404);  // unknown record
  EXPECT_EQ(put(1), 200);
  EXPECT_EQ(put(1), 409);  // at the stored revision
  EXPECT_EQ(put(3), 200);
  EXPECT_EQ(put(2), 409);  // below it
  auto g = get();
  ASSERT_EQ(g.status, 200);
  auto j = util::jsonParse(g.body);
  EXPECT_EQ((*j)["rev"], 3);
  EXPECT_EQ((*j)["ct"], ct("r3"));
  EXPECT_EQ((*j)["mac"], "");

  EXPECT_EQ(del("?rev=2"), 409);  // below the stored revision
  const std::string mac(64, 'c');
  EXPECT_EQ(del("?rev=3&mac=" + mac), 204);
  EXPECT_EQ(get().status, 404);
  EXPECT_EQ(del("?rev=3"), 404);
  auto m = util::jsonParse(send("GET", v("/manifest"), {}, root.bearer).body);
  EXPECT_TRUE((*m)["items"].empty());
  ASSERT_EQ((*m)["deleted"].size(), 1u);
  EXPECT_EQ((*m)["deleted"][0]["id"], kItem);
  EXPECT_EQ((*m)["deleted"][0]["rev"], 3);
  EXPECT_EQ((*m)["deleted"][0]["mac"], mac);

  EXPECT_EQ(put(3), 409);  // at the tombstone
  EXPECT_EQ(put(4), 200);  // above it: the record wins
  m = util::jsonParse(send("GET", v("/manifest"), {}, root.bearer).body);
  EXPECT_EQ((*m)["items"].size(), 1u);
  EXPECT_TRUE((*m)["deleted"].empty());

  // A one-shot record is served once.
  const std::string once = std::string(31, '0') + "2";
  ASSERT_EQ(send("PUT", v("/items/" + once), itemBody(1, "secret", true), root.bearer).status, 200);
  EXPECT_EQ(send("GET", v("/items/" + once), {}, root.bearer).status, 200);
  EXPECT_EQ(send("GET", v("/items/" + once), {}, root.bearer).status, 404);

  // A delete with no query and no body (how a link's sender revokes its envelope) takes the
  // record at its stored revision; a later put must still be above it.
  ASSERT_EQ(send("PUT", v("/items/" + once), itemBody(5, "link", true), root.bearer).status, 200);
  EXPECT_EQ(del(""), 204);
  EXPECT_EQ(send("DELETE", v("/items/" + once), {}, root.bearer).status, 204);
  EXPECT_EQ(send("GET", v("/items/" + once), {}, root.bearer).status, 404);
  EXPECT_EQ(send("DELETE", v("/items/" + once), {}, root.bearer).status, 404);
  m = util::jsonParse(send("GET", v("/manifest"), {}, root.bearer).body);
  ASSERT_EQ((*m)["deleted"].size(), 2u);
  EXPECT_EQ((*m)["deleted"][0]["rev"], 4);  // kItem, as stored
  EXPECT_EQ((*m)["deleted"][1]["rev"], 5);
  EXPECT_EQ(send("PUT", v("/items/" + once), itemBody(5), root.bearer).status, 409);
}

TEST_P(SyncServerTest, RevisionsPastTheSignedRangeCompareAsUnsigned) {
  const Token root = token('1');
  registerRoot(root);
  const auto put = [&](std::uint64_t rev) {
    return send("PUT", v("/items/" + kItem), itemBody(rev), root.bearer).status;
  };
  const std::uint64_t half = 1ull << 63;  // stored with the sign bit set
  EXPECT_EQ(put(half - 1), 200);
  EXPECT_EQ(put(half), 200);
  EXPECT_EQ(put(half - 1), 409);
  EXPECT_EQ(put(5), 409);
  EXPECT_EQ(put(half + 1), 200);
  EXPECT_EQ(
      send("DELETE", v("/items/" + kItem + "?rev=" + std::to_string(half)), {}, root.bearer).status,
      409);
  EXPECT_EQ(send("DELETE", v("/items/" + kItem), {}, root.bearer).status, 204);
  EXPECT_EQ(put(half + 1), 409);  // at the tombstone
  EXPECT_EQ(put(UINT64_MAX), 200);
  EXPECT_EQ(store_->manifest(kVault)->items.at(0).rev, UINT64_MAX);
}

TEST_P(SyncServerTest, MalformedRecordRequestsStoreNothing) {
  const Token root = token('1');
  registerRoot(root);
  const std::string path = v("/items/" + kItem);
  const std::string bodies[] = {
      "",
      "{",
      R"({"rev":0,"ct":"YQ=="})",
      R"({"rev":-1,"ct":"YQ=="})",
      R"({"rev":1.5,"ct":"YQ=="})",
      R"({"rev":"1","ct":"YQ=="})",
      R"({"rev":1})",
      R"({"rev":1,"ct":""})",
      R"({"rev":1,"ct":"not base64!"})",
      R"({"rev":1,"ct":"YQ==","mac":"YQ=="})",  // not 32 bytes
      R"({"rev":1,"ct":"YQ==","mac":7})",
      R"({"rev":1,"ct":"YQ==","oneshot":"yes"})",
  };
  for (const auto& b : bodies) EXPECT_EQ(send("PUT", path, b, root.bearer, true).status, 400) << b;
  for (const std::string& id :
       std::vector<std::string>{std::string(32, 'A'), std::string(31, 'a'), "x"})
    EXPECT_EQ(send("PUT", v("/items/" + id), itemBody(1), root.bearer).status, 400) << id;
  EXPECT_TRUE(store_->manifest(kVault)->items.empty());

  ASSERT_EQ(send("PUT", path, itemBody(1), root.bearer).status, 200);
  for (const std::string& q : std::vector<std::string>{
           "?rev=", "?rev=x", "?rev=0", "?rev=99999999999999999999", "?mac=" + std::string(64, 'a'),
           "?rev=5&mac=short", "?rev=5&mac=" + std::string(64, 'G')})
    EXPECT_EQ(send("DELETE", path + q, {}, root.bearer).status, 400) << q;
  EXPECT_EQ(store_->manifest(kVault)->items.size(), 1u);

  // A body above the route's cap is refused before it is read.
  const std::string big = itemBody(2, std::string(maxItemBody, 'x'));
  EXPECT_EQ(send("PUT", path, big, root.bearer).status, 413);
  EXPECT_EQ(store_->manifest(kVault)->items[0].rev, 1u);
}

TEST_P(SyncServerTest, ExpiredShareVaultDropsItsRecordsAndAnswers410) {
  auto a = send("POST", v("/register"), R"({"expires_at":1800000100})");
  ASSERT_EQ(a.status, 201);
  const std::string tok = (*util::jsonParse(a.body))["token"].get<std::string>();
  ASSERT_EQ(send("PUT", v("/items/" + kItem), itemBody(1, "env", true), tok).status, 200);
  clock_.set(util::Time::fromUnix(1'800'000'099, 0));  // the last live second
  EXPECT_EQ(send("GET", v("/manifest"), {}, tok).status, 200);
  clock_.set(util::Time::fromUnix(1'800'000'100, 0));  // the expiry second is already dead
  EXPECT_EQ(send("GET", v("/items/" + kItem), {}, tok).status, 410);
  EXPECT_EQ(send("PUT", v("/items/" + kItem), itemBody(2), tok).status, 410);
  EXPECT_EQ(send("DELETE", v("/items/" + kItem + "?rev=1"), {}, tok).status, 410);
  EXPECT_EQ(send("GET", v("/manifest"), {}, tok).status, 410);
  EXPECT_TRUE(store_->manifest(kVault)->items.empty());
}

TEST_P(SyncServerTest, TokenAdditionListingAndRevocationByLabel) {
  const Token root = token('1'), dev = token('2'), dev2 = token('3');
  registerRoot(root);
  const auto add = [&](const std::string& label, const Token& t, const std::string& bearer) {
    return send("PUT", v("/token"),
                R"({"label":")" + label + R"(","token_hash":")" + t.hash + "\"}", bearer)
        .status;
  };
  EXPECT_EQ(add("a/b", dev, root.bearer), 200);
  EXPECT_EQ(add("a", dev2, root.bearer), 200);
  EXPECT_EQ(add("x", dev, root.bearer), 409);  // the hash is already present
  EXPECT_EQ(add("ctl\\u0007", token('5'), root.bearer), 400);

  auto list = util::jsonParse(send("GET", v("/tokens"), {}, dev.bearer).body);
  ASSERT_EQ((*list)["tokens"].size(), 3u);
  EXPECT_EQ((*list)["tokens"][0]["root"], true);
  EXPECT_EQ((*list)["tokens"][0]["current"], false);
  EXPECT_EQ((*list)["tokens"][1]["current"], true);
  EXPECT_TRUE((*list)["tokens"][1]["revoked_at"].is_null());

  // "a/b" travels escaped as one segment and revokes only its own row.
  EXPECT_EQ(send("DELETE", v("/token/a%2Fb"), {}, root.bearer).status, 200);
  EXPECT_EQ(send("DELETE", v("/token/a%2Fb"), {}, root.bearer).status, 404);
  EXPECT_EQ(send("GET", v("/manifest"), {}, dev.bearer).status, 401);
  EXPECT_EQ(send("GET", v("/manifest"), {}, dev2.bearer).status, 200);
  list = util::jsonParse(send("GET", v("/tokens"), {}, root.bearer).body);
  EXPECT_EQ((*list)["tokens"][1]["revoked_at"], 1'800'000'000);
  EXPECT_TRUE((*list)["tokens"][2]["revoked_at"].is_null());
  EXPECT_EQ(send("DELETE", v("/token/legacy"), {}, root.bearer).status, 404);
}

TEST_P(SyncServerTest, BootstrapDocument) {
  const Token root = token('1');
  EXPECT_EQ(send("GET", v("/bootstrap")).status, 404);
  registerRoot(root);
  EXPECT_EQ(send("GET", v("/bootstrap")).status, 404);
  EXPECT_EQ(send("PUT", v("/bootstrap"), "not json", root.bearer).status, 400);
  // The cap counts the body exactly: 65536 bytes pass, one more is refused.
  std::string doc = R"({"pad":")";
  doc += std::string(maxBootstrapBody - doc.size() - 2, 'p') + "\"}";
  ASSERT_EQ(doc.size(), maxBootstrapBody);
  EXPECT_EQ(send("PUT", v("/bootstrap"), doc + " ", root.bearer).status, 413);
  EXPECT_EQ(send("PUT", v("/bootstrap"), doc, root.bearer).status, 200);
  auto g = send("GET", v("/bootstrap"));  // no bearer needed
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, doc);
}

TEST_P(SyncServerTest, QuotaKeepsTheManifestBounded) {
  ServerOptions o;
  o.maxEntries = 3;
  start(o);
  const Token root = token('1');
  registerRoot(root);
  for (int i = 0; i < 3; ++i) {
    const std::string id = std::string(31, '0') + std::to_string(i);
    ASSERT_EQ(send("PUT", v("/items/" + id), itemBody(1), root.bearer).status, 200);
  }
  // A tombstone still counts; an update of a known record does not add one.
  ASSERT_EQ(send("DELETE", v("/items/" + std::string(31, '0') + "0?rev=1"), {}, root.bearer).status,
            204);
  EXPECT_EQ(send("PUT", v("/items/" + std::string(31, '0') + "9"), itemBody(1), root.bearer).status,
            507);
  EXPECT_EQ(send("PUT", v("/items/" + std::string(31, '0') + "1"), itemBody(2), root.bearer).status,
            200);
  EXPECT_EQ(send("PUT", v("/items/" + std::string(31, '0') + "0"), itemBody(2), root.bearer).status,
            200);
}

TEST_P(SyncServerTest, RequestLogHoldsNoTokenOrBody) {
  const Token root = token('1');
  registerRoot(root);
  ASSERT_EQ(send("PUT", v("/items/" + kItem), itemBody(1, "plain-marker"), root.bearer).status,
            200);
  ASSERT_EQ(
      send("DELETE", v("/items/" + kItem + "?rev=1&mac=" + std::string(64, 'd')), {}, root.bearer)
          .status,
      204);
  // An answer reaches the client just before the server logs it.
  for (int i = 0; i < 200 && server_->requestLog().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto log = server_->requestLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, v("/register"));
  EXPECT_EQ(log[0].status, 201);
  EXPECT_EQ(log[2].path, v("/items/" + kItem));
  EXPECT_EQ(log[2].status, 204);
  for (const auto& l : log) {
    EXPECT_EQ(l.path.find(root.bearer), std::string::npos);
    EXPECT_EQ(l.path.find("rev="), std::string::npos);
  }
}

// A registration sent from another loopback address, as another client would: the status.
int registerFrom(const std::string& from, int port, const std::string& vault) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  int status = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    const std::string req = "POST /v1/vaults/" + vault +
                            "/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::string head;
      char buf[256];
      for (ssize_t n;
           head.find("\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        head.append(buf, static_cast<std::size_t>(n));
      if (head.starts_with("HTTP/1.1 ")) status = std::atoi(head.c_str() + 9);
    }
  }
  ::close(fd);
  return status;
}

std::string vaultNo(int i) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", i);
  return id;
}

TEST_P(SyncServerTest, RegistrationModesGateOnlyNewVaults) {
  const Token root = token('1');
  const std::string regToken = "a registration token of some length";
  const std::string rootBody = R"({"label":"root","token_hash":")" + root.hash + "\"}";
  // Existing vaults (kVault) keep answering their devices in every mode.
  registerRoot(root);
  struct Case {
    Registration mode;
    std::string bearer;
    int newVault;
  } cases[] = {
      {Registration::open, "", 201},
      {Registration::closed, "", 403},
      {Registration::closed, regToken, 403},
      {Registration::token, "", 401},
      {Registration::token, "not the token", 401},
      {Registration::token, regToken.substr(1), 401},
      {Registration::token, regToken, 201},
  };
  int n = 100;
  for (const auto& c : cases) {
    ServerOptions o;
    o.registration = c.mode;
    o.registrationToken = registrationTokenHash(regToken);
    start(o);
    const std::string fresh = vaultNo(++n);
    EXPECT_EQ(send("POST", v("/register", fresh), rootBody, c.bearer).status, c.newVault)
        << static_cast<int>(c.mode) << " '" << c.bearer << "'";
    EXPECT_EQ(send("POST", v("/register", vaultNo(++n)), {}, c.bearer, true).status, c.newVault);
    EXPECT_EQ(store_->vaultExpiry(fresh)->has_value(), c.newVault == 201);
    EXPECT_EQ(send("POST", v("/register"), rootBody).status, 200);  // a joining device
    EXPECT_EQ(send("POST", v("/register"), {}, {}, true).status, 409);
  }
  // Token mode without a configured token lets nobody in.
  ServerOptions o;
  o.registration = Registration::token;
  start(o);
  EXPECT_EQ(send("POST", v("/register", vaultNo(1)), rootBody, "").status, 401);
  EXPECT_EQ(send("POST", v("/register", vaultNo(1)), rootBody, " ").status, 401);

  EXPECT_EQ(parseRegistration("open"), Registration::open);
  EXPECT_EQ(parseRegistration("token"), Registration::token);
  EXPECT_EQ(parseRegistration("closed"), Registration::closed);
  EXPECT_EQ(parseRegistration("Open"), std::nullopt);
}

TEST_P(SyncServerTest, NewVaultsAreLimitedPerClientAddress) {
  ServerOptions o;
  o.registrationsPerHour = 3;
  start(o);
  int n = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(registerFrom("127.0.0.1", port_, vaultNo(++n)), 201);
  EXPECT_EQ(registerFrom("127.0.0.1", port_, vaultNo(++n)), 429);
  EXPECT_FALSE(store_->vaultExpiry(vaultNo(n))->has_value());
  // Another address has its own allowance; a vault that exists costs nothing and is answered.
  EXPECT_EQ(registerFrom("127.0.0.2", port_, vaultNo(++n)), 201);
  EXPECT_EQ(registerFrom("127.0.0.1", port_, vaultNo(1)), 409);
  // The allowance comes back over the hour: a third of it after twenty minutes.
  clock_.advance(util::Duration(std::chrono::minutes(20)));
  EXPECT_EQ(registerFrom("127.0.0.1", port_, vaultNo(++n)), 201);
  EXPECT_EQ(registerFrom("127.0.0.1", port_, vaultNo(++n)), 429);
  // 0 lifts the limit.
  o.registrationsPerHour = 0;
  start(o);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(registerFrom("127.0.0.1", port_, vaultNo(++n)), 201);
}

TEST_P(SyncServerTest, VaultQuotaInBytesAnswers507) {
  ServerOptions o;
  o.vaultQuotaBytes = 100;
  start(o);
  const Token root = token('1');
  registerRoot(root);
  const auto put = [&](int item, std::uint64_t rev, std::size_t plainLen) {
    return send("PUT", v("/items/" + vaultNo(item)), itemBody(rev, std::string(plainLen, 'x')),
                root.bearer)
        .status;
  };
  // Each record counts its base64 text: 30 bytes of plain text are 40 bytes stored.
  EXPECT_EQ(put(1, 1, 30), 200);
  EXPECT_EQ(put(2, 1, 30), 200);
  EXPECT_EQ(put(3, 1, 30), 507);  // 120 > 100
  EXPECT_EQ(put(1, 2, 48), 507);  // grows record 1 from 40 to 64: 104 > 100
  EXPECT_EQ(put(1, 2, 15), 200);  // shrinking is always taken: 20 + 40
  EXPECT_EQ(put(3, 1, 30), 200);  // 100
  EXPECT_EQ(put(4, 1, 3), 507);
  // A deletion gives the room back.
  ASSERT_EQ(send("DELETE", v("/items/" + vaultNo(2)), {}, root.bearer).status, 204);
  EXPECT_EQ(put(4, 1, 30), 200);
  EXPECT_EQ(store_->manifest(kVault)->items.size(), 3u);
}

TEST_F(SqliteServerTest, AByteCountIsAddedToAnOlderDatabase) {
  const Token root = token('1');
  registerRoot(root);
  ASSERT_EQ(
      send("PUT", v("/items/" + vaultNo(1)), itemBody(1, std::string(60, 'x')), root.bearer).status,
      200);
  server_.reset();
  store_.reset();
  // The database as the server kept it before it counted bytes.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "sync.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE vaults DROP COLUMN bytes; PRAGMA user_version = 0",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto s = SqliteStore::open((dir_ / "sync.db").string());
  ASSERT_TRUE(s) << s.error().text();
  store_ = std::move(*s);
  ServerOptions o;
  o.vaultQuotaBytes = 100;
  start(o);
  // 80 bytes were already there.
  EXPECT_EQ(
      send("PUT", v("/items/" + vaultNo(2)), itemBody(1, std::string(30, 'x')), root.bearer).status,
      507);
  EXPECT_EQ(
      send("PUT", v("/items/" + vaultNo(2)), itemBody(1, std::string(15, 'x')), root.bearer).status,
      200);
}

TEST_P(SyncServerTest, TheLargestRecordTheAppMakesFits) {
  const Token root = token('1');
  registerRoot(root);
  // The largest sealed record at the largest revision, with its MAC, written as the app writes it.
  const std::string body = R"({"ct":")" + ct(std::string(util::maxSealedRecordLen, 's')) +
                           R"(","mac":")" + util::Base64::standard().encode(util::Bytes(32, 7)) +
                           R"(","rev":18446744073709551615})";
  ASSERT_EQ(body.size(), maxItemBody);
  EXPECT_EQ(send("PUT", v("/items/" + kItem), body, root.bearer).status, 200);
  EXPECT_EQ(send("PUT", v("/items/" + vaultNo(9)), body + " ", root.bearer).status, 413);
}

TEST_F(SqliteServerTest, DatabaseFilesArePrivate) {
  const Token root = token('1');
  registerRoot(root);
  for (const auto& e : fs::directory_iterator(dir_)) {
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }
}

TEST_F(SqliteServerTest, SchemaVersionIsKeptAndANewerOneRefused) {
  server_.reset();
  store_.reset();
  const auto version = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open((dir_ / "sync.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    sqlite3_step(st);
    const int v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  };
  EXPECT_EQ(version(), schemaVersion);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "sync.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto s = SqliteStore::open((dir_ / "sync.db").string());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "sync server: the database has schema version 2, newer than this server's 1");
  EXPECT_EQ(version(), 2);  // left as it was
}

TEST_P(SyncServerTest, HealthNeedsNoCredentialAndSaysOnlyOk) {
  const auto a = send("GET", "/healthz");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"status":"ok"})");
}

// --- The executable ------------------------------------------------------------------------------

int waitExit(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

TEST(SyncServerBinary, RefusesPlainHttpBeyondLoopback) {
  auto ch = spawnServer({"--db", "/tmp/never-created.db", "--listen", "0.0.0.0:0"});
  EXPECT_EQ(waitExit(ch.pid), 2);
  EXPECT_FALSE(fs::exists("/tmp/never-created.db"));
  ch = spawnServer({"--listen", "127.0.0.1:0"});
  EXPECT_EQ(waitExit(ch.pid), 2);
}

TEST(SyncServerBinary, RegistrationFlagsThatCannotWorkAreRefused) {
  const std::vector<std::string> bad[] = {
      {"--registration", "maybe"},
      {"--registration", "token"},  // no token anywhere
      {"--registration", "token", "--registration-token-file", "/nonexistent/token"},
      {"--registrations-per-hour", "-1"},
      {"--vault-quota", "0"},
      {"--vault-quota", "1GiB"},
  };
  for (const auto& flags : bad) {
    std::vector<std::string> args{"--db", "/tmp/never-created.db", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_EQ(waitExit(spawnServer(args).pid), 2) << flags[0] << " " << flags[1];
    EXPECT_FALSE(fs::exists("/tmp/never-created.db"));
  }
}

TEST(SyncServerBinary, TokenModeTakesTheTokenFromAFile) {
  char tmpl[] = "/tmp/syncsrvXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string regToken = "0123456789abcdef-registration";
  {
    std::FILE* f = std::fopen((dir / "token").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((regToken + "\n").c_str(), f);
    std::fclose(f);
  }
  auto ch = spawnServer({"--db", (dir / "sync.db").string(), "--listen", "127.0.0.1:0",
                         "--registration", "token", "--registration-token-file",
                         (dir / "token").string(), "--vault-quota", "1000"});
  ASSERT_GT(ch.port, 0);
  httplib::Client c("127.0.0.1", ch.port);
  const Token root = token('1');
  const std::string reg = R"({"token_hash":")" + root.hash + "\"}";
  EXPECT_EQ(c.Post("/v1/vaults/" + kVault + "/register", reg, "application/json")->status, 401);
  httplib::Headers h{{"Authorization", "Bearer " + regToken}};
  EXPECT_EQ(c.Post("/v1/vaults/" + kVault + "/register", h, reg, "application/json")->status, 201);
  httplib::Headers bearer{{"Authorization", "Bearer " + root.bearer}};
  EXPECT_EQ(c.Put("/v1/vaults/" + kVault + "/items/" + kItem, bearer,
                  itemBody(1, std::string(900, 'x')), "application/json")
                ->status,
            507);
  ::kill(ch.pid, SIGTERM);
  EXPECT_EQ(waitExit(ch.pid), 0);
  fs::remove_all(dir);
}

TEST(SyncServerBinary, EveryAnsweredChangeSurvivesSigkill) {
  char tmpl[] = "/tmp/syncsrvXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const std::string db = (dir / "sync.db").string();
  auto ch = spawnServer({"--db", db, "--listen", "127.0.0.1:0"});
  ASSERT_GT(ch.port, 0);
  const Token root = token('1');
  httplib::Client c("127.0.0.1", ch.port);
  const std::string reg = R"({"token_hash":")" + root.hash + "\"}";
  ASSERT_EQ(c.Post("/v1/vaults/" + kVault + "/register", reg, "application/json")->status, 201);

  // Four writers put records until the server dies under them; every 200 is remembered.
  std::atomic<bool> killed{false};
  std::mutex mu;
  std::vector<std::string> answered;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      httplib::Client cl("127.0.0.1", ch.port);
      httplib::Headers h{{"Authorization", "Bearer " + root.bearer}};
      for (int i = 0; !killed; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%08x%024x", w, i);
        auto r =
            cl.Put("/v1/vaults/" + kVault + "/items/" + id, h, itemBody(1), "application/json");
        if (!r) break;
        if (r->status == 200) {
          std::lock_guard lk(mu);
          answered.emplace_back(id);
        }
      }
    });
  }
  while (true) {
    {
      std::lock_guard lk(mu);
      if (answered.size() >= 40) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(ch.pid, SIGKILL);
  killed = true;
  EXPECT_EQ(waitExit(ch.pid), -SIGKILL);
  for (auto& t : writers) t.join();

  auto store = SqliteStore::open(db);
  ASSERT_TRUE(store) << store.error().text();
  auto m = (*store)->manifest(kVault);
  ASSERT_TRUE(m);
  std::set<std::string> ids;
  for (const auto& r : m->items) ids.insert(r.id);
  for (const auto& id : answered) EXPECT_TRUE(ids.contains(id)) << id;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::syncserver
