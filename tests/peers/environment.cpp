// Process-wide settings of this test binary.
//
// The PIN token's 600,000 PBKDF2 rounds are checked by the core's known-answer tests; here every
// transfer begins with a handshake, and at the real count a busy machine under the sanitizers
// spends most of a test's time limit on them.
//
// The transport's workers of a stopped hub may still be winding down when the last test ends; the
// process waits for them, so that none is cut off holding OpenSSL's state of its thread (which
// the leak check at exit would report).
#include <gtest/gtest.h>

#include <chrono>

#include "core/peer_keys.hpp"
#include "transport/internal.hpp"

namespace {

class PeersEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { velmora::core::PINTokenIterations = 1000; }
  void TearDown() override { (void)velmora::transport::waitForWorkers(std::chrono::seconds(10)); }
};

[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

}  // namespace
