/*
 * Checks the codes that carry a vault hand-over from one device's screen to another, and the
 * addresses put in them. encodeVaultQR and typedVaultCode write a code, parseVaultQR reads both
 * forms back into the same payload or says why it cannot, and dialableVaultAddrs narrows a list to
 * what may be dialled. On the showing side candidateAddrs picks and orders what is announced. The
 * inputs are literals, so no network is used and the tests share no state.
 */
#include <gtest/gtest.h>

#include "desktop/nearby/transfer_codes.hpp"
#include "util/codec.hpp"

namespace velmora::desktop {
namespace {

TEST(VaultQR, AcceptsAHandOverCodeInsideOtherText) {
  // The nested object in extra puts a closing brace before the last one, so cutting the text at
  // the first closing brace would leave unreadable JSON. Unknown keys are skipped.
  const std::string code =
      R"(scan: {"v":2,"kind":"vault","role":"take","addr":["192.168.1.5:4100","10.0.0.2:4100",)"
      R"("a:1","b:1","c:1","d:1","e:1","f:1","g:1"],"pin":"00112233445566778899aabbccddeeff",)"
      R"("name":"Desk","extra":{"ignored":true}} trailing)";
  auto p = parseVaultQR(code);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->Role, "take");
  // Nine addresses go in and the first eight stay, in order, so g:1 is dropped.
  ASSERT_EQ(p->Addr.size(), 8u);
  EXPECT_EQ(p->Addr.front(), "192.168.1.5:4100");
  EXPECT_EQ(p->Addr.back(), "f:1");
  EXPECT_EQ(p->PIN, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(p->Name, "Desk");
}

TEST(VaultQR, TheTypedFormCarriesRoleFirstAddressAndTheWholePin) {
  const util::Bytes pin = *util::hexDecode("00112233445566778899aabbccddeeff");
  const std::vector<std::string> addrs = {"192.168.1.5:4100", "10.0.0.2:4100"};
  for (const std::string role : {"give", "take"}) {
    const std::string code = typedVaultCode(role, addrs, pin);
    SCOPED_TRACE(code);
    // Nine groups need eight separators: 43 + 8 = 51.
    EXPECT_EQ(code.size(), 51u);  // 43 characters in groups of five
    auto p = parseVaultQR("  " + code + "\n");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->V, vaultQRVersion);
    EXPECT_EQ(p->Kind, "vault");
    EXPECT_EQ(p->Role, role);
    EXPECT_EQ(p->Addr, std::vector<std::string>{"192.168.1.5:4100"});
    EXPECT_EQ(p->PIN, "00112233445566778899aabbccddeeff");
  }
  // Nothing to write it with: no dotted address with a port first, or no whole PIN.
  EXPECT_EQ(typedVaultCode("give", {"host:4100"}, pin), "");
  EXPECT_EQ(typedVaultCode("give", {"10.0.0.2"}, pin), "");
  // The port must be in plain decimal form; a leading zero is enough to get an empty code.
  EXPECT_EQ(typedVaultCode("give", {"10.0.0.2:04100"}, pin), "");
  EXPECT_EQ(typedVaultCode("give", {}, pin), "");
  // The PIN is 16 bytes here; 15 give no code rather than a shorter one.
  EXPECT_EQ(typedVaultCode("give", addrs, util::ByteView(pin).first(15)), "");
  EXPECT_EQ(typedVaultCode("both", addrs, pin), "");

