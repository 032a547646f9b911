/*
 * Checks the text form of the 32-byte secret key and the wrapping of a master key under a
 * password, with or without that secret key. The SecretKey tests go from bytes to grouped text and
 * back, then through the accepted and refused spellings and the key ID. The Wrap tests start from
 * fresh slots built by SlotFixture, change one input or pass a malformed one, and look at which
 * error comes back. A failed unlock gives ErrUnlock, while a wrong secret key length or an
 * excessive cost keeps its own error.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "core/fast_kdf.hpp"
#include "core/secret_key.hpp"

namespace velmora::core {
namespace {

using util::asBytes;

// Bytes 0x00..0x1f; the display form was computed with an independent RFC 4648 encoder whose
// alphabet was then mapped index for index onto the secret-key alphabet.
Bytes sequentialKey() {
  Bytes k(KeyLen);
  std::iota(k.begin(), k.end(), 0);
  return k;
}
// The bits are taken five at a time, high bit first. Bytes 00 01 02 03 give the values 0, 0, 0,
// 16, 4, 0 with two bits left over, hence "AAASEA"; those two bits and the next byte's first three
// make 24, which is "2".
constexpr std::string_view kSequentialShown =
    "AAASEA2EAWDAQ-CAKBJFS2DJQB6-JBCESVCSLTNF2-2DEPBYHA7D2RS";

TEST(SecretKey, EncodesKnownKeysAndGroups) {
  struct Case {
    Bytes key;
    std::string shown;
  } cases[] = {
      {sequentialKey(), std::string(kSequentialShown)},
      {Bytes(KeyLen, 0), "AAAAAAAAAAAAA-AAAAAAAAAAAAA-AAAAAAAAAAAAA-AAAAAAAAAAAAA"},
      // The one spare bit of 0xff... lands in the last character: 10000 is "S".
      {Bytes(KeyLen, 0xff), "9999999999999-9999999999999-9999999999999-999999999999S"},
  };
  // Decoding the text just produced, not the expected literal, also proves that the display form
  // with its dashes is valid input.
  for (const auto& c : cases) {
    auto shown = EncodeSecretKey(c.key);
    ASSERT_TRUE(shown) << shown.error().msg;
    EXPECT_EQ(*shown, c.shown);
    auto back = DecodeSecretKey(*shown);
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(util::toBytes(back->view()), c.key);
  }
}

TEST(SecretKey, GeneratedKeysHaveTheDisplayShape) {
  // The last character depends on the final key bit alone, so several draws make it likely that
  // both possible endings are met.
  for (int i = 0; i < 16; ++i) {
    auto key = GenerateSecretKey();
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), KeyLen);
    auto shown = EncodeSecretKey(*key);
    ASSERT_TRUE(shown);
    // 256 bits need 52 characters of five bits; four groups of 13 plus three dashes make 55.
    ASSERT_EQ(shown->size(), 55u);
    // Each group ends 14 places after the one before, dash included: 13, 27, 41.
    for (std::size_t at : {13u, 27u, 41u}) EXPECT_EQ((*shown)[at], '-');
    EXPECT_TRUE(shown->back() == 'A' || shown->back() == 'S') << *shown;
    EXPECT_EQ(shown->find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789-"), std::string::npos);
  }
}

TEST(SecretKey, EncodeRefusesOtherLengths) {
  auto shown = EncodeSecretKey(Bytes(31, 1));
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), (Error{ErrCodeCrypto, "secret key: invalid length 31"}));
}

TEST(SecretKey, DecodeAcceptsEverySpellingTheUserMayType) {
  const std::string canonical = "AAASEA2EAWDAQCAKBJFS2DJQB6JBCESVCSLTNF22DEPBYHA7D2RS";
  std::string lower = std::string(kSequentialShown);
  // The cast matters because std::tolower is undefined for negative char values. Digits and dashes
  // pass through unchanged.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Spaces, tabs, line breaks, underscores and dashes are dropped wherever they stand, doubled or
  // at the ends, so the grouping carries no meaning.
  const std::string spellings[] = {
      std::string(kSequentialShown),
      canonical,
      lower,
      " AAASE A2EAW\tDAQCA\nKBJFS\r2DJQB6_JBCESVCS-LTNF2--2DEPBYHA7D2RS \n",
      // Long s upper-cases to "S".
      "AAASEA2EAWDAQCAKBJFS2DJQB6JBCESVCSLTNF22DEPBYHA7D2R\xC5\xBF",
  };
  for (const auto& text : spellings) {
    SCOPED_TRACE(text);
    auto key = DecodeSecretKey(text);
    ASSERT_TRUE(key) << key.error().msg;
    EXPECT_EQ(util::toBytes(key->view()), sequentialKey());
  }
}

// Characters are judged first, then the length, then the spare bits. A text with several faults
// reports the earliest of these, which is why eleven characters starting with "O" give the
// character error.
TEST(SecretKey, DecodeRefusalsInOrder) {
  const std::string good = "AAASEA2EAWDAQCAKBJFS2DJQB6JBCESVCSLTNF22DEPBYHA7D2RS";
  const std::string invalidChars = "secret key: invalid characters";
  const std::string invalidLength = "secret key: invalid length";
  // The 52nd character holds one key bit followed by four bits that must be zero, leaving "A"
  // (00000) and "S" (10000). "B" is 00001 and "t" reads as "T", 10001, so both set a spare bit.
  // Accepting them would give one key several spellings.
  struct Case {
    std::string name, text, msg;
  } cases[] = {
      {"letter I", good.substr(0, 51) + "I", invalidChars},
      {"letter O", "O" + good.substr(1), invalidChars},
      {"digit 0", good.substr(0, 20) + "0" + good.substr(21), invalidChars},
      {"digit 1", good.substr(0, 20) + "1" + good.substr(21), invalidChars},
      {"vertical tab", good + "\v", invalidChars},
      {"padding", good + "====", invalidChars},
      {"non-ASCII", good.substr(0, 51) + "\xC3\x89", invalidChars},
      {"dotless i upper-cases to I", good.substr(0, 51) + "\xC4\xB1", invalidChars},
      {"bad character beats bad length", "O" + good.substr(0, 10), invalidChars},
      {"empty", "", invalidLength},
      {"only separators", " - _ \t", invalidLength},
      {"50 characters", good.substr(0, 50), invalidLength},
      {"51 characters", good.substr(0, 51), invalidLength},
      {"53 characters", good + "A", invalidLength},
      {"54 characters", good + "AA", invalidLength},
      {"spare bits set", good.substr(0, 51) + "B", "secret key: non-canonical form"},
      {"spare bits set, lower case", good.substr(0, 51) + "t", "secret key: non-canonical form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = DecodeSecretKey(c.text);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), (Error{ErrCodeCrypto, c.msg}));
  }
}

// Matching answers false for a key or ID of the wrong length, whereas computing an ID from such a
// key returns an error. The shortened ID is a true prefix, so a comparison limited to the shorter
// length would wrongly match.
TEST(SecretKey, KeyIDMatching) {
  const Bytes key = sequentialKey();
  auto id = secretKeyID(key);
  ASSERT_TRUE(id);
  EXPECT_TRUE(secretKeyMatchesKeyID(key, *id));
  Bytes other = key;
  other[31] ^= 1;
  EXPECT_FALSE(secretKeyMatchesKeyID(other, *id));
  EXPECT_FALSE(secretKeyMatchesKeyID(ByteView(key).first(31), *id));
  EXPECT_FALSE(secretKeyMatchesKeyID(key, ByteView(*id).first(31)));
  auto bad = secretKeyID(ByteView(key).first(31));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (Error{ErrCodeCrypto, "secret key: invalid length 31"}));
}

// One slot of each kind with everything its unwrap needs.
struct SlotFixture {
  Bytes master = Bytes(KeyLen, 0x5a);
  Bytes password = util::toBytes(std::string_view("correct horse"));
  Bytes secret = sequentialKey();
  Bytes salt = Bytes(16, 0x11);
  Bytes nonce = Bytes(NonceLen, 0x22);
  Bytes single = *wrapMasterKey(master, password, salt, kFast, nonce);
  Bytes twoFactor = *wrapMasterKeyTwoFactor(master, password, secret, salt, kFast, nonce);
};

TEST(Wrap, SlotsRoundTripAndHaveTheSlotSize) {
  SlotFixture f;
  EXPECT_EQ(f.single.size(), WrappedKeyLen);
  EXPECT_EQ(f.twoFactor.size(), WrappedKeyLen);
  auto a = unwrapMasterKey(f.single, f.password, f.salt, kFast, f.nonce);
  ASSERT_TRUE(a) << a.error().msg;
  EXPECT_EQ(util::toBytes(a->view()), f.master);
  auto b = unwrapMasterKeyTwoFactor(f.twoFactor, f.password, f.secret, f.salt, kFast, f.nonce);
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_EQ(util::toBytes(b->view()), f.master);
}

TEST(Wrap, AnyChangeGivesTheUnlockError) {
  SlotFixture f;
  // The pointers refer to members of f, so a flip reaches the unwrap call below directly. Offset
  // 47 is the last byte of a 48-byte slot: 32 bytes of key, then a 16-byte tag.
  struct Case {
    std::string name;
    Bytes* field;
    std::size_t at;
  } cases[] = {
      {"ciphertext first byte", &f.single, 0},
      {"ciphertext tag", &f.single, 47},
      {"nonce", &f.nonce, 5},
      {"salt", &f.salt, 15},
      {"password", &f.password, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*c.field)[c.at] ^= 0x01;
    // The same XOR is applied again right after this call, restoring the field so that the next
    // case differs from the valid slot in one bit only.
    auto key = unwrapMasterKey(f.single, f.password, f.salt, kFast, f.nonce);
    (*c.field)[c.at] ^= 0x01;
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), ErrUnlock);
  }
  Bytes wrongSecret = f.secret;
  wrongSecret[0] ^= 0x80;
  auto key = unwrapMasterKeyTwoFactor(f.twoFactor, f.password, wrongSecret, f.salt, kFast, f.nonce);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), ErrUnlock);
}

// With password, salt and nonce equal, a failure here shows that the secret key really enters the
// two-factor slot key.
TEST(Wrap, SlotKindsDoNotOpenEachOther) {
  SlotFixture f;
  auto a = unwrapMasterKey(f.twoFactor, f.password, f.salt, kFast, f.nonce);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), ErrUnlock);
  auto b = unwrapMasterKeyTwoFactor(f.single, f.password, f.secret, f.salt, kFast, f.nonce);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), ErrUnlock);
}

TEST(Wrap, MalformedSlotsFailBeforeAnyDerivation) {
  SlotFixture f;
  // A 31-byte plaintext under the right slot key: a well-formed tag, but not a master key.
  Bytes shortMaster(31, 0x5a);
  // Wrapping runs the derivation too, so this slot is built before the run counter is read. Its
  // ciphertext is 31 + 16 = 47 bytes, which lets the length check refuse it.
  Bytes shortSlot = *wrapMasterKey(shortMaster, f.password, f.salt, kFast, f.nonce);
  struct Case {
    std::string name;
    Bytes ct, salt;
  } cases[] = {
      {"empty slot", {}, {}},
      {"salt of 7 bytes", f.single, Bytes(7, 0x11)},
      {"ciphertext of 47 bytes", Bytes(f.single.begin(), f.single.end() - 1), f.salt},
      {"ciphertext of 49 bytes",
       [&] {
         Bytes b = f.single;
         b.push_back(0);
         return b;
       }(),
       f.salt},
      {"31-byte key inside", shortSlot, f.salt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is compared with its value at the start of the case, since building the slots
    // has already raised it. An unchanged count shows that neither unwrap paid for Argon2.
    const auto runs = argon2idRunCount();
    auto a = unwrapMasterKey(c.ct, f.password, c.salt, kFast, f.nonce);
    auto b = unwrapMasterKeyTwoFactor(c.ct, f.password, f.secret, c.salt, kFast, f.nonce);
    EXPECT_EQ(argon2idRunCount(), runs);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), ErrUnlock);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), ErrUnlock);
  }
}

// The length of the secret key is no secret, so both directions name it instead of reporting a
// failed unlock.
TEST(Wrap, TwoFactorRefusesSecretKeysOfOtherLengths) {
  SlotFixture f;
  const Error want{ErrCodeCrypto, "secret key: invalid length 31"};
  const ByteView shortKey = ByteView(f.secret).first(31);
  auto a = wrapMasterKeyTwoFactor(f.master, f.password, shortKey, f.salt, kFast, f.nonce);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), want);
  auto b = unwrapMasterKeyTwoFactor(f.twoFactor, f.password, shortKey, f.salt, kFast, f.nonce);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), want);
}

TEST(Wrap, ArgonCostErrorsPassThrough) {
  SlotFixture f;
  ArgonParams bad = kFast;
  // One above the highest accepted time cost. The error must keep the KDF code, so that bad
  // parameters are not mistaken for a wrong password.
  bad.T = MaxTCost + 1;
  auto key = unwrapMasterKey(f.single, f.password, f.salt, bad, f.nonce);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().code, ErrCodeKdf);
}

}  // namespace
}  // namespace velmora::core
