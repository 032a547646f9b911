/*
 * Builds findings and converts risk levels to and from text, and holds two byte-search helpers
 * shared by the detectors. A finding carries its byte range and a placeholder made from the length
 * of that range, not the matched text.
 */
#include <cstring>

#include "scanner/detail/bytes.hpp"
#include "scanner/scanner.hpp"

namespace velmora::scanner {

std::string_view String(Risk r) noexcept {
  switch (static_cast<std::uint8_t>(r)) {
    case 1:
      return "low";
    case 2:
      return "medium";
    case 3:
      return "high";
    case 4:
      return "critical";
    default:
      return "unknown";
  }
}

// Matching is exact, so "High" gives RiskUnknown with false.
std::pair<Risk, bool> RiskFromString(std::string_view s) noexcept {
  for (std::uint8_t v = RiskLow; v <= RiskCritical; ++v)
    if (String(Risk(v)) == s) return {Risk(v), true};
  return {RiskUnknown, false};
}

// A range from 5 to 21 gives "<hidden: 16B>"; an end at or before the start counts as 0.
std::string snippet(std::int64_t start, std::int64_t end) {
  const std::int64_t n = end > start ? end - start : 0;
  return "<hidden: " + std::to_string(n) + "B>";
}

Finding makeFinding(std::string_view type, Risk risk, std::size_t start, std::size_t end) {
  const auto s = static_cast<std::int64_t>(start), e = static_cast<std::int64_t>(end);
  return Finding{std::string(type), risk, s, e, snippet(s, e)};
}

namespace detail {

std::vector<std::pair<std::size_t, std::size_t>> findLiteralAll(std::string_view in,
                                                                std::string_view lit) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  forEachLiteral(in, lit, [&](std::size_t i) { out.emplace_back(i, i + lit.size()); });
  return out;
}

// Padding ends the run: with the range on QUJD in "x=QUJD==;" the result covers "QUJD==", as the
// "=" before it stops the walk left.
std::pair<std::size_t, std::size_t> extendBase64Run(std::string_view in, std::size_t a,
                                                    std::size_t b) {
  while (a > 0 && isBase64Body(at(in, a - 1))) --a;
  while (b < in.size() && isBase64Body(at(in, b))) ++b;
  while (b < in.size() && in[b] == '=') ++b;
  return {a, b};
}

}  // namespace detail
}  // namespace velmora::scanner
