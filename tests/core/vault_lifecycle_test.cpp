/*
 * Takes vaults of file versions 1, 2 and 3 through creation, unlocking, locking, password changes
 * and migration. A typical test sends a new vault through ToBytes() and VaultFromBytes() to get a
 * locked copy, opens that, and compares its master key with the one noted at creation. Two checks
 * recur for refusals: argon2idRunCount() shows whether a costly derivation was spent, and
 * stateOf() before and after shows that neither file nor key changed. The run count is cumulative,
 * so tests read it just before the call they measure and compare with that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/fast_kdf.hpp"
#include "core/vault.hpp"

namespace velmora::core {
namespace {

using util::asBytes;

constexpr std::string_view kRecovery = "recovery-code-1";

// Returns a view without copying, so the text must outlive its use; the literals passed here do.
ByteView b(std::string_view s) {
  return asBytes(s);
}

// A record blob sealed the way the record store seals one, under the key with `label`.
EncryptedItem sealedRecord(ByteView master, std::string_view label, std::uint8_t idFill) {
  EncryptedItem it;
  it.ID.fill(idFill);
  it.Rev = 1;
  // The record's ID and the label both go into the key, so a record sealed under one label does
  // not open under another, even with the right master key.
  auto key = hkdfDerive(master, it.ID, asBytes(label));
  // The ID and revision are bound in as associated data, so whoever opens the blob has to supply
  // the same pair. Setting Rev after sealing would make the record unreadable.
  it.CT = *sealBox(*key, canon(it.ID, it.Rev), asBytes("a record of some length"));
  return it;
}

// The same vault, locked, with `items` appended to its file.
std::unique_ptr<Vault> reloadWith(const Vault& v, const std::vector<EncryptedItem>& items) {
  // Works on a decoded copy, so the vault passed in keeps its file and its key. Going through
  // bytes is also what makes the result locked, as a file carries no open master key.
  auto f = VaultFile::decode(v.ToBytes());
  for (const auto& it : items) f->Items.push_back(it);
  return std::move(*VaultFromBytes(f->encode()));
}

// Drops the value and keeps the error, so that creation functions with different result types fit
// the same std::function<Status()> in a case table.
template <class T>
Status outcome(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Everything a failed operation must leave as it was.
struct State {
  Bytes image;
  bool unlocked;
  Bytes key;
  bool operator==(const State&) const = default;
};
// A locked vault yields an empty key here, so two states compare equal only if the key bytes agree
// too. The three reads are separate calls and form one consistent snapshot only while no other
// thread uses the vault.
State stateOf(const Vault& v) {
  auto key = v.MasterKey();
  return {v.ToBytes(), v.IsUnlocked(), key ? util::toBytes(key->view()) : Bytes{}};
}

// DefaultArgonParams is a process-wide setting that creation without explicit parameters picks up.
// It is swapped for the cheap set before each test and put back afterwards, so other suites in the
// same binary are unaffected.
class VaultLifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DefaultArgonParams;
    DefaultArgonParams = kFast;
  }
  void TearDown() override { DefaultArgonParams = saved_; }

  // Both helpers return a vault that is still unlocked; tests that need a locked one reload it
  // from its bytes.
  static std::unique_ptr<Vault> v1() { return std::move(*CreateVault(b(kPassword), b(kRecovery))); }
  static UnifiedVault v3() { return std::move(*CreateVaultUnified(b(kPassword))); }
  static std::string shown(const SecretBytes& key) { return *EncodeSecretKey(key); }

  // A version-2 vault as older releases wrote it: a two-factor password slot and a recovery slot
  // opened by a text of the user's own choosing. Returns the vault (locked) and its master key.
  static std::pair<std::unique_ptr<Vault>, Bytes> v2(const SecretBytes& secret,
                                                     std::string_view recovery) {
    auto made = v3();
    // The result of MasterKey() is a temporary that ends with this statement, so the bytes have to
    // be copied out rather than kept as a view.
    Bytes master = util::toBytes(made.vault->MasterKey()->view());
    auto f = VaultFile::decode(made.vault->ToBytes());
    f->Header.Version = FormatVersionV2;
    // The key ID has to belong to the same secret as the password slot below: a two-factor unlock
    // whose secret key does not match the header is refused before the slot is tried.
    f->Header.KeyID = *secretKeyID(secret);
    // Both slots wrap the one master key, so either way of opening yields the same bytes. They use
    // kFast, the setting the version-3 vault was created with.
    f->Unlock.Password = *newSlotTwoFactor(master, b(kPassword), secret, kFast);
    f->Unlock.Recovery = *newSlot(master, b(recovery), kFast);
    return {std::move(*VaultFromBytes(f->encode())), master};
  }

 private:
  ArgonParams saved_;
};

TEST_F(VaultLifecycle, VersionOneOpensWithPasswordOrRecoveryCodeAsTyped) {
  auto v = v1();
  EXPECT_EQ(v->Version(), FormatVersion);
  ASSERT_TRUE(v->IsUnlocked());
  const Bytes master = util::toBytes(v->MasterKey()->view());
  auto f = VaultFile::decode(v->ToBytes());
  EXPECT_EQ(f->Header.KeyID, KeyID{});
  // Shows that creation recorded the fixture's parameters in the file, where a later unlock can
  // find them.
  EXPECT_EQ(f->Header.Argon, kFast);

  auto loaded = VaultFromBytes(v->ToBytes());
  ASSERT_TRUE(loaded);
  Vault& l = **loaded;
  EXPECT_FALSE(l.IsUnlocked());
  EXPECT_EQ(l.VaultID(), v->VaultID());

  ASSERT_TRUE(l.Unlock(b(kPassword)));
  EXPECT_EQ(util::toBytes(l.MasterKey()->view()), master);
  l.Lock();
  ASSERT_TRUE(l.UnlockRecovery(kRecovery));
  EXPECT_EQ(util::toBytes(l.MasterKey()->view()), master);
  l.Lock();

  // In version 1 the recovery code is taken byte for byte: a trailing space, another letter case
  // or missing hyphens each make it a different code. Version 3 is more lenient, as the next test
  // shows.
  for (std::string_view wrong : {"recovery-code-1 ", "RECOVERY-CODE-1", "recoverycode1"}) {
    auto s = l.UnlockRecovery(wrong);
    ASSERT_FALSE(s) << wrong;
    EXPECT_EQ(s.error(), ErrUnlock);
  }
  auto s = l.Unlock(b("correct horsf"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrUnlock);
  EXPECT_FALSE(l.IsUnlocked());
}

TEST_F(VaultLifecycle, VersionThreeOpensWithBothFactorsOrAnySpellingOfTheKey) {
  auto made = v3();
  EXPECT_EQ(made.vault->Version(), FormatVersionV3);
  ASSERT_EQ(made.secretKey.size(), KeyLen);
  const Bytes master = util::toBytes(made.vault->MasterKey()->view());
  auto f = VaultFile::decode(made.vault->ToBytes());
  EXPECT_EQ(f->Header.KeyID, *secretKeyID(made.secretKey));

  auto l = std::move(*VaultFromBytes(made.vault->ToBytes()));
  // The right password alone gets the ordinary unlock error, with no hint that a second factor is
  // missing.
  auto single = l->Unlock(b(kPassword));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(), ErrUnlock);

  ASSERT_TRUE(l->UnlockTwoFactor(b(kPassword), made.secretKey));
  EXPECT_EQ(util::toBytes(l->MasterKey()->view()), master);

  const std::string display = shown(made.secretKey);
  // Builds three other spellings of the same key: lower case, without hyphens, and with a space
  // after each character instead of hyphens. All have to lead to the same master key.
  std::string lower = display, spaced, bare;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : display) {
    if (c == '-') continue;
    bare.push_back(c);
    spaced += std::string(1, c) + " ";
  }
  for (const std::string& text : {display, lower, bare, spaced}) {
    SCOPED_TRACE(text);
    l->Lock();
    ASSERT_TRUE(l->UnlockRecovery(text));
    EXPECT_EQ(util::toBytes(l->MasterKey()->view()), master);
  }

  l->Lock();
  std::string withO = display;
  // With the letter O in first place the text is no longer accepted as a key, so it is turned down
  // before Argon2id runs. The caller still sees plain ErrUnlock.
  withO[0] = 'O';
  const auto runs = argon2idRunCount();
  auto s = l->UnlockRecovery(withO);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrUnlock);
  EXPECT_EQ(argon2idRunCount(), runs);
}

TEST_F(VaultLifecycle, TwoFactorUnlockRefusalsCostNoDerivation) {
  auto made = v3();
  auto l = std::move(*VaultFromBytes(made.vault->ToBytes()));
  auto one = v1();
  SecretBytes wrong = made.secretKey.clone();
  // One flipped bit keeps the length valid but changes the key's ID, so the mismatch with the
  // header shows without a derivation.
  wrong[7] ^= 0x10;
  struct Case {
    std::string name;
    Vault* vault;
    ByteView secret;
  } cases[] = {
      {"version 1", one.get(), made.secretKey},
      {"secret key of another vault", l.get(), wrong},
      {"secret key of 31 bytes", l.get(), made.secretKey.view().first(31)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The version-1 vault is unlocked here and the version-3 copy is locked, so the comparison
    // covers a key that must stay and a key that must not appear.
    const State before = stateOf(*c.vault);
    const auto runs = argon2idRunCount();
    auto s = c.vault->UnlockTwoFactor(b(kPassword), c.secret);
    EXPECT_EQ(argon2idRunCount(), runs);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), ErrUnlock);
    EXPECT_EQ(stateOf(*c.vault), before);
  }
}

TEST_F(VaultLifecycle, CreationRefusals) {
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string msg;
  } cases[] = {
      {"empty password", [] { return outcome(CreateVault({}, b(kRecovery))); },
       "empty master password"},
      {"empty password beats short recovery code",
       [] { return outcome(CreateVault({}, b("short"))); }, "empty master password"},
      {"recovery code of 7 bytes", [] { return outcome(CreateVault(b(kPassword), b("1234567"))); },
       "recovery code too short"},
      {"salt too long",
       [] {
         ArgonParams p = kFast;
         // One past what the parameter check accepts. The counter below proves that this check
         // comes before the first derivation.
         p.SaltLen = 65;
         return outcome(CreateVaultWithParams(b(kPassword), b(kRecovery), p));
       },
       "salt_len out of range: 65"},
      {"unified, empty password", [] { return outcome(CreateVaultUnified({})); },
       "empty master password"},
      {"unified, salt too long",
       [] {
         ArgonParams p = kFast;
         p.SaltLen = 65;
         return outcome(CreateVaultUnifiedWithParams(b(kPassword), p));
       },
       "salt_len out of range: 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read inside the loop, so each case is measured alone and a derivation in one does not blur
    // the next.
    const auto runs = argon2idRunCount();
    auto s = c.call();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), (Error{ErrCodeCrypto, c.msg}));
    EXPECT_EQ(argon2idRunCount(), runs);
  }
}

TEST_F(VaultLifecycle, CreationRunsOneDerivationPerSlot) {
  auto runs = argon2idRunCount();
  ASSERT_TRUE(CreateVault(b(kPassword), b(kRecovery)));
  // One run for the password slot and one for the recovery slot. Version 3 costs the same, because
  // its recovery slot is also derived, from the secret key's text.
  EXPECT_EQ(argon2idRunCount() - runs, 2u);
  runs = argon2idRunCount();
  ASSERT_TRUE(CreateVaultUnified(b(kPassword)));
  EXPECT_EQ(argon2idRunCount() - runs, 2u);
}

TEST_F(VaultLifecycle, LockDropsTheKeyAndIsIdempotent) {
  auto v = v1();
  const Bytes image = v->ToBytes();
  v->Lock();
  // The second call finds no key and must do nothing. The file is compared as well, since locking
  // concerns the open key and not the stored slots.
  v->Lock();
  EXPECT_FALSE(v->IsUnlocked());
  auto key = v->MasterKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), ErrLocked);
  EXPECT_EQ(v->ToBytes(), image);
}

TEST_F(VaultLifecycle, UnlockWithKeyNeedsARecordToConfirmIt) {
  auto made = v3();
  const Bytes master = util::toBytes(made.vault->MasterKey()->view());
  Bytes wrong = master;
  // Right length, one wrong bit: only trying the key on a record can tell it from the real one.
  wrong[0] ^= 1;

  auto empty = std::move(*VaultFromBytes(made.vault->ToBytes()));
  auto bad = empty->UnlockWithKey(Bytes(31, 0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (Error{ErrCodeCrypto, "invalid master key length: 31"}));

  // With no record nothing can tell the right key from a wrong one.
  for (const Bytes& key : {master, wrong}) {
    // Even the right key is refused here, so callers holding just the raw key cannot open a vault
    // without records.
    auto s = empty->UnlockWithKey(key);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), ErrUnlock);
    EXPECT_FALSE(empty->IsUnlocked());
  }

  // One record that opens is enough, whichever of the three labels it was sealed under. In the
  // last case the first blob is 40 filler bytes that do not open, so the search has to go on to
  // the second record instead of giving up.
  struct Case {
    std::string name;
    std::vector<EncryptedItem> items;
  } cases[] = {
      {"ordinary record", {sealedRecord(master, infoItemKey, 1)}},
      {"token record only", {sealedRecord(master, infoTokenKey, 2)}},
      {"gateway record after a damaged one",
       {EncryptedItem{ID{3}, 1, Bytes(40, 9)}, sealedRecord(master, infoGateway, 4)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = reloadWith(*made.vault, c.items);
    const State before = stateOf(*v);
    auto s = v->UnlockWithKey(wrong);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), ErrUnlock);
    EXPECT_EQ(stateOf(*v), before);
    // Follows the refused attempt on the same vault, which shows that a wrong key does not block
    // the right one.
    ASSERT_TRUE(v->UnlockWithKey(master));
    EXPECT_EQ(util::toBytes(v->MasterKey()->view()), master);
  }

  // A wrong key offered to an unlocked vault leaves the right one in place.
  auto v = reloadWith(*made.vault, {sealedRecord(master, infoItemKey, 5)});
  ASSERT_TRUE(v->UnlockTwoFactor(b(kPassword), made.secretKey));
  ASSERT_FALSE(v->UnlockWithKey(wrong));
  EXPECT_EQ(util::toBytes(v->MasterKey()->view()), master);
}

TEST_F(VaultLifecycle, EmptyOrMalformedSlotsAnswerTheUnlockErrorWithoutDerivation) {
  auto made = v3();
  auto f = VaultFile::decode(made.vault->ToBytes());
  f->Unlock.Recovery = WrappedKey{};  // as a vault built from a bootstrap document has
  // The salt is cut to 7 bytes in the slot alone, leaving the header parameters valid. The file
  // still decodes, because slot contents are judged when a slot is opened.
  f->Unlock.Password.Salt.resize(7);
  auto v = std::move(*VaultFromBytes(f->encode()));
  const auto runs = argon2idRunCount();
  // Both calls use the right credentials, so the slots alone cause the refusal. The list is built
  // in full before the loop body runs, which is why the counter is read ahead of it.
  for (auto s : {v->UnlockRecovery(shown(made.secretKey)),
                 v->UnlockTwoFactor(b(kPassword), made.secretKey)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), ErrUnlock);
  }
  EXPECT_EQ(argon2idRunCount(), runs);
}

TEST_F(VaultLifecycle, ChangeAndResetOfAVersionOneVault) {
  auto made = v1();
  auto v = std::move(*VaultFromBytes(made->ToBytes()));
  // Kept to show that a password change rewraps the password slot only, leaving the recovery code
  // valid.
  const Bytes recoverySlot = VaultFile::decode(v->ToBytes())->Unlock.Recovery.CT;

  // Works on a locked vault because the old password opens the slot. ResetPassword below asks for
  // no old password and relies on the open key instead, so it answers ErrLocked until the recovery
  // code has unlocked the vault.
  ASSERT_TRUE(v->ChangePassword(b(kPassword), b("second password")));
  EXPECT_TRUE(v->IsUnlocked()) << "a change opens the slot and keeps the key";
  EXPECT_EQ(VaultFile::decode(v->ToBytes())->Unlock.Recovery.CT, recoverySlot);
  v->Lock();
  EXPECT_FALSE(v->Unlock(b(kPassword)));
  ASSERT_TRUE(v->Unlock(b("second password")));
  v->Lock();

  auto locked = v->ResetPassword(b("third password"));
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), ErrLocked);
  ASSERT_TRUE(v->UnlockRecovery(kRecovery));
  ASSERT_TRUE(v->ResetPassword(b("third password")));
  v->Lock();
  ASSERT_TRUE(v->Unlock(b("third password")));
}

TEST_F(VaultLifecycle, ChangeAndResetOfAVersionThreeVault) {
  auto made = v3();
  auto v = std::move(*VaultFromBytes(made.vault->ToBytes()));
  ASSERT_TRUE(v->ChangePasswordTwoFactor(b(kPassword), b("second password"), made.secretKey));
  EXPECT_TRUE(v->IsUnlocked());
  v->Lock();
  EXPECT_FALSE(v->UnlockTwoFactor(b(kPassword), made.secretKey));
  ASSERT_TRUE(v->UnlockTwoFactor(b("second password"), made.secretKey));

  SecretBytes wrong = made.secretKey.clone();
  wrong[0] ^= 1;
  const auto runs = argon2idRunCount();
  // The vault is open at this point, so a reset could wrap the master key under any secret.
  // Refusing one that does not match the header keeps the password slot and the key ID in step.
  auto s = v->ResetPasswordTwoFactor(b("third password"), wrong);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), ErrUnlock);
  EXPECT_EQ(argon2idRunCount(), runs);
  ASSERT_TRUE(v->ResetPasswordTwoFactor(b("third password"), made.secretKey));
  v->Lock();
  auto locked = v->ResetPasswordTwoFactor(b("fourth password"), made.secretKey);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), ErrLocked);
  // The third password still opens the vault, so the refused fourth one never reached the slot.
  ASSERT_TRUE(v->UnlockTwoFactor(b("third password"), made.secretKey));
}

// Both vaults are unlocked, so no refusal can be put down to a missing key. Version mismatches
// carry ErrCodeFormat, while an empty password or a secret key of the wrong length carries
// ErrCodeCrypto.
TEST_F(VaultLifecycle, ReKeyingRefusalsByVersionAndArgument) {
  auto one = v1();
  auto three = v3();
  Vault& v = *three.vault;
  const ByteView sk = three.secretKey;
  struct Case {
    std::string name;
    std::function<Status()> call;
    Error want;
  } cases[] = {
      {"change, empty new password", [&] { return one->ChangePassword(b(kPassword), {}); },
       Error{ErrCodeCrypto, "empty master password"}},
      {"change on version 3", [&] { return v.ChangePassword(b(kPassword), b("x")); },
       Error{ErrCodeFormat,
             "v1 password change: vault version 3 (ChangePasswordTwoFactor required)"}},
      {"reset, empty new password", [&] { return one->ResetPassword({}); },
       Error{ErrCodeCrypto, "empty master password"}},
      {"reset on version 3", [&] { return v.ResetPassword(b("x")); },
       Error{ErrCodeFormat,
             "v1 password reset: vault version 3 (ResetPasswordTwoFactor required)"}},
      {"two-factor change, empty new password",
       [&] { return v.ChangePasswordTwoFactor(b(kPassword), {}, sk); },
       Error{ErrCodeCrypto, "empty master password"}},
      {"two-factor change on version 1",
       [&] { return one->ChangePasswordTwoFactor(b(kPassword), b("x"), sk); },
       Error{ErrCodeFormat, "v2 password change: vault version 1"}},
      {"two-factor change, secret key of 31 bytes",
       [&] { return v.ChangePasswordTwoFactor(b(kPassword), b("x"), sk.first(31)); },
       Error{ErrCodeCrypto, "secret key: invalid length 31"}},
      {"two-factor reset, empty new password", [&] { return v.ResetPasswordTwoFactor({}, sk); },
       Error{ErrCodeCrypto, "empty master password"}},
      {"two-factor reset on version 1", [&] { return one->ResetPasswordTwoFactor(b("x"), sk); },
       Error{ErrCodeFormat, "v2 password reset: vault version 1"}},
      {"migration of version 3", [&] { return v.MigrateToUnified(b(kPassword), sk); },
       Error{ErrCodeFormat, "v3 migration: the vault is already version 3"}},
      {"migration, secret key of 31 bytes",
       [&] { return one->MigrateToUnified(b(kPassword), sk.first(31)); },
       Error{ErrCodeCrypto, "secret key: invalid length 31"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both vaults are recorded for each case, whichever of them the call uses.
    const State before1 = stateOf(*one), before3 = stateOf(v);
    const auto runs = argon2idRunCount();
    auto s = c.call();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.want);
    EXPECT_EQ(argon2idRunCount(), runs);
    EXPECT_EQ(stateOf(*one), before1);
    EXPECT_EQ(stateOf(v), before3);
  }
}

// Wrong credentials on every operation that opens a slot, from the locked and the unlocked state.
TEST_F(VaultLifecycle, FailedOperationsLeaveKeyAndFileAsTheyWere) {
  auto secretForV2 = std::move(*GenerateSecretKey());
  auto one = v1();
  auto three = v3();
  // Only the vault is kept; stateOf() reads the master key from it when needed.
  auto two = v2(secretForV2, "my own recovery text").first;
  SecretBytes newSecret = std::move(*GenerateSecretKey());
  const ByteView sk3 = three.secretKey;
  struct Case {
    std::string name;
    Vault* vault;
    std::function<Status(Vault&)> call;
  } cases[] = {
      {"unlock", one.get(), [](Vault& v) { return v.Unlock(b("wrong")); }},
      {"recovery", one.get(), [](Vault& v) { return v.UnlockRecovery("wrong recovery"); }},
      {"change", one.get(), [](Vault& v) { return v.ChangePassword(b("wrong"), b("new")); }},
      {"migrate version 1", one.get(),
       [&](Vault& v) { return v.MigrateToUnified(b("wrong"), newSecret); }},
      {"two-factor unlock", three.vault.get(),
       [&](Vault& v) { return v.UnlockTwoFactor(b("wrong"), sk3); }},
      {"two-factor change", three.vault.get(),
       [&](Vault& v) { return v.ChangePasswordTwoFactor(b("wrong"), b("new"), sk3); }},
      {"migrate version 2, wrong password", two.get(),
       [&](Vault& v) { return v.MigrateToUnified(b("wrong"), secretForV2); }},
      {"migrate version 2, other secret key", two.get(),
       [&](Vault& v) { return v.MigrateToUnified(b(kPassword), newSecret); }},
  };
  for (const auto& c : cases) {
    for (bool unlocked : {false, true}) {
      SCOPED_TRACE(c.name + (unlocked ? ", unlocked" : ", locked"));
      // Each run starts from a fresh locked copy, so eight cases in two states give sixteen
      // independent runs and no earlier failure can influence a later one.
      auto v = std::move(*VaultFromBytes(c.vault->ToBytes()));
      if (unlocked) {
        // The way in depends on the version: the password alone for 1, password and secret key for
        // 3 and 2, each with its own secret. The right credentials are used here, so the failure
        // under test comes from the call below.
        if (v->Version() == FormatVersion)
          ASSERT_TRUE(v->Unlock(b(kPassword)));
        else if (v->Version() == FormatVersionV3)
          ASSERT_TRUE(v->UnlockTwoFactor(b(kPassword), sk3));
        else
          ASSERT_TRUE(v->UnlockTwoFactor(b(kPassword), secretForV2));
      }
      const State before = stateOf(*v);
      auto s = c.call(*v);
      ASSERT_FALSE(s);
      // The error is the same whether the password, the recovery text or the secret key was wrong,
      // so it does not reveal which factor failed.
      EXPECT_EQ(s.error(), ErrUnlock);
      EXPECT_EQ(stateOf(*v), before);
    }
  }
}

TEST_F(VaultLifecycle, MigrationOfVersionOneMakesTheKeyTheRecoveryText) {
  auto made = v1();
  auto v = std::move(*VaultFromBytes(made->ToBytes()));
  const Bytes master = util::toBytes(made->MasterKey()->view());
  auto secret = std::move(*GenerateSecretKey());

  const auto runs = argon2idRunCount();
  ASSERT_TRUE(v->MigrateToUnified(b(kPassword), secret));
  // One run opens the old password slot and two build the new password and recovery slots.
  EXPECT_EQ(argon2idRunCount() - runs, 3u);
  EXPECT_EQ(v->Version(), FormatVersionV3);
  EXPECT_EQ(v->VaultID(), made->VaultID());
  // The master key survives the migration, and record keys are derived from it, so existing
  // records need no resealing.
  EXPECT_EQ(util::toBytes(v->MasterKey()->view()), master);
  EXPECT_EQ(VaultFile::decode(v->ToBytes())->Header.KeyID, *secretKeyID(secret));

  auto l = std::move(*VaultFromBytes(v->ToBytes()));
  // Both old ways in are closed: the password no longer suffices alone, and the old recovery code
  // was replaced by the secret key's text.
  EXPECT_FALSE(l->Unlock(b(kPassword)));
  EXPECT_FALSE(l->UnlockRecovery(kRecovery));
  ASSERT_TRUE(l->UnlockTwoFactor(b(kPassword), secret));
  EXPECT_EQ(util::toBytes(l->MasterKey()->view()), master);
  l->Lock();
  ASSERT_TRUE(l->UnlockRecovery(shown(secret)));
  EXPECT_EQ(util::toBytes(l->MasterKey()->view()), master);
}

TEST_F(VaultLifecycle, MigrationOfVersionTwoKeepsThePasswordSlot) {
  auto secret = std::move(*GenerateSecretKey());
  auto [v, master] = v2(secret, "my own recovery text");
  // Proves that the free-form text opens the vault before migration, so its refusal further down
  // is due to the migration and not to a faulty setup.
  ASSERT_TRUE(v->UnlockRecovery("my own recovery text"));
  v->Lock();
  const WrappedKey passwordSlot = VaultFile::decode(v->ToBytes())->Unlock.Password;

  const auto runs = argon2idRunCount();
  ASSERT_TRUE(v->MigrateToUnified(b(kPassword), secret));
  // One run to open the password slot and one for the new recovery slot. The password slot already
  // needs both factors, so it is carried over unchanged, as the comparison below confirms.
  EXPECT_EQ(argon2idRunCount() - runs, 2u);
  EXPECT_TRUE(v->IsUnlocked());
  auto f = VaultFile::decode(v->ToBytes());
  EXPECT_EQ(f->Header.Version, FormatVersionV3);
  EXPECT_EQ(f->Unlock.Password, passwordSlot);

  auto l = std::move(*VaultFromBytes(v->ToBytes()));
  EXPECT_FALSE(l->UnlockRecovery("my own recovery text"));
  ASSERT_TRUE(l->UnlockRecovery(shown(secret)));
  EXPECT_EQ(util::toBytes(l->MasterKey()->view()), master);
}

// Readers racing unlocks and locks see either the locked state or the whole right key, never a
// key being replaced or wiped.
TEST_F(VaultLifecycle, ReadersNeverSeeAKeyInTransition) {
  auto made = v3();
  const Bytes master = util::toBytes(made.vault->MasterKey()->view());
  Vault& v = *made.vault;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Declared after the flag, the counter and the vault, because the threads use all three by
  // reference and locals are destroyed in reverse order.
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done) {
        auto key = v.MasterKey();
        // A key that is returned must equal the master key in full, and a refusal must be
        // ErrLocked; anything else counts as bad. The counter is used because assertions in a
        // reader thread would not stop the test.
        if (key ? util::toBytes(key->view()) != master : !(key.error() == ErrLocked)) ++bad;
        if (v.ToBytes().empty()) ++bad;
      }
    });
  for (int i = 0; i < 10; ++i) {
    v.Lock();
    ASSERT_TRUE(v.UnlockTwoFactor(b(kPassword), made.secretKey));
    // The vault is already open here, so this replaces a live key while readers copy it, whereas
    // the unlock above goes from no key to a key.
    ASSERT_TRUE(v.UnlockRecovery(shown(made.secretKey)));
  }
  // The flag has to be set before clear(), which joins the threads: they watch nothing else, so
  // joining first would wait forever. Only after the join is the counter final.
  done = true;
  readers.clear();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace velmora::core
