/*
 * Replaces the slots that wrap the master key, while the master key itself and the records sealed
 * under it stay as they are. A change proves the old password by unwrapping the slot, a reset
 * takes the key the vault already holds, and migration also rewrites the recovery slot and the
 * header. The methods hold the vault's mutex throughout and build new slots before assigning them,
 * so an error return leaves the file's slots and header unchanged.
 */
#include <mutex>

#include "core/vault.hpp"

namespace velmora::core {
namespace {

Error emptyPassword() {
  return errCrypto("empty master password");
}

}  // namespace

Status Vault::ChangePassword(ByteView oldPassword, ByteView newPassword) {
  // Declared before the lock, so it is destroyed after the mutex has been released.
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  if (newPassword.empty()) return std::unexpected(emptyPassword());
  const std::uint32_t version = file.Header.Version;
  if (version >= FormatVersionV2)
    return std::unexpected(errFormat(
        "v1 password change: vault version %u (ChangePasswordTwoFactor required)", version));
  // A reference into the file, not a copy: it must be read before the new slot is assigned below,
  // which overwrites what it refers to.
  const WrappedKey& slot = file.Unlock.Password;
  auto key = unwrapMasterKey(slot.CT, oldPassword, slot.Salt, file.Header.Argon, slot.Nonce);
  if (!key) return std::unexpected(key.error());
  auto fresh = newSlot(*key, newPassword, file.Header.Argon);
  if (!fresh) return std::unexpected(fresh.error());
  file.Unlock.Password = std::move(*fresh);
  // Moved only now, since newSlot needed the key. The same two calls end Unlock, so a vault that
  // was locked is unlocked by a successful change.
  setMasterKeyLocked(std::move(*key));
  afterUnlockLocked();
  return {};
}

Status Vault::ResetPassword(ByteView newPassword) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  if (newPassword.empty()) return std::unexpected(emptyPassword());
  const std::uint32_t version = file.Header.Version;
  if (version >= FormatVersionV2)
    return std::unexpected(errFormat(
        "v1 password reset: vault version %u (ResetPasswordTwoFactor required)", version));
  // No old password is asked for; the reset depends on this call yielding the key and ends with
  // its error otherwise. The key stays where it is, so nothing is set afterwards.
  auto key = masterKeyLocked();
  if (!key) return std::unexpected(key.error());
  auto fresh = newSlot(*key, newPassword, file.Header.Argon);
  if (!fresh) return std::unexpected(fresh.error());
  file.Unlock.Password = std::move(*fresh);
  return {};
}

Status Vault::ChangePasswordTwoFactor(ByteView oldPassword, ByteView newPassword,
                                      ByteView secretKey) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  if (newPassword.empty()) return std::unexpected(emptyPassword());
  const std::uint32_t version = file.Header.Version;
  if (version < FormatVersionV2)
    return std::unexpected(errFormat("v2 password change: vault version %u", version));
  const WrappedKey& slot = file.Unlock.Password;
  // The same secret key opens the old slot and goes into the new one, so the header's KeyID stays
  // valid.
  auto key = unwrapMasterKeyTwoFactor(slot.CT, oldPassword, secretKey, slot.Salt, file.Header.Argon,
                                      slot.Nonce);
  if (!key) return std::unexpected(key.error());
  auto fresh = newSlotTwoFactor(*key, newPassword, secretKey, file.Header.Argon);
  if (!fresh) return std::unexpected(fresh.error());
  file.Unlock.Password = std::move(*fresh);
  setMasterKeyLocked(std::move(*key));
  afterUnlockLocked();
  return {};
}

Status Vault::ResetPasswordTwoFactor(ByteView newPassword, ByteView secretKey) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  if (newPassword.empty()) return std::unexpected(emptyPassword());
  const std::uint32_t version = file.Header.Version;
  if (version < FormatVersionV2)
    return std::unexpected(errFormat("v2 password reset: vault version %u", version));
  auto key = masterKeyLocked();
  if (!key) return std::unexpected(key.error());
  // No slot is unwrapped here, so nothing else would notice a wrong secret key. The new slot would
  // be built with it, and UnlockTwoFactor would then refuse the right key at the slot and the
  // wrong one at its KeyID check.
  if (!secretKeyMatchesKeyID(secretKey, file.Header.KeyID)) return std::unexpected(ErrUnlock);
  auto fresh = newSlotTwoFactor(*key, newPassword, secretKey, file.Header.Argon);
  if (!fresh) return std::unexpected(fresh.error());
  file.Unlock.Password = std::move(*fresh);
  return {};
}

Status Vault::MigrateToUnified(ByteView password, ByteView secretKey) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  const std::uint32_t version = file.Header.Version;
  if (version != FormatVersion && version != FormatVersionV2)
    return std::unexpected(errFormat("v3 migration: the vault is already version %u", version));
  auto keyID = secretKeyID(secretKey);
  if (!keyID) return std::unexpected(keyID.error());
  auto shown = EncodeSecretKey(secretKey);
  if (!shown) return std::unexpected(shown.error());
  // This display form becomes the recovery passphrase. Unlocking a version 3 vault re-encodes the
  // typed text to the same form, so the two must match byte for byte. The plain string is wiped
  // once copied.
  const SecretBytes display = SecretBytes::copyOf(util::asBytes(*shown));
  util::wipe(*shown);

  const ArgonParams& params = file.Header.Argon;
  const WrappedKey& slot = file.Unlock.Password;
  // Starts as an error only to have a value; both branches below overwrite it or return.
  Result<SecretBytes> key = std::unexpected(ErrUnlock);
  if (version == FormatVersion) {
    key = unwrapMasterKey(slot.CT, password, slot.Salt, params, slot.Nonce);
  } else {
    if (!secretKeyMatchesKeyID(secretKey, file.Header.KeyID)) return std::unexpected(ErrUnlock);
    key = unwrapMasterKeyTwoFactor(slot.CT, password, secretKey, slot.Salt, params, slot.Nonce);
  }
  if (!key) return std::unexpected(key.error());

  // Build every new slot before touching the file, so a failure leaves it as it was.
  std::optional<WrappedKey> passwordSlot;
  // A version 2 password slot already depends on both password and secret key, so it is kept and
  // passwordSlot stays empty.
  if (version == FormatVersion) {
    auto fresh = newSlotTwoFactor(*key, password, secretKey, params);
    if (!fresh) return std::unexpected(fresh.error());
    passwordSlot = std::move(*fresh);
  }
  // Uses newSlot, not the two-factor form, because UnlockRecovery opens this slot with a single
  // passphrase. The earlier recovery text stops working once it is replaced.
  auto recovery = newSlot(*key, display, params);
  if (!recovery) return std::unexpected(recovery.error());

  // No error return follows. Slots, KeyID and Version must change together under the lock, as the
  // version decides how unlocking reads the recovery text and whether KeyID is stored.
  if (passwordSlot) file.Unlock.Password = std::move(*passwordSlot);
  file.Unlock.Recovery = std::move(*recovery);
  file.Header.KeyID = *keyID;
  file.Header.Version = FormatVersionV3;
  setMasterKeyLocked(std::move(*key));
  afterUnlockLocked();
  return {};
}

}  // namespace velmora::core
