/*
 * Brackets one activity mark between two clock readings and checks the idle time computed for a
 * later and an earlier instant.
 */
#include <gtest/gtest.h>

#include "platform/idle.hpp"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;

TEST(ActivityIdle, CountsFromTheLastMarkAndNeverGoesNegative) {
  const auto before = std::chrono::steady_clock::now();
  noteUserActivity();
  const auto after = std::chrono::steady_clock::now();

  const auto idle = detail::idleSinceActivity(after + 10min);
  EXPECT_GE(idle, 10min);
  // The mark may fall anywhere between the two readings, so the result may exceed 10min by that
  // gap.
  EXPECT_LE(idle, 10min + (after - before));
  EXPECT_EQ(detail::idleSinceActivity(before - 1s), util::Duration::zero());
}

}  // namespace
}  // namespace velmora::platform
