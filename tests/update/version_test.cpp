/*
 * Checks the version grammar, the ordering of versions and the clean-up of SHA-256 digests. The
 * first two tests are tables of inputs and expected results, the third a few direct calls. Errors
 * are compared as full text, and the empty-version error also by identity, which must survive the
 * wrapping that CompareSemver adds.
 */
#include <gtest/gtest.h>

#include "update/update.hpp"

namespace velmora::update {
namespace {

// Outer spaces and a single lower-case v are taken off before parsing, which is why "v 1.4.8"
// parses while "vv1.4.8" fails on the "v1" that remains. Components must fit an unsigned 64-bit
// number: 18446744073709551615 is the largest, and one more is out of range.
TEST(Version, GrammarErrors) {
  struct Case {
    std::string in;
    std::string want;  // empty: parses
  } cases[] = {
      {"1.4.8", ""},
      {" v1.4.8 ", ""},
      {"v 1.4.8", ""},
      {"1.4.8-rc.1+build.007", ""},
      {"0.0.0", ""},
      {"18446744073709551615.0.0", ""},
      {"", "empty version string"},
      {" v ", "empty version string"},
      {"V1.4.8", "non-numeric component \"V1\""},
      {"vv1.4.8", "non-numeric component \"v1\""},
      {"1.4", "expected MAJOR.MINOR.PATCH, got 2 components"},
      {"1.4.8.1", "expected MAJOR.MINOR.PATCH, got 4 components"},
      {"1..8", "non-numeric component \"\""},
      {"1.04.8", "leading zero in component \"04\""},
      {"1.4.8-01", "invalid prerelease \"01\""},
      {"1.4.8-", "invalid prerelease \"\""},
      {"1.4.8-a..b", "invalid prerelease \"a..b\""},
      {"1.4.8-a_b", "invalid prerelease \"a_b\""},
      {"1.4.8+", "invalid build metadata \"\""},
      {"1.4.8+a+b", "invalid build metadata \"a+b\""},
      {"1.4.8-rc+x y", "invalid build metadata \"x y\""},
      {"18446744073709551616.0.0",
       "component \"18446744073709551616\": strconv.ParseUint: parsing "
       "\"18446744073709551616\": value out of range"},
  };
  // The input is printed with each failure to tell the rows apart.
  for (const auto& c : cases) {
    auto r = parseSemver(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.in << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), c.want) << c.in;
    }
  }
  EXPECT_TRUE(parseSemver("").error().is(errEmptyVersion()));
}

// Build metadata is ignored, and a prerelease sorts before its release. Prerelease parts are
// compared one by one: numbers by value (9 before 10), numbers before words, words by byte (B
// before a), and a shorter list before a longer one that starts the same.
TEST(Version, Order) {
  // Each row: a, b, the sign of a against b.
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.4.8", "1.4.8", 0},
      {"v1.4.8", "1.4.8", 0},
      {"1.4.8+a", "1.4.8+b", 0},
      {"1.4.9", "1.4.8", 1},
      {"1.10.0", "1.9.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.4.8", "1.4.8-rc.1", 1},
      {"1.4.8-alpha", "1.4.8-alpha.1", -1},
      {"1.4.8-alpha.1", "1.4.8-alpha.beta", -1},
      {"1.4.8-alpha.beta", "1.4.8-beta", -1},
      {"1.4.8-beta.2", "1.4.8-beta.11", -1},
      {"1.4.8-rc.1", "1.4.8-rc.1", 0},
      {"1.4.8-1", "1.4.8-a", -1},
      {"1.4.8-B", "1.4.8-a", -1},
      {"1.4.8-9", "1.4.8-10", -1},
  };
  for (const auto& c : cases) {
    auto r = CompareSemver(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row tests both directions.
    EXPECT_EQ(*CompareSemver(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  // The message quotes the version that failed, whichever argument it was.
  EXPECT_EQ(CompareSemver("1.4", "1.4.8").error().text(),
            "version \"1.4\": expected MAJOR.MINOR.PATCH, got 2 components");
  EXPECT_EQ(CompareSemver("1.4.8", "").error().text(), "version \"\": empty version string");
  EXPECT_TRUE(CompareSemver("1.4.8", "").error().is(errEmptyVersion()));
}

TEST(Version, Digests) {
  const std::string lower(64, 'a');
  // Outer white space is removed and capitals are lowered, so digests can then be compared as
  // plain strings.
  EXPECT_EQ(*normalizeSHA256(" " + std::string(64, 'A') + "\n"), lower);
  EXPECT_EQ(normalizeSHA256(std::string(63, 'a')).error().text(),
            "sha256: expected 64 hex characters, got 63");
  EXPECT_EQ(normalizeSHA256("").error().text(), "sha256: expected 64 hex characters, got 0");
  // The length is right at 64, so this one gets past the length check and fails on the g.
  EXPECT_EQ(normalizeSHA256(std::string(63, 'a') + "g").error().text(), "sha256: not a hex string");
}

}  // namespace
}  // namespace velmora::update
