/*
 * Covers a policy profile from its JSON text to the running engine. The first tests work in
 * memory: strict decoding, encoding and the rule checks. The later ones write files into a
 * temporary folder, let New or NewActive load it, and then read the loading report, the profile
 * names and the active choice. One bad file does not stop the others from loading, but a folder
 * that yields no profile at all makes creation fail. Messages are mostly compared in full, so
 * their wording is part of what is kept.
 */
#include <gtest/gtest.h>

#include <string>

#include "helpers.hpp"
#include "policy/policy.hpp"

namespace velmora::policy {
namespace {

using testing::profileJSON;
using testing::TempDir;

// Success becomes "<ok>", so a document accepted by mistake shows up as a plain text mismatch.
std::string decodeError(const std::string& text) {
  auto p = DecodeProfile(util::asBytes(text));
  return p ? std::string("<ok>") : p.error().text();
}

TEST(DecodeProfile, StrictMembersAtEveryLevel) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // The messages name the path to the member and the wanted type. An object in place of the list
  // wants []policy.Rule, while a string inside the list wants policy.Rule. Nested members give the
  // whole path without an index, as in Profile.custom_rules.ignore_case.
  const Case cases[] = {
      {R"({"name":"a","rulez":[]})", R"(json: unknown field "rulez")"},
      {R"({"name":"a","rules":[{"type":"email","action":"block","contain":"x"}]})",
       R"(json: unknown field "contain")"},
      {R"({"name":"a","custom_rules":[{"id":"abc","kind":"terms","term":["x"]}]})",
       R"(json: unknown field "term")"},
      {R"({"name":"a","routes":{"default":"x","pii":"y"}})", R"(json: unknown field "pii")"},
      {R"({"name":1})",
       "json: cannot unmarshal number into Go struct field Profile.name of type string"},
      {R"({"name":"a","rules":{}})",
       "json: cannot unmarshal object into Go struct field Profile.rules of type []policy.Rule"},
      {R"({"name":"a","rules":["email"]})",
       "json: cannot unmarshal string into Go struct field Profile.rules of type policy.Rule"},
      {R"({"name":"a","custom_rules":[{"ignore_case":"yes"}]})",
       "json: cannot unmarshal string into Go struct field Profile.custom_rules.ignore_case of "
       "type bool"},
      {R"({"name":"a","custom_rules":[{"terms":[1]}]})",
       "json: cannot unmarshal number into Go struct field Profile.custom_rules.terms of type "
       "string"},
      {R"(["a"])", "json: cannot unmarshal array into Go value of type policy.Profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeError(c.doc), c.want) << c.doc;
  // Syntax errors carry the reader's own text.
  EXPECT_NE(decodeError(R"({"name":)"), "<ok>");
  EXPECT_NE(decodeError(""), "<ok>");
  // A byte that is not valid UTF-8 inside a string makes the whole document fail instead of being
  // replaced.
  EXPECT_NE(decodeError("{\"name\":\"\xff\"}"), "<ok>");
}

TEST(DecodeProfile, NamesFoldNullsEmptyAndOnlyTheFirstValueCounts) {
  const std::string doc =
      R"({"NAME":"dev","Rules":[{"TYPE":"db_url","Contains":"prod","action":"block"},null],
      "custom_rules":[{"id":"acct","kind":"terms","terms":["ACC-1"],"ignore_case":null,"pattern":null,
      "action":"tokenize","risk":"medium","category":"business"}],
      "routes":{"Default":"openai","contains_pii":null,"contain\u017f_pii":"pii","critical":"x","CRITICAL":"local"}}
      trailing text that is never read {)";
  auto p = DecodeProfile(util::asBytes(doc));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Name, "dev");
  ASSERT_EQ(p->Rules.size(), 2u);
  EXPECT_EQ(p->Rules[0], (Rule{"db_url", "prod", "block"}));
  // A null element keeps its place in the list as a default rule, hence the size of two.
  EXPECT_EQ(p->Rules[1], Rule{});
  ASSERT_EQ(p->CustomRules.size(), 1u);
  EXPECT_EQ(p->CustomRules[0].Terms, std::vector<std::string>{"ACC-1"});
  // A null member is accepted and leaves the default value.
  EXPECT_FALSE(p->CustomRules[0].IgnoreCase);
  EXPECT_EQ(p->Routes.Default, "openai");
  EXPECT_EQ(p->Routes.ContainsPII, "pii");  // the long s folds to "s"
  EXPECT_EQ(p->Routes.Critical, "local");   // of two members for one key the later wins

