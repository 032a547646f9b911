#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "desktop/timesource.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ManualTimeSource, FiresDueTimersInOrderAtTheirOwnTime) {
  ManualTimeSource time;
  const auto t0 = time.now();
  std::vector<std::string> fired;
  std::shared_ptr<Timer> chained;
  auto late = time.afterFunc(
      20s, [&] { fired.push_back("late@" + std::to_string(time.now().sub(t0) / 1s)); });
  auto early = time.afterFunc(5s, [&] {
    fired.push_back("early@" + std::to_string(time.now().sub(t0) / 1s));
    // A timer started by a callback fires in the same advance when it falls due.
    chained = time.afterFunc(
        5s, [&] { fired.push_back("chained@" + std::to_string(time.now().sub(t0) / 1s)); });
  });
  auto stopped = time.afterFunc(1s, [&] { fired.push_back("stopped"); });
  EXPECT_TRUE(stopped->stop());
  EXPECT_FALSE(stopped->stop());
  // Dropping the last handle stops a timer too.
  (void)time.afterFunc(2s, [&] { fired.push_back("dropped"); });

  time.advance(30s);
  EXPECT_EQ(fired, (std::vector<std::string>{"early@5", "chained@10", "late@20"}));
  EXPECT_EQ(time.now().sub(t0), 30s);
  EXPECT_FALSE(late->stop());
  EXPECT_EQ(time.pending(), 0u);
}

TEST(SystemTimeSource, FiresStopsAndMayBeDroppedByItsOwnCallback) {
  auto& src = systemTimeSource();

  std::promise<void> done;
  std::shared_ptr<Timer> self;
  std::mutex mu;
  {
    std::lock_guard lock(mu);
    self = src.afterFunc(1ms, [&] {
      std::lock_guard l(mu);
      self.reset();  // the last handle goes on the timer's own thread
      done.set_value();
    });
  }
  done.get_future().wait();

  bool ran = false;
  auto never = src.afterFunc(1h, [&] { ran = true; });
  EXPECT_TRUE(never->stop());
  never.reset();  // joins the stopped thread
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velmora::desktop
