/*
 * Finds many literals in one pass by looking up pairs of adjacent bytes in tables that the
 * constructor builds once. findAll picks the positions whose byte opens some literal and hands
 * them, left to right, to candidate, which tests the pair in a bitmap and then compares the rest
 * of each literal filed under it. The set keeps views, so the text of the literals must outlive
 * it. Per-search state belongs to the call, not to the set.
 */
#include "scanner/detail/literal_set.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::scanner::detail {

namespace {

std::uint8_t upper(std::uint8_t c) noexcept {
  return c >= 'a' && c <= 'z' ? static_cast<std::uint8_t>(c - 32) : c;
}
std::uint8_t lower(std::uint8_t c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<std::uint8_t>(c + 32) : c;
}

// Compares s with the lower-case literal l in any ASCII letter case.
bool equalFolded(const std::uint8_t* s, std::string_view l) noexcept {
  for (std::size_t i = 0; i < l.size(); ++i)
    if (lower(s[i]) != static_cast<std::uint8_t>(l[i])) return false;
  return true;
}

}  // namespace

LiteralSet::LiteralSet(std::vector<std::string_view> literals, std::vector<bool> folded)
    : lits_(std::move(literals)),
      folded_(std::move(folded)),
      pairBits_(65536 / 64, 0),
      pairStart_(65537, 0) {
  // A missing or short list is padded with false, so the remaining literals match byte for byte.
  folded_.resize(lits_.size(), false);
  // The two-byte openings of literal k: one, or up to four for a folded literal.
  auto openings = [&](std::size_t k) {
    const auto a = static_cast<std::uint8_t>(lits_[k][0]);
    const auto b = static_cast<std::uint8_t>(lits_[k][1]);
    // Repeats are left out because upper changes letters only: folded "ab" has four openings,
    // folded "a1" just two.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> o{{a, b}};
    if (folded_[k])
      for (const std::uint8_t x : {a, upper(a)})
        for (const std::uint8_t y : {b, upper(b)})
          if (std::find(o.begin(), o.end(), std::pair{x, y}) == o.end()) o.emplace_back(x, y);
    return o;
  };
  std::vector<std::uint32_t> count(65536, 0);
  std::size_t entries = 0;
  for (std::size_t k = 0; k < lits_.size(); ++k)
    for (auto [a, b] : openings(k)) {
      ++count[pairOf(a, b)];
      ++entries;
    }
  // Running sums turn counts into ranges: counts 2, 0, 3 give starts 0, 2, 2, 5, so an unused pair
  // gets an empty range.
  for (std::size_t p = 0; p < 65536; ++p) pairStart_[p + 1] = pairStart_[p] + count[p];
  pairLits_.resize(entries);
  // A copy serves as the write cursors, since pairStart_ must keep the range starts for lookups.
  std::vector<std::uint32_t> fill(pairStart_.begin(), pairStart_.end() - 1);
  for (std::size_t k = 0; k < lits_.size(); ++k) {
    for (auto [a, b] : openings(k)) {
      const std::uint16_t p = pairOf(a, b);
      pairBits_[p >> 6] |= std::uint64_t{1} << (p & 63);
      if (!first_[a]) firstBytes_.push_back(a);
      first_[a] = true;
      pairLits_[fill[p]++] = static_cast<std::uint16_t>(k);
    }
  }
}

void LiteralSet::candidate(const std::uint8_t* s, std::size_t n, std::size_t i,
                           std::vector<std::vector<std::size_t>>& occ,
                           std::vector<std::size_t>& next) const {
  // The vector loop can report a hit on the last input byte, which has no second byte to read.
  if (i + 1 >= n) return;
  const std::uint16_t p = pairOf(s[i], s[i + 1]);
  if ((pairBits_[p >> 6] >> (p & 63) & 1) == 0) return;
  for (std::uint32_t j = pairStart_[p]; j < pairStart_[p + 1]; ++j) {
    const std::uint16_t k = pairLits_[j];
    const std::string_view l = lits_[k];
    // Skipping starts below next[k] prevents overlap: "aa" in "aaaa" is found at 0 and 2. The
    // length test must come before the compare, which would otherwise read past the input.
    if (i < next[k] || n - i < l.size()) continue;
    // The pair lookup has already matched the first two bytes, in either case for folded literals.
    if (folded_[k] ? !equalFolded(s + i + 2, l.substr(2))
                   : std::memcmp(s + i + 2, l.data() + 2, l.size() - 2) != 0)
      continue;
    occ[k].push_back(i);
    next[k] = i + l.size();
  }
}

void LiteralSet::findAll(std::string_view in, std::vector<std::vector<std::size_t>>& occ) const {
  occ.assign(lits_.size(), {});
  std::vector<std::size_t> next(lits_.size(), 0);  // where literal k may occur again
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // With few opening bytes, sixteen positions are tested at once and only hits are looked at.
  constexpr std::size_t maxVectorBytes = 4;
  if (firstBytes_.size() <= maxVectorBytes) {
    __m128i want[maxVectorBytes];
    for (std::size_t b = 0; b < firstBytes_.size(); ++b)
      want[b] = _mm_set1_epi8(static_cast<char>(firstBytes_[b]));
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i hit = _mm_setzero_si128();
      for (std::size_t b = 0; b < firstBytes_.size(); ++b)
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, want[b]));
      // Clearing the lowest set bit each time yields hits in rising order, which the next[k] test
      // depends on.
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0; mask &= mask - 1)
        candidate(s, n, i + static_cast<std::size_t>(__builtin_ctz(mask)), occ, next);
    }
  }
#endif
  // Continues from where the vector loop stopped, or covers the whole input if that loop did not
  // run.
  for (; i + 1 < n; ++i)
    if (first_[s[i]]) candidate(s, n, i, occ, next);
}

}  // namespace velmora::scanner::detail
