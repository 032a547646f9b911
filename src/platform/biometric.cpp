#include "platform/biometric.hpp"

namespace velmora::platform {
namespace {

class Unavailable final : public BiometricVerifier {
 public:
  int checkAvailable() override { return bioDeviceNotPresent; }
  int requestVerify(void*, std::string_view) override { return bioDeviceNotPresent; }
};

}  // namespace

BiometricVerifier& unavailableVerifier() {
  static Unavailable v;
  return v;
}

}  // namespace velmora::platform
