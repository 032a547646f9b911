/*
 * Runs the gateway hub against real files, sockets and a local feed server, and checks what it
 * leaves behind: the server, profile files, threat base, providers and browser pairing. The
 * fixture owns a temporary folder, an unlocked vault and one hub, and collects the status
 * callbacks. Most outcomes are read from the audit trail through kinds(), which shows both that an
 * action was recorded and that a refused or repeated one was not. Several tests depend on order,
 * since the engine exists only while the gateway runs and the token only after a first start.
 */
#include "desktop/gateway/gateway_hub.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/vault.hpp"
#include "desktop/app_fixture.hpp"
#include "desktop/vault/keystore.hpp"
#include "feed_server.hpp"
#include "util/json.hpp"

namespace velmora::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Moves the vault out of the creation result into shared ownership, because the fixture and the
// hubs a test builds use the same vault. That lets a test lock it behind a hub's back.
std::shared_ptr<core::Vault> unlockedVault() {
  auto made = core::CreateVaultUnifiedWithParams(util::asBytes(std::string_view("hub-pw")),
                                                 core::ArgonParams{8, 1, 1, 16});
  EXPECT_TRUE(made.has_value());
  return std::shared_ptr<core::Vault>(std::move(made->vault));
}

// Directory iteration has no fixed order, so the names pass through a set to come out sorted. A
// folder that cannot be read gives an empty list, because the error goes to ec instead of being
// thrown.
std::vector<std::string> listDir(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

// A threat base from our feed server: one good source and, when asked, one that fails.
ThreatBuildFn feedBuild(const velmora::testing::FeedServer& srv, bool withBroken) {
  // The server is captured by reference, so the returned function must not run after the
  // FeedServer is gone. withBroken is copied.
  return [&srv, withBroken](const util::Context& ctx) {
    http::ClientConfig c = threatfeed::DefaultClientConfig();
    c.caFile = srv.caFile();
    const util::IpAddr loopback = *util::IpAddr::parse("127.0.0.1");
    // The feed server listens on loopback, which the public-address rule would refuse. This one
    // address is let through and the rule still applies to the others.
    c.filter = threatfeed::addressFilter([loopback](const util::IpAddr& ip) {
      return threatfeed::isPublicAddr(ip) || ip == loopback;
    });
    threatfeed::Fetcher f;
    f.Client = std::make_shared<http::Client>(c);
    const auto source = [&](std::string id, std::string path) {
      threatfeed::Source s;
      s.ID = std::move(id);
      s.URL = srv.base() + path;
      s.Use = threatfeed::UseProduct;
      s.License = "MIT";
      s.LiveVerified = true;
      s.MaxBytes = 1 << 20;
      s.MinEntries = 1;
      return s;
    };
    std::vector<threatfeed::Source> sources{source("hosts", "/hosts/7")};
    // This source answers with HTTP 500, so a build must go on without it and name it in the
    // skipped list.
    if (withBroken) sources.push_back(source("broken", "/status/500"));
    return threatfeed::Build(ctx, sources, &f, true);
  };
}

class GatewayHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-hub-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    setErrorLogScanner(std::make_shared<QuietScanner>());
    setErrorLogPath((root / "errors.log").string());
    vault = unlockedVault();
  }
  // The hub goes first because its status callback captures the fixture and its files lie under
  // root. The log path is cleared before the folder that holds the log is removed.
  void TearDown() override {
    hub.reset();
    setErrorLogPath("");
    setErrorLogScanner(nullptr);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Port 0 lets the system choose a free port, so tests do not collide. The native roots lie
  // inside the temporary folder, which keeps pairing away from the real home of whoever runs the
  // tests.
  GatewayHubOptions options(std::string addr = "127.0.0.1:0") {
    GatewayHubOptions o;
    o.addr = std::move(addr);
    o.logger = [](server::Level, std::string_view, const server::LogAttrs&) {};
    o.nativeRoots = {(root / "home").string(), (root / "home" / ".config").string()};
    o.hostExec = "/opt/velmora/velmora-nm";
    return o;
  }
  GatewayHub& make(GatewayHubOptions o) {
    hub = std::make_unique<GatewayHub>(vault, (root / "vault").string(), std::move(o));
    // The lock is needed because Start may be called from several threads at once, and the
    // callback then runs on any of them.
    hub->OnStatus([this](const GatewayHubStatus& s) {
      std::lock_guard lk(mu);
      statuses.push_back(s);
    });
    return *hub;
  }
  GatewayHub& make() { return make(options()); }

  // Audit returns the newest entry first. Walking it backwards gives the order in which things
  // happened, as "kind/detail" strings such as "stop/user".
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    auto all = hub->Audit(0);
    for (auto it = all.rbegin(); it != all.rend(); ++it) out.push_back(it->Kind + "/" + it->Detail);
    return out;
  }
  std::size_t statusCount() {
    std::lock_guard lk(mu);
    return statuses.size();
  }

  fs::path root;
  std::shared_ptr<core::Vault> vault;
  std::unique_ptr<GatewayHub> hub;
  std::mutex mu;
  std::vector<GatewayHubStatus> statuses;
};

