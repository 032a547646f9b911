/*
 * Feeds text to parseVaultQR and looks at what comes back: the fields of an accepted vault
 * hand-over code, or the exact wording of a refusal. The first test hides a good code among other
 * words and unknown fields. The second goes through a table of bad ones, where the text matters as
 * much as the failure, since it tells a join code from a code of a newer app or a damaged one.
 */
#include <gtest/gtest.h>

#include "desktop/transfer_codes.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {
namespace {

TEST(VaultQR, AcceptsAHandOverCodeInsideOtherText) {
  const std::string code =
      R"(scan: {"v":2,"kind":"vault","role":"take","addr":["192.168.1.5:4100","10.0.0.2:4100",)"
      R"("a:1","b:1","c:1","d:1","e:1","f:1","g:1"],"pin":"00112233445566778899aabbccddeeff",)"
      R"("name":"Desk","extra":{"ignored":true}} trailing)";
  auto p = parseVaultQR(code);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Role, "take");
  // The code lists nine addresses and eight are kept, in their order: "f:1" is the eighth, and
  // "g:1" falls off the end without failing the parse.
  ASSERT_EQ(p->Addr.size(), 8u);
  EXPECT_EQ(p->Addr.front(), "192.168.1.5:4100");
  EXPECT_EQ(p->Addr.back(), "f:1");
  EXPECT_EQ(p->PIN, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(p->Name, "Desk");
}

TEST(VaultQR, Refusals) {
  // Has neither braces nor a version, so a case can put its own "v" in front, or none at all,
  // which reads like version 1.
  const std::string ok = R"("kind":"vault","role":"give","addr":["1.2.3.4:5"],"pin":"ab")";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"no braces here", "this is not a vault transfer code: no data found"},
      {"} reversed {", "this is not a vault transfer code: no data found"},
      {"{not json}", "this is not a vault transfer code: the data cannot be read"},
      {R"({"v":"2",)" + ok + "}", "this is not a vault transfer code: the data cannot be read"},
      {R"({"v":2.5,)" + ok + "}", "this is not a vault transfer code: the data cannot be read"},
      {R"({"v":2,"kind":"vault","role":"give","addr":[7],"pin":"ab"})",
       "this is not a vault transfer code: the data cannot be read"},
      {"{" + ok + "}", "this is a device join code, not a vault transfer code"},
      {R"({"v":1,)" + ok + "}", "this is a device join code, not a vault transfer code"},
      {R"({"v":3,)" + ok + "}", "the code was created by a newer version of the app"},
      {R"({"v":-1,)" + ok + "}", "the code was created by a newer version of the app"},
      {R"({"v":2,"kind":"pair","role":"give","addr":["x"],"pin":"ab"})",
       "this is not a vault transfer code"},
      {R"({"v":2,"kind":"vault","role":"send","addr":["x"],"pin":"ab"})",
       "the code does not say who gives the vault"},
      {R"({"v":2,"kind":"vault","role":"give","addr":[],"pin":"ab"})",
       "the code has no device address"},
      {R"({"v":2,"kind":"vault","role":"give","addr":["x"]})", "the code has no access code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseVaultQR(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.want);
  }
}

}  // namespace
}  // namespace velmora::desktop
