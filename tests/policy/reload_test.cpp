#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "helpers.hpp"
#include "policy/policy.hpp"

namespace velmora::policy {
namespace {

using namespace std::chrono_literals;
using scanner::makeFinding;
using testing::ManualTicker;
using testing::profileJSON;
using testing::TempDir;

const std::string vanished =
    R"(active profile "default" vanished or became invalid; keeping the previous policy)";

std::string emailRule(const std::string& action) {
  return R"(,"rules":[{"type":"email","action":")" + action + R"("}])";
}

Action emailAction(const Engine& eng) {
  return eng
      .Decide(makeFinding("email", scanner::RiskMedium, 0, 3), util::asBytes(std::string("a@b")))
      .Action;
}

// An engine over a folder with "default" (email masked) and "other", driven tick by tick.
class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("default.json", profileJSON("default", emailRule("mask")));
    dir_.write("other.json", profileJSON("other", emailRule("redact")));
    auto eng = New(dir_.path(), Options{.reloadInterval = 1h, .ticker = ticker_});
    ASSERT_TRUE(eng) << eng.error().text();
    eng_ = *eng;
    eng_->Start(util::Context::background());
  }
  TempDir dir_;
  std::shared_ptr<ManualTicker> ticker_ = std::make_shared<ManualTicker>();
  std::shared_ptr<Engine> eng_;
};

