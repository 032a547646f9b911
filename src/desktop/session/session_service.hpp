// The session as the App keeps it: the clipboard state (and the in-process clipboard when the
// shell gives none), biometric unlock, auto-lock and its probes, and the usage index of the open
// vault. The App's Usage* and Biometric* methods delegate here; the App's life-cycle steps (unlock,
// lock, load, reset, the window switches) call the hooks below at the points they always did.
//
// Thread safety: every method may be called from any thread. The usage store and its blocked flag
// are guarded by the App's `mu`: the `...Locked` methods are for a caller that holds it, the others
// take it themselves around their vault reads and never hold it across a store or clipboard call.
// Auto-lock's own mutex (`autoLockMu`) is never taken while `mu` is held. Ownership: one per App,
// declared last among its members so that auto-lock stops before anything its hooks touch goes
// away; it reads the App's vault and windows as the App's friend.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/vault.hpp"
#include "desktop/result.hpp"
#include "desktop/session/autolock.hpp"
#include "desktop/session/biometric.hpp"
#include "desktop/session/clipboard.hpp"
#include "desktop/session/usage.hpp"
#include "desktop/timesource.hpp"
#include "platform/clipboard.hpp"

namespace velmora::desktop {

class App;

class SessionService {
 public:
  // `clipboard` empty: an in-process clipboard; `probes` empty: the platform's; `verifier` empty:
  // none, every answer "no device". The App's vault folder is set already.
  SessionService(App& app, TimeSource& time, platform::Clipboard* clipboard,
                 std::function<autoLockProbes()> probes, platform::BiometricVerifier* verifier);
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // --- Usage index ---------------------------------------------------------------------------
  [[nodiscard]] Result<std::map<std::string, std::int64_t>> usageMap();
  [[nodiscard]] Status usageTouch(std::string_view id);
  // Hands the open store over (nothing when none is open); the caller holds `mu`.
  [[nodiscard]] std::shared_ptr<usageStore> takeUsageLocked();
  // Wipes and drops the open store; the caller holds `mu`.
  void wipeUsageLocked();
  // Drops the open store and, while `blocked`, opens none (a reset under way); the caller holds
  // `mu`.
  void blockUsageLocked(bool blocked);

  // --- Biometric unlock ----------------------------------------------------------------------
  [[nodiscard]] Biometric& biometric() { return *bio_; }
  [[nodiscard]] const Biometric& biometric() const { return *bio_; }
  [[nodiscard]] Status biometricEnable();
  void biometricAuth(std::string reason);
  [[nodiscard]] Status biometricUnlock();
  // Brings the stored key in line with the vault just unlocked; the caller holds `mu`.
  void reconcileBiometricLocked(core::Vault& v);
  // A biometric key file belongs to the vault it was made for; a new or reset vault drops it.
  void forgetBiometricKey();

  // --- Clipboard and auto-lock ---------------------------------------------------------------
  [[nodiscard]] clipState& clip() { return *clipSt_; }
  void clipClear() { clipSt_->clipClear(); }
  void startAutoLock();
  void stopAutoLock();
  [[nodiscard]] bool autoLockRunning() const { return autoLock_->running(); }

 private:
  // The open usage store, opened on first use; the caller holds `mu`.
  [[nodiscard]] Result<std::shared_ptr<usageStore>> usageIndexLocked();

  App& app_;
  std::unique_ptr<platform::MemoryClipboard> ownClipboard_;
  std::unique_ptr<clipState> clipSt_;
  std::shared_ptr<usageStore> usage_;  // guarded by the App's mu_; used after mu_ is released
  bool usageBlocked_ = false;          // guarded by the App's mu_
  std::function<autoLockProbes()> probes_;
  std::unique_ptr<Biometric> bio_;
  // Last, so it stops before the rest of the session goes. Its own mutex is `autoLockMu`.
  std::unique_ptr<AutoLock> autoLock_;
};

}  // namespace velmora::desktop
