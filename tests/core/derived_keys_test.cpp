/*
 * Checks the values derived from a vault's master key: the sync token, the trust registry and
 * usage keys, and the MACs over records and deletions. Reference vectors fix the exact outputs,
 * and the other tests cover refusals. The key derivations are free functions of master key and
 * vault id, but the MACs need an unlocked vault, which `vaultWithKey()` builds around a chosen
 * key.
 */
#include <gtest/gtest.h>

#include "common/vectors.hpp"
#include "core/derived_keys.hpp"
#include "core/vault.hpp"

namespace velmora::core {
namespace {

using testing::hex;
using testing::unhex;

// `h` must not hold more bytes than an ID, as the copy is bounded by the text alone; after a
// shorter one the remaining bytes stay zero.
ID idOf(const std::string& h) {
  ID id{};
  const Bytes b = unhex(h);
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

// An unlocked vault with a chosen master key and vault id: one record sealed under the key
// confirms it to UnlockWithKey.
std::unique_ptr<Vault> vaultWithKey(ByteView master, const ID& vaultID) {
  VaultFile f;
  f.Header.VaultID = vaultID;
  EncryptedItem rec;
  rec.ID.fill(0x77);
  rec.Rev = 1;
  auto key = itemKey(master, rec.ID);
  // The record is sealed under a key made from the master key and its id, and bound to id and
  // revision through `canon`. Both fields therefore have to be set before this line.
  rec.CT = *sealBox(*key, canon(rec.ID, rec.Rev), util::asBytes("confirming record"));
  f.Items.push_back(rec);
  auto v = std::make_unique<Vault>(std::move(f));
  EXPECT_TRUE(v->UnlockWithKey(master));
  return v;
}

// The ASSERT leaves only this helper, so the calling test goes on after a failure.
void expectErr(const Status& s, ErrorCode code, const std::string& msg) {
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, code);
  EXPECT_EQ(s.error().msg, msg);
}

// The "kind" of a vector decides which other names it must have; `at()` throws when one is
// missing.
TEST(SyncDerivations, MatchPythonReference) {
  for (const auto& v : testing::loadVectors("sync_derivations.txt")) {
    const std::string& kind = v.at("kind");
    SCOPED_TRACE(kind);
    if (kind == "hash") {
      EXPECT_EQ(SyncTokenHashHex(unhex(v.at("token"))), v.at("out"));
      continue;
    }
    // "hash" vectors carry neither of these and have been dealt with above.
    const Bytes master = unhex(v.at("master"));
    const ID vaultID = idOf(v.at("vault"));
    if (kind == "sync" || kind == "trust" || kind == "usage") {
      auto got = kind == "sync"    ? DeriveSyncToken(master, vaultID)
                 : kind == "trust" ? DeriveTrustRegistryKey(master, vaultID)
                                   : DeriveUsageKey(master, vaultID);
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(hex(*got), v.at("out"));
      continue;
    }
    auto vault = vaultWithKey(master, vaultID);
    const ID id = idOf(v.at("id"));
    const std::uint64_t rev = std::stoull(v.at("rev"));
    const Bytes want = unhex(v.at("out"));
    if (kind == "record") {
      const Bytes blob = unhex(v.at("blob"));
      auto mac = vault->RecordMAC(id, rev, blob);
      ASSERT_TRUE(mac) << mac.error().msg;
      EXPECT_EQ(hex(*mac), v.at("out"));
      // Verifies the reference's own bytes rather than the MAC just computed, so both directions
      // are tested against the vectors.
      EXPECT_TRUE(vault->VerifyRecordMAC(id, rev, blob, want));
    } else {
      auto mac = vault->TombstoneMAC(id, rev);
      ASSERT_TRUE(mac) << mac.error().msg;
      EXPECT_EQ(hex(*mac), v.at("out"));
      EXPECT_TRUE(vault->VerifyTombstoneMAC(id, rev, want));
    }
  }
}

// Tries a short, an overlong and an empty key; each derivation names its purpose and the length it
// was given.
TEST(SyncDerivations, RefuseAMasterKeyOfAnotherLength) {
  const ID vaultID{};
  const Bytes shortKey(16, 1);
  struct Case {
    Result<SecretBytes> got;
    std::string msg;
  };
  Case cases[] = {
      {DeriveSyncToken(shortKey, vaultID), "sync token: invalid master key length 16"},
      {DeriveTrustRegistryKey(Bytes(33), vaultID),
       "trust registry key: invalid master key length 33"},
      {DeriveUsageKey({}, vaultID), "usage index key: invalid master key length 0"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.msg;
    EXPECT_EQ(c.got.error().code, ErrCodeCrypto);
    EXPECT_EQ(c.got.error().msg, c.msg);
  }
}

TEST(RecordMAC, RefusesWhatWasNotSigned) {
  const Bytes master(32, 5);
  ID vaultID;
  vaultID.fill(9);
  auto vault = vaultWithKey(master, vaultID);
  ID id;
  id.fill(0xab);
  Bytes blob(12, 0x11);  // nonce
  // Makes 52 bytes in all, 12 for the nonce and 40 after it.
  for (int i = 0; i < 40; ++i) blob.push_back(static_cast<std::uint8_t>(i));
  auto mac = vault->RecordMAC(id, 7, blob);
  ASSERT_TRUE(mac);
  const Bytes good(mac->begin(), mac->end());
  const Bytes withoutNonce(blob.begin() + 12, blob.end());
  Bytes flipped = good;
  // Changes the last of the 32 bytes, so a comparison that stops early would be noticed.
  flipped[31] ^= 1;

  // One message for wrong length, wrong bytes and wrong blob alike.
  const std::string forged =
      "mac: the record MAC does not match - record abababababababababababababababab revision 7 "
      "is forged or corrupted";
  struct Case {
    const char* name;
    std::uint64_t rev;
    Bytes blob, mac;
  };
  const Case cases[] = {
      {"blob without its nonce", 7, withoutNonce, good},
      {"MAC of 31 bytes", 7, blob, Bytes(good.begin(), good.end() - 1)},
      {"MAC of 33 bytes", 7, blob,
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"one bit flipped", 7, blob, flipped},
      {"empty MAC", 7, blob, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectErr(vault->VerifyRecordMAC(id, c.rev, c.blob, c.mac), ErrCodeMAC, forged);
  }
  // The MAC was made for revision 7, so it fails for 8: the revision is part of what is signed.
  // The message names the revision asked for.
  expectErr(vault->VerifyRecordMAC(id, 8, blob, good), ErrCodeMAC,
            "mac: the record MAC does not match - record abababababababababababababababab "
            "revision 8 is forged or corrupted");
  // A record MAC is no tombstone MAC for the same id and revision.
  expectErr(vault->VerifyTombstoneMAC(id, 7, good), ErrCodeMAC,
            "mac: the tombstone MAC does not match - deletion of record "
            "abababababababababababababababab revision 7 is forged");
  // The untouched inputs still pass, so the refusals above come from what was changed.
  EXPECT_TRUE(vault->VerifyRecordMAC(id, 7, blob, good));

  // Another vault id under the same master key signs differently.
  ID otherID = vaultID;
  otherID[0] ^= 1;
  auto other = vaultWithKey(master, otherID);
  EXPECT_FALSE(other->VerifyRecordMAC(id, 7, blob, good));

  vault->Lock();
  // The record MAC passed to the tombstone check would be a mismatch in an unlocked vault; getting
  // "vault is locked" shows that the lock is checked first.
  for (const Status& s :
       {vault->VerifyRecordMAC(id, 7, blob, good), vault->VerifyTombstoneMAC(id, 7, good)})
    expectErr(s, ErrCodeLocked, "vault is locked");
  auto lockedMAC = vault->RecordMAC(id, 7, blob);
  ASSERT_FALSE(lockedMAC);
  EXPECT_EQ(lockedMAC.error(), ErrLocked);
}

}  // namespace
}  // namespace velmora::core
