// Codes short enough to type: a few bytes written in the secret key's base 32 alphabet (no I, O,
// 0 or 1, so nothing reads as something else), a six-character BCH checksum after them (the
// checksum of BIP-173 over 5-bit symbols, which catches every error of up to four characters in
// a code of up to 89 characters, and nearly every longer one), and dashes between groups of five.
//
//   auto text = encodeTypedCode(payload, "context");  // "ABCDE-FGH23-..."
//   auto back = decodeTypedCode(text, "context");      // the payload, or why not
//
// The context is text the user types beside the code (a server address) or a fixed label per
// kind of code; it enters the checksum, so a code typed with another context fails as a typo.
// Reading ignores case, spaces, line breaks, "-" and "_". Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace velmora::util {

inline constexpr std::size_t typedCodeGroupLen = 5;
inline constexpr std::size_t typedCodeCheckLen = 6;

enum class TypedCodeFault {
  NotACode,  // a character outside the alphabet and the separators, or far too short or long
  Typo,      // the checksum does not fit, or the spare bits are not zero
};

// The caller wipes the payload if it is secret; so is the text it gets back.
[[nodiscard]] std::string encodeTypedCode(ByteView payload, std::string_view context);
[[nodiscard]] std::expected<Bytes, TypedCodeFault> decodeTypedCode(std::string_view text,
                                                                   std::string_view context);
// Whether every character is from the alphabet or a separator and there are at least as many
// symbols as a checksum: a text that looks typed, so a failure to read it is a typo.
[[nodiscard]] bool looksTyped(std::string_view text);

}  // namespace velmora::util
