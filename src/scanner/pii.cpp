// Personal data: e-mail addresses, phone numbers, payment cards, IBANs, INN and SNILS. All findings
// are of medium risk. Apart from e-mail these are single passes over the bytes with a bounded look
// ahead.
#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scanner/detail/bytes.hpp"
#include "scanner/scanner.hpp"

namespace velmora::scanner {

namespace {

using namespace detail;

bool isEmailLocal(std::uint8_t c) {
  return isAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
bool isEmailDomain(std::uint8_t c) {
  return isAlnum(c) || c == '.' || c == '-';
}

const RE2& reEmail() {
  static const RE2 re(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})");
  return re;
}

void scanEmails(std::string_view in, Findings& out) {
  const RE2& re = reEmail();
  forEachLiteral(in, "@", [&](std::size_t at_) {
    std::size_t a = at_, b = at_ + 1;
    while (a > 0 && isEmailLocal(at(in, a - 1))) --a;
    while (b < in.size() && isEmailDomain(at(in, b))) ++b;
    const re2::StringPiece text(in.data() + a, b - a);
    std::size_t pos = 0;
    re2::StringPiece m;
    while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      const std::size_t s = static_cast<std::size_t>(m.data() - text.data());
      out.push_back(makeFinding(TypeEmail, RiskMedium, a + s, a + s + m.size()));
      pos = s + m.size();
    }
  });
}

bool notDigitBefore(std::string_view in, std::size_t i) {
  return i == 0 || !isDigit(at(in, i - 1));
}
bool notWordAt(std::string_view in, std::size_t i) {
  return i >= in.size() || !isWord(at(in, i));
}
bool notWordBefore(std::string_view in, std::size_t i) {
  return i == 0 || !isWord(at(in, i - 1));
}

// "+7" or "8", then [sep] [(] DDD [)] [sep] DDD [sep] DD [sep] DD, not followed by a word byte.
// Returns the end, or 0 when the text at i is not such a number.
std::size_t matchRUPhone(std::string_view in, std::size_t i) {
  const std::size_t n = in.size();
  std::size_t p = i;
  if (in[p] == '+') {
    if (p + 1 >= n || in[p + 1] != '7') return 0;
    p += 2;
  } else if (in[p] == '8') {
    p += 1;
  } else {
    return 0;
  }
  auto optional = [&](auto pred) {
    if (p < n && pred(in[p])) ++p;
  };
  auto sep = [](char c) { return c == ' ' || c == '-'; };
  auto digits = [&](int k) {
    for (int j = 0; j < k; ++j, ++p)
      if (p >= n || !isDigit(at(in, p))) return false;
    return true;
  };
  optional(sep);
  optional([](char c) { return c == '('; });
  if (!digits(3)) return 0;
  optional([](char c) { return c == ')'; });
  optional(sep);
  if (!digits(3)) return 0;
  optional(sep);
  if (!digits(2)) return 0;
  optional(sep);
  if (!digits(2)) return 0;
  if (!notWordAt(in, p)) return 0;
  return p;
}

bool luhn(const std::uint8_t* digits, std::size_t k) {
  int sum = 0;
  for (std::size_t j = 0; j < k; ++j) {
    int d = digits[k - 1 - j];
    if (j % 2 == 1) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  return sum % 10 == 0;
}

bool validIBAN(std::string_view s) {
  int rem = 0;
  auto feed = [&](char c) {
    if (isDigit(static_cast<std::uint8_t>(c))) {
      rem = (rem * 10 + (c - '0')) % 97;
    } else {
      const int v = c - 'A' + 10;
      rem = (rem * 100 + v) % 97;
    }
  };
  for (char c : s.substr(4)) feed(c);
  for (char c : s.substr(0, 4)) feed(c);
  return rem == 1;
}

// Every rule but e-mail begins at the start of a digit run: a phone number's "8" or the digit
// after its "+", a card's first digit, the check digits of an IBAN, an INN, a SNILS. So one pass
// over the digit runs serves them all; each rule keeps its own list so the detector's output
// order stays rule by rule.
struct digitRules {
  Findings phone, card, iban, inn, snils;
};

constexpr std::size_t phoneMinDigits = 8, phoneMaxDigits = 15;

std::size_t digitsEnd(std::string_view in, std::size_t i) {
  while (i < in.size() && isDigit(at(in, i))) ++i;
  return i;
}

// An international number written in groups: "+", a country code of one to three digits, then
// groups joined by one space, "-" or ".", or set in brackets (+1 202-555-0143, +44 7700 900123,
// +44 (0) 20 7946 0958). Groups are taken while the digits stay within 15; the number must not
// run into a word. A single "." is a decimal point (+3.14159265), not a separator. Returns the
// end, or 0.
std::size_t groupedPhoneEnd(std::string_view in, std::size_t plus, std::size_t codeEnd) {
  constexpr std::size_t maxCode = 3;
  const std::size_t n = in.size();
  std::size_t digits = codeEnd - (plus + 1);
  if (digits > maxCode) return 0;
  std::size_t p = codeEnd, end = codeEnd, groups = 0, dots = 0;
  bool afterBracket = false;
  while (p < n) {
    std::size_t q = p;
    const char sep = in[q];
    const bool hasSep = sep == ' ' || sep == '-' || sep == '.';
    if (hasSep) ++q;
    const bool open = q < n && in[q] == '(';
    if (open) ++q;
    if (!hasSep && !open && !afterBracket) break;
    if (q >= n || !isDigit(at(in, q))) break;
    const std::size_t ge = digitsEnd(in, q);
    if (open && (ge >= n || in[ge] != ')')) break;
    if (digits + (ge - q) > phoneMaxDigits) break;
    digits += ge - q;
    ++groups;
    if (hasSep && sep == '.') ++dots;
    p = end = open ? ge + 1 : ge;
    afterBracket = open;
  }
  if (groups == 0 || digits < phoneMinDigits || dots == 1) return 0;
  if (end < n && isWord(at(in, end))) return 0;
  return end;
}

void phoneAtPlus(std::string_view in, std::size_t i, std::size_t runEnd, Findings& out) {
  if (in[i + 1] != '0') {
    const std::size_t d = runEnd - (i + 1);
    if (d >= phoneMinDigits)
      out.push_back(makeFinding(TypePhone, RiskMedium, i, i + 1 + std::min(d, phoneMaxDigits)));
    else if (const std::size_t e = groupedPhoneEnd(in, i, runEnd))
      out.push_back(makeFinding(TypePhone, RiskMedium, i, e));
  }
  if (in[i + 1] == '7')
    if (const std::size_t e = matchRUPhone(in, i))
      out.push_back(makeFinding(TypePhone, RiskMedium, i, e));
}

// A candidate runs over digits and single spaces or "-" between digits; returns its whole end.
std::size_t cardAt(std::string_view in, std::size_t start, Findings& out) {
  constexpr std::size_t maxDigits = 19, minDigits = 13;
  const std::size_t n = in.size();
  std::uint8_t digits[maxDigits];
  std::size_t k = 0, cut = 0, j = start;
  while (j < n) {
    const std::uint8_t c = at(in, j);
    if (isDigit(c)) {
      if (k < maxDigits) {
        digits[k++] = static_cast<std::uint8_t>(c - '0');
        cut = j + 1;
      }
      ++j;
    } else if ((c == ' ' || c == '-') && j + 1 < n && isDigit(at(in, j + 1))) {
      ++j;
    } else {
      break;
    }
  }
  if (k >= minDigits && luhn(digits, k))
    out.push_back(makeFinding(TypeCard, RiskMedium, start, cut));
  return j;
}

void ibanAt(std::string_view in, std::size_t i, Findings& out) {
  constexpr std::size_t minLen = 15, maxLen = 34;
  const std::size_t n = in.size();
  std::size_t j = i + 4;
  while (j < n && j - i <= maxLen && (isUpper(at(in, j)) || isDigit(at(in, j)))) ++j;
  const std::size_t len = j - i;
  if (len < minLen || len > maxLen || !notWordAt(in, j)) return;
  if (!validIBAN(in.substr(i, len))) return;
  out.push_back(makeFinding(TypeIBAN, RiskMedium, i, j));
}

// A ten-digit run that reads as a Unix time of 2001 to 2038 is a timestamp unless its INN check
// digit holds: that keeps the INNs of regions 10 to 21 and drops nine timestamps in ten.
bool looksLikeUnixTime(std::string_view in, std::size_t s) {
  constexpr std::uint64_t from = 1000000000, to = 2147483648;  // 2001-09-09 .. 2038-01-19
  std::uint64_t v = 0;
  for (std::size_t i = s; i < s + 10; ++i) v = v * 10 + (at(in, i) - '0');
  if (v < from || v >= to) return false;
  static constexpr int weights[9] = {2, 4, 10, 3, 5, 9, 4, 6, 8};
  int sum = 0;
  for (std::size_t i = 0; i < 9; ++i) sum += weights[i] * (at(in, s + i) - '0');
  return sum % 11 % 10 != at(in, s + 9) - '0';
}

// 0.1234567890 or 1234567890.5: a fraction or the whole part of a decimal number.
bool besideDecimalPoint(std::string_view in, std::size_t s, std::size_t e) {
  return (s >= 2 && in[s - 1] == '.' && isDigit(at(in, s - 2))) ||
         (e + 1 < in.size() && in[e] == '.' && isDigit(at(in, e + 1)));
}

void snilsAt(std::string_view in, std::size_t i, Findings& out) {
  constexpr std::string_view shape = "ddd-ddd-ddd dd";
  if (in.size() - i < shape.size()) return;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (shape[k] == 'd' ? !isDigit(at(in, i + k)) : in[i + k] != shape[k]) return;
  if (notWordAt(in, i + shape.size()))
    out.push_back(makeFinding(TypeSNILS, RiskMedium, i, i + shape.size()));
}

// The first digit at or after i, or n; prose has long stretches without one.
std::size_t nextDigit(std::string_view in, std::size_t i) {
  const std::size_t n = in.size();
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8('0' - 1), above = _mm_set1_epi8('9' + 1);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + i));
    // Signed compares: bytes of 0x80 and above count as negative, so never as digits.
    const __m128i d = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(d)); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  while (i < n && !isDigit(at(in, i))) ++i;
  return i;
}

