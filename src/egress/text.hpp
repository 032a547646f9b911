// Small text helpers shared by the guard and host normalisation.
#pragma once

#include <string>
#include <string_view>

#include "util/trim.hpp"

namespace velmora::egress::detail {

// Go's strings.TrimSpace for the ASCII white space that can reach a URL or an allow-list.
using util::trimSpace;

// Host names and allow-list entries are compared in ASCII lower case on both sides.
inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

inline std::string_view dropTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace velmora::egress::detail
