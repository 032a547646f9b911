// The invite's typed code and QR text: normal form, display form, and the reader's refusals.
#include <gtest/gtest.h>

#include "peers/peers.hpp"
#include "util/codec.hpp"

namespace velmora::peers {
namespace {

// Copies the secret into an ordinary string so that the test macros can compare and print it.
std::string plain(const SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.view().data()), b.size());
}

TEST(PairingCode, Normalises) {
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"k7m2-9xq4-ab3d-ef5g-h", "K7M29XQ4AB3DEF5GH"},
      {"  K7M2 9XQ4.AB3D_EF5G-H\t", "K7M29XQ4AB3DEF5GH"},
      {"K-7-M-2-9-X-Q-4-A-B-3-D-E-F-5-G-H", "K7M29XQ4AB3DEF5GH"},
      {"iLoO-1100-0000-0000-0", "11001100000000000"},
      {"ABCD-EFGH-JKMN-PQRS-TVWX", "ABCDEFGHJKMNPQRSTVWX"},  // 20 symbols: older builds
      {"ABCD-EFGH-JKMN-PQRS", std::nullopt},                 // 16
      {"ABCD-EFGH-JKMN-PQRS-TV", std::nullopt},              // 18
      {"ABCD-EFGH-JKMN-PQRS-TVW", std::nullopt},             // 19
      {"ABCD-EFGH-JKMN-PQRS-TVWXY", std::nullopt},           // 21
      {"UBCD-EFGH-JKMN-PQRS-T", std::nullopt},               // "U" is not a symbol
      {"ABCD/EFGH-JKMN-PQRS-T", std::nullopt},
      {"ABCD-EFGH-JKMN-PQRS-\xC3\x89", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto got = normalizePairingCode(c.typed);
    // Asserting that both sides agree on having a value makes it sound to dereference both below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(plain(*got), *c.want);
    }
  }
}

TEST(PairingCode, NewCodesReadBackThroughTheirDisplayForm) {
  // Codes differ from run to run, so several are tried.
  for (int i = 0; i < 20; ++i) {
    auto code = newPairingCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), pairingCodeLength);
    const std::string shown = formatPairingCode(code->view());
    // Seventeen symbols in groups of four need four dashes, 17 + 4 = 21, and the last group holds
    // a single symbol. The dashes therefore stand at 4, 9, 14 and 19.
    ASSERT_EQ(shown.size(), 21u);
    for (std::size_t p : {4u, 9u, 14u, 19u}) EXPECT_EQ(shown[p], '-') << shown;
    auto back = normalizePairingCode(shown);
    ASSERT_TRUE(back) << shown;
    EXPECT_EQ(plain(*back), plain(*code));
  }
}

TEST(PairingQR, BuiltTextReadsBack) {
  auto secret = newPairingSecret();
  ASSERT_TRUE(secret);
  ASSERT_EQ(secret->size(), 32u);
  // The quotes in the name check that it is escaped when written and restored when read.
  auto qr = buildPairingQR(secret->view(), "00112233445566778899aabbccddeeff", "Desk \"A\"",
                           Time::fromUnix(1800000600));
  ASSERT_TRUE(qr);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // fixes the order of the first members as well as their values.
  EXPECT_EQ(qr->rfind(R"({"v":1,"kind":"pair","secret":")", 0), 0u) << *qr;
  auto s = parsePairingQR(*qr);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(util::constantTimeEqual(s->Secret.view(), secret->view()));
  EXPECT_EQ(s->Device, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(s->Name, "Desk \"A\"");
  EXPECT_EQ(s->Expires.time_since_epoch().count(), 1800000600);
}

// Adds the outer braces, so cases can be put together from raw string pieces holding just the
// members.
std::string pairing(const std::string& members) {
  return "{" + members + "}";
}

TEST(PairingQR, AcceptsAPairingCode) {
  util::Bytes secret(32);
  // The largest value is 31 * 7 = 217, so nothing wraps and all 32 bytes differ; a lost or swapped
  // byte would show.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7);
  const std::string b64 = util::Base64::rawUrl().encode(secret);
  // Text before the opening brace is skipped. The device id comes back in the case it was written
  // in, so a caller comparing ids has to allow for upper case.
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
  // Well-formed Base64 that decodes to one byte too few, so the length check alone has to refuse
  // it.
  const std::string short31 = util::Base64::rawUrl().encode(util::Bytes(31, 1));
  const std::string dev = R"("device":"00112233445566778899aabbccddeeff")";
  struct Case {
    std::string text, want;
  };
  // The rows follow the reader's stages. Without a closing brace the text is no code at all, while
  // "{broken}" gets as far as parsing and earns the longer message. A missing version reads as 0,
  // and version 2 is reported even though the secret and device are absent, so the version is
  // judged before them. Rows for a damaged device id carry a good secret, since otherwise the
  // secret could be blamed. Padding after the Base64 is refused too.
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
      {pairing(R"("v":0,"kind":"pair")"),
       "this is not a device pairing code: unsupported format version 0"},
      {pairing(R"("v":1,"kind":"pair","secret":")" + short31 + R"(",)" + dev),
       "this is not a device pairing code: the secret is damaged"},
      {pairing(R"("v":1,"kind":"pair","secret":")" + secret +
               R"(","device":"00112233445566778899aabbccddee")"),
       "this is not a device pairing code: the device id is damaged"},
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
    // Callers can tell these refusals by error kind as well as by text. The newer-version message
    // is exempt, as it concerns a real pairing code that this build cannot read.
    EXPECT_TRUE(s.error().is(errNotPairingCode()) ||
                c.want == "the code was created by a newer version of the app");
  }
}

}  // namespace
}  // namespace velmora::peers
