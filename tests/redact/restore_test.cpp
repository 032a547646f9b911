#include <gtest/gtest.h>

#include <random>
#include <string>

#include "redact/approve_all.hpp"
#include "redact/redact.hpp"

namespace velmora::redact {
namespace {

// A store holding "EMAIL:abcdef12" -> "bob@example.com" and "AWS_KEY:0123456789" -> "AKIA...".
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.AddMapping({{1},
                                  core::TokenTypeEmail,
                                  "abcdef12",
                                  util::SecretBytes(util::toBytes("bob@example.com"))}));
    ASSERT_TRUE(store.AddMapping({{2},
                                  core::TokenTypeAWSKey,
                                  "0123456789",
                                  util::SecretBytes(util::toBytes("AKIAIOSFODNN7EXAMPLE"))}));
  }
  std::string restore(std::string_view text) {
    auto r = Restore(util::Context::background(), util::asBytes(text), store, approver);
    EXPECT_TRUE(r) << r.error().text();
    return r ? str(*r) : "<error>";
  }
  // Feeds the pieces one by one; checks that nothing of a token is released early.
  std::string stream(const std::vector<std::string>& pieces) {
    StreamRestorer sr(store, approver);
    std::string out;
    for (const auto& p : pieces) {
      auto w = sr.Write(util::Context::background(), util::asBytes(p));
      EXPECT_TRUE(w) << w.error().text();
      if (w) out += str(*w);
    }
    auto f = sr.Flush();
    EXPECT_TRUE(f) << f.error().text();
    if (f) out += str(*f);
    return out;
  }

  MemoryTokenStore store;
  approveAll approver;
};

TEST_F(RestoreTest, WholeTexts) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"no tokens here", "no tokens here"},
      {"mail {{VELMORA:EMAIL:abcdef12}}.", "mail bob@example.com."},
      {"{{VELMORA:AWS_KEY:0123456789}}{{VELMORA:EMAIL:abcdef12}}",
       "AKIAIOSFODNN7EXAMPLEbob@example.com"},
      {"{{{VELMORA:EMAIL:abcdef12}}", "{{{VELMORA:EMAIL:abcdef12}}"},
      {"{{VELMORA:EMAIL:abcdef12}}}", "{{VELMORA:EMAIL:abcdef12}}}"},
      {"{{VELMORA:email:abcdef12}}", "{{VELMORA:email:abcdef12}}"},
      {"{{VELMORA:PHONE:abcdef12}}", "{{VELMORA:PHONE:abcdef12}}"},
      {"{{VELMORA:EMAIL:abcdef13}}", "{{VELMORA:EMAIL:abcdef13}}"},
      {"{{VELMORA:EMAIL:abcdef1}}", "{{VELMORA:EMAIL:abcdef1}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(restore(c.in), c.want) << c.in;
}

TEST_F(RestoreTest, ApproverDecides) {
  const std::string pad(70, '.');
  const std::string tok = "{{VELMORA:EMAIL:abcdef12}}";
  approver.answer = false;
  EXPECT_EQ(restore("ab" + tok + pad), "ab" + tok + pad);
  ASSERT_EQ(approver.snippets.size(), 1u);
  EXPECT_EQ(approver.snippets[0], "ab" + tok + pad.substr(0, 64));

  approver.err = util::Error("gateway: confirmation timed out");
  auto r = Restore(util::Context::background(), util::asBytes(tok), store, approver);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "gateway: confirmation timed out");
}

class failingStore final : public TokenStore {
 public:
  std::expected<void, util::Error> AddMapping(const TokenMapping&) override { return {}; }
  std::expected<TokenMapping, util::Error> LookupShortHash(std::string_view) override {
    return std::unexpected(util::Error(core::ErrLocked));
  }
};

TEST_F(RestoreTest, StoreFailureFailsWholeAndStreamed) {
  failingStore bad;
  auto r = Restore(util::Context::background(), util::asBytes("x {{VELMORA:EMAIL:abcdef12}}"), bad,
                   approver);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "vault is locked");

  StreamRestorer sr(bad, approver);
  auto w = sr.Write(util::Context::background(), util::asBytes("x {{VELMORA:EMAIL:abcdef12}} y"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "vault is locked");
  // Nothing was released, so the held text comes out at the end unchanged.
  auto f = sr.Flush();
  ASSERT_TRUE(f);
  EXPECT_EQ(str(*f), "x {{VELMORA:EMAIL:abcdef12}} y");
}

TEST_F(RestoreTest, StreamsHoldOnlyWhatMayBecomeAToken) {
  StreamRestorer sr(store, approver);
  auto w = [&](std::string_view p) {
    auto r = sr.Write(util::Context::background(), util::asBytes(p));
    EXPECT_TRUE(r);
    return r ? str(*r) : "<error>";
  };
  EXPECT_EQ(w("hi {{VELMO"), "hi ");
  EXPECT_EQ(w("RA:EMAIL:"), "");
  EXPECT_EQ(w("abcdef12}} ok {"), "bob@example.com ok ");
  EXPECT_EQ(w("{VELMORA:AWS_KEY:0123456789}}"), "AKIAIOSFODNN7EXAMPLE");  // complete: not held
  EXPECT_EQ(w(" {"), " ");
  auto f = sr.Flush();
  ASSERT_TRUE(f);
  EXPECT_EQ(str(*f), "{");
}

