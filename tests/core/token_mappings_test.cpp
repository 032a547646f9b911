#include <gtest/gtest.h>

#include <functional>

#include "core/fast_kdf.hpp"
#include "core/vault.hpp"

namespace velmora::core {
namespace {

using util::asBytes;

ID idOf(std::uint8_t fill) {
  ID id;
  id.fill(fill);
  return id;
}

TokenMapping mapping(std::uint8_t idFill, TokenType type, std::string hash,
                     std::string_view plain) {
  return TokenMapping{idOf(idFill), type, std::move(hash), SecretBytes::copyOf(asBytes(plain))};
}

void expectSame(const TokenMapping& got, const TokenMapping& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.SHORTHash, want.SHORTHash);
  EXPECT_EQ(util::asChars(got.Plaintext), util::asChars(want.Plaintext));
}

template <class T>
Error errorOf(const std::expected<T, Error>& r) {
  EXPECT_FALSE(r);
  return r ? Error{} : r.error();
}

TEST(TokenRecord, HasTheFixedShapeAndConvertsBack) {
  const TokenMapping m = mapping(1, TokenTypeEmail, "a1b2c3d4", "ann@example.com");
  auto rec = tokenMappingToItem(m);
  ASSERT_TRUE(rec) << rec.error().msg;
  Item want =
      NewItem(m.ID, ItemKindToken, "a1b2c3d4",
              {Field("type", "", FieldTypeText, util::toBytes("email"), false),
               Field("plaintext", "", FieldTypePassword, util::toBytes("ann@example.com"), true)});
  EXPECT_EQ(*rec, want);
  auto back = tokenItemToMapping(*rec);
  ASSERT_TRUE(back) << back.error().msg;
  expectSame(*back, m);

  struct Case {
    const char* name;
    std::function<void(Item&)> change;
    std::string msg;  // empty: converts, to `type`
    TokenType type = TokenTypeUnknown;
  };
  const Case cases[] = {
      {"type in capitals", [](Item& r) { r.Fields[0].Value = util::toBytes("EMAIL"); }, "",
       TokenTypeEmail},
      {"field types and flags are not looked at",
       [](Item& r) {
         r.Fields[1].Type = FieldTypeText;
         r.Fields[1].Sensitive = false;
       },
       "", TokenTypeEmail},
      {"another kind", [](Item& r) { r.Kind = ItemKindNote; }, "token item: invalid kind note"},
      {"kind before field count",
       [](Item& r) {
         r.Kind = ItemKindGateway;
         r.Fields.clear();
       },
       "token item: invalid kind gateway"},
      {"three fields", [](Item& r) { r.Fields.push_back(r.Fields[0]); },
       "token item: expected 2 fields, got 3"},
      {"keys swapped", [](Item& r) { std::swap(r.Fields[0], r.Fields[1]); },
       "token item: invalid field keys"},
      {"key in capitals", [](Item& r) { r.Fields[1].Key = "Plaintext"; },
       "token item: invalid field keys"},
      {"type unknown", [](Item& r) { r.Fields[0].Value = util::toBytes("unknown"); },
       "token item: unknown type \"unknown\""},
      {"type with a space", [](Item& r) { r.Fields[0].Value = util::toBytes(" email"); },
       "token item: unknown type \" email\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item r = *rec;
    c.change(r);
    auto got = tokenItemToMapping(r);
    if (c.msg.empty()) {
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(got->Type, c.type);
      continue;
    }
    EXPECT_EQ(errorOf(got), (Error{ErrCodeFormat, c.msg}));
  }
}

class TokenMappings : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = CreateVaultUnifiedWithParams(asBytes("correct horse"), kFast);
    ASSERT_TRUE(made) << made.error().msg;
    vault = std::move(made->vault);
    secretKey = std::move(made->secretKey);
  }
  ID addNote(std::string_view title) {
    auto id = vault->AddItem(ItemKindNote, title,
                             {Field("body", "", FieldTypeText, util::toBytes(title), false)});
    EXPECT_TRUE(id);
    return *id;
  }
  // An entry sealed under the token key the way another device would, with any content.
  void storeUnderTokenKey(const Item& it) {
    auto mk = vault->MasterKey();
    auto key = hkdfDerive(*mk, it.ID, asBytes(infoTokenKey));
    auto box = sealBox(*key, canon(it.ID, it.Rev), encodeItem(it));
    ASSERT_TRUE(vault->UpsertEncrypted({it.ID, it.Rev, *box}));
  }
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;
};

