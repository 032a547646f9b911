// Record sync as the App runs it: configuring, running, inspecting and clearing it, the work
// before each run (pending join data, the move to the derived token), joining this device to a
// vault of another one, the join code shown to that other device, and the switch of an older
// vault to the secret key. The App's Sync*, Join*, ConnectCodeKind and MigrateToUnified methods
// delegate here. The files are in sync_files.hpp, the join codes in join.hpp, the protocol and
// the run in src/sync.
//
// Thread safety: every method may be called from any thread. The service reads and installs the
// App's vault under the App's `mu` (taken here around the short steps, never across a server
// call or an Argon2id run) and saves through the App, as its friend. `runMu_` guards the run in
// flight and is never held with `mu`. Ownership: one per App, which outlives it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/vault.hpp"
#include "desktop/result.hpp"
#include "desktop/sync/join.hpp"
#include "sync/sync.hpp"
#include "util/context.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

class App;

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

class SyncService {
 public:
  // `transport`: how sync requests travel (tests: a CA file for their TLS server).
  SyncService(App& app, sync::Transport transport) : app_(app), transport_(std::move(transport)) {}
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // --- Sync ----------------------------------------------------------------------------------
  [[nodiscard]] Status configure(std::string_view serverURL);
  [[nodiscard]] Result<SyncResultDto> runNow();
  [[nodiscard]] Result<SyncStatusDto> status() const;
  [[nodiscard]] Status clear();
  // Lock's first step: a run in flight stops and saves nothing.
  void stopRun();
  // The transport every server call of the App uses (share links too); the context is per run.
  [[nodiscard]] const sync::Transport& transport() const { return transport_; }

  // --- Joining and the switch to the secret key ----------------------------------------------
  [[nodiscard]] Result<JoinResultDto> join(const JoinRequestDto& req);
  [[nodiscard]] Result<JoinResultDto> joinFromQR(std::string_view qr, std::string_view password);
  [[nodiscard]] Result<JoinInfoDto> joinPayload();
  [[nodiscard]] static std::string connectCodeKind(std::string_view text);
  [[nodiscard]] Result<MigrateResultDto> migrateToUnified(std::string_view password);

 private:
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
  // The shared tail of runNow() and configure(): the run under `mu`, then the saves.
  // A join's first run skips the token work (the token was just registered).
  [[nodiscard]] Result<SyncResultDto> runFullSync(sync::SyncConfig cfg, bool prepare = true);

  App& app_;
  sync::Transport transport_;
  std::mutex runMu_;                  // guards run_; never held with `mu`
  std::optional<util::Context> run_;  // the run in flight, cancelled by Lock
};

}  // namespace velmora::desktop