TEST_F(GatewayHubTest, SeedsOnlyAFolderWithoutProfiles) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // files; a trailing "/" makes a folder
    std::vector<std::string> after;
  };
  const std::vector<std::string> four = {"default.json", "developer.json", "legal.json",
                                         "medical.json"};
  const Case cases[] = {
      {"missing folder", {}, four},
      {"only notes.txt",
       {"notes.txt"},
       {"default.json", "developer.json", "legal.json", "medical.json", "notes.txt"}},
      {"a folder named like a profile",
       {"old.json/"},
       {"default.json", "developer.json", "legal.json", "medical.json", "old.json"}},
      {"only x.json", {"x.json"}, {"x.json"}},
  };
  // What stops the seeding is a regular .json file. Other files do not count, and neither does a
  // folder whose name ends in .json.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / c.name / "policy";
    if (!c.before.empty()) fs::create_directories(dir);
    for (const auto& f : c.before) {
      // "old.json/" has nine characters, so the first eight are kept and a folder named old.json
      // is made.
      if (f.ends_with("/"))
        fs::create_directories(dir / f.substr(0, f.size() - 1));
      else
        writeFile(dir / f, "{\"name\":\"x\"}");
    }
    ASSERT_TRUE(seedPolicyDir(dir.string()).has_value());
    EXPECT_EQ(listDir(dir), c.after);
    // The user's own profile must survive byte for byte, not just stay in the listing.
    if (c.before.size() == 1 && c.before[0] == "x.json") {
      EXPECT_EQ(readFile(dir / "x.json"), "{\"name\":\"x\"}");
    }
  }
  // An empty folder that exists is seeded too, and the files are private.
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  ASSERT_TRUE(seedPolicyDir(empty.string()).has_value());
  EXPECT_EQ(listDir(empty), four);
  EXPECT_EQ(modeOf(empty / "legal.json"), 0600u);
}

TEST_F(GatewayHubTest, SeededProfilesLoadAndCarryTheBuiltInRules) {
  const fs::path dir = root / "policy";
  ASSERT_TRUE(seedPolicyDir(dir.string()).has_value());
  auto j = util::jsonParse(readFile(dir / "default.json"));
  ASSERT_TRUE(j.has_value());
  std::vector<std::string> keys;
  for (const auto& [k, v] : j->items()) keys.push_back(k);
  // The keys are not in alphabetical order, so this also checks that the parser keeps the order of
  // the file.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "rules", "custom_rules", "routes"}));
  EXPECT_EQ((*j)["rules"][6].dump(), R"({"type":"db_url","contains":"prod","action":"block"})");
  // A rule without a "contains" condition leaves the key out and does not store an empty string.
  EXPECT_FALSE((*j)["rules"][0].contains("contains"));
  EXPECT_EQ((*j)["custom_rules"][1]["pattern"], R"(\bINV-\d{4}-\d{4,}\b)");
  EXPECT_EQ(
      (*j)["routes"].dump(),
      R"({"default":"openai","contains_pii":"anthropic_no_train","critical":"local_ollama"})");

  auto eng = policy::New(dir.string());
  ASSERT_TRUE(eng.has_value()) << eng.error().text();
  EXPECT_EQ((*eng)->Profiles(),
            (std::vector<std::string>{"default", "developer", "legal", "medical"}));
  EXPECT_EQ((*eng)->Active(), "default");
  // Bad files are reported here and not through New's result, so this is checked as well as the
  // list of names.
  EXPECT_TRUE((*eng)->LastLoading().Errors.empty());
}

