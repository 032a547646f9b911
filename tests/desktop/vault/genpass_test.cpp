#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "desktop/vault/genpass.hpp"

namespace velmora::desktop {
namespace {

// Replays fixed bytes, then fails like a broken random source.
RandomByteFn scripted(std::vector<std::uint8_t> bytes) {
  auto pos = std::make_shared<std::size_t>(0);
  return [bytes = std::move(bytes), pos]() -> std::expected<std::uint8_t, util::Error> {
    if (*pos >= bytes.size()) return std::unexpected(util::Error("crypto/rand: exhausted"));
    return bytes[(*pos)++];
  };
}

TEST(GenPassword, ValidatesLengthBeforeSets) {
  struct Case {
    std::int64_t len;
    bool anySet;
    const char* want;  // nullptr: success
  };
  const Case cases[] = {
      {7, true, "password length out of range 8..=128: 7"},
      {129, true, "password length out of range 8..=128: 129"},
      {-1, true, "password length out of range 8..=128: -1"},
      {4294967304, true, "password length out of range 8..=128: 4294967304"},
      {7, false, "password length out of range 8..=128: 7"},
      {8, false, "no character set selected"},
      {128, false, "no character set selected"},
      {8, true, nullptr},
      {128, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    auto p = genPassword({.len = c.len, .lower = c.anySet});
    if (c.want == nullptr) {
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(p->size(), static_cast<std::size_t>(c.len));
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().text(), c.want);
    }
  }
}

TEST(GenPassword, DrawRejectsTheBytesAModuloWouldFold) {
  // For 10 the largest multiple that fits a byte is 250: 250..255 are thrown away.
  auto draw = genCspRand(10, scripted({255, 250, 249}));
  ASSERT_TRUE(draw);
  EXPECT_EQ(*draw, 9u);
  EXPECT_EQ(*genCspRand(10, scripted({0})), 0u);
  EXPECT_EQ(*genCspRand(256, scripted({255})), 255u);
  EXPECT_EQ(*genCspRand(1, scripted({200})), 0u);
  EXPECT_EQ(*genCspRand(88, scripted({176, 175})), 175u % 88);

  auto broken = genCspRand(10, scripted({250, 251}));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "crypto/rand: exhausted");
}

TEST(GenPassword, RandomSourceFailureIsReturnedUnchanged) {
  auto p = genPassword({.len = 16, .lower = true, .digit = true}, scripted({1, 2, 3}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "crypto/rand: exhausted");
}

TEST(GenPassword, EveryResultHoldsEachChosenSetAndNothingElse) {
  const std::array<std::string_view, 4> sets{genLower, genUpper, genDigit, genSymbol};
  for (int mask = 1; mask < 16; ++mask) {
    SCOPED_TRACE(mask);
    const GenOptions o{.len = 8,
                       .lower = (mask & 1) != 0,
                       .upper = (mask & 2) != 0,
                       .digit = (mask & 4) != 0,
                       .symbol = (mask & 8) != 0};
    for (int round = 0; round < 200; ++round) {
      auto p = genPassword(o);
      ASSERT_TRUE(p) << p.error().text();
      ASSERT_EQ(p->size(), 8u);
      for (std::size_t s = 0; s < sets.size(); ++s) {
        const bool chosen = (mask >> s) & 1;
        const bool present = p->find_first_of(sets[s]) != std::string::npos;
        EXPECT_EQ(present, chosen) << *p;
      }
    }
  }
}

// Pearson's statistic of observed counts against expected counts.
double chiSquare(const std::map<char, double>& expected, const std::map<char, std::size_t>& seen) {
  double x = 0;
  for (const auto& [c, e] : expected) {
    const double o = seen.contains(c) ? static_cast<double>(seen.at(c)) : 0.0;
    x += (o - e) * (o - e) / e;
  }
  return x;
}

// The 88-character union has 87 degrees of freedom; 165 is its chi-square quantile at p = 1e-6.
constexpr double kChiBound = 165;

TEST(GenPassword, CharactersAreUniformOverTheUnion) {
  constexpr int kPasswords = 1000;
  constexpr std::int64_t kLen = 128;
  const GenOptions all{.len = kLen, .lower = true, .upper = true, .digit = true, .symbol = true};
  const std::string uni = std::string(genLower) + std::string(genUpper) + std::string(genDigit) +
                          std::string(genSymbol);

  // Each password holds one guaranteed draw per set plus (len - 4) draws over the union.
  std::map<char, double> expected;
  for (auto set : {genLower, genUpper, genDigit, genSymbol})
    for (char c : set)
      expected[c] = kPasswords * (1.0 / static_cast<double>(set.size()) +
                                  static_cast<double>(kLen - 4) / static_cast<double>(uni.size()));
  std::map<char, std::size_t> seen;
  for (int i = 0; i < kPasswords; ++i) {
    auto p = genPassword(all);
    ASSERT_TRUE(p);
    for (char c : *p) ++seen[c];
  }
  ASSERT_EQ(seen.size(), uni.size());
  EXPECT_LT(chiSquare(expected, seen), kChiBound);

  // The same bound catches a draw that folds bytes with a bare modulo.
  std::map<char, double> flat;
  for (char c : uni) flat[c] = static_cast<double>(kPasswords) * (kLen - 4) / uni.size();
  std::map<char, std::size_t> biased;
  auto rnd = secureRandomByte;
  for (int i = 0; i < kPasswords * (kLen - 4); ++i) ++biased[uni[*rnd() % uni.size()]];
  EXPECT_GT(chiSquare(flat, biased), kChiBound);
}

TEST(GenPassword, GuaranteedCharactersLandAnywhere) {
  // With lower and digit chosen, a digit must be as likely at position 0 as anywhere else; an
  // unshuffled result would always start with the guaranteed lower-case letter.
  constexpr int kPasswords = 4000;
  std::array<int, 8> digitsAt{};
  for (int i = 0; i < kPasswords; ++i) {
    auto p = genPassword({.len = 8, .lower = true, .digit = true});
    ASSERT_TRUE(p);
    for (std::size_t k = 0; k < 8; ++k) digitsAt[k] += std::isdigit((*p)[k]) ? 1 : 0;
  }
  // One guaranteed digit plus 6 draws of 10 in 36: 8/3 digits spread over 8 places.
  const double mean = kPasswords / 3.0;
  const double sigma = std::sqrt(kPasswords * (1.0 / 3) * (2.0 / 3));
  for (std::size_t k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(digitsAt[k], mean, 6 * sigma);
  }
}

}  // namespace
}  // namespace velmora::desktop
