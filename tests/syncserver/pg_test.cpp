// The PostgreSQL store: its schema and connections in-process, and two server processes on one
// database, each request sent to one of them, keeping the rules one process keeps.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "pg_cluster.hpp"
#include "spawn_server.hpp"
#include "sync/harness.hpp"
#include "sync_server.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"

namespace velmora::syncserver {
namespace {

using velmora::testing::PgCluster;

const std::string kVault = std::string(32, 'a');
const std::string kItem = std::string(31, '0') + "1";

struct Token {
  std::string bearer, hash;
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

std::string itemBody(std::uint64_t rev, std::string_view plain, bool oneshot = false) {
  std::string b = R"({"rev":)" + std::to_string(rev) + R"(,"ct":")" +
                  util::Base64::standard().encode(util::asBytes(plain)) + R"(")";
  if (oneshot) b += R"(,"oneshot":true)";
  return b + "}";
}

// One request to a server at `port`: the status, or -1 when no answer came.
struct Answer {
  int status = -1;
  std::string body;
};
Answer send(int port, const std::string& method, const std::string& path,
            const std::string& body = {}, const std::string& bearer = {}) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60, 0);
  httplib::Headers h;
  if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
  httplib::Result r{nullptr, httplib::Error::Unknown};
  if (method == "GET") r = c.Get(path, h);
  if (method == "DELETE") r = c.Delete(path, h);
  if (method == "PUT") r = c.Put(path, h, body, "application/json");
  if (method == "POST") r = c.Post(path, h, body, "application/json");
  if (!r) return {};
  return {r->status, r->body};
}
std::string v(const std::string& tail) {
  return "/v1/vaults/" + kVault + tail;
}

int waitExit(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

// A fresh database in the program's cluster, dropped at the end.
class PgDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = PgCluster::shared();
    ASSERT_TRUE(c) << c.error();
    cluster_ = *c;
    auto db = cluster_->createDatabase();
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
  }
  void TearDown() override {
    if (cluster_ && !db_.empty()) {
      EXPECT_TRUE(cluster_->dropDatabase(db_));
    }
  }
  PgCluster* cluster_ = nullptr;
  std::string db_;
};

// --- In-process ----------------------------------------------------------------------------------

using PgStoreTest = PgDatabase;

TEST_F(PgStoreTest, ServersStartingAtOnceMakeOneSchemaAndANewerOneIsRefused) {
  // Eight stores open the empty database at the same moment; the advisory lock lets one create
  // the tables and the others find them.
  constexpr int kOpeners = 8;
  std::latch go(kOpeners);
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> openers;
  for (int i = 0; i < kOpeners; ++i)
    openers.emplace_back([&] {
      go.arrive_and_wait();
      auto s = PgStore::open(cluster_->dsn(db_), PgOptions{1});
      std::lock_guard lk(mu);
      if (!s) failures.push_back(s.error().text());
    });
  for (auto& t : openers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  ASSERT_TRUE(cluster_->exec(db_, "UPDATE schema_version SET version = 2"));
  auto s = PgStore::open(cluster_->dsn(db_));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "sync server: the database has schema version 2, newer than this server's 1");
}

TEST_F(PgStoreTest, ConnectionStringsWithAPasswordAreRefused) {
  struct Case {
    std::string conninfo;
    bool usable;
  } cases[] = {
      {"postgresql://sync@db.example/velmora", true},
      {"postgres://sync@127.0.0.1:5433/velmora?sslmode=require", true},
      {"host=/run/postgresql dbname=velmora", true},
      {"service=velmora", true},
      {"postgresql://sync:hunter2-secret@db.example/velmora", false},
      {"postgresql://sync@db.example/velmora?password=hunter2-secret", false},
      {"host=db dbname=velmora password=hunter2-secret", false},
      {"host='unterminated", false},
      {"nokey", false},
  };
  for (const auto& c : cases) {
    const auto problem = PgStore::conninfoProblem(c.conninfo);
    EXPECT_EQ(!problem.has_value(), c.usable) << c.conninfo;
    if (problem) {
      EXPECT_EQ(problem->find("hunter2"), std::string::npos) << *problem;
    }
  }
  auto s = PgStore::open("host=/nonexistent dbname=x password=hunter2-secret");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text().find("hunter2"), std::string::npos);
  EXPECT_TRUE(PgStore::isUri("postgres://h/d"));
  EXPECT_TRUE(PgStore::isUri("postgresql://h/d"));
  EXPECT_FALSE(PgStore::isUri("/var/lib/velmora/postgres.db"));
}

