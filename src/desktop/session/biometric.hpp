// Biometric unlock: the vault's master key held on this device in `bio_key.dat`, opened only
// after a fresh confirmation by the platform's biometric verifier.
//
// A verified prompt draws a random 32-byte nonce that is stored twice for 60 seconds: in the
// verifier-side store that guards the key file, and in the one-shot gate the unlock takes it
// from. An unlock presents the gate's nonce to the store, which consumes it whether or not it
// matches, so every prompt opens the key file at most once. The prompt's outcome reaches the
// front end as "common:biometric" on the authentication window only.
//
// Key file: the data-protection blob of vault id (16) | master key (32) | check (32), where the
// check is HMAC-SHA-256(master key, "velmora|bio-key-check" | vault id). The vault id keeps a key
// from a reset or replaced vault out of the new one, also when that vault has no record to prove
// a key with; the check refuses a blob that opened to anything else. The file is replaced
// atomically with mode 0600.
//
// Wiring into App (its lock `mu` held only where noted):
//   BiometricEnable:  checkAvailability(); under mu: storeKey(vault)
//   BiometricUnlock:  openStoredKey(); under mu to the end: installKey(vault, key)
//   BiometricAuth:    under mu read the auth window; Auth(reason, window or nothing)
//   BiometricCancel:  Cancel()
//   after password, secret-key and recovery unlocks: reconcile(master key, vault id)
//   ResetVault and creating a vault: clearStoredKey()
//
// Thread safety: every method may be called from any thread; the gate and the nonce store have
// their own locks, never held together. Ownership: keys and nonces are `SecretBytes` and wiped on
// every path; the object owns its prompt threads and joins them when destroyed.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/vault.hpp"
#include "platform/biometric.hpp"
#include "platform/protect.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

inline constexpr std::string_view bioKeyFileName = "bio_key.dat";
inline constexpr std::string_view bioEventName = "common:biometric";
inline constexpr std::size_t bioNonceLen = 32;
inline constexpr util::Duration bioNonceTTL = std::chrono::seconds(60);

// The fixed texts the front end translates.
[[nodiscard]] const util::Error& errBioNotVerified();
inline constexpr std::string_view bioNotSetUpText = "biometrics is not set up";
inline constexpr std::string_view bioCorruptedText = "the biometric key is corrupted";
inline constexpr std::string_view bioStaleText =
    "biometrics is stale: the vault changed. Sign in with the password and enable it again in "
    "settings";
inline constexpr std::string_view bioNoVaultText = "vault is not initialized";
inline constexpr std::string_view bioWindowLeftDisabledText =
    "the sign-in window was left disabled by the system after the prompt; returned to input";

// The error for an availability value; nothing for 0.
[[nodiscard]] std::optional<util::Error> bioAvailabilityError(int value);
// The event's text for a verification result; empty for 0.
[[nodiscard]] std::string bioVerifyErrorText(int result);
// {"ok": true} or {"ok": false, "error": text}.
[[nodiscard]] util::Json bioEventPayload(int result);

// The one-shot gate: holds one nonce until it is taken or expires.
class bioGate {
 public:
  // Replaces any held nonce; an empty one leaves the gate disarmed.
  void arm(util::ByteView nonce, util::Duration ttl, util::Time now);
  // The held nonce if `now` is strictly before its expiry; the gate is empty afterwards either way.
  [[nodiscard]] std::optional<util::SecretBytes> take(util::Time now);
  void reset();

 private:
  std::mutex mu_;
  util::SecretBytes nonce_;
  util::Time until_;
};

class Biometric {
 public:
  using ProtectFn = std::function<std::expected<util::Bytes, util::Error>(util::ByteView)>;
  using UnprotectFn = std::function<std::expected<util::SecretBytes, util::Error>(util::ByteView)>;
  // Sends an event to the authentication window; false when there is none.
  using EmitFn = std::function<bool(std::string_view name, const util::Json& payload)>;
  using RandomFn = std::function<std::expected<util::Bytes, util::Error>(std::size_t)>;

