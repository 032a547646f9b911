/*
 * Checks the app's error log methods against a real file in the test directory: the record count
 * through appends and trimming, revealing the file, and both calls through the bridge. The log
 * path and scanner are set through free functions and outlive a test, so the fixture points them
 * at its own file after the base setup and resets them before the base teardown.
 */
#include <gtest/gtest.h>

#include "desktop/app_fixture.hpp"
#include "shell/shell.hpp"

namespace velmora::desktop::testing {
namespace {

class ErrorLogMethods : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    logFile = (dir / "errors.log").string();
    setErrorLogPath(logFile);
    setErrorLogScanner(std::make_shared<QuietScanner>());
  }
  void TearDown() override {
    setErrorLogPath("");
    setErrorLogScanner(nullptr);
    AppTest::TearDown();
  }
  // A record takes one line, so counting newlines gives a figure independent of the method under
  // test.
  std::int64_t lines() const {
    const std::string all = readFile(logFile);
    return std::count(all.begin(), all.end(), '\n');
  }
  std::string logFile;
};

TEST_F(ErrorLogMethods, InfoCountFollowsAppendedAndTrimmedRecords) {
  auto info = app->ErrorLogInfo();
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->path, logFile);
  EXPECT_EQ(info->count, 0) << "a log not written yet holds no records";

  LogEvent("sync", "first");
  LogError("update", util::Error("second"));
  LogError("update", std::nullopt);  // nothing to record
  EXPECT_EQ(app->ErrorLogInfo()->count, 2);

  // Long records push the file past its cap; the trim keeps only the newest whole records.
  const std::string big(maxErrorMessageBytes, 'x');
  // Starts at two for the records already in the file, so it can be compared with the reported
  // count.
  int written = 2;
  // Continues while either condition holds, so it ends with the file above errorLogKeep and at
  // least 130 records written. A count below that number then proves that trimming took place.
  while (fs::file_size(logFile) <= static_cast<std::uintmax_t>(errorLogKeep) || written < 130) {
    LogEvent("module", big);
    ++written;
  }
  info = app->ErrorLogInfo();
  ASSERT_TRUE(info);
  EXPECT_LT(fs::file_size(logFile), static_cast<std::uintmax_t>(errorLogTrimAt));
  EXPECT_LT(info->count, written) << "trimmed records are no longer counted";
  EXPECT_EQ(info->count, lines());
  EXPECT_GT(info->count, 0);

  fs::remove(logFile);
  // A missing log counts as empty, so removing it is not enough; a directory at that path makes
  // reading fail.
  fs::create_directory(logFile);  // unreadable as a log
  info = app->ErrorLogInfo();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "the error log is unavailable");
}

TEST_F(ErrorLogMethods, RevealShowsAnExistingLogAndIgnoresAMissingOne) {
  std::vector<std::string> shown;
  auto reveal = [&shown](const std::string& p) -> std::expected<void, util::Error> {
    shown.push_back(p);
    return {};
  };
  ASSERT_FALSE(fs::exists(logFile));
  // This call takes no substitute opener, so it is made only while there is no log to open.
  EXPECT_TRUE(app->RevealErrorLog()) << "a missing log is no error";
  EXPECT_TRUE(revealErrorLog(logFile, reveal));
  EXPECT_TRUE(shown.empty()) << "nothing is opened for a missing log";

  LogEvent("sync", "something failed");
  EXPECT_TRUE(revealErrorLog(logFile, reveal));
  EXPECT_EQ(shown, std::vector<std::string>{logFile});

  auto refused =
      revealErrorLog(logFile, [](const std::string&) -> std::expected<void, util::Error> {
        // The opener's error must reach the caller unchanged.
        return std::unexpected(util::Error("exec: xdg-open: No such file or directory"));
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "exec: xdg-open: No such file or directory");
}

TEST_F(ErrorLogMethods, BoundOnTheBridge) {
  shell::Bridge bridge;
  bindApp(bridge, *app);
  LogEvent("sync", "one");
  auto info = bridge.invoke("main.App.ErrorLogInfo", util::Json::array());
  ASSERT_TRUE(info.ok) << info.body;
  EXPECT_EQ(info.body, util::Json({{"path", logFile}, {"count", 1}}).dump());
  // With the log gone, revealing succeeds without opening anything, and a result without a value
  // arrives as JSON null.
  fs::remove(logFile);
  auto reveal = bridge.invoke("main.App.RevealErrorLog", util::Json::array());
  EXPECT_TRUE(reveal.ok) << reveal.body;
  EXPECT_EQ(reveal.body, "null");
}

}  // namespace
}  // namespace velmora::desktop::testing