TEST_F(PgStoreTest, ALostConnectionAnswers503AndIsMadeAnew) {
  // One connection, so the request after the loss meets the dead one.
  auto store = PgStore::open(cluster_->dsn(db_), PgOptions{1});
  ASSERT_TRUE(store) << store.error().text();
  Server server(**store, {});
  auto port = server.start("127.0.0.1", 0);
  ASSERT_TRUE(port);
  const Token root = token('1');
  ASSERT_EQ(send(*port, "POST", v("/register"), R"({"token_hash":")" + root.hash + "\"}").status,
            201);
  const std::string killSessions =
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db_ +
      "' AND pid <> pg_backend_pid()";

  ASSERT_TRUE(cluster_->exec("postgres", killSessions));
  EXPECT_EQ(send(*port, "GET", v("/manifest"), {}, root.bearer).status, 503);
  EXPECT_EQ(send(*port, "GET", v("/manifest"), {}, root.bearer).status, 200);
  // The health check does not report a loss that a new connection mends.
  ASSERT_TRUE(cluster_->exec("postgres", killSessions));
  auto h = send(*port, "GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, R"({"status":"ok"})");
  EXPECT_EQ(send(*port, "PUT", v("/items/" + kItem), itemBody(1, "x"), root.bearer).status, 200);

  // A database that is gone: not ok, and the routes answer 503 (nothing is taken for stored).
  ASSERT_TRUE(cluster_->dropDatabase(db_));
  h = send(*port, "GET", "/healthz");
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, R"({"status":"unavailable"})");
  EXPECT_EQ(send(*port, "PUT", v("/items/" + kItem), itemBody(2, "x"), root.bearer).status, 503);
  EXPECT_EQ(send(*port, "GET", v("/manifest"), {}, root.bearer).status, 503);
  db_.clear();
}

TEST(PgBinary, ADatabaseChoiceThatCannotWorkIsRefusedAtStart) {
  const std::vector<std::string> bad[] = {
      {"--db", "postgresql://sync:hunter2@127.0.0.1:1/velmora"},
      {"--db-dsn", "host=127.0.0.1 port=1 dbname=velmora password=hunter2"},
      {"--db-dsn", "host='unterminated"},
      {"--db", "/tmp/never-created.db", "--db-dsn", "host=127.0.0.1 dbname=velmora"},
      {"--db-dsn", "host=127.0.0.1 dbname=velmora", "--db-pool", "0"},
  };
  for (const auto& flags : bad) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_EQ(waitExit(spawnServer(args).pid), 2) << flags[1];
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/never-created.db"));
  // A database that cannot be reached: the server does not start.
  EXPECT_EQ(waitExit(spawnServer({"--listen", "127.0.0.1:0", "--db-dsn",
                                  "host=/nonexistent-socket-dir dbname=velmora"})
                         .pid),
            1);
}

// --- Two server processes ------------------------------------------------------------------------

// Two sync-server programs on one database, started at the same moment on an empty one: one by
// a URI over TCP, the other by a key/value string over the Unix socket.
class PgProcesses : public PgDatabase {
 protected:
  void SetUp() override {
    PgDatabase::SetUp();
    if (HasFatalFailure()) return;
    startBoth({});
  }
  void startBoth(const std::vector<std::string>& extra) {
    std::vector<std::string> a{"--db",        cluster_->uri(db_), "--listen",
                               "127.0.0.1:0", "--db-pool",        "4"};
    std::vector<std::string> b{"--db-dsn", cluster_->dsn(db_), "--listen", "127.0.0.1:0"};
    a.insert(a.end(), extra.begin(), extra.end());
    b.insert(b.end(), extra.begin(), extra.end());
    std::thread other([&] { procs_[1] = spawnServer(b); });
    procs_[0] = spawnServer(a);
    other.join();
    ASSERT_GT(procs_[0].port, 0);
    ASSERT_GT(procs_[1].port, 0);
  }
  void stopBoth() {
    for (auto& p : procs_) {
      if (p.pid <= 0) continue;
      ::kill(p.pid, SIGTERM);
      waitExit(p.pid);
      p.pid = -1;
    }
  }
  void TearDown() override {
    stopBoth();
    PgDatabase::TearDown();
  }
  int port(int i) const { return procs_[i % 2].port; }
  void registerRoot(const Token& t) {
    ASSERT_EQ(send(port(0), "POST", v("/register"), R"({"token_hash":")" + t.hash + "\"}").status,
              201);
  }
  Child procs_[2];
};