  struct Deps {
    std::filesystem::path vaultDir;
    platform::BiometricVerifier* verifier = &platform::unavailableVerifier();
    // The device data-protection pair; the key file is opaque to everything but these.
    ProtectFn protect = platform::protectLocal;
    UnprotectFn unprotect = platform::unprotectLocal;
    EmitFn emitToAuth;
    // Returns the authentication window to input after a prompt; true when it had been left
    // disabled. May be empty.
    std::function<bool()> ensureAuthWindowEnabled;
    const util::Clock* clock = &util::SystemClock::instance();
    RandomFn random;  // empty: the system's secure random source
  };

  explicit Biometric(Deps deps);
  ~Biometric();
  Biometric(const Biometric&) = delete;
  Biometric& operator=(const Biometric&) = delete;

  [[nodiscard]] std::filesystem::path keyPath() const;
  // Whether the key file exists (BiometricEnabled).
  [[nodiscard]] bool Enabled() const;
  // Whether the verifier is ready for a prompt (BiometricAvailable).
  [[nodiscard]] bool Available() const;

  // The availability step of BiometricEnable: its text for anything but "available".
  [[nodiscard]] std::expected<void, util::Error> checkAvailability() const;
  // The rest of BiometricEnable: protects the vault's master key into the key file.
  [[nodiscard]] std::expected<void, util::Error> storeKey(const core::Vault* vault);
  // BiometricDisable: disarms the gate and deletes the key file (a missing file is fine).
  [[nodiscard]] std::expected<void, util::Error> Disable();

  // BiometricAuth: with a window, starts the prompt on a thread of its own and returns; without
  // one nothing is prompted and nothing is sent.
  void Auth(std::string reason, std::optional<void*> authWindow);
  // The prompt task itself (Auth's thread runs it): prompt, arm on success, event.
  void runPrompt(const std::string& reason, void* authWindow);
  // True while a prompt is open, so the window code leaves the sign-in window alone.
  [[nodiscard]] bool promptPending() const { return pending_.load() > 0; }
  // Waits for every prompt thread started so far.
  void waitPrompts();
  // Ends the prompts under way; each reports "cancelled".
  void Cancel() { deps_.verifier->cancel(); }

  // BiometricUnlock before the application lock: takes the gate's nonce and opens the key file
  // into its checked key record (vault id, master key, check).
  [[nodiscard]] std::expected<util::SecretBytes, util::Error> openStoredKey();
  // BiometricUnlock under the application lock, given openStoredKey's record: installs and proves
  // the key, or locks the vault, deletes the key file and reports it stale.
  [[nodiscard]] std::expected<void, util::Error> installKey(core::Vault* vault,
                                                            util::SecretBytes stored);

  // Deletes a key file that does not hold exactly this master key of this vault.
  void reconcile(util::ByteView masterKey, const core::ID& vaultID);
  // Disarms the gate and deletes the key file; a missing file is no error.
  [[nodiscard]] std::expected<void, util::Error> clearStoredKey();

 private:
  // The verifier-side store: a nonce readable until its deadline and consumed by any attempt to
  // use it.
  struct NonceStore {
    std::mutex mu;
    util::SecretBytes nonce;
    util::Time deadline;
  };
  void storeNonce(util::ByteView nonce);
  void clearNonce();
  [[nodiscard]] std::optional<util::SecretBytes> readVerifyNonce();
  // The key file opened only when `nonce` is the stored one; errBioNotVerified otherwise.
  [[nodiscard]] std::expected<util::SecretBytes, util::Error> unprotectWithNonce(
      util::ByteView blob, util::ByteView nonce);
  void emitBio(int result);

  Deps deps_;
  bioGate gate_;
  NonceStore store_;
  std::atomic<int> pending_{0};
  std::mutex threadsMu_;
  std::vector<std::jthread> threads_;
};

}  // namespace velmora::desktop
