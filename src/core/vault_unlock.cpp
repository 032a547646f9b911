#include <mutex>

#include "core/vault.hpp"

namespace velmora::core {
namespace {

// The passphrase of the recovery slot for a typed recovery text.
Result<SecretBytes> recoveryPassphrase(std::uint32_t version, std::string_view text) {
  switch (version) {
    case FormatVersion:
    case FormatVersionV2:
      return SecretBytes::copyOf(util::asBytes(text));
    case FormatVersionV3: {
      // Any spelling the parser accepts stands for the canonical display form the slot was made
      // with; why a spelling was refused is not shown.
      auto key = DecodeSecretKey(text);
      if (!key) return std::unexpected(ErrUnlock);
      auto shown = EncodeSecretKey(*key);
      if (!shown) return std::unexpected(ErrUnlock);
      SecretBytes out = SecretBytes::copyOf(util::asBytes(*shown));
      util::wipe(*shown);
      return out;
    }
    default:
      return std::unexpected(ErrUnlock);
  }
}

// True when some stored record opens under a key derived from `key` the way the record store
// derives its item, token and gateway keys. The file keeps no check value of the master key, so
// a record is the only witness that a key given from outside is the vault's.
bool recordConfirmsKey(ByteView key, const std::vector<EncryptedItem>& items) {
  static constexpr std::string_view labels[] = {infoItemKey, infoTokenKey, infoGateway};
  for (const auto& it : items) {
    const auto ad = canon(it.ID, it.Rev);
    for (std::string_view label : labels) {
      auto recordKey = hkdfDerive(key, it.ID, util::asBytes(label));
      if (!recordKey) return false;
      if (openBox(*recordKey, ad, it.CT)) return true;
    }
  }
  return false;
}

}  // namespace

Status Vault::Unlock(ByteView password) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  const WrappedKey& slot = file.Unlock.Password;
  auto key = unwrapMasterKey(slot.CT, password, slot.Salt, file.Header.Argon, slot.Nonce);
  if (!key) return std::unexpected(key.error());
  setMasterKeyLocked(std::move(*key));
  afterUnlockLocked();
  return {};
}

Status Vault::UnlockTwoFactor(ByteView password, ByteView secretKey) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  if (file.Header.Version < FormatVersionV2) return std::unexpected(ErrUnlock);
  if (!secretKeyMatchesKeyID(secretKey, file.Header.KeyID)) return std::unexpected(ErrUnlock);
  const WrappedKey& slot = file.Unlock.Password;
  auto key = unwrapMasterKeyTwoFactor(slot.CT, password, secretKey, slot.Salt, file.Header.Argon,
                                      slot.Nonce);
  if (!key) return std::unexpected(key.error());
  setMasterKeyLocked(std::move(*key));
  afterUnlockLocked();
  return {};
}

Status Vault::UnlockRecovery(std::string_view text) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto passphrase = recoveryPassphrase(file.Header.Version, text);
  if (!passphrase) return std::unexpected(passphrase.error());
  const WrappedKey& slot = file.Unlock.Recovery;
  auto key = unwrapMasterKey(slot.CT, *passphrase, slot.Salt, file.Header.Argon, slot.Nonce);
  if (!key) return std::unexpected(key.error());
  setMasterKeyLocked(std::move(*key));
  afterUnlockLocked();
  return {};
}

Status Vault::UnlockWithKey(ByteView key) {
  const ThreadCryptoScrub scrub;
  if (key.size() != KeyLen)
    return std::unexpected(errCrypto("invalid master key length: %zu", key.size()));
  std::unique_lock lk(mu);
  // An unconfirmed key would unlock the vault and seal every new record under a key nobody can
  // reproduce; refuse it, also when there is no record to confirm it with.
  if (!recordConfirmsKey(key, file.Items)) return std::unexpected(ErrUnlock);
  setMasterKeyLocked(SecretBytes::copyOf(key));
  afterUnlockLocked();
  return {};
}

}  // namespace velmora::core
