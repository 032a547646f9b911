#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace velmora::core {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

// Decodes the code point at s[i], advancing i; an invalid sequence yields a negative value.
UChar32 nextCodePoint(std::string_view s, std::int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()),
          c);
  return c;
}

UChar32 prevCodePoint(std::string_view s, std::int32_t& i) {
  UChar32 c;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(s.data()), 0, i, c);
  return c;
}

void appendUtf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void lowerTextInto(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  // ICU indexes with int32; record texts are far below that, but a view can be anything.
  while (!s.empty()) {
    const std::string_view chunk = s.substr(0, std::min<std::size_t>(s.size(), 1u << 30));
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(chunk.size());
    while (i < n) {
      const std::int32_t start = i;
      const UChar32 c = nextCodePoint(chunk, i);
      if (c < 0) {
        // One replacement per bad byte, like a byte-wise decoder, whatever ICU's resync did.
        i = start + 1;
        appendUtf8(out, kReplacement);
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      } else {
        const UChar32 l = u_tolower(c);
        if (l == c)
          out.append(
              chunk.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        else
          appendUtf8(out, l);
      }
    }
    s.remove_prefix(chunk.size());
  }
}

std::string lowerText(std::string_view s) {
  std::string out;
  lowerTextInto(s, out);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  if (s.size() > (1u << 30)) return s;  // never a record text; not worth the care
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    const std::int32_t start = i;
    const UChar32 c = nextCodePoint(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      i = start;
      break;
    }
  }
  std::int32_t j = n;
  while (j > i) {
    const std::int32_t end = j;
    const UChar32 c = prevCodePoint(s, j);
    if (c < 0 || !u_isUWhiteSpace(c)) {
      j = end;
      break;
    }
  }
  return s.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(j - i));
}

}  // namespace velmora::core
