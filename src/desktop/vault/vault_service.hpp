// The vault's life cycle as the App runs it: the vault file lock taken at start-up, finding,
// creating, loading, unlocking, locking, re-keying and resetting the vault, the one writer of the
// vault file, and vault copies (saving one, choosing one, installing it). The App's life-cycle and
// Backup* methods delegate here; lock and reset stop the other features' work at the points and
// under the lock they always did.
//
// Thread safety: every method may be called from any thread. The open vault and its save image
// are guarded by the App's `mu`, which the methods take themselves (`saveLocked` is for a caller
// that holds it); the unlock methods hold it across the key derivation. Ownership: one per App,
// which outlives it; it reads and replaces the App's vault as the App's friend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/vault.hpp"
#include "desktop/result.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "vaultcopy/vaultcopy.hpp"
#include "vaultlock/vaultlock.hpp"

namespace velmora::desktop {

class App;

// The largest vault image the App writes.
inline constexpr std::size_t maxVaultImage = 67108864;

// The front end's fixed texts for the vault core's codes: 3 the caller's `wrongCredential`,
// 4 "vault is locked", 10 "the record is protected from modification", 5 "the file is corrupted";
// any other error unchanged. Only the error value itself is looked at, never a wrapped cause.
[[nodiscard]] util::Error friendlyErr(const util::Error& err, std::string_view wrongCredential);

struct InitTwoFactorDto {
  std::string SecretKey;  // display form; wiped with the DTO
  bool SecretKeyStored = false;
  InitTwoFactorDto() = default;
  InitTwoFactorDto(InitTwoFactorDto&&) = default;
  InitTwoFactorDto& operator=(InitTwoFactorDto&&) = default;
  ~InitTwoFactorDto() { util::wipe(SecretKey); }
  [[nodiscard]] util::Json toJson() const;
};

// The result of saving a vault copy.
struct BackupResultDto {
  bool canceled = false;
  std::string name;
  std::string location;
  bool download = false;  // browser mode: the page downloads `location` itself
  std::int64_t size = 0;
  std::int64_t exportedAt = 0;
  [[nodiscard]] util::Json toJson() const;
};

// What a chosen copy file holds, beside this device's vault.
struct BackupInfoDto {
  bool canceled = false;
  std::string name;
  std::string location;
  std::int64_t size = 0;
  std::int64_t exportedAt = 0;
  std::string appVersion;
  std::uint32_t vaultVersion = 0;
  std::string vaultID;
  bool sameVault = false;
  bool hasLocal = false;
  [[nodiscard]] util::Json toJson() const;
};

// A copy installed as this device's vault; `err` is a failure that came after the install.
struct InstalledCopy {
  vaultcopy::RestoreResult result;
  std::optional<util::Error> err;
};

class VaultService {
 public:
  explicit VaultService(App& app) : app_(app) {}
  VaultService(const VaultService&) = delete;
  VaultService& operator=(const VaultService&) = delete;

  // Start-up: makes the vault folder and takes the vault file lock; a failure goes to openErr().
  void acquireFileLock();
  // The lock error of start-up, if another process holds the vault.
  [[nodiscard]] const std::optional<util::Error>& openErr() const { return openErr_; }

  // --- Life cycle ----------------------------------------------------------------------------
  [[nodiscard]] bool exists() const;
  [[nodiscard]] Status load();
  [[nodiscard]] Result<std::string> init(std::string_view password);
  [[nodiscard]] Result<InitTwoFactorDto> initTwoFactor(std::string_view password);
  [[nodiscard]] Status unlock(std::string_view password);
  [[nodiscard]] Status unlockWithSecretKey(std::string_view password, std::string_view secretKey);
  [[nodiscard]] Status unlockRecovery(std::string_view code);
  void lock();
  [[nodiscard]] Status resetPassword(std::string_view newPassword);
  [[nodiscard]] Status resetVault();

  // --- Writing the vault file ----------------------------------------------------------------
  // The vault file may be read and written: no other process holds it and its folder is
  // privately ours.
  [[nodiscard]] Status fileUsable() const;
  // Writes the open vault ("storage is full" above 64 MiB). The caller must not hold `mu`.
  [[nodiscard]] Status save();
  // save() for a caller that holds `mu`.
  [[nodiscard]] Status saveLocked();

  // --- Vault copies --------------------------------------------------------------------------
  [[nodiscard]] Result<BackupResultDto> backupSave();
  [[nodiscard]] Result<BackupInfoDto> backupPeek(std::string_view uploaded);
  void backupCancel();
  [[nodiscard]] Status backupApply();
  [[nodiscard]] Result<InstalledCopy> installBackup(const std::string& copyPath);

 private:
  // Installs a freshly created vault and saves it; a vault whose first save fails is dropped.
  [[nodiscard]] Status installAndSave(std::unique_ptr<core::Vault> v);
  // What every unlock does next; the caller holds `mu`.
  void afterUnlockLocked();

  App& app_;
  std::string pendingRestore_;  // guarded by the App's mu_
  // The last saved file image (ciphertext only), kept so that the next save writes into pages
  // the process already has. Guarded by the App's `mu`; released at lock.
  util::Bytes saveImage_;
  std::optional<vaultlock::Lock> fileLock_;
  std::optional<util::Error> openErr_;
};

}  // namespace velmora::desktop
