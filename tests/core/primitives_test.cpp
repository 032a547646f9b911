#include <gtest/gtest.h>

#include "common/vectors.hpp"
#include "core/primitives.hpp"

namespace velmora::core {
namespace {

using testing::hex;
using testing::unhex;

Bytes key32(std::uint8_t fill) {
  return Bytes(KeyLen, fill);
}

TEST(Aead, MatchesGcmPaperVectors) {
  for (const auto& v : testing::loadVectors("aes256gcm_nist.txt")) {
    auto key = unhex(v.at("key")), iv = unhex(v.at("iv")), aad = unhex(v.at("aad"));
    auto sealed = aeadSeal(key, iv, aad, unhex(v.at("pt")));
    ASSERT_TRUE(sealed) << sealed.error().msg;
    EXPECT_EQ(hex(*sealed), v.at("ct") + v.at("tag"));
    auto opened = aeadOpen(key, iv, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex(*opened), v.at("pt"));
  }
}

TEST(SealedBox, EmptyPlaintextIs28BytesAndOpens) {
  auto box = sealBox(key32(1), util::asBytes("ad"), {});
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), 28u);
  auto pt = openBox(key32(1), util::asBytes("ad"), *box);
  ASSERT_TRUE(pt);
  EXPECT_TRUE(pt->empty());
}

TEST(SealedBox, EveryTamperFailsWithAeadCode) {
  const Bytes key = key32(7), ad = util::toBytes(std::string_view("record"));
  const Bytes pt = util::toBytes(std::string_view("correct horse battery staple"));
  auto box = sealBox(key, ad, pt);
  ASSERT_TRUE(box);
  ASSERT_EQ(box->size(), pt.size() + 28);
  auto expectAead = [](const Result<SecretBytes>& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrCodeAead);
    EXPECT_EQ(r.error().msg, "gcm open: cipher: message authentication failed");
  };
  for (std::size_t i = 0; i < box->size(); ++i) {
    Bytes bad = *box;
    bad[i] ^= 0x01;
    expectAead(openBox(key, ad, bad));
  }
  expectAead(openBox(key32(8), ad, *box));
  expectAead(openBox(key, util::toBytes(std::string_view("other")), *box));
  expectAead(openBox(key, ad, ByteView(*box).first(27)));
}

TEST(SealedBox, WrongKeyLengthIsACryptoError) {
  auto r = sealBox(Bytes(16, 0), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrCodeCrypto);
  EXPECT_EQ(r.error().msg, "aes: crypto/aes: invalid key size 16");
}

TEST(Random, FreshValuesOfTheRightSize) {
  auto a = random16(), b = random16();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(33)->size(), 33u);
  EXPECT_EQ(randomNonce()->size(), NonceLen);
}

TEST(Argon2id, MatchesRfc9106Vector) {
  auto v = testing::loadVectors("argon2id_rfc9106.txt").at(0);
  ArgonParams p{static_cast<std::uint32_t>(std::stoul(v.at("m"))),
                static_cast<std::uint32_t>(std::stoul(v.at("t"))),
                static_cast<std::uint32_t>(std::stoul(v.at("p"))), 16};
  auto key = detail::argon2idKeyed(unhex(v.at("password")), unhex(v.at("salt")),
                                   unhex(v.at("secret")), unhex(v.at("ad")), p);
  ASSERT_TRUE(key) << key.error().msg;
  EXPECT_EQ(hex(*key), v.at("tag"));
}

TEST(Argon2id, CountsRunsAndIsDeterministic) {
  const ArgonParams p{64, 1, 2, 16};
  const auto before = argon2idRunCount();
  auto a = argon2id(util::asBytes("pw"), Bytes(16, 9), p);
  auto b = argon2id(util::asBytes("pw"), Bytes(16, 9), p);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), KeyLen);
  EXPECT_TRUE(util::constantTimeEqual(*a, *b));
  EXPECT_EQ(argon2idRunCount(), before + 2);
}

