// The application object: the one service the front end calls by name ("main.App.<Method>").
//
//   auto app = desktop::NewApp();                 // vault path, clipboard, vault file lock
//   desktop::bindApp(bridge, *app);               // every method on the bridge
//   app->InitTwoFactor("pw");                     // a new version-3 vault, unlocked and saved
//
// `App` holds the open vault and the objects that live while it is unlocked. Every method checks
// its arguments before taking `mu`, holds `mu` only around the vault-core call (the unlock methods
// and ResetPassword across the key derivation), and saves after releasing it: `save` takes `mu`
// itself. Every change is on disk when the method returns. Errors are the exact texts the front
// end translates; "vault is not initialized" answers every vault-dependent method while no vault
// is loaded.
//
// Thread safety: every method may be called from any thread. Lock order: `mu` before the vault's
// own lock; `autoLockMu` and `vxMu` are never taken while `mu` is held. Ownership: one `App` per
// process; it owns the vault (its master key is wiped on lock and drop), the clipboard state and
// the vault file lock. Passwords and keys passed in are copied into wiped buffers.
#pragma once

#include <chrono>
#include <condition_variable>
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
#include "desktop/gateway/gateway_dto.hpp"
#include "desktop/gateway/gateway_hub.hpp"
#include "desktop/gateway/gateway_service.hpp"
#include "desktop/gateway/module_args.hpp"
#include "desktop/gateway/module_hub.hpp"
#include "desktop/nearby/transport_dto.hpp"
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
#include "desktop/timesource.hpp"
#include "desktop/updates/updates.hpp"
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

// The largest vault image `App::save` writes.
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

struct SecretKeyStatusDto {
  std::uint32_t Version = 0;
  bool Stored = false;
  bool NeedsMigration = false;
  [[nodiscard]] util::Json toJson() const;
};

// The result of a sync run: the run's counters and what the work before it did.
struct SyncResultDto {
  int Pulled = 0, Pushed = 0, Deleted = 0, Conflicts = 0, Rejected = 0, Unsigned = 0, Tampered = 0;
  bool BootstrapUploaded = false;
  bool TokenRotated = false;
  bool TokenRotationPending = false;
  bool RootForeign = false;
  // Records the server does not take for their size, so the user knows which to trim.
  struct Unsent {
    std::string ID;
    std::string Title;
  };
  std::vector<Unsent> TooLarge{};
  // Records a conflict touched, named by title (by id once the record is gone here).
  std::vector<Unsent> Conflicted{};
  [[nodiscard]] util::Json toJson() const;
};

struct SyncStatusDto {
  bool Configured = false;
  std::string Server;
  std::string LastSync;
  [[nodiscard]] util::Json toJson() const;
};

// A file type a save dialog offers: its display name and its globs.
struct DialogFilter {
  std::string name;
  std::vector<std::string> patterns;
};
using DialogFilters = std::vector<DialogFilter>;

// The native file dialogs, installed by the shell. Each answers the chosen path(s), or nothing
// when the user cancelled. A save dialog offers `filters` first and every other file as well.
struct FileDialogs {
  std::function<Result<std::optional<std::string>>(const std::string& title)> openOne;
  std::function<Result<std::vector<std::string>>(const std::string& title)> openMany;
  std::function<Result<std::optional<std::string>>(
      const std::string& title, const std::string& name, const DialogFilters& filters)>
      saveAs;
};

// Browser mode's stand-in for the dialogs: the page chooses a file through its own file input and
// uploads it, and downloads a file made for it. `isUpload` says whether a path is such an upload;
// `stage` gives a private path for a file the page will download.
struct PageFiles {
  std::function<bool(const std::string& path)> isUpload;
  std::function<Result<std::string>(const std::string& name)> stage;
};

// The App's dialogs over the shell's; an empty function gives none.
[[nodiscard]] FileDialogs fileDialogsFrom(
    std::function<Result<std::vector<std::string>>(
        int kind, const std::string& title, const std::string& name, const DialogFilters& filters)>
        run);

// Where the node of this process listens and announces, for instances under test: read once when
// the App is built from the environment setting VELMORA_TEST_NETWORK, a JSON object
// {"bind": "127.0.0.1", "discovery_port": 45000, "discovery_bind": ["127.0.0.1"],
//  "targets": ["127.0.0.1:45001"]}. Absent: the real network.
struct TestNetwork {
  std::string bind;
  int discoveryPort = 0;
  std::vector<std::string> discoveryBind;
  std::vector<std::string> targets;
  // "handshake_ms": the limit of every LAN handshake of this instance, the node's and the vault
  // hand-over's, also past the protocol's 10 s (sanitizer builds on a busy machine need more than
  // the real one); 0 keeps the real ones.
  int handshakeMs = 0;
};
[[nodiscard]] Result<std::optional<TestNetwork>> testNetworkFromEnv();
// A link just made, for the sender to pass on.
struct ShareCapabilityDto {
  std::string Capability;  // holds the channel key; wiped with the DTO
  std::string Title;
  std::string Server;
  std::int64_t ExpiresAt = 0;
  ShareCapabilityDto() = default;
  ShareCapabilityDto(ShareCapabilityDto&&) = default;
  ShareCapabilityDto& operator=(ShareCapabilityDto&&) = default;
  ~ShareCapabilityDto() { util::wipe(Capability); }
  [[nodiscard]] util::Json toJson() const;
};

