// The application object: the one service the front end calls by name ("main.App.<Method>").
//
//   auto app = desktop::NewApp();                 // vault path, clipboard, vault file lock
//   desktop::bindApp(bridge, *app);               // every method on the bridge
//   app->InitTwoFactor("pw");                     // a new version-3 vault, unlocked and saved
//
// `App` holds the open vault, where it lives and the windows, and owns one service per feature
// (the vault's life cycle, sync and joining, nearby devices, the vault hand-over, share links, the
// gateway, updates, the module channel and the session) in the feature's folder; its public
// methods are the bridge's names and delegate to them. Every method checks its arguments before
// taking `mu`, holds `mu` only around the vault-core call (the unlock methods and ResetPassword
// across the key derivation), and saves after releasing it: `save` takes `mu` itself. Every
// change is on disk when the method returns. Errors are the exact texts the front end translates;
// "vault is not initialized" answers every vault-dependent method while no vault is loaded.
//
// Thread safety: every method may be called from any thread. Lock order: `mu` before the vault's
// own lock; `autoLockMu` and the hand-over's lock are never taken while `mu` is held. Ownership:
// one `App` per process; it owns the vault (its master key is wiped on lock and drop), the
// clipboard state and the vault file lock. Passwords and keys passed in are copied into wiped
// buffers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault.hpp"
#include "desktop/dto.hpp"
#include "desktop/file_dialogs.hpp"
#include "desktop/gateway/gateway_dto.hpp"
#include "desktop/gateway/gateway_hub.hpp"
#include "desktop/gateway/gateway_service.hpp"
#include "desktop/gateway/module_args.hpp"
#include "desktop/gateway/module_hub.hpp"
#include "desktop/nearby/handover_service.hpp"
#include "desktop/nearby/transport_dto.hpp"
#include "desktop/nearby/transport_service.hpp"
#include "desktop/nearby/vault_xfer.hpp"
#include "desktop/result.hpp"
#include "desktop/session/autolock.hpp"
#include "desktop/session/biometric.hpp"
#include "desktop/session/clipboard.hpp"
#include "desktop/session/errorlog.hpp"
#include "desktop/session/session_service.hpp"
#include "desktop/session/usage.hpp"
#include "desktop/share/share_service.hpp"
#include "desktop/sync/join.hpp"
#include "desktop/sync/sync_service.hpp"
#include "desktop/timesource.hpp"
#include "desktop/updates/updates.hpp"
#include "desktop/vault/vault_service.hpp"
#include "peers/peers.hpp"
#include "platform/clipboard.hpp"
#include "share/share.hpp"
#include "sync/sync.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "vaultcopy/vaultcopy.hpp"
#include "vaultlock/vaultlock.hpp"

namespace velmora::shell {
class Bridge;
class Window;
}  // namespace velmora::shell

