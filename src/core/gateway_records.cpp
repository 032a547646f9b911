/*
 * Converts gateway providers and the bearer token to vault items and back, and stores, finds,
 * lists and deletes them as sealed internal records. Writers build an item and pass it to
 * putGatewayRecordLocked, which rewrites the record of the same title or appends a new one.
 * Readers take candidate positions from the internal index, then open each record and check it
 * again, skipping those that do not open. The vault methods lock `mu` first, exclusively to write
 * and shared to read, and fetch the master key under that lock.
 */
#include "core/gateway_records.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "core/vault.hpp"
#include "util/strfmt.hpp"

namespace velmora::core {
namespace {

// The order is part of the stored format: itemToGatewayProvider compares keys position by position
// and then reads values by index, so this list must match the order gatewayProviderToItem writes.
// The optional seventh key, auth_style, is checked apart.
constexpr std::string_view kProviderKeys[] = {"api_key", "base_url", "model",
                                              "enabled", "priority", "adapter"};

std::string text(const Field& f) {
  return std::string(util::asChars(f.Value));
}

// A decimal integer as Go's strconv.ParseInt(s, 10, 64) takes it: one optional sign, then digits
// only, within the signed 64-bit range.
std::optional<std::int64_t> parsePriority(std::string_view s) {
  // Index of the first digit: 1 for "-5", 0 for "5". An empty string and a lone sign both have
  // nothing after it and are refused.
  const std::size_t digits = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (s.size() == digits) return std::nullopt;
  if (!std::all_of(s.begin() + digits, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // std::from_chars accepts a minus sign but not a plus. "+-5" cannot slip through here, as the
  // digit check has already refused it.
  if (s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only the range can still fail here: "9223372036854775808" is one past the largest value and
  // gives no result.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<Item> gatewayProviderToItem(const GatewayProvider& p) {
  if (p.Name.empty()) return std::unexpected(errFormat("gateway provider: empty name"));
  std::vector<Field> fields;
  fields.reserve(7);
  fields.emplace_back("api_key", "", FieldTypePassword, util::toBytes(p.APIKey.view()), true);
  fields.emplace_back("base_url", "", FieldTypeUrl, util::toBytes(p.BaseURL), false);
  fields.emplace_back("model", "", FieldTypeText, util::toBytes(p.Model), false);
  fields.emplace_back("enabled", "", FieldTypeText,
                      util::toBytes(std::string_view(p.Enabled ? "1" : "0")), false);
  fields.emplace_back("priority", "", FieldTypeNumber, util::toBytes(std::to_string(p.Priority)),
                      false);
  fields.emplace_back("adapter", "", FieldTypeText, util::toBytes(p.Adapter), false);
  // An empty style is left out altogether, because the reader refuses a seventh field with an
  // empty value.
  if (!p.AuthStyle.empty())
    fields.emplace_back("auth_style", "", FieldTypeText, util::toBytes(p.AuthStyle), false);
  return NewItem(core::ID{}, ItemKindGateway, std::string(gatewayProviderTitlePrefix) + p.Name,
                 std::move(fields));
}

Result<GatewayProvider> itemToGatewayProvider(const Item& rec) {
  if (rec.Kind != ItemKindGateway)
    return std::unexpected(
        errFormat("gateway item: invalid kind %s", std::string(String(rec.Kind)).c_str()));
  if (!rec.Title.starts_with(gatewayProviderTitlePrefix))
    return std::unexpected(
        errFormat("gateway item: invalid title %s", util::quote(rec.Title).c_str()));
  std::string name = rec.Title.substr(gatewayProviderTitlePrefix.size());
  if (name.empty()) return std::unexpected(errFormat("gateway item: empty name in the title"));
  const auto& f = rec.Fields;
  // The count must be settled before the loop below, which indexes the first six fields without a
  // bounds check.
  if (f.size() != 6 && f.size() != 7)
    return std::unexpected(errFormat("gateway item: expected 6 or 7 fields, got %zu", f.size()));
  for (std::size_t i = 0; i < std::size(kProviderKeys); ++i)
    if (f[i].Key != kProviderKeys[i])
      return std::unexpected(
          errFormat("gateway item: invalid field key %zu: %s", i, util::quote(f[i].Key).c_str()));
  if (f.size() == 7) {
    if (f[6].Key != "auth_style")
      return std::unexpected(
          errFormat("gateway item: invalid field key 6: %s", util::quote(f[6].Key).c_str()));
    if (f[6].Value.empty())
      return std::unexpected(errFormat("gateway item: empty auth_style value"));
  }
  if (f[0].Type != FieldTypePassword || !f[0].Sensitive)
    return std::unexpected(errFormat("gateway item: the api_key field is not password/sensitive"));
  // The flag is compared as exact text, so "true" or "01" makes the whole record invalid instead
  // of counting as off.
  const std::string enabled = text(f[3]);
  if (enabled != "1" && enabled != "0")
    return std::unexpected(
        errFormat("gateway item: invalid enabled value %s", util::quote(enabled).c_str()));
  const std::string priorityText = text(f[4]);
  auto priority = parsePriority(priorityText);
  if (!priority)
    return std::unexpected(
        errFormat("gateway item: invalid priority %s", util::quote(priorityText).c_str()));

  GatewayProvider p;
  p.Name = std::move(name);
  p.Adapter = text(f[5]);
  p.BaseURL = text(f[1]);
  p.Model = text(f[2]);
  p.Enabled = enabled == "1";
  p.Priority = *priority;
  if (f.size() == 7) p.AuthStyle = text(f[6]);
  p.APIKey = SecretBytes::copyOf(f[0].Value);
  return p;
}

Result<Item> gatewayTokenToItem(ByteView token) {
  if (token.empty()) return std::unexpected(errFormat("gateway token: empty token"));
  std::vector<Field> fields;
  fields.emplace_back("value", "", FieldTypePassword, util::toBytes(token), true);
  return NewItem(core::ID{}, ItemKindGateway, std::string(gatewayTokenTitle), std::move(fields));
}

Result<SecretBytes> itemToGatewayToken(const Item& rec) {
  if (rec.Kind != ItemKindGateway)
    return std::unexpected(
        errFormat("gateway token item: invalid kind %s", std::string(String(rec.Kind)).c_str()));
  if (rec.Title != gatewayTokenTitle)
    return std::unexpected(
        errFormat("gateway token item: invalid title %s", util::quote(rec.Title).c_str()));
  if (rec.Fields.size() != 1)
    return std::unexpected(
        errFormat("gateway token item: expected 1 field, got %zu", rec.Fields.size()));
  const Field& f = rec.Fields[0];
  if (f.Key != "value")
    return std::unexpected(
        errFormat("gateway token item: invalid field key %s", util::quote(f.Key).c_str()));
  if (f.Type != FieldTypePassword || !f.Sensitive)
    return std::unexpected(
        errFormat("gateway token item: the value field is not password/sensitive"));
  return SecretBytes::copyOf(f.Value);
}

// --- Vault operations ---------------------------------------------------------------------------

namespace {
constexpr auto kGateway = InternalIndex::Kind::Gateway;
}  // namespace

// Needs `mu` held exclusively and the title already set. The first record that opens under the
// same title keeps its id and goes up one revision, say from 4 to 5; without one, a record with a
// random id is appended at revision 1.
Status Vault::putGatewayRecordLocked(ByteView masterKey, Item rec) {
  for (const std::size_t i : internalPositionsLocked(masterKey, kGateway, rec.Title)) {
    EncryptedItem& e = file.Items[i];
    auto old = openInternal(masterKey, e, infoGateway, ItemKindGateway);
    // The index only proposes positions; the opened title decides, so an unreadable entry is
    // passed over and never overwritten.
    if (!old || old->Title != rec.Title) continue;
    // Id and revision go in before sealing, since the record's key is salted with its id.
    rec.ID = e.ID;
    rec.Rev = e.Rev + 1;
    auto blob = encryptGatewayItem(masterKey, rec);
    if (!blob) return std::unexpected(blob.error());
    // The entry changes only once encryption has succeeded, so a failure leaves the old record
    // whole.
    e.Rev = rec.Rev;
    e.CT = std::move(*blob);
    // Comes after the entry is updated, because the index copies its new revision and blob size.
    // Passing the known class spares another decryption.
    noteReplacedLocked(i, InternalIndex::Class{kGateway, rec.Title});
    return {};
  }
  auto id = random16();
  if (!id) return std::unexpected(id.error());
  rec.ID = *id;
  rec.Rev = 1;
  auto blob = encryptGatewayItem(masterKey, rec);
  if (!blob) return std::unexpected(blob.error());
  std::string title = rec.Title;
  file.Items.push_back(EncryptedItem{rec.ID, rec.Rev, std::move(*blob)});
  // Must follow the push_back: the index expects the vault to be exactly one entry longer than
  // itself.
  noteAppendedLocked(InternalIndex::Class{kGateway, std::move(title)});
  return {};
}

Status Vault::SetGatewayProvider(const GatewayProvider& p) {
  // Declared first and so destroyed last, after the lock has been released.
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  // The key is fetched before the input is checked, so a locked vault is reported ahead of an
  // empty name.
  auto rec = gatewayProviderToItem(p);
  if (!rec) return std::unexpected(rec.error());
  return putGatewayRecordLocked(*mk, std::move(*rec));
}

Result<GatewayProvider> Vault::GetGatewayProvider(std::string_view name) const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  const std::string title = std::string(gatewayProviderTitlePrefix) + std::string(name);
  // Positions come in ascending order, so among duplicates the earliest readable one wins, the
  // same one putGatewayRecordLocked would rewrite.
  for (const std::size_t i : internalPositionsLocked(*mk, kGateway, title)) {
    auto rec = openInternal(*mk, file.Items[i], infoGateway, ItemKindGateway);
    if (!rec) continue;
    auto p = itemToGatewayProvider(*rec);
    if (p && p->Name == name) return p;
  }
  // Also the answer when a record of that title exists but does not open or is malformed.
  return std::unexpected(ErrUnknownItem);
}

// Removes every well-formed record of that name, duplicates included, whereas setting a provider
// rewrites only the first match.
Status Vault::DeleteGatewayProvider(std::string_view name) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  const std::string title = std::string(gatewayProviderTitlePrefix) + std::string(name);
  const auto at = internalPositionsLocked(*mk, kGateway, title);
  const auto removed = eraseEntriesLocked([&](std::size_t i, const EncryptedItem& e) {
    // The positions are sorted, which binary_search needs, and use the numbering from before any
    // removal, as does the `i` passed in. Entries not listed are kept without being decrypted.
    if (!std::binary_search(at.begin(), at.end(), i)) return false;
    auto rec = openInternal(*mk, e, infoGateway, ItemKindGateway);
    if (!rec) return false;
    auto p = itemToGatewayProvider(*rec);
    return p && p->Name == name;
  });
  if (removed == 0) return std::unexpected(ErrUnknownItem);
  return {};
}

Result<std::vector<GatewayProvider>> Vault::ListGatewayProviders() const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  std::vector<std::size_t> at;
  {
    // Readers share `mu`, so two of them could build the index at once; `indexMu` prevents that.
    // It is released before the slow decryption, and the copied positions stay valid because `mu`
    // is still held.
    std::lock_guard g(indexMu);
    ensureInternalIndexLocked(*mk);
    // The prefix leaves out the bearer token, which has the same kind but the title
    // "gateway/token".
    at = internalIndex.all(kGateway, gatewayProviderTitlePrefix);
  }
  std::vector<GatewayProvider> out;
  for (const std::size_t i : at) {
    auto rec = openInternal(*mk, file.Items[i], infoGateway, ItemKindGateway);
    if (!rec) continue;
    if (auto p = itemToGatewayProvider(*rec)) out.push_back(std::move(*p));
  }
  // std::string compares as unsigned bytes, which is the byte order the names sort in.
  std::stable_sort(out.begin(), out.end(), [](const GatewayProvider& a, const GatewayProvider& b) {
    // Priority decides first: "b" at 1 comes before "a" at 2. Equal priority and name keep their
    // vault order, as the sort is stable.
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.Name < b.Name;
  });
  return out;
}

Status Vault::SetGatewayToken(ByteView token) {
  const ThreadCryptoScrub scrub;
  std::unique_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  auto rec = gatewayTokenToItem(token);
  if (!rec) return std::unexpected(rec.error());
  // The token's title is fixed, so setting it again rewrites the existing record instead of adding
  // another.
  return putGatewayRecordLocked(*mk, std::move(*rec));
}

Result<SecretBytes> Vault::GetGatewayToken() const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  for (const std::size_t i : internalPositionsLocked(*mk, kGateway, gatewayTokenTitle)) {
    auto rec = openInternal(*mk, file.Items[i], infoGateway, ItemKindGateway);
    // Unlike a provider lookup, a token record that opens under this title but has the wrong shape
    // yields its format error, not "item not found".
    if (rec && rec->Title == gatewayTokenTitle) return itemToGatewayToken(*rec);
  }
  return std::unexpected(ErrUnknownItem);
}

}  // namespace velmora::core
