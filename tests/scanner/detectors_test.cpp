#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "scanner/detail/bytes.hpp"
#include "scanner/detail/literal_set.hpp"
#include "scanner/scanner.hpp"

namespace velmora::scanner {
namespace {

using Hit = std::tuple<std::string, std::int64_t, std::int64_t>;

enum Detector { Secrets, PII, Ctx };

std::shared_ptr<const Scanner> detector(Detector d) {
  switch (d) {
    case Secrets:
      return std::make_shared<SecretsScanner>();
    case PII:
      return std::make_shared<PIIScanner>();
    default:
      return std::make_shared<ContextScanner>();
  }
}

// The detector's findings after the set's ordering and de-duplication.
std::vector<Hit> hits(Detector d, std::string_view text) {
  const ScannerSet set(detector(d), nullptr, nullptr, nullptr);
  auto r = set.Scan(util::Context::background(), util::asBytes(text));
  EXPECT_TRUE(r);
  std::vector<Hit> out;
  for (const auto& f : *r) {
    EXPECT_EQ(f.Snippet, snippet(f.Start, f.End));
    out.emplace_back(f.Type, f.Start, f.End);
  }
  return out;
}

struct Case {
  Detector det;
  const char* name;
  std::string text;
  std::vector<Hit> want;
};

TEST(Detectors, FindExactlyWhatTheyShould) {
  const Case cases[] = {
      {Secrets,
       "pem block",
       "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----\ntail",
       {{"private_key", 5, 81}}},
      {Secrets,
       "pem without end",
       "x -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\n",
       {{"private_key", 2, 54}}},
      {Secrets, "certificate", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----", {}},
      {Secrets,
       "pkcs7",
       "-----BEGIN PKCS7-----\nMIIB\n-----END PKCS7-----",
       {{"private_key", 0, 46}}},
      {Secrets,
       "label too long",
       "-----BEGIN AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA PRIVATE "
       "KEY-----\n",
       {}},
      {Secrets, "label with line break", "-----BEGIN RSA\nPRIVATE KEY-----\nabc", {}},
      {Secrets, "aws key id", "id=AKIAIOSFODNN7EXAMPLE;", {{"aws_key", 3, 23}}},
      {Secrets, "aws temporary id", "id ASIAIOSFODNN7EXAMPLE end", {}},
      {Secrets, "aws id glued to a letter", "AKIAIOSFODNN7EXAMPLEX", {}},
      {Secrets,
       "github classic",
       "use ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8.",
       {{"github_pat", 4, 44}}},
      {Secrets, "github classic too short", "use ghp_A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r ok", {}},
      {Secrets,
       "github fine-grained",
       "t:github_pat_"
       "11ABCDEFG011ABCDEFG011ABCDEFG011ABCDEFG011ABCDEFG011ABCDEFG011ABCDEFG011ABCDEFG0x_",
       {{"github_pat", 2, 95}}},
      {Secrets, "slack", "x xoxb-1234567890-abcdefABCDEF-", {{"slack_token", 2, 30}}},
      {Secrets, "slack unknown type", "xoxz-1234567890-abc", {}},
      {Secrets, "google", "k=AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p-_ ", {{"google_api", 2, 41}}},
      {Secrets, "openai", "OPENAI=sk-proj_abcdefghijklmnopqrstuvwx", {{"openai_key", 7, 39}}},
      {Secrets, "openai too short", "sk-abcdefghijklmnopqrs", {}},
      {Secrets,
       "anthropic only",
       "k sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123 ",
       {{"anthropic_key", 2, 45}}},
      {Secrets,
       "jwt",
       "Bearer "
       "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
       "XgL0n3I9PlFUP0THsR8U",
       {{"password", 7, 99}}},
      {Secrets,
       "jwt with short segment",
       "eyJhbGciO.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N",
       {}},
      {Secrets,
       "jwt after a word byte",
       "xeyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_"
       "XgL0n3I9PlFUP0THsR8U",
       {}},
      {Secrets,
       "aws secret near marker",
       "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       {{"aws_secret", 24, 64}, {"password", 24, 64}}},
      {Secrets,
       "aws secret near token",
       "token                                                  "
       "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY==",
       {{"aws_secret", 55, 97}}},
      {Secrets,
       "aws secret too far",
       "token                                                                                      "
       "                                  wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       {}},
      {Secrets,
       "db scheme without password",
       "dsn postgres://db.example.com:5432/app'",
       {{"db_url", 4, 38}}},
      {Secrets, "https plain", "see https://example.com/x?y=1", {}},
      {Secrets, "https with password", "see https://bob:pw@example.com/x end", {{"db_url", 4, 32}}},
      {Secrets, "empty user", "see https://:pw@example.com/x", {}},
      {Secrets, "jdbc postgresql", "jdbc:postgresql://h:5432/db\n", {{"db_url", 5, 27}}},
      {Secrets, "jdbc sqlserver", "jdbc:sqlserver://h;user=sa", {{"db_url", 0, 26}}},
      {Secrets, "scheme glued to a word", "xredis://h", {}},
      {Secrets, "password quoted", "password = \"hunter2\" x", {{"password", 12, 19}}},
      {Secrets, "password empty quotes", "password=\"\"", {}},
      {Secrets, "password comment", "password: s3cret # note", {{"password", 10, 16}}},
      {Secrets, "password unclosed quote", "Password='abc\nnext", {{"password", 10, 13}}},
      {Secrets, "password colon on next line", "TOKEN\n  : tk_1, more", {{"password", 10, 14}}},
      {Secrets, "password hash and plural", "password_hash=x passwords: y", {}},
      {Secrets, "api key", "api_key: abc123;", {{"password", 9, 15}}},
      {Secrets,
       "russian word",
       "\xd0\x9f\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c: \xd1\x82\xd0\xb5\xd1\x81\xd1\x82"
       "1",
       {{"password", 14, 23}}},
      {Secrets,
       "inside a word",
       "\xd0\xbc\xd0\xbe\xd0\xb9\xd0\xbf\xd0\xb0\xd1\x80\xd0\xbe\xd0\xbb\xd1\x8c: x",
       {}},
      {PII, "email", "mail bob.smith+tag@example.co.uk now", {{"email", 5, 32}}},
      {PII, "email one-letter tld", "a@b.c", {}},
      {PII, "email two-letter tld", "a@b.cd", {{"email", 0, 6}}},
      {PII, "phone seven digits", "+1234567", {}},
      {PII, "phone eight digits", "+12345678", {{"phone", 0, 9}}},
      {PII, "phone sixteen digits", "+1234567890123456", {{"phone", 0, 16}}},
      {PII, "phone after digit", "1+12345678", {}},
      {PII, "ru phone", "call +7 912 345-67-89.", {{"phone", 5, 21}}},
      {PII, "ru phone glued", "+7 912 345-67-89x", {}},
      {PII, "ru phone compact", "+79123456789x", {{"phone", 0, 12}}},
      {PII, "ru phone with 8", "tel 8 (912) 345 67 89", {{"phone", 4, 21}}},
      {PII, "ru phone double separator", "8  912 345 67 89", {}},
      {PII, "card groups", "card 4111 1111 1111 1111.", {{"card", 5, 24}}},
      {PII, "card double spaces", "4111  1111  1111  1111", {}},
      {PII, "card cut at 19", "n4111111111111111110222222", {{"card", 1, 20}}},
      {PII, "card luhn fails", "4111 1111 1111 1112", {}},
      {PII, "iban", "IBAN GB82WEST12345698765432.", {{"iban", 5, 27}}},
      {PII, "iban bad check", "GB83WEST12345698765432", {}},
      {PII, "iban spaced", "GB82 WEST 1234 5698 7654 32", {}},
      {PII, "inn ten", "\xd0\x98\xd0\x9d\xd0\x9d 7707083893.", {{"inn", 7, 17}}},
      {PII, "inn twelve", "(500100732259)", {{"inn", 1, 13}}},
      {PII, "inn after letter", "x7707083893", {}},
      {PII, "inn eleven", "77070838931", {}},
      {PII,
       "snils",
       "\xd0\xa1\xd0\x9d\xd0\x98\xd0\x9b\xd0\xa1 112-233-445 95",
       {{"snils", 11, 25}}},
      {PII, "snils glued", "112-233-445 95a", {}},
      {PII, "inn after multi-byte letters", "ёёёёёёёёёёёёёёёёёёёё 7707083893", {{"inn", 41, 51}}},
      {PII, "high bytes are not digits", std::string(24, '\xb7'), {}},
      {Ctx, "internal suffix", "host db.corp ok", {{"internal_host", 5, 12}}},
      {Ctx, "suffix with dot", "a.internal.internal", {{"internal_host", 0, 19}}},
      {Ctx, "suffix inside word", "x.corporate", {}},
      {Ctx, "private address", "ip 10.0.0.1", {{"internal_host", 3, 11}}},
      {Ctx, "long fourth group", "10.0.0.1234", {}},
      {Ctx, "172 range", "172.15.0.1 172.31.255.255", {{"internal_host", 11, 25}}},
      {Ctx,
       "two addresses",
       "192.168.1.10 and 10.1.2.3",
       {{"internal_host", 0, 12}, {"internal_host", 17, 25}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits(c.det, c.text), c.want) << c.name;
}

// Anchors repeated inside one value share its look-ahead; each still gets its own finding.
TEST(Detectors, RepeatedAnchorsInOneValue) {
  const std::string jwtRun = "eyJ" + std::string(20, 'A') + "-eyJ" + std::string(20, 'B') +
                             "-eyJ12.PAYLOAD1234.SIGNATURE12345678901";
  std::string awsRun = "x ";
  for (int i = 0; i < 3; ++i) awsRun += "token" + std::string(35, 'A');
  const Case cases[] = {
      {Secrets,
       "password value holding the word",
       "password=password=x",
       {{"password", 9, 19}, {"password", 18, 19}}},
      {Secrets,
       "password values on one line",
       "token: a; token: b",
       {{"password", 7, 8}, {"password", 17, 18}}},
      {Secrets,
       "jwt starts inside one segment",
       jwtRun,
       {{"password", 0, 86}, {"password", 24, 86}}},
      {Secrets,
       "db urls in a row",
       "postgres://a/postgres://b",
       {{"db_url", 0, 25}, {"db_url", 13, 25}}},
      {Secrets, "markers inside one base64 run", awsRun, {{"aws_secret", 2, 122}}},
      {Secrets,
       "triggers inside one key",
       "DB_PASSWORD_PASSWORD=x\nsecret_secret_key: y",
       {{"password", 21, 22}, {"password", 42, 43}}},
      {Secrets,
       "quoted value holding the next assignment",
       "password='password='x'",
       {{"password", 10, 19}, {"password", 20, 21}}},
      {Secrets,
       "yaml block holding another key",
       "password: |\n  token: |\n    abc\n",
       {{"password", 14, 30}, {"password", 27, 30}}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits(c.det, c.text), c.want) << c.name;
}

TEST(Detectors, RisksFollowTheFindingType) {
  const std::string text =
      "AKIAIOSFODNN7EXAMPLE password=x "
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jV "
      "a@b.cd";
  auto r = New().Scan(util::Context::background(), util::asBytes(text));
  ASSERT_TRUE(r);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : *r) got.emplace_back(f.Type, std::string(String(f.Risk)));
  const std::vector<std::pair<std::string, std::string>> want{
      {"aws_key", "high"}, {"password", "high"}, {"password", "critical"}, {"email", "medium"}};
  EXPECT_EQ(got, want);
}

TEST(SecretPrefixTail, SeesUnfinishedSecrets) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"", false},
      {"key is sk-abcdef", true},
      {"key is sk-abcde", false},
      {"key is sk-abcdef.", false},
      {"xsk-abcdef", false},
      {"AKIA123456", true},
      {"use xoxb-12-abc", true},
      {"eyJhbGciOi", true},
      {"-----BEGIN OPEN", true},
      {"-----BEGIN OPE", false},
      {"-----BEGIN RSA\n", false},
      {"a finished sentence.", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HasSecretPrefixTail(util::asBytes(c.text)), c.want) << c.text;
}

TEST(ScannerSet, MergesSortsAndDeduplicates) {
  // The e-mail inside the URL is reported for both types, ordered by start.
  const std::string text = "postgres://user:pass@db.example.com/x";
  auto r = New().Scan(util::Context::background(), util::asBytes(text));
  ASSERT_TRUE(r);
  std::vector<Hit> got;
  for (const auto& f : *r) got.emplace_back(f.Type, f.Start, f.End);
  const std::vector<Hit> want{{"db_url", 0, 37}, {"email", 16, 35}};
  EXPECT_EQ(got, want);

  auto empty = New().Scan(util::Context::background(), {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

class fixed final : public Scanner {
 public:
  explicit fixed(ScanResult r) : r_(std::move(r)) {}
  ScanResult Scan(const util::Context&, util::ByteView) const override { return r_; }

 private:
  ScanResult r_;
};

TEST(ScannerSet, SameTypeAndRangeCollapseWhateverTheRisk) {
  auto extra = std::make_shared<fixed>(
      Findings{makeFinding("custom:x", RiskLow, 3, 5), makeFinding("custom:x", RiskHigh, 3, 5),
               makeFinding("custom:a", RiskLow, 3, 5), makeFinding("custom:x", RiskLow, 0, 9)});
  auto r = NewWithExtra(extra).Scan(util::Context::background(), util::asBytes("plain text"));
  ASSERT_TRUE(r);
  std::vector<Hit> got;
  for (const auto& f : *r) got.emplace_back(f.Type, f.Start, f.End);
  const std::vector<Hit> want{{"custom:x", 0, 9}, {"custom:a", 3, 5}, {"custom:x", 3, 5}};
  EXPECT_EQ(got, want);
}

TEST(ScannerSet, AnyFailureFailsTheWholeScan) {
  auto failing = std::make_shared<fixed>(std::unexpected(util::Error("policy: rule broke")));
  auto r = NewWithExtra(failing).Scan(util::Context::background(),
                                      util::asBytes("a@b.cd AKIAIOSFODNN7EXAMPLE"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "policy: rule broke");

  const auto ctx = util::Context::background().withCancel();
  ctx.cancel();
  auto c = New().Scan(ctx, util::asBytes("a@b.cd"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(util::errCanceled()));
  EXPECT_EQ(c.error().text(), "context canceled");

  const auto expired = util::Context::background().withDeadline(std::chrono::steady_clock::now() -
                                                                std::chrono::seconds(1));
  auto e = SecretsScanner().Scan(expired, util::asBytes("x"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "context deadline exceeded");
}

TEST(Scanner, SharedHelpers) {
  EXPECT_EQ(snippet(3, 23), "<hidden: 20B>");
  EXPECT_EQ(snippet(5, 5), "<hidden: 0B>");
  EXPECT_EQ(snippet(5, 3), "<hidden: 0B>");
  using P = std::vector<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(detail::findLiteralAll("aaaaa", "aa"), (P{{0, 2}, {2, 4}}));
  EXPECT_EQ(detail::findLiteralAll("abc", ""), P{});
  EXPECT_EQ(detail::extendBase64Run("x ab+/cd== y", 4, 5),
            (std::pair<std::size_t, std::size_t>{2, 10}));
  EXPECT_EQ(String(RiskCritical), "critical");
  EXPECT_EQ(String(Risk(9)), "unknown");
  EXPECT_EQ(RiskFromString("high"), (std::pair<Risk, bool>{RiskHigh, true}));
  EXPECT_EQ(RiskFromString("High"), (std::pair<Risk, bool>{RiskUnknown, false}));
  EXPECT_EQ(RiskFromString("unknown"), (std::pair<Risk, bool>{RiskUnknown, false}));
}

// Literals matched in any letter case find what a plain search of the lower-cased text finds;
// the others still match byte for byte.
TEST(Scanner, LiteralSetFoldsCaseWhereAsked) {
  const std::vector<std::string_view> lits{"ab", "aba", "Ab", "b-a"};
  const std::vector<bool> folded{true, true, false, true};
  const detail::LiteralSet ls(lits, folded);
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::string text(rng() % 70, ' ');
    for (char& c : text) c = "abAB-"[rng() % 5];
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::vector<std::vector<std::size_t>> occ;
    ls.findAll(text, occ);
    for (std::size_t k = 0; k < lits.size(); ++k) {
      std::vector<std::size_t> want;
      for (auto [s, e] : detail::findLiteralAll(folded[k] ? lower : text, lits[k]))
        want.push_back(s);
      ASSERT_EQ(occ[k], want) << text << " / " << lits[k];
    }
  }
}

// The one-pass anchor search gives, per literal, exactly what a plain search gives, on both its
// vector path (few opening bytes) and its byte loop, for literals that overlap themselves too.
TEST(Scanner, LiteralSetAgreesWithPlainSearch) {
  const std::vector<std::vector<std::string_view>> sets{
      {"aa", "aba", "abab", "--", "-a-"},
      {"aa", "aba", "abab", "--", "-a-", "b-", "ba", ".a", "a."}};
  std::mt19937 rng(11);
  for (const auto& lits : sets) {
    const detail::LiteralSet ls(lits);
    for (int round = 0; round < 300; ++round) {
      std::string text(rng() % 70, ' ');
      for (char& c : text) c = "ab-."[rng() % 4];
      std::vector<std::vector<std::size_t>> occ;
      ls.findAll(text, occ);
      for (std::size_t k = 0; k < lits.size(); ++k) {
        std::vector<std::size_t> want;
        for (auto [s, e] : detail::findLiteralAll(text, lits[k])) want.push_back(s);
        ASSERT_EQ(occ[k], want) << text << " / " << lits[k];
      }
    }
  }
}

}  // namespace
}  // namespace velmora::scanner
