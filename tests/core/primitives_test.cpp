/*
 * Checks the cryptographic layer from AES-GCM up through sealed boxes, key derivation, the bytes
 * that bind a box to its record, error codes and wiping. Published vectors pin the exact output,
 * while the other tests cover round trips, error texts and what a failed call leaves in the
 * caller's buffer. Calls that can fail return either a value or an error, so a test asserts which
 * one it has before reading it. The Argon2id run counter outlives a single test and is therefore
 * compared as a difference.
 */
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
    // The tag follows the ciphertext in one buffer, and aeadOpen expects that same layout.
    EXPECT_EQ(hex(*sealed), v.at("ct") + v.at("tag"));
    auto opened = aeadOpen(key, iv, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex(*opened), v.at("pt"));
  }
}

TEST(Aead, IntoCallerBufferMatchesOneShotAndWorksInPlace) {
  const Bytes key = key32(3), nonce(NonceLen, 9), ad = util::toBytes(std::string_view("ad"));
  // The lengths lie around the 16-byte AES block, and 4101 gives 256 full blocks plus 5 bytes.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 4096u + 5u}) {
    Bytes pt(len);
    for (std::size_t i = 0; i < len; ++i) pt[i] = static_cast<std::uint8_t>(i * 7);
    auto want = aeadSeal(key, nonce, ad, pt);
    ASSERT_TRUE(want);

    Bytes out(len + TagLen);
    ASSERT_TRUE(aeadSealTo(key, nonce, ad, pt, out)) << len;
    EXPECT_EQ(out, *want) << len;

    // In place both ways: the plaintext's own buffer becomes the ciphertext and back.
    Bytes buf = pt;
    // The buffer must grow before a view of it is taken, since growing may move it. The extra 16
    // bytes receive the tag.
    buf.resize(len + TagLen);
    ASSERT_TRUE(aeadSealTo(key, nonce, ad, ByteView(buf).first(len), buf)) << len;
    EXPECT_EQ(buf, *want) << len;
    // Opening reads the tag at the end but writes only the first len bytes, so the old tag stays
    // in buf and is left out of the comparison below.
    ASSERT_TRUE(aeadOpenTo(key, nonce, ad, buf, std::span(buf).first(len))) << len;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)), pt) << len;
  }
}

TEST(Aead, IntoCallerBufferErrors) {
  const Bytes key = key32(3), nonce(NonceLen, 9);
  const Bytes pt = util::toBytes(std::string_view("attack at dawn"));
  auto sealed = aeadSeal(key, nonce, {}, pt);
  ASSERT_TRUE(sealed);
  Bytes tampered = *sealed;
  tampered.back() ^= 1;
  // Filled with 0xee so that the zeros expected at the end prove the buffer was cleared, not
  // merely left untouched.
  Bytes out(pt.size(), 0xee);
  struct Case {
    const char* name;
    Status got;
    ErrorCode code;
    std::string msg;
  };
  // Output sizes must match exactly: sealing 14 bytes needs 14 + 16 = 30, so 29 is refused, and
  // opening needs 14, so 15 is refused although it would fit.
  Bytes small(pt.size() + TagLen - 1), big(pt.size() + 1);
  // The calls run in the order listed, and the bad tag comes last so that out shows what that case
  // left. An input of 15 bytes cannot even hold a tag, yet it reports an authentication failure
  // like a wrong tag does.
  const Case cases[] = {
      {"seal short output", aeadSealTo(key, nonce, {}, pt, small), ErrCodeCrypto,
       "gcm: output buffer of 29 bytes, want 30"},
      {"open long output", aeadOpenTo(key, nonce, {}, *sealed, big), ErrCodeCrypto,
       "gcm: output buffer of 15 bytes, want 14"},
      {"open bad key", aeadOpenTo(Bytes(16, 0), nonce, {}, *sealed, out), ErrCodeCrypto,
       "aes: crypto/aes: invalid key size 16"},
      {"open short input", aeadOpenTo(key, nonce, {}, ByteView(*sealed).first(15), out),
       ErrCodeAead, "gcm open: cipher: message authentication failed"},
      {"open bad tag", aeadOpenTo(key, nonce, {}, tampered, out), ErrCodeAead,
       "gcm open: cipher: message authentication failed"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().code, c.code) << c.name;
    EXPECT_EQ(c.got.error().msg, c.msg) << c.name;
  }
  // The bad tag's unauthenticated plaintext does not stay behind.
  EXPECT_EQ(out, Bytes(pt.size(), 0));
}

TEST(SealedBox, EmptyPlaintextIs28BytesAndOpens) {
  auto box = sealBox(key32(1), util::asBytes("ad"), {});
  ASSERT_TRUE(box);
  // A box carries its own 12-byte nonce and 16-byte tag, so 28 is the smallest size that can open.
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
  // The box has 28 + 28 = 56 bytes, and one bit is flipped in each, which covers nonce, ciphertext
  // and tag. The error is the same wherever the damage lies.
  for (std::size_t i = 0; i < box->size(); ++i) {
    Bytes bad = *box;
    bad[i] ^= 0x01;
    expectAead(openBox(key, ad, bad));
  }
  expectAead(openBox(key32(8), ad, *box));
  expectAead(openBox(key, util::toBytes(std::string_view("other")), *box));
  // One byte below the smallest box gives the same error as damage, not a separate length error.
  expectAead(openBox(key, ad, ByteView(*box).first(27)));
}

