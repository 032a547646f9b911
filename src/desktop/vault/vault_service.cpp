// The vault life cycle as the service runs it: find, create, load, unlock, lock, re-key and reset,
// and the one writer of the vault file.
#include <malloc.h>
#include <sys/stat.h>

#include <ctime>

#include "core/secret_key.hpp"
#include "desktop/app.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/state_file.hpp"
#include "desktop/sync/sync_files.hpp"
#include "desktop/vault/keystore.hpp"
#include "desktop/vault/vault_path.hpp"
#include "util/atomic_file.hpp"
#include "util/codec.hpp"
#include "util/read_file.hpp"

namespace velmora::desktop {

namespace {

util::SecretBytes copySecret(std::string_view s) {
  return util::SecretBytes::copyOf(util::asBytes(s));
}

}  // namespace

util::Error friendlyErr(const util::Error& err, std::string_view wrongCredential) {
  const auto code = core::CodeOf(err);
  if (!code) return err;
  switch (*code) {
    case core::ErrCodeUnlock:
      return util::Error(std::string(wrongCredential));
    case core::ErrCodeLocked:
      return util::Error("vault is locked");
    case core::ErrCodeProtected:
      return util::Error("the record is protected from modification");
    case core::ErrCodeFormat:
      return util::Error("the file is corrupted");
    default:
      return err;
  }
}

util::Json InitTwoFactorDto::toJson() const {
  util::Json j = util::Json::object();
  // Made at its final size: growing copies every member, the secret key too, and frees the old
  // copies unwiped.
  j.get_ref<util::Json::object_t&>().reserve(2);
  j["secret_key"] = SecretKey;
  j["secret_key_stored"] = SecretKeyStored;
  return j;
}

Result<std::shared_ptr<core::Vault>> App::loadedLocked() const {
  if (!vault_) return std::unexpected(vaultNotInitialized());
  return vault_;
}

void VaultService::acquireFileLock() {
  // The first write reports a folder that cannot be made; start-up goes on regardless.
  (void)ensureVaultDir(app_.path_);
  if (auto lock = vaultlock::Acquire(app_.path_))
    fileLock_.emplace(std::move(*lock));
  else
    openErr_ = lock.error();
}

bool VaultService::exists() const {
  struct stat st {};
  return ::stat(app_.path_.c_str(), &st) == 0;
}

// Another process holding the vault, or a vault folder that is not privately ours, stops every
// load, creation, save and reset.
Status VaultService::fileUsable() const {
  if (openErr_) return std::unexpected(*openErr_);
  if (auto dir = ensureVaultDir(app_.path_); !dir) return std::unexpected(dir.error());
  return {};
}

Status VaultService::save() {
  std::lock_guard lk(app_.mu_);
  return saveLocked();
}

Status VaultService::saveLocked() {
  if (auto usable = fileUsable(); !usable) return usable;
  if (!app_.vault_) return std::unexpected(vaultNotInitialized());
  app_.vault_->ToBytesInto(saveImage_);
  if (saveImage_.size() > maxVaultImage) return std::unexpected(util::Error("storage is full"));
  auto r = util::writeFileAtomic(app_.path_, saveImage_, 0600);
  if (!r) {
    const util::Error cause = r.error().cause().value_or(r.error());
    if (r.error().code() == util::kAtomicRenameFailed)
      return std::unexpected(
          util::Error::wrapText("failed to save the vault: " + cause.text(), cause));
    return std::unexpected(
        util::Error::wrapText("failed to write the vault: " + cause.text(), cause));
  }
  return {};
}

Status VaultService::load() {
  if (auto usable = fileUsable(); !usable) return usable;
  // At most one byte past the largest vault, so a huge file costs no more than a valid one and
  // is refused by the decoder.
  auto image = util::readFileCapped(app_.path_, maxVaultImage);
  if (!image)
    return std::unexpected(
        util::Error::wrapText("failed to read the vault: " + image.error().text(), image.error()));
  auto v = core::VaultFromImage(std::move(*image));
  if (!v) return std::unexpected(friendlyErr(v.error(), "failed to open the vault"));
  std::shared_ptr<usageStore> oldUsage;
  std::shared_ptr<core::Vault> old;
  {
    std::lock_guard lk(app_.mu_);
    oldUsage = app_.session_.takeUsageLocked();
    if (oldUsage) oldUsage->WipeAll();
    old = std::move(app_.vault_);
    app_.vault_ = std::shared_ptr<core::Vault>(std::move(*v));
  }
  return {};
}

Status VaultService::installAndSave(std::unique_ptr<core::Vault> v) {
  std::shared_ptr<core::Vault> fresh(std::move(v));
  std::shared_ptr<core::Vault> previous;
  {
    std::lock_guard lk(app_.mu_);
    previous = app_.vault_;
    app_.vault_ = fresh;
  }
  if (auto s = save(); !s) {
    // Nobody has seen the new vault's key or recovery code: a later save would write a vault
    // that cannot be opened, so it must not stay open.
    std::lock_guard lk(app_.mu_);
    if (app_.vault_ == fresh) app_.vault_ = previous;
    return s;
  }
  app_.forgetBiometricKey();
  return {};
}

Result<std::string> VaultService::init(std::string_view password) {
  if (auto usable = fileUsable(); !usable) return std::unexpected(usable.error());
  if (password.empty()) return std::unexpected(util::Error("password cannot be empty"));
  if (exists())
    return std::unexpected(
        util::Error("this device already has a vault: creating a new one will erase it"));
  auto raw = core::randomBytes(16);
  if (!raw) return std::unexpected(raw.error());
  std::string code = util::hexEncode(*raw);
  util::wipe(*raw);
  util::SecretBytes pw = copySecret(password);
  util::SecretBytes rc = copySecret(code);
  auto v = core::CreateVault(pw, rc);
  if (!v) {
    util::wipe(code);
    return std::unexpected(v.error());
  }
  if (auto s = installAndSave(std::move(*v)); !s) {
    util::wipe(code);
    return std::unexpected(s.error());
  }
  return code;
}

Result<InitTwoFactorDto> VaultService::initTwoFactor(std::string_view password) {
  if (auto usable = fileUsable(); !usable) return std::unexpected(usable.error());
  if (password.empty()) return std::unexpected(util::Error("password cannot be empty"));
  if (exists())
    return std::unexpected(
        util::Error("this device already has a vault: creating a new one will erase it"));
  util::SecretBytes pw = copySecret(password);
  auto made = core::CreateVaultUnified(pw);
  if (!made) return std::unexpected(friendlyErr(made.error(), "failed to create the vault"));
  auto display = core::EncodeSecretKey(made->secretKey);
  if (!display) return std::unexpected(display.error());
  InitTwoFactorDto dto;
  dto.SecretKey = std::move(*display);
  if (auto s = installAndSave(std::move(made->vault)); !s) return std::unexpected(s.error());
  dto.SecretKeyStored = storeSecretKey(app_.dir_, made->secretKey).has_value();
  return dto;
}

void VaultService::afterUnlockLocked() {
  app_.session_.reconcileBiometricLocked(*app_.vault_);
  app_.transport_.startSoon();
}

Status VaultService::unlock(std::string_view password) {
  std::lock_guard lk(app_.mu_);
  if (!app_.vault_) return std::unexpected(vaultNotInitialized());
  util::SecretBytes pw = copySecret(password);
  if (app_.vault_->Version() < core::FormatVersionV2) {
    if (auto s = app_.vault_->Unlock(pw); !s)
      return std::unexpected(friendlyErr(s.error(), "wrong password"));
  } else {
    auto key = secretKeyStoredKey(app_.dir_);
    if (!key) return std::unexpected(key.error());
    if (!*key)
      return std::unexpected(util::Error(
          "no secret key on this device: connect the vault again by QR or enter the key "
          "manually"));
    if (auto s = app_.vault_->UnlockTwoFactor(pw, **key); !s)
      return std::unexpected(friendlyErr(s.error(), "wrong password or secret key"));
  }
  afterUnlockLocked();
  return {};
}

Status VaultService::unlockWithSecretKey(std::string_view password, std::string_view secretKey) {
  auto key = core::DecodeSecretKey(secretKey);
  if (!key)
    return std::unexpected(
        util::Error("wrong secret key: check that it was copied without mistakes"));
  util::SecretBytes pw = copySecret(password);
  std::lock_guard lk(app_.mu_);
  if (!app_.vault_) return std::unexpected(vaultNotInitialized());
  if (app_.vault_->Version() < core::FormatVersionV2)
    return std::unexpected(
        util::Error("this vault opens with a password alone: no secret key needed"));
  if (auto s = app_.vault_->UnlockTwoFactor(pw, *key); !s)
    return std::unexpected(friendlyErr(s.error(), "wrong password or secret key"));
  rememberSecretKey(app_.dir_, *key);
  afterUnlockLocked();
  return {};
}

Status VaultService::unlockRecovery(std::string_view code) {
  std::lock_guard lk(app_.mu_);
  if (!app_.vault_) return std::unexpected(vaultNotInitialized());
  const std::uint32_t version = app_.vault_->Version();
  if (auto s = app_.vault_->UnlockRecovery(code); !s)
    return std::unexpected(friendlyErr(
        s.error(), version == core::FormatVersionV3 ? "wrong vault key" : "wrong recovery code"));
  if (version == core::FormatVersionV3)
    if (auto key = core::DecodeSecretKey(code)) rememberSecretKey(app_.dir_, *key);
  afterUnlockLocked();
  return {};
}

void VaultService::lock() {
  // First, so a sync run that holds `mu` ends at once instead of stalling the lock.
  app_.sync_.stopRun();
  app_.session_.clipClear();
  app_.session_.stopAutoLock();
  app_.handover_.stopCurrent();
  std::shared_ptr<GatewayHub> gw;
  {
    std::lock_guard lk(app_.mu_);
    if (app_.vault_) app_.vault_->Lock();
    app_.transport_.stopLocked();
    gw = app_.gateway_.hubLocked();
    app_.session_.wipeUsageLocked();
    util::Bytes().swap(saveImage_);
  }
  // The hub's events reach the front end's emitter, which may take `mu`: the hub stops after
  // `mu` is released. The vault is locked already, so the server can no longer read from it;
  // requests in flight are cut rather than waited for, so Lock never waits on a client.
  if (gw) gw->StopNow();
  // The vault handed back what it freed; what the services dropped above was freed after that.
  ::malloc_trim(0);
}

Status VaultService::resetPassword(std::string_view newPassword) {
  if (newPassword.empty()) return std::unexpected(util::Error("password cannot be empty"));
  util::SecretBytes pw = copySecret(newPassword);
  core::Status changed;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(vaultNotInitialized());
    if (app_.vault_->Version() >= core::FormatVersionV2) {
      auto key = secretKeyStoredKey(app_.dir_);
      if (!key) return std::unexpected(key.error());
      if (!*key)
        return std::unexpected(util::Error(
            "no secret key on this device: password reset is impossible, sign in with the "
            "recovery code and connect the key"));
      changed = app_.vault_->ResetPasswordTwoFactor(pw, **key);
    } else {
      changed = app_.vault_->ResetPassword(pw);
    }
  }
  if (!changed) return std::unexpected(friendlyErr(changed.error(), "vault is not unlocked"));
  if (auto s = save(); !s) return s;
  // The join data carries the password slot: it must reach the server again.
  markBootstrapPending(app_.dir_);
  return {};
}