TEST_F(TokenMappings, AddRefusesInOrderAndChangesNothing) {
  struct Case {
    const char* name;
    TokenMapping m;
    std::string msg;
  };
  Case cases[] = {
      {"zero id first", mapping(0, TokenTypeUnknown, "", "x"), "token mapping: empty TokenID"},
      {"empty hash before type", mapping(1, TokenTypeUnknown, "", "x"),
       "token mapping: empty SHORTHash"},
      {"type 0", mapping(1, TokenTypeUnknown, "h", "x"), "token mapping: invalid type 0"},
      {"type 19", mapping(1, static_cast<TokenType>(19), "h", "x"),
       "token mapping: invalid type 19"},
  };
  const Bytes before = vault->ToBytes();
  for (auto& c : cases) {
    EXPECT_EQ(errorOf(vault->AddTokenMapping(c.m)), (Error{ErrCodeFormat, c.msg})) << c.name;
  }
  EXPECT_EQ(vault->ToBytes(), before);
  EXPECT_TRUE(vault->AddTokenMapping(mapping(1, TokenTypeCustom, "h", "")));
}

// The short-hash lookup remembers each entry's title; a changed, removed or newly synced entry
// must be seen as it is now, and locking forgets everything.
TEST_F(TokenMappings, ShortHashLookupFollowsChangesAfterItWasIndexed) {
  const TokenMapping a = mapping(1, TokenTypeEmail, "aaaa1111", "ann@example.com");
  ASSERT_TRUE(vault->AddTokenMapping(a));
  ASSERT_TRUE(vault->GetTokenMappingByShortHash("aaaa1111"));
  EXPECT_EQ(errorOf(vault->GetTokenMappingByShortHash("bbbb2222")), ErrUnknownItem);

  // A newer revision of the same record under another title, as a sync would bring it.
  // NewItem is at revision 1, like the original: bump it so the upsert takes it.
  {
    Item it = NewItem(
        idOf(1), ItemKindToken, "bbbb2222",
        {Field("type", "", FieldTypeText, util::toBytes("email"), false),
         Field("plaintext", "", FieldTypePassword, util::toBytes("bob@example.com"), true)});
    it.Rev = 2;
    storeUnderTokenKey(it);
  }
  auto moved = vault->GetTokenMappingByShortHash("bbbb2222");
  ASSERT_TRUE(moved) << moved.error().msg;
  EXPECT_EQ(util::asChars(moved->Plaintext.view()), "bob@example.com");
  EXPECT_EQ(errorOf(vault->GetTokenMappingByShortHash("aaaa1111")), ErrUnknownItem);

  ASSERT_TRUE(vault->DeleteTokenMapping(idOf(1)));
  EXPECT_EQ(errorOf(vault->GetTokenMappingByShortHash("bbbb2222")), ErrUnknownItem);

  ASSERT_TRUE(vault->AddTokenMapping(mapping(5, TokenTypeEmail, "cccc3333", "c@example.com")));
  vault->Lock();
  EXPECT_EQ(errorOf(vault->GetTokenMappingByShortHash("cccc3333")), ErrLocked);
  ASSERT_TRUE(vault->UnlockTwoFactor(asBytes("correct horse"), secretKey));
  EXPECT_TRUE(vault->GetTokenMappingByShortHash("cccc3333"));
}

// The index follows file positions: a removal in the middle shifts every later entry, which must
// still be found (and the removed one no more), as must entries added after that.
TEST_F(TokenMappings, ShortHashLookupSurvivesEntriesMovingPosition) {
  const TokenMapping ms[] = {mapping(1, TokenTypeEmail, "aaaa0001", "a@example.com"),
                             mapping(2, TokenTypeEmail, "aaaa0002", "b@example.com"),
                             mapping(3, TokenTypeEmail, "aaaa0003", "c@example.com"),
                             mapping(4, TokenTypeEmail, "aaaa0004", "d@example.com")};
  for (const auto& m : ms) ASSERT_TRUE(vault->AddTokenMapping(m));
  for (const auto& m : ms) ASSERT_TRUE(vault->GetTokenMappingByShortHash(m.SHORTHash));

  ASSERT_TRUE(vault->DeleteTokenMapping(ms[1].ID));
  ASSERT_TRUE(vault->AddTokenMapping(mapping(5, TokenTypeEmail, "aaaa0005", "e@example.com")));
  EXPECT_EQ(errorOf(vault->GetTokenMappingByShortHash("aaaa0002")), ErrUnknownItem);
  for (const char* h : {"aaaa0004", "aaaa0001", "aaaa0003", "aaaa0005"}) {
    auto got = vault->GetTokenMappingByShortHash(h);
    ASSERT_TRUE(got) << h;
    EXPECT_EQ(got->SHORTHash, h);
  }
}