TEST(SealedBox, WrongKeyLengthIsACryptoError) {
  // 16 bytes would be a valid AES-128 key, but only 32-byte keys are taken. The code differs from
  // a failed open, so callers can tell a misuse from bad data.
  auto r = sealBox(Bytes(16, 0), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrCodeCrypto);
  EXPECT_EQ(r.error().msg, "aes: crypto/aes: invalid key size 16");
}

TEST(Random, FreshValuesOfTheRightSize) {
  auto a = random16(), b = random16();
  ASSERT_TRUE(a && b);
  // Two 16-byte draws match by chance once in 2^128, so this does not fail at random.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomBytes(33)->size(), 33u);
  EXPECT_EQ(randomNonce()->size(), NonceLen);
}

TEST(Argon2id, MatchesRfc9106Vector) {
  auto v = testing::loadVectors("argon2id_rfc9106.txt").at(0);
  // The costs are decimal numbers in the vector file, while the other values are hex.
  ArgonParams p{static_cast<std::uint32_t>(std::stoul(v.at("m"))),
                static_cast<std::uint32_t>(std::stoul(v.at("t"))),
                static_cast<std::uint32_t>(std::stoul(v.at("p"))), 16};
  // The RFC vector includes a secret and associated data, which argon2id does not take, hence the
  // keyed variant.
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
  // Each call adds one run even for equal input, so results are not cached.
  EXPECT_EQ(argon2idRunCount(), before + 2);
}

TEST(Argon2id, OnlyA32ByteKeyLeavesTheDerivation) {
  // 31 and 33 sit right beside the accepted 32, so neither a minimum nor a maximum check alone
  // would pass.
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    SCOPED_TRACE(n);
    auto k = detail::checkDerivedKey(SecretBytes(n));
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), (Error{ErrCodeKdf, "argon2 returned a key of the wrong length"}));
  }
  auto ok = detail::checkDerivedKey(SecretBytes(Bytes(KeyLen, 7)));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(util::constantTimeEqual(ok->view(), Bytes(KeyLen, 7)));
}

// One row drives two separate checks of the same costs: validate reports a format error, argon2id
// a KDF error, and their texts can differ.
struct ArgonCase {
  ArgonParams p;
  ErrorCode argonCode;
  std::string argonMsg;     // from argon2id; empty when it would run
  std::string validateMsg;  // from validate; empty when valid
};

// Rows that break two rules fix the order. For memory 0, argon2id names the 8*p_cost rule but
// validate names the range. With 17 lanes, 64 is also below 8*17 = 136, yet both report the lanes
// first. Salt lengths 7 and 65 are refused by validate alone.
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
    // Rows without a text are skipped because argon2id would accept them and run a full derivation
    // at memory cost 65536.
    if (!c.argonMsg.empty()) {
      auto k = argon2id(util::asBytes("pw"), Bytes(16, 0), c.p);
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error(), (Error{c.argonCode, c.argonMsg}));
    }
  }
}

TEST(Hkdf, MatchesRfc5869Vectors) {
  for (const auto& v : testing::loadVectors("hkdf_rfc5869.txt")) {
    // No output length is passed, so the okm of each vector must have the length hkdfDerive gives
    // by itself.
    auto okm = hkdfDerive(unhex(v.at("ikm")), unhex(v.at("salt")), unhex(v.at("info")));
    ASSERT_TRUE(okm) << okm.error().msg;
    EXPECT_EQ(hex(*okm), v.at("okm"));
  }
}

TEST(Canon, IdThenBigEndianRevision) {
  ID id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  // Every revision byte differs, so a wrong byte order would show. Records are sealed with these
  // 24 bytes as associated data, so a changed layout would stop stored records from opening.
  auto c = canon(id, 0x0102030405060708ull);
  EXPECT_EQ(hex(c), "000102030405060708090a0b0c0d0e0f0102030405060708");
}

TEST(Errors, CodeOfLooksAtTheValueItself) {
  util::Error plain = ErrUnlock;
  EXPECT_EQ(CodeOf(plain), ErrCodeUnlock);
  EXPECT_TRUE(IsUnlock(plain));
  // Wrapping adds a prefix and keeps the cause inside. CodeOf and IsUnlock then no longer
  // recognise it, so code that may receive a wrapped error has to ask with is().
  auto wrapped = util::Error::wrap("sync", plain);
  EXPECT_EQ(wrapped.text(), "sync: unlock: wrong password or corrupted vault");
  EXPECT_EQ(CodeOf(wrapped), std::nullopt);
  EXPECT_FALSE(IsUnlock(wrapped));
  EXPECT_TRUE(wrapped.is(ErrUnlock));
  EXPECT_FALSE(wrapped.is(ErrLocked));
  EXPECT_EQ(NewError(ErrCodeFormat, "bad %s %d", "thing", 7).msg, "bad thing 7");
  // The text is a format even without arguments, so a literal percent sign must be doubled.
  EXPECT_EQ(NewError(ErrCodeFormat, "100%% plain").msg, "100% plain");
}

TEST(Wipe, ZeroesInPlaceAndLeavesEmptyAlone) {
  Bytes b = {1, 2, 3};
  Wipe(b);
  // Wiping overwrites the bytes but keeps the length, leaving three zeros and not an empty buffer.
  EXPECT_EQ(b, (Bytes{0, 0, 0}));
  Bytes empty;
  Wipe(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace velmora::core
