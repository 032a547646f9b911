/*
 * Pins down the JSON document with which a second device joins a two-factor vault: its exact
 * bytes, the errors its parser gives, and what can be unwrapped from it. `knownDocument()` and
 * `kKnownJSON` are the same document as a struct and as text, and must be changed together;
 * `edited()` derives the broken variants from that text. The `BootstrapJoin` tests instead take
 * the document from a newly created vault, whose password and secret key they then try on the
 * receiving side.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/bootstrap.hpp"
#include "core/fast_kdf.hpp"
#include "util/codec.hpp"
#include "util/json.hpp"

namespace velmora::core {
namespace {

using util::asBytes;

// A failed result is reported with its message and becomes "", so the caller's comparison runs
// without reading a value that is not there.
std::string text(const Result<Bytes>& b) {
  EXPECT_TRUE(b) << b.error().msg;
  return b ? std::string(util::asChars(*b)) : std::string();
}

// Leaves `Argon` alone, so the m, t, p and salt_len in `kKnownJSON` also hold the struct's
// defaults in place: changing a default breaks the comparison.
Bootstrap knownDocument() {
  Bootstrap b;
  for (std::size_t i = 0; i < b.KeyID.size(); ++i) b.KeyID[i] = static_cast<std::uint8_t>(i);
  // Three bytes 0xfb encode as "+/v7", which uses both characters that differ in the URL alphabet.
  // Sixteen bytes also leave one over, so the text ends in "+w==" and shows that padding is
  // written.
  b.Password.Salt = Bytes(16, 0xfb);
  b.Password.Nonce.fill(0xa5);
  b.Password.CT = Bytes(48, 0x3e);
  return b;
}

// Compared as text, so the order of members and the absence of spaces are part of what is checked.
constexpr std::string_view kKnownJSON =
    R"({"argon":{"m":65536,"t":3,"p":4,"salt_len":16},)"
    R"("key_id":"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",)"
    R"("password":{"salt":"+/v7+/v7+/v7+/v7+/v7+w==","nonce":"a5a5a5a5a5a5a5a5a5a5a5a5",)"
    R"("ct":"Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+Pj4+"}})";

TEST(Bootstrap, WritesTheExactDocumentAndReadsItBack) {
  const Bootstrap b = knownDocument();
  EXPECT_EQ(text(marshalBootstrap(b)), kKnownJSON);
  auto back = ParseBootstrap(asBytes(kKnownJSON));
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(*back, b);

  // A vault need not be unlocked to give its document; this one holds the known values.
  VaultFile f;
  f.Header.KeyID = b.KeyID;
  f.Unlock.Password = b.Password;
  // The recovery slot gets values of its own, yet the output must still equal `kKnownJSON`:
  // nothing of that slot may reach the document.
  f.Unlock.Recovery = WrappedKey{Bytes(16, 1), {}, Bytes(48, 2)};
  const Vault locked(f);
  EXPECT_EQ(text(locked.BootstrapJSON()), kKnownJSON);

  // The same content under the older format version is refused, with a format error that names the
  // version.
  f.Header.Version = FormatVersion;
  auto v1 = Vault(f).BootstrapJSON();
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error().code, ErrCodeFormat);
  EXPECT_EQ(v1.error().msg, "bootstrap: vault version 1 is not two-factor");
}

// Gives each test a new vault, still unlocked, and the secret key made with it. An ASSERT that
// fails in `SetUp` keeps the test body from running on a null `source`.
class BootstrapJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = CreateVaultUnifiedWithParams(asBytes(kPassword), kFast);
    ASSERT_TRUE(made) << made.error().msg;
    source = std::move(made->vault);
    secretKey = std::move(made->secretKey);
    // One item in the source makes the empty list of the joined vault meaningful: items do not
    // travel in the document.
    ASSERT_TRUE(source->AddItem(ItemKindNote, "n", {}));
  }
  std::unique_ptr<Vault> source;
  SecretBytes secretKey;
};

// Follows one join from start to end: document, master key, new locked vault, file image, unlock.
// The password and secret key of the source must open the copy and give the same master key.
TEST_F(BootstrapJoin, ADeviceJoinsWithPasswordAndSecretKeyButNeverByRecovery) {
  const std::string doc = text(source->BootstrapJSON());
  auto b = ParseBootstrap(asBytes(doc));
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_TRUE(b->SecretKeyMatches(secretKey));

  auto master = b->UnwrapMasterKey(asBytes(kPassword), secretKey);
  ASSERT_TRUE(master) << master.error().msg;
  EXPECT_TRUE(util::constantTimeEqual(*master, *source->MasterKey()));

  // The vault id is not a member of the document, so the joining side has to supply it separately.
  const ID vaultID = source->VaultID();
  auto joined = NewVaultFromBootstrap(&*b, vaultID);
  ASSERT_TRUE(joined) << joined.error().msg;
  EXPECT_FALSE((*joined)->IsUnlocked());
  EXPECT_EQ((*joined)->Version(), FormatVersionV3);
  EXPECT_TRUE((*joined)->ListItems().empty());

  // Through the file and back: the empty recovery slot survives and never opens.
  const Bytes image = (*joined)->ToBytes();
  // Decoding the image directly shows the stored recovery slot, which the `Vault` calls used here
  // do not expose.
  auto file = VaultFile::decode(image);
  ASSERT_TRUE(file) << file.error().msg;
  EXPECT_EQ(file->Unlock.Recovery, WrappedKey{});
  auto reread = VaultFromBytes(image);
  ASSERT_TRUE(reread);
  Vault& v = **reread;
  EXPECT_EQ(v.VaultID(), vaultID);
  EXPECT_EQ(text(v.BootstrapJSON()), doc);
  // The right secret key in its encoded form is still refused here, with the same error as a wrong
  // credential.
  EXPECT_EQ(v.UnlockRecovery(*EncodeSecretKey(secretKey)), std::unexpected(ErrUnlock));
  ASSERT_TRUE(v.UnlockTwoFactor(asBytes(kPassword), secretKey));
  EXPECT_TRUE(util::constantTimeEqual(*v.MasterKey(), *master));
}

TEST_F(BootstrapJoin, UnwrapRefusesAWrongSecretKeyBeforeAnyArgonRun) {
  auto b = ParseBootstrap(*source->BootstrapJSON());
  ASSERT_TRUE(b);
  SecretBytes wrongKey = secretKey.clone();
  // One flipped bit is enough for a mismatch.
  wrongKey[0] ^= 1;
  EXPECT_FALSE(b->SecretKeyMatches(wrongKey));

  // The counter keeps running across tests, so only the difference from this reading counts.
  const auto before = argon2idRunCount();
  EXPECT_EQ(b->UnwrapMasterKey(asBytes(kPassword), wrongKey), std::unexpected(ErrUnlock));
  EXPECT_EQ(argon2idRunCount(), before);
  EXPECT_EQ(b->UnwrapMasterKey(asBytes("wrong horse"), secretKey), std::unexpected(ErrUnlock));
  // With the right secret key a wrong password can be found out only by deriving from it, which
  // costs exactly one run.
  EXPECT_EQ(argon2idRunCount(), before + 1);

  // Changes a copy; the bad parameter is reported as a format error before the key derivation
  // starts, so the count stays at one run.
  Bootstrap badParams = *b;
  badParams.Argon.T = 0;
  EXPECT_EQ(badParams.UnwrapMasterKey(asBytes(kPassword), secretKey),
            std::unexpected(Error{ErrCodeFormat, "t_cost out of range: 0"}));
  EXPECT_EQ(argon2idRunCount(), before + 1);
}

TEST(Bootstrap, NewVaultNeedsADocumentWithValidParameters) {
  const ID id{};
  auto none = NewVaultFromBootstrap(nullptr, id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (Error{ErrCodeFormat, "bootstrap: empty blob"}));
  Bootstrap b = knownDocument();
  // The error repeats the refused value, here 17, and is the plain parameter error without a
  // "bootstrap:" prefix.
  b.Argon.P = 17;
  auto bad = NewVaultFromBootstrap(&b, id);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (Error{ErrCodeFormat, "p_cost out of range: 17"}));
}

// The known document with one change applied to its JSON form.
std::string edited(const std::function<void(util::Json&)>& change) {
  // The result is dereferenced unchecked because the input is the fixed, valid `kKnownJSON`.
  auto doc = util::jsonParse(kKnownJSON);
  change(*doc);
  return *util::jsonMarshal(*doc);
}

// The parser's checks have a fixed order: JSON syntax and member types, key_id, Argon parameters,
// salt, nonce, ct. Cases with two faults prove it, since only the message of the earlier check may
// come back.
TEST(Bootstrap, ParserRefusesInOrder) {
  const std::string parse = "bootstrap: cannot parse JSON";
  const std::string keyID = "bootstrap: key_id is not 64 hex characters";
  const std::string saltB64 = "bootstrap: password.salt is not base64";
  const std::string saltLen = "bootstrap: password.salt length does not match argon.salt_len";
  const std::string nonce = "bootstrap: password.nonce is not 24 hex characters";
  const std::string ctB64 = "bootstrap: password.ct is not base64";
  const std::string ctLen = "bootstrap: password.ct length does not match the master key";
  // Twenty characters without padding are five groups of three bytes, one byte short of salt_len
  // 16.
  const std::string b64of15 = "AAAAAAAAAAAAAAAAAAAA";  // 15 bytes
  using J = util::Json;
  struct Case {
    const char* name;
    std::string doc;
    std::string msg;  // empty: accepted
  };
  // A missing member behaves like an empty or zero one rather than as a parse error: without
  // "argon" m is 0 and out of range, and without "password" the salt has 0 bytes where 16 are
  // expected.
  const Case cases[] = {
      {"not JSON", "{\"argon\":", parse},
      {"an array", "[]", parse},
      {"null", "null", parse},
      {"trailing data", std::string(kKnownJSON) + "{}", parse},
      {"m as a string", edited([](J& d) { d["argon"]["m"] = "65536"; }), parse},
      {"negative t", edited([](J& d) { d["argon"]["t"] = -1; }), parse},
      {"fractional p", edited([](J& d) { d["argon"]["p"] = 1.5; }), parse},
      {"m beyond 32 bits", edited([](J& d) { d["argon"]["m"] = 4294967296ull; }), parse},
      {"argon as a string", edited([](J& d) { d["argon"] = "x"; }), parse},
      {"key_id as a number", edited([](J& d) { d["key_id"] = 5; }), parse},
      {"ct as a number", edited([](J& d) { d["password"]["ct"] = 1; }), parse},
      {"wrong type beats a bad key_id", edited([](J& d) {
         // key_id is a string with bad content, while salt has the wrong type. The type error wins
         // although key_id is checked before the salt.
         d["key_id"] = "zz";
         d["password"]["salt"] = false;
       }),
       parse},
      {"key_id of 62 characters",
       edited([](J& d) { d["key_id"] = d["key_id"].get<std::string>().substr(2); }), keyID},
      {"key_id with a non-hex character",
       edited([](J& d) { d["key_id"] = "g" + d["key_id"].get<std::string>().substr(1); }), keyID},
      {"key_id missing", edited([](J& d) { d.erase("key_id"); }), keyID},
      {"key_id before the parameters", edited([](J& d) {
         d["key_id"] = "";
         d["argon"]["m"] = 0;
       }),
       keyID},
      {"parameters before the salt", edited([](J& d) {
         d["argon"]["m"] = 0;
         d["password"]["salt"] = "@";
       }),
       "m_cost out of range: 0"},
      {"salt of 7 with salt_len 7", edited([](J& d) {
         // The text decodes to 7 bytes (two full groups and one byte), so it agrees with salt_len
         // and only the range check can refuse it.
         d["argon"]["salt_len"] = 7;
         d["password"]["salt"] = "AAAAAAAAAA==";
       }),
       "salt_len out of range: 7"},
      {"argon missing", edited([](J& d) { d.erase("argon"); }), "m_cost out of range: 0"},
      {"salt not base64", edited([](J& d) { d["password"]["salt"] = "+/v7+/v7+/v7+/v7+/v7+w"; }),
       saltB64},
      {"salt with URL alphabet",
       edited([](J& d) { d["password"]["salt"] = "-_v7-_v7-_v7-_v7-_v7-w=="; }), saltB64},
      {"salt before nonce", edited([](J& d) {
         d["password"]["salt"] = "*";
         d["password"]["nonce"] = "";
       }),
       saltB64},
      {"salt of 15 bytes", edited([&](J& d) { d["password"]["salt"] = b64of15; }), saltLen},
      {"nonce of 11 bytes", edited([](J& d) { d["password"]["nonce"] = "a5a5a5a5a5a5a5a5a5a5a5"; }),
       nonce},
      {"nonce not hex", edited([](J& d) { d["password"]["nonce"] = "a5a5a5a5a5a5a5a5a5a5a5ax"; }),
       nonce},
      {"nonce before ct", edited([](J& d) {
         d["password"]["nonce"] = "";
         d["password"]["ct"] = "!";
       }),
       nonce},
      {"ct not base64", edited([](J& d) { d["password"]["ct"] = "Pj4+!"; }), ctB64},
      {"ct of 47 bytes",
       edited([](J& d) { d["password"]["ct"] = util::Base64::standard().encode(Bytes(47)); }),
       ctLen},
      {"ct of 49 bytes",
       edited([](J& d) { d["password"]["ct"] = util::Base64::standard().encode(Bytes(49)); }),
       ctLen},
      {"password missing", edited([](J& d) { d.erase("password"); }), saltLen},
      {"upper-case hex accepted", edited([](J& d) {
         // The same bytes as in `knownDocument()`, so the parsed result must still compare equal.
         d["key_id"] = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
         d["password"]["nonce"] = "A5A5A5A5A5A5A5A5A5A5A5A5";
       }),
       ""},
      {"unknown members ignored", edited([](J& d) {
         d["extra"] = J::array({1, 2});
         d["password"]["aad"] = "x";
       }),
       ""},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; the ASSERTs below end the whole test at the first case
    // that fails them.
    SCOPED_TRACE(c.name);
    auto got = ParseBootstrap(asBytes(c.doc));
    if (c.msg.empty()) {
      ASSERT_TRUE(got) << got.error().msg;
      // Accepted variants must also parse to the unchanged known document, so ignored members
      // leave no trace in it.
      EXPECT_EQ(*got, knownDocument());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, ErrCodeFormat);
    EXPECT_EQ(got.error().msg, c.msg);
  }
}

}  // namespace
}  // namespace velmora::core
