#include "core/vault.hpp"

#include <malloc.h>

#include <mutex>

namespace velmora::core {

Result<std::unique_ptr<Vault>> CreateVaultWithParams(ByteView password, ByteView recoveryCode,
                                                     const ArgonParams& params) {
  const ThreadCryptoScrub scrub;
  if (password.empty()) return std::unexpected(errCrypto("empty master password"));
  if (recoveryCode.size() < 8) return std::unexpected(errCrypto("recovery code too short"));
  if (params.SaltLen > MaxSaltLen)
    return std::unexpected(
        errCrypto("salt_len out of range: %llu", static_cast<unsigned long long>(params.SaltLen)));
  auto drawn = randomBytes(KeyLen);
  if (!drawn) return std::unexpected(drawn.error());
  SecretBytes masterKey(std::move(*drawn));

  auto pw = newSlot(masterKey, password, params);
  if (!pw) return std::unexpected(pw.error());
  auto rec = newSlot(masterKey, recoveryCode, params);
  if (!rec) return std::unexpected(rec.error());
  auto id = random16();
  if (!id) return std::unexpected(id.error());

  VaultFile f;
  f.Header.Version = FormatVersion;
  f.Header.VaultID = *id;
  f.Header.Argon = params;
  f.Unlock.Password = std::move(*pw);
  f.Unlock.Recovery = std::move(*rec);
  auto v = std::make_unique<Vault>(std::move(f));
  v->setMasterKeyLocked(std::move(masterKey));
  return v;
}

Result<std::unique_ptr<Vault>> CreateVault(ByteView password, ByteView recoveryCode) {
  const ThreadCryptoScrub scrub;
  return CreateVaultWithParams(password, recoveryCode, DefaultArgonParams);
}

Result<UnifiedVault> CreateVaultUnifiedWithParams(ByteView password, const ArgonParams& params) {
  const ThreadCryptoScrub scrub;
  if (password.empty()) return std::unexpected(errCrypto("empty master password"));
  if (params.SaltLen > MaxSaltLen)
    return std::unexpected(
        errCrypto("salt_len out of range: %llu", static_cast<unsigned long long>(params.SaltLen)));
  // From here on every early return drops `secretKey`, which wipes it.
  auto secretKey = GenerateSecretKey();
  if (!secretKey) return std::unexpected(secretKey.error());
  auto keyID = secretKeyID(*secretKey);
  if (!keyID) return std::unexpected(keyID.error());
  auto shown = EncodeSecretKey(*secretKey);
  if (!shown) return std::unexpected(shown.error());
  const SecretBytes display = SecretBytes::copyOf(util::asBytes(*shown));
  util::wipe(*shown);

  auto drawn = randomBytes(KeyLen);
  if (!drawn) return std::unexpected(drawn.error());
  SecretBytes masterKey(std::move(*drawn));
  auto pw = newSlotTwoFactor(masterKey, password, *secretKey, params);
  if (!pw) return std::unexpected(pw.error());
  auto rec = newSlot(masterKey, display, params);
  if (!rec) return std::unexpected(rec.error());
  auto id = random16();
  if (!id) return std::unexpected(id.error());

  VaultFile f;
  f.Header.Version = FormatVersionV3;
  f.Header.VaultID = *id;
  f.Header.KeyID = *keyID;
  f.Header.Argon = params;
  f.Unlock.Password = std::move(*pw);
  f.Unlock.Recovery = std::move(*rec);
  UnifiedVault out{std::make_unique<Vault>(std::move(f)), std::move(*secretKey)};
  out.vault->setMasterKeyLocked(std::move(masterKey));
  return out;
}

Result<UnifiedVault> CreateVaultUnified(ByteView password) {
  const ThreadCryptoScrub scrub;
  return CreateVaultUnifiedWithParams(password, DefaultArgonParams);
}

Result<std::unique_ptr<Vault>> VaultFromBytes(ByteView image) {
  auto f = VaultFile::decode(image);
  if (!f) return std::unexpected(f.error());
  return std::make_unique<Vault>(std::move(*f));
}

Result<std::unique_ptr<Vault>> VaultFromImage(Bytes&& image) {
  auto f = VaultFile::decode(std::move(image));
  if (!f) return std::unexpected(f.error());
  return std::make_unique<Vault>(std::move(*f));
}

Bytes Vault::ToBytes() const {
  std::shared_lock lk(mu);
  return file.encode();
}

void Vault::ToBytesInto(Bytes& out) const {
  std::shared_lock lk(mu);
  file.encodeInto(out);
}

ID Vault::VaultID() const {
  std::shared_lock lk(mu);
  return file.Header.VaultID;
}

std::uint32_t Vault::Version() const {
  std::shared_lock lk(mu);
  return file.Header.Version;
}

bool Vault::IsUnlocked() const {
  std::shared_lock lk(mu);
  return masterKey.has_value();
}

Result<SecretBytes> Vault::MasterKey() const {
  std::shared_lock lk(mu);
  auto key = masterKeyLocked();
  if (!key) return std::unexpected(key.error());
  return SecretBytes::copyOf(*key);
}

void Vault::Lock() {
  const ThreadCryptoScrub scrub;
  {
    std::unique_lock lk(mu);
    masterKey.reset();
    orgMigrated = false;
    internalIndex.clear();
  }
  // What the session's lists and searches freed stays with the allocator (in the arenas of the
  // threads that ran them) until it is handed back; a locked vault should hold no more memory
  // than a fresh start. Outside the lock: it walks every arena.
  ::malloc_trim(0);
}

void Vault::setMasterKeyLocked(SecretBytes key) {
  // Assigning over a held key wipes the old buffer.
  masterKey = std::move(key);
  internalIndex.clear();
}

void Vault::afterUnlockLocked() {
  // One pass over every record builds the index and finds what the organisation migration must
  // rewrite; opening each record is most of what an unlock adds to Argon2id. The migration may
  // fail on one record; the unlock itself has succeeded and stays so. Once it has run since the
  // last lock it is not run again.
  const ByteView mk = *masterKey;
  std::vector<std::size_t> every(file.Items.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  std::vector<std::uint8_t> legacy;
  internalIndex.assign(file.Items,
                       classifyEntriesLocked(mk, every, orgMigrated ? nullptr : &legacy));
  if (orgMigrated) return;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < legacy.size(); ++i)
    if (legacy[i]) positions.push_back(i);
  (void)migrateRecordsLocked(mk, positions);
}

Result<ByteView> Vault::masterKeyLocked() const {
  if (!masterKey) return std::unexpected(ErrLocked);
  return ByteView(*masterKey);
}

}  // namespace velmora::core