// The record a received link added.
struct ShareImportDto {
  std::string ID;
  std::string Title;
  std::string Kind;
  std::int64_t ExpiresAt = 0;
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

  // --- Vault life cycle ----------------------------------------------------------------------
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

  // --- Local AI gateway (gateway_methods.cpp) -------------------------------------------------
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

  // --- Sync ----------------------------------------------------------------------------------
  // Registers the vault on the server, saves the configuration, uploads the join data and runs
  // a first sync (whose failure only reaches the process log).
  [[nodiscard]] Status SyncConfigure(std::string_view serverURL);
  [[nodiscard]] Result<SyncResultDto> SyncNow();
  // Works while the vault is locked.
  [[nodiscard]] Result<SyncStatusDto> SyncStatus() const;
  // Removes the sync files and the token file; nothing is sent to the server.
  [[nodiscard]] Status SyncClear();

  // --- Nearby devices (transport_service.cpp) ------------------------------------------------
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

  // --- Joining another device and the switch to the secret key ---------------------------------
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

  // --- Share links ----------------------------------------------------------------------------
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

  // --- Updates (update_methods.cpp); none touches the vault or takes `mu` ----------------------
  [[nodiscard]] Result<UpdateCheckResultDto> CheckForUpdates();
  // Forgets any earlier download first; emits "update:progress" while the build arrives.
  [[nodiscard]] Result<UpdateDownloadResultDto> DownloadUpdate();
  // Hashes the remembered file again, then hands it to the system's installer.
  [[nodiscard]] Status InstallUpdate();
  [[nodiscard]] Status OpenExternalURL(std::string_view address);

  // --- Vault copies (backup_methods.cpp) -----------------------------------------------------
  [[nodiscard]] Result<BackupResultDto> BackupSave();
  // `uploaded`: in browser mode, the copy the page uploaded instead of a dialog's choice.
  [[nodiscard]] Result<BackupInfoDto> BackupPeek(std::string_view uploaded = {});
  void BackupCancel();
  [[nodiscard]] Status BackupApply();
  // Replaces this device's vault file by the vault inside a copy and reloads it, locked. A copy
  // of another vault sets this device's state of the previous one aside.
  [[nodiscard]] Result<InstalledCopy> installVaultBackup(const std::string& copyPath);

  // --- Vault hand-over (vault_xfer.cpp) -------------------------------------------------------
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
  [[nodiscard]] const std::optional<util::Error>& openErr() const { return openErr_; }
  [[nodiscard]] bool autoLockRunning() const { return session_.autoLockRunning(); }

