/*
 * Maps the titles of the vault's internal records to their positions, so that finding one does not
 * mean decrypting every entry. Each slot mirrors the entry at the same position in `file.Items`,
 * and the title maps are derived from the slots, with positions ascending. The first lookup builds
 * the index by trying keys on each entry; later changes must be reported through the note methods
 * or made by eraseEntriesLocked. If the index is found out of step, it is rebuilt or dropped until
 * the next lookup.
 */
#include "core/internal_index.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "core/item_codec.hpp"
#include "core/record_scan.hpp"
#include "core/vault.hpp"

namespace velmora::core {
namespace {

// Compares the blob's size, not its bytes, so it relies on the revision changing with each
// rewrite.
bool same(const ID& id, std::uint64_t rev, std::size_t blobSize, const EncryptedItem& e) {
  return id == e.ID && rev == e.Rev && blobSize == e.CT.size();
}

}  // namespace

// Only the entry count is compared. A rewrite in place leaves it equal, which is why replacements
// have to be reported.
bool InternalIndex::matches(const std::vector<EncryptedItem>& items) const {
  return built_ && slots_.size() == items.size();
}

bool InternalIndex::matches(std::size_t i, const EncryptedItem& e) const {
  return built_ && i < slots_.size() && same(slots_[i].id, slots_[i].rev, slots_[i].blobSize, e);
}

// `classes` must hold one class per item in the same order. `built_` is set last, so an index half
// filled by an exception does not count as built.
void InternalIndex::assign(const std::vector<EncryptedItem>& items, std::vector<Class> classes) {
  clear();
  slots_.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    slots_.push_back({items[i].ID, items[i].Rev, items[i].CT.size(), std::move(classes[i])});
  rebuildTitles();
  built_ = true;
}

void InternalIndex::append(const EncryptedItem& e, Class c) {
  // Runs before the push_back, while the slot count still equals the new entry's position and the
  // title has not been moved away.
  if (c.kind != Kind::Other) titles(c.kind)[c.title].push_back(slots_.size());
  slots_.push_back({e.ID, e.Rev, e.CT.size(), std::move(c)});
}

void InternalIndex::replace(std::size_t i, const EncryptedItem& e, Class c) {
  // Must come before the slot is overwritten, since it finds the old listing through the old
  // class.
  unlist(i);
  if (c.kind != Kind::Other) {
    auto& at = titles(c.kind)[c.title];
    // Keeps positions ascending: putting 5 into {2, 9} gives {2, 5, 9}.
    at.insert(std::lower_bound(at.begin(), at.end(), i), i);
  }
  slots_[i] = {e.ID, e.Rev, e.CT.size(), std::move(c)};
}

void InternalIndex::keepOnly(const std::vector<bool>& keep) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!keep[i]) continue;
    // With keep = {1, 0, 1}, slot 2 moves down to 1. The test avoids moving a slot onto itself.
    if (kept != i) slots_[kept] = std::move(slots_[i]);
    ++kept;
  }
  slots_.resize(kept);
  // Positions after a removal all move; removals are rare next to lookups and additions.
  rebuildTitles();
}

void InternalIndex::clear() {
  built_ = false;
  slots_.clear();
  slots_.shrink_to_fit();
  tokens_.clear();
  gateway_.clear();
}

// The reference points into the index and lasts only until the index changes, so callers that go
// on to modify it need a copy.
const std::vector<std::size_t>& InternalIndex::find(Kind kind, std::string_view title) const {
  static const std::vector<std::size_t> none;
  if (kind == Kind::Other) return none;
  const auto& at = titles(kind);
  const auto it = at.find(std::string(title));
  return it == at.end() ? none : it->second;
}

// Walks the slots because the maps are keyed by whole titles; the result is ascending.
std::vector<std::size_t> InternalIndex::all(Kind kind, std::string_view prefix) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].cls.kind == kind && slots_[i].cls.title.starts_with(prefix)) out.push_back(i);
  return out;
}

void InternalIndex::unlist(std::size_t i) {
  const Class& old = slots_[i].cls;
  if (old.kind == Kind::Other) return;
  auto& at = titles(old.kind);
  const auto it = at.find(old.title);
  if (it == at.end()) return;
  std::erase(it->second, i);
  if (it->second.empty()) at.erase(it);
}

void InternalIndex::rebuildTitles() {
  tokens_.clear();
  gateway_.clear();
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].cls.kind != Kind::Other)
      titles(slots_[i].cls.kind)[slots_[i].cls.title].push_back(i);
}

}  // namespace velmora::core

// --- The vault's side ---------------------------------------------------------------------------

