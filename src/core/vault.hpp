// The open vault: the decoded vault file plus, while unlocked, the master key.
//
//   auto made = core::CreateVaultUnified(util::asBytes(password));   // unlocked, version 3
//   Bytes image = made->vault->ToBytes();                              // the caller writes it
//   auto v = core::VaultFromBytes(image);                              // locked
//   if (auto s = (*v)->UnlockTwoFactor(util::asBytes(password), made->secretKey); !s) ...
//
// Thread safety: every method takes the vault's read-write lock itself. Queries, record reads and
// the file image share the read lock; unlocks, Lock, re-keying and migration hold the write lock
// for their whole run, Argon2id included. No method calls out of the core while holding it, and
// none takes another lock, so callers may hold their own lock around any call.
//
// Ownership: the vault owns its master key and wipes it when it is replaced, dropped or the vault
// is destroyed. Item keys are derived from it where a record is opened and wiped at once; the vault
// keeps no other key.
// Passwords and secret keys are borrowed for one call and never kept; keys handed out (`MasterKey`,
// the secret key of a new unified vault) belong to the caller. The core never touches the disk:
// callers save `ToBytes` after every successful change.
//
// A failed operation leaves the lock state, the key and the file image exactly as they were.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/gateway_records.hpp"
#include "core/internal_index.hpp"
#include "core/primitives.hpp"
#include "core/record_store.hpp"
#include "core/secret_key.hpp"
#include "core/token_mappings.hpp"
#include "core/vault_file.hpp"

namespace velmora::core {

class Vault;

// A new version-3 vault together with its secret key (the caller wipes it; `SecretBytes` does).
struct UnifiedVault {
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;
};

// A new version-1 vault, unlocked; the recovery code opens the second slot as typed.
[[nodiscard]] Result<std::unique_ptr<Vault>> CreateVaultWithParams(ByteView password,
                                                                   ByteView recoveryCode,
                                                                   const ArgonParams& params);
[[nodiscard]] Result<std::unique_ptr<Vault>> CreateVault(ByteView password, ByteView recoveryCode);
// A new version-3 vault, unlocked, and its new secret key.
[[nodiscard]] Result<UnifiedVault> CreateVaultUnifiedWithParams(ByteView password,
                                                                const ArgonParams& params);
[[nodiscard]] Result<UnifiedVault> CreateVaultUnified(ByteView password);
// Decodes a file image into a locked vault; the decoding error is returned unchanged.
[[nodiscard]] Result<std::unique_ptr<Vault>> VaultFromBytes(ByteView image);
// The same for an image read for the purpose, which the vault keeps instead of copying it.
[[nodiscard]] Result<std::unique_ptr<Vault>> VaultFromImage(Bytes&& image);

class Vault {
 public:
  // A locked vault over a file record that has already been validated (decoded or built here).
  explicit Vault(VaultFile f) : file(std::move(f)) {}
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // --- Queries (read lock) ---------------------------------------------------------------------
  // The file image of the state after the last completed change.
  [[nodiscard]] Bytes ToBytes() const;
  // The same into `out` (see VaultFile::encodeInto).
  void ToBytesInto(Bytes& out) const;
  [[nodiscard]] ID VaultID() const;
  [[nodiscard]] std::uint32_t Version() const;
  [[nodiscard]] bool IsUnlocked() const;
  // A fresh copy of the master key; ErrLocked when locked.
  [[nodiscard]] Result<SecretBytes> MasterKey() const;

  // --- Unlock and lock (write lock) ------------------------------------------------------------
  // The password slot as a single-factor slot (version 1).
  [[nodiscard]] Status Unlock(ByteView password);
  // The password slot as a two-factor slot (versions 2 and 3); a secret key that does not match
  // the key id fails before any key derivation.
  [[nodiscard]] Status UnlockTwoFactor(ByteView password, ByteView secretKey);
  // The recovery slot: version 1 and 2 take the text as typed, version 3 any spelling of the
  // secret key's display form.
  [[nodiscard]] Status UnlockRecovery(std::string_view text);
  // Adopts a master key obtained elsewhere, once a stored record confirms it.
  [[nodiscard]] Status UnlockWithKey(ByteView key);
  // Wipes and drops the master key and hands the memory the session freed back to the system;
  // harmless when locked.
  void Lock();

