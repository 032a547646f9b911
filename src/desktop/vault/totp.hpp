// TOTP: current codes (RFC 6238 over HMAC-SHA-1, -256 or -512 with RFC 4226 truncation), the period
// of a stored seed, and the import of scanned otpauth:// links.
//
// A seed is either a bare base32 secret or an "otpauth://totp/..." link; counter-based links are
// refused. Error texts are returned bare, since the front end matches the "totp: " texts word for
// word. Thread safety: stateless, callable from any thread. Decoded secrets live in `SecretBytes`
// and are wiped when their owner lets go; callers own the seed bytes they pass in.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

inline constexpr int totpDefaultDigits = 6;
inline constexpr std::uint64_t totpDefaultPeriod = 30;

struct totpSpec {
  util::SecretBytes secret;
  int digits = totpDefaultDigits;
  std::uint64_t period = totpDefaultPeriod;
  std::string algo = "SHA1";  // "SHA1", "SHA256" or "SHA512"
};

struct totpParsed {
  totpSpec spec;
  std::string secretText;  // the secret as written
  std::string label;       // link path without its leading "/"
  std::string issuer;
  std::string account;
  bool standard = false;  // 6 digits, 30 s, SHA1

  totpParsed() = default;
  totpParsed(totpParsed&&) = default;
  totpParsed& operator=(totpParsed&&) = default;
  ~totpParsed() { util::wipe(secretText); }
};

// What an import hands the front end: "value" (to store), "title", "digits", "period",
// "algorithm".
struct TotpImportDto {
  std::string value;
  std::string title;
  int digits = totpDefaultDigits;
  std::uint64_t period = totpDefaultPeriod;
  std::string algorithm;

  TotpImportDto() = default;
  TotpImportDto(TotpImportDto&&) = default;
  TotpImportDto& operator=(TotpImportDto&&) = default;
  ~TotpImportDto() { util::wipe(value); }

  // The text form for logs and test failures; the value always prints as "[REDACTED]".
  [[nodiscard]] std::string String() const;
};

// RFC 4648 base32, forgiving as authenticator apps are: lower case, spaces and "-" between groups,
// any "=" ends the data, left-over bits are dropped.
[[nodiscard]] std::expected<util::SecretBytes, util::Error> base32Decode(util::ByteView text);

[[nodiscard]] std::expected<totpParsed, util::Error> parseOtpauth(util::ByteView raw);
// A link when the first 8 bytes are "otpauth:" in any case, else a bare base32 secret.
[[nodiscard]] std::expected<totpParsed, util::Error> parseTotpInput(util::ByteView raw);

[[nodiscard]] std::expected<std::string, util::Error> totpCodeSpec(const totpSpec& spec,
                                                                   std::uint64_t unixSeconds);
[[nodiscard]] std::expected<std::string, util::Error> totpCodeAt(util::ByteView raw,
                                                                 std::uint64_t unixSeconds);
[[nodiscard]] std::expected<std::string, util::Error> totpCode(
    util::ByteView raw, const util::Clock& clock = util::SystemClock::instance());
[[nodiscard]] std::expected<std::uint64_t, util::Error> totpPeriod(util::ByteView raw);
[[nodiscard]] std::expected<TotpImportDto, util::Error> totpImport(util::ByteView raw);

}  // namespace velmora::desktop
