#include "core/record_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/record_scan.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "util/record_limits.hpp"

namespace velmora::core {
namespace {

bool containsText(ByteView value, std::string_view query, std::string& scratch) {
  return containsLowered(util::asChars(value), query, scratch);
}

// Title, any field value (sensitive ones too), category or tags; never keys or labels. The query
// is already lowered.
bool matchesRecord(const Item& it, std::string_view query, std::string& scratch) {
  if (containsLowered(it.Title, query, scratch)) return true;
  for (const Field& f : it.Fields)
    if (containsText(f.Value, query, scratch)) return true;
  return containsLowered(it.Category, query, scratch) || containsLowered(it.Tags, query, scratch);
}
// The same on a record read in place, which must need no migration.
bool matchesRecord(const ItemView& it, std::string_view query, std::string& scratch) {
  if (containsLowered(it.Title, query, scratch)) return true;
  for (const FieldView& f : it.Fields)
    if (containsText(f.Value, query, scratch)) return true;
  return containsLowered(it.Category, query, scratch) || containsLowered(it.Tags, query, scratch);
}

// isInternalItem on a scan thread: the same three keys in the same order, each record read in
// place rather than decoded (viewItem accepts exactly what decodeItem accepts).
bool isInternalEntry(ScanScratch& s, ByteView masterKey, const EncryptedItem& e) {
  const auto kindUnder = [&](std::string_view info) -> std::optional<ItemKind> {
    auto opened = s.open(masterKey, e, info);
    if (!opened || !viewItem(*opened, s.view)) return std::nullopt;
    return s.view.Kind;
  };
  if (auto k = kindUnder(infoItemKey)) return isInternalKind(*k);
  if (auto k = kindUnder(infoTokenKey)) return *k == ItemKindToken;
  if (auto k = kindUnder(infoGateway)) return *k == ItemKindGateway;
  return false;
}

}  // namespace

Result<SecretBytes> itemKeyInfo(ByteView masterKey, const ID& id, std::string_view info) {
  return hkdfDerive(masterKey, id, util::asBytes(info));
}

Result<SecretBytes> itemKey(ByteView masterKey, const ID& id) {
  return itemKeyInfo(masterKey, id, infoItemKey);
}

// --- Sealing and opening -------------------------------------------------------------------

Result<Bytes> Vault::sealItemUnder(ByteView masterKey, const Item& item, std::string_view info) {
  auto key = itemKeyInfo(masterKey, item.ID, info);
  if (!key) return std::unexpected(key.error());
  const auto ad = canon(item.ID, item.Rev);
  const SecretBytes plain = encodeItem(item);
  return sealBox(*key, ad, plain);
}

Result<Bytes> Vault::encryptItem(ByteView masterKey, const Item& item) {
  return sealItemUnder(masterKey, item, infoItemKey);
}
Result<Bytes> Vault::sealChangedItem(ByteView masterKey, const Item& item) {
  auto blob = encryptItem(masterKey, item);
  if (blob && blob->size() > util::maxSealedRecordLen) return std::unexpected(ErrRecordTooLarge);
  return blob;
}
Result<Bytes> Vault::encryptTokenItem(ByteView masterKey, const Item& item) {
  return sealItemUnder(masterKey, item, infoTokenKey);
}
Result<Bytes> Vault::encryptGatewayItem(ByteView masterKey, const Item& item) {
  return sealItemUnder(masterKey, item, infoGateway);
}

Result<SecretBytes> Vault::openItemBlob(ByteView masterKey, const EncryptedItem& e,
                                        std::string_view info) {
  if (e.CT.size() < NonceLen) return std::unexpected(kBlobShort);
  auto key = itemKeyInfo(masterKey, e.ID, info);
  if (!key) return std::unexpected(key.error());
  // The entry's own id and revision, never anything read from the blob: a blob moved to another
  // id or kept under another revision does not open.
  return openBox(*key, canon(e.ID, e.Rev), e.CT);
}

Result<Item> Vault::decryptUnder(ByteView masterKey, const EncryptedItem& e,
                                 std::string_view info) {
  auto plain = openItemBlob(masterKey, e, info);
  if (!plain) return std::unexpected(plain.error());
  return decodeItem(*plain);  // `plain` wipes itself either way
}

Result<Item> Vault::decryptItem(ByteView masterKey, const EncryptedItem& e) {
  return decryptUnder(masterKey, e, infoItemKey);
}
Result<Item> Vault::decryptTokenItem(ByteView masterKey, const EncryptedItem& e) {
  return decryptUnder(masterKey, e, infoTokenKey);
}
Result<Item> Vault::decryptGatewayItem(ByteView masterKey, const EncryptedItem& e) {
  return decryptUnder(masterKey, e, infoGateway);
}

bool Vault::isInternalItem(ByteView masterKey, const EncryptedItem& e) {
  if (auto it = decryptItem(masterKey, e)) return isInternalKind(it->Kind);
  if (auto it = decryptTokenItem(masterKey, e)) return it->Kind == ItemKindToken;
  if (auto it = decryptGatewayItem(masterKey, e)) return it->Kind == ItemKindGateway;
  return false;
}

EncryptedItem* Vault::findEntryLocked(const ID& id) {
  auto it = std::find_if(file.Items.begin(), file.Items.end(),
                         [&](const EncryptedItem& e) { return e.ID == id; });
  return it == file.Items.end() ? nullptr : &*it;
}
const EncryptedItem* Vault::findEntryLocked(const ID& id) const {
  return const_cast<Vault*>(this)->findEntryLocked(id);
}

Result<Item> Vault::openForChange(ByteView masterKey, const EncryptedItem& e) {
  auto rec = decryptItem(masterKey, e);
  if (rec) {
    if (isInternalKind(rec->Kind)) return std::unexpected(ErrProtectedItem);
    return rec;
  }
  if (auto t = decryptTokenItem(masterKey, e); t && t->Kind == ItemKindToken)
    return std::unexpected(ErrProtectedItem);
  if (auto g = decryptGatewayItem(masterKey, e); g && g->Kind == ItemKindGateway)
    return std::unexpected(ErrProtectedItem);
  return std::unexpected(rec.error());
}

// The shared tail of SetFavorite and SetOrganization: reopen the entry, migrate, apply `change`
// and reseal only when something differs.
template <class Change>
Status Vault::changeRecordLocked(ByteView masterKey, const ID& id, Change&& change) {
  EncryptedItem* entry = findEntryLocked(id);
  if (entry == nullptr) return std::unexpected(ErrUnknownItem);
  auto rec = openForChange(masterKey, *entry);
  if (!rec) return std::unexpected(rec.error());
  const bool migrated = migrateItemOrganization(*rec);
  if (!change(*rec) && !migrated) return {};
  rec->Rev = entry->Rev + 1;
  auto blob = sealChangedItem(masterKey, *rec);
  if (!blob) return std::unexpected(blob.error());
  entry->Rev = rec->Rev;
  entry->CT = std::move(*blob);
  noteReplacedLocked(static_cast<std::size_t>(entry - file.Items.data()), InternalIndex::Class{});
  return {};
}

// --- Record operations ----------------------------------------------------------------------

Result<ID> Vault::AddItem(ItemKind kind, std::string_view title, const std::vector<Field>& fields) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  if (isInternalKind(kind)) return std::unexpected(errInternalKind);
  auto id = random16();
  if (!id) return std::unexpected(id.error());
  const Item item = NewItem(*id, kind, std::string(title), fields);
  auto blob = sealChangedItem(*mk, item);
  if (!blob) return std::unexpected(blob.error());
  file.Items.push_back(EncryptedItem{*id, item.Rev, std::move(*blob)});
  noteAppendedLocked(InternalIndex::Class{});
  return *id;
}

