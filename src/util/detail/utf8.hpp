// UTF-8 decoding and Go's idea of a printable rune, shared by the quoting and JSON writers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::util::detail {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or length 0 when the
// bytes are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i);

// Go's unicode.IsPrint for the ranges that matter in practice.
bool isPrint(char32_t r);

// Appends the UTF-8 form of r.
void appendRune(std::string& out, char32_t r);

}  // namespace velmora::util::detail
