/*
 * Checks the plain data side of a record, without a vault: names of kinds and types, text lowering
 * and trimming, how fields copy and print, and the templates new items start from. The name tests
 * turn numbers into text and parse token and memory names back, so table and parser must agree.
 * NewItem then joins an id, a kind, a title and template fields into one item. Each test builds
 * its own values, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "core/item.hpp"
#include "core/text.hpp"

namespace velmora::core {
namespace {

// A number outside a table must give "unknown" instead of reading past its end. The cast values
// 14, 19 and 6 each sit one past the last named kind, token type and memory type.
TEST(ItemNames, TablesAndOutOfRangeValues) {
  EXPECT_EQ(String(ItemKindLogin), "login");
  EXPECT_EQ(String(ItemKindApiAccess), "api-access");
  EXPECT_EQ(String(ItemKindMemoryFailed), "memory-failed");
  EXPECT_EQ(String(static_cast<ItemKind>(14)), "unknown");
  EXPECT_EQ(String(FieldTypeCardNumber), "card-number");
  EXPECT_EQ(String(FieldTypeTotp), "totp");
  EXPECT_EQ(String(static_cast<FieldType>(10)), "unknown");
  EXPECT_EQ(String(TokenTypeUnknown), "unknown");
  EXPECT_EQ(String(TokenTypeInternalHost), "internal_host");
  EXPECT_EQ(String(TokenTypeCustom), "custom");
  EXPECT_EQ(String(static_cast<TokenType>(19)), "unknown");
  EXPECT_EQ(String(MemoryTypeFailed), "failed");
  EXPECT_EQ(String(static_cast<MemoryType>(6)), "unknown");
  // With all 32 bits set, a bounds check made on a signed copy would see -1 and let it through as
  // an index.
  EXPECT_EQ(String(static_cast<MemoryType>(0xFFFFFFFF)), "unknown");
}

TEST(ItemNames, EveryTokenAndMemoryNameParsesBack) {
  // The bounds 18 and 5 are written by hand, so a type added after them goes untested here until
  // they are raised.
  for (std::uint32_t v = 1; v <= 18; ++v) {
    auto t = static_cast<TokenType>(v);
    EXPECT_EQ(TokenTypeFromString(String(t)), t) << v;
  }
  for (std::uint32_t v = 1; v <= 5; ++v) {
    auto t = static_cast<MemoryType>(v);
    EXPECT_EQ(MemoryTypeFromString(String(t)), t) << v;
  }
}

// Both parsers ignore letter case. "unknown" is a name String prints but neither parser accepts,
// so printing and parsing a bad value gives nullopt, not a type.
TEST(ItemNames, Parsers) {
  struct Case {
    std::string_view in;
    std::optional<TokenType> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"EMAIL", TokenTypeEmail},
           {"GitHub_PAT", TokenTypeGitHubPat},
           {" email", std::nullopt},  // no trimming
           {"unknown", std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(TokenTypeFromString(c.in), c.want) << c.in;

  struct MemCase {
    std::string_view in;
    std::optional<MemoryType> want;
  };
  for (const MemCase& c : std::initializer_list<MemCase>{
           {" Fact ", MemoryTypeFact},
           {"\tFAILED\n", MemoryTypeFailed},
           {"\u00a0profile\u3000", MemoryTypeProfile},  // Unicode white space is trimmed too
           {"unknown", std::nullopt},
           {"facts", std::nullopt},
           {"", std::nullopt},
       })
    EXPECT_EQ(MemoryTypeFromString(c.in), c.want) << c.in;
}

TEST(ItemText, LowerAndTrim) {
  // Lowering goes one code point at a time: ß stays single and İ becomes a bare i, without the
  // combining dot that full Unicode lowering adds.
  EXPECT_EQ(lowerText("ÀÉÎ ПАРОЛЬ Straße İ"), "àéî пароль straße i");
  EXPECT_EQ(lowerText("ABC"), "abc");
  // Each bad byte becomes one U+FFFD, so a query and a text lower the same way.
  EXPECT_EQ(lowerText("A\xe2\x82Z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
  // The explicit length 2 keeps the zero byte inside the text; a length taken from the C string
  // would be 0.
  EXPECT_EQ(lowerText(std::string_view("\0A", 2)), std::string("\0a", 2));
  EXPECT_EQ(trimSpace(" \t\u2003x y\u00a0\n"), "x y");
  EXPECT_EQ(trimSpace("  "), "");
  // Trimming drops only white space and repairs nothing: a stray 0xff and, below, a sequence cut
  // after two bytes come back unchanged, where lowerText would put U+FFFD.
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace("\u3000é\u3000"), "é");
  EXPECT_EQ(trimSpace(" x\xe2\x82"), "x\xe2\x82");
}

TEST(Field, TextFormHidesSensitiveValues) {
  Field f("password", "", FieldTypePassword, util::toBytes("hunter2"), true);
  EXPECT_EQ(f.String(), "[REDACTED]");
  // The flag alone decides what is printed: the type is still password, yet the value now shows.
  f.Sensitive = false;
  EXPECT_EQ(f.String(), "hunter2");
  f.Value.clear();
  EXPECT_EQ(f.String(), "");
  // An empty sensitive value prints the same mark as a filled one, so the text does not reveal
  // whether a secret is set.
  f.Sensitive = true;
  EXPECT_EQ(f.String(), "[REDACTED]");
}

TEST(Field, CopiesOwnTheirValues) {
  Field a("k", "", FieldTypeText, util::toBytes("secret"), true);
  Field b = a;
  // Writing through b must leave a as "secret"; a shared buffer would change both.
  b.Value[0] = 'S';
  EXPECT_EQ(util::asChars(a.Value), "secret");
  Field c;
  c = std::move(b);
  EXPECT_EQ(util::asChars(c.Value), "Secret");
  // c already holds "Secret" from the move, so this assignment has to replace a value, not just
  // fill an empty field.
  c = a;
  EXPECT_EQ(c, a);
}

TEST(Field, DiagnosticFormsNeverShowSensitiveValues) {
  Item it = NewItem(ID{}, ItemKindLogin, "Mail",
                    {Field("user", "", FieldTypeText, util::toBytes("alice"), false),
                     Field("password", "", FieldTypePassword, util::toBytes("hunter2"), true)});
  std::ostringstream os;
  os << it;
  EXPECT_EQ(os.str(),
            "{00000000000000000000000000000000 rev 1 login \"Mail\" category \"\" tags \"\" "
            "[{\"user\" \"\" text \"alice\"} {\"password\" \"\" password \"[REDACTED]\" "
            "sensitive}]}");
  // GoogleTest prints values this way when an assertion fails, so a password shown here would end
  // up in test logs.
  EXPECT_EQ(::testing::PrintToString(it.Fields[1]).find("hunter2"), std::string::npos);
}

TEST(DefaultFields, Templates) {
  struct Want {
    std::string_view key;
    FieldType type;
    bool sensitive;
  };
  // Order matters as well as content, since fields are compared by index. The size is asserted
  // first so that want[i] stays in range, and the trace names the kind because all calls share
  // these lines.
  auto check = [](ItemKind kind, std::vector<Want> want) {
    SCOPED_TRACE(String(kind));
    const auto got = DefaultFields(kind);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Key, want[i].key);
      EXPECT_EQ(got[i].Type, want[i].type);
      EXPECT_EQ(got[i].Sensitive, want[i].sensitive);
      EXPECT_TRUE(got[i].Label.empty());
      EXPECT_TRUE(got[i].Value.empty());
    }
  };
  check(ItemKindLogin, {{"url", FieldTypeUrl, false},
                        {"username", FieldTypeText, false},
                        {"password", FieldTypePassword, true},
                        {"totp", FieldTypeTotp, true},
                        {"notes", FieldTypeText, false}});
  check(ItemKindIdentity, {{"firstName", FieldTypeText, false},
                           {"lastName", FieldTypeText, false},
                           {"email", FieldTypeEmail, false},
                           {"phone", FieldTypeTel, false},
                           {"address", FieldTypeText, false},
                           {"city", FieldTypeText, false},
                           {"postalCode", FieldTypeText, false}});
  check(ItemKindCard, {{"number", FieldTypeCardNumber, true},
                       {"holder", FieldTypeText, false},
                       {"expiry", FieldTypeText, false},
                       {"brand", FieldTypeSelect, false}});
  check(ItemKindPhone, {{"number", FieldTypeTel, false}, {"notes", FieldTypeText, false}});
  check(ItemKindNote, {{"body", FieldTypeText, false}});
  check(ItemKindTotp, {{"secret", FieldTypeTotp, true}, {"notes", FieldTypeText, false}});
  check(ItemKindApiAccess, {{"endpoint", FieldTypeUrl, false},
                            {"token", FieldTypePassword, true},
                            {"headers", FieldTypeText, false},
                            {"params", FieldTypeText, false}});
  // Kinds without a template, and a number far out of range, give an empty list, not an error.
  for (std::uint32_t k : {6u, 7u, 8u, 9u, 10u, 11u, 13u, 99u})
    EXPECT_TRUE(DefaultFields(static_cast<ItemKind>(k)).empty()) << k;
}

TEST(DefaultFields, EachCallIsAFreshCopy) {
  auto first = DefaultFields(ItemKindLogin);
  // Index 2 is the login template's password field. A value put into one record must not appear in
  // the next one built from the template.
  first[2].Value = util::toBytes("changed");
  first[2].Key = "pin";
  EXPECT_EQ(DefaultFields(ItemKindLogin)[2].Key, "password");
  EXPECT_TRUE(DefaultFields(ItemKindLogin)[2].Value.empty());
}

TEST(NewItem, StartsAtRevisionOne) {
  ID id;
  // A non-zero id shows that NewItem keeps the id it is given.
  id.fill(0xEE);
  const Item it = NewItem(id, ItemKindNote, "title", DefaultFields(ItemKindNote));
  EXPECT_EQ(it.ID, id);
  EXPECT_EQ(it.Rev, 1u);
  EXPECT_EQ(it.Kind, ItemKindNote);
  EXPECT_EQ(it.Title, "title");
  EXPECT_FALSE(it.Favorite);
  EXPECT_TRUE(it.Category.empty());
  EXPECT_TRUE(it.Tags.empty());
  EXPECT_EQ(it.Fields.size(), 1u);
  EXPECT_TRUE(isInternalKind(ItemKindToken));
  EXPECT_TRUE(isInternalKind(ItemKindGateway));
  EXPECT_FALSE(isInternalKind(ItemKindMemoryFact));
}

}  // namespace
}  // namespace velmora::core
