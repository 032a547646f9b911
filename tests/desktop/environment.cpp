// The policy reads the process-wide class registry, which start-up loads in the program.
#include <gtest/gtest.h>

#include "registry/registry.hpp"

namespace {
class RegistryEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { velmora::registry::mustLoad(); }
};
[[maybe_unused]] const auto* env = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);
}  // namespace
