#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "util/bytes.hpp"

namespace velmora::core {
namespace {

constexpr UChar32 kReplacement = 0xFFFD;

const std::uint8_t* bytesOf(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The code point starting at s[pos] and its length in bytes; a negative code point for an invalid
// sequence, which then counts as one byte (as a byte-wise decoder would). ICU indexes with int32,
// so it only ever sees the at most four bytes a sequence can take.
std::pair<UChar32, std::size_t> decodeAt(std::string_view s, std::size_t pos) {
  const auto window = static_cast<std::int32_t>(std::min<std::size_t>(s.size() - pos, 4));
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(bytesOf(s) + pos, i, window, c);
  return {c, c < 0 ? 1 : static_cast<std::size_t>(i)};
}

// The code point ending just before s[end], and its length, likewise.
std::pair<UChar32, std::size_t> decodeBefore(std::string_view s, std::size_t end) {
  const std::size_t start = end - std::min<std::size_t>(end, 4);
  auto i = static_cast<std::int32_t>(end - start);
  const std::int32_t from = i;
  UChar32 c;
  U8_PREV(bytesOf(s) + start, 0, i, c);
  return {c, c < 0 ? 1 : static_cast<std::size_t>(from - i)};
}

void appendUtf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// Makes room for `more` bytes. Lowering may lengthen a text (an invalid byte becomes three), and
// the string's own growth would free the lowered bytes so far unwiped; this moves them and wipes
// the old buffer.
void reserveWiping(std::string& out, std::size_t more) {
  if (out.size() + more <= out.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(out.size() + more, 2 * out.capacity()));
  bigger.append(out);
  util::wipe(out);
  out.swap(bigger);
}

bool isSpace(UChar32 c) {
  return c >= 0 && u_isUWhiteSpace(c);
}

// The white space of ASCII (what u_isUWhiteSpace says below 0x80), for the common case of a text
// whose ends are ASCII.
bool isAsciiSpace(char b) {
  return b == ' ' || (b >= '\t' && b <= '\r');
}

}  // namespace

void lowerTextInto(std::string_view s, std::string& out) {
  // The buffer may hold an earlier text: it is wiped before it is reused or outgrown.
  util::wipe(out);
  out.clear();
  if (out.capacity() < s.size()) {
    std::string fresh;
    fresh.reserve(s.size());
    out.swap(fresh);
  }
  for (std::size_t pos = 0; pos < s.size();) {
    reserveWiping(out, U8_MAX_LENGTH);
    const char b = s[pos];
    if (static_cast<unsigned char>(b) < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b);
      ++pos;
      continue;
    }
    const auto [c, len] = decodeAt(s, pos);
    if (c < 0) {
      appendUtf8(out, kReplacement);
    } else if (const UChar32 l = u_tolower(c); l != c) {
      appendUtf8(out, l);
    } else {
      out.append(s.substr(pos, len));
    }
    pos += len;
  }
}

bool isAsciiText(std::string_view s) noexcept {
  // Eight bytes at a time: a search looks at every text of every record.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080u) != 0) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

bool containsLowered(std::string_view text, std::string_view lowered, std::string& scratch) {
  if (lowered.empty()) return true;
  if (isAsciiText(text)) {
    // A non-ASCII query byte never equals a folded ASCII byte, so such a query finds nothing here,
    // as it would in the lowered copy.
    if (lowered.size() > text.size()) return false;
    const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // Candidates are found by the query's first byte in either case; the rest is compared folded.
    const char first = lowered[0];
    if (first >= 'A' && first <= 'Z') return false;  // no folded byte is upper case
    const char firstUpper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
    const std::size_t last = text.size() - lowered.size();
    for (std::size_t i = 0; i <= last; ++i) {
      if (text[i] != first && text[i] != firstUpper) continue;
      std::size_t j = 1;
      while (j < lowered.size() && fold(text[i + j]) == lowered[j]) ++j;
      if (j == lowered.size()) return true;
    }
    return false;
  }
  // Lowering can triple a text (a stray byte becomes U+FFFD), and a buffer outgrown half-way would
  // be freed with part of a secret in it; the old one holds only zeros when it is replaced here.
  if (scratch.capacity() < 3 * text.size()) {
    std::string bigger;
    bigger.reserve(3 * text.size());
    scratch.swap(bigger);
  }
  lowerTextInto(text, scratch);
  const bool hit = scratch.find(lowered) != std::string::npos;
  util::wipe(scratch);
  return hit;
}

std::string lowerText(std::string_view s) {
  std::string out;
  lowerTextInto(s, out);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    if (static_cast<unsigned char>(s[begin]) < 0x80) {
      if (!isAsciiSpace(s[begin])) break;
      ++begin;
      continue;
    }
    const auto [c, len] = decodeAt(s, begin);
    if (!isSpace(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    if (static_cast<unsigned char>(s[end - 1]) < 0x80) {
      if (!isAsciiSpace(s[end - 1])) break;
      --end;
      continue;
    }
    const auto [c, len] = decodeBefore(s, end);
    if (!isSpace(c)) break;
    end -= len;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velmora::core