Status VaultService::resetVault() {
  if (auto usable = fileUsable(); !usable) return usable;
  struct Unblock {
    App& app;
    ~Unblock() {
      std::lock_guard lk(app.mu_);
      app.session_.blockUsageLocked(false);
    }
  } unblock{app_};

  // `mu` is held from the first file moved aside until the vault is dropped: a save in between
  // would write the old vault back and the reset would still report success.
  std::shared_ptr<core::Vault> dropped;
  std::shared_ptr<GatewayHub> gw;
  {
    std::lock_guard lk(app_.mu_);
    app_.transport_.stopLocked();
    app_.session_.blockUsageLocked(true);

    const std::string stamp = std::to_string(static_cast<long long>(std::time(nullptr)));
    if (auto r = skStoreBackup(app_.dir_, stamp); !r) return r;
    if (!skStoreClear(app_.dir_))
      return std::unexpected(util::Error("failed to remove the device secret key"));
    for (std::string_view name : {"sync", "gateway"}) {
      if (auto r = tokenStoreBackup(app_.dir_, name, stamp); !r) return r;
      if (!tokenStoreClear(app_.dir_, name))
        return std::unexpected(util::Error("failed to remove the device token"));
    }
    for (const char* name : {"sync.json", "sync-state.json", "saved_devices.dat", "usage.dat"})
      if (auto r = backupRemove(app_.dir_ + "/" + name, stamp); !r) return r;
    if (auto r = backupRemove(app_.path_, stamp); !r) return r;
    if (app_.vault_) app_.vault_->Lock();
    dropped = std::move(app_.vault_);
    gw = app_.gateway_.hubLocked();
  }
  if (gw) gw->Stop();
  app_.forgetBiometricKey();
  app_.session_.clipClear();
  app_.session_.stopAutoLock();
  return {};
}

// --- The App's life-cycle methods ----------------------------------------------------------------

bool App::Exists() const {
  return vaultService_.exists();
}

Status App::Load() {
  return vaultService_.load();
}

Result<std::string> App::Init(std::string_view password) {
  return vaultService_.init(password);
}

Result<InitTwoFactorDto> App::InitTwoFactor(std::string_view password) {
  return vaultService_.initTwoFactor(password);
}

Status App::Unlock(std::string_view password) {
  return vaultService_.unlock(password);
}

Status App::UnlockWithSecretKey(std::string_view password, std::string_view secretKey) {
  return vaultService_.unlockWithSecretKey(password, secretKey);
}

Status App::UnlockRecovery(std::string_view code) {
  return vaultService_.unlockRecovery(code);
}

void App::Lock() {
  vaultService_.lock();
}

Status App::ResetPassword(std::string_view newPassword) {
  return vaultService_.resetPassword(newPassword);
}

Status App::ResetVault() {
  return vaultService_.resetVault();
}

Status App::save() {
  return vaultService_.save();
}

Status App::saveLocked() {
  return vaultService_.saveLocked();
}

Status App::vaultFileUsable() const {
  return vaultService_.fileUsable();
}

}  // namespace velmora::desktop
