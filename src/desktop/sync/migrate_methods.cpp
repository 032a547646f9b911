// The user's switch of a version 1 or 2 vault to the secret key, and for a vault that synced
// with a server-issued token, the first steps toward the derived one. Once the core migration
// succeeded only a failed save is an error; the server work is reported through the flags and
// completed before later runs.
#include "core/primitives.hpp"
#include "core/secret_key.hpp"
#include "desktop/app.hpp"
#include "desktop/sync/sync_files.hpp"
#include "desktop/vault/keystore.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {

util::Json MigrateResultDto::toJson() const {
  util::Json j = util::Json::object();
  // Made at its final size: growing copies every member, the secret key too, and frees the old
  // copies unwiped.
  j.get_ref<util::Json::object_t&>().reserve(8);
  j["version"] = Version;
  j["secret_key"] = SecretKey;
  j["secret_key_reused"] = SecretKeyReused;
  j["secret_key_stored"] = SecretKeyStored;
  j["bootstrap_uploaded"] = BootstrapUploaded;
  j["token_rotated"] = TokenRotated;
  j["token_rotation_pending"] = TokenRotationPending;
  j["root_foreign"] = RootForeign;
  return j;
}

Result<MigrateResultDto> SyncService::migrateToUnified(std::string_view password) {
  if (password.empty()) return std::unexpected(util::Error("password cannot be empty"));
  std::shared_ptr<core::Vault> v;
  std::uint32_t version = 0;
  std::string vaultHex;
  {
    std::lock_guard lk(app_.mu_);
    if (!app_.vault_) return std::unexpected(util::Error("vault is not initialized"));
    v = app_.vault_;
    version = v->Version();
    vaultHex = idHex(v->VaultID());
  }
  const util::SecretBytes pw = util::SecretBytes::copyOf(util::asBytes(password));
  if (version >= core::FormatVersionV3)
    return std::unexpected(util::Error("the vault has already been switched to a secret key"));

  auto stored = secretKeyStoredKey(app_.dir_);
  if (!stored) return std::unexpected(stored.error());
  util::SecretBytes key;
  const bool reused = stored->has_value();
  if (reused) {
    key = std::move(**stored);
  } else if (version >= core::FormatVersionV2) {
    return std::unexpected(
        util::Error("no secret key on this device: migration is impossible, connect the device "
                    "by QR or enter the key manually"));
  } else {
    auto drawn = core::randomBytes(32);
    if (!drawn) return std::unexpected(drawn.error());
    key = util::SecretBytes(std::move(*drawn));
  }
  auto display = core::EncodeSecretKey(key);
  if (!display) return std::unexpected(display.error());
  MigrateResultDto out;
  out.SecretKey = std::move(*display);
  out.SecretKeyReused = reused;

  if (auto s = v->MigrateToUnified(pw, key); !s)
    return std::unexpected(friendlyErr(s.error(), "wrong password"));
  out.SecretKeyStored = storeSecretKey(app_.dir_, key).has_value();
  if (auto s = app_.save(); !s) {
    // The migrated vault lives only in memory, under a key the user never saw; if the key was
    // not stored either, a later save would write a vault nobody can open. The file still holds
    // the old version: open that again (locked), or nothing if it cannot be read.
    if (auto again = app_.Load(); !again) {
      std::lock_guard lk(app_.mu_);
      if (app_.vault_ == v) app_.vault_.reset();
    }
    return std::unexpected(s.error());
  }
  out.Version = core::FormatVersionV3;

  if (version < core::FormatVersionV2) {
    auto cfg = loadSyncConfig(app_.dir_);
    if (cfg && *cfg && (*cfg)->VaultID == vaultHex) {
      const PostMigration pm = postMigrationSync(**cfg, vaultHex);
      out.BootstrapUploaded = pm.uploaded;
      out.TokenRotated = pm.rotation.rotated;
      out.TokenRotationPending = pm.rotation.state == rootState::pending;
      out.RootForeign = pm.rotation.state == rootState::foreign;
    }
  }
  return out;
}

SyncService::PostMigration SyncService::postMigrationSync(sync::SyncConfig& cfg,
                                                          std::string_view vaultHex) {
  PostMigration out;
  auto doc = bootstrapBlob();
  if (!doc) {
    markBootstrapPending(app_.dir_);
    return out;
  }
  out.uploaded =
      sync::uploadBootstrap(cfg.Server, vaultHex, cfg.Token, *doc, transport_).has_value();
  if (!out.uploaded) markBootstrapPending(app_.dir_);
  auto tok = appSyncToken();
  if (!tok) return out;
  // A foreign root is only reported here; the next run's preparation records it.
  out.rotation = applyTokenRotation(cfg, vaultHex, tok->token, tok->hash);
  return out;
}

Result<MigrateResultDto> App::MigrateToUnified(std::string_view password) {
  return sync_.migrateToUnified(password);
}

}  // namespace velmora::desktop