TEST_F(GatewayHubTest, StartServesAndASecondStartRecordsNothing) {
  auto& h = make();
  // There is no engine before the first start, so asking for profiles is an error and not an empty
  // list.
  EXPECT_FALSE(h.Profiles().has_value());
  ASSERT_TRUE(h.Start(util::Context::background()).has_value());
  ASSERT_TRUE(h.Start(util::Context::background()).has_value());
  const auto st = h.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_TRUE(st.URL.starts_with("127.0.0.1:"));
  // While running, the status shows the port that was really bound and not the 0 that was asked
  // for.
  EXPECT_NE(st.URL, "127.0.0.1:0");
  EXPECT_EQ(st.ActiveProfile, "default");
  EXPECT_EQ(kinds(), std::vector<std::string>{"start/" + st.URL});
  EXPECT_EQ(h.Profiles().value_or(std::vector<std::string>{}).size(), 4u);

  // The token the server minted answers on the bound port.
  auto token = h.Token();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 64u);
  httplib::Client c("127.0.0.1", std::stoi(st.URL.substr(10)));
  c.set_default_headers({{"Authorization", "Bearer " + *token}});
  auto r = c.Get("/v1/models");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  h.Stop();
  EXPECT_FALSE(h.Running());
  EXPECT_EQ(kinds(), (std::vector<std::string>{"start/" + st.URL, "stop/user"}));
  // The result is empty because no connection could be made; an HTTP error would still give a
  // response.
  EXPECT_FALSE(c.Get("/v1/models"));
  // Stopping while stopped records and emits nothing.
  const auto emitted = statusCount();
  h.Stop();
  EXPECT_EQ(kinds().size(), 2u);
  EXPECT_EQ(statusCount(), emitted);
  EXPECT_FALSE(h.Profiles().has_value());
  EXPECT_EQ(h.ActiveProfile(), "");
  // Once stopped, the URL falls back to the configured address, since the port it had is no longer
  // bound.
  EXPECT_EQ(h.Status().URL, "127.0.0.1:0");
}

TEST_F(GatewayHubTest, OverlappingStartsLeaveOneServerAndBothSucceed) {
  auto& h = make();
  std::atomic<int> ok{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      if (h.Start(util::Context::background())) ++ok;
    });
  // Destroying a jthread joins it, so after this line both starts have finished and ok can be
  // judged.
  ts.clear();
  EXPECT_EQ(ok.load(), 2);
  ASSERT_EQ(kinds().size(), 1u);
  EXPECT_TRUE(kinds()[0].starts_with("start/"));
}

TEST_F(GatewayHubTest, ALockedVaultDoesNotStart) {
  auto& h = make();
  vault->Lock();
  auto r = h.Start(util::Context::background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "vault is locked");
  EXPECT_TRUE(kinds().empty());
  // The lock is checked before anything touches the disk, so a refused start does not even create
  // the gateway folder.
  EXPECT_FALSE(fs::exists(root / "vault" / "gateway"));
}

TEST_F(GatewayHubTest, ATakenPortFailsTheStartAndRecordsNothing) {
  // Occupies a port for the hub to run into. sin_port is still 0 at the bind, so the system picks
  // a port and getsockname writes it back into a. The socket stays open until Start has returned,
  // or the port would be free again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto& h = make(options(addr));
  auto r = h.Start(util::Context::background());
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("gateway: server.New: gateway: listen tcp " + addr))
      << r.error().text();
  EXPECT_FALSE(h.Running());
  EXPECT_TRUE(kinds().empty());
  // A failed start does not call the status callback either, as the state never changed.
  EXPECT_EQ(statusCount(), 0u);
}

