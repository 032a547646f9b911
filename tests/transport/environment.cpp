// Process-wide settings of this test binary.
//
// The PIN token's 600,000 PBKDF2 rounds are checked by the core's known-answer tests; here they
// would only make every handshake slow, so this binary runs them with far fewer. And every worker
// the transport started must have ended once a test's contexts are done: one that lingers is a
// leak the node's owner could never stop.
#include <gtest/gtest.h>

#include "core/peer_keys.hpp"
#include "transport/internal.hpp"

namespace {

class TransportEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { velmora::core::PINTokenIterations = 1000; }
  void TearDown() override {
    EXPECT_TRUE(velmora::transport::waitForWorkers(std::chrono::seconds(30)))
        << "transport workers still running after the tests";
  }
};

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new TransportEnvironment);

}  // namespace