  // --- Re-keying (write lock; the master key and the records stay as they are) ----------------
  [[nodiscard]] Status ChangePassword(ByteView oldPassword, ByteView newPassword);
  [[nodiscard]] Status ResetPassword(ByteView newPassword);
  [[nodiscard]] Status ChangePasswordTwoFactor(ByteView oldPassword, ByteView newPassword,
                                               ByteView secretKey);
  [[nodiscard]] Status ResetPasswordTwoFactor(ByteView newPassword, ByteView secretKey);
  // Version 1 or 2 to version 3 under a secret key the caller drew.
  [[nodiscard]] Status MigrateToUnified(ByteView password, ByteView secretKey);

  // --- Records ---------------------------------------------------------------------------------
  // Ordinary records are sealed under their item key; the gateway's internal records (kinds 6
  // and 7) are hidden from these operations and refused by every change. Changes stay in memory
  // until the caller saves `ToBytes`.

  // A new record at revision 1 with a random id; title and fields are stored as given.
  [[nodiscard]] Result<core::ID> AddItem(ItemKind kind, std::string_view title,
                                         const std::vector<Field>& fields);
  // A decrypted copy with legacy organisation fields migrated (nothing is stored).
  [[nodiscard]] Result<Item> GetItem(const core::ID& id) const;
  // New kind, title and fields at the next revision; favourite, category and tags are kept.
  [[nodiscard]] Status UpdateItem(const core::ID& id, ItemKind kind, std::string_view title,
                                  const std::vector<Field>& fields);
  // Both leave the record untouched (same revision, same blob) when nothing would change.
  [[nodiscard]] Status SetFavorite(const core::ID& id, bool favorite);
  [[nodiscard]] Status SetOrganization(const core::ID& id, std::string_view category,
                                       std::string_view tags);
  // Removes every entry with the id.
  [[nodiscard]] Status DeleteItem(const core::ID& id);
  // Ordinary records while unlocked; every entry while locked (nothing can be classified).
  [[nodiscard]] std::vector<ItemMeta> ListItems() const;
  // Records whose title, any field value, category or tags contain the query (Unicode lower
  // case), in file order. Keys and labels are not searched.
  [[nodiscard]] Result<std::vector<Item>> Search(std::string_view query) const;
  // The records Search returns, handed to `to` as views of the opened records rather than decoded
  // copies, for a reply written straight from them.
  [[nodiscard]] Status VisitMatches(std::string_view query, MatchVisitor& to) const;
  // The legacy organisation pass, once per unlock; the number of records changed.
  [[nodiscard]] Result<std::size_t> MigrateOrganization();
  [[nodiscard]] Result<core::SecurityReport> SecurityReport() const;
  // Memory records whose title, first "content" field, category or tags contain the query;
  // other records are never decoded.
  [[nodiscard]] Result<std::vector<Item>> SearchMemory(std::string_view query) const;

  // Raw blobs for sync: no plaintext involved, and the first two work while locked.
  [[nodiscard]] Result<EncryptedItem> GetEncryptedItem(const core::ID& id) const;
  // The sealed copies of the listed records, in the list's order, in one pass over the store
  // (a sync run reads every record); ids no longer stored are left out.
  [[nodiscard]] std::vector<EncryptedItem> GetEncryptedItems(
      const std::vector<ItemMeta>& wanted) const;
  // Takes the blob when its revision is newer or the id is new; the caller verifies first.
  [[nodiscard]] Result<bool> UpsertEncrypted(const EncryptedItem& e);
  // A conflict the server settled: its copy replaces the stored one at the same revision too, so
  // two devices that edited one record end up with one version. The caller verifies first.
  [[nodiscard]] Result<bool> AdoptEncrypted(const EncryptedItem& e);
  // UpsertEncrypted for a batch, in order, under one write lock; the number of blobs taken. A
  // blob shorter than a nonce fails the whole batch before anything is stored.
  [[nodiscard]] Result<std::size_t> UpsertEncryptedMany(const std::vector<EncryptedItem>& incoming);
  // Whether the blob opens for its id and revision under any of this vault's record keys.
  [[nodiscard]] Status VerifyEncrypted(const EncryptedItem& e) const;

 private:
  friend Result<std::unique_ptr<Vault>> CreateVaultWithParams(ByteView, ByteView,
                                                              const ArgonParams&);
  friend Result<UnifiedVault> CreateVaultUnifiedWithParams(ByteView, const ArgonParams&);

  // Installs a key (the held one is wiped first); the caller holds the write lock.
  void setMasterKeyLocked(SecretBytes key);
  // Runs once a new key is held, under the same write lock; its outcome never fails the unlock.
  void afterUnlockLocked();
  // The held master key, or ErrLocked; the caller holds the lock in either mode. The view is valid
  // only while that lock is held.
  [[nodiscard]] Result<ByteView> masterKeyLocked() const;

