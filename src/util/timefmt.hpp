// Wall-clock times and durations with Go's text forms.
//
// `Time` is an instant with nanoseconds plus the UTC offset it was read or made with (only
// formatting looks at the offset; comparisons look at the instant). A default `Time` is Go's
// zero time, 0001-01-01T00:00:00Z, which files use for "unset". RFC 3339 formatting and parsing
// follow Go's time.RFC3339 / time.RFC3339Nano, including the texts of its parse errors;
// durations are `std::chrono::nanoseconds` with Go's time.Duration.String and
// time.ParseDuration. Thread safety: values and pure functions.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velmora::util {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr std::int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  // `nsec` may lie outside [0, 1e9); it is carried into the seconds.
  [[nodiscard]] static Time fromUnix(std::int64_t sec, std::int64_t nsec = 0);
  [[nodiscard]] static Time fromUnixMilli(std::int64_t ms);

  std::int64_t unix() const noexcept { return sec_; }
  std::int64_t unixMilli() const noexcept { return sec_ * 1000 + nsec_ / 1000000; }
  std::int32_t nanosecond() const noexcept { return nsec_; }
  // Seconds east of UTC that formatting uses; 0 formats as "Z".
  std::int32_t offset() const noexcept { return offset_; }
  bool isZero() const noexcept { return sec_ == kZeroUnix && nsec_ == 0; }

  [[nodiscard]] Time utc() const noexcept { return withOffset(0); }
  [[nodiscard]] Time withOffset(std::int32_t seconds) const noexcept {
    Time t = *this;
    t.offset_ = seconds;
    return t;
  }
  [[nodiscard]] Time add(Duration d) const;
  // this - other, saturated to the range of Duration as Go's Time.Sub does.
  [[nodiscard]] Duration sub(const Time& other) const;
  // Whole seconds: drops the fraction (towards the past).
  [[nodiscard]] Time truncateToSecond() const noexcept {
    return fromUnix(sec_).withOffset(offset_);
  }

  friend bool operator==(const Time& a, const Time& b) noexcept {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) noexcept {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// "2006-01-02T15:04:05Z07:00": whole seconds, "Z" for UTC.
[[nodiscard]] std::string formatRFC3339(const Time& t);
// "2006-01-02T15:04:05.999999999Z07:00": fraction without trailing zeros, none when zero.
[[nodiscard]] std::string formatRFC3339Nano(const Time& t);
// Strict RFC 3339 with an optional fraction of any length (digits past the ninth are dropped),
// "Z" or a numeric offset. Errors read like Go's, for example
// `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"` or
// `parsing time "2024-13-01T00:00:00Z": month out of range`.
[[nodiscard]] std::expected<Time, Error> parseRFC3339(std::string_view text);

// Go's Duration.String: "1h2m3.5s", "150ms", "1.5µs", "0s".
[[nodiscard]] std::string formatDuration(Duration d);
// Go's time.ParseDuration: a sign, then decimal numbers each with a unit of ns, us, µs, ms, s,
// m or h. Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
[[nodiscard]] std::expected<Duration, Error> parseDuration(std::string_view text);

}  // namespace velmora::util
