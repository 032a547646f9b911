// ASCII comparisons for protocol texts (header names, host names), independent of the locale.
#pragma once

#include <algorithm>
#include <string_view>

namespace velmora::util {

// Whether `a` and `b` are equal ignoring the case of ASCII letters.
[[nodiscard]] constexpr bool equalFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace velmora::util