Result<Item> Vault::GetItem(const ID& id) const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  const EncryptedItem* entry = findEntryLocked(id);
  if (entry == nullptr) return std::unexpected(ErrUnknownItem);
  auto rec = decryptItem(*mk, *entry);
  if (!rec) return std::unexpected(rec.error());
  // An internal record sealed under the item key (sync can bring one) opens here too; it must
  // not be shown, whatever it holds.
  if (isInternalKind(rec->Kind)) return std::unexpected(ErrProtectedItem);
  migrateItemOrganization(*rec);
  return rec;
}

Status Vault::UpdateItem(const ID& id, ItemKind kind, std::string_view title,
                         const std::vector<Field>& fields) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  if (isInternalKind(kind)) return std::unexpected(errInternalKind);
  EncryptedItem* entry = findEntryLocked(id);
  if (entry == nullptr) return std::unexpected(ErrUnknownItem);
  auto old = openForChange(*mk, *entry);
  if (!old) return std::unexpected(old.error());
  migrateItemOrganization(*old);

  Item next = NewItem(id, kind, std::string(title), fields);
  next.Rev = entry->Rev + 1;
  next.Favorite = old->Favorite;
  next.Category = std::move(old->Category);
  next.Tags = std::move(old->Tags);
  auto blob = sealChangedItem(*mk, next);
  if (!blob) return std::unexpected(blob.error());
  entry->Rev = next.Rev;
  entry->CT = std::move(*blob);
  noteReplacedLocked(static_cast<std::size_t>(entry - file.Items.data()), InternalIndex::Class{});
  return {};
}

