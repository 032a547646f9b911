/*
 * Checks how gateway providers and the gateway's bearer token are kept as hidden records in the
 * vault. The first tests call the conversions between these values and Item directly and pin the
 * exact record shape and error texts. The others run on a fresh vault per test, write through the
 * vault's gateway calls, and decode the file image to see IDs and revisions that the record
 * listing does not show. Where a test needs a malformed record, it converts a good one, spoils it
 * and seals it under the gateway key, because the normal setters would not write it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/fast_kdf.hpp"
#include "core/vault.hpp"

namespace velmora::core {
namespace {

using util::asBytes;

// An empty style matters here: it makes the record six fields long instead of seven. Tests that
// need an auth_style field at index 6 must therefore pass a style.
GatewayProvider provider(std::string name, std::int64_t priority, std::string style = "",
                         std::string_view key = "sk-test") {
  GatewayProvider p;
  p.Name = std::move(name);
  p.Adapter = "openai";
  p.BaseURL = "https://api.example.com/v1";
  p.Model = "gpt-x";
  p.Enabled = true;
  p.Priority = priority;
  p.AuthStyle = std::move(style);
  p.APIKey = SecretBytes::copyOf(asBytes(key));
  return p;
}

// Uses EXPECT rather than ASSERT, so one run reports each member that differs.
void expectSame(const GatewayProvider& got, const GatewayProvider& want) {
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Adapter, want.Adapter);
  EXPECT_EQ(got.BaseURL, want.BaseURL);
  EXPECT_EQ(got.Model, want.Model);
  EXPECT_EQ(got.Enabled, want.Enabled);
  EXPECT_EQ(got.Priority, want.Priority);
  EXPECT_EQ(got.AuthStyle, want.AuthStyle);
  EXPECT_EQ(util::asChars(got.APIKey), util::asChars(want.APIKey));
}

// Returns the error of a call that should fail, so tests can compare code and message together.
template <class T>
Error errorOf(const std::expected<T, Error>& r) {
  EXPECT_FALSE(r);
  // EXPECT_FALSE does not stop the function, and calling error() on a result that holds a value is
  // undefined, so a success yields a default Error here.
  return r ? Error{} : r.error();
}

// The label is fixed to empty, as the gateway records expect for their fields; Item equality in
// these tests would show a label that crept in.
Field fld(std::string key, FieldType type, std::string_view value, bool sensitive = false) {
  return Field(std::move(key), "", type, util::toBytes(value), sensitive);
}

TEST(GatewayRecord, ProviderHasTheFixedShapeAndConvertsBack) {
  // The slash in the name shows that only the prefix "gateway/provider/" is cut from the title:
  // "gateway/provider/team/eu" must give back "team/eu", not "eu".
  const GatewayProvider p = provider("team/eu", -5, "x-api-key");
  auto rec = gatewayProviderToItem(p);
  ASSERT_TRUE(rec) << rec.error().msg;
  // Field order is part of the format, since the conversion back checks keys by position. Moving
  // or renaming a field makes stored records unreadable.
  const Item want =
      NewItem(ID{}, ItemKindGateway, "gateway/provider/team/eu",
              {fld("api_key", FieldTypePassword, "sk-test", true),
               fld("base_url", FieldTypeUrl, "https://api.example.com/v1"),
               fld("model", FieldTypeText, "gpt-x"), fld("enabled", FieldTypeText, "1"),
               fld("priority", FieldTypeNumber, "-5"), fld("adapter", FieldTypeText, "openai"),
               fld("auth_style", FieldTypeText, "x-api-key")});
  EXPECT_EQ(*rec, want);
  auto back = itemToGatewayProvider(*rec);
  ASSERT_TRUE(back) << back.error().msg;
  expectSame(*back, p);

  // Without an auth style the seventh field is left out rather than written empty, and the
  // conversion back must turn its absence into an empty style again.
  GatewayProvider plain = provider("p", 0);
  plain.Enabled = false;
  auto six = gatewayProviderToItem(plain);
  ASSERT_TRUE(six);
  ASSERT_EQ(six->Fields.size(), 6u);
  EXPECT_EQ(util::asChars(six->Fields[3].Value), "0");
  auto sixBack = itemToGatewayProvider(*six);
  ASSERT_TRUE(sixBack);
  expectSame(*sixBack, plain);

  EXPECT_EQ(errorOf(gatewayProviderToItem(provider("", 1))),
            (Error{ErrCodeFormat, "gateway provider: empty name"}));
}

TEST(GatewayRecord, ProviderConversionRefusesInOrder) {
  // The "bearer" style gives the base record all seven fields, so the cases below can alter index
  // 6.
  const Item base = *gatewayProviderToItem(provider("p", 1, "bearer"));
  auto setValue = [](std::size_t i, std::string_view v) {
    // Captures by value because the returned function outlives this call. The view itself stays
    // valid since the cases pass string literals.
    return [=](Item& r) { r.Fields[i].Value = util::toBytes(v); };
  };
  struct Case {
    const char* name;
    std::function<void(Item&)> change;
    std::string msg;  // empty: converts, with priority `priority`
    std::int64_t priority = 0;
  };
  // Cases with two faults fix the order of checks: keys by position, then the type of api_key, and
  // enabled before priority. The priority cases fix the range: 9223372036854775808 is one above
  // the largest signed 64-bit value and is refused, while -9223372036854775808 is the smallest and
  // is accepted.
  const Case cases[] = {
      {"another kind", [](Item& r) { r.Kind = ItemKindToken; }, "gateway item: invalid kind token"},
      {"the token title", [](Item& r) { r.Title = "gateway/token"; },
       "gateway item: invalid title \"gateway/token\""},
      {"title prefix in capitals", [](Item& r) { r.Title = "Gateway/provider/p"; },
       "gateway item: invalid title \"Gateway/provider/p\""},
      {"empty name", [](Item& r) { r.Title = "gateway/provider/"; },
       "gateway item: empty name in the title"},
      {"five fields", [](Item& r) { r.Fields.resize(5); },
       "gateway item: expected 6 or 7 fields, got 5"},
      {"eight fields", [](Item& r) { r.Fields.push_back(r.Fields[0]); },
       "gateway item: expected 6 or 7 fields, got 8"},
      {"third key Model", [](Item& r) { r.Fields[2].Key = "Model"; },
       "gateway item: invalid field key 2: \"Model\""},
      {"first bad key wins",
       [](Item& r) {
         // Keys 1 and 4 are both wrong; the message must name index 1.
         r.Fields[1].Key = "url";
         r.Fields[4].Key = "prio";
       },
       "gateway item: invalid field key 1: \"url\""},
      {"seventh key", [](Item& r) { r.Fields[6].Key = "style"; },
       "gateway item: invalid field key 6: \"style\""},
      {"empty auth style", setValue(6, ""), "gateway item: empty auth_style value"},
      {"keys before api_key type",
       [](Item& r) {
         // The wrong key is at index 5 and the wrong type at index 0, yet the key is reported, so
         // all the keys are checked before the type of the first field.
         r.Fields[5].Key = "Adapter";
         r.Fields[0].Type = FieldTypeText;
       },
       "gateway item: invalid field key 5: \"Adapter\""},
      {"api_key not a password", [](Item& r) { r.Fields[0].Type = FieldTypeText; },
       "gateway item: the api_key field is not password/sensitive"},
      {"api_key not sensitive", [](Item& r) { r.Fields[0].Sensitive = false; },
       "gateway item: the api_key field is not password/sensitive"},
      {"enabled true", setValue(3, "true"), "gateway item: invalid enabled value \"true\""},
      {"enabled empty", setValue(3, ""), "gateway item: invalid enabled value \"\""},
      {"enabled before priority",
       [&](Item& r) {
         // Both values are bad; the error must be about enabled, not priority.
         setValue(3, "yes")(r);
         setValue(4, "x")(r);
       },
       "gateway item: invalid enabled value \"yes\""},
      {"priority fraction", setValue(4, "1.5"), "gateway item: invalid priority \"1.5\""},
      {"priority with a space", setValue(4, " 5"), "gateway item: invalid priority \" 5\""},
      {"priority sign only", setValue(4, "-"), "gateway item: invalid priority \"-\""},
      {"priority two signs", setValue(4, "+-5"), "gateway item: invalid priority \"+-5\""},
      {"priority empty", setValue(4, ""), "gateway item: invalid priority \"\""},
      {"priority beyond 64 bits", setValue(4, "9223372036854775808"),
       "gateway item: invalid priority \"9223372036854775808\""},
      {"priority with a plus", setValue(4, "+7"), "", 7},
      {"lowest priority", setValue(4, "-9223372036854775808"), "", INT64_MIN},
      {"other field types are not looked at", [](Item& r) { r.Fields[1].Type = FieldTypeDate; }, "",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters its own copy, so no change leaks into the next one.
    Item r = base;
    c.change(r);
    auto got = itemToGatewayProvider(r);
    if (c.msg.empty()) {
      // A failure here ends the whole test, since the next line needs a value; the cases after it
      // are then not run.
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(got->Priority, c.priority);
      continue;
    }
    EXPECT_EQ(errorOf(got), (Error{ErrCodeFormat, c.msg}));
  }
}

TEST(GatewayRecord, TokenConversionRefusesInOrder) {
  // The token record is a single sensitive password field named "value" under the fixed title
  // "gateway/token", so there is no name to carry.
  auto rec = gatewayTokenToItem(asBytes("bearer-123"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, NewItem(ID{}, ItemKindGateway, "gateway/token",
                          {fld("value", FieldTypePassword, "bearer-123", true)}));
  auto back = itemToGatewayToken(*rec);
  ASSERT_TRUE(back);
  EXPECT_EQ(util::asChars(*back), "bearer-123");
  // An empty token is refused before any record is made, as an empty provider name is.
  EXPECT_EQ(errorOf(gatewayTokenToItem({})), (Error{ErrCodeFormat, "gateway token: empty token"}));

  struct Case {
    const char* name;
    std::function<void(Item&)> change;
    std::string msg;
  };
  // The title case uses a provider named "token", the closest a provider title comes to the
  // token's own.
  const Case cases[] = {
      {"another kind", [](Item& r) { r.Kind = ItemKindLogin; },
       "gateway token item: invalid kind login"},
      {"a provider title", [](Item& r) { r.Title = "gateway/provider/token"; },
       "gateway token item: invalid title \"gateway/provider/token\""},
      {"two fields", [](Item& r) { r.Fields.push_back(r.Fields[0]); },
       "gateway token item: expected 1 field, got 2"},
      {"key Value", [](Item& r) { r.Fields[0].Key = "Value"; },
       "gateway token item: invalid field key \"Value\""},
      {"not sensitive", [](Item& r) { r.Fields[0].Sensitive = false; },
       "gateway token item: the value field is not password/sensitive"},
  };
  for (const auto& c : cases) {
    Item r = *rec;
    c.change(r);
    EXPECT_EQ(errorOf(itemToGatewayToken(r)), (Error{ErrCodeFormat, c.msg})) << c.name;
  }
}

// Gives each test a new unlocked vault with cheap key derivation, plus two helpers that go around
// the gateway calls: one reads raw entries, the other plants sealed records.
class GatewayRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = CreateVaultUnifiedWithParams(asBytes("correct horse"), kFast);
    ASSERT_TRUE(made) << made.error().msg;
    vault = std::move(made->vault);
    // Kept because unlocking a reloaded vault needs this key as well as the password.
    secretKey = std::move(made->secretKey);
  }
  // Every stored entry, straight from the file image.
  std::vector<EncryptedItem> entries() const { return VaultFile::decode(vault->ToBytes())->Items; }
  // A record sealed under the gateway key the way another device would, with any content.
  void storeUnderGatewayKey(Item it) {
    // The fill byte follows the entry count, so records planted one after another get different
    // IDs: with 6 entries stored the byte is 0xe6, with 7 it is 0xe7. The ID must be set first,
    // because the key, the box and the encoded item all take it in.
    it.ID.fill(static_cast<std::uint8_t>(0xe0 + entries().size()));
    auto mk = vault->MasterKey();
    auto key = hkdfDerive(*mk, it.ID, asBytes(infoGateway));
    // The ID and revision given to canon must be the ones stored with the box below, or the vault
    // could not open it.
    auto box = sealBox(*key, canon(it.ID, it.Rev), encodeItem(it));
    ASSERT_TRUE(vault->UpsertEncrypted({it.ID, it.Rev, *box}));
  }
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;
};

// Setting a provider whose name exists keeps the record's ID and raises its revision from 1 to 2,
// so the number of entries stays at one.
TEST_F(GatewayRecords, SetReplacesByNameInPlace) {
  ASSERT_TRUE(vault->SetGatewayProvider(provider("main", 1, "", "sk-old")));
  const auto first = entries();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Rev, 1u);

  const GatewayProvider changed = provider("main", 4, "bearer", "sk-new");
  ASSERT_TRUE(vault->SetGatewayProvider(changed));
  const auto second = entries();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].ID, first[0].ID);
  EXPECT_EQ(second[0].Rev, 2u);
  auto got = vault->GetGatewayProvider("main");
  ASSERT_TRUE(got) << got.error().msg;
  expectSame(*got, changed);
  // Names match by exact case, so "Main" does not find "main".
  EXPECT_EQ(errorOf(vault->GetGatewayProvider("Main")), ErrUnknownItem);

  ASSERT_TRUE(vault->SetGatewayProvider(provider("backup", 1)));
  EXPECT_EQ(entries().size(), 2u);

  // Refused writes must leave the file image the same byte for byte, not merely keep the old
  // provider readable.
  const Bytes before = vault->ToBytes();
  EXPECT_EQ(vault->SetGatewayProvider(provider("", 1)),
            std::unexpected(Error{ErrCodeFormat, "gateway provider: empty name"}));
  EXPECT_EQ(vault->SetGatewayToken({}),
            std::unexpected(Error{ErrCodeFormat, "gateway token: empty token"}));
  EXPECT_EQ(vault->ToBytes(), before);
}

// The expected order is priority first, then name by bytes: "z" leads with priority 1, then "a",
// "b" and the name starting with byte 0xc3 follow with priority 2.
TEST_F(GatewayRecords, ListSortsAndPassesOverDamagedRecords) {
  ASSERT_TRUE(vault->SetGatewayProvider(provider("b", 2)));
  ASSERT_TRUE(vault->SetGatewayProvider(provider("z", 1)));
  ASSERT_TRUE(vault->SetGatewayProvider(provider("a", 2)));
  ASSERT_TRUE(vault->SetGatewayProvider(provider("\xc3\xa9", 2)));  // after "b" in byte order
  ASSERT_TRUE(vault->SetGatewayToken(asBytes("tok")));
  // An ordinary note with a provider-like title must not be listed: the title alone does not make
  // a gateway record.
  ASSERT_TRUE(vault->AddItem(ItemKindNote, "gateway/provider/note", {}));
  Item damaged = *gatewayProviderToItem(provider("broken", 0));
  // The enabled field takes "1" or "0", so "true" makes this record fail its conversion while its
  // box still opens.
  damaged.Fields[3].Value = util::toBytes("true");
  storeUnderGatewayKey(damaged);
  // Sealed under the gateway key but not of kind 7: not a gateway record at all.
  Item wrongKind = *gatewayProviderToItem(provider("wrongkind", 0));
  wrongKind.Kind = ItemKindToken;
  storeUnderGatewayKey(wrongKind);

  auto list = vault->ListGatewayProviders();
  ASSERT_TRUE(list) << list.error().msg;
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "b", "\xc3\xa9"}));

  for (const char* name : {"broken", "wrongkind"}) {
    EXPECT_EQ(errorOf(vault->GetGatewayProvider(name)), ErrUnknownItem) << name;
    // Deleting by name cannot reach these records either; it answers as if they did not exist.
    EXPECT_EQ(vault->DeleteGatewayProvider(name), std::unexpected(ErrUnknownItem)) << name;
  }
  // A provider can be set over a damaged record of the same name: it is replaced in place.
  const std::size_t count = entries().size();
  ASSERT_TRUE(vault->SetGatewayProvider(provider("broken", 0)));
  // The unchanged count shows that the damaged record was overwritten instead of a second "broken"
  // being added beside it.
  EXPECT_EQ(entries().size(), count);
  EXPECT_TRUE(vault->GetGatewayProvider("broken"));
}

// A provider named "token" has the title "gateway/provider/token" and the bearer token
// "gateway/token"; setting, reading or deleting one must not touch the other.
TEST_F(GatewayRecords, TokenLivesBesideAProviderNamedToken) {
  EXPECT_EQ(errorOf(vault->GetGatewayToken()), ErrUnknownItem);
  ASSERT_TRUE(vault->SetGatewayProvider(provider("token", 1)));
  EXPECT_EQ(errorOf(vault->GetGatewayToken()), ErrUnknownItem);
  ASSERT_TRUE(vault->SetGatewayToken(asBytes("first")));
  const auto before = entries();
  ASSERT_EQ(before.size(), 2u);

  ASSERT_TRUE(vault->SetGatewayToken(asBytes("second")));
  const auto after = entries();
  ASSERT_EQ(after.size(), 2u);
  // Index 1 is the token because the provider was stored first and replacing a record keeps its
  // place.
  EXPECT_EQ(after[1].ID, before[1].ID);
  EXPECT_EQ(after[1].Rev, before[1].Rev + 1);
  auto tok = vault->GetGatewayToken();
  ASSERT_TRUE(tok);
  EXPECT_EQ(util::asChars(*tok), "second");
  EXPECT_TRUE(vault->GetGatewayProvider("token"));

  EXPECT_EQ(vault->DeleteGatewayProvider("absent"), std::unexpected(ErrUnknownItem));
  ASSERT_TRUE(vault->DeleteGatewayProvider("token"));
  EXPECT_EQ(entries().size(), 1u);
  // One entry is left after the delete; reading the token proves that it is the right one.
  tok = vault->GetGatewayToken();
  ASSERT_TRUE(tok);
  EXPECT_EQ(util::asChars(*tok), "second");
}

// Unlike a damaged provider, which is passed over, a damaged token gives its conversion error, so
// the caller can tell it from a token that was never set.
TEST_F(GatewayRecords, ADamagedTokenRecordIsReportedNotHidden) {
  Item damaged = *gatewayTokenToItem(asBytes("t"));
  damaged.Fields[0].Key = "token";
  storeUnderGatewayKey(damaged);
  EXPECT_EQ(errorOf(vault->GetGatewayToken()),
            (Error{ErrCodeFormat, "gateway token item: invalid field key \"token\""}));
}

TEST_F(GatewayRecords, StayHiddenFromRecordOperationsAndSurviveAReload) {
  const GatewayProvider p = provider("main", 3, "bearer");
  ASSERT_TRUE(vault->SetGatewayProvider(p));
  ASSERT_TRUE(vault->SetGatewayToken(asBytes("bearer-token")));
  // Two records are stored, yet the ordinary listing is empty.
  EXPECT_TRUE(vault->ListItems().empty());
  for (const EncryptedItem& e : entries()) {
    // Reading by raw ID fails in decryption, while changing or deleting is refused with an error
    // of its own, so a caller who knows the ID still cannot overwrite the record.
    EXPECT_EQ(errorOf(vault->GetItem(e.ID)).code, ErrCodeAead);
    EXPECT_EQ(vault->UpdateItem(e.ID, ItemKindNote, "x", {}), std::unexpected(ErrProtectedItem));
    EXPECT_EQ(vault->DeleteItem(e.ID), std::unexpected(ErrProtectedItem));
  }
  auto found = vault->Search("gateway");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  auto reread = VaultFromBytes(vault->ToBytes());
  ASSERT_TRUE(reread);
  // Unwraps the result and then the pointer; the vault stays owned by reread, which must outlive
  // this reference.
  Vault& v = **reread;
  // A vault read from bytes starts locked, and the gateway lookup says so rather than reporting an
  // unknown item.
  EXPECT_EQ(errorOf(v.GetGatewayProvider("main")), ErrLocked);
  ASSERT_TRUE(v.UnlockTwoFactor(asBytes("correct horse"), secretKey));
  auto got = v.GetGatewayProvider("main");
  ASSERT_TRUE(got);
  expectSame(*got, p);
  auto tok = v.GetGatewayToken();
  ASSERT_TRUE(tok);
  EXPECT_EQ(util::asChars(*tok), "bearer-token");
}

// The lock is checked before the arguments: an empty name or token, refused as a format error when
// unlocked, gives ErrLocked here.
TEST_F(GatewayRecords, LockedVaultAnswersLocked) {
  ASSERT_TRUE(vault->SetGatewayProvider(provider("main", 1)));
  vault->Lock();
  // Taken after Lock, so the comparison at the end covers only what the refused calls might have
  // changed.
  const Bytes before = vault->ToBytes();
  EXPECT_EQ(vault->SetGatewayProvider(provider("", 1)), std::unexpected(ErrLocked));
  EXPECT_EQ(vault->DeleteGatewayProvider("main"), std::unexpected(ErrLocked));
  EXPECT_EQ(vault->SetGatewayToken({}), std::unexpected(ErrLocked));
  EXPECT_EQ(errorOf(vault->GetGatewayProvider("main")), ErrLocked);
  EXPECT_EQ(errorOf(vault->ListGatewayProviders()), ErrLocked);
  EXPECT_EQ(errorOf(vault->GetGatewayToken()), ErrLocked);
  EXPECT_EQ(vault->ToBytes(), before);
}

}  // namespace
}  // namespace velmora::core