  // A top-level null also decodes, to an empty profile. Refusing its empty name is left to later
  // checks.
  auto empty = DecodeProfile(util::asBytes(std::string("null")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Profile{});
}

TEST(EncodeProfile, RoundTripsWithTheFileKeyOrder) {
  // The empty `contains`, terms and pattern show which members are left out, and "<b&>" shows the
  // escaping.
  Profile p{"default",
            {{"db_url", "prod", "block"}, {"email", "", "tokenize"}},
            {{"account_number",
              "regex",
              {},
              R"(\bACC-\d{4,}\b)",
              false,
              "tokenize",
              "medium",
              "business"},
             {"codes", "terms", {"Orion", "<b&>"}, "", true, "mask", "low", "business"}},
            {"openai", "anthropic_no_train", "local_ollama"}};
  const std::string text = EncodeProfile(p);
  // The email rule has no "contains" and the regex rule no "terms", because empty values are
  // omitted there.
  EXPECT_TRUE(text.starts_with(
      R"({"name":"default","rules":[{"type":"db_url","contains":"prod","action":"block"},{"type":"email","action":"tokenize"}],"custom_rules":[{"id":"account_number","kind":"regex","pattern":)"))
      << text;
  EXPECT_NE(text.find(R"("\u003cb\u0026\u003e")"), std::string::npos) << text;
  auto back = DecodeProfile(util::asBytes(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
  // An empty rule list is still written as [], an empty custom list is left out, and the three
  // routes are written even when empty.
  EXPECT_EQ(EncodeProfile(Profile{"x", {}, {}, {}}),
            R"({"name":"x","rules":[],"routes":{"default":"","contains_pii":"","critical":""}})");
}

TEST(ValidateProfile, RuleTexts) {
  struct Case {
    std::vector<Rule> rules;
    const char* want;
  };
  // The text begins with the zero-based index of the rule. An unknown action also names the type
  // in parentheses. An id declared in custom_rules must not be repeated here as a custom: type.
  const Case cases[] = {
      {{{"email", "", "tokenize"}, {"db_url", "prod", "block"}}, ""},
      {{{"", "", "block"}}, "rule[0]: empty type"},
      {{{"email", "", "tokenize"}, {"email", "", "Block"}},
       R"(rule[1] (email): unknown action "Block")"},
      {{{"custom:acct", "", "block"}},
       R"(rule[0]: custom class "custom:acct" must be declared in custom_rules, not rules)"},
      {{{"person_name", "", "block"}},
       R"(rule[0]: type "person_name", which no built-in detector produces)"},
      {{{"nope", "", "mask"}}, R"(rule[0]: type "nope", which no built-in detector produces)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateProfile(Profile{"p", c.rules, {}, {}}), c.want);
  for (const char* a : {"block", "tokenize", "redact", "mask"}) EXPECT_TRUE(ValidAction(a));
  // Actions are matched exactly, with no trimming and no case folding.
  for (const char* a : {"", "Block", " block", "allow"}) EXPECT_FALSE(ValidAction(a));
}

TEST(Loading, EachBadFileFailsAloneAndTheLaterFileOfANameWins) {
  // Files load in name order, so the letters decide the outcome: c.json comes after a.json and
  // replaces its "default".
  TempDir dir;
  dir.write("a.json", profileJSON("default", R"(,"rules":[{"type":"email","action":"block"}])"));
  dir.write("b.json", R"({"name":"broken","rulez":[]})");
  dir.write("c.json", profileJSON("default", R"(,"rules":[{"type":"email","action":"mask"}])"));
  dir.write("d.json", profileJSON("extra") + "\n# trailing notes are not read");
  dir.write("e.json", R"({"name":""})");
  dir.write("f.json", profileJSON("f", R"(,"rules":[{"type":"custom:x","action":"block"}])"));
  dir.write("g.JSON", profileJSON("upper"));
  dir.write("notes.txt", "not a profile");
  // A folder with a matching name is passed over without an error, but the pipe is reported.
  // Opening a pipe for plain reading would block until a writer came.
  std::filesystem::create_directory(dir.file("sub.json"));
  ::mkfifo(dir.file("pipe.json").c_str(), 0600);

  auto eng = New(dir.path());
  ASSERT_TRUE(eng) << eng.error().text();
  const Loading l = (*eng)->LastLoading();
  // This list has one entry per loaded file, so "default" appears twice, while Profiles() below
  // gives each name once. g.JSON is in neither list nor in the errors, because the extension must
  // be lower case.
  EXPECT_EQ(l.Profiles, (std::vector<std::string>{"default", "default", "extra"}));
  ASSERT_EQ(l.Errors.size(), 4u);
  EXPECT_EQ(l.Errors[0], R"(b.json: invalid JSON: json: unknown field "rulez")");
  EXPECT_EQ(l.Errors[1], "e.json: empty profile name");
  EXPECT_EQ(
      l.Errors[2],
      R"(f.json: rule[0]: custom class "custom:x" must be declared in custom_rules, not rules)");
  EXPECT_EQ(l.Errors[3], "pipe.json: read " + dir.file("pipe.json") + ": not a regular file");
  EXPECT_TRUE(l.Warnings.empty());
  EXPECT_EQ((*eng)->Profiles(), (std::vector<std::string>{"default", "extra"}));
  EXPECT_EQ((*eng)->Active(), "default");
  const auto f = scanner::makeFinding("email", scanner::RiskMedium, 0, 5);
  // The action is "mask" from c.json and not "block" from a.json. The finding covers the five
  // bytes of the address.
  EXPECT_EQ((*eng)->Decide(f, util::asBytes(std::string("a@b.c"))).Action, "mask");
}

TEST(Loading, FailuresAtCreation) {
  TempDir dir;
  auto none = New(dir.path());
  ASSERT_FALSE(none);
  // A folder that exists but yields no profile has a different error from one that cannot be
  // opened.
  EXPECT_EQ(none.error().text(), "no profiles loaded from " + dir.path());

  auto missing = New(dir.file("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.file("absent") + ": no such file or directory");

  dir.write("a.json", profileJSON("a"));
  // An unknown requested name is an error, with no fallback to the profile that did load.
  auto named = NewActive(dir.path(), "b");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), R"(profile "b" not found in )" + dir.path());
  auto ok = NewActive(dir.path(), "a");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Active(), "a");
}

TEST(ActiveChoice, DefaultOnlyOneOrAlphabeticalWithWarning) {
  const std::string warning =
      R"(active profile "a" was picked alphabetically: name the profile "default" or call SetActive explicitly)";
  struct Case {
    std::vector<std::string> names;
    std::string active;
    bool warned;
  };
  // In the second case "b" is in the first file, yet "a" is chosen, so the choice goes by profile
  // name and not by file order. A single profile is taken without a warning whatever it is called.
  const Case cases[] = {
      {{"a", "default"}, "default", false},
      {{"b", "a"}, "a", true},
      {{"zeta"}, "zeta", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (std::size_t i = 0; i < c.names.size(); ++i)
      dir.write("f" + std::to_string(i) + ".json", profileJSON(c.names[i]));
    auto eng = New(dir.path());
    ASSERT_TRUE(eng);
    EXPECT_EQ((*eng)->Active(), c.active);
    EXPECT_EQ((*eng)->LastLoading().Warnings,
              c.warned ? std::vector<std::string>{warning} : std::vector<std::string>{});
  }

  TempDir dir;
  dir.write("a.json", profileJSON("a"));
  dir.write("b.json", profileJSON("b"));
  auto named = NewActive(dir.path(), "b");
  ASSERT_TRUE(named);
  // Naming the profile at creation leaves nothing to guess, so the same kind of folder gives no
  // warning.
  EXPECT_TRUE((*named)->LastLoading().Warnings.empty());
  auto bad = (*named)->SetActive("c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(profile "c" not found)");
  // The failed SetActive has left the earlier choice in place.
  EXPECT_EQ((*named)->Active(), "b");
  ASSERT_TRUE((*named)->SetActive("a"));
  EXPECT_EQ((*named)->Active(), "a");
}

}  // namespace
}  // namespace velmora::policy
