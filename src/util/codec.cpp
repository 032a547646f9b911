/*
 * Converts bytes to hexadecimal, base64 and base32 text and back. A base64 or base32 object fills
 * a digit table and its inverse from one alphabet when it is built, and later calls only read
 * them. Encoders pack a group of bytes into one integer and peel digits off its top; decoders
 * rebuild that integer from the digits and cut it into bytes. A decoder gives the whole result or
 * an error, never partial output. Base64 error offsets count the text as passed in, whereas base32
 * offsets count it after its line breaks were removed.
 */
#include "util/codec.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "util/detail/utf8.hpp"
#include "util/strfmt.hpp"

namespace velmora::util {

namespace {

// Lies above every digit value (at most 63 in base64 and 31 in base32), so one table lookup gives
// both the value and whether the character is valid.
constexpr std::uint8_t kInvalid = 0xFF;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of a byte taken as a rune: "U+0067 'g'", or "U+000A" when it is not printable.
Error invalidHexByte(char c) {
  // Going through unsigned char keeps a high byte such as 0xE9 at U+00E9; a signed char would
  // otherwise be sign-extended into a huge rune.
  const auto r = static_cast<char32_t>(static_cast<unsigned char>(c));
  std::string text = sprintf("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(r));
  if (detail::isPrint(r)) {
    text += " '";
    detail::appendRune(text, r);
    text += "'";
  }
  return Error(std::move(text));
}

Error corrupt(const char* kind, std::size_t at) {
  return Error(sprintf("illegal %s data at input byte %zu", kind, at));
}

bool isNewline(char c) {
  return c == '\n' || c == '\r';
}

}  // namespace

std::string hexEncode(ByteView b) {
  return hexOf(b);
}

std::expected<Bytes, Error> hexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  // `j` points at the second digit of a pair, so the loop stops by itself before a lone last
  // digit. For "4a7" it ends with `j` at 3, and `text[j - 1]` is the leftover "7".
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    const int a = hexValue(text[j - 1]);
    const int b = hexValue(text[j]);
    if (a < 0) return std::unexpected(invalidHexByte(text[j - 1]));
    if (b < 0) return std::unexpected(invalidHexByte(text[j]));
    out.push_back(static_cast<std::uint8_t>(a << 4 | b));
  }
  if (text.size() % 2 == 1) {
    // A bad character is reported before the odd length, as Go does.
    if (hexValue(text[j - 1]) < 0) return std::unexpected(invalidHexByte(text[j - 1]));
    return std::unexpected(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

// ---- base64 ----

Base64::Base64(std::string_view alphabet, bool padded) : padded_(padded) {
  // Everything outside the alphabet stays invalid, including "=" and line breaks. That is how
  // `decode` tells them from data and reaches its special cases.
  dec_.fill(kInvalid);
  for (std::size_t i = 0; i < 64; ++i) {
    enc_[i] = alphabet[i];
    dec_[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
}

const Base64& Base64::standard() {
  static const Base64 e("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
  return e;
}
const Base64& Base64::rawStandard() {
  static const Base64 e("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", false);
  return e;
}
const Base64& Base64::url() {
  static const Base64 e("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", true);
  return e;
}
const Base64& Base64::rawUrl() {
  static const Base64 e("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
  return e;
}

std::string Base64::encode(ByteView b) const {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes reserve 8. Without padding this can be
  // slightly more than needed.
  out.reserve((b.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{b[i]} << 16 | std::uint32_t{b[i + 1]} << 8 | b[i + 2];
    out.push_back(enc_[v >> 18 & 0x3F]);
    out.push_back(enc_[v >> 12 & 0x3F]);
    out.push_back(enc_[v >> 6 & 0x3F]);
    out.push_back(enc_[v & 0x3F]);
  }
  // One leftover byte gives two characters and two leftover bytes give three; the missing low bits
  // are zero.
  const std::size_t rest = b.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{b[i]} << 16;
  if (rest == 2) v |= std::uint32_t{b[i + 1]} << 8;
  out.push_back(enc_[v >> 18 & 0x3F]);
  out.push_back(enc_[v >> 12 & 0x3F]);
  if (rest == 2) {
    out.push_back(enc_[v >> 6 & 0x3F]);
    if (padded_) out.push_back('=');
  } else if (padded_) {
    out += "==";
  }
  return out;
}

std::size_t Base64::decodedLenMax(std::size_t n) const {
  // Padded text comes in groups of four, each worth at most three bytes. Raw text may end in a
  // short group, so its bits are counted instead: 7 characters hold 42 bits, which is 5 bytes.
  return padded_ ? n / 4 * 3 : n * 6 / 8;
}

// Mirrors Go's decodeQuantum so that the reported offsets are the same.
std::expected<Bytes, Error> Base64::decode(std::string_view src) const {
  Bytes out;
  out.reserve(decodedLenMax(src.size()));
  std::size_t si = 0;
  while (true) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool end = false;
    std::optional<std::size_t> trailing;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Running out of input between groups is the normal end, and also covers empty text.
        // Inside a group it is accepted only for raw text with at least two characters, since one
        // character holds just 6 bits.
        if (j == 0) return out;
        if (j == 1 || padded_) return std::unexpected(corrupt("base64", si - j));
        dlen = j;
        end = true;
        break;
      }
      const char in = src[si++];
      const std::uint8_t v = dec_[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (isNewline(in)) {
        // Cancels the loop's increment so a line break takes no slot. At `j` 0 the unsigned value
        // wraps round and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!padded_ || in != '=') return std::unexpected(corrupt("base64", si - 1));
      // Padding: it may only follow two or three data characters and must end the input.
      if (j < 2) return std::unexpected(corrupt("base64", si - 1));
      // After two data characters a second "=" is required, possibly behind line breaks; after
      // three, the one just read is enough.
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return std::unexpected(corrupt("base64", src.size()));
        if (src[si] != '=') return std::unexpected(corrupt("base64", si - 1));
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) trailing = si;
      dlen = j;
      end = true;
      break;
    }
    // Four 6-bit digits make 24 bits, and unused slots are zero. "TWE=" gives 19, 22, 4, 0, hence
    // 0x4D6100; with `dlen` 3 only 0x4D and 0x61 are kept.
    const std::uint32_t v = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                            std::uint32_t{dbuf[2]} << 6 | dbuf[3];
    if (dlen >= 2) out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (dlen >= 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (dlen >= 4) out.push_back(static_cast<std::uint8_t>(v));
    if (trailing) return std::unexpected(corrupt("base64", *trailing));
    if (end) return out;
  }
}

// ---- base32 ----

Base32::Base32(std::string_view alphabet, bool padded) : padded_(padded) {
  dec_.fill(kInvalid);
  for (std::size_t i = 0; i < 32 && i < alphabet.size(); ++i) {
    enc_[i] = alphabet[i];
    dec_[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
}

const Base32& Base32::standard() {
  static const Base32 e("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", true);
  return e;
}
const Base32& Base32::rawStandard() {
  static const Base32 e("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", false);
  return e;
}

std::string Base32::encode(ByteView b) const {
  std::string out;
  out.reserve((b.size() + 4) / 5 * 8);
  for (std::size_t i = 0; i < b.size(); i += 5) {
    const std::size_t n = std::min<std::size_t>(5, b.size() - i);
    std::uint64_t v = 0;
    // A short last group is filled with zero bytes so that the shifts below are the same for every
    // group. One byte gives 2 characters, then 6 "=" when padded.
    for (std::size_t k = 0; k < 5; ++k) v = v << 8 | (k < n ? b[i + k] : 0);
    // 5 bytes give 8 characters; a short group gives ceil(8n/5) of them.
    const std::size_t chars = (n * 8 + 4) / 5;
    for (std::size_t k = 0; k < chars; ++k) out.push_back(enc_[v >> (35 - 5 * k) & 0x1F]);
    if (padded_) out.append(8 - chars, '=');
  }
  return out;
}

// Mirrors Go's base32 decoder, which drops line breaks before it starts.
std::expected<Bytes, Error> Base32::decode(std::string_view text) const {
  // Secret keys pass through here: the copy without line breaks, the group buffer and a partly
  // decoded output are wiped whatever the outcome. Sized up front, neither buffer ever grows.
  std::string src;
  src.reserve(text.size());
  for (char c : text)
    if (!isNewline(c)) src.push_back(c);
  Bytes out;
  out.reserve(src.size() * 5 / 8);
  std::uint8_t dbuf[8] = {};
  // Declared after the buffers it refers to, so it is destroyed before them and wipes them on each
  // return path, errors included.
  struct Wipe {
    std::string& src;
    Bytes& out;
    std::uint8_t* dbuf;
    bool keep = false;
    ~Wipe() {
      wipe(src);
      wipe(dbuf, 8);
      if (!keep) wipe(out);
    }
  } guard{src, out, dbuf};
  const std::size_t olen = src.size();
  std::size_t pos = 0;  // next unread byte
  bool end = false;
  while (pos < olen && !end) {
    std::fill(std::begin(dbuf), std::end(dbuf), std::uint8_t{0});
    std::size_t dlen = 8;
    for (std::size_t j = 0; j < 8;) {
      if (pos == olen) {
        // `olen - j` is where the unfinished group began.
        if (padded_) return std::unexpected(corrupt("base32", olen - j));
        dlen = j;
        end = true;
        break;
      }
      const char in = src[pos++];
      const std::size_t left = olen - pos;
      // `left` counts the characters after this "=". In "MY======" the first "=" is met with `j` 2
      // and `left` 5, which just reaches the required 7, and the loop then checks those five
      // characters.
      if (padded_ && in == '=' && j >= 2 && left < 8) {
        if (left + j < 7) return std::unexpected(corrupt("base32", olen));
        for (std::size_t k = 0; k < 7 - j; ++k)
          if (left > k && src[pos + k] != '=')
            return std::unexpected(corrupt("base32", pos + k - 1));
        dlen = j;
        end = true;
        if (dlen == 1 || dlen == 3 || dlen == 6) return std::unexpected(corrupt("base32", pos - 1));
        break;
      }
      dbuf[j] = dec_[static_cast<unsigned char>(in)];
      if (dbuf[j] == kInvalid) return std::unexpected(corrupt("base32", pos - 1));
      ++j;
    }
    // 1, 3 and 6 characters carry no whole byte.
    std::size_t bytes = 0;
    switch (dlen) {
      case 8:
        bytes = 5;
        break;
      case 7:
        bytes = 4;
        break;
      case 5:
        bytes = 3;
        break;
      case 4:
        bytes = 2;
        break;
      case 2:
        bytes = 1;
        break;
      default:
        bytes = 0;
    }
    // Eight 5-bit digits make 40 bits, and bytes are taken from the top. "MY" gives 12 and 24,
    // whose first eight bits are 0x66, the letter "f".
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < 8; ++k) v = v << 5 | dbuf[k];
    for (std::size_t k = 0; k < bytes; ++k)
      out.push_back(static_cast<std::uint8_t>(v >> (32 - 8 * k)));
  }
  // Reached only on success; without it the guard would also wipe `out`, which the error returns
  // rely on.
  guard.keep = true;
  return out;
}

}  // namespace velmora::util
