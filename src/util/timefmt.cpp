/*
 * Converts between instants and RFC 3339 text, and between nanosecond counts and duration text
 * with unit suffixes. Times pass through a day count in both directions: formatting shifts the
 * Unix seconds by the offset, splits them into days and second of day and turns the days into a
 * civil date, while parsing consumes the text from left to right, turns the date into days and
 * subtracts the offset. The calendar divisions round down, so instants before the epoch get
 * non-negative remainders. Time::fromUnix establishes the nanosecond range that comparison and
 * formatting rely on.
 */
#include "util/timefmt.hpp"

#include "util/strfmt.hpp"

namespace velmora::util {

namespace {

constexpr std::int64_t kNanos = 1000000000;
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Rounds towards minus infinity where C++ division truncates towards zero, so with a positive b
// the remainder a - q * b lies in [0, b). For a = -1 and b = 86400, truncation gives 0 and the
// correction gives -1, leaving 86399.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years start in March here, so a leap day is the last day of its year: 2024-02-29 counts under
  // 2023.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 0, 31, 61
  // and so on.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01, which
  // makes the epoch day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Taking out the leap days first makes the division by 365 come out right at year ends. On the
  // last day, 146096, the sum is 146096 - 100 + 4 - 1 = 145999 and yields year 399; without the
  // final term it would yield 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) {
  return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

std::string format(const Time& t, bool nano) {
  const std::int64_t local = t.unix() + t.offset();
  const std::int64_t days = floorDiv(local, 86400);
  // In [0, 86399] even before 1970: a local value of -1 becomes day -1 and second 86399, or
  // 1969-12-31T23:59:59.
  const std::int64_t secs = local - days * 86400;
  const Civil c = civilFromDays(days);
  std::string out;
  // Go pads the year to four digits and puts a sign in front of negative years.
  if (c.year < 0)
    out = sprintf("-%04lld", static_cast<long long>(-c.year));
  else
    out = sprintf("%04lld", static_cast<long long>(c.year));
  out += sprintf("-%02u-%02uT%02d:%02d:%02d", c.month, c.day, static_cast<int>(secs / 3600),
                 static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  // The test for zero also protects the trimming loop below, which needs a digit other than '0' to
  // stop at.
  if (nano && t.nanosecond() != 0) {
    std::string frac = sprintf("%09d", t.nanosecond());
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.offset() == 0) {
    out += "Z";
  } else {
    const int off = t.offset() < 0 ? -t.offset() : t.offset();
    out += sprintf("%c%02d:%02d", t.offset() < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

// The quoting of Go's time package: bytes outside printable ASCII become \x escapes.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  return out + "\"";
}

// rest_ shrinks from the front as elements match, while text_ stays whole for the error texts.
// run() stops at the first mismatch, so one object serves one parse.
class Rfc3339Parser {
 public:
  explicit Rfc3339Parser(std::string_view text) : text_(text), rest_(text) {}

  std::expected<Time, Error> run() {
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, nsec = 0, offset = 0;
    if (!digits(4, year)) return cannot("2006");
    if (!literal('-')) return cannot("-");
    if (!num2(month)) return cannot("01");
    if (month < 1 || month > 12) return range("month");
    if (!literal('-')) return cannot("-");
    // Its range is tested after the whole text is read, so in "2024-02-30Tx" the hour is reported,
    // not the day.
    if (!num2(day)) return cannot("02");
    if (!literal('T')) return cannot("T");
    // Go's own check for a one-digit hour names just that digit.
    if (rest_.size() >= 2 && isDigit(rest_[0]) && rest_[1] == ':')
      return cannotElem(rest_.substr(0, 1), "15");
    if (!num2(hour)) return cannot("15");
    if (hour > 23) return range("hour");
    if (!literal(':')) return cannot(":");
    if (!num2(minute)) return cannot("04");
    if (minute > 59) return range("minute");
    if (!literal(':')) return cannot(":");
    if (!num2(second)) return cannot("05");
    if (second > 59) return range("second");
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && isDigit(rest_[1])) {
      if (rest_[0] == ',') return cannotElem(",", ".");
      std::size_t n = 1;
      // Value of the first fraction digit in nanoseconds. It reaches 0 after nine digits, so
      // further digits are consumed but add nothing; ".25" gives 200000000 + 50000000.
      int scale = 100000000;
      for (; n < rest_.size() && isDigit(rest_[n]); ++n) {
        nsec += (rest_[n] - '0') * scale;
        scale /= 10;
      }
      rest_.remove_prefix(n);
    }
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      int oh = 0, om = 0;
      const std::string_view zone = rest_;
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || rest_[3] != ':')
        return cannot("Z07:00");
      const bool neg = rest_[0] == '-';
      rest_.remove_prefix(1);
      if (!num2(oh)) return cannotElem(zone, "Z07:00");
      rest_.remove_prefix(1);
      if (!num2(om)) return cannotElem(zone, "Z07:00");
      if (oh >= 24) return message(": timezone hour out of range");
      if (om >= 60) return message(": timezone minute out of range");
      offset = (oh * 60 + om) * 60 * (neg ? -1 : 1);
    }
    if (!rest_.empty()) return message(": extra text: " + timeQuote(rest_));
    if (day < 1 || static_cast<unsigned>(day) > daysIn(static_cast<unsigned>(month), year))
      return message(": day out of range");
    const std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is
    // 10:00Z.
    const std::int64_t sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    return Time::fromUnix(sec, nsec).withOffset(offset);
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // Consumes input on success alone, so after a failure rest_ still starts at the element that
  // cannot() quotes. out may have changed by then.
  bool digits(std::size_t n, std::int64_t& out) {
    if (rest_.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!isDigit(rest_[i])) return false;
      out = out * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return true;
  }
  bool num2(int& out) {
    std::int64_t v = 0;
    if (!digits(2, v)) return false;
    out = static_cast<int>(v);
    return true;
  }
  bool literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  std::unexpected<Error> cannot(std::string_view layoutElem) const {
    return cannotElem(rest_, layoutElem);
  }
  std::unexpected<Error> cannotElem(std::string_view valueElem, std::string_view layoutElem) const {
    return std::unexpected(Error("parsing time " + timeQuote(text_) + " as " + timeQuote(kLayout) +
                                 ": cannot parse " + timeQuote(valueElem) + " as " +
                                 timeQuote(layoutElem)));
  }
  std::unexpected<Error> range(const char* what) const {
    return message(std::string(": ") + what + " out of range");
  }
  std::unexpected<Error> message(const std::string& msg) const {
    return std::unexpected(Error("parsing time " + timeQuote(text_) + msg));
  }

  std::string_view text_;
  std::string_view rest_;
};

Error invalidDuration(std::string_view orig) {
  return Error("time: invalid duration " + timeQuote(orig));
}

}  // namespace

// nsec = -1 carries one second down: sec - 1 with 999999999 ns.
Time Time::fromUnix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  t.sec_ = sec + floorDiv(nsec, kNanos);
  t.nsec_ = static_cast<std::int32_t>(nsec - floorDiv(nsec, kNanos) * kNanos);
  t.offset_ = 0;
  return t;
}

Time Time::fromUnixMilli(std::int64_t ms) {
  return fromUnix(floorDiv(ms, 1000), (ms - floorDiv(ms, 1000) * 1000) * 1000000);
}

Time Time::add(Duration d) const {
  const std::int64_t ns = d.count();
  // The remainder may be negative, and fromUnix carries it: adding -1.5 s to 0.2 s gives second -1
  // with -300000000 ns, which becomes second -2 with 700000000 ns. fromUnix also clears the
  // offset, hence the copy below.
  Time t = fromUnix(sec_ + ns / kNanos, nsec_ + ns % kNanos);
  t.offset_ = offset_;
  return t;
}

Duration Time::sub(const Time& other) const {
  // Seconds come first so that an overflow saturates in the direction of the difference.
  std::int64_t secs = 0, ns = 0;
  // After an overflow secs and ns hold wrapped values, so the direction comes from comparing the
  // instants.
  const bool later = *this > other;
  if (__builtin_sub_overflow(sec_, other.sec_, &secs) ||
      __builtin_mul_overflow(secs, kNanos, &ns) ||
      __builtin_add_overflow(ns, std::int64_t{nsec_} - other.nsec_, &ns))
    return later ? Duration::max() : Duration::min();
  return Duration(ns);
}

std::string formatRFC3339(const Time& t) {
  return format(t, false);
}

std::string formatRFC3339Nano(const Time& t) {
  return format(t, true);
}

std::expected<Time, Error> parseRFC3339(std::string_view text) {
  return Rfc3339Parser(text).run();
}

// Produces digits from the smallest place up and reverses them at the end. The magnitude u is
// shared: frac() must run before integer(), since it consumes the fraction digits and leaves the
// whole units.
std::string formatDuration(Duration d) {
  const std::int64_t v = d.count();
  const bool neg = v < 0;
  // Unsigned so that the most negative value has a magnitude too.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string out;  // built backwards, reversed at the end
  // Takes prec digits off u, omitting trailing zeros, and the point too when all are zero: 1500000
  // with prec 6 writes "5." and leaves 1, which reads "1.5" after the reversal.
  auto frac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) out.push_back(static_cast<char>('0' + digit));
      u /= 10;
    }
    if (print) out.push_back('.');
  };
  auto integer = [&](std::uint64_t x) {
    do {
      out.push_back(static_cast<char>('0' + x % 10));
      x /= 10;
    } while (x != 0);
  };
  if (u < static_cast<std::uint64_t>(kNanos)) {
    // Below one second the unit shrinks: 1.2ms, 3µs, 15ns.
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) {
      prec = 0;
      out = "sn";
    } else if (u < 1000000) {
      prec = 3;
      out = "s\xb5\xc2";  // "µs" backwards
    } else {
      prec = 6;
      out = "sm";
    }
    frac(prec);
    integer(u);
  } else {
    out = "s";
    frac(9);
    integer(u % 60);
    u /= 60;
    if (u > 0) {
      out.push_back('m');
      integer(u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.push_back('h');
        integer(u);
      }
    }
  }
  if (neg) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

