// The scanner: finds credentials, personal data and references to internal infrastructure in a
// byte string and reports each hit as a `Finding` (type, risk, byte range), never the value itself.
//
//   auto set = scanner::New();                      // secrets, personal data, internal hosts
//   auto found = set.Scan(ctx, util::asBytes(text)); // merged, sorted, without duplicates
//   for (const auto& f : *found) log(f.Type, f.Snippet);
//
// Every detector anchors on a cheap literal search and runs its RE2 expression only on a short
// window around the anchor, so the work stays linear in the input, also for hostile input.
//
// Thread safety: detectors hold no state beyond tables built once and then only read; a
// `ScannerSet` is immutable after construction. Any number of scans may run at once on one set.
// Ownership: a set shares its detectors (`std::shared_ptr`); findings are plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/bytes.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::scanner {

enum Risk : std::uint8_t {
  RiskUnknown = 0,
  RiskLow = 1,
  RiskMedium = 2,
  RiskHigh = 3,
  RiskCritical = 4,
};

// "unknown", "low", "medium", "high", "critical"; any other value is "unknown".
[[nodiscard]] std::string_view String(Risk r) noexcept;
// Exactly the five lower-case texts; anything else gives (RiskUnknown, false).
[[nodiscard]] std::pair<Risk, bool> RiskFromString(std::string_view s) noexcept;

// Finding types of the built-in detectors (the names of the vault's token types).
inline constexpr std::string_view TypePrivateKey = "private_key";
inline constexpr std::string_view TypeAWSKey = "aws_key";
inline constexpr std::string_view TypeAWSSecret = "aws_secret";
inline constexpr std::string_view TypeGitHubPat = "github_pat";
inline constexpr std::string_view TypeSlackToken = "slack_token";
inline constexpr std::string_view TypeGoogleAPI = "google_api";
inline constexpr std::string_view TypeOpenAIKey = "openai_key";
inline constexpr std::string_view TypeAnthropicKey = "anthropic_key";
inline constexpr std::string_view TypePassword = "password";
inline constexpr std::string_view TypeDBURL = "db_url";
inline constexpr std::string_view TypeEmail = "email";
inline constexpr std::string_view TypePhone = "phone";
inline constexpr std::string_view TypeCard = "card";
inline constexpr std::string_view TypeIBAN = "iban";
inline constexpr std::string_view TypeINN = "inn";
inline constexpr std::string_view TypeSNILS = "snils";
inline constexpr std::string_view TypeInternalHost = "internal_host";
// Custom rules report "custom:" followed by the rule's id.
inline constexpr std::string_view TypeCustomPrefix = "custom:";

struct Finding {
  std::string Type;
  scanner::Risk Risk = RiskUnknown;
  std::int64_t Start = 0;  // half-open byte range into the scanned input
  std::int64_t End = 0;
  std::string Snippet;  // "<hidden: NB>", never a byte of the input
  bool operator==(const Finding&) const = default;
};

// "<hidden: " + (end - start, 0 when negative) + "B>".
[[nodiscard]] std::string snippet(std::int64_t start, std::int64_t end);
[[nodiscard]] Finding makeFinding(std::string_view type, Risk risk, std::size_t start,
                                  std::size_t end);

using Findings = std::vector<Finding>;
using ScanResult = std::expected<Findings, util::Error>;

// A detector. It never changes the input; a cancelled or expired context fails the scan.
class Scanner {
 public:
  virtual ~Scanner() = default;
  [[nodiscard]] virtual ScanResult Scan(const util::Context& ctx, util::ByteView input) const = 0;
};

// PEM private keys, vendor keys and tokens, JWTs, AWS secrets, database URLs, and values assigned
// to trigger words such as "password" or "token" (the finding is the value alone, the key stays).
class SecretsScanner final : public Scanner {
 public:
  [[nodiscard]] ScanResult Scan(const util::Context& ctx, util::ByteView input) const override;
};

// E-mail addresses, phone numbers, cards (Luhn), IBANs (mod 97), INN and SNILS.
class PIIScanner final : public Scanner {
 public:
  [[nodiscard]] ScanResult Scan(const util::Context& ctx, util::ByteView input) const override;
};

// Whole host names under internal suffixes (build01.staging.example.com) and private IPv4
// addresses.
class ContextScanner final : public Scanner {
 public:
  [[nodiscard]] ScanResult Scan(const util::Context& ctx, util::ByteView input) const override;
};

// Runs its detectors side by side and returns one list sorted by (Start, End, Type) in which no
// two findings share type and range. Any detector's error fails the whole scan.
class ScannerSet final : public Scanner {
 public:
  ScannerSet(std::shared_ptr<const Scanner> secrets, std::shared_ptr<const Scanner> pii,
             std::shared_ptr<const Scanner> context, std::shared_ptr<const Scanner> extra);
  [[nodiscard]] ScanResult Scan(const util::Context& ctx, util::ByteView input) const override;

 private:
  std::shared_ptr<const Scanner> slots_[4];
};

// The three built-in detectors.
[[nodiscard]] ScannerSet New();
// The three built-in detectors plus `extra` (the policy's custom-rule scanner).
[[nodiscard]] ScannerSet NewWithExtra(std::shared_ptr<const Scanner> extra);

// True when the input ends inside the unfinished beginning of a secret (a known key prefix or a
// PEM opening line), so that a secret split across two messages can be refused.
[[nodiscard]] bool HasSecretPrefixTail(util::ByteView input);

// The detectors' passes without the context check, for callers that already hold the input.
namespace detail {
void scanSecrets(std::string_view in, Findings& out);
void scanPII(std::string_view in, Findings& out);
void scanContext(std::string_view in, Findings& out);
}  // namespace detail

}  // namespace velmora::scanner
