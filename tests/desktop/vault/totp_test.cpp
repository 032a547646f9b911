/*
 * Checks how one-time codes are computed from a secret, how otpauth links and bare secrets are
 * parsed, and which of the two forms an import keeps. A secret is decoded from base32 into a
 * totpSpec, and totpCodeSpec turns that spec and a time into digits; totpCodeAt goes from text to
 * code in one call, and totpCode takes the time from a clock. Results are compared with vectors
 * from a file and, where the tool is installed, with oathtool. Error texts are compared word for
 * word, so rewording one breaks these tests.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "common/vectors.hpp"
#include "desktop/vault/totp.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {
namespace {

util::ByteView in(std::string_view s) {
  return util::asBytes(s);
}

TEST(Totp, PublishedVectors) {
  for (const auto& v : velmora::testing::loadVectors("totp_rfc6238.txt")) {
    SCOPED_TRACE(v.at("algorithm") + " " + v.at("time"));
    const auto t = std::stoull(v.at("time"));
    const auto& code = v.at("code");

    auto secret = base32Decode(in(v.at("seed")));
    ASSERT_TRUE(secret);
    // The vectors are eight-digit codes with a 30-second step, so only the algorithm, seed and
    // time come from the file.
    totpSpec spec{std::move(*secret), 8, 30, v.at("algorithm")};
    auto direct = totpCodeSpec(spec, t);
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(*direct, code);

    // The same seed through a scanned link, and as a bare secret (6 digits, SHA1 only).
    const std::string link = "otpauth://totp/Vectors:rfc?secret=" + v.at("seed") +
                             "&digits=8&algorithm=" + v.at("algorithm");
    auto viaLink = totpCodeAt(in(link), t);
    ASSERT_TRUE(viaLink) << viaLink.error().text();
    EXPECT_EQ(*viaLink, code);
    if (v.at("algorithm") == "SHA1") {
      auto bare = totpCodeAt(in(v.at("seed")), t);
      ASSERT_TRUE(bare) << bare.error().text();
      // A shorter code is the same number cut to fewer low digits, so the six-digit code is the
      // eight-digit one without its first two: 07081804 gives 081804.
      EXPECT_EQ(*bare, code.substr(2));
    }
  }
}

// Runs the external tool as an independent reference. Returns nothing when the command cannot be
// started or exits with an error.
std::optional<std::string> oathtool(const std::string& algo, int digits, std::uint64_t period,
                                    std::uint64_t t, const std::string& secret) {
  // Every argument is built by the test from digits and base32 letters.
  std::string mode = algo == "SHA1" ? "sha1" : algo == "SHA256" ? "sha256" : "sha512";
  // For SHA1, 6 digits, period 30 and time 59 this gives "oathtool --totp=sha1 -b --digits=6 -s
  // 30s -N @59" and the secret; -b marks the secret as base32 and -N sets the time.
  std::string cmd = "oathtool --totp=" + mode + " -b --digits=" + std::to_string(digits) + " -s " +
                    std::to_string(period) + "s -N @" + std::to_string(t) + " " + secret +
                    " 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  char buf[64] = {};
  std::string out = fgets(buf, sizeof buf, f) ? buf : "";
  // The exit status is checked after reading, so output from a failed run is dropped too.
  if (pclose(f) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(Totp, AgreesWithOathtool) {
  if (std::system("oathtool --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "oathtool not found (Debian package oathtool); cross-check skipped";
  // The seed differs on each run. The trace below prints every input of the round, so a mismatch
  // can be repeated by hand.
  std::mt19937_64 rng(std::random_device{}());
  const char* algos[] = {"SHA1", "SHA256", "SHA512"};
  for (int i = 0; i < 60; ++i) {
    // Five bytes make exactly eight base32 letters, so the secret needs no '=' padding. The
    // longest, 65 bytes, is one more than the 64-byte HMAC block of SHA1 and SHA256, so the case
    // where the key is hashed first can come up.
    util::Bytes raw(5 * (1 + rng() % 13));  // whole base32 groups, 5 to 65 bytes
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    const std::string secret = util::Base32::standard().encode(raw);
    const std::string algo = algos[rng() % 3];
    // Digits 6 to 8 and periods 1 to 300 stay inside what a link may carry; RefusesBadLinks checks
    // the values just outside.
    const int digits = 6 + static_cast<int>(rng() % 3);
    const std::uint64_t period = i % 3 == 0 ? 30 : 1 + rng() % 300;
    // Times run up to 2^36, past the 32-bit range, so a time or counter cut to 32 bits would show
    // up as a wrong code.
    const std::uint64_t t = rng() % (std::uint64_t{1} << 36);
    SCOPED_TRACE(secret + " " + algo + " " + std::to_string(digits) + " " + std::to_string(period) +
                 " @" + std::to_string(t));

    auto want = oathtool(algo, digits, period, t, secret);
    ASSERT_TRUE(want) << "oathtool failed";
    const std::string link = "otpauth://totp/x?secret=" + secret +
                             "&digits=" + std::to_string(digits) +
                             "&period=" + std::to_string(period) + "&algorithm=" + algo;
    auto got = totpCodeAt(in(link), t);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *want);
  }
}

TEST(Totp, Base32IsForgivingButExact) {
  struct Case {
    std::string input;
    std::string wantHex;  // when no error
    std::string wantErr;
  };
  // Letter case, spaces and dashes do not matter, and everything from the first '=' on is ignored,
  // but a newline is refused. "GEZDG" is 5 x 5 = 25 bits, which gives three bytes and one bit left
  // over. In errors a bad byte is shown as the code point of the same number, escaped when it is
  // not printable.
  const Case cases[] = {
      {"GEZDGNBVGY3TQOJQ", "31323334353637383930", ""},
      {"gezd gnbv-gy3t qojq", "31323334353637383930", ""},
      {"GEZDGNBVGY3TQOJQ====garbage!", "31323334353637383930", ""},
      {"GEZDG", "313233", ""},  // left-over bits dropped
      {"", "", ""},
      {"GEZDGNBVGY3TQOJQ\n", "", "invalid base32 character: '\\n'"},
      {"GE1", "", "invalid base32 character: '1'"},
      {"GE'", "", "invalid base32 character: '\\''"},
      {"GE\"", "", "invalid base32 character: '\"'"},
      {"GE\\", "", "invalid base32 character: '\\\\'"},
      {"GE\x7f", "", "invalid base32 character: '\\x7f'"},
      {"GE\x01", "", "invalid base32 character: '\\x01'"},
      {"GE\xc3\xa9", "", "invalid base32 character: '\xc3\x83'"},  // first byte of "é" is U+00C3
      {"GE\xad", "", "invalid base32 character: '\\u00ad'"},
      {"GE\x80", "", "invalid base32 character: '\\u0080'"},
  };
  for (const auto& c : cases) {
    // The input is traced as hex because several cases hold control or non-ASCII bytes.
    SCOPED_TRACE(velmora::testing::hex(in(c.input)));
    auto got = base32Decode(in(c.input));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(velmora::testing::hex(got->view()), c.wantHex);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.wantErr);
    }
  }
}

TEST(Totp, CodeParametersAreChecked) {
  auto secret = [] { return util::SecretBytes::copyOf(in("12345678901234567890")); };
  struct Case {
    totpSpec spec;
    const char* want;
  };
  // Algorithm names must be in upper case at this level; the link parser is what turns "sha256"
  // into "SHA256". The two digit cases sit just outside the accepted range of 1 to 9.
  Case cases[] = {
      {{util::SecretBytes(), 6, 30, "SHA1"}, "totp: empty secret"},
      {{secret(), 6, 30, "MD5"}, "totp: unsupported algorithm \"MD5\""},
      {{secret(), 6, 30, "sha1"}, "totp: unsupported algorithm \"sha1\""},
      {{secret(), 6, 0, "SHA1"}, "totp: bad parameters"},
      {{secret(), 0, 30, "SHA1"}, "totp: bad parameters"},
      {{secret(), 10, 30, "SHA1"}, "totp: bad parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = totpCodeSpec(c.spec, 59);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Nine digits is the widest code; RFC 6238's SHA1 vector at 1111111109 keeps its leading zero.
  auto nine = totpCodeSpec({secret(), 9, 30, "SHA1"}, 1111111109);
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->size(), 9u);
  // The nine-digit code adds one digit in front of the eight-digit vector 07081804, so the rest
  // must equal it. The one-digit code below is its last digit, 4.
  EXPECT_EQ(nine->substr(1), "07081804");
  auto one = totpCodeSpec({secret(), 1, 30, "SHA1"}, 1111111109);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "4");
}

TEST(Totp, ParsesLinks) {
  const std::string s = "secret=GEZDGNBVGY3TQOJQ";
  // The defaults are what a link without these parameters must yield. The standard flag is
  // expected only when digits, period and algorithm all equal them, whether written out or left
  // out.
  struct Case {
    std::string link;
    std::string issuer, account;
    int digits = 6;
    std::uint64_t period = 30;
    std::string algo = "SHA1";
    bool standard = true;
  };
  // The issuer parameter wins over the label's prefix, and an empty one falls back to the prefix.
  // A '+' in the secret becomes a space, which base32 decoding skips, and "%2B7" becomes "+7",
  // which is read as 7. Trailing white space is trimmed.
  const Case cases[] = {
      {"otpauth://totp/Example:alice@example.com?" + s + "&issuer=Example", "Example",
       "alice@example.com"},
      {"otpauth://totp/Other:user1?" + s + "&issuer=Example", "Example", "user1"},
      {"otpauth://totp/user1?" + s, "", "user1"},
      {"otpauth://totp/ACME%20Co:john%40x.com?" + s + "&issuer=", "ACME Co", "john@x.com"},
      {"OTPAUTH://TOTP/x?" + s, "", "x"},
      {"otpauth://totp/x?" + s + " \r\n", "", "x"},
      {"otpauth://totp/x?secret=GEZD+GNBV&digits=8&period=60&algorithm=sha256", "", "x", 8, 60,
       "SHA256", false},
      {"otpauth://totp/x?" + s + "&digits=%2B7&period=300&algorithm=Sha512", "", "x", 7, 300,
       "SHA512", false},
      {"otpauth://totp/x?" + s + "&digits=6&period=30&algorithm=SHA1", "", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto p = parseTotpInput(in(c.link));
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->issuer, c.issuer);
    EXPECT_EQ(p->account, c.account);
    EXPECT_EQ(p->spec.digits, c.digits);
    EXPECT_EQ(p->spec.period, c.period);
    EXPECT_EQ(p->spec.algo, c.algo);
    EXPECT_EQ(p->standard, c.standard);
  }
}

TEST(Totp, RefusesBadLinks) {
  const std::string s = "secret=GEZDGNBVGY3TQOJQ";
  // A malformed pair, such as one with a bare '%' or a ';', counts as absent, hence "no secret"
  // rather than a parse error. Period 4294967326 is 2^32 + 30, which would pass as 30 if cut to 32
  // bits. Links allow 6 to 8 digits, a narrower range than totpCodeSpec's.
  const std::pair<std::string, std::string> cases[] = {
      {" otpauth://totp/x?" + s, "invalid base32 character: ':'"},  // read as a bare secret
      {"otpauth://hotp/x?" + s + "&counter=1",
       "totp: counter-based codes (HOTP) are not supported"},
      {"otpauth://HOTP/x?" + s, "totp: counter-based codes (HOTP) are not supported"},
      {"otpauth://steam/x?" + s, "totp: unsupported OTP type"},
      {"otpauth:totp?" + s, "totp: unsupported OTP type"},
      {"otpauth://totp:443/x?" + s, "totp: unsupported OTP type"},
      {"otpauth://to tp/x?" + s, "totp: not an otpauth URI"},
      {"otpauth://totp:x/y?" + s, "totp: not an otpauth URI"},
      {"otpauth://totp/a%zz?" + s, "totp: not an otpauth URI"},
      {"otpauth://totp/a\x01?" + s, "totp: not an otpauth URI"},
      {"otpauth://totp/x#%zz?" + s, "totp: not an otpauth URI"},
      {"otpauth://totp/x", "totp: the URI carries no secret"},
      {"otpauth://totp/x?secret=", "totp: the URI carries no secret"},
      {"otpauth://totp/x?secret=====", "totp: the URI carries no secret"},
      {"otpauth://totp/x?secret=GEZA%", "totp: the URI carries no secret"},
      {"otpauth://totp/x?secret=GEZA;issuer=x", "totp: the URI carries no secret"},
      {"otpauth://totp/x?secret=GE1A", "invalid base32 character: '1'"},
      {"otpauth://totp/x?" + s + "&digits=5", "totp: digits out of range"},
      {"otpauth://totp/x?" + s + "&digits=9", "totp: digits out of range"},
      {"otpauth://totp/x?" + s + "&digits=six", "totp: digits out of range"},
      {"otpauth://totp/x?" + s + "&period=0", "totp: period out of range"},
      {"otpauth://totp/x?" + s + "&period=301", "totp: period out of range"},
      {"otpauth://totp/x?" + s + "&period=-30", "totp: period out of range"},
      {"otpauth://totp/x?" + s + "&period=4294967326", "totp: period out of range"},
      {"otpauth://totp/x?" + s + "&algorithm=MD5", "totp: unsupported algorithm"},
  };
  for (const auto& [link, want] : cases) {
    SCOPED_TRACE(link);
    auto p = parseTotpInput(in(link));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), want);
  }
  // Other schemes only reach the link parser when called directly.
  auto https = parseOtpauth(in("https://totp/x?" + s));
  ASSERT_FALSE(https);
  EXPECT_EQ(https.error().text(), "totp: not an otpauth URI");
}

TEST(Totp, ImportChoosesWhatToStore) {
  struct Case {
    std::string input;
    std::string value, title;
    int digits;
    std::uint64_t period;
    std::string algo;
  };
  // With default settings the secret alone is stored, as written apart from outer spaces;
  // otherwise the whole trimmed link is kept, since a bare secret would lose its digits or
  // algorithm. The title joins issuer and account, or uses whichever one is present.
  const Case cases[] = {
      {"otpauth://totp/Other:user1?secret=GEZD%20GNBV&issuer=Example", "GEZD GNBV",
       "Example \u2014 user1", 6, 30, "SHA1"},
      {"otpauth://totp/Other:user1?secret=GEZDGNBV&issuer=Example&digits=8 \n",
       "otpauth://totp/Other:user1?secret=GEZDGNBV&issuer=Example&digits=8", "Example \u2014 user1",
       8, 30, "SHA1"},
      {"otpauth://totp/user1?secret=GEZDGNBV&algorithm=sha512",
       "otpauth://totp/user1?secret=GEZDGNBV&algorithm=sha512", "user1", 6, 30, "SHA512"},
      {"otpauth://totp/?secret=GEZDGNBV&issuer=%20Only%20", "GEZDGNBV", "Only", 6, 30, "SHA1"},
      {"  gezd gnbv  ", "gezd gnbv", "", 6, 30, "SHA1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto d = totpImport(in(c.input));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->title, c.title);
    EXPECT_EQ(d->digits, c.digits);
    EXPECT_EQ(d->period, c.period);
    EXPECT_EQ(d->algorithm, c.algo);
  }
  auto bad = totpImport(in("otpauth://hotp/x?secret=GEZA"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "totp: counter-based codes (HOTP) are not supported");
}

// The text form quotes and escapes the title and puts a fixed marker in place of the value, so
// printing the object does not reveal the secret. A bare secret is hidden in the same way as a
// link.
TEST(Totp, ImportTextFormHidesTheValue) {
  TotpImportDto d;
  d.title = "Bank \"main\"\n";
  d.value = "otpauth://totp/Bank:me?secret=GEZDGNBV&digits=8";
  d.digits = 8;
  d.period = 60;
  d.algorithm = "SHA256";
  EXPECT_EQ(d.String(),
            R"(TotpImportDto{title:"Bank \"main\"\n" digits:8 period:60 algorithm:"SHA256" )"
            R"(value:"[REDACTED]"})");
  auto imported = totpImport(in("GEZDGNBV"));
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->String(),
            R"(TotpImportDto{title:"" digits:6 period:30 algorithm:"SHA1" value:"[REDACTED]"})");
}

TEST(Totp, PeriodAndCurrentCode) {
  EXPECT_EQ(*totpPeriod(in("GEZDGNBV")), 30u);
  EXPECT_EQ(*totpPeriod(in("otpauth://totp/x?secret=GEZDGNBV&period=45")), 45u);
  // Asking for the period still checks the secret, so a bad character is reported here and not
  // only when a code is made.
  auto bad = totpPeriod(in("GEZDGNBV\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid base32 character: '\\n'");

  const util::FakeClock time(util::Time::fromUnix(1111111109));
  // These 32 letters decode to the 20 bytes "12345678901234567890", the seed used with the same
  // time above, so the code is the last six digits of 07081804.
  auto now = totpCode(in("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), time);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, "081804");
  // A lone newline fails as a bad character, while empty text decodes to no bytes and fails later
  // as an empty secret.
  auto blank = totpCode(in("\n"), time);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "invalid base32 character: '\\n'");
  auto empty = totpCode(in(""), time);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "totp: empty secret");
}

}  // namespace
}  // namespace velmora::desktop