TEST_F(ReloadTest, TouchingAFileReloadsExactlyOnce) {
  ticker_->tick();
  EXPECT_EQ(eng_->Generation(), 1u);
  dir_.touch("other.json", 1'700'000'000);
  ticker_->tick();
  EXPECT_EQ(eng_->Generation(), 2u);
  ticker_->tick();
  ticker_->tick();
  EXPECT_EQ(eng_->Generation(), 2u);
  EXPECT_EQ(eng_->Profiles(), (std::vector<std::string>{"default", "other"}));
  EXPECT_EQ(eng_->Active(), "default");
  EXPECT_EQ(emailAction(*eng_), "mask");
  // Same size and time, other bytes: the hash tells.
  std::string same = profileJSON("other", emailRule("redact"));
  same.replace(same.find("openai"), 6, "openax");
  dir_.write("other.json", same);
  dir_.touch("other.json", 1'700'000'000);
  ticker_->tick();
  EXPECT_EQ(eng_->Generation(), 3u);
}

TEST_F(ReloadTest, ChangedContentIsUsedAndTheChoiceOfActiveLasts) {
  ASSERT_TRUE(eng_->SetActive("other"));
  dir_.replace("other.json", profileJSON("other", emailRule("tokenize")));
  ticker_->tick();
  EXPECT_EQ(eng_->Active(), "other");
  EXPECT_EQ(emailAction(*eng_), "tokenize");
  EXPECT_TRUE(eng_->LastLoading().Warnings.empty());
}

TEST_F(ReloadTest, AVanishedActiveProfileKeepsItsLastContent) {
  dir_.remove("default.json");
  dir_.write("third.json", profileJSON("third"));
  ticker_->tick();
  const Loading l = eng_->LastLoading();
  EXPECT_EQ(l.Profiles, (std::vector<std::string>{"other", "third"}));
  EXPECT_EQ(l.Warnings, std::vector<std::string>{vanished});
  EXPECT_EQ(eng_->Active(), "default");
  EXPECT_EQ(eng_->Profiles(), (std::vector<std::string>{"default", "other", "third"}));
  EXPECT_EQ(emailAction(*eng_), "mask");

  // Made invalid instead of deleted: the same.
  dir_.write("default.json", profileJSON("default", emailRule("allow")));
  ticker_->tick();
  EXPECT_EQ(eng_->LastLoading().Errors,
            std::vector<std::string>{R"(default.json: rule[0] (email): unknown action "allow")"});
  EXPECT_EQ(eng_->LastLoading().Warnings, std::vector<std::string>{vanished});
  EXPECT_EQ(emailAction(*eng_), "mask");

  // Back again: its new content counts and the warning is gone.
  dir_.write("default.json", profileJSON("default", emailRule("redact")));
  ticker_->tick();
  EXPECT_TRUE(eng_->LastLoading().Warnings.empty());
  EXPECT_EQ(emailAction(*eng_), "redact");
}

TEST_F(ReloadTest, CorruptingEveryFileKeepsThePolicyAndReportsEachFile) {
  dir_.write("default.json", "{\"name\":");
  dir_.write("other.json", R"({"name":"other","Routes":{"defualt":"x"}})");
  ticker_->tick();
  const Loading l = eng_->LastLoading();
  EXPECT_TRUE(l.Profiles.empty());
  ASSERT_EQ(l.Errors.size(), 2u);
  EXPECT_TRUE(l.Errors[0].starts_with("default.json: invalid JSON: ")) << l.Errors[0];
  EXPECT_EQ(l.Errors[1], R"(other.json: invalid JSON: json: unknown field "defualt")");
  EXPECT_EQ(eng_->Profiles(), (std::vector<std::string>{"default", "other"}));
  EXPECT_EQ(eng_->Active(), "default");
  EXPECT_EQ(emailAction(*eng_), "mask");

  dir_.remove("default.json");
  dir_.remove("other.json");
  ticker_->tick();
  EXPECT_EQ(eng_->LastLoading().Errors,
            std::vector<std::string>{"no *.json profile files in " + dir_.path()});
  EXPECT_EQ(emailAction(*eng_), "mask");
}

TEST_F(ReloadTest, AnUnreadableFolderChangesNothing) {
  const std::string moved = dir_.path() + ".away";
  std::filesystem::rename(dir_.path(), moved);
  ticker_->tick();
  std::filesystem::rename(moved, dir_.path());
  EXPECT_EQ(eng_->Generation(), 1u);
  EXPECT_EQ(eng_->LastLoading().Errors, std::vector<std::string>{});
  EXPECT_FALSE(eng_->Poll());
}

TEST_F(ReloadTest, StartOnceCloseAnyNumberOfTimes) {
  eng_->Start(util::Context::background());  // no second worker
  ticker_->tick();
  EXPECT_EQ(ticker_->arrivals(), 2u);
  eng_->Close();
  eng_->Close();
  std::thread other([&] { eng_->Close(); });
  other.join();
  eng_->Start(util::Context::background());  // closed for good
  EXPECT_EQ(ticker_->arrivals(), 2u);
  EXPECT_EQ(emailAction(*eng_), "mask");  // reads keep working
}

TEST(ReloadWorker, RunsOnItsIntervalAndEndsWithItsContext) {
  TempDir dir;
  dir.write("default.json", profileJSON("default", emailRule("mask")));
  auto eng = New(dir.path(), Options{.reloadInterval = 10ms, .ticker = {}});
  ASSERT_TRUE(eng);
  const auto ctx = util::Context::background().withCancel();
  (*eng)->Start(ctx);
  dir.replace("default.json", profileJSON("default", emailRule("redact")));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (emailAction(**eng) != "redact" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(emailAction(**eng), "redact");
  ctx.cancel();
  (*eng)->Close();  // the worker has ended or ends now; either way Close returns
  const auto gen = (*eng)->Generation();
  dir.replace("default.json", profileJSON("default", emailRule("block")));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ((*eng)->Generation(), gen);

  auto never = New(dir.path());
  ASSERT_TRUE(never);
  (*never)->Close();  // never started: returns at once
}

// Eight threads decide, route and scan while reloads swap two versions of the active profile in
// and out; each answer must come from one whole version.
TEST(ReloadConcurrency, EveryReaderSeesOneWholeProfile) {
  const auto version = [](const std::string& action, const std::string& route,
                          const std::string& id, const std::string& term) {
    return R"({"name":"default","rules":[{"type":"email","action":")" + action +
           R"("}],"custom_rules":[{"id":")" + id + R"(","kind":"terms","terms":[")" + term +
           R"("],"action":"mask","risk":"low","category":"business"}],"routes":{"default":")" +
           route + R"("}})";
  };
  const std::string a = version("tokenize", "route_a", "word_a", "alpha");
  const std::string b = version("redact", "route_b", "word_b", "beta");
  TempDir dir;
  dir.write("default.json", a);
  auto made = New(dir.path(), Options{.reloadInterval = 1ms, .ticker = {}});
  ASSERT_TRUE(made);
  const std::shared_ptr<Engine> eng = *made;
  eng->Start(util::Context::background());
  const auto custom = NewCustomScanner(eng);

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, seenA{0}, seenB{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      const std::string text = "alpha beta";
      while (!stop.load()) {
        const Decision d = eng->Decide(makeFinding("email", scanner::RiskHigh, 0, 3),
                                       util::asBytes(std::string("a@b")));
        const bool isA = d == Decision{"tokenize", "route_a", true};
        const bool isB = d == Decision{"redact", "route_b", false};
        if (!isA && !isB) ++mixed;
        (isA ? seenA : seenB)++;
        auto found = custom->Scan(util::Context::background(), util::asBytes(text));
        if (!found || found->size() != 1) {
          ++mixed;
          continue;
        }
        const auto& f = found->front();
        if (!(f.Type == "custom:word_a" && f.Start == 0 && f.End == 5) &&
            !(f.Type == "custom:word_b" && f.Start == 6 && f.End == 10))
          ++mixed;
        const std::string route = eng->RouteFor({f});
        if (route != "route_a" && route != "route_b") ++mixed;
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    dir.replace("default.json", i % 2 == 0 ? b : a);
    eng->Poll();  // beside the worker's own looks
  }
  stop = true;
  for (auto& r : readers) r.join();
  eng->Close();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(seenA.load() + seenB.load(), 0);
  EXPECT_GE(eng->Generation(), 60u);
}

}  // namespace
}  // namespace velmora::policy
