/*
 * Drives the auto-lock watcher with a manual clock, so minutes of idling pass without real
 * waiting. The fixture's flags and counters back the hooks and probes: a test starts the watcher,
 * changes a flag or the last input time, advances the clock and reads how often the lock hook ran.
 * That hook stops the watcher from within its own tick, so the watcher must tolerate the reentry.
 * The delay read from the environment and the error log record are tested apart from the fixture,
 * since both rest on process-wide state.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "desktop/session/autolock.hpp"
#include "desktop/session/errorlog.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

// Restores TESSARY_AUTOLOCK after a test that sets it.
class EnvGuard {
 public:
  EnvGuard() {
    // getenv returns a pointer that a later setenv may invalidate, so the text is copied.
    if (const char* v = std::getenv("TESSARY_AUTOLOCK")) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_)
      ::setenv("TESSARY_AUTOLOCK", saved_->c_str(), 1);
    else
      ::unsetenv("TESSARY_AUTOLOCK");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(AutoLockDelay, ReadsPositiveDurationsAndFallsBackToFiveMinutes) {
  EnvGuard guard;
  // Empty, zero, negative and unparsable values give 5 minutes; "1h30m" adds up to 90 minutes.
  const struct {
    const char* value;  // null: unset
    util::Duration want;
  } cases[] = {
      {nullptr, 5min}, {"", 5min},   {"0", 5min},      {"-5m", 5min},
      {"abc", 5min},   {"30s", 30s}, {"1h30m", 90min}, {"90s", 90s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      ::setenv("TESSARY_AUTOLOCK", c.value, 1);
    else
      ::unsetenv("TESSARY_AUTOLOCK");
    EXPECT_EQ(autoLockDelay(), c.want);
    // Each start takes the delay afresh.
    EXPECT_EQ(defaultAutoLockProbes().delay, c.want);
    EXPECT_EQ(defaultAutoLockProbes().poll, 15s);
  }
}

// A vault that the watcher can see and lock, probes driven by the manual clock.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    setErrorLogPath("");  // keep auto-lock records out of any real log
    // Idle time is now minus lastInput, so a test begins with zero idle time.
    lastInput = time.now();
  }

  AutoLock::Hooks hooks() {
    return {.unlocked = [this] { return unlocked; },
            .lockNow =
                [this] {
                  ++locks;
                  unlocked = false;
                  watcher->stop();  // App.Lock stops the watcher from inside the lock action
                },
            .stdLog = [this](const std::string& line) { logged.push_back(line); }};
  }
  autoLockProbes probes(util::Duration delay) {
    return {.idle = [this]() -> std::expected<util::Duration, util::Error> {
              // The failure flags are tested before the values, so a test can set a reason to lock
              // and still make the probe fail.
              if (idleFails) return std::unexpected(util::Error("idle time: no display"));
              return time.now().sub(lastInput);
            },
            .locked = [this]() -> std::expected<bool, util::Error> {
              if (lockFails) return std::unexpected(util::Error("session lock: no bus"));
              return sessionLocked;
            },
            .delay = delay,
            .poll = 15s};
  }

  // Declared before the watcher, so it is built first and outlives the watcher that uses it.
  ManualTimeSource time;
  // hooks() runs before the members below are initialised; this works because the lambdas only
  // capture this and read the members when called.
  std::unique_ptr<AutoLock> watcher = std::make_unique<AutoLock>(hooks(), time);
  util::Time lastInput;
  bool unlocked = true;
  bool sessionLocked = false;
  bool idleFails = false;
  bool lockFails = false;
  int locks = 0;
  std::vector<std::string> logged;
};

TEST_F(Watcher, IdleLocksAtTheFirstTickPastTheDelay) {
  ASSERT_TRUE(watcher->start(probes(30s)));
  time.advance(10s);
  lastInput = time.now();  // ticks at 15 s (5 s idle), 30 s (20 s), 45 s (35 s)
  // Moves the clock from 10 s to 44 s, one second short of the 45 s tick where 35 s idle exceeds
  // the 30 s delay.
  time.advance(34s);
  EXPECT_EQ(locks, 0);
  time.advance(1s);
  EXPECT_EQ(locks, 1);
  EXPECT_FALSE(watcher->running());
  EXPECT_EQ(time.pending(), 0u);
  EXPECT_EQ(logged, std::vector<std::string>{"auto-lock: vault locked due to inactivity"});
}

TEST_F(Watcher, SessionLockLocksAtTheNextTickDespiteRecentInput) {
  ASSERT_TRUE(watcher->start(probes(5min)));
  time.advance(14s);
  sessionLocked = true;
  // Fresh input leaves 1 s of idle time at the 15 s tick, so only the session lock can cause the
  // lock.
  lastInput = time.now();
  time.advance(1s);
  EXPECT_EQ(locks, 1);
}

TEST_F(Watcher, FailingOrAbsentProbesNeverLock) {
  idleFails = true;
  lockFails = true;
  // Would lock if the probe answered; its failure must not be read as a locked session.
  sessionLocked = true;
  ASSERT_TRUE(watcher->start(probes(30s)));
  time.advance(10min);
  EXPECT_EQ(locks, 0);
  EXPECT_TRUE(watcher->running());
  watcher->stop();

  autoLockProbes none;
  none.delay = 1s;
  ASSERT_TRUE(watcher->start(none));
  time.advance(10min);
  EXPECT_EQ(locks, 0);
  EXPECT_TRUE(watcher->running());
}

TEST_F(Watcher, OnlyOneWatcherRuns) {
  ASSERT_TRUE(watcher->start(probes(30s)));
  EXPECT_FALSE(watcher->start(probes(30s)));
  EXPECT_EQ(time.pending(), 1u);
  time.advance(1min);
  EXPECT_EQ(locks, 1);
}

TEST_F(Watcher, StopEndsTheWatcherAndANewStartWorks) {
  ASSERT_TRUE(watcher->start(probes(30s)));
  watcher->stop();
  EXPECT_FALSE(watcher->running());
  EXPECT_EQ(time.pending(), 0u);
  time.advance(10min);
  EXPECT_EQ(locks, 0);

  // Without this the 10 idle minutes above would lock at the first tick. Now the fourth tick, at
  // 60 s, finds idle time equal to the delay, which is enough.
  lastInput = time.now();
  ASSERT_TRUE(watcher->start(probes(1min)));
  time.advance(59s);
  EXPECT_EQ(locks, 0);
  time.advance(1s);
  EXPECT_EQ(locks, 1);
}

TEST_F(Watcher, EndsItselfWhenTheVaultIsNoLongerUnlocked) {
  // Gives the first tick a reason to lock, so the test shows that the check for an unlocked vault
  // wins.
  sessionLocked = true;
  ASSERT_TRUE(watcher->start(probes(30s)));
  unlocked = false;  // locked from the lock button meanwhile
  time.advance(15s);
  EXPECT_EQ(locks, 0);
  EXPECT_FALSE(watcher->running());
  EXPECT_EQ(time.pending(), 0u);
  EXPECT_TRUE(logged.empty());
}

TEST_F(Watcher, DestroyingTheWatcherStopsIt) {
  ASSERT_TRUE(watcher->start(probes(30s)));
  watcher.reset();
  // A timer left behind would call into a destroyed watcher.
  EXPECT_EQ(time.pending(), 0u);
}

TEST(AutoLockLog, WritesTheErrorLogRecord) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("autolock-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setErrorLogPath((dir / "errors.log").string());
  std::string line;
  logAutoLock([&](const std::string& l) { line = l; });
  setErrorLogPath("");

  EXPECT_EQ(line, "auto-lock: vault locked due to inactivity");
  std::ifstream in(dir / "errors.log");
  std::stringstream text;
  text << in.rdbuf();
  // Matches only these two fields, so the rest of the record may vary.
  EXPECT_NE(text.str().find(R"("kind":"autolock","message":"vault locked due to inactivity")"),
            std::string::npos)
      << text.str();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::desktop
