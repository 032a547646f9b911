#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop/app_fixture.hpp"
#include "desktop/events.hpp"
#include "desktop/vault/keystore.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"

namespace velmora::desktop::testing {
namespace {

using util::Json;

struct Reply {
  int status = -1;
  Json body;
};

Reply post(const std::string& url, std::string_view token, const std::string& path,
           const Json& body) {
  const auto colon = url.rfind(':');
  httplib::Client c("127.0.0.1", std::stoi(url.substr(colon + 1)));
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(10, 0);
  c.set_default_headers({{"Authorization", "Bearer " + std::string(token)}});
  auto r =
      body.is_null() ? c.Get(path) : c.Post(path, *util::jsonMarshal(body), "application/json");
  // No answer at all leaves status at -1, which no HTTP reply has; a reply whose body is not JSON
  // keeps its status and gets a null body.
  if (!r) return {};
  return {r->status, util::jsonParse(r->body).value_or(Json())};
}

class GatewayMethodsTest : public AppTest {
 protected:
  // Port 0 lets the system pick a free port, which the tests then read through url(). HOME moves
  // to a folder under root once the base set-up has run, which keeps files written below it out of
  // the user's own home.
  void SetUp() override {
    ::setenv("VELMORA_GATEWAY_ADDR", "127.0.0.1:0", 1);
    if (const char* h = std::getenv("HOME")) savedHome = h;
    AppTest::SetUp();
    ::setenv("HOME", (root / "home").c_str(), 1);
    setErrorLogScanner(std::make_shared<QuietScanner>());
    setEmitEventFn([this](std::string_view name, const Json& payload) {
      if (!name.starts_with("gateway:")) return;
      // The front end's emitter may call back into the App while it is told.
      if (name == "gateway:status" && app) (void)app->GatewayStatus();
      // Taken after the call into the App, not before: an event sent from inside that call would
      // come back here on the same thread and block on a mutex it already holds.
      std::lock_guard lk(evMu);
      events.emplace_back(std::string(name), payload);
    });
  }
  void TearDown() override {
    // The emitter captures this fixture and reads app, so it goes first; events sent while the
    // base class takes the App down then no longer reach it.
    setEmitEventFn({});
    AppTest::TearDown();
    setErrorLogScanner(nullptr);
    ::unsetenv("VELMORA_GATEWAY_ADDR");
    ::setenv("HOME", savedHome.c_str(), 1);
  }
  int eventCount(std::string_view name) {
    std::lock_guard lk(evMu);
    int n = 0;
    for (const auto& [k, v] : events) n += k == name ? 1 : 0;
    return n;
  }
  void clearEvents() {
    std::lock_guard lk(evMu);
    events.clear();
  }
  std::string url() { return app->GatewayStatus().value().url; }

