#include "desktop/detail/text.hpp"

#include <cstdint>

namespace velmora::desktop::detail {
namespace {

bool isWhiteRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i] and its rune; length 0 if malformed.
std::pair<char32_t, std::size_t> runeAt(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t r;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F;
  } else {
    return {0, 0};  // four-byte runes are never white space
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, len};
}

// Start of the rune that ends at s[end-1], or end when the bytes before it are no rune.
std::size_t runeStartBefore(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 3 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trimSpace(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [r, len] = runeAt(s, begin);
    if (len == 0 || !isWhiteRune(r)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t start = runeStartBefore(s, end);
    if (start < begin) break;
    auto [r, len] = runeAt(s, start);
    if (len == 0 || start + len != end || !isWhiteRune(r)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velmora::desktop::detail
