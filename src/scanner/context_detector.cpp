// Internal infrastructure: host names under internal suffixes and private IPv4 addresses.
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "scanner/detail/bytes.hpp"
#include "scanner/detail/literal_set.hpp"
#include "scanner/scanner.hpp"

namespace velmora::scanner {

namespace {

using namespace detail;

const RE2& reInternalTLD() {
  static const RE2 re(R"(\.(?:internal|local|corp|lan|private|prod|staging)(?:\.|\b))");
  return re;
}
const RE2& reRFC1918() {
  static const RE2 re(
      R"(\b(?:10\.\d{1,3}\.\d{1,3}\.\d{1,3}|172\.(?:1[6-9]|2[0-9]|3[01])\.\d{1,3}\.\d{1,3}|192\.168\.\d{1,3}\.\d{1,3})\b)");
  return re;
}
constexpr std::array<std::string_view, 3> rfc1918Gates{"10.", "172.", "192.168."};
constexpr std::size_t rfc1918Pad = 40;
constexpr std::array<std::string_view, 7> internalSuffixes{".internal", ".local", ".corp",   ".lan",
                                                           ".private",  ".prod",  ".staging"};

// A suffix match can only begin where "." and a suffix word stand, so the expression runs
// anchored at those places alone; together with the address gates they are found in one pass.
const LiteralSet& hostAnchors() {
  static const LiteralSet set = [] {
    std::vector<std::string_view> l(internalSuffixes.begin(), internalSuffixes.end());
    l.insert(l.end(), rfc1918Gates.begin(), rfc1918Gates.end());
    return LiteralSet(std::move(l));
  }();
  return set;
}

bool isHostByte(std::uint8_t c) {
  return isAlnum(c) || c == '-' || c == '_' || c == '.';
}

// The internal-suffix matches, left to right and without overlap, each widened to the whole host
// name around it (build01.staging.example.com, not ".staging." alone): the labels before the
// suffix name the host. A dot or dash at either end belongs to the sentence, not the name.
void scanSuffixes(std::string_view in, const std::vector<std::vector<std::size_t>>& occ,
                  Findings& out) {
  std::vector<std::size_t> starts;
  for (std::size_t k = 0; k < internalSuffixes.size(); ++k)
    starts.insert(starts.end(), occ[k].begin(), occ[k].end());
  std::sort(starts.begin(), starts.end());
  const re2::StringPiece text(in.data(), in.size());
  std::size_t cursor = 0;
  for (const std::size_t d : starts) {
    if (d < cursor) continue;
    re2::StringPiece m;
    if (!reInternalTLD().Match(text, d, text.size(), RE2::ANCHOR_START, &m, 1)) continue;
    std::size_t a = d, b = d + m.size();
    while (a > cursor && isHostByte(at(in, a - 1))) --a;
    while (a < d && (in[a] == '.' || in[a] == '-')) ++a;
    if (in[b - 1] == '.')
      while (b < in.size() && isHostByte(at(in, b))) ++b;
    while (b > d + 1 && (in[b - 1] == '.' || in[b - 1] == '-')) --b;
    cursor = b;
    out.push_back(makeFinding(TypeInternalHost, RiskMedium, a, b));
  }
}

void allMatches(const RE2& re, std::string_view in, std::size_t w0, std::size_t w1, Findings& out) {
  const re2::StringPiece text(in.data() + w0, w1 - w0);
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t s = static_cast<std::size_t>(m.data() - text.data());
    out.push_back(makeFinding(TypeInternalHost, RiskMedium, w0 + s, w0 + s + m.size()));
    pos = s + m.size();
  }
}

}  // namespace

namespace detail {

void scanContext(std::string_view in, Findings& out) {
  std::vector<std::vector<std::size_t>> occ;
  hostAnchors().findAll(in, occ);
  scanSuffixes(in, occ, out);
  for (std::size_t k = 0; k < rfc1918Gates.size(); ++k) {
    const std::string_view gate = rfc1918Gates[k];
    for (const std::size_t g : occ[internalSuffixes.size() + k]) {
      const std::size_t w0 = g > 0 ? g - 1 : 0;
      const std::size_t w1 = std::min(in.size(), g + gate.size() + rfc1918Pad);
      allMatches(reRFC1918(), in, w0, w1, out);
    }
  }
}

}  // namespace detail

ScanResult ContextScanner::Scan(const util::Context& ctx, util::ByteView input) const {
  if (auto err = ctx.err()) return std::unexpected(*err);
  Findings out;
  detail::scanContext(util::asChars(input), out);
  return out;
}

}  // namespace velmora::scanner