TEST_F(GatewayHubTest, AuditRingKeepsTheNewest) {
  AuditRing ring;
  // One entry more than the ring holds: 501 goes in, "1" falls out, and the 500 left run from
  // "501" down to "2".
  for (int i = 1; i <= 501; ++i) ring.Add({util::Time::fromUnix(i), "k", std::to_string(i)});
  EXPECT_EQ(ring.Len(), 500u);
  const auto all = ring.Recent(0);
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.front().Detail, "501");
  EXPECT_EQ(all.back().Detail, "2");
  for (std::size_t i = 1; i < all.size(); ++i) ASSERT_LT(all[i].At, all[i - 1].At);
  const auto three = ring.Recent(3);
  ASSERT_EQ(three.size(), 3u);
  // The newest three are 501, 500 and 499, so index 2 is the oldest of them.
  EXPECT_EQ(three[2].Detail, "499");
  // Zero, a negative number and a number above the size all mean the whole ring.
  EXPECT_EQ(ring.Recent(-1).size(), 500u);
  EXPECT_EQ(ring.Recent(9999).size(), 500u);

  AuditRing few;
  // A ring that is not yet full must also start from its newest entry and must not return unused
  // slots.
  few.Add({{}, "a", "1"});
  few.Add({{}, "b", "2"});
  EXPECT_EQ(few.Recent(0).front().Kind, "b");
  EXPECT_TRUE(AuditRing().Recent(0).empty());
  // With no room at all, Add has to drop the entry without indexing into empty storage.
  AuditRing none(0);
  none.Add({{}, "a", "1"});
  EXPECT_EQ(none.Len(), 0u);
}

TEST_F(GatewayHubTest, ThreatUpdateInstallsWhileStoppedAndRestartsARunningGatewayOnce) {
  velmora::testing::FeedServer feeds;
  auto o = options();
  o.buildThreatBase = feedBuild(feeds, true);
  auto& h = make(std::move(o));
  EXPECT_FALSE(h.ThreatBaseStatus().Present);

  auto first = h.UpdateThreatBase(util::Context::background());
  ASSERT_FALSE(first.err) << first.err->text();
  EXPECT_TRUE(first.status.Present);
  EXPECT_EQ(first.status.Domains, 7);
  EXPECT_TRUE(first.status.Fresh);
  // A source that fails does not fail the build: err stays empty and the source is listed by its
  // ID.
  EXPECT_EQ(first.status.Skipped, std::vector<std::string>{"broken"});
  EXPECT_FALSE(h.Running());
  // The failed source is counted as skipped and not among the sources, so two configured sources
  // give "1 sources, 1 skipped".
  EXPECT_EQ(kinds(), std::vector<std::string>{"threat_base/7 domains, 1 sources, 1 skipped"});
  EXPECT_TRUE(fs::exists(root / "vault" / "gateway" / "threatbase.bin"));

  ASSERT_TRUE(h.Start(util::Context::background()).has_value());
  auto second = h.UpdateThreatBase(util::Context::background());
  ASSERT_FALSE(second.err);
  EXPECT_TRUE(h.Running());
  auto k = kinds();
  // Five entries in all: the first update, the start, the second update, and then one stop and one
  // start for the restart. The base is recorded before the gateway goes down, and a second restart
  // would add two more entries.
  ASSERT_EQ(k.size(), 5u);
  EXPECT_TRUE(k[1].starts_with("start/"));
  EXPECT_EQ(k[2], "threat_base/7 domains, 1 sources, 1 skipped");
  EXPECT_EQ(k[3], "stop/user");
  EXPECT_TRUE(k[4].starts_with("start/"));

  // A new hub on the same folder loads the saved base; a reload has no skipped list.
  h.Stop();
  GatewayHub again(vault, (root / "vault").string(), options());
  const auto loaded = again.ThreatBaseStatus();
  EXPECT_TRUE(loaded.Present);
  EXPECT_EQ(loaded.Domains, 7);
  EXPECT_TRUE(loaded.Skipped.empty());
}