// Sums the magnitude unsigned and applies the sign last, so that -2^63 ns is accepted while +2^63
// is refused. Pairs of number and unit may come in any order and repeat: "1h30m" is 3600 s + 1800
// s.
std::expected<Duration, Error> parseDuration(std::string_view text) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::unexpected(invalidDuration(orig));
  std::uint64_t d = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::unexpected(invalidDuration(orig));
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return std::unexpected(invalidDuration(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return std::unexpected(invalidDuration(orig));
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction: stops gaining precision on overflow instead of failing.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t k = 0;
      for (; k < s.size() && isDigit(s[k]); ++k) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[k] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = k != 0;
      s.remove_prefix(k);
    }
    if (!pre && !post) return std::unexpected(invalidDuration(orig));
    // The unit runs up to the next digit or point, so "1h 30m" reads "h " as its unit and fails.
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return std::unexpected(Error("time: missing unit in duration " + timeQuote(orig)));
    const std::string_view name = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit;
    if (name == "ns")
      unit = 1;
    else if (name == "us" || name == "\xc2\xb5s" || name == "\xce\xbcs")
      unit = 1000;
    else if (name == "ms")
      unit = 1000000;
    else if (name == "s")
      unit = 1000000000;
    else if (name == "m")
      unit = 60000000000;
    else if (name == "h")
      unit = 3600000000000;
    else
      return std::unexpected(
          Error("time: unknown unit " + timeQuote(name) + " in duration " + timeQuote(orig)));
    if (v > kLimit / unit) return std::unexpected(invalidDuration(orig));
    v *= unit;
    // "1.5s" adds 5 * (1000000000 / 10) = 500000000; a part of a nanosecond is cut off.
    if (f > 0) {
      // A double keeps nanosecond accuracy for fractions of the largest unit.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(invalidDuration(orig));
    }
    d += v;
    if (d > kLimit) return std::unexpected(invalidDuration(orig));
  }
  // Subtracting while unsigned keeps 2^63 defined: it maps to the lowest int64 value.
  if (neg) return Duration(static_cast<std::int64_t>(0 - d));
  if (d > kLimit - 1) return std::unexpected(invalidDuration(orig));
  return Duration(static_cast<std::int64_t>(d));
}

}  // namespace velmora::util
