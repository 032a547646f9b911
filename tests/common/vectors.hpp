// Reads known-answer vectors from tests/testdata: "name: hex" lines, blank lines between cases,
// "#" comments, "-" for an empty value.
#pragma once

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/bytes.hpp"

namespace velmora::testing {

using Vector = std::map<std::string, std::string>;

inline std::vector<Vector> loadVectors(const std::string& file) {
  std::ifstream in(std::string(VELMORA_TESTDATA) + "/" + file);
  if (!in) throw std::runtime_error("missing test data " + file);
  // Starting with one empty case gives `out.back()` something to fill before the first blank line.
  std::vector<Vector> out(1);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    if (line.empty()) {
      // Several blank lines in a row still open just one new case, because an empty last case is
      // reused.
      if (!out.back().empty()) out.emplace_back();
      continue;
    }
    auto colon = line.find(": ");
    std::string value = line.substr(colon + 2);
    out.back()[line.substr(0, colon)] = value == "-" ? "" : value;
  }
  // A file that ends in a blank line, or holds only comments, would otherwise yield an empty case.
  if (out.back().empty()) out.pop_back();
  return out;
}

inline util::Bytes unhex(const std::string& s) {
  util::Bytes out;
  // Takes two digits per byte; a lone digit at the end is dropped, so "a5f" gives the single byte
  // 0xa5.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(util::ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace velmora::testing
