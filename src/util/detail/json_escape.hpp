// Go's encoding/json string escaping, shared by jsonMarshal and the streaming JsonWriter so that
// both write the same bytes. `Out` needs push_back(char) and append(std::string_view).
#pragma once

#include <array>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/detail/utf8.hpp"

namespace velmora::util::detail {

// Bytes written as they are: printable ASCII other than the quote, the backslash and "<>&".
inline constexpr std::array<bool, 256> kJsonPlainByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b)
    t[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return t;
}();

// The first index from `i` whose byte is not plain, or `n`. Record lists are megabytes of mostly
// plain text, so sixteen bytes are checked at a time where the machine can.
inline std::size_t skipPlainBytes(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i special[] = {_mm_set1_epi8('"'), _mm_set1_epi8('\\'), _mm_set1_epi8('<'),
                             _mm_set1_epi8('>'), _mm_set1_epi8('&')};
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed compare: control bytes and every byte from 0x80 up are below the space.
    __m128i hit = _mm_cmplt_epi8(v, space);
    for (const __m128i& c : special) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, c));
    if (const int bits = _mm_movemask_epi8(hit); bits != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  while (i < n && kJsonPlainByte[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

template <class Out>
void writeJsonString(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Local copies: the sink writes chars, which may alias anything the loop would otherwise reload.
  const char* const data = s.data();
  const std::size_t n = s.size();
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(std::string_view(data + start, i - start)); };
  for (std::size_t i = 0; i < n;) {
    i = skipPlainBytes(data, i, n);
    if (i == n) break;
    const auto b = static_cast<unsigned char>(data[i]);
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"':
        case '\\':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default:
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const auto [r, len] = decodeRune(s, i);
    if (len == 0) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators end a line in JavaScript source.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + len;
    }
    i += len;
  }
  flush(n);
  out.push_back('"');
}

}  // namespace velmora::util::detail
