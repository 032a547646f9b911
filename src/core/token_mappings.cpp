/*
 * Turns token mappings into two-field records and back, and adds, finds, lists and deletes those
 * records in the vault. Each vault operation sets up the cipher scrub, takes the lock, exclusive
 * for changes and shared for reads, and then needs the master key, so a locked vault fails before
 * anything else is checked. Short-hash lookups and listings get their positions from the internal
 * index, which additions and deletions keep in step; a lookup by id goes to the entries directly.
 */
#include "core/token_mappings.hpp"

#include <algorithm>
#include <mutex>

#include "core/vault.hpp"
#include "util/strfmt.hpp"

namespace velmora::core {

Result<Item> tokenMappingToItem(const TokenMapping& m) {
  if (m.SHORTHash.empty()) return std::unexpected(errFormat("token mapping: empty SHORTHash"));
  if (m.Type == TokenTypeUnknown || m.Type > TokenTypeCustom)
    return std::unexpected(errFormat("token mapping: invalid type %u", m.Type));
  // The order matters: tokenItemToMapping reads the type from position 0 and the value from
  // position 1.
  std::vector<Field> fields;
  fields.emplace_back("type", "", FieldTypeText, util::toBytes(String(m.Type)), false);
  fields.emplace_back("plaintext", "", FieldTypePassword, util::toBytes(m.Plaintext.view()), true);
  return NewItem(m.ID, ItemKindToken, m.SHORTHash, std::move(fields));
}

Result<TokenMapping> tokenItemToMapping(const Item& rec) {
  if (rec.Kind != ItemKindToken)
    return std::unexpected(
        errFormat("token item: invalid kind %s", std::string(String(rec.Kind)).c_str()));
  // The count is settled first because the lines below index Fields[0] and Fields[1] directly.
  if (rec.Fields.size() != 2)
    return std::unexpected(errFormat("token item: expected 2 fields, got %zu", rec.Fields.size()));
  if (rec.Fields[0].Key != "type" || rec.Fields[1].Key != "plaintext")
    return std::unexpected(errFormat("token item: invalid field keys"));
  const std::string_view typeName = util::asChars(rec.Fields[0].Value);
  auto type = TokenTypeFromString(typeName);
  if (!type)
    return std::unexpected(errFormat("token item: unknown type %s", util::quote(typeName).c_str()));
  return TokenMapping{rec.ID, *type, rec.Title, SecretBytes::copyOf(rec.Fields[1].Value)};
}

// A blob that does not open and a record of another kind both come back as nullopt, so scanning
// callers can skip either without telling them apart.
std::optional<Item> Vault::openInternal(ByteView masterKey, const EncryptedItem& e,
                                        std::string_view info, ItemKind kind) {
  auto rec = decryptUnder(masterKey, e, info);
  if (!rec || rec->Kind != kind) return std::nullopt;
  return std::move(*rec);
}

Status Vault::AddTokenMapping(const TokenMapping& m) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  if (std::all_of(m.ID.begin(), m.ID.end(), [](std::uint8_t b) { return b == 0; }))
    return std::unexpected(errFormat("token mapping: empty TokenID"));
  auto rec = tokenMappingToItem(m);
  if (!rec) return std::unexpected(rec.error());
  auto blob = encryptTokenItem(*mk, *rec);
  if (!blob) return std::unexpected(blob.error());
  // Reached only once sealing has succeeded, so a failure above leaves the file as it was.
  file.Items.push_back(EncryptedItem{rec->ID, rec->Rev, std::move(*blob)});
  // Must follow the push_back, as it indexes the entry just appended. Passing the class spares
  // opening the record again; its title has to equal the record's, which is the short hash.
  noteAppendedLocked(InternalIndex::Class{InternalIndex::Kind::Token, m.SHORTHash});
  return {};
}

Result<TokenMapping> Vault::GetTokenMapping(const core::ID& id) const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  const EncryptedItem* entry = findEntryLocked(id);
  if (entry == nullptr) return std::unexpected(ErrUnknownItem);
  auto rec = decryptTokenItem(*mk, *entry);
  if (!rec) return std::unexpected(rec.error());
  if (rec->Kind != ItemKindToken) return std::unexpected(ErrUnknownItem);
  return tokenItemToMapping(*rec);
}

Result<TokenMapping> Vault::GetTokenMappingByShortHash(std::string_view shortHash) const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  // A candidate that fails to open or convert is passed over: if positions 4 and 9 both carry the
  // hash and 4 does not decode, 9 is returned.
  for (const std::size_t i : internalPositionsLocked(*mk, InternalIndex::Kind::Token, shortHash)) {
    // The index only points the way: the record itself is opened and its title checked.
    auto rec = openInternal(*mk, file.Items[i], infoTokenKey, ItemKindToken);
    if (!rec || rec->Title != shortHash) continue;
    if (auto m = tokenItemToMapping(*rec)) return m;
  }
  return std::unexpected(ErrUnknownItem);
}

Result<std::vector<TokenMapping>> Vault::ListTokenMappings() const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  std::vector<std::size_t> at;
  {
    // Readers share mu, so indexMu keeps two of them from rebuilding the index at once. The
    // positions are copied out and indexMu released before the slow decryption; they stay valid
    // because mu is still held.
    std::lock_guard g(indexMu);
    ensureInternalIndexLocked(*mk);
    at = internalIndex.all(InternalIndex::Kind::Token);
  }
  std::vector<TokenMapping> out;
  for (const std::size_t i : at) {
    auto rec = openInternal(*mk, file.Items[i], infoTokenKey, ItemKindToken);
    // One unreadable record does not fail the listing, and a vault without mappings gives an empty
    // vector rather than an error.
    if (!rec) continue;
    if (auto m = tokenItemToMapping(*rec)) out.push_back(std::move(*m));
  }
  return out;
}

Status Vault::DeleteTokenMapping(const core::ID& id) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  // Only a record that opens under the token key as kind 6 is a token record; anything else
  // with the same id (a user's record, say) is not this operation's to remove, and while locked
  // nothing can be told apart.
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  const auto removed = eraseEntriesLocked([&](std::size_t, const EncryptedItem& e) {
    // The id is compared first, so only entries that share it are decrypted.
    return e.ID == id && openInternal(*mk, e, infoTokenKey, ItemKindToken).has_value();
  });
  if (removed == 0) return std::unexpected(ErrUnknownItem);
  return {};
}

}  // namespace velmora::core