Status Vault::SetFavorite(const ID& id, bool favorite) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  return changeRecordLocked(*mk, id, [&](Item& rec) {
    if (rec.Favorite == favorite) return false;
    rec.Favorite = favorite;
    return true;
  });
}

Status Vault::SetOrganization(const ID& id, std::string_view category, std::string_view tags) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  const std::string cat(trimSpace(category));
  const std::string normal = mergeTags("", tags);
  return changeRecordLocked(*mk, id, [&](Item& rec) {
    if (rec.Category == cat && rec.Tags == normal) return false;
    rec.Category = cat;
    rec.Tags = normal;
    return true;
  });
}

Status Vault::DeleteItem(const ID& id) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  for (const EncryptedItem& e : file.Items)
    if (e.ID == id && isInternalItem(*mk, e)) return std::unexpected(ErrProtectedItem);
  const auto removed =
      eraseEntriesLocked([&](std::size_t, const EncryptedItem& e) { return e.ID == id; });
  if (removed == 0) return std::unexpected(ErrUnknownItem);
  return {};
}

std::vector<ItemMeta> Vault::ListItems() const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  std::vector<ItemMeta> out;
  out.reserve(file.Items.size());
  auto mk = masterKeyLocked();
  // Locked, nothing can be classified, so every entry is listed.
  if (!mk) {
    for (const EncryptedItem& e : file.Items) out.push_back({e.ID, e.Rev});
    return out;
  }
  const std::size_t n = file.Items.size();
  std::vector<std::uint8_t> internal(n);
  scanEntries(n, [&](ScanScratch& s, std::size_t i) {
    internal[i] = isInternalEntry(s, *mk, file.Items[i]);
  });
  for (std::size_t i = 0; i < n; ++i)
    if (!internal[i]) out.push_back({file.Items[i].ID, file.Items[i].Rev});
  return out;
}

namespace {

// The scan under Search and VisitMatches: onMatch(scratch, i, opened, record) for every ordinary
// record whose texts contain the lowered query, where `record` views the opened bytes, or the
// migrated copy when the record needs the legacy migration first (which is what a match is
// judged on).
template <class OnMatch>
void scanMatches(const std::vector<EncryptedItem>& items, ByteView masterKey,
                 std::string_view lowered, OnMatch&& onMatch) {
  scanEntries(items.size(), [&](ScanScratch& s, std::size_t i) {
    auto opened = s.open(masterKey, items[i], infoItemKey);
    // Records that do not open or decode are skipped; so are internal ones sealed under the item
    // key.
    if (!opened || !viewItem(*opened, s.view) || isInternalKind(s.view.Kind)) return;
    if (hasLegacyOrganization(s.view)) {
      auto rec = decodeItem(*opened);
      if (!rec) return;
      migrateItemOrganization(*rec);
      if (!matchesRecord(*rec, lowered, s.lowered)) return;
      viewOf(*rec, s.view);
      onMatch(s, i, *opened, s.view, &*rec);
    } else if (matchesRecord(s.view, lowered, s.lowered)) {
      onMatch(s, i, *opened, s.view, nullptr);
    }
  });
}

}  // namespace

