/*
 * Checks the class registry from parsing to start-up: which documents and templates are accepted,
 * and the exact error text for each refusal. Small JSON documents are built by `entry` and turned
 * into a comparable string by `parseError`, so each negative case is one text comparison. The
 * later tests cover the load that joins document and template, then the start-up path that ends
 * the process on failure. `Load` and `Parse` hand back a result to inspect, whereas the free
 * accessors read shared state that `mustLoad` has to build first.
 */
#include "registry/registry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::registry {
namespace {

// Folds both outcomes into one string, so a document that is wrongly accepted shows up as "<ok>"
// in the mismatch and no error is read from a successful result.
std::string parseError(const std::string& doc) {
  auto r = Parse(util::asBytes(doc));
  return r ? std::string("<ok>") : r.error().text();
}

// One valid entry of each coverage, as a base that each negative case breaks in one place.
std::string entry(const std::string& id, const std::string& coverage, const std::string& extra) {
  // `extra` is pasted unescaped just before the closing brace, so it must be empty or begin with a
  // comma: `,"extra":1` gives `"title_ru":"Т","extra":1}`. With an empty `extra`, the builtin and
  // preset coverages are refused, since they need a detector and a preset_rule.
  return R"({"id":")" + id + R"(","category":"pii","risk":"medium","default_action":"tokenize",)" +
         R"("coverage":")" + coverage + R"(","title_en":"T","title_ru":"Т")" + extra + "}";
}
// Starts with a comma so it can follow the titles or another extra member. The raw literal keeps
// `\\b` as JSON escaping, which parses to the regex `\b`.
const std::string presetOK =
    R"(,"preset_rule":{"kind":"regex","pattern":"\\bACC-\\d{4,}\\b","action":"tokenize","risk":"medium"})";

TEST(Registry, EmbeddedDocumentLoads) {
  auto r = Load();
  ASSERT_TRUE(r) << r.error().text();
  const auto& es = r->entries();
  // Stops the test here on a wrong size, so `front()` and `back()` are not called on an empty
  // list.
  ASSERT_EQ(es.size(), 29u);
  EXPECT_EQ(es.front().ID, "private_key");
  EXPECT_EQ(es.back().ID, "external_host");
  int builtin = 0, preset = 0, custom = 0, planned = 0;
  for (const auto& e : es) {
    // Each comparison adds 0 or 1. The four expected totals, 17 + 2 + 7 + 3, make 29, so no entry
    // falls outside these coverages.
    builtin += e.Coverage == CoverageBuiltin;
    preset += e.Coverage == CoveragePreset;
    custom += e.Coverage == CoverageCustom;
    planned += e.Coverage == CoveragePlanned;
  }
  EXPECT_EQ(builtin, 17);
  EXPECT_EQ(preset, 2);
  EXPECT_EQ(custom, 7);
  EXPECT_EQ(planned, 3);
  const Entry* inv = r->find("invoice_number");
  ASSERT_NE(inv, nullptr);
  ASSERT_TRUE(inv->Preset);
  // Single backslashes here: the pattern is compared after JSON unescaping, as the regex engine
  // gets it.
  EXPECT_EQ(inv->Preset->Pattern, R"(\bINV-\d{4}-\d{4,}\b)");
  EXPECT_EQ(r->find("snils")->TitleRU, "СНИЛС");
}

TEST(Registry, Accessors) {
  // The accessors below read the shared registry and end the process if it has not been loaded, so
  // this call must come first.
  mustLoad();
  EXPECT_TRUE(IsBuiltin("email"));
  EXPECT_FALSE(IsBuiltin("account_number"));
  EXPECT_FALSE(IsBuiltin("nope"));
  EXPECT_TRUE(IsPII("phone"));
  EXPECT_FALSE(IsPII("internal_host"));
  EXPECT_EQ(DefaultAction("aws_key"), "block");
  EXPECT_EQ(DefaultAction("email"), "tokenize");
  // An unknown name gives no value instead of a fallback action. This one cannot be an id at all,
  // because the id pattern allows no colon.
  EXPECT_EQ(DefaultAction("custom:acc"), std::nullopt);
  EXPECT_TRUE(ValidCategory("business"));
  // Category names are compared with case.
  EXPECT_FALSE(ValidCategory("Business"));
  EXPECT_EQ(Entries().size(), 29u);
  EXPECT_EQ(escapeCell(""), "—");
  // The expected text is four characters: a, backslash, pipe, b.
  EXPECT_EQ(escapeCell("a|b"), "a\\|b");
}

TEST(Registry, RefusesBrokenDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::string err;
  };
  // Gives a builtin entry its required detector, so that adding `presetOK` leaves the forbidden
  // rule as the only fault.
  const std::string builtin = R"(,"detector":"d")";
  // Several documents stop at the field under test, which also pins the order of the checks: id,
  // category, risk, default_action, coverage, titles. `{"id":"abc","category":"x"}` lacks a risk
  // too, yet must report the category. The id pattern takes 3 to 32 characters, so "ab" is one
  // short.
  const Case cases[] = {
      {"extra key", "[" + entry("abc", "custom", R"(,"extra":1)") + "]",
       R"(registry: invalid JSON: json: unknown field "extra")"},
      {"extra preset key",
       "[" + entry("abc", "preset", R"(,"preset_rule":{"kind":"terms","terms":["abc"],"x":1})") +
           "]",
       R"(registry: invalid JSON: json: unknown field "x")"},
      {"wrong type", R"([{"id":5}])",
       R"(registry: invalid JSON: json: cannot unmarshal number into field "id" of type string)"},
      {"empty array", "[]", "registry: empty"},
      {"null", "null", "registry: empty"},
      {"short id", "[" + entry("ab", "custom", "") + "]",
       R"(entry[0] ("ab"): id must match ^[a-z][a-z0-9_]{2,31}$)"},
      {"digit first", "[" + entry("1abc", "custom", "") + "]",
       R"(entry[0] ("1abc"): id must match ^[a-z][a-z0-9_]{2,31}$)"},
      {"hyphen", "[" + entry("ab-c", "custom", "") + "]",
       R"(entry[0] ("ab-c"): id must match ^[a-z][a-z0-9_]{2,31}$)"},
      {"duplicate", "[" + entry("abc", "custom", "") + "," + entry("abc", "custom", "") + "]",
       R"(entry[1] ("abc"): duplicate id)"},
      {"category", R"([{"id":"abc","category":"x"}])", R"(entry[0] ("abc"): unknown category "x")"},
      {"risk", R"([{"id":"abc","category":"pii","risk":"High"}])",
       R"(entry[0] ("abc"): unknown risk "High")"},
      {"action", R"([{"id":"abc","category":"pii","risk":"low","default_action":"drop"}])",
       R"(entry[0] ("abc"): unknown default_action "drop")"},
      {"coverage",
       R"([{"id":"abc","category":"pii","risk":"low","default_action":"mask","coverage":"x"}])",
       R"(entry[0] ("abc"): unknown coverage "x")"},
      {"blank title",
       R"([{"id":"abc","category":"pii","risk":"low","default_action":"mask","coverage":"custom","title_en":"  ","title_ru":"т"}])",
       R"(entry[0] ("abc"): title_en and title_ru are required)"},
      {"builtin without detector", "[" + entry("abc", "builtin", "") + "]",
       R"(entry[0] ("abc"): builtin class needs a detector)"},
      {"builtin with preset", "[" + entry("abc", "builtin", builtin + presetOK) + "]",
       R"(entry[0] ("abc"): builtin class must not have preset_rule)"},
      {"preset with detector", "[" + entry("abc", "preset", builtin + presetOK) + "]",
       R"(entry[0] ("abc"): preset class is a custom rule, not a detector)"},
      {"preset without rule", "[" + entry("abc", "preset", "") + "]",
       R"(entry[0] ("abc"): preset class needs preset_rule)"},
      {"custom with detector", "[" + entry("abc", "custom", builtin) + "]",
       R"(entry[0] ("abc"): custom class must not name a detector)"},
      {"planned with preset", "[" + entry("abc", "planned", presetOK) + "]",
       R"(entry[0] ("abc"): planned class must not have preset_rule)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseError(c.doc), c.err) << c.name;
  // Only the prefix is compared for malformed JSON; the detail after it is left open.
  EXPECT_TRUE(parseError("[1,").starts_with("registry: invalid JSON: ")) << parseError("[1,");
}

TEST(Registry, ChecksPresetRules) {
  struct Case {
    std::string rule;
    std::string err;
  };
  const Case cases[] = {
      {R"({"kind":"regex","pattern":"x+y","action":"drop","risk":"low"})",
       R"(preset_rule: unknown action "drop")"},
      {R"({"kind":"regex","pattern":"x+y","action":"mask","risk":"none"})",
       R"(preset_rule: unknown risk "none")"},
      {R"({"kind":"regex","action":"mask","risk":"low"})",
       "preset_rule: regex needs pattern and no terms"},
      {R"({"kind":"regex","pattern":"xy","terms":["abc"],"action":"mask","risk":"low"})",
       "preset_rule: regex needs pattern and no terms"},
      {R"({"kind":"regex","pattern":"(x","action":"mask","risk":"low"})",
       "preset_rule: invalid regex: missing ): (x"},
      {R"({"kind":"regex","pattern":"x*","action":"mask","risk":"low"})",
       "preset_rule: regex matches an empty string"},
      // Empty only between the words: still a pattern that can match nothing.
      {R"({"kind":"regex","pattern":"probe|\\b","action":"mask","risk":"low"})",
       "preset_rule: regex matches an empty string"},
      {R"({"kind":"terms","action":"mask","risk":"low"})",
       "preset_rule: terms needs terms and no pattern"},
      {R"({"kind":"terms","terms":["abcd","ab"],"action":"mask","risk":"low"})",
       R"(preset_rule: term "ab" is shorter than 3 bytes)"},
      {R"({"kind":"glob","action":"mask","risk":"low"})", R"(preset_rule: unknown kind "glob")"},
      {R"({"kind":"terms","terms":["abc"],"ignore_case":true,"action":"mask","risk":"low"})",
       "<ok>"},
  };
  for (const auto& c : cases) {
    // Each rule goes into an otherwise valid preset entry, so the outcome depends on the rule
    // alone.
    const std::string doc = "[" + entry("abc", "preset", R"(,"preset_rule":)" + c.rule) + "]";
    // Rule errors arrive with the entry's position and id in front: `entry[0] ("abc"):
    // preset_rule: unknown kind "glob"`. The accepted case has no prefix.
    const std::string want = c.err == "<ok>" ? c.err : R"(entry[0] ("abc"): )" + c.err;
    EXPECT_EQ(parseError(doc), want) << c.rule;
  }
}

TEST(RegistryStartUp, EmbeddedTemplatePassesAndBrokenTemplatesFail) {
  EXPECT_TRUE(loadChecked(Embedded(), DocTemplate()));
  EXPECT_TRUE(checkDocTemplate("plain text, no actions; a stray >> is text"));
  // Nested blocks must balance: the first `end` closes `if`, the second `with`, and the last the
  // outer `range`. A comment and a quoted argument pass too.
  EXPECT_TRUE(checkDocTemplate(
      "<<- range .E ->><< if .P >>a<< else >>b<< end >><< cell .X >><< join .T \", \" >>"
      "<< with $x := .Y >><< end >><< /* note */ >><< end >>"));
  const struct {
    std::string tpl, err;
  } bad[] = {
      {"a\n<< .X", "registry doc template: line 2: unclosed action"},
      {"<< .X << .Y >>", "registry doc template: line 1: unclosed action"},
      {"<< upper .X >>", "registry doc template: line 1: unknown function \"upper\""},
      {"<< printf \"%s\" .X >>", "registry doc template: line 1: unknown function \"printf\""},
      {"<< range .E >>\n<< len .E >><< end >>",
       "registry doc template: line 2: unknown function \"len\""},
      {"\n\n<< range .E >>x", "registry doc template: line 3: unclosed \"range\" block"},
      {"<< end >>", "registry doc template: line 1: unexpected end"},
      {"<< join .T \", >>", "registry doc template: line 1: unterminated quoted text"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.tpl);
    auto r = checkDocTemplate(c.tpl);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
    // The same template beside a good document must fail with identical text, so the load passes
    // the template error on unchanged.
    auto loaded = loadChecked(Embedded(), c.tpl);
    ASSERT_FALSE(loaded) << "a template that does not pass stops the load";
    EXPECT_EQ(loaded.error().text(), c.err);
  }
  // The reverse pairing: a good template does not rescue an empty document.
  auto badDoc = loadChecked("[]", DocTemplate());
  ASSERT_FALSE(badDoc);
  EXPECT_EQ(badDoc.error().text(), "registry: empty");
}

TEST(RegistryStartUp, ABadDocumentOrTemplateStopsStartUp) {
  // A fresh process each, so the registry is not built yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The last argument is a regex searched for in the child's stderr; `mustLoad` puts "velmora: "
  // before the error and exits with code 1.
  EXPECT_EXIT(mustLoad("[]", DocTemplate()), ::testing::ExitedWithCode(1),
              "velmora: registry: empty");
  EXPECT_EXIT(mustLoad(Embedded(), "<< upper .X >>"), ::testing::ExitedWithCode(1),
              "velmora: registry doc template: line 1: unknown function \"upper\"");
  // The child runs this statement without the two `mustLoad` calls above, so the accessor finds
  // nothing loaded.
  EXPECT_DEATH((void)IsBuiltin("email"), "registry: read before start-up loaded it");
}

}  // namespace
}  // namespace velmora::registry
