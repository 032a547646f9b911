/*
 * Checks the time code: RFC 3339 text, time arithmetic, duration text and the clocks. Format and
 * parse have separate tables, with error rows comparing the complete message. Many rows sit at a
 * limit, such as year 1, year 10000, leap days and the ends of the 64-bit nanosecond range, where
 * a small change in rounding or overflow handling shows first. The clock test moves a FakeClock by
 * hand, so it needs no waiting.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/timefmt.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;

TEST(Rfc3339, Format) {
  struct Case {
    Time t;
    std::string whole, nano;
  };
  // The whole-second format drops the fraction, while the nano format writes it without trailing
  // zeros, so 500000000 ns becomes .5. An offset moves the wall clock but not the instant:
  // 22:13:20Z at +05:30 reads 03:43:20 on the next day. One millisecond before 1970 is second -1
  // plus 999 ms, so it prints 23:59:59.999 and not a negative fraction.
  const std::vector<Case> cases = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::fromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::fromUnix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {Time::fromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::fromUnix(1700000000, 500000000), "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.5Z"},
      {Time::fromUnix(1700000000, 123456789), "2023-11-14T22:13:20Z",
       "2023-11-14T22:13:20.123456789Z"},
      {Time::fromUnix(1700000000).withOffset(-7 * 3600), "2023-11-14T15:13:20-07:00",
       "2023-11-14T15:13:20-07:00"},
      {Time::fromUnix(1700000000).withOffset(5 * 3600 + 30 * 60), "2023-11-15T03:43:20+05:30",
       "2023-11-15T03:43:20+05:30"},
      {Time::fromUnix(253402300799), "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
      {Time::fromUnix(253402300800), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      {Time::fromUnixMilli(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(c.t), c.whole);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
  }
  EXPECT_TRUE(Time().isZero());
  // The zero Time is the start of year 1, not the Unix epoch, so its Unix seconds are far below
  // zero.
  EXPECT_EQ(Time().unix(), -62135596800);
}

TEST(Rfc3339, ParseRoundTripsAndKeepsOffset) {
  struct Case {
    std::string in;
    std::int64_t unix;
    std::int32_t nsec, offset;
  };
  // The Unix seconds are in UTC whatever offset the text carries: 15:13:20-07:00 and
  // 03:43:20+05:30 are both 1700000000, and the offset is kept beside them in seconds.
  const std::vector<Case> cases = {
      {"2023-11-14T22:13:20Z", 1700000000, 0, 0},
      {"2023-11-14T15:13:20-07:00", 1700000000, 0, -25200},
      {"2023-11-15T03:43:20+05:30", 1700000000, 0, 19800},
      {"2023-11-14T22:13:20.5Z", 1700000000, 500000000, 0},
      {"2023-11-14T22:13:20.123456789123Z", 1700000000, 123456789, 0},  // past 9 digits: dropped
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"2000-02-29T23:59:59Z", 951868799, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().text();
    EXPECT_EQ(t->unix(), c.unix) << c.in;
    EXPECT_EQ(t->nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->offset(), c.offset) << c.in;
  }
  EXPECT_EQ(formatRFC3339Nano(*parseRFC3339("2023-11-15T03:43:20.25+05:30")),
            "2023-11-15T03:43:20.25+05:30");
  // Equality compares the instant and ignores the offset, which is why the loop above checks
  // offset() on its own.
  EXPECT_EQ(*parseRFC3339("2023-11-15T03:43:20+05:30"), *parseRFC3339("2023-11-14T22:13:20Z"));
}

TEST(Rfc3339, ParseErrorsReadLikeGo) {
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    std::string in, err;
  };
  // There are three kinds of message. Text that does not fit the layout names the piece left over
  // and the layout element it failed on. Text of the right shape with an impossible value names
  // the field, as for February 29 in 2023, which is not a leap year. Anything after a complete
  // time is extra text. A newline is shown as \x0a here, unlike quote(), which writes \n.
  const std::vector<Case> cases = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"x", R"(parsing time "x")" + as + R"("x" as "2006")"},
      {"2023-11-14 22:13:20Z",
       R"(parsing time "2023-11-14 22:13:20Z")" + as + R"(" 22:13:20Z" as "T")"},
      {"2023-11-14t22:13:20Z",
       R"(parsing time "2023-11-14t22:13:20Z")" + as + R"("t22:13:20Z" as "T")"},
      {"2023-11-14T2:13:20Z", R"(parsing time "2023-11-14T2:13:20Z")" + as + R"("2" as "15")"},
      {"2023-11-14T22:13:20", R"(parsing time "2023-11-14T22:13:20")" + as + R"("" as "Z07:00")"},
      {"2023-11-14T22:13:20+0700",
       R"(parsing time "2023-11-14T22:13:20+0700")" + as + R"("+0700" as "Z07:00")"},
      {"2023-11-14T22:13:20,5Z", R"(parsing time "2023-11-14T22:13:20,5Z")" + as + R"("," as ".")"},
      {"2023-13-01T00:00:00Z", R"(parsing time "2023-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2023-11-00T00:00:00Z", R"(parsing time "2023-11-00T00:00:00Z": day out of range)"},
      {"2023-11-14T24:00:00Z", R"(parsing time "2023-11-14T24:00:00Z": hour out of range)"},
      {"2023-11-14T22:60:00Z", R"(parsing time "2023-11-14T22:60:00Z": minute out of range)"},
      {"2023-11-14T22:13:60Z", R"(parsing time "2023-11-14T22:13:60Z": second out of range)"},
      {"2023-11-14T22:13:20+24:00",
       R"(parsing time "2023-11-14T22:13:20+24:00": timezone hour out of range)"},
      {"2023-11-14T22:13:20+01:60",
       R"(parsing time "2023-11-14T22:13:20+01:60": timezone minute out of range)"},
      {"2023-11-14T22:13:20Z\n", R"(parsing time "2023-11-14T22:13:20Z\x0a": extra text: "\x0a")"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_FALSE(t) << c.in;
    EXPECT_EQ(t.error().text(), c.err);
  }
}

TEST(Time, ArithmeticSaturatesLikeGo) {
  const Time t = Time::fromUnix(100, 900000000);
  // 900 ms plus 200 ms passes a full second, so the carry must go into the seconds: 100.9 s
  // becomes 101.1 s.
  EXPECT_EQ(t.add(200ms), Time::fromUnix(101, 100000000));
  EXPECT_EQ(t.add(-1000ms), Time::fromUnix(99, 900000000));
  EXPECT_EQ(Time::fromUnix(101, 100000000).sub(t), 200ms);
  // Year 1 to 2023 is far more than the roughly 292 years that 64-bit nanoseconds can hold, so the
  // difference stops at the largest or smallest Duration instead of wrapping round.
  EXPECT_EQ(Time::fromUnix(1700000000).sub(Time()), Duration::max());
  EXPECT_EQ(Time().sub(Time::fromUnix(1700000000)), Duration::min());
  EXPECT_EQ(Time::fromUnixMilli(1700000000123).unixMilli(), 1700000000123);
  EXPECT_LT(Time(), Time::fromUnix(0));
}

TEST(Duration, FormatLikeGo) {
  struct Case {
    Duration d;
    std::string want;
  };
  // Below one second the unit follows the size, so 1100ns prints as 1.1 microseconds. From one
  // minute up, the smaller units are written even when zero, as in 1h0m0s. Duration::min() needs
  // care because its magnitude is one more than Duration::max(), so simply negating it would
  // overflow.
  const std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {2200us, "2.2ms"},
      {150ms, "150ms"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Duration, ParseLikeGo) {
  struct Case {
    std::string in;
    Duration want;
  };
  // Only zero may go without a unit. Parts add up in any order, so 10.5s4m is 4m10.5s, and both
  // Unicode forms of the micro sign are accepted. The long run of threes must give exactly 20min;
  // cutting the exact product down would give one nanosecond less. The last row has more fraction
  // digits than a 64-bit integer can hold, and the surplus must not cause an overflow error.
  const std::vector<Case> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\xc2\xb5s", 12us},
      {"12\xce\xbcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1h30m", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration::max()},
      {"9223372036854775.807us", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string in, err;
  };
  // A unit is whatever stands between the numbers, so the space in "5 s" becomes part of the
  // unknown unit. The large values are just past the limits: 9223372036854775.808us is one
  // nanosecond above Duration::max(), and 3000000h exceeds its 2562047 hours.
  const std::vector<Case> cases = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().text(), c.err);
  }
}

TEST(Clock, FakeClockMovesOnlyWhenTold) {
  FakeClock clock(Time::fromUnix(1000));
  // Reading goes through the Clock interface while the test changes the FakeClock behind it, so
  // each change must be visible through this reference. The time may also be set backwards, as
  // from 1090 to 5.
  const Clock& c = clock;
  EXPECT_EQ(c.now(), Time::fromUnix(1000));
  clock.advance(90s);
  EXPECT_EQ(c.now(), Time::fromUnix(1090));
  clock.set(Time::fromUnix(5));
  EXPECT_EQ(c.now().unix(), 5);
  // The real clock is past the time this code was written.
  EXPECT_GT(SystemClock::instance().now(), Time::fromUnix(1700000000));
}

}  // namespace
}  // namespace velmora::util