TEST_F(PgProcesses, TwoDevicesSyncThroughDifferentProcessesToTheSameRecords) {
  using namespace velmora::sync;
  using namespace velmora::sync::testing;
  const VaultOrigin origin = VaultOrigin::make();
  auto [tok, hash] = origin.token();
  const std::string baseA = "http://127.0.0.1:" + std::to_string(port(0));
  const std::string baseB = "http://127.0.0.1:" + std::to_string(port(1));
  auto reg = registerWithTokenHash(baseA, origin.idHex, hash, "root");
  ASSERT_TRUE(reg);
  ASSERT_EQ(*reg, 201);
  const SyncConfig viaA(baseA, origin.idHex, tok), viaB(baseB, origin.idHex, tok);

  Device a{origin.device(), {}, {}}, b{origin.device(), {}, {}};
  const core::ID kept = addNote(*a.vault, "kept");
  const core::ID edited = addNote(*a.vault, "to edit");
  const core::ID removed = addNote(*a.vault, "to remove");
  ASSERT_TRUE(a.sync(viaA));
  ASSERT_TRUE(b.sync(viaB));
  EXPECT_EQ(titleOf(*b.vault, kept), "kept");
  editNote(*b.vault, edited, "edited on b");
  addNote(*b.vault, "made on b");
  ASSERT_TRUE(b.sync(viaB));
  a.remove(removed);
  ASSERT_TRUE(a.sync(viaA));
  ASSERT_TRUE(b.sync(viaB));
  ASSERT_TRUE(a.sync(viaA));

  const auto records = [](core::Vault& vault) {
    std::vector<std::tuple<std::string, std::uint64_t, std::string>> out;
    for (const auto& m : vault.ListItems()) {
      auto e = vault.GetEncryptedItem(m.ID);
      out.emplace_back(util::hexEncode(m.ID), e ? e->Rev : 0, titleOf(vault, m.ID));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto onA = records(*a.vault);
  EXPECT_EQ(onA, records(*b.vault));
  EXPECT_EQ(onA.size(), 3u);
  EXPECT_EQ(titleOf(*a.vault, edited), "edited on b");
  EXPECT_EQ(titleOf(*b.vault, removed), "<none>");
}

TEST_F(PgProcesses, AOneShotRecordIsServedOnceAcrossBoth) {
  const Token root = token('1');
  registerRoot(root);
  constexpr int kReaders = 16;
  for (int round = 0; round < 5; ++round) {
    const std::string path = v("/items/" + std::string(31, '0') + std::to_string(round));
    ASSERT_EQ(send(port(round), "PUT", path, itemBody(1, "once", true), root.bearer).status, 200);
    std::latch go(kReaders);
    std::atomic<int> served{0}, gone{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&, i] {
        go.arrive_and_wait();
        const int st = send(port(i), "GET", path, {}, root.bearer).status;
        (st == 200 ? served : gone) += st == 200 || st == 404 ? 1 : 0;
      });
    for (auto& t : readers) t.join();
    EXPECT_EQ(served, 1) << "round " << round;
    EXPECT_EQ(gone, kReaders - 1) << "round " << round;
  }
}

TEST_F(PgProcesses, ConcurrentPutsOfOneIdLeaveTheHighestRevision) {
  const Token root = token('1');
  registerRoot(root);
  constexpr int kWriters = 16;
  for (int round = 0; round < 3; ++round) {
    const std::string path = v("/items/" + std::string(31, '0') + std::to_string(round));
    std::latch go(kWriters);
    std::atomic<int> stored{0}, refused{0}, other{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] {
        // Revisions 16 down to 1, so the highest often arrives early and the rest must be refused.
        const std::uint64_t rev = static_cast<std::uint64_t>(kWriters - i);
        go.arrive_and_wait();
        const int st =
            send(port(i), "PUT", path, itemBody(rev, "r" + std::to_string(rev)), root.bearer)
                .status;
        (st == 200 ? stored : st == 409 ? refused : other) += 1;
      });
    for (auto& t : writers) t.join();
    EXPECT_EQ(other, 0);
    EXPECT_GE(stored, 1);
    EXPECT_EQ(stored + refused, kWriters);
    for (int p = 0; p < 2; ++p) {
      auto g = send(port(p), "GET", path, {}, root.bearer);
      ASSERT_EQ(g.status, 200);
      auto j = util::jsonParse(g.body);
      EXPECT_EQ((*j)["rev"], kWriters);
      EXPECT_EQ((*j)["ct"], util::Base64::standard().encode(util::asBytes("r16")));
    }
  }
}

