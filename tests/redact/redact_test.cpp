#include "redact/redact.hpp"
#include "redact/approve_all.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "util/strfmt.hpp"

namespace velmora::redact {
namespace {

using scanner::Finding;
using scanner::makeFinding;
using scanner::RiskMedium;

DecideFunc byType(std::map<std::string, std::string> actions) {
  return [actions](const Finding& f, ByteView) {
    auto it = actions.find(f.Type);
    return it == actions.end() ? std::string("tokenize") : it->second;
  };
}

Finding at(std::string_view type, std::int64_t s, std::int64_t e) {
  return makeFinding(type, RiskMedium, static_cast<std::size_t>(s), static_cast<std::size_t>(e));
}

TEST(Redact, NoFindingsLeavesTheTextAlone) {
  MemoryTokenStore store;
  auto r = Redact(util::asBytes("plain text"), {}, byType({}), store);
  ASSERT_TRUE(r);
  EXPECT_EQ(str(r->Output), "plain text");
  EXPECT_TRUE(r->Actions.empty());
  EXPECT_EQ(store.size(), 0u);
}

TEST(Redact, MasksAndSkipsOverlaps) {
  MemoryTokenStore store;
  //                   0123456789012345678901234
  const std::string t = "a secret-value and more!";
  const scanner::Findings fs{
      at("password", 2, 8),   // shorter at the same start: no action
      at("password", 2, 14),  // replaced
      at("email", 10, 22),    // starts inside the replaced value: skipped although it ends later
      at("phone", 19, 23),    // after it: masked
      at("card", 20, 40),     // beyond the input: ignored, never decided
  };
  int decided = 0;
  auto r = Redact(
      util::asBytes(t), fs,
      [&](const Finding& f, ByteView) -> std::string {
        ++decided;
        return f.Type == "phone" ? "mask" : "redact";
      },
      store);
  ASSERT_TRUE(r);
  EXPECT_EQ(str(r->Output), "a [REDACTED] and [REDACTED]!");
  const std::vector<Action> want{{"redact", "", "password"}, {"mask", "", "phone"}};
  EXPECT_EQ(r->Actions, want);
  EXPECT_EQ(decided, 4);
  EXPECT_EQ(store.size(), 0u);
}

TEST(Redact, BlockRefusesEvenWhenOverlapped) {
  MemoryTokenStore store;
  const scanner::Findings fs{at("email", 0, 10), at("aws_key", 2, 5)};
  auto r = Redact(util::asBytes("0123456789"), fs, byType({{"aws_key", "block"}}), store);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrBlocked()));
  EXPECT_EQ(r.error().text(), "redact: a blocking secret was found");
  EXPECT_EQ(store.size(), 0u);
}

TEST(Redact, TokensAreReusedForTheSameValue) {
  MemoryTokenStore store;
  const std::string t = "x@y.io and x@y.io";
  const scanner::Findings fs{at("email", 0, 6), at("email", 11, 17)};
  auto r = Redact(util::asBytes(t), fs, byType({}), store);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Actions.size(), 2u);
  const std::string h = r->Actions[0].ShortHash;
  EXPECT_EQ(h.size(), 8u);
  EXPECT_EQ(r->Actions[1].ShortHash, h);
  const std::string tok = "{{VELMORA:EMAIL:" + h + "}}";
  EXPECT_EQ(str(r->Output), tok + " and " + tok);
  EXPECT_EQ(store.size(), 1u);

  auto m = store.LookupShortHash(h);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, core::TokenTypeEmail);
  EXPECT_EQ(std::string(util::asChars(m->Plaintext)), "x@y.io");
  EXPECT_EQ(h, util::hexOf(detail::sha256(m->ID)).substr(0, 8));

  // A later request through the same store keeps the token and stores nothing new.
  auto again = Redact(util::asBytes("to x@y.io"), {at("email", 3, 9)}, byType({}), store);
  ASSERT_TRUE(again);
  EXPECT_EQ(str(again->Output), "to " + tok);
  EXPECT_EQ(store.size(), 1u);
}

TEST(Redact, CustomRuleTypes) {
  MemoryTokenStore store;
  auto r = Redact(util::asBytes("ACC-1234"), {at("custom:acc", 0, 8)}, byType({}), store);
  ASSERT_TRUE(r);
  EXPECT_TRUE(str(r->Output).starts_with("{{VELMORA:CUSTOM:"));
  auto m = store.LookupShortHash(r->Actions[0].ShortHash);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, core::TokenTypeCustom);

  auto bad = Redact(util::asBytes("ACC-9999"), {at("custom:", 0, 8)}, byType({}), store);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(redact: unknown finding type "custom:")");

  auto unknown = Redact(util::asBytes("x"), {at("email", 0, 1)}, byType({{"email", ""}}), store);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), R"(redact: unknown policy action "" for finding type "email")");
  EXPECT_EQ(store.size(), 1u);
}

// A store whose answers to LookupShortHash are scripted; it records what it is given.
class scriptedStore final : public TokenStore {
 public:
  std::function<std::expected<TokenMapping, util::Error>(std::string_view)> lookup;
  std::optional<util::Error> addErrAfter;  // fail the second AddMapping
  std::vector<std::string> added;

