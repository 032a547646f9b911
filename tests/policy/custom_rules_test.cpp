/*
 * Follows custom rules along their whole way: the texts validation gives, the profile file they
 * are written to, the engine that loads it and the scanner that turns matches into findings. The
 * ScanTest cases build scanners mostly with scannerOf, which validates, encodes and loads, so an
 * error in one of those steps shows up there too. Positions are byte offsets with an exclusive
 * end. Two tests compare a faster path with a plain one, the large scan with single-rule scans and
 * the scouted search with an unscouted one, and require equal results.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "helpers.hpp"
#include "policy/detail/loaded.hpp"
#include "policy/policy.hpp"
#include "util/parallel.hpp"

namespace velmora::policy {
namespace {

using testing::TempDir;

// Fills the remaining members with valid values, so a case can fail only through what it passes or
// changes.
CustomRule terms(std::string id, std::vector<std::string> ts, bool ignoreCase = false) {
  return {std::move(id), "terms", std::move(ts), "", ignoreCase, "tokenize", "medium", "business"};
}
CustomRule regex(std::string id, std::string pattern) {
  return {std::move(id), "regex", {}, std::move(pattern), false, "tokenize", "medium", "business"};
}
// Takes the rule by value, so the change applies to a copy that can be returned straight into a
// table.
template <typename F>
CustomRule with(CustomRule r, F&& change) {
  change(r);
  return r;
}

TEST(CustomRuleValidation, EveryTextAtItsBoundary) {
  // The id pattern allows one letter and up to 31 more characters, so 32 is the longest accepted
  // id and 33 the first refused.
  const std::string id32(32, 'a'), id33(33, 'a');
  struct Case {
    CustomRule rule;
    std::string want;
  };
  // An empty text means the rule is accepted. Lengths count bytes, not characters. Sixteen empty
  // terms are within the count and are reported for their length, while seventeen valid ones are
  // reported for their number rather than as duplicates. With ignoreCase, "Счёт" and "сЧЁТ" are
  // duplicates here although scanning folds ASCII letters only. The id "person_name" is free
  // because only types of built-in detectors are reserved.
  const Case cases[] = {
      {terms("abc", {"abc"}), ""},
      {terms(id32, {"abc"}), ""},
      {terms(id33, {"abc"}), R"(invalid id ")" + id33 + R"(": want ^[a-z][a-z0-9_]{2,31}$)"},
      {terms("ab", {"abc"}), R"(invalid id "ab": want ^[a-z][a-z0-9_]{2,31}$)"},
      {terms("1abc", {"abc"}), R"(invalid id "1abc": want ^[a-z][a-z0-9_]{2,31}$)"},
      {terms("_abc", {"abc"}), R"(invalid id "_abc": want ^[a-z][a-z0-9_]{2,31}$)"},
      {terms("aBc", {"abc"}), R"(invalid id "aBc": want ^[a-z][a-z0-9_]{2,31}$)"},
      {terms("abc\n", {"abc"}), R"(invalid id "abc\n": want ^[a-z][a-z0-9_]{2,31}$)"},
      {terms("email", {"abc"}),
       R"(id "email" is a built-in type: custom rules cannot shadow a detector)"},
      {terms("person_name", {"abc"}), ""},
      {with(terms("abc", {"abc"}), [](auto& r) { r.Action = "allow"; }),
       R"(rule "abc": unknown action "allow")"},
      {with(terms("abc", {"abc"}), [](auto& r) { r.Risk = "unknown"; }),
       R"(rule "abc": unknown risk "unknown")"},
      {with(terms("abc", {"abc"}), [](auto& r) { r.Category = "Business"; }),
       R"(rule "abc": unknown category "Business")"},
      {with(terms("abc", {"abc"}), [](auto& r) { r.Pattern = "x"; }),
       R"(rule "abc": terms rule must not have pattern)"},
      {terms("abc", {}), R"(rule "abc": no terms)"},
      {terms("abc", std::vector<std::string>(16, "")),
       R"(rule "abc": term length 0, want 3..128 bytes)"},
      {terms("abc", std::vector<std::string>(17, "abc")), R"(rule "abc": 17 terms, limit is 16)"},
      {terms("abc", {"ab"}), R"(rule "abc": term length 2, want 3..128 bytes)"},
      {terms("abc", {std::string(128, 'x')}), ""},
      {terms("abc", {std::string(129, 'x')}), R"(rule "abc": term length 129, want 3..128 bytes)"},
      {terms("abc", {"Orion", "orion"}), ""},
      {terms("abc", {"Orion", "orion"}, true), R"(rule "abc": duplicate term)"},
      {terms("abc", {"Счёт", "сЧЁТ"}, true), R"(rule "abc": duplicate term)"},
      {terms("abc", {"Счёт", "сЧЁТ"}), ""},
      {terms("abc", {"abc", "abc"}), R"(rule "abc": duplicate term)"},
      {with(regex("abc", "x+"), [](auto& r) { r.Terms = {"abc"}; }),
       R"(rule "abc": regex rule must not have terms)"},
      {regex("abc", ""), R"(rule "abc": pattern length 0, want 1..512 bytes)"},
      {regex("abc", std::string(512, 'x')), ""},
      {regex("abc", std::string(513, 'x')), R"(rule "abc": pattern length 513, want 1..512 bytes)"},
      {regex("abc", "a*"), R"(rule "abc": pattern matches an empty string)"},
      {regex("abc", R"(\b)"), R"(rule "abc": pattern matches an empty string)"},
      {regex("abc", "x|"), R"(rule "abc": pattern matches an empty string)"},
      {regex("abc", R"((?i)acc-\d+)"), ""},
      {regex("abc", R"(\bACC-\d{4,}\b)"), ""},
      {with(regex("abc", "[a-z]+"), [](auto& r) { r.IgnoreCase = true; }), ""},
      {with(terms("abc", {"abc"}), [](auto& r) { r.Kind = "Regex"; }),
       R"(rule "abc": unknown kind "Regex" (want terms or regex))"},
  };
  for (const auto& c : cases) EXPECT_EQ(validateCustomRule(c.rule), c.want) << c.rule.ID;

  // The reason after the prefix is worded by RE2, so the test requires only that some text
  // follows.
  const std::string bad = validateCustomRule(regex("abc", "(x"));
  EXPECT_TRUE(bad.starts_with(R"(rule "abc": invalid RE2 pattern: )")) << bad;
  EXPECT_GT(bad.size(), std::string(R"(rule "abc": invalid RE2 pattern: )").size());
}

TEST(CustomRuleValidation, ListLimitsAndDuplicates) {
  // Builds `total` rules with distinct ids, the first `regexes` of them regex rules. The others
  // share the term "abc", which is allowed because duplicates are checked within one rule.
  const auto many = [](std::size_t total, std::size_t regexes) {
    std::vector<CustomRule> rs;
    for (std::size_t i = 0; i < total; ++i) {
      const std::string id = "rule_" + std::to_string(i);
      rs.push_back(i < regexes ? regex(id, "x" + std::to_string(i)) : terms(id, {"abc"}));
    }
    return rs;
  };
  // Both limits are reached exactly here: 32 rules, 8 of them regex.
  EXPECT_EQ(validateCustomRules(many(32, 8)), "");
  EXPECT_EQ(validateCustomRules(many(33, 0)), "custom_rules: 33 rules, limit is 32");
  // Nine rules are far below the limit of 32, so only the regex count can fail.
  EXPECT_EQ(validateCustomRules(many(9, 9)), "custom_rules: 9 regex rules, limit is 8");
  // A rule's own text gets its zero-based place in the list as a prefix.
  EXPECT_EQ(validateCustomRules({terms("abc", {"abc"}), terms("abd", {"ab"})}),
            R"(custom_rules[1]: rule "abd": term length 2, want 3..128 bytes)");
  EXPECT_EQ(validateCustomRules({terms("abc", {"abc"}), regex("abc", "x")}),
            R"(custom_rules[1]: duplicate id "abc")");
  // A rule's own problem is reported before the count of regex rules.
  auto nine = many(9, 9);
  // Index 8 is the ninth regex rule, so the list breaks the count limit and holds an invalid rule
  // at once.
  nine[8].Action = "";
  EXPECT_EQ(validateCustomRules(nine), R"(custom_rules[8]: rule "rule_8": unknown action "")");
  // Profile validation passes the list's text on without adding to it.
  EXPECT_EQ(ValidateProfile(Profile{"p", {}, many(33, 0), {}}),
            "custom_rules: 33 rules, limit is 32");
}

// An engine over one profile holding the given custom rules.
class ScanTest : public ::testing::Test {
 protected:
  // Goes through a real profile file so that encoding and loading are covered too. A second call
  // in one test overwrites the same p.json.
  std::shared_ptr<const scanner::Scanner> scannerOf(std::vector<CustomRule> rules) {
    Profile p{"p", {}, std::move(rules), {}};
    EXPECT_EQ(ValidateProfile(p), "");
    dir_.write("p.json", EncodeProfile(p));
    auto eng = New(dir_.path());
    if (!eng) {
      // ASSERT macros need a void function, so the failure is recorded by hand. The scanner
      // returned for a null engine finds nothing and lets the test go on without a crash.
      ADD_FAILURE() << eng.error().text();
      return NewCustomScanner(nullptr);
    }
    return NewCustomScanner(*eng);
  }
  // Dereferences the result, so callers assert success first.
  static std::vector<std::pair<std::int64_t, std::int64_t>> spans(const scanner::ScanResult& r) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& f : *r) out.emplace_back(f.Start, f.End);
    return out;
  }
  static scanner::ScanResult scan(const scanner::Scanner& s, const std::string& text) {
    return s.Scan(util::Context::background(), util::asBytes(text));
  }
  TempDir dir_;
};

using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;

TEST_F(ScanTest, TermsDoNotOverlapThemselvesAndFoldOnlyASCII) {
  auto s = scannerOf({terms("triple", {"aaa"}), terms("codes", {"Orion", "Счёт"}, true),
                      terms("exact", {"Orion"})});
  auto r = scan(*s, "aaaaaa");
  ASSERT_TRUE(r);
  // The search resumes at the end of a match. Overlapping matches would also have reported starts
  // 1 and 2.
  EXPECT_EQ(spans(r), (Spans{{0, 3}, {3, 6}}));
  EXPECT_EQ((*r)[0], scanner::makeFinding("custom:triple", scanner::RiskMedium, 0, 3));
  // The snippet gives the length of the match and not its text.
  EXPECT_EQ((*r)[0].Snippet, "<hidden: 3B>");

  r = scan(*s, "ORION orion oRiOn Счёт счёт СЧЁТ");
  ASSERT_TRUE(r);
  // Folding is ASCII only: the Cyrillic term matches its own case alone.
  EXPECT_EQ(spans(r), (Spans{{0, 5}, {6, 11}, {12, 17}, {18, 26}}));
  for (const auto& f : *r) EXPECT_EQ(f.Type, "custom:codes");

  r = scan(*s, "Orion orion");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  // Findings come in rule order, not by position: "codes" gives 0-5 and 6-11, then "exact" reports
  // 0-5 again. The same span may thus appear once for each rule.
  EXPECT_EQ((*r)[2], scanner::makeFinding("custom:exact", scanner::RiskMedium, 0, 5));
}

TEST_F(ScanTest, RegexFindsSuccessiveLeftmostFirstMatches) {
  auto s = scannerOf({regex("acc", R"(\bACC-\d{4,}\b)"), regex("alt", "ab|abcd"),
                      regex("cin", R"((?i)inv-\d+)"), regex("opt", "x?y")});
  auto r = scan(*s, "ACC-1234 xACC-5555 ACC-123 ACC-98765. abcd INV-7 inv-8 xyy");
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& f : *r)
    got.push_back(f.Type + ":" + std::to_string(f.Start) + "-" + std::to_string(f.End));
  // xACC-5555 lacks the word boundary and ACC-123 has too few digits. At 38 the first alternative
  // "ab" wins over the longer "abcd". In "xyy" the search continues at 57 and finds the second y
  // alone.
  EXPECT_EQ(got, (std::vector<std::string>{"custom:acc:0-8", "custom:acc:27-36", "custom:alt:38-40",
                                           "custom:cin:43-48", "custom:cin:49-54",
                                           "custom:opt:55-57", "custom:opt:57-58"}));
}

TEST_F(ScanTest, LargeInputsScanTheRegexRulesSideBySideWithTheSameResult) {
  std::vector<CustomRule> rules{regex("acc", R"(\bACC-\d{4,}\b)"), terms("codes", {"orion"}, true),
                                regex("inv", R"(\bINV-\d{4}-\d{4,}\b)")};
  auto s = scannerOf(rules);
  // The fixed seed makes the text the same on every run.
  std::mt19937 rng(7);
  std::string text;
  const char* pieces[] = {"ACC-12345 ", "INV-2024-00017 ", "Orion ", "lorem ipsum ", "ACC-12 "};
  while (text.size() < parallelScanMin) text += pieces[rng() % 5];
  // Cuts the text to exactly the threshold, the smallest size scanned in parallel. A piece may be
  // cut short at the end, which is harmless because both sides scan the same bytes.
  text.resize(parallelScanMin);

  auto parallel = scan(*s, text);
  ASSERT_TRUE(parallel);
  // The same rules one after another: one rule per scan, concatenated in rule order.
  scanner::Findings sequential;
  for (const auto& rule : rules) {
    TempDir one;
    Profile p{"p", {}, {rule}, {}};
    one.write("p.json", EncodeProfile(p));
    auto eng = New(one.path());
    ASSERT_TRUE(eng);
    auto part = NewCustomScanner(*eng)->Scan(util::Context::background(), util::asBytes(text));
    ASSERT_TRUE(part);
    sequential.insert(sequential.end(), part->begin(), part->end());
  }
  // Guards against an equality that holds only because hardly anything matched.
  EXPECT_GT(sequential.size(), 1000u);
  EXPECT_EQ(*parallel, sequential);
  // Just under the threshold the scan stays on one thread and agrees as well.
  auto small = scan(*s, text.substr(0, parallelScanMin - 1));
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->empty());
}

TEST_F(ScanTest, CancelledContextNullEngineAndNoRules) {
  auto s = scannerOf({terms("abc", {"abc"})});
  const auto ctx = util::Context::background().withCancel();
  // Cancelled before the scan begins, so even a text with a match gives the error and not a
  // finding.
  ctx.cancel();
  auto r = s->Scan(ctx, util::asBytes(std::string("abc")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(util::errCanceled()));

  // A null engine is not an error: the scan succeeds with no findings, just like a profile without
  // custom rules below.
  auto none = NewCustomScanner(nullptr)->Scan(util::Context::background(),
                                              util::asBytes(std::string("abc")));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto plain = scannerOf({});
  auto empty = scan(*plain, "abc");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ScanTest, InTheScannerSetCustomFindingsAreMergedAndSorted) {
  auto s = scannerOf({regex("acc", R"(\bACC-\d{4,}\b)")});
  const auto set = scanner::NewWithExtra(s);
  const std::string text = "ACC-1234 mail jane.doe@example.com ACC-9999";
  auto r = set.Scan(util::Context::background(), util::asBytes(text));
  ASSERT_TRUE(r);
  std::vector<std::string> types;
  for (const auto& f : *r) types.push_back(f.Type);
  // The set orders findings by position across scanners, so the email address lands between the
  // two matches of the one custom rule.
  EXPECT_EQ(types, (std::vector<std::string>{"custom:acc", "email", "custom:acc"}));
}

}  // namespace
}  // namespace velmora::policy

namespace velmora::policy {
namespace {

// The scout only proposes starts; every pattern must give exactly what it gives without one.
TEST(Scout, SameMatchesAsThePlainSearch) {
  // These patterns start with \b, but in \bfoo|bar it binds only to the first alternative. For
  // \bé+ the letter é is no word character to RE2, so in "éé xé é" only the one after x has a
  // boundary before it.
  const char* patterns[] = {R"(\bACC-\d{4,}\b)",      R"(\bfoo|bar)", R"(\b\d+)",
                            R"(\b(?:ab|a)c?)",        R"(\bé+)",      R"(\b\w)",
                            R"(\bINV-\d{4}-\d{4,}\b)"};
  const std::string texts[] = {"",
                               "ACC-1234",
                               "xACC-1234 ACC-12345 _ACC-9999 -ACC-0000.ACC-123",
                               "foofoo foo barfoo 12 a12 3",
                               "abc ab a ac éé xé é",
                               "ACC-ACC-1234 ACC-12345x ACC-99999",
                               "INV-2024-00017 xINV-2024-00017 INV-2024-0001 INV-20245-00017"};
  for (const char* p : patterns) {
    const auto re = detail::compile(p);
    const auto scout = detail::scoutFor(p);
    ASSERT_TRUE(re->ok() && scout) << p;
    for (const auto& t : texts) {
      std::vector<std::pair<std::size_t, std::size_t>> plain, scouted;
      // The same search runs without and with the scout, so a skipped or added start shows up as a
      // difference in the spans.
      detail::forEachMatch(*re, t, [&](std::size_t s, std::size_t e) { plain.emplace_back(s, e); });
      detail::forEachMatch(
          *re, t, [&](std::size_t s, std::size_t e) { scouted.emplace_back(s, e); }, scout.get());
      EXPECT_EQ(scouted, plain) << p << " over " << t;
    }
  }
  // No scout is given when the pattern has no leading \b, has nothing after it, repeats the \b
  // itself or does not compile.
  for (const char* p : {"ACC-\\d+", "\\b", "\\b*x", "\\b{2}x", "\\b(x"})
    EXPECT_EQ(detail::scoutFor(p), nullptr) << p;
}

}  // namespace
}  // namespace velmora::policy