TEST_F(PgProcesses, TheByteQuotaHoldsAcrossBoth) {
  stopBoth();
  // Room for exactly five records of 40 stored bytes each.
  startBoth({"--vault-quota", "200"});
  const Token root = token('1');
  registerRoot(root);
  constexpr int kWriters = 16;
  std::latch go(kWriters);
  std::atomic<int> stored{0}, full{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&, i] {
      char id[33];
      std::snprintf(id, sizeof id, "%032x", i);
      go.arrive_and_wait();
      const int st = send(port(i), "PUT", v(std::string("/items/") + id),
                          itemBody(1, std::string(30, 'x')), root.bearer)
                         .status;
      if (st == 200) ++stored;
      if (st == 507) ++full;
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(stored, 5);
  EXPECT_EQ(full, kWriters - 5);
  auto m = util::jsonParse(send(port(1), "GET", v("/manifest"), {}, root.bearer).body);
  EXPECT_EQ((*m)["items"].size(), 5u);
}

TEST_F(PgProcesses, ATokenRevokedThroughOneIsRefusedByTheOtherAtOnce) {
  const Token root = token('1'), dev = token('2');
  registerRoot(root);
  ASSERT_EQ(send(port(0), "PUT", v("/token"), R"({"label":"dev","token_hash":")" + dev.hash + "\"}",
                 root.bearer)
                .status,
            200);
  EXPECT_EQ(send(port(1), "GET", v("/manifest"), {}, dev.bearer).status, 200);
  ASSERT_EQ(send(port(0), "DELETE", v("/token/dev"), {}, root.bearer).status, 200);
  EXPECT_EQ(send(port(1), "GET", v("/manifest"), {}, dev.bearer).status, 401);
  EXPECT_EQ(send(port(1), "PUT", v("/items/" + kItem), itemBody(1, "x"), dev.bearer).status, 401);
  EXPECT_EQ(send(port(1), "GET", v("/manifest"), {}, root.bearer).status, 200);
}

// Waits until `ready()` holds, up to two minutes (a busy machine under the sanitizers).
template <class Ready>
bool waitFor(Ready&& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(PgProcesses, KillingOneUnderLoadLosesNoAnsweredChange) {
  const Token root = token('1');
  registerRoot(root);
  // Eight writers, four on each process, put new records; every 200 is remembered.
  constexpr int kWriters = 8, kMaxPuts = 4000;
  std::atomic<bool> done{false}, killed{false};
  std::atomic<int> afterKill{0}, survivorFailures{0};
  std::mutex mu;
  std::vector<std::string> answered;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      httplib::Client cl("127.0.0.1", port(w));
      cl.set_read_timeout(60, 0);
      const httplib::Headers h{{"Authorization", "Bearer " + root.bearer}};
      for (int i = 0; !done && i < kMaxPuts; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%08x%024x", w, i);
        auto r = cl.Put(v(std::string("/items/") + id), h, itemBody(1, "load"), "application/json");
        if (!r || r->status != 200) {
          if (w % 2 == 1) ++survivorFailures;
          break;
        }
        std::lock_guard lk(mu);
        answered.emplace_back(id);
        if (killed && w % 2 == 1) ++afterKill;
      }
    });
  const auto count = [&] {
    std::lock_guard lk(mu);
    return answered.size();
  };
  ASSERT_TRUE(waitFor([&] { return count() >= 60; }));
  ::kill(procs_[0].pid, SIGKILL);
  killed = true;
  EXPECT_EQ(waitExit(procs_[0].pid), -SIGKILL);
  procs_[0].pid = -1;
  // The other process keeps serving.
  EXPECT_TRUE(waitFor([&] { return afterKill >= 40; }));
  done = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(survivorFailures, 0);

  auto m = send(port(1), "GET", v("/manifest"), {}, root.bearer);
  ASSERT_EQ(m.status, 200);
  const auto manifest = util::jsonParse(m.body);
  ASSERT_TRUE(manifest);
  std::set<std::string> ids;
  for (const auto& r : (*manifest)["items"]) ids.insert(r["id"].get<std::string>());
  for (const auto& id : answered) EXPECT_TRUE(ids.contains(id)) << id;
}

}  // namespace
}  // namespace velmora::syncserver