Result<std::vector<Item>> Vault::Search(std::string_view query) const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  const std::string q = lowerText(query);
  const std::size_t n = file.Items.size();
  // Matches are kept per block of entries, each block in file order: a narrow search makes room
  // for its few matches, not an empty record for every entry of the vault.
  std::vector<std::vector<Item>> perBlock((n + kScanBlock - 1) / kScanBlock);
  // Only a match (or a record the legacy migration changed first) is decoded into its own copy.
  scanMatches(
      file.Items, *mk, q,
      [&perBlock](ScanScratch&, std::size_t i, ByteView opened, const ItemView&, Item* migrated) {
        auto rec = migrated != nullptr ? Result<Item>(std::move(*migrated)) : decodeItem(opened);
        if (!rec) return;
        auto& block = perBlock[i / kScanBlock];
        // Room for the whole block at once, so that growing it moves no record.
        if (block.empty()) block.reserve(kScanBlock);
        block.push_back(std::move(*rec));
      });
  std::size_t total = 0;
  for (const auto& block : perBlock) total += block.size();
  std::vector<Item> found;
  found.reserve(total);
  for (auto& block : perBlock)
    for (Item& rec : block) found.push_back(std::move(rec));
  return found;
}

Status Vault::VisitMatches(std::string_view query, MatchVisitor& to) const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  const std::string q = lowerText(query);
  to.begin((file.Items.size() + kScanBlock - 1) / kScanBlock);
  scanMatches(file.Items, *mk, q,
              [&to](ScanScratch&, std::size_t i, ByteView, const ItemView& record, Item*) {
                to.match(i / kScanBlock, record);
              });
  return {};
}

Result<std::size_t> Vault::MigrateOrganization() {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  return migrateOrganizationLocked(*mk);
}

std::vector<std::size_t> Vault::findLegacyRecordsLocked(ByteView masterKey) const {
  // Opening every record dominates unlocking a large vault, so the scan is spread over a few
  // threads. They only read the list; each marks its own slots.
  const std::size_t n = file.Items.size();
  std::vector<std::uint8_t> legacy(n);
  scanEntries(n, [&](ScanScratch& s, std::size_t i) {
    // An entry that does not open under the item key is skipped whatever it is, so only the
    // item-key kind check is needed to leave internal records alone.
    auto opened = s.open(masterKey, file.Items[i], infoItemKey);
    legacy[i] = opened && viewItem(*opened, s.view) && !isInternalKind(s.view.Kind) &&
                hasLegacyOrganization(s.view);
  });
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i)
    if (legacy[i]) out.push_back(i);
  return out;
}

Result<std::size_t> Vault::migrateOrganizationLocked(ByteView masterKey) {
  if (orgMigrated) return std::size_t{0};
  return migrateRecordsLocked(masterKey, findLegacyRecordsLocked(masterKey));
}

Result<std::size_t> Vault::migrateRecordsLocked(ByteView masterKey,
                                                const std::vector<std::size_t>& positions) {
  // The rare records that need rewriting are decoded and sealed one by one. The caller holds the
  // write lock, so nothing changes the list meanwhile.
  std::size_t changed = 0;
  for (const std::size_t i : positions) {
    EncryptedItem& entry = file.Items[i];
    auto rec = decryptItem(masterKey, entry);
    if (!rec || !migrateItemOrganization(*rec)) continue;
    rec->Rev = entry.Rev + 1;
    auto blob = encryptItem(masterKey, *rec);
    if (!blob) return std::unexpected(blob.error());
    entry.Rev = rec->Rev;
    entry.CT = std::move(*blob);
    noteReplacedLocked(i, InternalIndex::Class{});
    ++changed;
  }
  orgMigrated = true;
  return changed;
}

