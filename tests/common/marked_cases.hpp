// Reads a file of texts whose expected findings are marked inline, for the detector and the
// redaction round-trip tests.
//
//   group | text with ⟦type:value⟧ marks
//
// A mark's value is the finding's range; marks nest (a db_url around the e-mail inside it, two
// types over one value). In the text, \n, \r, \t and \\ stand for their bytes. Lines that are
// empty or start with "#" are skipped. A line without marks is a near miss: nothing is found.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace velmora::testing {

struct MarkedCase {
  int line = 0;
  std::string group;
  std::string text;                                                       // marks removed
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> want;  // sorted like a scan
  [[nodiscard]] std::string where() const {
    return "line " + std::to_string(line) + " (" + group + ")";
  }
};

inline MarkedCase parseMarked(int line, const std::string& raw) {
  static const std::string open = "\xE2\x9F\xA6", close = "\xE2\x9F\xA7";  // ⟦ ⟧
  MarkedCase c;
  c.line = line;
  const auto bar = raw.find(" | ");
  if (bar == std::string::npos)
    throw std::runtime_error("line " + std::to_string(line) + ": no \" | \"");
  c.group = raw.substr(0, bar);
  std::vector<std::pair<std::string, std::size_t>> stack;
  for (std::size_t i = bar + 3; i < raw.size();) {
    if (raw.compare(i, open.size(), open) == 0) {
      const auto colon = raw.find(':', i);
      stack.emplace_back(raw.substr(i + open.size(), colon - i - open.size()), c.text.size());
      i = colon + 1;
    } else if (raw.compare(i, close.size(), close) == 0) {
      if (stack.empty()) throw std::runtime_error(c.where() + ": unbalanced mark");
      c.want.emplace_back(stack.back().first, static_cast<std::int64_t>(stack.back().second),
                          static_cast<std::int64_t>(c.text.size()));
      stack.pop_back();
      i += close.size();
    } else if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char e = raw[i + 1];
      c.text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
      i += 2;
    } else {
      c.text += raw[i++];
    }
  }
  if (!stack.empty()) throw std::runtime_error(c.where() + ": unclosed mark");
  std::sort(c.want.begin(), c.want.end(), [](const auto& a, const auto& b) {
    if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
    if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) < std::get<2>(b);
    return std::get<0>(a) < std::get<0>(b);
  });
  return c;
}

inline std::vector<MarkedCase> readMarkedCases(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<MarkedCase> out;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    out.push_back(parseMarked(n, line));
  }
  return out;
}

}  // namespace velmora::testing