TEST_F(TokenMappings, LookupsFollowFileOrderAndCompareExactly) {
  const ID note = addNote("ordinary");
  const TokenMapping first = mapping(1, TokenTypeEmail, "Hash1", "ann@example.com");
  const TokenMapping sameHash = mapping(2, TokenTypePhone, "Hash1", "+1 555 0100");
  const TokenMapping other = mapping(3, TokenTypeIBAN, "hash3", "DE89370400440532013000");
  for (const TokenMapping* m : {&first, &sameHash, &first, &other})
    ASSERT_TRUE(vault->AddTokenMapping(*m));
  // A token-key record that is not of kind 6 is no mapping.
  storeUnderTokenKey(NewItem(idOf(4), ItemKindNote, "Hash1", {}));

  auto byHash = vault->GetTokenMappingByShortHash("Hash1");
  ASSERT_TRUE(byHash) << byHash.error().msg;
  expectSame(*byHash, first);
  EXPECT_EQ(errorOf(vault->GetTokenMappingByShortHash("hash1")), ErrUnknownItem);

  auto list = vault->ListTokenMappings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  expectSame((*list)[0], first);
  expectSame((*list)[1], sameHash);
  expectSame((*list)[2], first);
  expectSame((*list)[3], other);

  auto byID = vault->GetTokenMapping(other.ID);
  ASSERT_TRUE(byID);
  expectSame(*byID, other);
  EXPECT_EQ(errorOf(vault->GetTokenMapping(idOf(4))), ErrUnknownItem);
  EXPECT_EQ(errorOf(vault->GetTokenMapping(idOf(9))), ErrUnknownItem);
  EXPECT_EQ(errorOf(vault->GetTokenMapping(note)).code, ErrCodeAead);
}

TEST_F(TokenMappings, StayHiddenFromRecordOperationsAndSurviveAReload) {
  const ID note = addNote("visible");
  const TokenMapping m = mapping(7, TokenTypeAWSKey, "secret-hash", "AKIAIOSFODNN7EXAMPLE");
  ASSERT_TRUE(vault->AddTokenMapping(m));

  const auto listed = vault->ListItems();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, note);
  EXPECT_EQ(errorOf(vault->GetItem(m.ID)).code, ErrCodeAead);
  EXPECT_EQ(vault->UpdateItem(m.ID, ItemKindNote, "x", {}), std::unexpected(ErrProtectedItem));
  EXPECT_EQ(vault->DeleteItem(m.ID), std::unexpected(ErrProtectedItem));
  auto found = vault->Search("secret-hash");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  auto reread = VaultFromBytes(vault->ToBytes());
  ASSERT_TRUE(reread);
  ASSERT_TRUE((*reread)->UnlockTwoFactor(asBytes("correct horse"), secretKey));
  auto list = (*reread)->ListTokenMappings();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  expectSame((*list)[0], m);
}

TEST_F(TokenMappings, DeleteRemovesOnlyTokenRecordsAndNeedsTheKey) {
  // A mapping that shares its id with a user's record: deleting the mapping must not take the
  // user's record with it.
  const ID note = addNote("keep me");
  TokenMapping clash = mapping(0, TokenTypeEmail, "h", "ann@example.com");
  clash.ID = note;
  ASSERT_TRUE(vault->AddTokenMapping(clash));
  ASSERT_TRUE(vault->AddTokenMapping(mapping(5, TokenTypeEmail, "h5", "x")));
  ASSERT_TRUE(vault->AddTokenMapping(mapping(5, TokenTypeEmail, "h5", "x")));

  vault->Lock();
  const Bytes lockedImage = vault->ToBytes();
  EXPECT_EQ(vault->DeleteTokenMapping(idOf(5)), std::unexpected(ErrLocked));
  EXPECT_EQ(vault->ToBytes(), lockedImage);
  ASSERT_TRUE(vault->UnlockTwoFactor(asBytes("correct horse"), secretKey));

  EXPECT_TRUE(vault->DeleteTokenMapping(note));
  auto kept = vault->GetItem(note);
  ASSERT_TRUE(kept) << kept.error().msg;
  EXPECT_EQ(kept->Title, "keep me");
  EXPECT_EQ(vault->DeleteTokenMapping(note), std::unexpected(ErrUnknownItem));
  EXPECT_TRUE(vault->GetItem(note));

  EXPECT_TRUE(vault->DeleteTokenMapping(idOf(5)));  // both copies
  auto list = vault->ListTokenMappings();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(vault->DeleteTokenMapping(idOf(5)), std::unexpected(ErrUnknownItem));
}

TEST_F(TokenMappings, LockedVaultAnswersLocked) {
  ASSERT_TRUE(vault->AddTokenMapping(mapping(1, TokenTypeEmail, "h", "x")));
  vault->Lock();
  EXPECT_EQ(vault->AddTokenMapping(mapping(0, TokenTypeUnknown, "", "x")),
            std::unexpected(ErrLocked));
  EXPECT_EQ(errorOf(vault->GetTokenMapping(idOf(1))), ErrLocked);
  EXPECT_EQ(errorOf(vault->GetTokenMappingByShortHash("h")), ErrLocked);
  EXPECT_EQ(errorOf(vault->ListTokenMappings()), ErrLocked);
}

}  // namespace
}  // namespace velmora::core