  mutable std::shared_mutex mu;
  VaultFile file;
  std::optional<SecretBytes> masterKey;
  // Set once the organisation migration of the records has run since the last unlock.
  bool orgMigrated = false;

  // Where the token and gateway records are, by title, so that a lookup opens only the entries
  // carrying the title it asks for (see internal_index.hpp). Built at unlock, kept in step by
  // every change made while unlocked, dropped at Lock. Changes hold `mu` exclusively and update it
  // directly; lookups hold `mu` shared and take `indexMu` too, since one of them may have to
  // rebuild it. `indexMu` is taken after `mu` and nothing is taken under it.
  mutable std::mutex indexMu;
  mutable InternalIndex internalIndex;
  // What the entries at `positions` are, opened on a few threads; the caller holds `mu`. With
  // `legacy`, the same pass marks there the ordinary records the organisation migration would
  // change, so an unlock opens each record once for both.
  [[nodiscard]] std::vector<InternalIndex::Class> classifyEntriesLocked(
      ByteView masterKey, const std::vector<std::size_t>& positions,
      std::vector<std::uint8_t>* legacy = nullptr) const;
  // Builds the index over every entry unless it is in step already; the caller holds `mu`
  // exclusively, or shared together with `indexMu`.
  void ensureInternalIndexLocked(ByteView masterKey) const;
  // The positions of the entries of `kind` titled `title`, from an index in step with the file;
  // the caller holds `mu` (shared is enough).
  [[nodiscard]] std::vector<std::size_t> internalPositionsLocked(ByteView masterKey,
                                                                 InternalIndex::Kind kind,
                                                                 std::string_view title) const;
  // Keep the index in step after an entry was appended or changed in place; `known` is the new
  // entry's class when the caller sealed it, else it is opened. The caller holds `mu` exclusively.
  void noteAppendedLocked(std::optional<InternalIndex::Class> known = std::nullopt);
  void noteReplacedLocked(std::size_t i, std::optional<InternalIndex::Class> known = std::nullopt);
  // The same for a batch: the entries from `before` on are new, the earlier ones marked in
  // `replaced` changed in place; all of them are opened in one spread scan.
  void noteBatchLocked(std::size_t before, const std::vector<bool>& replaced);
  // Removes the entries for which drop(position, entry) holds, and their index slots; the number
  // removed. The caller holds `mu` exclusively.
  std::size_t eraseEntriesLocked(
      const std::function<bool(std::size_t, const EncryptedItem&)>& drop);

  // --- Records (private) -----------------------------------------------------------------------
  // The migration pass that every unlock runs; the caller holds the write lock.
  [[nodiscard]] Result<std::size_t> migrateOrganizationLocked(ByteView key);
  // Opens every entry, in parallel, and returns in file order the positions of the ordinary
  // records the migration would change. The caller holds the lock.
  [[nodiscard]] std::vector<std::size_t> findLegacyRecordsLocked(ByteView masterKey) const;
  // Migrates the records at `positions` (found by either scan) and marks the pass done.
  [[nodiscard]] Result<std::size_t> migrateRecordsLocked(ByteView masterKey,
                                                         const std::vector<std::size_t>& positions);
  [[nodiscard]] static Result<Bytes> sealItemUnder(ByteView masterKey, const Item& item,
                                                   std::string_view info);
  [[nodiscard]] static Result<Bytes> encryptItem(ByteView masterKey, const Item& item);
  // encryptItem for a record the user adds or changes: ErrRecordTooLarge above the sync size rule.
  [[nodiscard]] static Result<Bytes> sealChangedItem(ByteView masterKey, const Item& item);
  [[nodiscard]] static Result<Bytes> encryptTokenItem(ByteView masterKey, const Item& item);
  [[nodiscard]] static Result<Bytes> encryptGatewayItem(ByteView masterKey, const Item& item);
  // The item record inside an entry's blob, opened with the entry's own id and revision.
  [[nodiscard]] static Result<SecretBytes> openItemBlob(ByteView masterKey, const EncryptedItem& e,
                                                        std::string_view info = infoItemKey);
  [[nodiscard]] static Result<Item> decryptUnder(ByteView masterKey, const EncryptedItem& e,
                                                 std::string_view info);
  [[nodiscard]] static Result<Item> decryptItem(ByteView masterKey, const EncryptedItem& e);
  [[nodiscard]] static Result<Item> decryptTokenItem(ByteView masterKey, const EncryptedItem& e);
  [[nodiscard]] static Result<Item> decryptGatewayItem(ByteView masterKey, const EncryptedItem& e);
  [[nodiscard]] static bool isInternalItem(ByteView masterKey, const EncryptedItem& e);
  // An ordinary entry opened for a change: ErrProtectedItem for an internal one, else the open
  // error.
  [[nodiscard]] static Result<Item> openForChange(ByteView masterKey, const EncryptedItem& e);
  // The first entry with the id, or null; the caller holds the lock.
  [[nodiscard]] EncryptedItem* findEntryLocked(const core::ID& id);
  [[nodiscard]] const EncryptedItem* findEntryLocked(const core::ID& id) const;
  template <class Change>
  [[nodiscard]] Status changeRecordLocked(ByteView masterKey, const core::ID& id, Change&& change);