void scanDigitRuns(std::string_view in, digitRules& r) {
  const std::size_t n = in.size();
  std::size_t cardNext = 0;  // a card candidate never starts inside the previous one
  std::size_t i = 0;
  while (true) {
    i = nextDigit(in, i);
    if (i >= n) return;
    const std::size_t s = i;
    std::size_t e = s;
    while (e < n && isDigit(at(in, e))) ++e;

    if (s >= 1 && in[s - 1] == '+' && notDigitBefore(in, s - 1)) phoneAtPlus(in, s - 1, e, r.phone);
    if (in[s] == '8')
      if (const std::size_t pe = matchRUPhone(in, s))
        r.phone.push_back(makeFinding(TypePhone, RiskMedium, s, pe));
    if (s >= cardNext) cardNext = cardAt(in, s, r.card);
    if (s >= 2 && e - s >= 2 && isUpper(at(in, s - 2)) && isUpper(at(in, s - 1)) &&
        notWordBefore(in, s - 2))
      ibanAt(in, s - 2, r.iban);
    const std::size_t len = e - s;
    if (notWordBefore(in, s) && (len == 10 || len == 12) && notWordAt(in, e) &&
        !besideDecimalPoint(in, s, e) && !(len == 10 && looksLikeUnixTime(in, s)))
      r.inn.push_back(makeFinding(TypeINN, RiskMedium, s, e));
    if (notWordBefore(in, s)) snilsAt(in, s, r.snils);
    i = e;
  }
}

}  // namespace

namespace detail {

void scanPII(std::string_view in, Findings& out) {
  scanEmails(in, out);
  digitRules r;
  scanDigitRuns(in, r);
  for (Findings* f : {&r.phone, &r.card, &r.iban, &r.inn, &r.snils})
    out.insert(out.end(), std::make_move_iterator(f->begin()), std::make_move_iterator(f->end()));
}

}  // namespace detail

ScanResult PIIScanner::Scan(const util::Context& ctx, util::ByteView input) const {
  if (auto err = ctx.err()) return std::unexpected(*err);
  Findings out;
  detail::scanPII(util::asChars(input), out);
  return out;
}

}  // namespace velmora::scanner