TEST_F(GatewayHubTest, AnOldThreatBaseIsStillUsedAndReportedAsStale) {
  velmora::testing::FeedServer feeds;
  auto o = options();
  o.buildThreatBase = feedBuild(feeds, false);
  auto& h = make(std::move(o));
  auto built = h.UpdateThreatBase(util::Context::background());
  ASSERT_FALSE(built.err);
  // The ages below are counted from the build time stored in the base, so the test does not depend
  // on the current date.
  const util::Time at = built.status.BuiltAt;

  struct Case {
    util::Duration later;
    std::int64_t ageDays;
    bool fresh;
  };
  // Age is given in whole days, rounded down: 30 days less one minute reads as 29 and is fresh,
  // while 31 days is stale.
  for (const Case c : {Case{std::chrono::hours(24 * 30) - std::chrono::minutes(1), 29, true},
                       Case{std::chrono::hours(24 * 31), 31, false}}) {
    SCOPED_TRACE(c.ageDays);
    // Both rounds share one log, so it is removed first. Otherwise a line from an earlier hub
    // could satisfy or break the check at the end of the round.
    fs::remove(root / "errors.log");
    // The hub gets just a pointer to the clock, so the clock is declared first and is destroyed
    // after it.
    util::FakeClock clock(at.add(c.later));
    auto later = options();
    later.clock = &clock;
    GatewayHub reloaded(vault, (root / "vault").string(), later);
    // Staleness changes the report but not the use: the base stays present with its 7 domains, and
    // the log carries the warning only in the stale round.
    const auto st = reloaded.ThreatBaseStatus();
    EXPECT_TRUE(st.Present);
    EXPECT_EQ(st.AgeDays, c.ageDays);
    EXPECT_EQ(st.Fresh, c.fresh);
    EXPECT_EQ(st.Domains, 7);
    EXPECT_EQ(readFile(root / "errors.log")
                  .contains("threat base is out of date; known-bad hosts are still refused"),
              !c.fresh);
  }
}

TEST_F(GatewayHubTest, AFailedThreatBuildKeepsTheOldBase) {
  auto o = options();
  o.buildThreatBase =
      [](const util::Context&) -> std::expected<threatfeed::BuildReport, util::Error> {
    return std::unexpected(util::Error("no source answered"));
  };
  auto& h = make(std::move(o));
  auto r = h.UpdateThreatBase(util::Context::background());
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->text(), "threat base: no source answered");
  // No base was there before, so the status still says none is present. The failure comes back in
  // err beside the status and leaves no audit entry.
  EXPECT_FALSE(r.status.Present);
  EXPECT_TRUE(kinds().empty());
}

