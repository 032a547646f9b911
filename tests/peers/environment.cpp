// Process-wide settings of this test binary.
//
// The PIN token's 600,000 PBKDF2 rounds are checked by the core's known-answer tests; here every
// transfer begins with a handshake, and at the real count a busy machine under the sanitizers
// spends most of a test's time limit on them.
#include <gtest/gtest.h>

#include "core/peer_keys.hpp"

namespace {

class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { velmora::core::PINTokenIterations = 1000; }
};

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

}  // namespace
