#include "scanner/detail/literal_set.hpp"

#include <cstring>

namespace velmora::scanner::detail {

LiteralSet::LiteralSet(std::vector<std::string_view> literals)
    : lits_(std::move(literals)), pairBits_(65536 / 64, 0), pairStart_(65537, 0) {
  std::vector<std::uint32_t> count(65536, 0);
  for (auto l : lits_)
    ++count[pairOf(static_cast<std::uint8_t>(l[0]), static_cast<std::uint8_t>(l[1]))];
  for (std::size_t p = 0; p < 65536; ++p) pairStart_[p + 1] = pairStart_[p] + count[p];
  pairLits_.resize(lits_.size());
  std::vector<std::uint32_t> fill(pairStart_.begin(), pairStart_.end() - 1);
  for (std::size_t k = 0; k < lits_.size(); ++k) {
    const std::uint16_t p =
        pairOf(static_cast<std::uint8_t>(lits_[k][0]), static_cast<std::uint8_t>(lits_[k][1]));
    pairBits_[p >> 6] |= std::uint64_t{1} << (p & 63);
    first_[static_cast<std::uint8_t>(lits_[k][0])] = true;
    pairLits_[fill[p]++] = static_cast<std::uint16_t>(k);
  }
}

void LiteralSet::findAll(std::string_view in, std::vector<std::vector<std::size_t>>& occ) const {
  occ.assign(lits_.size(), {});
  std::vector<std::size_t> next(lits_.size(), 0);  // where literal k may occur again
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const std::size_t n = in.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (!first_[s[i]]) continue;
    const std::uint16_t p = pairOf(s[i], s[i + 1]);
    if ((pairBits_[p >> 6] >> (p & 63) & 1) == 0) continue;
    for (std::uint32_t j = pairStart_[p]; j < pairStart_[p + 1]; ++j) {
      const std::uint16_t k = pairLits_[j];
      const std::string_view l = lits_[k];
      if (i < next[k] || n - i < l.size()) continue;
      if (std::memcmp(s + i + 2, l.data() + 2, l.size() - 2) != 0) continue;
      occ[k].push_back(i);
      next[k] = i + l.size();
    }
  }
}

}  // namespace velmora::scanner::detail
