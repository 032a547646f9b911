/*
 * Tests the App's memory channel, a loopback HTTP server whose port and token clients learn from a
 * control file. Most tests start it with startModule, read the file back and call the server as a
 * client would, then compare status codes, events and log lines. A status of 401 means a wrong
 * token, 423 a locked or absent vault and -1 that no server is listening. Unlike the vault, the
 * channel stays open across Lock; it closes on ModuleStop, or when a start with other settings
 * replaces it.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/app_fixture.hpp"
#include "desktop/events.hpp"
#include "desktop/gateway/module_hub.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"

namespace velmora::desktop::testing {
namespace {

using namespace std::chrono_literals;
using util::Json;

struct ControlFile {
  int port = 0;
  std::string token;
  Json raw;
};

// A missing or malformed file gives port 0 and an empty token instead of an error here.
ControlFile readControl(const fs::path& p) {
  auto j = util::jsonParse(readFile(p));
  if (!j) return {};
  return {(*j)["port"].get<int>(), (*j)["token"].get<std::string>(), *j};
}

// One request to the channel; the status, or -1 when nothing answers.
int call(int port, std::string_view token, const std::string& path, const std::string& body = "",
         std::string* out = nullptr) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(2, 0);
  c.set_read_timeout(10, 0);
  c.set_default_headers({{"Authorization", "Bearer " + std::string(token)}});
  // The path picks the verb: healthz is asked with GET, other paths get a POST with the body. When
  // nothing answers, out keeps its old value.
  auto r = path.ends_with("healthz") ? c.Get(path) : c.Post(path, body, "application/json");
  if (!r) return -1;
  if (out != nullptr) *out = r->body;
  return r->status;
}

class ModuleHubTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    setErrorLogScanner(std::make_shared<QuietScanner>());
    setErrorLogPath((root / "errors.log").string());
    setEmitEventFn([this](std::string_view name, const Json& payload) {
      if (name != "module:status") return;
      // The lock is needed because one test starts channels from two threads. Payloads are stored
      // as text, so comparing them checks the key order too.
      std::lock_guard lk(evMu);
      events.push_back(*util::jsonMarshal(payload));
    });
  }
  void TearDown() override {
    setEmitEventFn({});
    AppTest::TearDown();
    // Reset after the base tear-down, so what the App logs while it closes still goes to the file
    // under root.
    setErrorLogPath("");
    setErrorLogScanner(nullptr);
  }

  // An empty address leaves the choice of port to the App, and the tests then learn it from the
  // control file.
  moduleControl control(const std::string& file, const std::string& addr = "") {
    return {.enabled = true, .control = addr, .controlFile = (root / file).string()};
  }
  std::vector<std::string> eventsSeen() {
    std::lock_guard lk(evMu);
    return events;
  }
  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    std::istringstream in(readFile(root / "errors.log"));
    for (std::string line; std::getline(in, line);)
      if (auto j = util::jsonParse(line)) out.push_back((*j)["message"]);
    return out;
  }

  std::mutex evMu;
  std::vector<std::string> events;
};

TEST_F(ModuleHubTest, OpensOnAFreePortAndWritesTheControlFile) {
  const auto c = control("bridge/deep/ctl.json");
  ASSERT_TRUE(app->startModule(c));
  const fs::path file = c.controlFile;
  const ControlFile ctl = readControl(file);
  ASSERT_GT(ctl.port, 0);
  EXPECT_EQ(ctl.token.size(), 64u);
  EXPECT_EQ(ctl.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(file), R"({"port":)" + std::to_string(ctl.port) + R"(,"token":")" + ctl.token +
                                R"(","pid":)" + std::to_string(::getpid()) + "}");
  // The file holds the token, so its owner alone may read it, and both folders created on the way
  // to it are closed to others as well.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(root / "bridge"), 0700u);
  EXPECT_EQ(modeOf(root / "bridge" / "deep"), 0700u);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  const std::string addr = "127.0.0.1:" + std::to_string(ctl.port);
  EXPECT_EQ(app->ModuleStatus().toJson(), (Json{{"active", true}, {"addr", addr}}));
  EXPECT_EQ(eventsSeen(), std::vector<std::string>{R"({"active":true,"addr":")" + addr + "\"}"});
  // No vault yet: the channel answers, and says the vault is locked.
  EXPECT_EQ(call(ctl.port, ctl.token, "/v1/memory/healthz"), 423);
  EXPECT_EQ(call(ctl.port, "wrong", "/v1/memory/healthz"), 401);

  // The same settings again change nothing.
  const std::string before = readFile(file);
  ASSERT_TRUE(app->startModule(c));
  EXPECT_EQ(readFile(file), before);
  EXPECT_EQ(eventsSeen().size(), 1u);
  EXPECT_EQ(call(ctl.port, ctl.token, "/v1/memory/healthz"), 423);
}

TEST_F(ModuleHubTest, AnotherControlFileRestartsWithANewToken) {
  const auto a = control("a/ctl.json");
  const auto b = control("b/ctl.json");
  ASSERT_TRUE(app->startModule(a));
  const ControlFile first = readControl(a.controlFile);
  ASSERT_TRUE(app->startModule(b));
  const ControlFile second = readControl(b.controlFile);

  EXPECT_FALSE(fs::exists(a.controlFile));
  EXPECT_NE(first.token, second.token);
  EXPECT_EQ(call(first.port, first.token, "/v1/memory/healthz"), -1);  // its server is gone
  // Asking the new port with the old token tells 401 from 423: the restart has to replace the
  // token along with the server, or old clients would still get in.
  EXPECT_EQ(call(second.port, first.token, "/v1/memory/healthz"), 401);
  EXPECT_EQ(call(second.port, second.token, "/v1/memory/healthz"), 423);
  const auto ev = eventsSeen();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1], R"({"active":false})");

  ASSERT_TRUE(app->ModuleStop());
  EXPECT_FALSE(fs::exists(b.controlFile));
  EXPECT_EQ(eventsSeen().back(), R"({"active":false})");
  EXPECT_EQ(app->ModuleStatus().toJson(), (Json{{"active", false}}));
  EXPECT_EQ(call(second.port, second.token, "/v1/memory/healthz"), -1);
  // Closed already: nothing to do, no event.
  ASSERT_TRUE(app->ModuleStop());
  EXPECT_EQ(eventsSeen().size(), 4u);

  // The closing line carries its reason, so a restart can be told from a stop by the user; the
  // second stop adds no line.
  EXPECT_EQ(logMessages(),
            (std::vector<std::string>{"memory channel opened", "memory channel closed: restart",
                                      "memory channel opened", "memory channel closed: user"}));
}

TEST_F(ModuleHubTest, FailedStartsLeaveTheChannelClosed) {
  // A plain file where a folder is needed makes mkdir fail whatever rights the test runs with.
  writeFile(root / "plain", "x");
  struct Case {
    moduleControl c;
    std::string want;
  } cases[] = {
      {control("ctl.json", "localhost:9"),
       "--control host \"localhost\": only the loopback literal 127.0.0.1 is allowed"},
      {control("plain/ctl.json"),
       "module: control file directory: mkdir " + (root / "plain").string() + ": not a directory"},
  };
  for (const auto& c : cases) EXPECT_ERR(app->startModule(c.c), c.want);
  EXPECT_FALSE(app->ModuleStatus().active);
  EXPECT_TRUE(eventsSeen().empty());

  // A failing restart leaves no channel open either.
  ASSERT_TRUE(app->startModule(control("ok/ctl.json")));
  const ControlFile ok = readControl(root / "ok" / "ctl.json");
  // The open channel is closed before the new one is up, so a failure here ends with none: the old
  // control file is gone and the old port refuses connections.
  EXPECT_FALSE(app->startModule(cases[1].c));
  EXPECT_FALSE(app->ModuleStatus().active);
  EXPECT_FALSE(fs::exists(root / "ok" / "ctl.json"));
  EXPECT_EQ(call(ok.port, ok.token, "/v1/memory/healthz"), -1);
}

TEST_F(ModuleHubTest, OverlappingStartsLeaveOneListenerAndOneControlFile) {
  for (int round = 0; round < 5; ++round) {
    const auto a = control("race" + std::to_string(round) + "a/ctl.json");
    const auto b = control("race" + std::to_string(round) + "b/ctl.json");
    std::thread ta([&] { EXPECT_TRUE(app->startModule(a)); });
    std::thread tb([&] { EXPECT_TRUE(app->startModule(b)); });
    ta.join();
    tb.join();
    const bool haveA = fs::exists(a.controlFile), haveB = fs::exists(b.controlFile);
    // Either start may come last and win, and its restart removes the other's file. Two files, or
    // none, would mean that the starts had interleaved.
    EXPECT_NE(haveA, haveB) << "exactly one control file";
    const ControlFile live = readControl(haveA ? a.controlFile : b.controlFile);
    EXPECT_EQ(app->ModuleStatus().addr, "127.0.0.1:" + std::to_string(live.port));
    // Every other port this round opened refuses connections.
    std::set<int> opened;
    for (const auto& e : eventsSeen())
      if (auto j = util::jsonParse(e); j && j->contains("addr"))
        opened.insert(std::stoi((*j)["addr"].get<std::string>().substr(10)));
    for (int p : opened) {
      if (p != live.port) {
        EXPECT_EQ(call(p, live.token, "/v1/memory/healthz"), -1) << p;
      }
    }
    EXPECT_EQ(call(live.port, live.token, "/v1/memory/healthz"), 423);
    ASSERT_TRUE(app->ModuleStop());
  }
}

TEST_F(ModuleHubTest, LockingKeepsTheChannelWhichServesTheNextUnlock) {
  createVault();
  const auto c = control("ctl.json");
  ASSERT_TRUE(app->startModule(c));
  const ControlFile ctl = readControl(c.controlFile);
  std::string body;
  EXPECT_EQ(call(ctl.port, ctl.token, "/v1/memory/remember",
                 R"({"type":"fact","title":"tea","content":"green, no sugar"})", &body),
            201);
  const std::string id = (*util::jsonParse(body))["id"];

  app->Lock();
  EXPECT_TRUE(app->ModuleStatus().active);
  EXPECT_TRUE(fs::exists(c.controlFile));
  EXPECT_EQ(call(ctl.port, ctl.token, "/v1/memory/healthz"), 423);
  EXPECT_EQ(call(ctl.port, ctl.token, "/v1/memory/search", R"({"query":"tea"})"), 423);

  ASSERT_TRUE(app->Unlock("correct horse"));
  EXPECT_EQ(call(ctl.port, ctl.token, "/v1/memory/healthz"), 200);
  // The query is upper case and the title lower, so the search ignores case. The id ties the hit
  // to the record stored before the lock.
  EXPECT_EQ(call(ctl.port, ctl.token, "/v1/memory/search", R"({"query":"TEA"})", &body), 200);
  const Json found = *util::jsonParse(body);
  ASSERT_EQ(found["data"].size(), 1u);
  EXPECT_EQ(found["data"][0]["id"], id);
  EXPECT_EQ(found["data"][0]["content"], "green, no sugar");

  // The record was saved: a restart of the program finds it.
  ASSERT_TRUE(app->ModuleStop());
  reopen();
  ASSERT_TRUE(app->Load());
  ASSERT_TRUE(app->Unlock("correct horse"));
  auto mem = app->ListMemory();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->size(), 1u);
}

TEST_F(ModuleHubTest, ARecordOverTheSizeLimitNeverReachesTheVault) {
  createVault();
  const auto c = control("ctl.json");
  ASSERT_TRUE(app->startModule(c));
  const ControlFile ctl = readControl(c.controlFile);
  const std::string image = readFile(vaultFile);
  // Title 1 + key "content" 7 + an empty label + the value.
  auto remember = [&](std::size_t valueLen, std::string* out) {
    return call(ctl.port, ctl.token, "/v1/memory/remember",
                R"({"type":"fact","title":"t","content":")" + std::string(valueLen, 'v') + "\"}",
                out);
  };
  std::string body;
  // The limit is 61440 and the title and key take 8, so a value of 61433 makes 61441, one too
  // many, and is refused with 413. The 61432 further down makes exactly 61440 and is stored. The
  // unchanged file bytes show that the refused record caused no save.
  EXPECT_EQ(remember(61441 - 8, &body), 413);
  EXPECT_EQ((*util::jsonParse(body))["error"]["message"], "record too large");
  EXPECT_EQ(readFile(vaultFile), image);
  EXPECT_TRUE(app->ListMemory()->empty());
  EXPECT_EQ(remember(61440 - 8, &body), 201);
  EXPECT_EQ(app->ListMemory()->size(), 1u);
}

TEST_F(ModuleHubTest, ASecondLaunchOpensTheChannelAndOnlyLogsItsErrors) {
  const std::string file = (root / "second" / "ctl.json").string();
  app->handleSecondInstance({"velmora", "--module", "--control-file", file});
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(app->ModuleStatus().active);
  const std::string before = readFile(file);
  // The same settings written with "=" count as equal, so the channel is not restarted; a restart
  // would have put a new token in the file.
  app->handleSecondInstance({"velmora", "--module", "--control-file=" + file});
  EXPECT_EQ(readFile(file), before);
  app->handleSecondInstance({"velmora", "--module", "stray"});
  // A launch without module flags leaves the open channel alone. Of the four launches two write a
  // log line: the first, which opens the channel, and the one with the stray argument.
  app->handleSecondInstance({"velmora"});
  EXPECT_TRUE(app->ModuleStatus().active);
  const auto logs = logMessages();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1], "unexpected argument \"stray\"");
}

TEST_F(ModuleHubTest, StatusAndStopOnTheBridge) {
  shell::Bridge bridge;
  bindApp(bridge, *app);
  EXPECT_EQ(bridge.invoke("main.App.ModuleStatus", Json::array()).body, R"({"active":false})");
  ASSERT_TRUE(app->startModule(control("ctl.json")));
  const ControlFile ctl = readControl(root / "ctl.json");
  EXPECT_EQ(bridge.invoke("main.App.ModuleStatus", Json::array()).body,
            R"({"active":true,"addr":"127.0.0.1:)" + std::to_string(ctl.port) + "\"}");
  auto stop = bridge.invoke("main.App.ModuleStop", Json::array());
  EXPECT_TRUE(stop.ok);
  // A method without a result answers with JSON null.
  EXPECT_EQ(stop.body, "null");
  EXPECT_FALSE(fs::exists(root / "ctl.json"));
  EXPECT_EQ(bridge.invoke("main.App.ModuleStatus", Json::array()).body, R"({"active":false})");
}

// Clients search and remember while the vault is locked and unlocked over and over: every answer
// is 200, 201 or 423, and (under ThreadSanitizer) no access races.
TEST_F(ModuleHubTest, ClientsDuringLockAndUnlockSeeOnlyAnswersOrLocked) {
  createVault();
  const auto c = control("ctl.json");
  ASSERT_TRUE(app->startModule(c));
  const ControlFile ctl = readControl(c.controlFile);
  std::atomic<bool> done{false};
  std::mutex mu;
  std::multiset<int> statuses;
  // Two clients at about four requests a second together stay within the default bucket.
  auto client = [&](bool remember) {
    // The counter gives each remembered record its own title. After done is set, a client finishes
    // its current request and sleep, then leaves, so the joins below take a moment.
    for (int i = 0; !done; ++i) {
      const int s =
          remember
              ? call(ctl.port, ctl.token, "/v1/memory/remember",
                     R"({"type":"fact","title":"t)" + std::to_string(i) + R"(","content":"c"})")
              : call(ctl.port, ctl.token, "/v1/memory/search", R"({"query":"t"})");
      {
        // The inner block releases the mutex before the sleep; otherwise one client would hold up
        // the other for 450 ms.
        std::lock_guard lk(mu);
        statuses.insert(s);
      }
      std::this_thread::sleep_for(450ms);
    }
  };
  std::thread searcher(client, false), rememberer(client, true);
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < until) {
    app->Lock();
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(app->Unlock("correct horse"));
    std::this_thread::sleep_for(20ms);
  }
  done = true;
  searcher.join();
  rememberer.join();
  ASSERT_FALSE(statuses.empty());
  // Both threads are joined, so the set is read without the mutex. No answer counts as -1 and
  // fails here as well: the listener has to stay up through each lock.
  for (int s : statuses) EXPECT_TRUE(s == 200 || s == 201 || s == 423) << s;
}

}  // namespace
}  // namespace velmora::desktop::testing
