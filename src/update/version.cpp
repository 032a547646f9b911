// Version texts: the grammar, the order of prereleases, and digests named by a manifest.
#include <charconv>

#include "update/update.hpp"
#include "util/strfmt.hpp"
#include "util/trim.hpp"

namespace velmora::update {

namespace {

// Empty text is not a number, so an empty version component as in "1..2" is refused by
// parseSemver.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empty pieces are kept: "1..2" gives three and empty text gives one, which lets callers notice
// stray dots. The pieces are views, so the text behind them must outlive the result.
std::vector<std::string_view> splitDot(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

const util::Error& errEmptyVersion() {
  static const util::Error e("empty version string");
  return e;
}

// Prereleases are checked with the flag set and build metadata without it, so "001" is valid only
// as metadata.
bool validIdentList(std::string_view text, bool refuseLeadingZeros) {
  if (text.empty()) return false;
  for (auto id : splitDot(text)) {
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'))
        return false;
    // Only purely numeric identifiers are concerned: "01" is refused, while "0" and "01a" pass.
    if (refuseLeadingZeros && allDigits(id) && id.size() > 1 && id.front() == '0') return false;
  }
  return true;
}

Result<semver> parseSemver(std::string_view text) {
  std::string_view s = util::trimSpace(text);
  // Only a lower-case "v" is dropped, and only once; a second one fails later as a non-numeric
  // component.
  if (!s.empty() && s.front() == 'v') s = util::trimSpace(s.substr(1));
  if (s.empty()) return std::unexpected(errEmptyVersion());
  // Metadata must come off before the search for a hyphen, since it may contain one: in
  // "1.0.0+a-b" there is no prerelease.
  if (const auto plus = s.find('+'); plus != std::string_view::npos) {
    const auto meta = s.substr(plus + 1);
    if (!validIdentList(meta, false))
      return std::unexpected(
          util::Error(util::sprintf("invalid build metadata %s", util::quote(meta).c_str())));
    s = s.substr(0, plus);
  }
  semver v;
  // The first hyphen starts the prerelease and later ones belong to it, so "1.0.0-rc-1" has the
  // single identifier "rc-1".
  if (const auto dash = s.find('-'); dash != std::string_view::npos) {
    const auto pre = s.substr(dash + 1);
    if (!validIdentList(pre, true))
      return std::unexpected(
          util::Error(util::sprintf("invalid prerelease %s", util::quote(pre).c_str())));
    for (auto id : splitDot(pre)) v.pre.emplace_back(id);
    s = s.substr(0, dash);
  }
  const auto parts = splitDot(s);
  if (parts.size() != 3)
    return std::unexpected(
        util::Error(util::sprintf("expected MAJOR.MINOR.PATCH, got %zu components", parts.size())));
  for (std::size_t i = 0; i < 3; ++i) {
    const auto p = parts[i];
    const std::string q = util::quote(p);
    if (!allDigits(p))
      return std::unexpected(util::Error(util::sprintf("non-numeric component %s", q.c_str())));
    if (p.size() > 1 && p.front() == '0')
      return std::unexpected(util::Error(util::sprintf("leading zero in component %s", q.c_str())));
    // Digits are already assured, so what fails here is a number beyond 64 bits, such as
    // 18446744073709551616.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v.core[i]);
    if (ec != std::errc() || end != p.data() + p.size())
      return std::unexpected(util::Error(
          util::sprintf("component %s: strconv.ParseUint: parsing %s: value out of range",
                        q.c_str(), q.c_str())));
  }
  return v;
}

// The first differing identifier decides. Both lists must come from parseSemver or follow its
// rules, as the length shortcut for numbers depends on them.
int comparePre(const std::vector<std::string>& x, const std::vector<std::string>& y) {
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& a = x[i];
    const auto& b = y[i];
    if (a == b) continue;
    const bool na = allDigits(a), nb = allDigits(b);
    // Comparing lengths first ranks "9" below "10", which plain text order would reverse, and
    // works for numbers too long for any integer type.
    if (na && nb) {
      // Leading zeros are refused, so the shorter number is the smaller one.
      if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
      return a < b ? -1 : 1;
    }
    // A numeric identifier ranks below one with letters, so "1" comes before "alpha".
    if (na != nb) return na ? -1 : 1;
    return a < b ? -1 : 1;
  }
  // With all shared identifiers equal, the longer list ranks higher: "rc" comes before "rc.1".
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

Result<int> CompareSemver(std::string_view a, std::string_view b) {
  auto pa = parseSemver(a);
  if (!pa)
    return std::unexpected(util::Error::wrapText(
        util::sprintf("version %s: %s", util::quote(a).c_str(), pa.error().text().c_str()),
        pa.error()));
  auto pb = parseSemver(b);
  if (!pb)
    return std::unexpected(util::Error::wrapText(
        util::sprintf("version %s: %s", util::quote(b).c_str(), pb.error().text().c_str()),
        pb.error()));
  for (std::size_t i = 0; i < 3; ++i)
    if (pa->core[i] != pb->core[i]) return pa->core[i] < pb->core[i] ? -1 : 1;
  if (pa->pre.empty() && pb->pre.empty()) return 0;
  // A release ranks above its own prereleases, so 1.0.0 beats 1.0.0-rc.1. comparePre would say the
  // opposite, since it ranks an empty list lowest.
  if (pa->pre.empty()) return 1;
  if (pb->pre.empty()) return -1;
  return comparePre(pa->pre, pb->pre);
}

// A successful result has exactly 64 lower-case characters. The digest comparisons elsewhere read
// that fixed length without checking it again.
Result<std::string> normalizeSHA256(std::string_view text) {
  const std::string_view t = util::trimSpace(text);
  if (t.size() != sha256HexLen)
    return std::unexpected(util::Error(
        util::sprintf("sha256: expected %zu hex characters, got %zu", sha256HexLen, t.size())));
  std::string out(t);
  for (char& c : out) {
    if (!isHex(c)) return std::unexpected(util::Error("sha256: not a hex string"));
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velmora::update
