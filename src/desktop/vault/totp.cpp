/*
 * Computes time-based one-time codes and reads the secrets they need. Input is either an otpauth
 * link or a bare base32 secret; parseTotpInput picks the parser and both yield a totpParsed whose
 * spec holds the key, digits, period and algorithm. totpCodeSpec turns that spec and a time into a
 * code, while totpImport turns the parsed result into a title and a value to store. Nothing is
 * cached: each call that takes raw text parses it afresh.
 */
#include "desktop/vault/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <limits>
#include <string_view>

#include "core/text.hpp"
#include "desktop/dto.hpp"
#include "util/strfmt.hpp"
#include "util/url.hpp"

namespace velmora::desktop {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

util::Error err(std::string text) {
  return util::Error(std::move(text));
}

// A byte as Go's %q prints it: a single-quoted rune literal of the code point with that value.
std::string quoteRune(std::uint8_t b) {
  // The two quote characters are handled first because their escaping is the reverse of that in a
  // double-quoted string: here the single quote needs the backslash.
  if (b == '\'') return "'\\''";
  if (b == '"') return "'\"'";
  std::string utf8;
  if (b < 0x80) {
    utf8.push_back(static_cast<char>(b));
  } else {
    // Bytes from 0x80 up become two-byte UTF-8 for the code point of the same value: 0xE9 gives C3
    // A9.
    utf8.push_back(static_cast<char>(0xC0 | (b >> 6)));
    utf8.push_back(static_cast<char>(0x80 | (b & 0x3F)));
  }
  std::string q = util::quote(utf8);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Compares without regard to case and from the very first byte, so leading space is not skipped.
bool isOtpauth(util::ByteView raw) {
  constexpr std::string_view prefix = "otpauth:";
  if (raw.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto c = raw[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string upperAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// strconv.Atoi: an optional sign, then decimal digits.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!allDigits(s)) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    // Tested before multiplying, since signed overflow is undefined. With v at 922337203685477580
    // a next digit of 7 still fits, while 8 is refused.
    if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// strconv.ParseUint(s, 10, 32).
std::optional<std::uint32_t> parseUint32(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v small enough that the 64-bit product cannot wrap, however
    // long the text is.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Names must be in upper case, which is why parseOtpauth converts the parameter first. A null
// result means the algorithm is not supported.
const EVP_MD* digestOf(std::string_view algo) {
  if (algo == "SHA1") return EVP_sha1();
  if (algo == "SHA256") return EVP_sha256();
  if (algo == "SHA512") return EVP_sha512();
  return nullptr;
}

}  // namespace

std::expected<util::SecretBytes, util::Error> base32Decode(util::ByteView text) {
  // Each character carries 5 bits, so this is the most the text can yield; skipped separators and
  // padding only make the result shorter.
  util::SecretBytes out(text.size() * 5 / 8);
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const auto c : text) {
    // Padding ends the secret, and whatever follows it is not looked at.
    if (c == '=') break;
    if (c == ' ' || c == '-') continue;
    const auto upper =
        (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    const auto v = kBase32.find(upper);
    if (v == std::string_view::npos) {
      util::wipe(&acc, sizeof acc);
      return std::unexpected(err("invalid base32 character: " + quoteRune(c)));
    }
    // Bits collect until a byte is full. "MY" adds 01100 and 11000, making 10 bits: the top 8 give
    // 0x66 and the last 2 are dropped at the end. Older bits shifted out of acc have already been
    // written.
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
    }
  }
  util::wipe(&acc, sizeof acc);
  util::SecretBytes trimmed = util::SecretBytes::copyOf(out.view().first(n));
  return trimmed;
}

std::expected<totpParsed, util::Error> parseOtpauth(util::ByteView raw) {
  const auto text = core::trimSpace(util::asChars(raw));
  auto uri = util::Url::parse(text);
  if (!uri || uri->scheme != "otpauth") return std::unexpected(err("totp: not an otpauth URI"));
  const std::string type = [&] {
    std::string t = uri->host;
    for (auto& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
  }();
  if (type == "hotp")
    return std::unexpected(err("totp: counter-based codes (HOTP) are not supported"));
  if (type != "totp") return std::unexpected(err("totp: unsupported OTP type"));

  // Malformed pairs are skipped and the rest kept, as a link's query reads in Go.
  auto query = uri->query();
  // The raw and decoded queries hold the secret in clear; wipe them whatever happens below.
  struct WipeQuery {
    std::string& raw;
    util::QueryValues& q;
    ~WipeQuery() {
      util::wipe(raw);
      q.wipe();
    }
  } wipeQuery{uri->rawQuery, query};

  totpParsed p;
  p.secretText = query.get("secret");
  if (p.secretText.empty()) return std::unexpected(err("totp: the URI carries no secret"));
  auto secret = base32Decode(util::asBytes(p.secretText));
  if (!secret) return std::unexpected(secret.error());
  // Text can be present and still decode to nothing, for instance when it holds only separators or
  // a single character, which is 5 bits.
  if (secret->empty()) return std::unexpected(err("totp: the URI carries no secret"));
  p.spec.secret = std::move(*secret);

  // A parameter that is absent or empty leaves the default of totpSpec in place; one that is
  // present but bad fails the whole link.
  if (const auto d = query.get("digits"); !d.empty()) {
    const auto v = parseInt(d);
    if (!v || *v < 6 || *v > 8) return std::unexpected(err("totp: digits out of range"));
    p.spec.digits = static_cast<int>(*v);
  }
  if (const auto s = query.get("period"); !s.empty()) {
    const auto v = parseUint32(s);
    if (!v || *v < 1 || *v > 300) return std::unexpected(err("totp: period out of range"));
    p.spec.period = *v;
  }
  if (const auto a = query.get("algorithm"); !a.empty()) {
    p.spec.algo = upperAscii(a);
    if (digestOf(p.spec.algo) == nullptr)
      return std::unexpected(err("totp: unsupported algorithm"));
  }

  p.label = uri->path.starts_with('/') ? uri->path.substr(1) : uri->path;
  p.issuer = query.get("issuer");
  // For the label "Site:user" the account is "user", and "Site" becomes the issuer only when the
  // link has no issuer parameter of its own.
  if (const auto colon = p.label.find(':'); colon != std::string::npos) {
    p.account = p.label.substr(colon + 1);
    if (p.issuer.empty()) p.issuer = p.label.substr(0, colon);
  } else {
    p.account = p.label;
  }
  // Marks links whose settings need not be stored, which lets totpImport keep the secret alone.
  p.standard = p.spec.digits == 6 && p.spec.period == 30 && p.spec.algo == "SHA1";
  return p;
}

std::expected<totpParsed, util::Error> parseTotpInput(util::ByteView raw) {
  if (isOtpauth(raw)) return parseOtpauth(raw);
  auto secret = base32Decode(raw);
  if (!secret) return std::unexpected(secret.error());
  totpParsed p;
  p.spec.secret = std::move(*secret);
  p.secretText = std::string(core::trimSpace(util::asChars(raw)));
  // A bare secret carries no settings, so the spec keeps its defaults.
  p.standard = true;
  return p;
}

std::expected<std::string, util::Error> totpCodeSpec(const totpSpec& spec,
                                                     std::uint64_t unixSeconds) {
  if (spec.secret.empty()) return std::unexpected(err("totp: empty secret"));
  const EVP_MD* md = digestOf(spec.algo);
  if (md == nullptr)
    return std::unexpected(err("totp: unsupported algorithm " + util::quote(spec.algo)));
  // Wider than the 6 to 8 digits a link may ask for. Nine is the ceiling because 10^9 still fits
  // the 32-bit modulus and 10^10 does not; a zero period would divide by zero below.
  if (spec.period == 0 || spec.digits < 1 || spec.digits > 9)
    return std::unexpected(err("totp: bad parameters"));

  std::array<std::uint8_t, 8> counter{};
  std::uint64_t c = unixSeconds / spec.period;
  // The counter is written with its highest byte first. At 59 seconds with a period of 30 it is 1,
  // so seven zero bytes are followed by 01.
  for (int i = 7; i >= 0; --i, c >>= 8) counter[static_cast<std::size_t>(i)] = c & 0xFF;

  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned macLen = 0;
  if (HMAC(md, spec.secret.data(), static_cast<int>(spec.secret.size()), counter.data(),
           counter.size(), mac.data(), &macLen) == nullptr)
    return std::unexpected(err("totp: hmac failed"));
  // The low four bits of the last byte choose where to read, from 0 to 15. The four bytes taken
  // end at index 18 at most, inside even the 20-byte SHA1 result.
  const std::size_t off = mac[macLen - 1] & 0x0F;
  std::uint32_t bin = (std::uint32_t{mac[off]} & 0x7F) << 24 | std::uint32_t{mac[off + 1]} << 16 |
                      std::uint32_t{mac[off + 2]} << 8 | std::uint32_t{mac[off + 3]};
  util::wipe(mac.data(), mac.size());
  std::uint32_t mod = 1;
  for (int i = 0; i < spec.digits; ++i) mod *= 10;
  bin %= mod;
  // Starting from zeros keeps the leading ones: with 6 digits, 1234000042 is reduced to 42 and
  // comes out as "000042".
  std::string out(static_cast<std::size_t>(spec.digits), '0');
  for (auto i = out.size(); i > 0 && bin > 0; --i, bin /= 10)
    out[i - 1] = static_cast<char>('0' + bin % 10);
  return out;
}

std::expected<std::string, util::Error> totpCodeAt(util::ByteView raw, std::uint64_t unixSeconds) {
  auto p = parseTotpInput(raw);
  if (!p) return std::unexpected(p.error());
  return totpCodeSpec(p->spec, unixSeconds);
}

std::expected<std::string, util::Error> totpCode(util::ByteView raw, const util::Clock& clock) {
  return totpCodeAt(raw, static_cast<std::uint64_t>(clock.now().unix()));
}

// Runs the full parse, so input that could not produce a code gives an error here too.
std::expected<std::uint64_t, util::Error> totpPeriod(util::ByteView raw) {
  auto p = parseTotpInput(raw);
  if (!p) return std::unexpected(p.error());
  return p->spec.period;
}

std::string TotpImportDto::String() const {
  // Prints redactedText in the value's place, so the secret stays out of the text.
  return "TotpImportDto{title:" + util::quote(title) + " digits:" + std::to_string(digits) +
         " period:" + std::to_string(period) + " algorithm:" + util::quote(algorithm) +
         " value:" + util::quote(redactedText) + "}";
}

std::expected<TotpImportDto, util::Error> totpImport(util::ByteView raw) {
  auto p = parseTotpInput(raw);
  if (!p) return std::unexpected(p.error());
  TotpImportDto d;
  std::string title;
  if (!p->issuer.empty() && !p->account.empty()) {
    title = p->issuer + " \u2014 " + p->account;
  } else {
    title = !p->account.empty() ? p->account : p->issuer;
  }
  d.title = std::string(core::trimSpace(title));
  // A link with standard settings shrinks to its secret. Any other link is kept whole, because its
  // digits, period or algorithm would be lost and later codes would be wrong.
  if (p->standard && isOtpauth(raw)) {
    d.value = p->secretText;
  } else {
    d.value = std::string(core::trimSpace(util::asChars(raw)));
  }
  d.digits = p->spec.digits;
  d.period = p->spec.period;
  d.algorithm = p->spec.algo;
  return d;
}

}  // namespace velmora::desktop
