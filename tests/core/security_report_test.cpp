#include <gtest/gtest.h>

#include "core/security_report.hpp"

namespace velmora::core {
namespace {

Field pw(std::string_view value, FieldType type = FieldTypePassword, std::string key = "password",
         std::string label = "") {
  return Field(std::move(key), std::move(label), type, util::toBytes(value), true);
}
Field totp(std::string_view value) {
  return Field("totp", "", FieldTypeTotp, util::toBytes(value), true);
}

Item rec(std::uint8_t id, ItemKind kind, std::vector<Field> fields) {
  Item it;
  it.ID.fill(id);
  it.Kind = kind;
  it.Title = "r" + std::to_string(id);
  it.Fields = std::move(fields);
  return it;
}

SecurityReport report(const std::vector<Item>& items) {
  securityTally t;
  for (const Item& it : items) t.add(it);
  return t.finish();
}

constexpr std::string_view kStrong = "Str0ng!Passw0rd#1";

TEST(PasswordStrength, ReferencePoints) {
  struct Case {
    std::string_view pw;
    PasswordStrength want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"abcdefgh", StrengthWeak},                      // 37.6 bits
           {"abcdefghi", StrengthMid},                      // 42.3
           {"abcdefghijklm", StrengthStrong},               // 61.1
           {"123456789012", StrengthWeak},                  // 39.9
           {"1234567890123", StrengthMid},                  // 43.2
           {"aB3$aB3$", StrengthMid},                       // 52.4
           {"aB3$aB3$aB", StrengthStrong},                  // 65.5
           {"Aa1!Aa", StrengthWeak},                        // every class, but too short
           {"!!!!!!!!", StrengthMid},                       // exactly 40
           {"!!!!!!!!!!!", StrengthMid},                    // 55
           {"!!!!!!!!!!!!", StrengthStrong},                // exactly 60
           {"ðððððððð", StrengthMid},                       // 8 characters in 16 bytes: 40, not 80
           {"ððððððð", StrengthWeak},                       // 7 characters in 14 bytes
           {"пароль12", StrengthMid},                       // symbols and digits: 43.1
           {"\xff\xff\xff\xff\xff\xff\xff", StrengthWeak},  // each bad byte one character
           {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", StrengthMid},
           {"\xe2\x82\xe2\x82\xe2\x82\xe2\x82", StrengthMid},  // cut sequences: 8 characters
       })
    EXPECT_EQ(passwordStrength(util::asBytes(c.pw)), c.want) << c.pw;
}

TEST(SecurityFields, WhatCountsAsPasswordOrTotp) {
  struct Case {
    std::string name;
    Field f;
    bool password;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"password type, any key", pw("x", FieldTypePassword, "pin"), true},
           {"text keyed inside a word", pw("x", FieldTypeText, "myPASSphrase"), true},
           {"text with Russian label", pw("x", FieldTypeText, "k", "Пароль"), true},
           {"text with Chinese label", pw("x", FieldTypeText, "k", "我的密码"), true},
           {"text with English label", pw("x", FieldTypeText, "k", "Wifi Password"), true},
           {"label pass alone", pw("x", FieldTypeText, "k", "pass"), false},
           {"totp keyed password", pw("x", FieldTypeTotp, "password"), false},
           {"card number keyed password", pw("x", FieldTypeCardNumber, "password"), false},
           {"plain text", pw("x", FieldTypeText, "username"), false},
       })
    EXPECT_EQ(isPasswordField(c.f), c.password) << c.name;
  EXPECT_TRUE(isTotpField(totp("JBSWY3DP")));
  EXPECT_FALSE(isTotpField(totp("")));
  EXPECT_FALSE(isTotpField(pw("JBSWY3DP", FieldTypeText, "totp")));
}

TEST(SecurityReport, EmptyIsPerfect) {
  const SecurityReport r = report({});
  EXPECT_EQ(r, (SecurityReport{0, 0, 0, 0, 100, {}}));
}

TEST(SecurityReport, CountsAndScore) {
  std::vector<Item> items;
  items.push_back(rec(1, ItemKindNote, {pw("weak1")}));
  items.push_back(rec(2, ItemKindCard, {pw("weak2")}));
  items.push_back(rec(3, ItemKindNote, {pw(kStrong)}));
  items.push_back(rec(4, ItemKindNote, {pw(kStrong)}));
  items.push_back(rec(5, ItemKindIdentity, {pw(kStrong, FieldTypeText, "passcode")}));
  for (std::uint8_t i = 6; i <= 10; ++i) items.push_back(rec(i, ItemKindLogin, {}));
  const SecurityReport r = report(items);
  EXPECT_EQ(r.Total, 10);
  EXPECT_EQ(r.Weak, 2);
  EXPECT_EQ(r.Reused, 3);
  EXPECT_EQ(r.NoTotp, 5);
  EXPECT_EQ(r.Score, 40);  // penalty 12 over 20
  ASSERT_EQ(r.Items.size(), 10u);
  EXPECT_EQ(r.Items[0], (SecurityIssue{items[0].ID, ItemKindNote, "r1", "weak"}));
  EXPECT_EQ(r.Items[4], (SecurityIssue{items[4].ID, ItemKindIdentity, "r5", "reused"}));
  EXPECT_EQ(r.Items[9].Issue, "no_totp");
}

TEST(SecurityReport, RoundingHalvesAwayFromZero) {
  auto withOneNoTotp = [](std::uint8_t n) {
    std::vector<Item> items{rec(1, ItemKindLogin, {totp("")})};
    for (std::uint8_t i = 2; i <= n; ++i) items.push_back(rec(i, ItemKindNote, {}));
    return report(items);
  };
  EXPECT_EQ(withOneNoTotp(4).Score, 88);  // 87.5
  EXPECT_EQ(withOneNoTotp(8).Score, 94);  // 93.75
}

TEST(SecurityReport, OneRecordThatIsEverythingIsListedWeakOnly) {
  const SecurityReport r = report({rec(1, ItemKindLogin, {pw("abc"), pw("abc")})});
  EXPECT_EQ(r.Weak, 1);
  EXPECT_EQ(r.Reused, 1);
  EXPECT_EQ(r.NoTotp, 1);
  EXPECT_EQ(r.Score, 0);  // raw -100, clamped
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Issue, "weak");
}

TEST(SecurityReport, EdgeRecords) {
  // Empty password with no TOTP: only the TOTP check fires.
  SecurityReport r = report({rec(1, ItemKindLogin, {pw(""), totp("")})});
  EXPECT_EQ(r.Weak, 0);
  EXPECT_EQ(r.Reused, 0);
  EXPECT_EQ(r.NoTotp, 1);

  // A strong password next to a weak one: not weak. A TOTP seed: not lacking.
  r = report({rec(1, ItemKindLogin, {pw("abc"), pw(kStrong), totp("SEED")})});
  EXPECT_EQ(r, (SecurityReport{1, 0, 0, 0, 100, {}}));

  // Reuse compares exact bytes: one case change and neither is reused.
  r = report(
      {rec(1, ItemKindNote, {pw(kStrong)}), rec(2, ItemKindNote, {pw("str0ng!Passw0rd#1")})});
  EXPECT_EQ(r.Reused, 0);

  // A reused password that is not a password field elsewhere does not count.
  r = report({rec(1, ItemKindNote, {pw(kStrong)}),
              rec(2, ItemKindNote, {pw(kStrong, FieldTypeTotp, "password")})});
  EXPECT_EQ(r.Reused, 0);
}

}  // namespace
}  // namespace velmora::core
