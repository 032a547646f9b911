// The work before each sync run: pending join data goes up, and a vault that logged in with a
// server-issued token moves to the token every device derives from the master key. The server's
// token list then shows whether this device's derived token is the vault's live root token; the
// issued "legacy" token is revoked once it is. None of this ever fails a run: its outcome
// reaches the user through the run's four flags. Every request runs without `mu`.
#include "desktop/app.hpp"
#include "desktop/sync/sync_files.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {

Status SyncService::saveOwnSyncConfig(const sync::SyncConfig& cfg) {
  std::lock_guard lk(syncFilesMutex());
  auto now = loadSyncConfig(app_.dir_);
  if (!now) return std::unexpected(now.error());
  // Cleared or configured again meanwhile: this run's view must not bring the old one back.
  if (!*now || (*now)->VaultID != cfg.VaultID || (*now)->Server != cfg.Server)
    return std::unexpected(util::Error("the sync configuration changed during the run"));
  return saveSyncConfig(app_.dir_, cfg);
}

void SyncService::prepareSync(sync::SyncConfig& cfg, SyncResultDto& result) {
  auto tok = appSyncToken();
  if (!tok) return;
  const std::string vaultHex = util::hexEncode(tok->vaultId);
  if (vaultHex != cfg.VaultID) return;
  const sync::Transport& t = transport_;

  auto st = loadSyncState(app_.dir_);
  if (st && *st && (*st)->bootstrapPending) {
    auto doc = bootstrapBlob();
    if (doc && sync::uploadBootstrap(cfg.Server, cfg.VaultID, cfg.Token, *doc, t)) {
      result.BootstrapUploaded = true;
      // Saved at once, under the files' lock, so the run's own save cannot undo it.
      std::lock_guard lk(syncFilesMutex());
      auto again = loadSyncState(app_.dir_);
      if (again && *again) {
        (*again)->bootstrapPending = false;
        (void)saveSyncState(app_.dir_, **again);
      }
    }
  }

  if (cfg.RootForeign) {
    result.RootForeign = true;
    return;
  }
  if (cfg.RootConfirmed && cfg.LegacyRevoked) return;
  const Rotation r = applyTokenRotation(cfg, vaultHex, tok->token, tok->hash);
  switch (r.state) {
    case rootState::established:
      result.TokenRotated = r.rotated;
      break;
    case rootState::pending:
      result.TokenRotationPending = true;
      break;
    case rootState::foreign:
      cfg.RootForeign = true;
      (void)saveOwnSyncConfig(cfg);
      result.RootForeign = true;
      break;
  }
}

SyncService::Rotation SyncService::applyTokenRotation(sync::SyncConfig& cfg,
                                                      std::string_view vaultHex,
                                                      std::string_view token,
                                                      std::string_view hash) {
  const sync::Transport& t = transport_;
  auto added = sync::addTokenRequest(cfg.Server, vaultHex, cfg.Token, hash, "root", t);
  if (!added) return {};
  const long status = *added;
  bool rotated = false;
  if (cfg.Token != token) {
    bool adopt = false;
    if (status == 200) {
      adopt = true;
    } else if (status == 401 || status == 409) {
      auto ok = sync::tokenAccepted(cfg.Server, vaultHex, token, t);
      adopt = ok && *ok;
    }
    if (!adopt) return {};
    sync::SyncConfig next = cfg;
    next.Token = std::string(token);
    if (!saveOwnSyncConfig(next)) return {};
    cfg = std::move(next);
    rotated = true;
  }
  const sync::RootCheck check = sync::confirmRootToken(cfg.Server, vaultHex, token, status, t);
  if (check.foreign) return {rotated, rootState::foreign};
  if (!check.rooted) return {rotated, rootState::pending};
  revokeLegacyToken(cfg, vaultHex, token);
  if (!cfg.RootConfirmed) {
    cfg.RootConfirmed = true;
    (void)saveOwnSyncConfig(cfg);
  }
  return {rotated, rootState::established};
}

void SyncService::revokeLegacyToken(sync::SyncConfig& cfg, std::string_view vaultHex,
                                    std::string_view token) {
  if (cfg.LegacyRevoked) return;
  auto status = sync::revokeTokenRequest(cfg.Server, vaultHex, token, "legacy", transport_);
  if (!status) return;
  if (*status != 200 && *status != 404 && *status != 405) return;
  cfg.LegacyRevoked = true;
  (void)saveOwnSyncConfig(cfg);
}

}  // namespace velmora::desktop