  std::expected<void, util::Error> AddMapping(const TokenMapping& m) override {
    if (addErrAfter && !added.empty()) return std::unexpected(*addErrAfter);
    added.push_back(m.SHORTHash);
    return {};
  }
  std::expected<TokenMapping, util::Error> LookupShortHash(std::string_view h) override {
    return lookup(h);
  }
};

std::expected<TokenMapping, util::Error> unknownItem(std::string_view) {
  return std::unexpected(util::Error(core::ErrUnknownItem));
}

TEST(Redact, PicksALongerHashWhenTheShortOneIsTaken) {
  scriptedStore store;
  store.lookup = [](std::string_view h) -> std::expected<TokenMapping, util::Error> {
    if (h.size() == 8) return TokenMapping{{1}, core::TokenTypeEmail, std::string(h), {}};
    return unknownItem(h);
  };
  auto r = Redact(util::asBytes("a@b.cd"), {at("email", 0, 6)}, byType({}), store);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Actions[0].ShortHash.size(), 9u);
  EXPECT_EQ(store.added, std::vector<std::string>{r->Actions[0].ShortHash});
}

TEST(Redact, StoreFailures) {
  {
    scriptedStore store;
    store.lookup = [](std::string_view h) -> std::expected<TokenMapping, util::Error> {
      return TokenMapping{{1}, core::TokenTypeEmail, std::string(h), {}};
    };
    auto r = Redact(util::asBytes("a@b.cd"), {at("email", 0, 6)}, byType({}), store);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrNoFreeHash()));
    EXPECT_EQ(r.error().text(), "redact: every short hash of the new token id is taken");
    EXPECT_TRUE(store.added.empty());
  }
  {
    scriptedStore store;
    store.lookup = [](std::string_view) -> std::expected<TokenMapping, util::Error> {
      return std::unexpected(util::Error(core::ErrLocked));
    };
    auto r = Redact(util::asBytes("a@b.cd"), {at("email", 0, 6)}, byType({}), store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "vault is locked");
    EXPECT_TRUE(store.added.empty());
  }
  {
    scriptedStore store;
    store.lookup = unknownItem;
    store.addErrAfter = util::Error("gateway: session full");
    auto r = Redact(util::asBytes("a@b.cd e@f.gh"), {at("email", 0, 6), at("email", 7, 13)},
                    byType({}), store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "gateway: session full");
    EXPECT_EQ(store.added.size(), 1u);  // the mapping handed over before the failure stays
  }
}

}  // namespace
}  // namespace velmora::redact

namespace velmora::redact {
namespace {

// A store that claims an earlier token for every value, of the type it is told.
class indexedStore final : public TokenStore, public PlaintextIndex {
 public:
  PlainName answer;
  std::vector<std::string> added;
  std::expected<void, util::Error> AddMapping(const TokenMapping& m) override {
    added.push_back(m.SHORTHash);
    return {};
  }
  std::expected<TokenMapping, util::Error> LookupShortHash(std::string_view) override {
    return std::unexpected(util::Error(core::ErrUnknownItem));
  }
  std::optional<PlainName> LookupPlaintext(const Digest&) override { return answer; }
};

TEST(Redact, ReusesOnlyUsableEarlierTokens) {
  const struct {
    PlainName earlier;
    bool reused;
  } cases[] = {
      {{"0123abcd", core::TokenTypeAWSKey}, true},
      {{"0123abcd", core::TokenTypeUnknown}, false},
      {{"0123abcd", static_cast<core::TokenType>(77)}, false},
      {{"", core::TokenTypeEmail}, false},
  };
  for (const auto& c : cases) {
    indexedStore store;
    store.answer = c.earlier;
    auto r = Redact(util::asBytes("v=a@b.cd"), {at("email", 2, 8)}, byType({}), store);
    ASSERT_TRUE(r);
    if (c.reused) {
      // The earlier token keeps its own type name, whatever the finding is now.
      EXPECT_EQ(str(r->Output), "v={{VELMORA:AWS_KEY:0123abcd}}");
      EXPECT_TRUE(store.added.empty());
    } else {
      EXPECT_NE(r->Actions[0].ShortHash, "0123abcd");
      EXPECT_EQ(store.added, std::vector<std::string>{r->Actions[0].ShortHash});
    }
  }
}

TEST(Redact, NewMappingsReachTheStoreInMintingOrder) {
  scriptedStore store;
  store.lookup = unknownItem;
  const std::string t = "k AKIAIOSFODNN7EXAMPLE m a@b.cd p 10.0.0.1";
  const scanner::Findings fs{at("internal_host", 34, 42), at("aws_key", 2, 22),
                             at("email", 25, 31)};
  auto r = Redact(util::asBytes(t), fs, byType({}), store);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Actions.size(), 3u);
  EXPECT_EQ(r->Actions[0].Type, "aws_key");
  EXPECT_EQ(r->Actions[2].Type, "internal_host");
  std::vector<std::string> want;
  for (const auto& a : r->Actions) want.push_back(a.ShortHash);
  EXPECT_EQ(store.added, want);
  EXPECT_EQ(str(r->Output), "k {{VELMORA:AWS_KEY:" + want[0] + "}} m {{VELMORA:EMAIL:" + want[1] +
                                "}} p {{VELMORA:INTERNAL_HOST:" + want[2] + "}}");
}

}  // namespace
}  // namespace velmora::redact