  auto refusal = [](std::string_view text) {
    auto r = parseVaultQR(text);
    return r ? std::string("accepted") : r.error().text();
  };
  std::string code = typedVaultCode("give", addrs, pin);
  // Swapping to B when the character is already A makes sure the code really changes.
  code[7] = code[7] == 'A' ? 'B' : 'A';
  EXPECT_EQ(refusal(code), "the code has a typo: check it and type it again");
  // A typed join code (it names its server) is no hand-over code.
  EXPECT_EQ(refusal("sync.example.org ABCDE-FGHJK-LMNPQ"),
            "this is not a vault transfer code: no data found");
}

TEST(VaultQR, Refusals) {
  // The fields other than v, so that a case can vary the version alone. A missing v counts as a
  // join code, like v 1, and -1 gets the same answer as 3.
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

TEST(VaultQR, WrittenCodesReadBackWithAtMostEightAddresses) {
  vaultQRPayload p{vaultQRVersion, "vault", "take", {}, std::string(32, 'a'), ""};
  for (int i = 1; i <= 10; ++i) p.Addr.push_back("192.168.1." + std::to_string(i) + ":4100");
  const std::string code = encodeVaultQR(p);
  // An empty name is left out of the JSON, not written as an empty string.
  EXPECT_EQ(code.find("\"name\""), std::string::npos);
  auto back = parseVaultQR(code);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Addr.size(), maxVaultAddrs);
  EXPECT_EQ(back->Addr.front(), "192.168.1.1:4100");
  p.Name = "laptop";
  EXPECT_TRUE(
      encodeVaultQR(p).ends_with(R"("pin":")" + std::string(32, 'a') + R"(","name":"laptop"})"));
  // The writer puts out the version it is given, so it is the reader that refuses 1 and 3.
  for (int v : {1, 3}) {
    p.V = v;
    auto r = parseVaultQR(encodeVaultQR(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), v == 1 ? "this is a device join code, not a vault transfer code"
                                       : "the code was created by a newer version of the app");
  }
}

TEST(VaultQR, OnlyDottedIPv4WithAPortIsDialled) {
  // Unusable entries are dropped without an error. Ports 1 and 65535 are the ends of the accepted
  // range, while 0 and 65536, signs, a leading zero and a three-part address fail. Only an empty
  // result is an error.
  auto ok = dialableVaultAddrs({"10.0.0.1:1", "host.example:80", "[::1]:80", "1.2.3.4:0",
                                "1.2.3.4:65536", "1.2.3.4", "01.2.3.4:80", "1.2.3.4:+80",
                                "1.2.3.4:-1", "1.2.3:80", "5.6.7.8:65535"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"10.0.0.1:1", "5.6.7.8:65535"}));
  auto none = dialableVaultAddrs({"evil.example:443", "127.0.0.1:99999"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the code has no device address");
}

TEST(VaultAddrs, PrivateFirstNoLoopbackOrLinkLocal) {
  const std::vector<netInterface> ifaces = {
      {true, true, {"127.0.0.1"}},
      {true, false, {"169.254.3.4", "8.8.4.4", "192.168.0.7", "8.8.4.4"}},
      {false, false, {"10.9.9.9"}},
      {true, false, {"172.16.0.1", "172.32.0.1", "0.0.0.0"}},
  };
  EXPECT_EQ(candidateAddrs(4100, ifaces),
            (std::vector<std::string>{"192.168.0.7:4100", "172.16.0.1:4100", "8.8.4.4:4100",
                                      "172.32.0.1:4100"}));
  // Link-local only: nothing to announce, the device counts as offline.
  EXPECT_TRUE(candidateAddrs(4100, {{true, false, {"169.254.1.1"}}}).empty());
  EXPECT_TRUE(candidateAddrs(0, ifaces).empty());
  std::vector<netInterface> many(1, netInterface{true, false, {}});
  for (int i = 1; i <= 12; ++i) many[0].ipv4.push_back("10.0.0." + std::to_string(i));
  EXPECT_EQ(candidateAddrs(1, many).size(), maxVaultAddrs);
  EXPECT_EQ(portOfAddr("1.2.3.4:4100"), 4100);
  EXPECT_EQ(portOfAddr("1.2.3.4"), 0);
  EXPECT_EQ(portOfAddr("1.2.3.4:x"), 0);
  EXPECT_EQ(addrRank("192.168.1.1:5"), 0);
  // Text that is no address ranks with the public ones instead of failing.
  EXPECT_EQ(addrRank("nonsense"), 1);
}

}  // namespace
}  // namespace velmora::desktop