  std::string savedHome;
  std::mutex evMu;
  std::vector<std::pair<std::string, Json>> events;
};

GatewayProviderDto openai(std::string style = "") {
  return {"openai", "openai",        "https://api.openai.com/v1", "gpt-4o-mini", true,
          1,        std::move(style)};
}

TEST_F(GatewayMethodsTest, WithoutAVaultOnlyStopAndTheRegistryAnswer) {
  EXPECT_ERR(app->GatewayStart(), "vault is not initialized");
  EXPECT_ERR(app->GatewayStatus(), "vault is not initialized");
  EXPECT_ERR(app->GatewayProviders(), "vault is not initialized");
  EXPECT_ERR(app->GatewayPair("chrome", "abc"), "vault is not initialized");
  app->GatewayStop();
  const auto types = app->GatewayRegistryTypes();
  ASSERT_FALSE(types.empty());
  EXPECT_FALSE(types[0].id.empty());
  EXPECT_EQ(types[0].toJson().begin().key(), "id");
}

TEST_F(GatewayMethodsTest, BeforeTheFirstStartEverythingIsEmptyOrNotRunning) {
  createVault();
  EXPECT_EQ(app->GatewayStatus()->toJson().dump(),
            R"({"running":false,"url":"","active_profile":"","provider_count":0,)"
            R"("findings_count":0,"audit_count":0,"uptime_seconds":0})");
  EXPECT_EQ(app->GatewayThreatStatus()->toJson()["skipped"].dump(), "[]");
  EXPECT_TRUE(app->GatewayProviders()->empty());
  EXPECT_TRUE(app->GatewayFindings(10)->empty());
  EXPECT_TRUE(app->GatewayAuditLog(0)->empty());
  // There are two layers: the outer result says whether the call worked, the inner optional
  // whether there is a list. Before the first start the list is present but empty; after a stop it
  // is missing, which the bridge sends as null.
  ASSERT_TRUE(app->GatewayProfiles()->has_value());
  EXPECT_TRUE((*app->GatewayProfiles())->empty());
  EXPECT_EQ(*app->GatewayActiveProfile(), "");
  const char* notRunning = "the gateway is not running";
  EXPECT_ERR(app->GatewaySetProvider(openai()), notRunning);
  EXPECT_ERR(app->GatewayToken(), notRunning);
  EXPECT_ERR(app->GatewayPair("chrome", "abc"), notRunning);
  EXPECT_ERR(app->GatewayReadProfile("default"), notRunning);
  EXPECT_ERR(app->GatewayDeleteProvider("x"), notRunning);
  EXPECT_ERR(app->GatewayThreatUpdate(), "the gateway is not initialized");
}

TEST_F(GatewayMethodsTest, AfterStartAndStopProfilesAreNullButFilesStillWork) {
  createVault();
  ASSERT_TRUE(app->GatewayStart().has_value());
  EXPECT_TRUE(app->GatewayStatus()->running);
  EXPECT_EQ(*app->GatewayActiveProfile(), "default");
  app->GatewayStop();
  auto profiles = app->GatewayProfiles();
  ASSERT_TRUE(profiles.has_value());
  EXPECT_FALSE(profiles->has_value());
  // Switching the active profile needs the running daemon, while reading and writing profiles
  // below still works after a stop. Before the first start even reading was refused, so having
  // been started once makes the difference.
  EXPECT_ERR(app->GatewaySetProfile("legal"), "gateway: the daemon is not running");
  auto legal = app->GatewayReadProfile("legal");
  ASSERT_TRUE(legal.has_value());
  EXPECT_EQ(legal->toJson()["custom_rules"].dump(), "null");
  auto roundTrip = GatewayProfileDto::fromJson(legal->toJson());
  ASSERT_TRUE(roundTrip.has_value());
  EXPECT_EQ(roundTrip->profile, legal->profile);
  // With the name left blank, the write takes it from its first argument, so the profile reads
  // back as legal2.
  roundTrip->profile.Name = "";
  ASSERT_TRUE(app->GatewayWriteProfile("legal2", *roundTrip).has_value());
  EXPECT_EQ(app->GatewayReadProfile("legal2")->profile.Name, "legal2");
  auto audit = app->GatewayAuditLog(0);
  ASSERT_EQ(audit->size(), 3u);
  // A limit of 0 returns the full log, newest entry first: the write of legal2 is entry 0, the
  // stop entry 1 and the start entry 2. The refused GatewaySetProfile and the reads leave no
  // entry, hence exactly 3.
  EXPECT_EQ((*audit)[0].kind, "profile_set");
  EXPECT_EQ((*audit)[1].detail, "user");
}

TEST_F(GatewayMethodsTest, ProvidersKeepTheirKeyAndStyleAndRefuseUnknownStyles) {
  createVault();
  ASSERT_TRUE(app->GatewayStart().has_value());
  ASSERT_TRUE(app->GatewaySetProvider(openai("x-goog-api-key")).has_value());
  // A new record takes the adapter's default style, whatever the form sent.
  EXPECT_EQ((*app->GatewayProviders())[0].authStyle, "");

  struct Case {
    std::string name, style, want;
  };
  // Styles are matched exactly, so the upper-case X-API-KEY is refused. The last two rows pass a
  // valid style so that the name is what fails: a blank name and an unknown one have separate
  // errors.
  const Case styles[] = {
      {"openai", "X-API-KEY", "unknown auth style: bearer, x-api-key or empty are allowed"},
      {"openai", "basic", "unknown auth style: bearer, x-api-key or empty are allowed"},
      {"", "bearer", "no provider specified"},
      {"nobody", "bearer", "provider not found"},
  };
  for (const auto& c : styles) {
    SCOPED_TRACE(c.style);
    EXPECT_ERR(app->GatewaySetProviderAuthStyle(c.name, c.style), c.want);
  }
  EXPECT_ERR(app->GatewaySetProviderKey("openai", ""), "the key is empty");
  EXPECT_ERR(app->GatewaySetProviderKey("", "sk"), "no provider specified");
  EXPECT_ERR(app->GatewaySetProviderKey("nobody", "sk"), "provider not found");

  ASSERT_TRUE(app->GatewaySetProviderKey("openai", "sk-secret").has_value());
  ASSERT_TRUE(app->GatewaySetProviderAuthStyle("openai", "x-api-key").has_value());
  // The form says bearer while the stored style is x-api-key. Saving under an existing name
  // replaces the model but leaves the style alone, so editing a provider does not undo
  // GatewaySetProviderAuthStyle. The list stays at one entry instead of gaining a second.
  auto changed = openai("bearer");
  changed.model = "o4-mini";
  ASSERT_TRUE(app->GatewaySetProvider(changed).has_value());
  const auto list = *app->GatewayProviders();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].model, "o4-mini");
  EXPECT_EQ(list[0].authStyle, "x-api-key");
  EXPECT_FALSE(list[0].toJson().dump().contains("sk-secret"));

