// Password generator.
//
// Draws a password of a chosen length from chosen character sets: at least one character of every
// chosen set, every draw from the secure random source without modulo bias, then a Fisher-Yates
// shuffle. Needs no vault. Thread safety: stateless, callable from any thread. The returned
// password belongs to the caller, who wipes it when done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velmora::desktop {

// What the front end asks for: "len", "lower", "upper", "digit", "symbol".
struct GenOptions {
  std::int64_t len = 0;
  bool lower = false;
  bool upper = false;
  bool digit = false;
  bool symbol = false;
};

inline constexpr std::string_view genLower = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view genUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view genDigit = "0123456789";
inline constexpr std::string_view genSymbol = "!@#$%^&*()-_=+[]{};:,.<>?/";

// One byte from a random source. Tests substitute a scripted source; production uses
// `secureRandomByte`.
using RandomByteFn = std::function<std::expected<std::uint8_t, util::Error>()>;
[[nodiscard]] std::expected<std::uint8_t, util::Error> secureRandomByte();

// Length within 8..=128 and at least one set chosen.
[[nodiscard]] std::expected<void, util::Error> genValidate(std::int64_t len, std::size_t sets);

// A uniform integer in [0, n) for n in 1..=256: bytes at or above the largest multiple of n that
// fits in a byte are thrown away rather than folded in.
[[nodiscard]] std::expected<std::size_t, util::Error> genCspRand(std::size_t n,
                                                                 const RandomByteFn& rnd);
[[nodiscard]] std::expected<std::size_t, util::Error> genCspRand(std::size_t n);

[[nodiscard]] std::expected<std::string, util::Error> genPassword(const GenOptions& o,
                                                                  const RandomByteFn& rnd);
[[nodiscard]] std::expected<std::string, util::Error> genPassword(const GenOptions& o);

}  // namespace velmora::desktop
