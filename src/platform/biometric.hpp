// The biometric verifier: a system prompt that confirms the user is present before the desktop
// opens the vault with its device-held key.
//
// Results use the values of the Windows consent verifier, which the front end's texts are keyed
// to. Availability: 0 available, 1 no device, 2 not set up for the user, 3 disabled by policy,
// 4 device busy, negative: the verifier itself failed. Verification: 0 verified, 1 to 4 as above,
// 5 attempts exhausted, 6 cancelled, -10 prompt not answered, -11 prompt timed out and closed,
// other negatives: the verifier failed. Linux has no such service: `unavailableVerifier()`
// answers "no device" to both, so the feature stays off; tests supply their own verifier.
//
// Thread safety: implementations must be callable from any thread; `requestVerify` blocks until
// the prompt ends. Ownership: `unavailableVerifier()` lives for the whole process.
#pragma once

#include <string_view>

namespace velmora::platform {

class BiometricVerifier {
 public:
  virtual ~BiometricVerifier() = default;
  [[nodiscard]] virtual int checkAvailable() = 0;
  // `window` is the native handle of the window the prompt belongs to, or null.
  [[nodiscard]] virtual int requestVerify(void* window, std::string_view message) = 0;
};

inline constexpr int bioAvailable = 0;
inline constexpr int bioDeviceNotPresent = 1;

[[nodiscard]] BiometricVerifier& unavailableVerifier();

}  // namespace velmora::platform