  clearEvents();
  ASSERT_TRUE(app->GatewayDeleteProvider("openai").has_value());
  // Once from the hub, once from the method.
  EXPECT_EQ(eventCount("gateway:status"), 2);
  EXPECT_EQ(eventCount("gateway:audit"), 1);
  EXPECT_ERR(app->GatewayDeleteProvider("openai"), "item not found");
}

TEST_F(GatewayMethodsTest, LockStopsTheGatewayAndTheNextStartUsesTheVaultNowOpen) {
  createVault();
  ASSERT_TRUE(app->GatewayStart().has_value());
  clearEvents();
  // The emitter above takes the App's lock: stopping must not hold it.
  app->Lock();
  EXPECT_FALSE(app->GatewayStatus()->running);
  EXPECT_GE(eventCount("gateway:status"), 1);
  EXPECT_ERR(app->GatewayStart(), "vault is locked");
  EXPECT_ERR(app->GatewayToken(), "vault is locked");

  ASSERT_TRUE(app->Load().has_value());
  ASSERT_TRUE(app->Unlock("correct horse").has_value());
  ASSERT_TRUE(app->GatewayStart().has_value());
  // This provider has to land in the vault opened by the unlock just above. A gateway still
  // holding the vault from before the lock would write to the wrong one, and the provider would be
  // missing after the reopen below.
  ASSERT_TRUE(app->GatewaySetProvider(openai()).has_value());
  EXPECT_EQ(app->GatewayStatus()->providerCount, 1);

  reopen();
  ASSERT_TRUE(app->Load().has_value());
  ASSERT_TRUE(app->Unlock("correct horse").has_value());
  ASSERT_TRUE(app->GatewayStart().has_value());
  EXPECT_EQ(app->GatewayProviders()->size(), 1u);
  const auto audit = *app->GatewayAuditLog(0);
  // The audit log does not outlive the App: after the reopen the earlier starts and the provider
  // change are gone, and the new start is the one entry.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].kind, "start");
  app->ResetVault().value();
  EXPECT_ERR(app->GatewayStatus(), "vault is not initialized");
}

// After one answer to a client that keeps its connection open (every browser and SDK does), Lock
// must not wait for that connection to time out.
TEST_F(GatewayMethodsTest, LockAfterAKeptAliveClientReturnsAtOnce) {
  createVault();
  ASSERT_TRUE(app->GatewayStart().has_value());
  const std::string u = url();
  httplib::Client kept("127.0.0.1", std::stoi(u.substr(u.rfind(':') + 1)));
  kept.set_keep_alive(true);
  kept.set_default_headers({{"Authorization", "Bearer " + *app->GatewayToken()}});
  // A complete answer is needed first: it leaves the connection open and idle, the state in which
  // a server waits for the next request. Without it the timing below would prove nothing.
  auto first = kept.Get("/v1/models");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);

  const auto start = std::chrono::steady_clock::now();
  app->Lock();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_FALSE(app->GatewayStatus()->running);
}