 private:
  void afterUnlockLocked();
  void startTransportSoon();
  void p2pStopLocked();
  void emitTransportStatus();
  void wireTransportEvents(peers::Hub& hub);
  [[nodiscard]] Result<std::shared_ptr<peers::Hub>> hubOrErr() const;
  [[nodiscard]] Status sendPathWithPin(std::string_view peerID, const std::string& path,
                                       std::string& pin);
  [[nodiscard]] Result<std::optional<std::string>> pickOne();
  void noteReceived(const std::string& path);
  [[nodiscard]] bool wasReceived(const std::string& path) const;
  void stopCurrentVaultXfer();
  // The loaded vault, read under `mu`; "vault is not initialized" without one.
  [[nodiscard]] Result<std::shared_ptr<core::Vault>> loadedLocked() const;
  // One record change under `mu`, then a save after releasing it.
  [[nodiscard]] Status changeAndSave(const std::function<core::Status(core::Vault&)>& change);
  // The vault file may be read and written: no other process holds it and its folder is
  // privately ours.
  [[nodiscard]] Status vaultFileUsable() const;
  // save() for a caller that holds `mu`.
  [[nodiscard]] Status saveLocked();
  // The last saved file image (ciphertext only), kept so that the next save writes into pages
  // the process already has. Guarded by `mu`; released at Lock.
  util::Bytes saveImage_;
  // Installs a freshly created vault and saves it; a vault whose first save fails is dropped.
  [[nodiscard]] Status installAndSave(std::unique_ptr<core::Vault> v);
  friend std::unique_ptr<App> NewApp(AppOptions opts);
  friend class vaultRuns;
  [[nodiscard]] std::shared_ptr<const VaultXferEnv> vaultXferEnv();
  // The derived sync token of the open vault (wiped with the value).
  struct SyncToken {
    std::string token;  // 64 lower-case hex
    std::string hash;   // SHA-256 of the token bytes, 64 lower-case hex
    core::ID vaultId{};
    SyncToken() = default;
    SyncToken(SyncToken&&) = default;
    SyncToken& operator=(SyncToken&&) = default;
    ~SyncToken() { util::wipe(token); }
  };
  [[nodiscard]] Result<SyncToken> appSyncToken();
  [[nodiscard]] Result<util::Bytes> bootstrapBlob();
  // The work before a run (the join data, the token's move to the derived one); fills the
  // result's flags and may adopt a new token into `cfg`, never fails.
  void prepareSync(sync::SyncConfig& cfg, SyncResultDto& result);
  // The outcome of a rotation attempt.
  enum class rootState { pending = 0, established = 1, foreign = 2 };
  struct Rotation {
    bool rotated = false;
    rootState state = rootState::pending;
  };
  // Moves `cfg` to the derived token `token` (hash `hash`) and settles the server's token list.
  // Runs without `mu`.
  [[nodiscard]] Rotation applyTokenRotation(sync::SyncConfig& cfg, std::string_view vaultHex,
                                            std::string_view token, std::string_view hash);
  void revokeLegacyToken(sync::SyncConfig& cfg, std::string_view vaultHex, std::string_view token);
  struct PostMigration {
    bool uploaded = false;
    Rotation rotation;
  };
  [[nodiscard]] PostMigration postMigrationSync(sync::SyncConfig& cfg, std::string_view vaultHex);
  // Writes `cfg` unless sync was cleared or configured for another vault meanwhile.
  [[nodiscard]] Status saveOwnSyncConfig(const sync::SyncConfig& cfg);
  // The shared tail of SyncNow and SyncConfigure: the run under `mu`, then the saves.
  // A join's first run skips the token work (the token was just registered).
  [[nodiscard]] Result<SyncResultDto> runFullSync(sync::SyncConfig cfg, bool prepare = true);
  // Lock's first step: a run in flight stops and saves nothing.
  void stopSyncRun();
  // The memory API's store: each call takes the vault that App holds at that moment.
  friend class moduleStore;
  // The gateway reads the vault under `mu` and saves it.
  friend class GatewayService;
  // The session reads the vault and the sign-in window under `mu`, and auto-lock locks the App.
  friend class SessionService;
  // Share links read the vault under `mu`, save it, and use the sync transport and the clock.
  friend class ShareService;
  [[nodiscard]] static std::shared_ptr<memoryapi::Store> newModuleStore(App& app);

  mutable std::mutex mu_;
  std::shared_ptr<core::Vault> vault_;  // guarded by mu_
  std::string path_;
  std::string dir_;
  std::shared_ptr<peers::Hub> p2p_;  // guarded by mu_
  GatewayService gateway_;
  ShareService share_{*this};
  shell::Window* authWin_ = nullptr;  // guarded by mu_
  shell::Window* mainWin_ = nullptr;  // guarded by mu_
  std::string pendingRestore_;        // guarded by mu_
  bool transportOnUnlock_ = true;
  std::mutex starterMu_;
  std::condition_variable starterCv_;
  int starters_ = 0;  // guarded by starterMu_
  std::optional<TestNetwork> testNet_;
  mutable std::mutex dialogMu_;
  FileDialogs dialogs_;  // guarded by dialogMu_
  PageFiles pageFiles_;  // guarded by dialogMu_
  // Paths reported in "transport:file-received", across hub restarts.
  mutable std::mutex recvMu_;
  std::vector<std::string> received_;  // guarded by recvMu_
  std::mutex vxMu_;
  std::shared_ptr<vaultXfer> vx_;        // guarded by vxMu_
  bool vxStarting_ = false;              // guarded by vxMu_
  std::shared_ptr<VaultXferEnv> vxEnv_;  // guarded by vxMu_
  std::optional<vaultlock::Lock> vaultLock_;
  std::optional<util::Error> openErr_;
  const util::Clock* clock_ = nullptr;
  TimeSource* time_ = nullptr;  // the same source, with its timers
  sync::Transport syncTransport_;
  std::mutex syncRunMu_;                  // guards syncRun_; never held with `mu`
  std::optional<util::Context> syncRun_;  // the run in flight, cancelled by Lock
  UpdateService updates_;
  std::unique_ptr<ModuleHub> mod_;
  void forgetBiometricKey() { session_.forgetBiometricKey(); }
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
