// The biometric verifier: a system prompt that confirms the user is present before the desktop
// opens the vault with its device-held key.
//
// Results use the values of the Windows consent verifier, which the front end's texts are keyed
// to. Availability: 0 available, 1 no device, 2 not set up for the user, 3 disabled by policy,
// 4 device busy, negative: the verifier itself failed. Verification: 0 verified, 1 to 4 as above,
// 5 attempts exhausted, 6 cancelled, -10 prompt not answered, -11 prompt timed out and closed,
// other negatives: the verifier failed.
//
// On Linux the verifier is the system fingerprint service, fprintd (`net.reactivated.Fprint` on
// the system bus). It is available only when the service has a device and the user has enrolled
// at least one finger. A verification claims the device, runs "any finger" verifications until a
// match, a third no-match, an error, the time limit or `cancel()`, and releases the device on
// every path. fprintd shows nothing itself: the application's own window carries the prompt, so
// `requestVerify` ignores its message. Without sd-bus in the build every answer is "no device".
//
//   auto v = newFprintVerifier({});          // system bus
//   if (v->checkAvailable() == bioAvailable) result = v->requestVerify(nullptr, "");
//
// Thread safety: implementations must be callable from any thread; `requestVerify` blocks until
// the verification ends, and `cancel()` from another thread ends every verification under way.
// Ownership: `systemVerifier()` and `unavailableVerifier()` live for the whole process.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::platform {

class BiometricVerifier {
 public:
  virtual ~BiometricVerifier() = default;
  [[nodiscard]] virtual int checkAvailable() = 0;
  // `window` is the native handle of the window the prompt belongs to, or null.
  [[nodiscard]] virtual int requestVerify(void* window, std::string_view message) = 0;
  // Ends the verifications under way with "cancelled"; a later request is not affected.
  virtual void cancel() {}
};

inline constexpr int bioAvailable = 0;
inline constexpr int bioDeviceNotPresent = 1;
inline constexpr int bioNotConfigured = 2;
inline constexpr int bioDisabledByPolicy = 3;
inline constexpr int bioDeviceBusy = 4;
inline constexpr int bioRetriesExhausted = 5;
inline constexpr int bioCanceled = 6;
inline constexpr int bioVerifierFailed = -8;
inline constexpr int bioNotAnswered = -10;

struct FprintOptions {
  // A D-Bus address such as "unix:path=/run/dbus/system_bus_socket"; empty: the system bus.
  std::string busAddress;
  // How long the user has to touch the reader, over all attempts.
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  // No-match answers taken before the verification ends with "attempts exhausted".
  int maxAttempts = 3;
};

[[nodiscard]] std::unique_ptr<BiometricVerifier> newFprintVerifier(FprintOptions opts);

// The verifier of this system: fprintd on the system bus.
[[nodiscard]] BiometricVerifier& systemVerifier();
// Answers "no device" to everything.
[[nodiscard]] BiometricVerifier& unavailableVerifier();

}  // namespace velmora::platform
