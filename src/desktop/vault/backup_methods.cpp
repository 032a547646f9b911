// Vault copies behind the settings' "Save a copy" and "Restore from a copy", and the one routine
// that replaces this device's vault file by the vault inside a copy (the hand-over uses it too).
#include <sys/stat.h>

#include <ctime>

#include "desktop/app.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/state_file.hpp"
#include "desktop/vault/keystore.hpp"
#include "desktop/version.hpp"
#include "shell/shell.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {
namespace {

// True for anything `stat` can reach, a folder included; false on any error, such as an empty path
// or a parent folder that may not be searched.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Uses the device's time zone, so the date matches the user's calendar: 23:30 UTC on 6 May is
// already 7 May at UTC+2. A four-digit year takes 10 characters plus the terminator, which fits
// the buffer.
std::string localDate(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

util::Json BackupResultDto::toJson() const {
  util::Json j;
  j["canceled"] = canceled;
  j["name"] = name;
  j["location"] = location;
  j["download"] = download;
  j["size"] = size;
  j["exported_at"] = exportedAt;
  return j;
}

util::Json BackupInfoDto::toJson() const {
  util::Json j;
  j["canceled"] = canceled;
  j["name"] = name;
  j["location"] = location;
  j["size"] = size;
  j["exported_at"] = exportedAt;
  j["app_version"] = appVersion;
  j["vault_version"] = vaultVersion;
  j["vault_id"] = vaultID;
  j["same_vault"] = sameVault;
  j["has_local"] = hasLocal;
  return j;
}

// Checks the local vault, asks for a target, then writes the copy there. The clock is read once,
// so the date in the suggested name and the export time come from the same moment.
Result<BackupResultDto> VaultService::backupSave() {
  const std::int64_t now = app_.clock_->now().unix();
  std::string path;
  {
    // Held only to copy the path: the dialog below can stay open for a long time and must not
    // block other users of `mu_`.
    std::lock_guard lk(app_.mu_);
    path = app_.path_;
  }
  if (!fileExists(path))
    return std::unexpected(util::Error("there is no vault file on this device"));
  // Read before the user is asked, so an unreadable vault fails without a dialog. Its ID and
  // version are passed to the copy further down.
  auto meta = vaultcopy::backupVaultMeta(path);
  if (!meta) return std::unexpected(meta.error());
  const std::string name = "velmora-backup-" + localDate(now) + ".velmora";

  const auto saveAs = app_.dialogs_.files().saveAs;
  const auto stage = app_.dialogs_.page().stage;
  BackupResultDto out;
  Result<std::optional<std::string>> target = std::nullopt;
  // The native dialog wins when both ways are present; staging for the browser is the fallback.
  if (saveAs) {
    target = saveAs("Where to save the vault copy", name,
                    {{.name = "velmora vault copy", .patterns = {"*.velmora"}}});
  } else if (stage) {
    // Browser mode: the copy is made where the page can download it, and the browser saves it.
    auto staged = stage(name);
    if (!staged) return std::unexpected(staged.error());
    target = std::optional<std::string>(std::move(*staged));
    out.download = true;
  } else {
    return std::unexpected(util::Error("saving a copy is unavailable outside the app"));
  }
  if (!target) return std::unexpected(friendlyErr(target.error(), "failed to save the vault copy"));
  // An absent or empty path means the user backed out, which is a normal result and not an error.
  // `download` is reset because there is no file for the page to fetch.
  if (!*target || (*target)->empty()) {
    out.canceled = true;
    out.download = false;
    return out;
  }
  // The ID goes in as hex, the same form in which `backupPeek` compares it with the local vault.
  auto h = vaultcopy::writeVaultBackup(**target, path, Version, util::hexEncode(meta->vaultID),
                                       meta->version, now);
  if (!h) return std::unexpected(h.error());
  out.name = name;
  out.location = **target;
  out.size = h->vaultSize;
  out.exportedAt = h->exportedAt;
  return out;
}

// First half of a restore: picks a file, reads its header and describes it, without changing the
// local vault. The choice is stored for `backupApply`, so the page confirms a restore without
// naming a path again. An empty `uploaded` means asking through the native dialog.
Result<BackupInfoDto> VaultService::backupPeek(std::string_view uploaded) {
  const auto open = app_.dialogs_.files().openOne;
  const auto isUpload = app_.dialogs_.page().isUpload;
  Result<std::optional<std::string>> chosen = std::nullopt;
  if (!uploaded.empty()) {
    // Only a file the page itself uploaded: the page never names other files of the machine.
    if (!isUpload || !isUpload(std::string(uploaded)))
      return std::unexpected(util::Error("file selection is unavailable outside the app"));
    chosen = std::optional<std::string>(std::string(uploaded));
  } else {
    if (!open) return std::unexpected(util::Error("file selection is unavailable outside the app"));
    chosen = open("Choose a vault copy file");
  }
  if (!chosen)
    return std::unexpected(friendlyErr(chosen.error(), "failed to choose the copy file"));
  BackupInfoDto out;
  if (!*chosen || (*chosen)->empty()) {
    out.canceled = true;
    return out;
  }
  const std::string file = **chosen;
  // Only the header is needed for the description; a file whose header cannot be read is refused
  // before it can become the pending choice.
  auto h = vaultcopy::readVaultBackupHeader(file);
  if (!h) return std::unexpected(h.error());
  // `/tmp/a.velmora` is shown as `a.velmora`; a path without a slash is shown whole.
  const auto slash = file.find_last_of('/');
  out.name = slash == std::string::npos ? file : file.substr(slash + 1);
  out.location = file;
  out.size = h->vaultSize;
  out.exportedAt = h->exportedAt;
  out.appVersion = h->appVersion;
  out.vaultVersion = h->vaultVersion;
  out.vaultID = h->vaultID;
  std::string path;
  {
    std::lock_guard lk(app_.mu_);
    path = app_.path_;
  }
  if (fileExists(path)) {
    out.hasLocal = true;
    // `sameVault` stays false when the local file cannot be read or the copy carries no ID, while
    // `hasLocal` is still true.
    if (auto meta = vaultcopy::backupVaultMeta(path); meta && !h->vaultID.empty())
      out.sameVault = util::hexEncode(meta->vaultID) == h->vaultID;
  }
  std::lock_guard lk(app_.mu_);
  // Stored last, once everything shown to the user has been gathered.
  pendingRestore_ = file;
  return out;
}

void VaultService::backupCancel() {
  std::lock_guard lk(app_.mu_);
  pendingRestore_.clear();
}

// Second half of a restore: takes the file chosen in `backupPeek` and installs it.
Status VaultService::backupApply() {
  if (openErr_) return std::unexpected(*openErr_);
  std::string file;
  {
    std::lock_guard lk(app_.mu_);
    // Taken and cleared under one lock, so two calls cannot both install the same choice. It is
    // used up even if the install fails, and a retry needs a new peek. The explicit `clear` is
    // needed because a moved-from string has no guaranteed content.
    file = std::move(pendingRestore_);
    pendingRestore_.clear();
  }
  if (file.empty()) return std::unexpected(util::Error("no copy file chosen"));
  auto r = installBackup(file);
  if (!r) return std::unexpected(r.error());
  // Here the copy is already installed, but the previous vault's secret key could not be removed;
  // the caller still gets an error.
  if (r->err) return std::unexpected(*r->err);
  return {};
}

// Replaces the vault file, then drops what belonged to the old vault and loads the new one. An
// error result can come before or after the file was replaced. `InstalledCopy::err` is for a
// replacement that went through with the old secret key left behind.
Result<InstalledCopy> VaultService::installBackup(const std::string& copyPath) {
  std::string path;
  {
    std::lock_guard lk(app_.mu_);
    path = app_.path_;
  }
  // Must be read before the restore overwrites the file. With no file or an unreadable one it
  // stays empty, and the copy is then treated as a different vault.
  std::optional<core::ID> previous;
  if (fileExists(path))
    if (auto meta = vaultcopy::backupVaultMeta(path)) previous = meta->vaultID;

  lock();
  auto restored = vaultcopy::restoreVaultBackup(copyPath, path, app_.clock_->now().unix());
  // A failed restore leaves here, before the sync state, the key store and the side files are
  // touched.
  if (!restored) return std::unexpected(restored.error());
  InstalledCopy out{*restored, std::nullopt};

  // The open vault object describes the replaced file: whatever happens below, it must not
  // survive, or a later unlock and save would write the old vault over the installed one.
  auto reload = [&]() -> Status {
    {
      std::lock_guard lk(app_.mu_);
      app_.vault_.reset();
    }
    // Called after the inner block has released `mu_`.
    return load();
  };

  // Restoring a copy of the same vault keeps its sync state, secret key, saved devices and usage
  // index. For another vault they would describe the wrong data, so they are cleared.
  if (!previous || *previous != restored->vaultID) {
    // The one clean-up failure that ends the install early. The reload still runs first to drop
    // the old vault object; its own result is ignored in favour of the sync error.
    if (auto cleared = app_.sync_.clear(); !cleared) {
      (void)reload();
      return std::unexpected(cleared.error());
    }
    // One stamp for all three calls, so what they set aside from the same replacement can be
    // matched up.
    const std::string stamp = std::to_string(app_.clock_->now().unix());
    // Has to come before the clear below, which would leave nothing to copy.
    if (auto b = skStoreBackup(app_.dir_, stamp); !b)
      LogError("secret-key-store",
               util::Error("failed to save a copy of the previous vault's secret key"));
    // Recorded instead of returned, so the remaining clean-up and the reload still run.
    if (auto c = skStoreClear(app_.dir_); !c)
      out.err = util::Error("failed to remove the previous vault's secret key");
    // A failure with this file or the usage index is only logged and does not affect the result.
    if (auto b = backupRemove(app_.dir_ + "/saved_devices.dat", stamp); !b)
      LogError("saved devices", b.error());
    if (auto b = backupRemove(app_.dir_ + "/usage.dat", stamp); !b)
      LogError("usage index", b.error());
  }
  // By now the file has been replaced, so an error here means the installed vault did not load,
  // not that the old one is back.
  if (auto loaded = reload(); !loaded) return std::unexpected(loaded.error());
  return out;
}

// --- The App's copy methods ----------------------------------------------------------------------

Result<BackupResultDto> App::BackupSave() {
  return vaultService_.backupSave();
}

Result<BackupInfoDto> App::BackupPeek(std::string_view uploaded) {
  return vaultService_.backupPeek(uploaded);
}

void App::BackupCancel() {
  vaultService_.backupCancel();
}

Status App::BackupApply() {
  return vaultService_.backupApply();
}

Result<InstalledCopy> App::installVaultBackup(const std::string& copyPath) {
  return vaultService_.installBackup(copyPath);
}

void bindBackupMethods(shell::Bridge& bridge, App& app) {
  bridge.bind("main.App.BackupSave", [&app](const shell::Json&) -> shell::MethodResult {
    auto r = app.BackupSave();
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bridge.bind("main.App.BackupPeek", [&app](const shell::Json& args) -> shell::MethodResult {
    std::string uploaded;
    // No argument, an empty list or null leaves `uploaded` empty, which leads to the native
    // dialog. `["/tmp/x"]` is taken as an uploaded file, and `[5]` is refused.
    if (args.is_array() && !args.empty() && !args[0].is_null()) {
      if (!args[0].is_string())
        return std::unexpected(util::Error("argument 1: expected an uploaded file's path"));
      uploaded = args[0].get<std::string>();
    }
    auto r = app.BackupPeek(uploaded);
    if (!r) return std::unexpected(r.error());
    return r->toJson();
  });
  bridge.bind("main.App.BackupCancel", [&app](const shell::Json&) -> shell::MethodResult {
    app.BackupCancel();
    return shell::Json(nullptr);
  });
  bridge.bind("main.App.BackupApply", [&app](const shell::Json&) -> shell::MethodResult {
    if (auto r = app.BackupApply(); !r) return std::unexpected(r.error());
    return shell::Json(nullptr);
  });
}

}  // namespace velmora::desktop