TEST_F(RestoreTest, UnclosedTokenAtTheEnd) {
  StreamRestorer sr(store, approver);
  auto w = sr.Write(util::Context::background(), util::asBytes("text {{VELMORA:EMAIL:abcdef12"));
  ASSERT_TRUE(w);
  EXPECT_EQ(str(*w), "text ");
  auto f = sr.Flush();
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(ErrUnclosedToken()));
  EXPECT_EQ(f.error().text(), "redact: unclosed token at the end of the stream (24 bytes held)");
  auto again = sr.Flush();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(TokenPrefix, Classify) {
  using namespace detail;
  const std::string t32(32, 'A'), t33(33, 'A'), h64(64, 'a'), h65(65, 'a');
  const struct {
    std::string s;
    prefixKind want;
  } cases[] = {
      {"{{", prefixPartial},
      {"{{VELM", prefixPartial},
      {"{{VELX", prefixNone},
      {"{{VELMORA:", prefixPartial},
      {"{{VELMORA;", prefixNone},
      {"{{VELMORA:" + t32, prefixPartial},
      {"{{VELMORA:" + t33, prefixNone},
      {"{{VELMORA::", prefixNone},
      {"{{VELMORA:A-", prefixNone},
      {"{{VELMORA:A:", prefixPartial},
      {"{{VELMORA:A:" + h64, prefixPartial},
      {"{{VELMORA:A:" + h65, prefixNone},
      {"{{VELMORA:A:abcdef1}", prefixNone},
      {"{{VELMORA:A:abcdef12}", prefixPartial},
      {"{{VELMORA:A:abcdef12}}", prefixComplete},
      {"{{VELMORA:A:abcdef12}}x", prefixNone},
      {"{{VELMORA:A:abcdef1G", prefixNone},
      {"x{{", prefixNone},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyPrefix(c.s), c.want) << c.s;

  EXPECT_EQ(holdFrom(""), 0u);
  EXPECT_EQ(holdFrom("abc"), 3u);
  EXPECT_EQ(holdFrom("abc{"), 3u);
  EXPECT_EQ(holdFrom("abc{{"), 3u);
  EXPECT_EQ(holdFrom("abc{{{VELMORA:A"), 3u);
  EXPECT_EQ(holdFrom("{{VELMORA:A:abcdef12}} {{VEL"), 23u);
  // A partial token that starts more than 129 bytes before the end is not a token.
  EXPECT_EQ(holdFrom("{{VELMORA:A:" + std::string(130, 'a')), 142u);
}

// Redact a text full of findings, then restore it whole and streamed at every split.
TEST(RoundTrip, RedactThenRestoreAtEveryBoundary) {
  const std::string text =
      "Contact bob@example.com or +7 912 345-67-89 today.\n"
      "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE\n"
      "db: postgres://admin:s3cr3t@db.corp:5432/app\n"
      "password = \"hunter2\" and again bob@example.com, card 4111 1111 1111 1111,\n"
      "IBAN GB82WEST12345698765432 on 10.1.2.3 — всё.";
  auto found = scanner::New().Scan(util::Context::background(), util::asBytes(text));
  ASSERT_TRUE(found);
  ASSERT_GE(found->size(), 9u);
  MemoryTokenStore store;
  auto red = Redact(
      util::asBytes(text), *found,
      [](const scanner::Finding&, ByteView) { return std::string("tokenize"); }, store);
  ASSERT_TRUE(red) << red.error().text();
  const std::string redacted = str(red->Output);
  ASSERT_EQ(redacted.find("bob@"), std::string::npos);
  ASSERT_EQ(redacted.find("AKIA"), std::string::npos);

  approveAll approver;
  auto whole = Restore(util::Context::background(), red->Output, store, approver);
  ASSERT_TRUE(whole);
  EXPECT_EQ(str(*whole), text);

  // Every prefix of released output must be a prefix of the original: a released token part
  // would break that at once.
  auto streamed = [&](const std::vector<std::size_t>& cuts) {
    StreamRestorer sr(store, approver);
    std::string out;
    std::size_t from = 0;
    for (std::size_t c : cuts) {
      auto w =
          sr.Write(util::Context::background(), util::asBytes(redacted.substr(from, c - from)));
      if (!w) return std::string("<error ") + w.error().text() + ">";
      out += str(*w);
      if (!text.starts_with(out)) return "<leaked at " + std::to_string(c) + ">";
      from = c;
    }
    auto f = sr.Flush();
    if (!f) return std::string("<flush ") + f.error().text() + ">";
    return out + str(*f);
  };
  for (std::size_t k = 0; k <= redacted.size(); ++k)
    ASSERT_EQ(streamed({k, redacted.size()}), text) << "split at " << k;

  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t c = 0; c < redacted.size();) {
      c = std::min(redacted.size(), c + 1 + rng() % 12);
      cuts.push_back(c);
    }
    ASSERT_EQ(streamed(cuts), text) << "round " << round;
  }
}

// Braces next to tokens: the stream gives what the whole text gives, wherever it is cut.
TEST_F(RestoreTest, StreamMatchesWholeTextAroundBraces) {
  const std::string texts[] = {
      "a{{{VELMORA:EMAIL:abcdef12}} b", "{{{{VELMORA:EMAIL:abcdef12}}",
      "x{ {{VELMORA:EMAIL:abcdef12}}{", "{{VELMORA:EMAIL:abcdef12 {{VELMORA:AWS_KEY:0123456789}}",
      "{{{VELMORA:EMAIL:abcdef12",
  };
  for (const auto& t : texts) {
    const std::string want = restore(t);
    for (std::size_t k = 0; k <= t.size(); ++k)
      EXPECT_EQ(stream({t.substr(0, k), t.substr(k)}), want) << t << " split at " << k;
  }
}

}  // namespace
}  // namespace velmora::redact
