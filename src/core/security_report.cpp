#include "core/security_report.hpp"

#include <openssl/evp.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/record_scan.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"

namespace velmora::core {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

PasswordStrength passwordStrength(ByteView password) {
  std::size_t chars = 0;
  bool lower = false, upper = false, digit = false, symbol = false;
  const auto n = static_cast<std::int64_t>(password.size());
  std::int64_t i = 0;
  while (i < n) {
    const std::uint8_t b = password[static_cast<std::size_t>(i)];
    ++chars;
    if (b < 0x80) {
      ++i;
      if (b >= 'a' && b <= 'z')
        lower = true;
      else if (b >= 'A' && b <= 'Z')
        upper = true;
      else if (b >= '0' && b <= '9')
        digit = true;
      else
        symbol = true;
      continue;
    }
    // Outside ASCII everything is a symbol; only the character count needs the decoding, and an
    // invalid byte counts as one character.
    symbol = true;
    std::int32_t j = 0;
    const auto rest = static_cast<std::int32_t>(std::min<std::int64_t>(n - i, 4));
    UChar32 c;
    U8_NEXT(password.data() + i, j, rest, c);
    i += c < 0 ? 1 : j;
  }
  if (chars < 8) return StrengthWeak;
  const int pool = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (symbol ? 32 : 0);
  const double bits = static_cast<double>(chars) * std::log2(static_cast<double>(pool));
  if (bits < 40) return StrengthWeak;
  if (bits >= 60) return StrengthStrong;
  return StrengthMid;
}

bool isPasswordField(const Field& f) {
  if (f.Type == FieldTypePassword) return true;
  if (f.Type != FieldTypeText) return false;
  if (contains(lowerText(f.Key), "pass")) return true;  // "password" included
  const std::string label = lowerText(f.Label);
  return contains(label, "парол") || contains(label, "password") || contains(label, "密码");
}

bool isTotpField(const Field& f) {
  return f.Type == FieldTypeTotp && !f.Value.empty();
}

securityTally::Counted securityTally::count(const Item& item) {
  Counted c{item.ID, item.Kind, item.Title, false, item.Kind == ItemKindLogin, {}};
  bool allWeak = true;
  // Sized up front: a growing vector would free copies of password digests without wiping them.
  c.digests.reserve(static_cast<std::size_t>(
      std::count_if(item.Fields.begin(), item.Fields.end(),
                    [](const Field& f) { return !f.Value.empty() && isPasswordField(f); })));
  for (const Field& f : item.Fields) {
    if (isTotpField(f)) c.noTotp = false;
    if (f.Value.empty() || !isPasswordField(f)) continue;
    Digest d{};
    EVP_Digest(f.Value.data(), f.Value.size(), d.data(), nullptr, EVP_sha256(), nullptr);
    c.digests.push_back(d);
    util::wipe(d);
    if (passwordStrength(f.Value) != StrengthWeak) allWeak = false;
  }
  c.weak = !c.digests.empty() && allWeak;
  return c;
}

void securityTally::add(Counted c) {
  records_.push_back(std::move(c));
}

void securityTally::add(const Item& item) {
  add(count(item));
}

core::SecurityReport securityTally::finish() {
  // Every digest of every record, sorted: a digest found twice is a reused password, also when
  // one record holds it twice. A sorted vector rather than a map, so it can be wiped.
  std::vector<Digest> all;
  std::size_t total = 0;
  for (const Counted& c : records_) total += c.digests.size();
  all.reserve(total);
  for (const Counted& c : records_) all.insert(all.end(), c.digests.begin(), c.digests.end());
  std::sort(all.begin(), all.end());

  core::SecurityReport rep;
  for (const Counted& c : records_) {
    bool reused = false;
    for (const Digest& d : c.digests) {
      auto [lo, hi] = std::equal_range(all.begin(), all.end(), d);
      reused = reused || hi - lo >= 2;
    }
    ++rep.Total;
    rep.Weak += c.weak;
    rep.Reused += reused;
    rep.NoTotp += c.noTotp;
    const std::string_view issue = c.weak     ? SecurityIssueWeak
                                   : reused   ? SecurityIssueReused
                                   : c.noTotp ? SecurityIssueNoTotp
                                              : std::string_view();
    if (!issue.empty()) rep.Items.push_back({c.ID, c.Kind, c.Title, SecurityIssueKind(issue)});
  }
  for (Digest& d : all) util::wipe(d);

  const double penalty = static_cast<double>(rep.Reused + 2 * rep.Weak + rep.NoTotp);
  const double denom = rep.Total == 0 ? 1.0 : 2.0 * static_cast<double>(rep.Total);
  const double raw = std::round(100.0 * (1.0 - penalty / denom));  // halves away from zero
  rep.Score = raw < 0 ? 0 : raw > 100 ? 100 : static_cast<std::int64_t>(raw);
  return rep;
}

Result<core::SecurityReport> Vault::SecurityReport() const {
  const ThreadCryptoScrub scrub;
  std::shared_lock lk(mu);
  auto mk = masterKeyLocked();
  if (!mk) return std::unexpected(mk.error());
  // Records are opened and measured on a few threads, then counted in file order.
  const std::size_t n = file.Items.size();
  std::vector<std::optional<securityTally::Counted>> counted(n);
  scanEntries(n, [&](ScanScratch& s, std::size_t i) {
    // Token and gateway records and damaged blobs do not open here and are left out; so are
    // internal records sealed under the item key. The legacy migration is not applied.
    auto opened = s.open(*mk, file.Items[i], infoItemKey);
    if (!opened) return;
    auto rec = decodeItem(*opened);
    s.plain.wipe();
    if (!rec || isInternalKind(rec->Kind)) return;
    counted[i] = securityTally::count(*rec);
  });
  securityTally tally;
  for (auto& c : counted)
    if (c) tally.add(std::move(*c));
  return tally.finish();
}

}  // namespace velmora::core
