/*
 * Expands printf formats into strings, quotes text with escapes and writes hexadecimal. sprintf
 * forwards to vsprintf, which measures the result before writing it; quote and the hex functions
 * build their output digit by digit from one shared table.
 */
#include "util/strfmt.hpp"

#include <cstdarg>
#include <cstdio>

#include "util/detail/utf8.hpp"

namespace velmora::util {

std::string vsprintf(const char* fmt, va_list ap) {
  va_list ap2;
  // The measuring call uses up ap, so the writing call needs its own copy, taken beforehand.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  std::string out;
  // A formatting error (negative n) and an empty result both return an empty string.
  if (n > 0) {
    // The extra byte holds the NUL that vsnprintf writes; the second resize removes it.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string out = vsprintf(fmt, ap);
  va_end(ap);
  return out;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = detail::decodeRune(s, i);
    // A length of 0 marks a byte that does not decode. It is escaped alone and skipped by hand,
    // since adding len would never advance.
    if (len == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (detail::isPrint(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // These values fit two hex digits: 0x1B becomes \x1b. Larger ones get four digits, or
          // eight from 0x10000 up.
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[r >> 4]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string hexOf(ByteView b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string hexPrefixed(std::uint64_t v) {
  std::string digits;
  // The body runs once even for zero, giving "0x0". Digits come out lowest first, so each goes in
  // at the front.
  do {
    digits.insert(digits.begin(), kHex[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return "0x" + digits;
}

}  // namespace velmora::util
