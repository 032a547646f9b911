/*
 * Writes bytes as base 32 symbols followed by six checksum symbols, with dashes between groups,
 * and reads such text back. Both directions build the checksum input in checked(), which puts the
 * context before the symbols, so a code and its context must match. Reading drops separators, maps
 * characters to 5-bit values, tests the checksum, tests the leftover bits and then decodes to
 * bytes. The symbol buffers may reveal the payload, so they are passed to wipe() before the
 * functions return.
 */
#include "util/typed_code.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/codec.hpp"

namespace velmora::util {
namespace {

// The secret key's display alphabet, so every code of the system reads alike.
constexpr std::string_view alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Longer than any code of the system; a text past it is not read at all.
constexpr std::size_t maxSymbols = 160;

// Bytes to symbols and back, five bits at a time, first bit first.
const Base32& encoding() {
  static const Base32 enc(alphabet, false);
  return enc;
}

// The index in the alphabet is the symbol's 5-bit value, after folding to upper case: 'a' is 0,
// '2' is 24.
std::optional<std::uint8_t> symbolOf(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const auto at = alphabet.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<std::uint8_t>(at);
}

bool separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' || c == '_';
}

// BIP-173's checksum: a BCH code over GF(32) with these generator constants.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::array<std::uint32_t, 5> gen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa,
                                                       0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (const auto v : values) {
    // chk holds 30 bits. The top five choose the generators to mix in, and the mask drops them
    // before the shift.
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (std::size_t i = 0; i < gen.size(); ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// The context enters as BIP-173 enters its human-readable part: high bits, a zero, low bits.
std::vector<std::uint8_t> checked(std::string_view context, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> v;
  // Room for the checksum too, so that appending it does not reallocate and leave an unwiped copy
  // behind.
  v.reserve(context.size() * 2 + 1 + data.size() + typedCodeCheckLen);
  for (const char c : context) v.push_back(static_cast<std::uint8_t>(c) >> 5);
  v.push_back(0);
  for (const char c : context) v.push_back(static_cast<std::uint8_t>(c) & 31);
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

std::array<std::uint8_t, typedCodeCheckLen> checksum(std::string_view context,
                                                     const std::vector<std::uint8_t>& data) {
  auto v = checked(context, data);
  // The six zeros stand where the checksum will go. Together with the XOR by 1 this makes
  // polymod() over the finished code equal 1, which decodeTypedCode tests.
  v.insert(v.end(), typedCodeCheckLen, 0);
  const std::uint32_t mod = polymod(v) ^ 1;
  std::array<std::uint8_t, typedCodeCheckLen> out{};
  for (std::size_t i = 0; i < typedCodeCheckLen; ++i)
    out[i] = static_cast<std::uint8_t>((mod >> (5 * (typedCodeCheckLen - 1 - i))) & 31);
  wipe(v);
  return out;
}

}  // namespace

std::string encodeTypedCode(ByteView payload, std::string_view context) {
  std::string data = encoding().encode(payload);
  std::vector<std::uint8_t> symbols;
  symbols.reserve(data.size() + typedCodeCheckLen);
  for (const char c : data) symbols.push_back(*symbolOf(c));
  wipe(data);
  for (const auto c : checksum(context, symbols)) symbols.push_back(c);
  std::string out;
  out.reserve(symbols.size() + symbols.size() / typedCodeGroupLen);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    // Five payload bytes give 8 symbols, 14 with the checksum, grouped 5-5-4.
    if (i > 0 && i % typedCodeGroupLen == 0) out.push_back('-');
    out.push_back(alphabet[symbols[i]]);
  }
  wipe(symbols);
  return out;
}

bool looksTyped(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if (separator(c)) continue;
    if (!symbolOf(c)) return false;
    ++n;
  }
  return n >= typedCodeCheckLen;
}

std::expected<Bytes, TypedCodeFault> decodeTypedCode(std::string_view text,
                                                     std::string_view context) {
  std::vector<std::uint8_t> symbols;
  for (const char c : text) {
    if (separator(c)) continue;
    auto s = symbolOf(c);
    // Tested before the push, so 160 symbols pass and the next one fails.
    if (!s || symbols.size() == maxSymbols) {
      wipe(symbols);
      return std::unexpected(TypedCodeFault::NotACode);
    }
    symbols.push_back(*s);
  }
  // Six symbols would be a checksum with no payload.
  if (symbols.size() <= typedCodeCheckLen) {
    wipe(symbols);
    return std::unexpected(TypedCodeFault::NotACode);
  }
  auto all = checked(context, symbols);
  const bool fits = polymod(all) == 1;
  wipe(all);
  symbols.resize(symbols.size() - typedCodeCheckLen);
  if (!fits) {
    wipe(symbols);
    return std::unexpected(TypedCodeFault::Typo);
  }
  // Only the writer's form is read: fewer than five spare bits, all zero.
  const unsigned spare = (5 * symbols.size()) % 8;
  // Two symbols hold 10 bits: one byte and two spare bits, which must be zero. Five or more spare
  // bits mean a whole symbol that carries no byte.
  if (spare >= 5 || (symbols.back() & ((1u << spare) - 1)) != 0) {
    wipe(symbols);
    return std::unexpected(TypedCodeFault::Typo);
  }
  std::string data;
  data.reserve(symbols.size());
  for (const auto sym : symbols) data.push_back(alphabet[sym]);
  wipe(symbols);
  auto out = encoding().decode(data);
  wipe(data);
  if (!out) return std::unexpected(TypedCodeFault::Typo);
  return std::move(*out);
}

}  // namespace velmora::util
