// The App methods that report and show the secret key stored on this device.
#include "core/secret_key.hpp"
#include "desktop/app.hpp"
#include "desktop/vault/keystore.hpp"

namespace velmora::desktop {

util::Json SecretKeyStatusDto::toJson() const {
  util::Json j = util::Json::object();
  j["version"] = Version;
  j["stored"] = Stored;
  j["needs_migration"] = NeedsMigration;
  return j;
}

SecretKeyStatusDto App::SecretKeyStatus() const {
  std::shared_ptr<core::Vault> v;
  {
    std::lock_guard lk(mu_);
    v = vault_;
  }
  SecretKeyStatusDto d;
  d.Stored = skStorePresent(dir_);
  if (v) {
    d.Version = v->Version();
    d.NeedsMigration = d.Version < core::FormatVersionV3;
  }
  return d;
}

Result<std::string> App::RevealSecretKey() const {
  // Held throughout: a Lock or a reset that lands between the check and the read must not let the
  // key out of a vault that is no longer open.
  std::lock_guard lk(mu_);
  const std::shared_ptr<core::Vault>& v = vault_;
  if (!v) return std::unexpected(util::Error("vault is not initialized"));
  if (!v->IsUnlocked()) return std::unexpected(util::Error("vault is locked"));
  if (v->Version() < core::FormatVersionV2)
    return std::unexpected(util::Error("this vault has no secret key yet"));
  auto key = secretKeyStoredKey(dir_);
  if (!key) return std::unexpected(key.error());
  if (!*key) return std::unexpected(util::Error("no secret key on this device: enter it manually"));
  auto display = core::EncodeSecretKey(**key);
  if (!display) return std::unexpected(display.error());
  return std::move(*display);
}

}  // namespace velmora::desktop