TEST_F(GatewayHubTest, ProfileNamesAreCheckedAndWritesReplaceByRename) {
  auto& h = make();
  // The hub has not been started, and it is the start that would otherwise fill the folder, so the
  // profiles are seeded by hand.
  ASSERT_TRUE(seedPolicyDir(h.policyDir()).has_value());
  struct Bad {
    const char* what;
    // The calls have different result types, so each row wraps its own and returns the error, or
    // nullopt if the call wrongly succeeded.
    std::function<std::optional<util::Error>()> call;
    std::string want;
  };
  policy::Profile y;
  y.Name = "y";
  const Bad bad[] = {
      {"read with a slash",
       [&] {
         auto r = h.ReadProfile("a/b");
         return r ? std::nullopt : std::optional(r.error());
       },
       R"(gateway: invalid profile name "a/b")"},
      {"read with a backslash",
       [&] {
         auto r = h.ReadProfile("a\\b");
         return r ? std::nullopt : std::optional(r.error());
       },
       R"(gateway: invalid profile name "a\\b")"},
      {"write under an empty name",
       [&] {
         auto r = h.WriteProfile("", {});
         return r ? std::nullopt : std::optional(r.error());
       },
       R"(gateway: invalid profile name "")"},
      {"write with another name",
       [&] {
         auto r = h.WriteProfile("x", y);
         return r ? std::nullopt : std::optional(r.error());
       },
       R"(gateway: profile name "y" does not match the file name "x")"},
      {"write an invalid rule",
       [&] {
         policy::Profile p;
         p.Rules = {{"email", "", "explode"}};
         auto r = h.WriteProfile("z", p);
         return r ? std::nullopt : std::optional(r.error());
       },
       ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    auto err = b.call();
    ASSERT_TRUE(err.has_value());
    // An empty want marks the row whose full text comes from the policy check. For that row just
    // the hub's own prefix is compared.
    if (!b.want.empty())
      EXPECT_EQ(err->text(), b.want);
    else
      EXPECT_TRUE(err->text().starts_with(R"(gateway: profile "z": )")) << err->text();
  }
  // The rule is checked before the write, so a refused profile leaves no file behind.
  EXPECT_FALSE(fs::exists(fs::path(h.policyDir()) / "z.json"));

  // The name is accepted with or without the .json ending.
  auto byFile = h.ReadProfile("default.json");
  ASSERT_TRUE(byFile.has_value());
  EXPECT_EQ(byFile->Name, "default");
  auto missing = h.ReadProfile("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with(R"(gateway: profile "nope": )"));

  policy::Profile mine = *byFile;
  // An empty Name is filled in from the file name, so it reads back as "mine". A different,
  // non-empty name is refused, as the table above shows.
  mine.Name = "";
  mine.Rules.push_back({"email", "", "mask"});
  ASSERT_TRUE(h.WriteProfile("mine", mine).has_value());
  auto back = h.ReadProfile("mine");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, "mine");
  EXPECT_EQ(back->Rules.back().Action, "mask");
  EXPECT_EQ(modeOf(fs::path(h.policyDir()) / "mine.json"), 0600u);
  // The temporary file must be gone after the rename, or it would stay behind in the policy
  // folder.
  EXPECT_FALSE(fs::exists(fs::path(h.policyDir()) / ".mine.json.tmp"));
  // Reads and refused writes add nothing to the trail, so the one successful write is its only
  // entry.
  EXPECT_EQ(kinds(), std::vector<std::string>{"profile_set/mine"});

  // Activation needs the engine.
  auto stopped = h.SetActiveProfile("mine");
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().text(), "gateway: the daemon is not running");
  ASSERT_TRUE(h.Start(util::Context::background()).has_value());
  ASSERT_TRUE(h.SetActiveProfile("legal").has_value());
  EXPECT_EQ(h.Status().ActiveProfile, "legal");
}

TEST_F(GatewayHubTest, ProvidersPassTheEgressGuardBeforeTheyAreStored) {
  auto& h = make();
  const auto provider = [](std::string name, std::string url) {
    return core::GatewayProvider{std::move(name),
                                 "openai",
                                 std::move(url),
                                 "gpt-4o-mini",
                                 true,
                                 1,
                                 "",
                                 util::SecretBytes(util::toBytes(std::string_view("sk-1")))};
  };
  auto refused = h.SetProvider(provider("inside", "http://10.1.2.3/v1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(refused.error().text().empty());
  auto none = h.Providers();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(kinds().empty());

  ASSERT_TRUE(h.SetProvider(provider("openai", "https://api.openai.com/v1")).has_value());
  auto one = h.Providers();
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  const auto key = (*one)[0].APIKey.view();
  EXPECT_EQ(std::string(key.begin(), key.end()), "sk-1");
  EXPECT_EQ(h.Status().ProviderCount, 1);
  ASSERT_TRUE(h.DeleteProvider("openai").has_value());
  // Deleting a name that is already gone is an error and not a silent success, and it adds no
  // second delete entry.
  auto gone = h.DeleteProvider("openai");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "item not found");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"provider_set/openai", "provider_delete/openai"}));
}