namespace velmora::desktop {

struct SecretKeyStatusDto {
  std::uint32_t Version = 0;
  bool Stored = false;
  bool NeedsMigration = false;
  [[nodiscard]] util::Json toJson() const;
};

struct AppOptions {
  std::string path;                          // the vault file; empty: vaultPath()
  platform::Clipboard* clipboard = nullptr;  // empty: an in-process clipboard
  TimeSource* time = nullptr;                // empty: the system time source
  // Auto-lock's probes; empty: the platform's (tests drive their own).
  std::function<autoLockProbes()> probes = {};
  // The fingerprint verifier (the program: the system's); empty: none, every answer "no device".
  platform::BiometricVerifier* verifier = nullptr;
  // How sync requests travel (tests: a CA file for their TLS server); the context is per run.
  sync::Transport syncTransport{};
  // Start the nearby-devices transport after each unlock.
  bool transportOnUnlock = true;
  // Where updates come from and which key signs them; empty: the build's settings.
  UpdateSettings updates{};
  // Where the gateway listens; empty: VELMORA_GATEWAY_ADDR (127.0.0.1 only), else 127.0.0.1:8787.
  std::string gatewayAddr{};
  // How the gateway's threat base is built; empty: the built-in feed sources.
  ThreatBuildFn gatewayThreatBuild{};
};

class App {
 public:
  explicit App(AppOptions opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- Vault life cycle (vault/) ------------------------------------------------------------
  [[nodiscard]] bool Exists() const;
  [[nodiscard]] Status Load();
  // A version-1 vault; the recovery code (32 lower-case hex characters).
  [[nodiscard]] Result<std::string> Init(std::string_view password);
  // A version-3 vault and its secret key's display form, handed out this once.
  [[nodiscard]] Result<InitTwoFactorDto> InitTwoFactor(std::string_view password);
  [[nodiscard]] Status Unlock(std::string_view password);
  [[nodiscard]] Status UnlockWithSecretKey(std::string_view password, std::string_view secretKey);
  [[nodiscard]] Status UnlockRecovery(std::string_view code);
  void Lock();
  [[nodiscard]] Status ResetPassword(std::string_view newPassword);
  [[nodiscard]] Status ResetVault();
  [[nodiscard]] std::string AppVersion() const;
  // The vault file's full path on this platform, for the screen that asks the user to keep a copy.
  [[nodiscard]] std::string VaultPath() const { return path_; }

  // --- Records -------------------------------------------------------------------------------
  [[nodiscard]] Result<std::vector<ItemDto>> List() const { return Search(""); }
  [[nodiscard]] Result<std::vector<ItemDto>> Search(std::string_view q) const;
  // The JSON text of List() and Search(q), written straight from the opened records.
  [[nodiscard]] Result<util::JsonText> ListText() const { return SearchText(""); }
  [[nodiscard]] Result<util::JsonText> SearchText(std::string_view q) const;
  [[nodiscard]] Result<ItemDto> GetItem(std::string_view id) const;
  [[nodiscard]] Result<std::vector<FieldDto>> DefaultFields(std::string_view kind) const;
  [[nodiscard]] Result<std::string> AddItem(std::string_view kind, std::string_view title,
                                            const std::vector<FieldDto>& fields);
  [[nodiscard]] Status UpdateItem(std::string_view id, std::string_view kind,
                                  std::string_view title, const std::vector<FieldDto>& fields);
  [[nodiscard]] Status DeleteItem(std::string_view id);
  [[nodiscard]] Status SetFavorite(std::string_view id, bool favorite);
  [[nodiscard]] Status SetOrganization(std::string_view id, std::string_view category,
                                       std::string_view tags);
  [[nodiscard]] Result<SecurityScoreDto> SecurityScore() const;
  [[nodiscard]] Result<std::vector<MemoryDto>> ListMemory() const;
  [[nodiscard]] Result<MemoryDto> AddMemory(std::string_view type, std::string_view title,
                                            std::string_view content);

  // --- Device-local keys ---------------------------------------------------------------------
  [[nodiscard]] SecretKeyStatusDto SecretKeyStatus() const;
  // The stored key's display form (the caller wipes it).
  [[nodiscard]] Result<std::string> RevealSecretKey() const;

  // --- Usage index ---------------------------------------------------------------------------
  // Record id (lower-case hex) -> Unix seconds of its last use on this device.
  [[nodiscard]] Result<std::map<std::string, std::int64_t>> UsageMap();
  // "the usage index could not be saved" after the cause went to the error log.
  [[nodiscard]] Status UsageTouch(std::string_view id);

  // --- Biometric unlock ----------------------------------------------------------------------
  [[nodiscard]] bool BiometricAvailable() const { return session_.biometric().Available(); }
  [[nodiscard]] bool BiometricEnabled() const { return session_.biometric().Enabled(); }
  [[nodiscard]] Status BiometricEnable();
  [[nodiscard]] Status BiometricDisable() { return session_.biometric().Disable(); }
  // Prompts over the sign-in window; the outcome arrives as an event.
  void BiometricAuth(std::string reason);
  [[nodiscard]] Status BiometricUnlock();
  // Ends a verification under way, reported as "cancelled" (the prompt's window was closed).
  void BiometricCancel() { session_.biometric().Cancel(); }
  // While a prompt is open the window code leaves the sign-in window's input to it.
  [[nodiscard]] bool biometricPromptPending() const { return session_.biometric().promptPending(); }

  // --- Error log ---------------------------------------------------------------------------
  // `errors.log` beside the vault and its record count.
  [[nodiscard]] Result<ErrorLogInfoDto> ErrorLogInfo() const;
  // Shows the log in the file manager; a log not written yet is no error.
  [[nodiscard]] Status RevealErrorLog() const;

  // --- Module mode (the assistant's memory channel) ------------------------------------------
  // Never fails; all zero when there is no module hub.
  [[nodiscard]] ModuleStatusDto ModuleStatus() const;
  // Closes the channel ("user"); the server shutdown's error. Closed already: success.
  [[nodiscard]] Status ModuleStop();
  // Opens the channel with the command line's settings.
  [[nodiscard]] Status startModule(const moduleControl& c);
  // A second launch handed over, program name first: its module arguments (re)open the channel,
  // failures only go to the error log, and the existing window comes forward.
  void handleSecondInstance(const std::vector<std::string>& args);

  // --- Local AI gateway (gateway/) ------------------------------------------------------------
  // Creates the hub on first use; saves the vault when the start changed it (its first token).
  [[nodiscard]] Status GatewayStart();
  void GatewayStop();
  [[nodiscard]] Result<GatewayStatusDto> GatewayStatus() const;
  [[nodiscard]] Result<GatewayThreatDto> GatewayThreatStatus() const;
  [[nodiscard]] Result<GatewayThreatDto> GatewayThreatUpdate();
  [[nodiscard]] Result<std::string> GatewayToken() const;
  [[nodiscard]] Result<std::vector<server::FindingEntry>> GatewayFindings(std::int64_t limit) const;
  [[nodiscard]] Result<std::vector<GatewayProviderDto>> GatewayProviders() const;
  [[nodiscard]] Status GatewaySetProvider(const GatewayProviderDto& p);
  [[nodiscard]] Status GatewaySetProviderKey(std::string_view name, std::string_view key);
  [[nodiscard]] Status GatewaySetProviderAuthStyle(std::string_view name, std::string_view style);
  // The provider form's one save: settings, auth style and (when not empty) key in one store, one
  // vault write and one audit row. An empty key keeps the stored one.
  [[nodiscard]] Status GatewaySaveProvider(const GatewayProviderDto& p, std::string_view style,
                                           std::string_view key);
  [[nodiscard]] Status GatewayDeleteProvider(std::string_view name);
  // An empty list without a hub, nothing (null) while stopped.
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> GatewayProfiles() const;
  [[nodiscard]] std::vector<GatewayRegistryTypeDto> GatewayRegistryTypes() const;
  [[nodiscard]] Result<std::string> GatewayActiveProfile() const;
  [[nodiscard]] Status GatewaySetProfile(std::string_view name);
  [[nodiscard]] Result<GatewayProfileDto> GatewayReadProfile(std::string_view name) const;
  [[nodiscard]] Status GatewayWriteProfile(std::string_view name, const GatewayProfileDto& p);
  [[nodiscard]] Result<std::vector<GatewayAuditDto>> GatewayAuditLog(std::int64_t limit) const;
  [[nodiscard]] Status GatewayPair(std::string_view browser, std::string_view extensionID);
  // The stored gateway settings; a new value is stored and reaches a running gateway at once.
  [[nodiscard]] Result<GatewaySettings> GatewaySettingsGet() const;
  [[nodiscard]] Status GatewaySetSettings(const GatewaySettings& s);

  // --- Sync (sync/) --------------------------------------------------------------------------
  // Registers the vault on the server, saves the configuration, uploads the join data and runs
  // a first sync (whose failure only reaches the process log).
  [[nodiscard]] Status SyncConfigure(std::string_view serverURL);
  [[nodiscard]] Result<SyncResultDto> SyncNow();
  // Works while the vault is locked.
  [[nodiscard]] Result<SyncStatusDto> SyncStatus() const;
  // Removes the sync files and the token file; nothing is sent to the server.
  [[nodiscard]] Status SyncClear();

  // --- Nearby devices (nearby/) -------------------------------------------------------------
  [[nodiscard]] Result<TransportStatusDto> TransportStart();
  void TransportStop();
  [[nodiscard]] TransportStatusDto TransportStatus() const;
  [[nodiscard]] std::vector<PeerDto> TransportPeers() const;
  // This device's name as nearby devices see it ("device.json" beside the vault); a rename is
  // announced at once when the transfer runs.
  [[nodiscard]] Result<std::string> DeviceName() const;
  [[nodiscard]] Result<std::string> SetDeviceName(std::string_view name);
  [[nodiscard]] Status TransportSendPath(std::string_view peerID, std::string_view path);
  [[nodiscard]] Status TransportPickAndSend(std::string_view peerID);
  [[nodiscard]] Result<std::vector<std::string>> TransportPickFiles();
  // False when the dialog was cancelled or failed (the failure is the error).
  // `uploaded`: in browser mode, the file the page uploaded instead of a dialog's choice.
  [[nodiscard]] Result<bool> TransportPickAndSendWithPin(std::string_view peerID,
                                                         std::string_view pinText,
                                                         std::string_view uploaded = {});
  [[nodiscard]] Result<GuestDto> TransportGuestStart();
  [[nodiscard]] Result<GuestDto> TransportGuestStop();
  [[nodiscard]] GuestDto TransportGuestState() const;
  [[nodiscard]] Result<std::vector<SavedDeviceDto>> TransportSavedDevices() const;
  [[nodiscard]] Status TransportSavedReset();
  [[nodiscard]] Status TransportSavedRemove(std::string_view peerID);
  [[nodiscard]] Status TransportSavedGrant(std::string_view peerID, bool on);
  [[nodiscard]] Status TransportSavedGrantExtend(std::string_view peerID);
  [[nodiscard]] Result<PairingDto> TransportPairingStart();
  [[nodiscard]] PairingDto TransportPairingState() const;
  void TransportPairingStop();
  [[nodiscard]] Status TransportSendPathToSaved(std::string_view peerID, std::string_view path);
  [[nodiscard]] Status TransportPickAndSendToSaved(std::string_view peerID);
  [[nodiscard]] Result<SavedDeviceDto> TransportPairWithQR(std::string_view qr);
  [[nodiscard]] Result<SavedDeviceDto> TransportPairWithCode(std::string_view peerID,
                                                             std::string_view code);
  [[nodiscard]] Status TransportApproveIncoming(std::string_view token, bool accept);
  // Only files this process reported as received may be opened or shown.
  [[nodiscard]] Status TransportOpenFile(std::string_view path);
  [[nodiscard]] Status TransportRevealFile(std::string_view path);
  [[nodiscard]] Status TransportSendClip(std::string_view peerID, std::string_view text);
  [[nodiscard]] Status ClipSendToPeer(std::string_view id, std::string_view peerID);
  [[nodiscard]] Status ClipSendCurrentToPeer(std::string_view peerID);
  void setFileDialogs(FileDialogs d);
  void setPageFiles(PageFiles f);
  // The hub of the open vault, or nothing (tests).
  [[nodiscard]] std::shared_ptr<peers::Hub> transportHub() const;

  // --- Joining another device and the switch to the secret key (sync/) -----------------------
  // Builds this device's vault from the server's join data, registers the derived token, saves
  // the vault, the key and the sync configuration and pulls the records. Once the vault file is
  // written the join stands: a later failure is reported in "first_sync_error".
  [[nodiscard]] Result<JoinResultDto> JoinVault(const JoinRequestDto& req);
  [[nodiscard]] Result<JoinResultDto> JoinVaultFromQR(std::string_view qr,
                                                      std::string_view password);
  // The join code for another device; shown on this device's screen only.
  [[nodiscard]] Result<JoinInfoDto> JoinQRPayload();
  // "vault", "join", "pair" or "" for a scanned text; never fails.
  [[nodiscard]] std::string ConnectCodeKind(std::string_view text) const;
  // Switches a version 1 or 2 vault to the secret key (version 3) and, for a vault that was
  // version 1 with sync configured, starts the move to the derived sync token.
  [[nodiscard]] Result<MigrateResultDto> MigrateToUnified(std::string_view password);

  // --- Share links (share/) ------------------------------------------------------------------
  // Seals one record for one recipient on `server`; a lifetime of zero or less is 7 days.
  [[nodiscard]] Result<ShareCapabilityDto> ShareItem(std::string_view id, std::string_view server,
                                                     std::chrono::seconds lifetime);
  [[nodiscard]] Result<ShareCapabilityDto> ShareItemHours(std::string_view id,
                                                          std::string_view server,
                                                          std::int64_t hours);
  // Takes the one-shot envelope, then opens it: a link with a mistyped key is used up.
  [[nodiscard]] Result<ShareImportDto> ReceiveShare(std::string_view link);
  // Revokes a link of the registry; works while the vault is locked.
  [[nodiscard]] Status ShareDelete(std::string_view server, std::string_view shareVaultId,
                                   std::string_view itemId);
  // Expired rows are revoked and dropped first.
  [[nodiscard]] Result<std::vector<share::ShareRecord>> ShareList();

  // --- Updates (updates/); none touches the vault or takes `mu` -------------------------------
  [[nodiscard]] Result<UpdateCheckResultDto> CheckForUpdates();
  // Forgets any earlier download first; emits "update:progress" while the build arrives.
  [[nodiscard]] Result<UpdateDownloadResultDto> DownloadUpdate();
  // Hashes the remembered file again, then hands it to the system's installer.
  [[nodiscard]] Status InstallUpdate();
  [[nodiscard]] Status OpenExternalURL(std::string_view address);

  // --- Vault copies (vault/) -----------------------------------------------------------------
  [[nodiscard]] Result<BackupResultDto> BackupSave();
  // `uploaded`: in browser mode, the copy the page uploaded instead of a dialog's choice.
  [[nodiscard]] Result<BackupInfoDto> BackupPeek(std::string_view uploaded = {});
  void BackupCancel();
  [[nodiscard]] Status BackupApply();
  // Replaces this device's vault file by the vault inside a copy and reloads it, locked. A copy
  // of another vault sets this device's state of the previous one aside.
  [[nodiscard]] Result<InstalledCopy> installVaultBackup(const std::string& copyPath);

  // --- Vault hand-over (nearby/) ------------------------------------------------------------
  // One hand-over at a time; an ended one stays current until VaultStop or a new start.
  [[nodiscard]] Result<VaultStateDto> VaultGiveStart();
  [[nodiscard]] Result<VaultStateDto> VaultReceiveStart();
  [[nodiscard]] Result<VaultStateDto> VaultTakeStart(std::string_view code);
  // Never fails: a running hand-over is stopped, an ended one dismissed.
  VaultStateDto VaultStop();
  [[nodiscard]] VaultStateDto VaultState();
  [[nodiscard]] Status VaultApprove(std::string_view token, bool accept);
  [[nodiscard]] Status VaultPassword(std::string_view token, std::string_view password,
                                     bool accept);
  // Tests replace free space, interfaces and the idle limit; takes effect for the next run.
  void setVaultXferEnv(VaultXferEnv env);

  // --- Windows and shutdown ------------------------------------------------------------------
  void setWindows(shell::Window* auth, shell::Window* main);
  void EnterMain();
  void EnterAuth();
  // The window that fits the vault's state, brought to the front (second launch).
  void raiseExisting();
  // The global command-palette shortcut: only while the vault is unlocked and the main window
  // exists, it brings that window forward and emits "palette:open".
  void PaletteShortcut();
  // The clipboard hotkey: only while the vault is unlocked and the main window exists, it brings
  // that window forward and emits "cliphist:toggle".
  void onClipHotkey();
  Status ServiceShutdown();

  // --- For the other subsystems ----------------------------------------------------------------
  // Writes the open vault ("storage is full" above 64 MiB). The caller must not hold `mu`.
  [[nodiscard]] Status save();
  [[nodiscard]] const std::string& vaultFile() const { return path_; }
  [[nodiscard]] const std::string& vaultDir() const { return dir_; }
  [[nodiscard]] clipState& clip() { return session_.clip(); }
  // The lock error of start-up, if another process holds the vault.
  [[nodiscard]] const std::optional<util::Error>& openErr() const {
    return vaultService_.openErr();
  }
  [[nodiscard]] bool autoLockRunning() const { return session_.autoLockRunning(); }

 private:
  // The loaded vault, read under `mu`; "vault is not initialized" without one.
  [[nodiscard]] Result<std::shared_ptr<core::Vault>> loadedLocked() const;
  // One record change under `mu`, then a save after releasing it.
  [[nodiscard]] Status changeAndSave(const std::function<core::Status(core::Vault&)>& change);
  // The vault file may be read and written: no other process holds it and its folder is
  // privately ours.
  [[nodiscard]] Status vaultFileUsable() const;
  // save() for a caller that holds `mu`.
  [[nodiscard]] Status saveLocked();
  void forgetBiometricKey() { session_.forgetBiometricKey(); }
  friend std::unique_ptr<App> NewApp(AppOptions opts);
  // Each feature reads (and some replace) the vault under `mu`, saves it through the App and
  // calls the others' life-cycle steps.
  friend class VaultService;
  friend class SyncService;
  friend class TransportService;
  friend class HandoverService;
  friend class vaultRuns;
  friend class GatewayService;
  friend class ShareService;
  // The session reads the vault and the sign-in window under `mu`, and auto-lock locks the App.
  friend class SessionService;
  // The memory API's store: each call takes the vault that App holds at that moment.
  friend class moduleStore;
  [[nodiscard]] static std::shared_ptr<memoryapi::Store> newModuleStore(App& app);

  // What every feature shares: the open vault, where it lives, the windows and the clock.
  mutable std::mutex mu_;
  std::shared_ptr<core::Vault> vault_;  // guarded by mu_
  std::string path_;
  std::string dir_;
  shell::Window* authWin_ = nullptr;  // guarded by mu_
  shell::Window* mainWin_ = nullptr;  // guarded by mu_
  const util::Clock* clock_ = nullptr;
  TimeSource* time_ = nullptr;  // the same source, with its timers
  FileChooser dialogs_;

  // The features. Declaration order is destruction order: the destructor stops their threads and
  // timers first, and the session goes first of all.
  TransportService transport_;
  GatewayService gateway_;
  ShareService share_{*this};
  HandoverService handover_{*this};
  VaultService vaultService_{*this};
  SyncService sync_;
  UpdateService updates_;
  std::unique_ptr<ModuleHub> mod_;
  // Last, so its auto-lock stops before anything its hooks touch goes away.
  SessionService session_;
};

// Builds the application object and takes the vault file lock; a lock failure goes to openErr.
[[nodiscard]] std::unique_ptr<App> NewApp(AppOptions opts = {});

// Registers every App method on the bridge under "main.App.<Method>", with the front end's
// argument order.
void bindApp(shell::Bridge& bridge, App& app);
// The error log's methods, "ErrorLogInfo" and "RevealErrorLog" (bindApp calls it).
void bindErrorLogMethods(shell::Bridge& bridge, App& app);
// The sync methods, "SyncConfigure", "SyncNow", "SyncStatus" and "SyncClear" (bindApp calls it).
void bindSyncMethods(shell::Bridge& bridge, App& app);
// "JoinVault", "JoinVaultFromQR", "JoinQRPayload", "ConnectCodeKind" and "MigrateToUnified".
void bindJoinMethods(shell::Bridge& bridge, App& app);
// The share-link methods, "ShareItemHours", "ReceiveShare", "ShareDelete" and "ShareList"
// (bindApp calls it).
void bindShareMethods(shell::Bridge& bridge, App& app);
// The module methods, "ModuleStatus" and "ModuleStop" (bindApp calls it).
void bindModuleMethods(shell::Bridge& bridge, App& app);
// The nearby-devices methods, "Transport*" and the clipboard's peer sends (bindApp calls it).
void bindTransportMethods(shell::Bridge& bridge, App& app);
// "CheckForUpdates", "DownloadUpdate", "InstallUpdate" and "OpenExternalURL" (bindApp calls it).
void bindUpdateMethods(shell::Bridge& bridge, App& app);
// The copy-file methods, "Backup*" (bindApp calls it).
void bindBackupMethods(shell::Bridge& bridge, App& app);
// The hand-over methods, "Vault*" of the hand-over (bindApp calls it).
void bindVaultXferMethods(shell::Bridge& bridge, App& app);
// The gateway methods, "Gateway*" (bindApp calls it).
void bindGatewayMethods(shell::Bridge& bridge, App& app);

}  // namespace velmora::desktop
