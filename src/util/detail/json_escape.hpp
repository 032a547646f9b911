// Go's encoding/json string escaping, shared by jsonMarshal and the streaming JsonWriter so that
// both write the same bytes. `Out` needs push_back(char) and append(std::string_view).
#pragma once

#include <string_view>

#include "util/detail/utf8.hpp"

namespace velmora::util::detail {

template <class Out>
void writeJsonString(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool safe = b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
      if (safe) {
        ++i;
        continue;
      }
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
  flush(s.size());
  out.push_back('"');
}

}  // namespace velmora::util::detail