struct ArgonCase {
  ArgonParams p;
  ErrorCode argonCode;
  std::string argonMsg;     // from argon2id; empty when it would run
  std::string validateMsg;  // from validate; empty when valid
};

TEST(Argon2id, CeilingsAndRangeChecksInOrder) {
  const std::vector<ArgonCase> cases = {
      {{65536, 3, 4, 16}, ErrCodeKdf, "", ""},
      {{7, 1, 1, 16}, ErrCodeKdf, "m_cost < 8*p_cost: 7 < 8*1", "m_cost < 8*p_cost: 7 < 8*1"},
      {{0, 3, 4, 16}, ErrCodeKdf, "m_cost < 8*p_cost: 0 < 8*4", "m_cost out of range: 0"},
      {{1048577, 3, 4, 16},
       ErrCodeKdf,
       "m_cost above the ceiling: 1048577 > 1048576",
       "m_cost out of range: 1048577"},
      {{64, 33, 4, 16}, ErrCodeKdf, "t_cost above the ceiling: 33 > 32", "t_cost out of range: 33"},
      {{64, 3, 17, 16}, ErrCodeKdf, "p_cost above the ceiling: 17 > 16", "p_cost out of range: 17"},
      {{64, 0, 4, 16}, ErrCodeKdf, "t_cost out of range: 0", "t_cost out of range: 0"},
      {{64, 3, 0, 16}, ErrCodeKdf, "p_cost out of range: 0", "p_cost out of range: 0"},
      {{65536, 3, 4, 7}, ErrCodeKdf, "", "salt_len out of range: 7"},
      {{65536, 3, 4, 65}, ErrCodeKdf, "", "salt_len out of range: 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validateMsg + " / " + c.argonMsg);
    auto v = c.p.validate();
    if (c.validateMsg.empty()) {
      EXPECT_TRUE(v);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), (Error{ErrCodeFormat, c.validateMsg}));
    }
    if (!c.argonMsg.empty()) {
      auto k = argon2id(util::asBytes("pw"), Bytes(16, 0), c.p);
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error(), (Error{c.argonCode, c.argonMsg}));
    }
  }
}

TEST(Hkdf, MatchesRfc5869Vectors) {
  for (const auto& v : testing::loadVectors("hkdf_rfc5869.txt")) {
    auto okm = hkdfDerive(unhex(v.at("ikm")), unhex(v.at("salt")), unhex(v.at("info")));
    ASSERT_TRUE(okm) << okm.error().msg;
    EXPECT_EQ(hex(*okm), v.at("okm"));
  }
}

TEST(Canon, IdThenBigEndianRevision) {
  ID id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  auto c = canon(id, 0x0102030405060708ull);
  EXPECT_EQ(hex(c), "000102030405060708090a0b0c0d0e0f0102030405060708");
}

TEST(Errors, CodeOfLooksAtTheValueItself) {
  util::Error plain = ErrUnlock;
  EXPECT_EQ(CodeOf(plain), ErrCodeUnlock);
  EXPECT_TRUE(IsUnlock(plain));
  auto wrapped = util::Error::wrap("sync", plain);
  EXPECT_EQ(wrapped.text(), "sync: unlock: wrong password or corrupted vault");
  EXPECT_EQ(CodeOf(wrapped), std::nullopt);
  EXPECT_FALSE(IsUnlock(wrapped));
  EXPECT_TRUE(wrapped.is(ErrUnlock));
  EXPECT_FALSE(wrapped.is(ErrLocked));
  EXPECT_EQ(NewError(ErrCodeFormat, "bad %s %d", "thing", 7).msg, "bad thing 7");
  EXPECT_EQ(NewError(ErrCodeFormat, "100%% plain").msg, "100% plain");
}

TEST(Wipe, ZeroesInPlaceAndLeavesEmptyAlone) {
  Bytes b = {1, 2, 3};
  Wipe(b);
  EXPECT_EQ(b, (Bytes{0, 0, 0}));
  Bytes empty;
  Wipe(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace velmora::core
