// Byte classes and small search routines shared by the detectors. Internal to the scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::scanner::detail {

inline bool isDigit(std::uint8_t c) noexcept {
  return c >= '0' && c <= '9';
}
inline bool isUpper(std::uint8_t c) noexcept {
  return c >= 'A' && c <= 'Z';
}
inline bool isAlpha(std::uint8_t c) noexcept {
  return isUpper(c) || (c >= 'a' && c <= 'z');
}
inline bool isAlnum(std::uint8_t c) noexcept {
  return isAlpha(c) || isDigit(c);
}
inline bool isWord(std::uint8_t c) noexcept {
  return isAlnum(c) || c == '_';
}
// A position inside a multi-byte letter never starts a word.
inline bool isWordOrCont(std::uint8_t c) noexcept {
  return isWord(c) || (c >= 0x80 && c <= 0xBF);
}
inline bool isSpace(std::uint8_t c) noexcept {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool isInlineSpace(std::uint8_t c) noexcept {
  return c == ' ' || c == '\t';
}
inline bool isBase64Body(std::uint8_t c) noexcept {
  return isAlnum(c) || c == '+' || c == '/';
}
inline bool isBase64URL(std::uint8_t c) noexcept {
  return isAlnum(c) || c == '-' || c == '_';
}

inline std::uint8_t at(std::string_view s, std::size_t i) noexcept {
  return static_cast<std::uint8_t>(s[i]);
}

// Calls f(start) for every occurrence of lit, left to right, without overlap.
template <class F>
void forEachLiteral(std::string_view in, std::string_view lit, F&& f) {
  if (lit.empty()) return;
  std::size_t pos = 0;
  while (pos + lit.size() <= in.size()) {
    const std::size_t i = in.find(lit, pos);
    if (i == std::string_view::npos) return;
    f(i);
    pos = i + lit.size();
  }
}

// Every occurrence of lit as (start, end) pairs; an empty literal has none.
std::vector<std::pair<std::size_t, std::size_t>> findLiteralAll(std::string_view in,
                                                                std::string_view lit);

// Widens [a, b) to the whole base64 run around it, trailing "=" padding included.
std::pair<std::size_t, std::size_t> extendBase64Run(std::string_view in, std::size_t a,
                                                    std::size_t b);

}  // namespace velmora::scanner::detail
