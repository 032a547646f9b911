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
  ASSERT_EQ(p->Addr.size(), 8u);
  EXPECT_EQ(p->Addr.front(), "192.168.1.5:4100");
  EXPECT_EQ(p->Addr.back(), "f:1");
  EXPECT_EQ(p->PIN, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(p->Name, "Desk");
}

TEST(VaultQR, Refusals) {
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

std::string pairing(const std::string& members) {
  return "{" + members + "}";
}

TEST(PairingQR, AcceptsAPairingCode) {
  util::Bytes secret(32);
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7);
  const std::string b64 = util::Base64::rawUrl().encode(secret);
  auto s = parsePairingQR("QR " + pairing(R"("v":1,"kind":"pair","secret":")" + b64 +
                                          R"(","device":"00112233445566778899AABBCCDDEEFF",)"
                                          R"("name":"Laptop","expires":1700000000)"));
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(util::constantTimeEqual(s->Secret.view(), secret));
  EXPECT_EQ(s->Device, "00112233445566778899AABBCCDDEEFF");
  EXPECT_EQ(s->Name, "Laptop");
  EXPECT_EQ(s->Expires.time_since_epoch().count(), 1700000000);
}

TEST(PairingQR, Refusals) {
  const std::string secret = util::Base64::rawUrl().encode(util::Bytes(32, 1));
  const std::string dev = R"("device":"00112233445566778899aabbccddeeff")";
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"nothing", "this is not a device pairing code"},
      {"{broken", "this is not a device pairing code"},
      {"{broken}", "this is not a device pairing code: the data cannot be read"},
      {pairing(R"("v":1,"kind":"pair","expires":"soon")"),
       "this is not a device pairing code: the data cannot be read"},
      {pairing(R"("v":1,"kind":"vault")"), "this is not a device pairing code"},
      {pairing(R"("v":2,"kind":"pair")"), "the code was created by a newer version of the app"},
      {pairing(R"("kind":"pair")"),
       "this is not a device pairing code: unsupported format version 0"},
      {pairing(R"("v":1,"kind":"pair","secret":"AAAA",)" + dev),
       "this is not a device pairing code: the secret is damaged"},
      {pairing(R"("v":1,"kind":"pair","secret":")" + secret + R"(=",)" + dev),
       "this is not a device pairing code: the secret is damaged"},
      {pairing(R"("v":1,"kind":"pair","secret":")" + secret + R"(","device":"0011")"),
       "this is not a device pairing code: the device id is damaged"},
      {pairing(R"("v":1,"kind":"pair","secret":")" + secret +
               R"(","device":"zz112233445566778899aabbccddeeff")"),
       "this is not a device pairing code: the device id is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parsePairingQR(c.text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
    EXPECT_TRUE(s.error().is(errNotPairingCode()) ||
                c.want == "the code was created by a newer version of the app");
  }
}

}  // namespace
}  // namespace velmora::desktop
