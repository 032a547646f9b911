/*
 * Builds a password by filling a buffer in two passes, one character per chosen set and then draws
 * from all sets joined, and shuffling the result. Every index comes from genCspRand, which turns
 * bytes of the given source into an unbiased number. The overloads without a source plug in
 * secureRandomByte. An error from the source ends the run and is handed to the caller.
 */
#include "desktop/vault/genpass.hpp"

#include <utility>
#include <vector>

#include "core/primitives.hpp"
#include "util/bytes.hpp"
#include "util/strfmt.hpp"

namespace velmora::desktop {

std::expected<std::uint8_t, util::Error> secureRandomByte() {
  auto b = core::randomBytes(1);
  if (!b) return std::unexpected(util::Error(b.error()));
  return (*b)[0];
}

std::expected<void, util::Error> genValidate(std::int64_t len, std::size_t sets) {
  if (len < 8 || len > 128)
    return std::unexpected(util::Error(
        util::sprintf("password length out of range 8..=128: %lld", static_cast<long long>(len))));
  if (sets == 0) return std::unexpected(util::Error("no character set selected"));
  return {};
}

std::expected<std::size_t, util::Error> genCspRand(std::size_t n, const RandomByteFn& rnd) {
  if (n == 0 || n > 256)
    return std::unexpected(util::Error(util::sprintf("random range out of bounds: %zu", n)));
  // For n = 26, 256 % 26 is 22, so limit is 234 and bytes 234 to 255 are drawn again; folding them
  // in would favour the first 22 values. For n = 256 no byte is refused.
  const std::size_t limit = 256 - (256 % n);
  for (;;) {
    auto b = rnd();
    if (!b) return std::unexpected(b.error());
    if (*b < limit) return *b % n;
  }
}

std::expected<std::size_t, util::Error> genCspRand(std::size_t n) {
  return genCspRand(n, secureRandomByte);
}

std::expected<std::string, util::Error> genPassword(const GenOptions& o, const RandomByteFn& rnd) {
  std::vector<std::string_view> sets;
  if (o.lower) sets.push_back(genLower);
  if (o.upper) sets.push_back(genUpper);
  if (o.digit) sets.push_back(genDigit);
  if (o.symbol) sets.push_back(genSymbol);
  if (auto v = genValidate(o.len, sets.size()); !v) return std::unexpected(v.error());

  std::string all;
  for (auto s : sets) all += s;

  const auto len = static_cast<std::size_t>(o.len);
  std::string out;
  // Reserved up front so that appending never moves the text to a new buffer and leaves an unwiped
  // copy behind.
  out.reserve(len);
  // Wipe the partial password if the random source fails part-way.
  auto fail = [&out](util::Error e) {
    util::wipe(out);
    return std::unexpected(std::move(e));
  };
  for (auto s : sets) {
    auto i = genCspRand(s.size(), rnd);
    if (!i) return fail(i.error());
    out.push_back(s[*i]);
  }
  while (out.size() < len) {
    auto i = genCspRand(all.size(), rnd);
    if (!i) return fail(i.error());
    out.push_back(all[*i]);
  }
  // Without the shuffle the first characters would reveal their sets, in the fixed order lower,
  // upper, digit, symbol.
  for (std::size_t i = len - 1; i >= 1; --i) {
    auto j = genCspRand(i + 1, rnd);
    if (!j) return fail(j.error());
    std::swap(out[i], out[*j]);
  }
  return out;
}

std::expected<std::string, util::Error> genPassword(const GenOptions& o) {
  return genPassword(o, secureRandomByte);
}

}  // namespace velmora::desktop