TEST_F(GatewayMethodsTest, SettingsAreCheckedStoredAndReachARunningGateway) {
  createVault();
  shell::Bridge bridge;
  bindApp(bridge, *app);
  const auto call = [&](const char* method, Json args) {
    return bridge.invoke(std::string("main.App.") + method, args);
  };
  EXPECT_EQ(call("GatewaySettings", Json::array()).body,
            R"({"rate_limit_per_sec":5,"rate_limit_burst":20})");

  struct Case {
    Json settings;
    std::string err;
  };
  // Each row breaks one rule: the rates 0 and 1000.5 miss the range 0.1 to 1000, the bursts 0 and
  // 10001 sit just outside 1 to 10000. A burst of 2.5 gets a different error, since it fails while
  // the JSON is decoded, before the range check.
  const Case refused[] = {
      {{{"rate_limit_per_sec", 0}, {"rate_limit_burst", 20}},
       "gateway: the rate limit must be between 0.1 and 1000 requests a second"},
      {{{"rate_limit_per_sec", 1000.5}, {"rate_limit_burst", 20}},
       "gateway: the rate limit must be between 0.1 and 1000 requests a second"},
      {{{"rate_limit_per_sec", 5}, {"rate_limit_burst", 0}},
       "gateway: the burst must be a whole number between 1 and 10000"},
      {{{"rate_limit_per_sec", 5}, {"rate_limit_burst", 10001}},
       "gateway: the burst must be a whole number between 1 and 10000"},
      {{{"rate_limit_per_sec", 5}, {"rate_limit_burst", 2.5}},
       "json: expected settings with a number rate_limit_per_sec and a whole rate_limit_burst"},
  };
  for (const auto& c : refused) {
    auto r = call("GatewaySetSettings", Json::array({c.settings}));
    EXPECT_FALSE(r.ok) << c.settings.dump();
    EXPECT_EQ(r.body, c.err);
  }
  const fs::path file = dir / "gateway" / "settings.json";
  EXPECT_FALSE(fs::exists(file));

  // A running gateway takes new settings at once: a burst of two, then refusals.
  ASSERT_TRUE(app->GatewayStart().has_value());
  // At 0.1 a second the bucket gains one request in 10 seconds, so four quick requests have just
  // the burst to spend: two get 200 and two get 429.
  ASSERT_TRUE(call("GatewaySetSettings",
                   Json::array({{{"rate_limit_per_sec", 0.1}, {"rate_limit_burst", 2}}}))
                  .ok);
  EXPECT_EQ(call("GatewaySettings", Json::array()).body,
            R"({"rate_limit_per_sec":0.1,"rate_limit_burst":2})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string token = *app->GatewayToken();
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(post(url(), token, "/v1/models", Json()).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429, 429}));

  // The stored settings hold for the next start, and survive a new App on the same folder.
  app->GatewayStop();
  reopen();
  ASSERT_TRUE(app->Load().has_value());
  ASSERT_TRUE(app->Unlock("correct horse").has_value());
  EXPECT_EQ(app->GatewaySettingsGet()->RateLimitBurst, 2);

  // A damaged file is named, not read as the defaults; saving again repairs it.
  writeFile(file, "{\"rate_limit_burst\": \"many\"}");
  EXPECT_ERR(app->GatewaySettingsGet(),
             "gateway: reading settings.json: rate_limit_burst is not a whole number");
  EXPECT_ERR(app->GatewayStart(),
             "gateway: reading settings.json: rate_limit_burst is not a whole number");
  ASSERT_TRUE(app->GatewaySetSettings({5, 20}).has_value());
  ASSERT_TRUE(app->GatewayStart().has_value());
}

