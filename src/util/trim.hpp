// Trimming ASCII white space (" \t\n\v\f\r", the "C" locale's isspace) from both ends of a text:
// one rule for header values, manifest lines, version texts and addresses typed by the user.
#pragma once

#include <string_view>

namespace velmora::util {

[[nodiscard]] constexpr std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace velmora::util