TEST_F(GatewayHubTest, CallbacksRunWithoutTheHubLock) {
  auto& h = make();
  // A callback that reads the hub again would deadlock if the hub still held its lock.
  std::vector<std::int64_t> seen;
  h.OnStatus([&](const GatewayHubStatus&) { seen.push_back(h.Status().AuditCount); });
  h.OnAudit([&](const GatewayAuditEntry&) { (void)h.Running(); });
  ASSERT_TRUE(h.Start(util::Context::background()).has_value());
  h.Stop();
  // The counts 1 and 2 show that an action is already in the audit trail when its status callback
  // runs.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(GatewayHubTest, PairingWritesTheFilesAndInstallsTheManifest) {
  auto& h = make();
  const fs::path gw = root / "vault" / "gateway";
  // Before the first start the vault holds no token: the manifest is written, nothing else.
  auto early = h.Pair("firefox", "ext@velmora");
  ASSERT_FALSE(early.has_value());
  // Pairing writes the manifest, then needs the token for host.json, and installs the manifest
  // last. A missing token therefore stops it halfway, before any browser folder is touched and
  // before an audit entry is made.
  EXPECT_EQ(early.error().text(), "gateway: token for host.json: item not found");
  EXPECT_TRUE(fs::exists(gw / "manifest-firefox.json"));
  EXPECT_FALSE(fs::exists(gw / "host.json"));
  EXPECT_FALSE(fs::exists(root / "home" / ".mozilla"));
  EXPECT_TRUE(kinds().empty());

  ASSERT_TRUE(h.Start(util::Context::background()).has_value());
  // The start put a token into the vault and it stays there after the stop, which is all that
  // pairing was lacking.
  h.Stop();
  // Pairing works while stopped.
  ASSERT_TRUE(h.Pair("firefox", "ext@velmora").has_value());
  ASSERT_TRUE(h.Pair("chrome", "abc").has_value());
  // Pairing the same browser again replaces the manifest, so the earlier extension id must not
  // remain in it.
  ASSERT_TRUE(h.Pair("firefox", "other@velmora").has_value());
  const fs::path installed =
      root / "home" / ".mozilla" / "native-messaging-hosts" / "com.velmora.gateway.json";
  EXPECT_EQ(readFile(installed), readFile(gw / "manifest-firefox.json"));
  EXPECT_TRUE(readFile(installed).contains("other@velmora"));
  EXPECT_FALSE(readFile(installed).contains("ext@velmora"));
  const auto chrome = util::jsonParse(readFile(gw / "manifest-chrome.json"));
  ASSERT_TRUE(chrome.has_value());
  EXPECT_EQ((*chrome)["path"], "/opt/velmora/velmora-nm");
  EXPECT_FALSE(chrome->contains("allowed_extensions"));
  EXPECT_TRUE(fs::exists(root / "home" / ".config" / "chromium" / "NativeMessagingHosts" /
                         "com.velmora.gateway.json"));

  const std::string token = h.Token().value();
  const std::string host = readFile(gw / "host.json");
  // host.json just points to the token through token_ref. The token itself lies in the token
  // store, where it must equal the one in the vault.
  EXPECT_FALSE(host.contains(token));
  // The gateway is stopped here, so the URL carries the configured port 0 and not a bound one.
  EXPECT_EQ(*util::jsonParse(host),
            (util::Json{{"gateway_url", "http://127.0.0.1:0"},
                        {"token_ref", tokenStorePath((root / "vault").string(), "gateway")}}));
  EXPECT_EQ(tokenStoreGet((root / "vault").string(), "gateway").value(), token);
  for (const char* f : {"host.json", "manifest-chrome.json", "manifest-firefox.json"})
    EXPECT_EQ(modeOf(gw / f), 0600u) << f;
  EXPECT_EQ(modeOf(gw), 0700u);
  const auto k = kinds();
  // The start and stop entries come first and are left out. The pairing that failed early is
  // absent, so the last three are the successful ones.
  EXPECT_EQ(std::vector<std::string>(k.end() - 3, k.end()),
            (std::vector<std::string>{"pair/firefox", "pair/chrome", "pair/firefox"}));
  // Browser names are matched with case, so "Chrome" is unknown although "chrome" was paired
  // above.
  EXPECT_EQ(h.Pair("Chrome", "abc").error().text(), R"(gateway: unknown browser "Chrome")");
  EXPECT_EQ(h.Pair("chrome", "").error().text(), "gateway: empty extension id");
}

}  // namespace
}  // namespace velmora::desktop::testing