TEST_F(GatewayMethodsTest, APairedTokenAndRedactionsSurviveARestart) {
  createVault();
  const std::string before = readFile(vaultFile);
  ASSERT_TRUE(app->GatewayStart().has_value());
  // The minted token is on disk when the start returns.
  const std::string started = readFile(vaultFile);
  EXPECT_NE(started, before);
  EXPECT_ERR(app->GatewayPair("Chrome", "abc"), R"(gateway: unknown browser "Chrome")");
  EXPECT_ERR(app->GatewayPair("chrome", ""), "gateway: empty extension id");
  ASSERT_TRUE(app->GatewayPair("chrome", "abc").has_value());

  const fs::path gw = dir / "gateway";
  const std::string hostJson = readFile(gw / "host.json");
  auto token = tokenStoreGet(dir.string(), "gateway");
  ASSERT_TRUE(token.has_value());
  ASSERT_EQ(token->size(), 64u);
  EXPECT_EQ(*token, *app->GatewayToken());
  EXPECT_FALSE(hostJson.contains(*token));
  EXPECT_EQ(hostJson, R"({"gateway_url":"http://)" + url() + R"(","token_ref":")" +
                          tokenStorePath(dir.string(), "gateway") + R"("})");
  const std::string manifest = readFile(gw / "manifest-chrome.json");
  // One pairing for chrome installs the same manifest in two browser folders, and the check below
  // shows that nothing is created for a browser that was not paired.
  for (const fs::path& installed :
       {root / "config" / "google-chrome" / "NativeMessagingHosts" / "com.velmora.gateway.json",
        root / "config" / "chromium" / "NativeMessagingHosts" / "com.velmora.gateway.json"})
    EXPECT_EQ(readFile(installed), manifest) << installed;
  EXPECT_FALSE(fs::exists(root / "home" / ".mozilla"));

  const Json text = {{"text", "invoice for ACC-123456 is due"}};
  Reply red = post(url(), *token, "/v1/redact", text);
  ASSERT_EQ(red.status, 200) << red.body.dump();
  const std::string redacted = red.body["text"];
  ASSERT_NE(redacted, text["text"]);
  const std::string hash = red.body["actions"][0]["short_hash"];
  // The new mapping reaches the file soon, with no other change to the vault.
  for (int i = 0; i < 100 && readFile(vaultFile) == started; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The save may follow the reply, so the loop above polls for up to 100 times 50 ms, which is 5
  // seconds. Reopening earlier could load a vault without the mapping, and the restore below would
  // fail.
  EXPECT_NE(readFile(vaultFile), started);

  // A new process on the same files, without any other save in between.
  reopen();
  ASSERT_TRUE(app->Load().has_value());
  ASSERT_TRUE(app->Unlock("correct horse").has_value());
  ASSERT_TRUE(app->GatewayStart().has_value());
  EXPECT_EQ(post(url(), *token, "/v1/models", nullptr).status, 200);
  const Json restore = {{"text", redacted}, {"hashes", {hash}}};
  // Restoring takes two requests: the first returns a challenge for this text and hash, the second
  // repeats both fields and adds that challenge.
  Reply ch = post(url(), *token, "/v1/restore/challenge", restore);
  ASSERT_EQ(ch.status, 200) << ch.body.dump();
  Json confirmed = restore;
  confirmed["challenge"] = ch.body["challenge"];
  Reply back = post(url(), *token, "/v1/restore", confirmed);
  ASSERT_EQ(back.status, 200) << back.body.dump();
  EXPECT_EQ(back.body["text"], text["text"]);

  // Pairing again overwrites the installed manifest.
  ASSERT_TRUE(app->GatewayPair("chrome", "xyz").has_value());
  EXPECT_TRUE(
      readFile(root / "config" / "chromium" / "NativeMessagingHosts" / "com.velmora.gateway.json")
          .contains("chrome-extension://xyz/"));
}

TEST_F(GatewayMethodsTest, BoundOnTheBridgeInTheFrontEndsArgumentOrder) {
  createVault();
  shell::Bridge bridge;
  bindApp(bridge, *app);
  const auto call = [&](const char* method, Json args) {
    return bridge.invoke(std::string("main.App.") + method, args);
  };
  EXPECT_EQ(call("GatewayToken", Json::array()).body, "the gateway is not running");
  ASSERT_TRUE(call("GatewayStart", Json::array()).ok);
  // The keys stand in the order the App writes them, because the provider list is later compared
  // with this object as text.
  const Json provider = {
      {"name", "openai"},       {"adapter", "openai"}, {"base_url", "https://api.openai.com/v1"},
      {"model", "gpt-4o-mini"}, {"enabled", true},     {"priority", 2},
      {"auth_style", ""}};
  ASSERT_TRUE(call("GatewaySetProvider", Json::array({provider})).ok);
  ASSERT_TRUE(call("GatewaySetProviderKey", Json::array({"openai", "sk-1"})).ok);
  auto list = call("GatewayProviders", Json::array());
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.body, Json::array({provider}).dump());
  // The other fields are left out too, yet the error is about the wrong type and names the field
  // that has it.
  auto wrongType = call("GatewaySetProvider", Json::array({{{"priority", "high"}}}));
  EXPECT_FALSE(wrongType.ok);
  EXPECT_EQ(wrongType.body, "json: priority: expected an integer");

  auto profile = call("GatewayReadProfile", Json::array({"developer"}));
  ASSERT_TRUE(profile.ok);
  Json p = *util::jsonParse(profile.body.str());
  EXPECT_EQ(p["rules"][4].dump(), R"({"type":"email","contains":"","action":"tokenize"})");
  p["name"] = "dev2";
  ASSERT_TRUE(call("GatewayWriteProfile", Json::array({"dev2", p})).ok);
  auto audit = call("GatewayAuditLog", Json::array({1}));
  EXPECT_EQ((*util::jsonParse(audit.body.str()))[0]["kind"], "profile_set");

  ASSERT_TRUE(call("GatewayStop", Json::array()).ok);
  // After a stop the profiles become null while the findings stay an empty array, so a caller has
  // to handle both.
  EXPECT_EQ(call("GatewayProfiles", Json::array()).body, "null");
  EXPECT_EQ(call("GatewayFindings", Json::array({5})).body, "[]");
}

}  // namespace
}  // namespace velmora::desktop::testing
