// One pass that finds every occurrence of many short literals at once: the prefilter the
// detectors use in place of one search per anchor. Internal to the scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::scanner::detail {

class LiteralSet {
 public:
  // Every literal is at least two bytes long. Literals listed in `folded` (given in lower case)
  // match in any ASCII letter case; the others match byte for byte.
  explicit LiteralSet(std::vector<std::string_view> literals, std::vector<bool> folded = {});

  // occ[k] gets the starts of literal k exactly as findLiteralAll gives them: left to right,
  // without overlap among the occurrences of that literal.
  void findAll(std::string_view in, std::vector<std::vector<std::size_t>>& occ) const;
  [[nodiscard]] std::size_t size() const noexcept { return lits_.size(); }

 private:
  static std::uint16_t pairOf(std::uint8_t a, std::uint8_t b) noexcept {
    return static_cast<std::uint16_t>(a | (b << 8));
  }
  void candidate(const std::uint8_t* s, std::size_t n, std::size_t i,
                 std::vector<std::vector<std::size_t>>& occ, std::vector<std::size_t>& next) const;

  std::vector<std::string_view> lits_;
  std::vector<bool> folded_;
  std::vector<std::uint8_t> firstBytes_;  // distinct opening bytes
  bool first_[256] = {};                  // which bytes open some literal
  std::vector<std::uint64_t> pairBits_;   // which two-byte openings some literal has
  std::vector<std::uint32_t> pairStart_;  // per opening, its range in pairLits_
  std::vector<std::uint16_t> pairLits_;
};

}  // namespace velmora::scanner::detail