  // ===== Sync MACs, bootstrap document and the gateway's internal records ======================
  // (derived_keys.cpp, bootstrap.cpp, token_mappings.cpp, gateway_records.cpp)
 public:
  // --- Record and tombstone MACs (read lock; ErrLocked when locked) ---------------------------
  // The MAC keys are derived afresh for every call and wiped after it.
  [[nodiscard]] Result<std::array<std::uint8_t, SyncMACLen>> RecordMAC(const core::ID& id,
                                                                       std::uint64_t rev,
                                                                       ByteView blob) const;
  [[nodiscard]] Result<std::array<std::uint8_t, SyncMACLen>> TombstoneMAC(const core::ID& id,
                                                                          std::uint64_t rev) const;
  // MAC errors (code MAC) on a mismatch, a MAC of another length included.
  [[nodiscard]] Status VerifyRecordMAC(const core::ID& id, std::uint64_t rev, ByteView blob,
                                       ByteView mac) const;
  [[nodiscard]] Status VerifyTombstoneMAC(const core::ID& id, std::uint64_t rev,
                                          ByteView mac) const;

  // --- Bootstrap document (read lock; works while locked) -------------------------------------
  // The compact JSON document a joining device needs; refused for a version-1 vault.
  [[nodiscard]] Result<Bytes> BootstrapJSON() const;

  // --- Token mappings: kind-6 records under the token key --------------------------------------
  [[nodiscard]] Status AddTokenMapping(const TokenMapping& m);
  [[nodiscard]] Result<TokenMapping> GetTokenMapping(const core::ID& id) const;
  // Exact, case-sensitive match; the first in file order.
  [[nodiscard]] Result<TokenMapping> GetTokenMappingByShortHash(std::string_view shortHash) const;
  [[nodiscard]] Result<std::vector<TokenMapping>> ListTokenMappings() const;
  // Removes every token record with the id; other records sharing it are left alone.
  [[nodiscard]] Status DeleteTokenMapping(const core::ID& id);

  // --- Gateway providers and token: kind-7 records under the gateway key -----------------------
  // Replaces the provider of the same name in place (next revision) or adds it.
  [[nodiscard]] Status SetGatewayProvider(const GatewayProvider& p);
  [[nodiscard]] Result<GatewayProvider> GetGatewayProvider(std::string_view name) const;
  [[nodiscard]] Status DeleteGatewayProvider(std::string_view name);
  // By priority, then name in byte order.
  [[nodiscard]] Result<std::vector<GatewayProvider>> ListGatewayProviders() const;
  [[nodiscard]] Status SetGatewayToken(ByteView token);
  [[nodiscard]] Result<SecretBytes> GetGatewayToken() const;

 private:
  template <class Compute>
  [[nodiscard]] auto withMacKey(std::string_view label, Compute&& compute) const
      -> Result<std::invoke_result_t<Compute, ByteView>>;
  [[nodiscard]] Result<std::array<std::uint8_t, SyncMACLen>> recordMAC(std::string_view label,
                                                                       const core::ID& id,
                                                                       std::uint64_t rev,
                                                                       ByteView blob) const;
  [[nodiscard]] Result<std::array<std::uint8_t, SyncMACLen>> tombstoneMAC(std::string_view label,
                                                                          const core::ID& id,
                                                                          std::uint64_t rev) const;
  // The record inside an entry when it opens under `info` and is of `kind`; nothing otherwise.
  [[nodiscard]] static std::optional<Item> openInternal(ByteView masterKey, const EncryptedItem& e,
                                                        std::string_view info, ItemKind kind);
  // Reseals `rec` over the first kind-7 record titled `title`, or appends it under a new id.
  [[nodiscard]] Status putGatewayRecordLocked(ByteView masterKey, Item rec);
};

}  // namespace velmora::core