// --- Raw blobs (sync) -------------------------------------------------------------------------

Result<EncryptedItem> Vault::GetEncryptedItem(const ID& id) const {
  std::shared_lock lk(mu);
  const EncryptedItem* entry = findEntryLocked(id);
  if (entry == nullptr) return std::unexpected(ErrUnknownItem);
  return *entry;
}

std::vector<EncryptedItem> Vault::GetEncryptedItems(const std::vector<ItemMeta>& wanted) const {
  std::shared_lock lk(mu);
  // One pass over the store instead of one search per record.
  std::map<ID, const EncryptedItem*> first;
  for (const EncryptedItem& e : file.Items) first.emplace(e.ID, &e);
  std::vector<EncryptedItem> out;
  out.reserve(wanted.size());
  for (const ItemMeta& m : wanted)
    if (auto it = first.find(m.ID); it != first.end()) out.push_back(*it->second);
  return out;
}

Result<bool> Vault::UpsertEncrypted(const EncryptedItem& incoming) {
  // While unlocked the new blob is opened to keep the internal-record index in step.
  const ThreadCryptoScrub scrub;
  if (incoming.CT.size() < NonceLen) return std::unexpected(kBlobShort);
  std::unique_lock lk(mu);
  if (EncryptedItem* entry = findEntryLocked(incoming.ID)) {
    if (entry->Rev >= incoming.Rev) return false;
    entry->Rev = incoming.Rev;
    entry->CT = incoming.CT;
    noteReplacedLocked(static_cast<std::size_t>(entry - file.Items.data()));
    return true;
  }
  file.Items.push_back(incoming);
  noteAppendedLocked();
  return true;
}

Result<bool> Vault::AdoptEncrypted(const EncryptedItem& incoming) {
  if (incoming.CT.size() < NonceLen) return std::unexpected(kBlobShort);
  std::unique_lock lk(mu);
  if (EncryptedItem* entry = findEntryLocked(incoming.ID)) {
    if (entry->Rev > incoming.Rev) return false;
    entry->Rev = incoming.Rev;
    entry->CT = incoming.CT;
    return true;
  }
  file.Items.push_back(incoming);
  return true;
}

Result<std::size_t> Vault::UpsertEncryptedMany(const std::vector<EncryptedItem>& incoming) {
  const ThreadCryptoScrub scrub;
  for (const EncryptedItem& e : incoming)
    if (e.CT.size() < NonceLen) return std::unexpected(kBlobShort);
  std::unique_lock lk(mu);
  // One index for the whole batch instead of one search of the store per record.
  std::map<ID, std::size_t> first;
  for (std::size_t i = 0; i < file.Items.size(); ++i) first.emplace(file.Items[i].ID, i);
  const std::size_t before = file.Items.size();
  std::vector<bool> replaced(before);
  std::size_t taken = 0;
  for (const EncryptedItem& e : incoming) {
    if (auto it = first.find(e.ID); it != first.end()) {
      EncryptedItem& entry = file.Items[it->second];
      if (entry.Rev >= e.Rev) continue;
      entry.Rev = e.Rev;
      entry.CT = e.CT;
      if (it->second < before) replaced[it->second] = true;
    } else {
      first.emplace(e.ID, file.Items.size());
      file.Items.push_back(e);
    }
    ++taken;
  }
  noteBatchLocked(before, replaced);
  return taken;
}

Status Vault::VerifyEncrypted(const EncryptedItem& e) const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  for (std::string_view info : {infoItemKey, infoTokenKey, infoGateway})
    if (decryptUnder(*mk, e, info)) return {};
  return std::unexpected(errCrypto(
      "the record blob does not decrypt under this vault: AAD id\u2016rev does not match"));
}

}  // namespace velmora::core