namespace velmora::core {

// Results follow the order of `positions`. An entry that opens as an ordinary record, or under
// none of the three keys, keeps the default class.
std::vector<InternalIndex::Class> Vault::classifyEntriesLocked(
    ByteView masterKey, const std::vector<std::size_t>& positions,
    std::vector<std::uint8_t>* legacy) const {
  std::vector<InternalIndex::Class> out(positions.size());
  if (legacy != nullptr) legacy->assign(positions.size(), 0);
  scanEntries(positions.size(), [&](ScanScratch& s, std::size_t k) {
    const EncryptedItem& e = file.Items[positions[k]];
    const auto kindUnder = [&](std::string_view info) -> std::optional<ItemKind> {
      auto opened = s.open(masterKey, e, info);
      if (!opened || !viewItem(*opened, s.view)) return std::nullopt;
      return s.view.Kind;
    };
    // Ordinary records are the most common and open under the item key, so they cost one try.
    if (auto kind = kindUnder(infoItemKey)) {
      if (legacy != nullptr) (*legacy)[k] = !isInternalKind(*kind) && hasLegacyOrganization(s.view);
      return;
    }
    // The stored entry does not tell its kind, so the keys are tried in turn, and the kind inside
    // must also agree. The title is copied at once, as the scratch view is reused.
    if (kindUnder(infoTokenKey) == ItemKindToken)
      out[k] = {InternalIndex::Kind::Token, std::string(s.view.Title)};
    else if (kindUnder(infoGateway) == ItemKindGateway)
      out[k] = {InternalIndex::Kind::Gateway, std::string(s.view.Title)};
  });
  return out;
}

// Writes the index even though it is const, so callers that share `mu` must hold `indexMu`.
void Vault::ensureInternalIndexLocked(ByteView masterKey) const {
  if (internalIndex.matches(file.Items)) return;
  std::vector<std::size_t> every(file.Items.size());
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
  internalIndex.assign(file.Items, classifyEntriesLocked(masterKey, every));
}

std::vector<std::size_t> Vault::internalPositionsLocked(ByteView masterKey,
                                                        InternalIndex::Kind kind,
                                                        std::string_view title) const {
  std::lock_guard g(indexMu);
  ensureInternalIndexLocked(masterKey);
  // Returns a copy, so the caller can loop over it after the guard is gone and even while it
  // updates the index.
  return internalIndex.find(kind, title);
}

// Touches the index without `indexMu`, so `mu` must be held exclusively; the same goes for the
// other note methods. An index not yet built is left for the next lookup.
void Vault::noteAppendedLocked(std::optional<InternalIndex::Class> known) {
  if (!internalIndex.built()) return;
  auto mk = masterKeyLocked();
  if (!mk || internalIndex.size() + 1 != file.Items.size()) {
    // Out of step (cannot happen through the vault's own changes): the next lookup rebuilds it.
    internalIndex.clear();
    return;
  }
  if (!known) known = std::move(classifyEntriesLocked(*mk, {file.Items.size() - 1}).front());
  internalIndex.append(file.Items.back(), std::move(*known));
}

void Vault::noteReplacedLocked(std::size_t i, std::optional<InternalIndex::Class> known) {
  if (!internalIndex.built()) return;
  auto mk = masterKeyLocked();
  if (!mk || !internalIndex.matches(file.Items)) {
    internalIndex.clear();
    return;
  }
  if (!known) known = std::move(classifyEntriesLocked(*mk, {i}).front());
  internalIndex.replace(i, file.Items[i], std::move(*known));
}

void Vault::noteBatchLocked(std::size_t before, const std::vector<bool>& replaced) {
  if (!internalIndex.built()) return;
  auto mk = masterKeyLocked();
  if (!mk || internalIndex.size() != before) {
    internalIndex.clear();
    return;
  }
  // Positions to reclassify, ascending. With `before` = 3, `replaced` = {0, 1, 0} and five items
  // now, they are 1, 3 and 4. New entries come in order, so each append lands on its own position.
  std::vector<std::size_t> changed;
  for (std::size_t i = 0; i < before; ++i)
    if (replaced[i]) changed.push_back(i);
  for (std::size_t i = before; i < file.Items.size(); ++i) changed.push_back(i);
  auto classes = classifyEntriesLocked(*mk, changed);
  for (std::size_t k = 0; k < changed.size(); ++k) {
    if (changed[k] < before)
      internalIndex.replace(changed[k], file.Items[changed[k]], std::move(classes[k]));
    else
      internalIndex.append(file.Items[changed[k]], std::move(classes[k]));
  }
}

std::size_t Vault::eraseEntriesLocked(
    const std::function<bool(std::size_t, const EncryptedItem&)>& drop) {
  // Taken before the entries shrink, as the check compares counts.
  const bool inStep = internalIndex.matches(file.Items);
  std::vector<bool> keep(file.Items.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < file.Items.size(); ++i) {
    // `drop` sees each entry once, under its old position and before it is moved.
    keep[i] = !drop(i, file.Items[i]);
    if (!keep[i]) continue;
    if (kept != i) file.Items[kept] = std::move(file.Items[i]);
    ++kept;
  }
  const std::size_t removed = file.Items.size() - kept;
  file.Items.resize(kept);
  if (inStep)
    internalIndex.keepOnly(keep);
  else
    internalIndex.clear();
  return removed;
}

}  // namespace velmora::core
