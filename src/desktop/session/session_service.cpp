// The session service and the App's usage and biometric methods over it. The usage store opens on
// first use after an unlock and is dropped on lock, load and reset; calls into it run after `mu`
// is released.
#include "desktop/session/session_service.hpp"

#include "desktop/app.hpp"
#include "desktop/events.hpp"
#include "desktop/session/errorlog.hpp"
#include "shell/shell.hpp"

namespace velmora::desktop {

SessionService::SessionService(App& app, TimeSource& time, platform::Clipboard* clipboard,
                               std::function<autoLockProbes()> probes,
                               platform::BiometricVerifier* verifier)
    : app_(app) {
  // Without a clipboard from the caller, an in-memory one stands in. It is stored in ownClipboard_
  // because clipState only borrows what it is given.
  platform::Clipboard* cb = clipboard;
  if (cb == nullptr) {
    ownClipboard_ = std::make_unique<platform::MemoryClipboard>();
    cb = ownClipboard_.get();
  }
  clipSt_ = std::make_unique<clipState>(
      *cb, time,
      ClipHooks{
          .emit = [](std::string_view name) { emitEvent(name, nullptr); },
          .logError = [](std::string_view kind,
                         std::string_view msg) { LogError(kind, util::Error(std::string(msg))); },
          .restoreForeground = clipboardRestoreForeground,
      });
  Biometric::Deps bioDeps;
  bioDeps.vaultDir = app_.dir_;
  if (verifier != nullptr) bioDeps.verifier = verifier;
  bioDeps.emitToAuth = [](std::string_view name, const util::Json& payload) {
    return emitEventTo("auth", name, payload);
  };
  // This hook and the auto-lock hooks below take app_.mu_ themselves, so they must not be called
  // with it held. The window pointer is copied under the lock and used after its release; no
  // window gives false.
  bioDeps.ensureAuthWindowEnabled = [this] {
    shell::Window* auth = nullptr;
    {
      std::lock_guard lk(app_.mu_);
      auth = app_.authWin_;
    }
    return auth != nullptr && auth->ensureEnabled();
  };
  bio_ = std::make_unique<Biometric>(std::move(bioDeps));
  // The factory is kept rather than its result, so every startAutoLock asks it for new probes.
  probes_ = probes ? std::move(probes) : defaultAutoLockProbes;
  autoLock_ = std::make_unique<AutoLock>(AutoLock::Hooks{.unlocked =
                                                             [this] {
                                                               std::lock_guard lk(app_.mu_);
                                                               return app_.vault_ &&
                                                                      app_.vault_->IsUnlocked();
                                                             },
                                                         .lockNow =
                                                             [this] {
                                                               app_.Lock();
                                                               app_.EnterAuth();
                                                             },
                                                         .stdLog = {}},
                                         time);
}

// --- Usage index ---------------------------------------------------------------------------------

Result<std::shared_ptr<usageStore>> SessionService::usageIndexLocked() {
  // The caller holds app_.mu_. The shared pointer returned lets it go on using the store after
  // releasing the lock. If opening fails, nothing is cached and the next call tries again.
  if (usage_) return usage_;
  // A blocked index answers as if the vault were locked, even while it is unlocked.
  if (!app_.vault_ || usageBlocked_) return std::unexpected(util::Error(core::ErrLocked));
  auto mk = app_.vault_->MasterKey();
  if (!mk) return std::unexpected(util::Error(mk.error()));
  auto opened = openUsageStore(app_.dir_, *mk, app_.vault_->VaultID());
  if (!opened) return std::unexpected(opened.error());
  usage_ = std::shared_ptr<usageStore>(std::move(opened->store));
  // A broken store is kept: it answers with nothing and never overwrites the damaged file.
  if (opened->err) LogError("usage index", *opened->err);
  return usage_;
}

Result<std::map<std::string, std::int64_t>> SessionService::usageMap() {
  std::shared_ptr<usageStore> store;
  {
    std::lock_guard lk(app_.mu_);
    auto s = usageIndexLocked();
    if (!s) return std::unexpected(s.error());
    // This copy keeps the store alive if a lock or reset drops usage_ before Map runs.
    store = *s;
  }
  return store->Map();
}

Status SessionService::usageTouch(std::string_view id) {
  std::shared_ptr<usageStore> store;
  std::optional<util::Error> failure;
  {
    std::lock_guard lk(app_.mu_);
    auto s = usageIndexLocked();
    if (s)
      store = *s;
    else
      failure = s.error();
  }
  if (store)
    if (auto r = store->TouchHex(id); !r) failure = r.error();
  // Both kinds of failure, no store and a failed touch, are logged with their real cause, while
  // the caller gets one fixed text. usageMap, in contrast, passes the original error on.
  if (failure) {
    LogError("usage index", *failure);
    return std::unexpected(util::Error(std::string(usageSaveFailedText)));
  }
  return {};
}

// Hands the store over without wiping it and leaves usage_ empty, so the next use opens a new one
// unless the index is blocked.
std::shared_ptr<usageStore> SessionService::takeUsageLocked() {
  return std::move(usage_);
}

void SessionService::wipeUsageLocked() {
  if (usage_) {
    // WipeAll comes before the reset because a running usageMap or usageTouch may still hold the
    // store, and the reset alone would then leave its contents in memory.
    usage_->WipeAll();
    usage_.reset();
  }
}

// Wipes whichever way the flag changes, so unblocking also starts from a freshly opened store.
void SessionService::blockUsageLocked(bool blocked) {
  wipeUsageLocked();
  usageBlocked_ = blocked;
}

// --- Biometric unlock ----------------------------------------------------------------------------

Status SessionService::biometricEnable() {
  // The availability check runs before app_.mu_ is taken; only the step that needs the vault runs
  // under it.
  if (auto s = bio_->checkAvailability(); !s) return s;
  std::lock_guard lk(app_.mu_);
  return bio_->storeKey(app_.vault_.get());
}

void SessionService::biometricAuth(std::string reason) {
  // Stays empty when there is no sign-in window, which keeps that case distinct from a null
  // handle. Auth starts after the lock is released, since a hook given to Biometric takes the same
  // lock.
  std::optional<void*> window;
  {
    std::lock_guard lk(app_.mu_);
    if (app_.authWin_ != nullptr) window = app_.authWin_->nativeHandle();
  }
  bio_->Auth(std::move(reason), window);
}

Status SessionService::biometricUnlock() {
  // The stored key is opened without the lock, so the App is not held up meanwhile. It is then
  // moved into installKey, leaving no second owner here.
  auto stored = bio_->openStoredKey();
  if (!stored) return std::unexpected(stored.error());
  std::lock_guard lk(app_.mu_);
  return bio_->installKey(app_.vault_.get(), std::move(*stored));
}

// Takes no lock itself and relies on the caller's. If the vault yields no master key, the stored
// biometric key is left as it is.
void SessionService::reconcileBiometricLocked(core::Vault& v) {
  if (auto mk = v.MasterKey()) bio_->reconcile(*mk, v.VaultID());
}

// A failure is only logged, so the caller carries on without learning that the stored key may
// remain.
void SessionService::forgetBiometricKey() {
  if (auto r = bio_->clearStoredKey(); !r) LogError("biometric", r.error());
}

// --- Auto-lock -----------------------------------------------------------------------------------

void SessionService::startAutoLock() {
  (void)autoLock_->start(probes_());
}

void SessionService::stopAutoLock() {
  autoLock_->stop();
}

// --- The App's methods ---------------------------------------------------------------------------

Result<std::map<std::string, std::int64_t>> App::UsageMap() {
  return session_.usageMap();
}

Status App::UsageTouch(std::string_view id) {
  return session_.usageTouch(id);
}

Status App::BiometricEnable() {
  return session_.biometricEnable();
}

void App::BiometricAuth(std::string reason) {
  session_.biometricAuth(std::move(reason));
}

// Must be called without mu_ held, as the session service locks it to install the key. The same
// goes for the usage and biometric methods above.
Status App::BiometricUnlock() {
  return session_.biometricUnlock();
}

}  // namespace velmora::desktop
