// Hexadecimal, base64 and base32 codecs with Go's rules and error texts.
//
// Hex encodes in lower case and decodes either case. Base64 comes in the standard and the URL
// alphabet, each padded and raw (unpadded); base32 takes any 32-character alphabet (RFC 4648 bit
// order), padded or not. Decoders follow Go's encoding packages exactly, because their texts reach
// users inside wrapped errors: a padded decoder requires the padding, a raw one refuses "=", line
// feeds and carriage returns are skipped, spare bits in the last character are not checked, and a
// failure reads "illegal base64 data at input byte N" (or "illegal base32 ..."). Callers that need
// one canonical form re-encode and compare. Thread safety: the encodings are immutable values.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::util {

[[nodiscard]] std::string hexEncode(ByteView b);
// Errors: "encoding/hex: invalid byte: U+0067 'g'" (Go's %#U of the byte), "encoding/hex: odd
// length hex string".
[[nodiscard]] std::expected<Bytes, Error> hexDecode(std::string_view text);

class Base64 {
 public:
  static const Base64& standard();     // "+/" with "=" padding
  static const Base64& rawStandard();  // "+/" unpadded
  static const Base64& url();          // "-_" with "=" padding
  static const Base64& rawUrl();       // "-_" unpadded

  [[nodiscard]] std::string encode(ByteView b) const;
  [[nodiscard]] std::expected<Bytes, Error> decode(std::string_view text) const;
  // Bytes that `decode` gives for `n` bytes of encoded text, at most.
  [[nodiscard]] std::size_t decodedLenMax(std::size_t n) const;

 private:
  Base64(std::string_view alphabet, bool padded);
  std::array<char, 64> enc_{};
  std::array<std::uint8_t, 256> dec_{};
  bool padded_;
};

class Base32 {
 public:
  // `alphabet` must hold 32 distinct ASCII characters other than "=", "\r" and "\n".
  Base32(std::string_view alphabet, bool padded);
  static const Base32& standard();  // RFC 4648 "A-Z2-7" with "=" padding
  static const Base32& rawStandard();

  [[nodiscard]] std::string encode(ByteView b) const;
  // Go's decoder: an unpadded final group of 1, 3 or 6 characters carries no whole byte and is
  // dropped without an error; with padding such a group is an error.
  [[nodiscard]] std::expected<Bytes, Error> decode(std::string_view text) const;

 private:
  std::array<char, 32> enc_{};
  std::array<std::uint8_t, 256> dec_{};
  bool padded_;
};

}  // namespace velmora::util
