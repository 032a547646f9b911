#include <gtest/gtest.h>

#include "common/vectors.hpp"
#include "core/peer_keys.hpp"
#include "core/session.hpp"

namespace velmora::core {
namespace {

using testing::hex;
using testing::unhex;

TEST(X25519, MatchesRfc7748) {
  for (const auto& v : testing::loadVectors("x25519_rfc7748.txt")) {
    if (v.contains("scalar")) {
      auto out = detail::x25519(unhex(v.at("scalar")), unhex(v.at("u")));
      ASSERT_TRUE(out) << out.error().msg;
      EXPECT_EQ(hex(*out), v.at("out"));
      continue;
    }
    for (const char* who : {"alice", "bob"}) {
      auto pub = detail::x25519Public(unhex(v.at(std::string(who) + "_priv")));
      ASSERT_TRUE(pub);
      EXPECT_EQ(hex(*pub), v.at(std::string(who) + "_pub"));
    }
    auto ab = detail::x25519(unhex(v.at("alice_priv")), unhex(v.at("bob_pub")));
    auto ba = detail::x25519(unhex(v.at("bob_priv")), unhex(v.at("alice_pub")));
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(hex(*ab), v.at("shared"));
    EXPECT_EQ(hex(*ba), v.at("shared"));
  }
}

TEST(PeerDerivations, MatchPythonReference) {
  const auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bobPub = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  for (const auto& v : testing::loadVectors("peer_tokens.txt")) {
    const auto secret = unhex(v.at("secret")), salt = unhex(v.at("salt"));
    Result<SecretBytes> got = std::unexpected(Error{});
    if (v.at("kind") == "pin") got = DerivePINToken(secret, salt);
    if (v.at("kind") == "saved") got = DeriveSavedDeviceToken(secret, salt);
    if (v.at("kind") == "session") got = DeriveSessionKey(alice, bobPub, salt);
    ASSERT_TRUE(got) << v.at("kind") << ": " << got.error().msg;
    EXPECT_EQ(hex(*got), v.at("out")) << v.at("kind") << " " << v.at("secret");
  }
}

TEST(PeerDerivations, InputChecks) {
  struct Case {
    const char* name;
    Result<SecretBytes> got;
    std::string msg;
  };
  Case cases[] = {
      {"pin salt 31", DerivePINToken({}, Bytes(31)), "pin_token: the salt is not 32 bytes"},
      {"saved secret 12, bad salt too", DeriveSavedDeviceToken(Bytes(12, 1), Bytes(5)),
       "saved-device token: the secret is shorter than 13 bytes"},
      {"saved salt 33", DeriveSavedDeviceToken(Bytes(13, 1), Bytes(33)),
       "saved-device token: the salt is not 32 bytes"},
      {"low-order peer key", DeriveSessionKey(Bytes(32, 9), Bytes(32, 0), {}),
       "x25519 ecdh: crypto/ecdh: bad X25519 remote ECDH input: low order point"},
      {"short private key", DeriveSessionKey(Bytes(31, 9), Bytes(32, 9), {}),
       "x25519 private key: crypto/ecdh: invalid private key size"},
      {"short public key", DeriveSessionKey(Bytes(32, 9), Bytes(31, 9), {}),
       "x25519 public key: crypto/ecdh: invalid public key"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().code, ErrCodeCrypto) << c.name;
    EXPECT_EQ(c.got.error().msg, c.msg) << c.name;
  }
  EXPECT_TRUE(DeriveSavedDeviceToken(Bytes(13, 1), Bytes(32)));
}

TEST(SessionKeys, BothSidesAgreeAndSaltSeparates) {
  auto a = GenerateSessionKeys(), b = GenerateSessionKeys();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->priv.size(), 32u);
  EXPECT_NE(a->pub, b->pub);
  auto pubA = detail::x25519Public(a->priv);
  ASSERT_TRUE(pubA);
  EXPECT_EQ(*pubA, a->pub);
  const Bytes salt1(32, 1), salt2(32, 2);
  auto kab = DeriveSessionKey(a->priv, b->pub, salt1);
  auto kba = DeriveSessionKey(b->priv, a->pub, salt1);
  auto other = DeriveSessionKey(b->priv, a->pub, salt2);
  ASSERT_TRUE(kab && kba && other);
  EXPECT_EQ(hex(*kab), hex(*kba));
  EXPECT_NE(hex(*kab), hex(*other));
}

TEST(SessionBox, OpenRules) {
  const Bytes key(32, 3);
  auto box = SealSession(key, util::asBytes("A"), util::asBytes("payload"));
  auto again = SealSession(key, util::asBytes("A"), util::asBytes("payload"));
  ASSERT_TRUE(box && again);
  EXPECT_NE(*box, *again);
  ASSERT_TRUE(OpenSession(key, util::asBytes("A"), *again));
  auto pt = OpenSession(key, util::asBytes("A"), *box);
  ASSERT_TRUE(pt);
  EXPECT_EQ(util::asChars(*pt), "payload");

  struct Case {
    const char* name;
    Bytes ad, box;
    ErrorCode code;
    std::string msg;
  };
  const std::string gcm = "gcm open: cipher: message authentication failed";
  const Case cases[] = {
      {"other ad", util::toBytes(std::string_view("B")), *box, ErrCodeAead, gcm},
      {"11 bytes", util::toBytes(std::string_view("A")), Bytes(11), ErrCodeFormat,
       "session box too short: 11 bytes"},
      {"12 bytes", util::toBytes(std::string_view("A")), Bytes(12), ErrCodeAead, gcm},
      {"27 bytes", util::toBytes(std::string_view("A")), Bytes(27), ErrCodeAead, gcm},
  };
  for (const auto& c : cases) {
    auto r = OpenSession(key, c.ad, c.box);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().msg, c.msg) << c.name;
  }
}

TEST(ChannelKey, IsFresh32Bytes) {
  auto a = NewChannelKey(), b = NewChannelKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(hex(*a), hex(*b));
}

}  // namespace
}  // namespace velmora::core
