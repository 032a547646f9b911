#include <gtest/gtest.h>

#include <atomic>

#include "core/fast_kdf.hpp"
#include "core/record_store.hpp"
#include "core/text.hpp"
#include "core/vault.hpp"
#include "util/parallel.hpp"

namespace velmora::core {
namespace {

Field text(std::string key, std::string value, bool sensitive = false,
           FieldType type = FieldTypeText) {
  return Field(std::move(key), "", type, util::toBytes(value), sensitive);
}

void expectErr(const Error& got, const Error& want) {
  EXPECT_EQ(got.code, want.code);
  EXPECT_EQ(got.msg, want.msg);
}

class RecordStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = CreateVaultUnifiedWithParams(util::asBytes("correct horse"), kFast);
    ASSERT_TRUE(made) << made.error().msg;
    vault = std::move(made->vault);
    secretKey = std::move(made->secretKey);
    auto key = vault->MasterKey();
    ASSERT_TRUE(key);
    mk = std::move(*key);
  }

  // A blob as another device (or the gateway) would seal it, stored the way sync stores it.
  EncryptedItem sealAs(const Item& it, std::string_view info) {
    auto key = hkdfDerive(mk, it.ID, util::asBytes(info));
    const SecretBytes plain = encodeItem(it);
    auto box = sealBox(*key, canon(it.ID, it.Rev), plain);
    return EncryptedItem{it.ID, it.Rev, *box};
  }
  ID storeInternal(std::uint8_t idByte, ItemKind kind, std::string_view info) {
    ID id;
    id.fill(idByte);
    Item it = NewItem(id, kind, "svc", {text("api_key", "sk-live-SECRET", true)});
    auto applied = vault->UpsertEncrypted(sealAs(it, info));
    EXPECT_TRUE(applied && *applied);
    return id;
  }
  ID add(std::string title, std::vector<Field> fields = {}, ItemKind kind = ItemKindLogin) {
    auto id = vault->AddItem(kind, title, fields);
    EXPECT_TRUE(id) << id.error().msg;
    return *id;
  }
  EncryptedItem raw(const ID& id) { return *vault->GetEncryptedItem(id); }
  void relock() {
    vault->Lock();
    ASSERT_TRUE(vault->UnlockTwoFactor(util::asBytes("correct horse"), secretKey));
  }

  std::unique_ptr<Vault> vault;
  SecretBytes mk, secretKey;
};

TEST_F(RecordStore, AddGetUpdateKeepPlaceAndRaiseRevision) {
  const ID a = add("first");
  const ID b = add("second", {text("url", "https://b.test")}, ItemKindNote);
  const ID c = add("third");
  ASSERT_TRUE(vault->SetFavorite(b, true));
  ASSERT_TRUE(vault->SetOrganization(b, " cat ", "x, y"));

  auto got = vault->GetItem(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Rev, 3u);
  EXPECT_EQ(got->Kind, ItemKindNote);
  EXPECT_EQ(got->Title, "second");

  std::vector<Field> fields{text("password", "pw", true, FieldTypePassword)};
  ASSERT_TRUE(vault->UpdateItem(b, ItemKindLogin, "renamed", fields));
  got = vault->GetItem(b);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Rev, 4u);
  EXPECT_EQ(got->Kind, ItemKindLogin);
  EXPECT_EQ(got->Title, "renamed");
  EXPECT_EQ(got->Fields, fields);
  EXPECT_TRUE(got->Favorite);  // kept across the update
  EXPECT_EQ(got->Category, "cat");
  EXPECT_EQ(got->Tags, "x,y");

  EXPECT_EQ(vault->ListItems(), (std::vector<ItemMeta>{{a, 1}, {b, 4}, {c, 1}}));
  // The blob opens only for its own id and revision.
  EXPECT_TRUE(vault->VerifyEncrypted(raw(b)));
}

TEST_F(RecordStore, AddStoresGivenValuesUnchecked) {
  std::vector<Field> fields{text(" Tags ", "legacy"), text("", "")};
  const std::vector<Field> before = fields;
  auto id = vault->AddItem(ItemKindMemoryFact, "  spaced  ", fields);
  ASSERT_TRUE(id);
  EXPECT_EQ(fields, before);
  auto enc = raw(*id);
  // The stored blob still holds the legacy field; only reads migrate it.
  auto plain = openBox(*itemKey(mk, *id), canon(*id, 1), enc.CT);
  ASSERT_TRUE(plain);
  auto stored = decodeItem(*plain);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Title, "  spaced  ");
  EXPECT_EQ(stored->Fields, before);
  EXPECT_EQ(enc.CT.size(), plain->size() + BoxOverhead);
}

TEST_F(RecordStore, NoChangeKeepsRevisionAndBlob) {
  const ID id = add("x");
  const EncryptedItem before = raw(id);
  ASSERT_TRUE(vault->SetFavorite(id, false));
  ASSERT_TRUE(vault->SetOrganization(id, "   ", " , ,, "));
  EXPECT_EQ(raw(id), before);
  ASSERT_TRUE(vault->SetFavorite(id, true));
  EXPECT_EQ(raw(id).Rev, 2u);
  ASSERT_TRUE(vault->SetOrganization(id, "", ""));
  EXPECT_EQ(raw(id).Rev, 2u);
}

TEST_F(RecordStore, LockedVault) {
  const ID id = add("x");
  vault->Lock();
  const std::vector<Field> none;
  expectErr(vault->AddItem(ItemKindLogin, "t", none).error(), ErrLocked);
  expectErr(vault->AddItem(ItemKindToken, "t", none).error(), ErrLocked);  // locked comes first
  expectErr(vault->GetItem(id).error(), ErrLocked);
  expectErr(vault->UpdateItem(id, ItemKindToken, "t", none).error(), ErrLocked);
  expectErr(vault->SetFavorite(id, true).error(), ErrLocked);
  expectErr(vault->SetOrganization(id, "c", "t").error(), ErrLocked);
  expectErr(vault->DeleteItem(id).error(), ErrLocked);
  expectErr(vault->Search("").error(), ErrLocked);
  expectErr(vault->MigrateOrganization().error(), ErrLocked);
  expectErr(vault->VerifyEncrypted(raw(id)).error(), ErrLocked);
  expectErr(vault->SecurityReport().error(), ErrLocked);
  expectErr(vault->SearchMemory("").error(), ErrLocked);
  EXPECT_EQ(vault->ListItems().size(), 1u);  // nothing removed
  EXPECT_TRUE(vault->GetEncryptedItem(id));
}

TEST_F(RecordStore, UnknownIds) {
  add("x");
  ID missing;
  missing.fill(0x77);
  const std::vector<Field> none;
  expectErr(vault->GetItem(missing).error(), ErrUnknownItem);
  expectErr(vault->UpdateItem(missing, ItemKindNote, "t", none).error(), ErrUnknownItem);
  expectErr(vault->SetFavorite(missing, true).error(), ErrUnknownItem);
  expectErr(vault->SetOrganization(missing, "c", "").error(), ErrUnknownItem);
  expectErr(vault->DeleteItem(missing).error(), ErrUnknownItem);
  expectErr(vault->GetEncryptedItem(missing).error(), ErrUnknownItem);
}

TEST_F(RecordStore, InternalKindsAreRefusedForCreationAndConversion) {
  const ID id = add("x");
  const std::vector<Field> none;
  for (ItemKind k : {ItemKindToken, ItemKindGateway}) {
    expectErr(vault->AddItem(k, "t", none).error(), errInternalKind);
    expectErr(vault->UpdateItem(id, k, "t", none).error(), errInternalKind);
  }
  ID missing{};
  // The kind is checked before the id is looked up.
  expectErr(vault->UpdateItem(missing, ItemKindGateway, "t", none).error(), errInternalKind);
  EXPECT_TRUE(vault->AddItem(ItemKindMemoryFact, "m", none));
  EXPECT_EQ(raw(id).Rev, 1u);
}

TEST_F(RecordStore, InternalRecordsAreHiddenAndProtected) {
  add("user1");
  const ID token = storeInternal(0x61, ItemKindToken, infoTokenKey);
  const ID gateway = storeInternal(0x62, ItemKindGateway, infoGateway);
  // A gateway record sealed under the item key (the gateway token is, and sync can bring any).
  const ID underItemKey = storeInternal(0x63, ItemKindGateway, infoItemKey);
  add("user2");

  struct Case {
    ID id;
    ErrorCode getCode;
  };
  const std::vector<Field> none;
  for (const Case& c : {Case{token, ErrCodeAead}, Case{gateway, ErrCodeAead},
                        Case{underItemKey, ErrCodeProtected}}) {
    const EncryptedItem before = raw(c.id);
    auto got = vault->GetItem(c.id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.getCode);
    if (c.getCode == ErrCodeAead) {
      EXPECT_EQ(got.error().msg.rfind("gcm open: ", 0), 0u);
    } else {
      expectErr(got.error(), ErrProtectedItem);
    }
    expectErr(vault->UpdateItem(c.id, ItemKindNote, "t", none).error(), ErrProtectedItem);
    expectErr(vault->SetFavorite(c.id, true).error(), ErrProtectedItem);
    expectErr(vault->SetOrganization(c.id, "c", "t").error(), ErrProtectedItem);
    expectErr(vault->DeleteItem(c.id).error(), ErrProtectedItem);
    EXPECT_EQ(raw(c.id), before);
    EXPECT_TRUE(vault->VerifyEncrypted(before));
  }

  EXPECT_EQ(vault->ListItems().size(), 2u);
  auto all = vault->Search("");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const Item& it : *all) EXPECT_FALSE(isInternalKind(it.Kind));
  auto secret = vault->Search("sk-live");
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->empty());
  vault->Lock();
  EXPECT_EQ(vault->ListItems().size(), 5u);
}

TEST_F(RecordStore, DeleteRemovesEveryEntryWithTheId) {
  const ID a = add("a");
  const ID b = add("b");
  const ID c = add("c");
  // A duplicate id at the end, as a damaged or merged file might hold.
  EncryptedItem dup = raw(b);
  dup.ID = b;
  ASSERT_TRUE(vault->UpsertEncrypted(dup));  // same id: not appended
  ASSERT_TRUE(vault->DeleteItem(b));
  EXPECT_EQ(vault->ListItems(), (std::vector<ItemMeta>{{a, 1}, {c, 1}}));
  expectErr(vault->DeleteItem(b).error(), ErrUnknownItem);
}

TEST_F(RecordStore, DamagedBlobs) {
  const ID id = add("x");
  EncryptedItem e = raw(id);
  Bytes ct(e.CT.begin(), e.CT.end());
  ct.back() ^= 1;
  e.CT = std::move(ct);
  vault->Lock();
  ASSERT_TRUE(vault->UpsertEncrypted({e.ID, 2, e.CT}));  // sync takes it without opening
  relock();
  auto got = vault->GetItem(id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, ErrCodeAead);
  auto upd = vault->UpdateItem(id, ItemKindNote, "t", {});
  ASSERT_FALSE(upd);
  EXPECT_EQ(upd.error().code, ErrCodeAead);
  // Damaged is ordinary: listed, skipped by search, deletable.
  EXPECT_EQ(vault->ListItems().size(), 1u);
  EXPECT_TRUE(vault->Search("")->empty());
  EXPECT_TRUE(vault->DeleteItem(id));
}

TEST_F(RecordStore, UpsertAndVerify) {
  const ID id = add("x");
  const EncryptedItem v1 = raw(id);
  ASSERT_TRUE(vault->SetFavorite(id, true));
  const EncryptedItem v2 = raw(id);

  auto r = vault->UpsertEncrypted(v1);  // older: ignored
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  r = vault->UpsertEncrypted(v2);  // equal: ignored
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  Item next = *vault->GetItem(id);
  next.Rev = 3;
  next.Title = "from another device";
  const EncryptedItem v3 = sealAs(next, infoItemKey);
  EXPECT_TRUE(vault->VerifyEncrypted(v3));
  r = vault->UpsertEncrypted(v3);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(raw(id), v3);
  EXPECT_EQ(vault->GetItem(id)->Title, "from another device");

  ID fresh;
  fresh.fill(0x42);
  next.ID = fresh;
  r = vault->UpsertEncrypted(sealAs(next, infoItemKey));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_EQ(vault->ListItems().back(), (ItemMeta{fresh, 3}));

  const Error wrongAAD{ErrCodeCrypto,
                       "the record blob does not decrypt under this vault: AAD id\u2016rev does "
                       "not match"};
  expectErr(vault->VerifyEncrypted({v3.ID, 4, v3.CT}).error(), wrongAAD);
  expectErr(vault->VerifyEncrypted({fresh, 3, v3.CT}).error(), wrongAAD);
  expectErr(vault->VerifyEncrypted({v3.ID, 3, Bytes(5, 0)}).error(), wrongAAD);

  vault->Lock();
  const Error tooShort{ErrCodeFormat, "item blob too short"};
  expectErr(vault->UpsertEncrypted({id, 9, Bytes(11, 0)}).error(), tooShort);
  EXPECT_EQ(raw(id), v3);
  // Twelve bytes pass the length check: the content check is VerifyEncrypted's job.
  EXPECT_TRUE(vault->UpsertEncrypted({id, 9, Bytes(12, 0)}));
}

TEST_F(RecordStore, GetEncryptedItemIsACopy) {
  const ID id = add("x");
  EncryptedItem e = raw(id);
  Bytes ct(e.CT.begin(), e.CT.end());
  ct[0] ^= 0xFF;
  e.CT = std::move(ct);
  EXPECT_TRUE(vault->GetItem(id));
}

TEST_F(RecordStore, GetEncryptedItemsFollowsTheListAndSkipsWhatIsGone) {
  const ID a = add("a"), b = add("b"), c = add("c");
  ASSERT_TRUE(vault->UpdateItem(b, ItemKindNote, "b2", {}));
  ASSERT_TRUE(vault->DeleteItem(c));
  const ID never{};
  auto got = vault->GetEncryptedItems({{b, 0}, {never, 0}, {a, 0}, {c, 0}});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], raw(b));
  EXPECT_EQ(got[0].Rev, 2u);
  EXPECT_EQ(got[1], raw(a));
}

TEST_F(RecordStore, UpsertEncryptedManyTakesOnlyNewerOrNew) {
  const ID a = add("a"), b = add("b");
  ASSERT_TRUE(vault->UpdateItem(b, ItemKindNote, "b2", {}));
  const EncryptedItem a1 = raw(a), b2 = raw(b);
  EncryptedItem aNewer = a1, bOlder = b2, fresh = a1;
  aNewer.Rev = 5;
  bOlder.Rev = 1;
  fresh.ID = ID{9};
  auto taken = vault->UpsertEncryptedMany({aNewer, bOlder, fresh, fresh});
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 2u);  // the older b and the repeated fresh one are not taken
  EXPECT_EQ(raw(a).Rev, 5u);
  EXPECT_EQ(raw(b), b2);
  EXPECT_EQ(raw(fresh.ID), fresh);
  EXPECT_EQ(vault->GetEncryptedItems({{fresh.ID, 0}}).size(), 1u);
  // A short blob fails the batch before anything is stored.
  EncryptedItem shortBlob{ID{7}, 1, Bytes(3, 0)};
  EXPECT_FALSE(vault->UpsertEncryptedMany({EncryptedItem{ID{8}, 1, a1.CT}, shortBlob}));
  EXPECT_FALSE(vault->GetEncryptedItem(ID{8}));
}

TEST_F(RecordStore, Search) {
  add("Bank of Здоровье", {text("username", "alice")});
  add("Mail", {text("password", "Hunter2Secret", true, FieldTypePassword)});
  const ID org = add("Router", {text("url", "http://192.168.0.1")});
  ASSERT_TRUE(vault->SetOrganization(org, "Home Network", "wifi, ÉCOLE"));
  add("Keys only", {Field("needle-key", "needle-label", FieldTypeText, {}, false)});
  ASSERT_TRUE(vault->AddItem(ItemKindMemoryFact, "remember", {text("content", "x")}));

  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", {"Bank of Здоровье", "Mail", "Router", "Keys only", "remember"}},
           {"ЗДОРОВЬЕ", {"Bank of Здоровье"}},
           {"ALICE", {"Bank of Здоровье"}},
           {"secret", {"Mail"}},  // sensitive values are searched
           {"home net", {"Router"}},
           {"école", {"Router"}},
           {"fi,é", {"Router"}},  // the tag text as stored
           {"needle", {}},        // keys and labels are not
           {" mail", {}},         // the query is not trimmed
       }) {
    auto got = vault->Search(c.query);
    ASSERT_TRUE(got);
    std::vector<std::string> titles;
    for (const Item& it : *got) titles.push_back(it.Title);
    EXPECT_EQ(titles, c.titles) << c.query;
  }
}

// What Search must return, worked out the slow way: every entry opened and decoded whole, the
// legacy migration applied, then each text lowered with lowerText and searched.
std::vector<std::string> searchByHand(ByteView mk, const std::vector<EncryptedItem>& entries,
                                      std::string_view query) {
  const std::string q = lowerText(query);
  const auto has = [&](std::string_view text) {
    return lowerText(text).find(q) != std::string::npos;
  };
  std::vector<std::string> titles;
  for (const EncryptedItem& e : entries) {
    auto plain = openBox(*itemKey(mk, e.ID), canon(e.ID, e.Rev), e.CT);
    if (!plain) continue;
    auto rec = decodeItem(*plain);
    if (!rec || isInternalKind(rec->Kind)) continue;
    migrateItemOrganization(*rec);
    bool hit = has(rec->Title) || has(rec->Category) || has(rec->Tags);
    for (const Field& f : rec->Fields) hit = hit || has(util::asChars(f.Value));
    if (hit) titles.push_back(rec->Title);
  }
  return titles;
}

TEST_F(RecordStore, SearchAgreesWithLoweringEveryTextInFull) {
  std::vector<ID> ids;
  ids.push_back(add("Kelvin \u212A scale", {text("unit", "ABC")}));
  ids.push_back(add("\u0130stanbul trip", {text("notes", "\xff\xfe broken utf-8")}));
  ids.push_back(add("\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3", {text("pw", "S3cret", true)}));
  ids.push_back(add("legacy", {text(" Tags\u00a0", "Foo, BAR"), text("CATEGORY", " Trip ")}));
  ids.push_back(add("lookalike", {text("\u0422AGS", "cyrillic key"), text("tags", "sens", true)}));
  ids.push_back(add("plain ascii", {text("url", "https://Example.TEST/Path")}));
  ASSERT_TRUE(vault->SetOrganization(ids.back(), "Caf\u00e9", "x, y"));
  storeInternal(0x71, ItemKindGateway, infoItemKey);  // opens under the item key: still skipped
  storeInternal(0x72, ItemKindToken, infoTokenKey);
  ID damaged;
  damaged.fill(0x73);
  ASSERT_TRUE(vault->UpsertEncrypted({damaged, 1, Bytes(40, 7)}));
  ids.push_back(add("last", {text("n", "")}));

  const auto entries = [&] {
    std::vector<EncryptedItem> out;
    // Internal records are left out of the list; the damaged one is not.
    for (const ItemMeta& m : vault->ListItems()) out.push_back(raw(m.ID));
    return out;
  };
  const std::vector<std::string> queries = {"",           "k",
                                            "\u212A",     "K SCALE",
                                            "istanbul",   "\u0130",
                                            "\ufffd",     "\xff",
                                            "broken UTF", "\u03c3\u03af\u03c3",
                                            "s3cret",     "foo,bar",
                                            "foo, bar",   "trip",
                                            "cyrillic",   "sens",
                                            "tags",       "example.test/path",
                                            "caf\u00c9",  "x,y",
                                            "svc",        "sk-live",
                                            "ab",         "last"};
  const auto check = [&](std::string_view when) {
    SCOPED_TRACE(when);
    for (const std::string& q : queries) {
      auto got = vault->Search(q);
      ASSERT_TRUE(got);
      std::vector<std::string> titles;
      for (const Item& it : *got) titles.push_back(it.Title);
      EXPECT_EQ(titles, searchByHand(mk, entries(), q)) << ::testing::PrintToString(q);
    }
  };
  check("as added");
  // The pass of a new unlock migrates the legacy record.
  relock();
  check("after an unlock");
  ASSERT_TRUE(vault->DeleteItem(ids[1]));
  ASSERT_TRUE(vault->DeleteTokenMapping([] {
    ID id;
    id.fill(0x72);
    return id;
  }()));
  check("after removals ahead of other records");
}

// Search opens records under the master key held at the time: after a switch without a lock in
// between, only what the new key opens is found, and after a relock only what the first opens.
TEST_F(RecordStore, SearchFollowsASwitchOfMasterKey) {
  add("under the first key", {text("a", "1")});
  add("also the first", {text("b", "2")});
  ASSERT_EQ(vault->Search("")->size(), 2u);
  // A second master key that one stored record confirms, adopted without locking in between.
  const SecretBytes other = SecretBytes::copyOf(Bytes(KeyLen, 0x42));
  ID id;
  id.fill(0x24);
  const Item it = NewItem(id, ItemKindNote, "under the second key", {});
  auto box = sealBox(*itemKey(other, id), canon(id, 1), encodeItem(it));
  ASSERT_TRUE(vault->UpsertEncrypted({id, 1, *box}));
  ASSERT_TRUE(vault->UnlockWithKey(other));

  auto got = vault->Search("");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Title, "under the second key");

  relock();
  got = vault->Search("under");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Title, "under the first key");
}

TEST_F(RecordStore, LegacyFieldsMigrateOnReadAndInOnePassPerUnlock) {
  const ID plain = add("plain", {text("url", "u")});
  // As an older version wrote it, arriving by sync.
  ID legacy;
  legacy.fill(0x1E);
  Item old = NewItem(legacy, ItemKindLogin, "legacy",
                     {text("TAGS", "b, a"), text("url", "u"), text("category", "c")});
  old.Rev = 2;
  old.Tags = "a";
  ASSERT_TRUE(vault->UpsertEncrypted(sealAs(old, infoItemKey)));
  const EncryptedItem stored = raw(legacy);
  ASSERT_EQ(stored.Rev, 2u);

  auto got = vault->GetItem(legacy);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tags, "a,b");
  EXPECT_EQ(got->Category, "c");
  ASSERT_EQ(got->Fields.size(), 1u);
  EXPECT_EQ(got->Fields[0].Key, "url");
  EXPECT_EQ(got->Rev, 2u);
  EXPECT_EQ(raw(legacy), stored);  // reading stores nothing
  auto found = vault->Search("b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);

  // A newly created vault has not run the pass yet.
  auto n = vault->MigrateOrganization();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(raw(legacy).Rev, 3u);
  EXPECT_EQ(raw(plain).Rev, 1u);
  EXPECT_EQ(*vault->MigrateOrganization(), 0u);  // once per unlock

  // Legacy fields added later are migrated by the pass of the next unlock.
  ASSERT_TRUE(vault->UpdateItem(plain, ItemKindLogin, "plain", {text("category", "late")}));
  EXPECT_EQ(*vault->MigrateOrganization(), 0u);
  relock();
  EXPECT_EQ(raw(plain).Rev, 3u);
  EXPECT_EQ(vault->GetItem(plain)->Category, "late");
  EXPECT_TRUE(vault->GetItem(plain)->Fields.empty());
}

TEST_F(RecordStore, ChangesMigrateTheOldRecord) {
  const ID id = add("t", {text("tags", "old"), text("url", "u")});
  // Same flag, but the migration changed the record: resealed at the next revision.
  ASSERT_TRUE(vault->SetFavorite(id, false));
  auto plainBlob = raw(id);
  EXPECT_EQ(plainBlob.Rev, 2u);
  auto stored = decodeItem(*openBox(*itemKey(mk, id), canon(id, 2), plainBlob.CT));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Tags, "old");
  EXPECT_EQ(stored->Fields.size(), 1u);

  const ID other = add("o", {text("category", "legacy cat")});
  ASSERT_TRUE(vault->UpdateItem(other, ItemKindNote, "o2", {text("tags", "kept as field")}));
  auto got = decodeItem(*openBox(*itemKey(mk, other), canon(other, 2), raw(other).CT));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Category, "legacy cat");  // from the migrated old record
  ASSERT_EQ(got->Fields.size(), 1u);       // the new fields are stored as given
  EXPECT_EQ(got->Fields[0].Key, "tags");
}

TEST_F(RecordStore, SecurityReportCountsOrdinaryRecordsOnly) {
  storeInternal(0x61, ItemKindToken, infoTokenKey);
  storeInternal(0x62, ItemKindGateway, infoGateway);
  auto r = vault->SecurityReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (core::SecurityReport{0, 0, 0, 0, 100, {}}));

  storeInternal(0x63, ItemKindGateway, infoItemKey);  // its weak "password" must not count
  const ID login = add("mail", {text("password", "abc", true, FieldTypePassword)});
  add("note", {text("pass", "abc")}, ItemKindNote);
  ASSERT_TRUE(vault->UpsertEncrypted({ID{}, 1, Bytes(40, 7)}));  // damaged: left out
  r = vault->SecurityReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Total, 2);
  EXPECT_EQ(r->Weak, 2);
  EXPECT_EQ(r->Reused, 2);
  EXPECT_EQ(r->NoTotp, 1);
  EXPECT_EQ(r->Score, 0);
  ASSERT_EQ(r->Items.size(), 2u);
  EXPECT_EQ(r->Items[0], (SecurityIssue{login, ItemKindLogin, "mail", "weak"}));
}

// The block runner of the record passes: every index once, in whole blocks, one worker per thread.
TEST(ForEachBlock, CoversEveryIndexOnceWithOneWorkerPerThread) {
  struct Case {
    std::size_t n, threads, maxWorkers;
  };
  for (const Case& c :
       {Case{0, 4, 1}, Case{500, 4, 1}, Case{5000, 4, 4}, Case{5001, 3, 3}, Case{1100, 8, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " " << c.threads);
    util::ScopedParallelism scope(c.threads);
    std::vector<std::atomic<int>> seen(c.n);
    std::atomic<std::size_t> workers{0}, badBlocks{0};
    forEachBlock(c.n, 64, [&] {
      ++workers;
      return [&](std::size_t begin, std::size_t end) {
        if (begin % 64 != 0 || (end - begin != 64 && end != c.n)) ++badBlocks;
        for (std::size_t i = begin; i < end; ++i) ++seen[i];
      };
    });
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    EXPECT_EQ(badBlocks.load(), 0u);
    EXPECT_LE(workers.load(), c.maxWorkers);
  }
}

// The read paths open records on several threads; they must give exactly what the same call on
// one thread gives, on a vault that mixes every kind of entry: a damaged blob in the middle,
// internal records (one under the item key), legacy organisation fields, memory records.
class RecordStoreSpread : public RecordStore {
 protected:
  void SetUp() override {
    RecordStore::SetUp();
    // Enough entries for several threads of whole blocks, with the odd ones spread across them.
    for (int i = 0; i < 1400; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 7) {
        case 0:
          add("login " + n,
              {text("password", i % 2 ? "short" : "Long-Pa55word-" + n, true, FieldTypePassword),
               text("totp", i % 3 ? "" : "JBSWY3DP", true, FieldTypeTotp)});
          break;
        case 1:
          add("Заметка " + n, {text("body", "Привет <&> " + n)}, ItemKindNote);
          break;
        case 2:
          add("legacy " + n, {text("tags", "old, Tag" + n), text("category", "cat " + n)});
          break;
        case 3:
          add("memo " + n, {text("content", "fact number " + n)}, ItemKindMemoryFact);
          break;
        case 4:
          add("reused " + n, {text("password", "same-Password-99", true, FieldTypePassword)});
          break;
        default:
          add("card " + n, {text("number", "4111 " + n, true, FieldTypeCardNumber)}, ItemKindCard);
      }
      if (i == 700) {
        const ID id = add("damaged");
        EncryptedItem e = raw(id);
        Bytes ct(e.CT.begin(), e.CT.end());
        ct[ct.size() / 2] ^= 0x40;
        ASSERT_TRUE(vault->UpsertEncrypted({e.ID, e.Rev + 1, std::move(ct)}));
        damaged = id;
      }
      if (i == 300) storeInternal(0x61, ItemKindToken, infoTokenKey);
      if (i == 900) storeInternal(0x62, ItemKindGateway, infoGateway);
      if (i == 1100) storeInternal(0x63, ItemKindGateway, infoItemKey);
    }
  }

  // The call's result on one thread and spread over four (the machine's core count does not
  // matter: the count is set for calls made from this thread).
  template <class Call>
  auto bothWays(Call call) {
    std::pair<decltype(call()), decltype(call())> out;
    {
      util::ScopedParallelism one(1);
      out.first = call();
    }
    {
      util::ScopedParallelism four(4);
      out.second = call();
    }
    return out;
  }

  ID damaged{};
};

TEST_F(RecordStoreSpread, ReadPathsGiveTheSerialResult) {
  const auto list = bothWays([&] { return vault->ListItems(); });
  EXPECT_EQ(list.first, list.second);
  // Internal entries are left out; the damaged one is ordinary and listed in its place.
  EXPECT_EQ(list.first.size(), 1401u);
  EXPECT_EQ(list.first[701].ID, damaged);

  const std::string queries[] = {"",
                                 "a",
                                 "LOGIN 1",
                                 "привет <&>",
                                 "tag13",
                                 "cat 9",
                                 "same-password",
                                 "no such text",
                                 "fact number 10"};
  for (const std::string& q : queries) {
    SCOPED_TRACE(q);
    const auto found = bothWays([&] { return vault->Search(q); });
    ASSERT_TRUE(found.first && found.second);
    EXPECT_EQ(*found.first, *found.second);
    const auto memory = bothWays([&] { return vault->SearchMemory(q); });
    ASSERT_TRUE(memory.first && memory.second);
    EXPECT_EQ(*memory.first, *memory.second);
  }
  const auto all = vault->Search("");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1400u);  // neither the damaged nor the internal entries
  // Legacy fields are migrated in what a search returns.
  EXPECT_EQ((*all)[2].Title, "legacy 2");
  EXPECT_EQ((*all)[2].Tags, "old,Tag2");
  EXPECT_TRUE((*all)[2].Fields.empty());

  const auto report = bothWays([&] { return vault->SecurityReport(); });
  ASSERT_TRUE(report.first && report.second);
  EXPECT_EQ(*report.first, *report.second);
  EXPECT_EQ(report.first->Total, 1400);
  EXPECT_EQ(report.first->Reused, 300);  // "same-Password-99" and the short login passwords

  // The damaged record fails alone, with the same error either way.
  const auto got = bothWays([&] { return vault->GetItem(damaged); });
  ASSERT_FALSE(got.first);
  ASSERT_FALSE(got.second);
  expectErr(got.first.error(), got.second.error());
  EXPECT_EQ(got.first.error().code, ErrCodeAead);
}

// What a visitor of VisitMatches saw, block by block, as records.
class CollectMatches final : public MatchVisitor {
 public:
  void begin(std::size_t blocks) override { blocks_.assign(blocks, {}); }
  void match(std::size_t block, const ItemView& v) override {
    Item it;
    it.ID = v.ID;
    it.Rev = v.Rev;
    it.Kind = v.Kind;
    it.Title = std::string(v.Title);
    for (const FieldView& f : v.Fields)
      it.Fields.emplace_back(std::string(f.Key), std::string(f.Label), f.Type,
                             Bytes(f.Value.begin(), f.Value.end()), f.Sensitive);
    it.Favorite = v.Favorite;
    it.Category = std::string(v.Category);
    it.Tags = std::string(v.Tags);
    blocks_.at(block).push_back(std::move(it));
  }
  std::vector<Item> all() const {
    std::vector<Item> out;
    for (const auto& b : blocks_) out.insert(out.end(), b.begin(), b.end());
    return out;
  }

 private:
  std::vector<std::vector<Item>> blocks_;
};

// The views a visitor gets are the records Search decodes, in the same order, spread or not:
// legacy records as migrated, damaged and internal ones left out.
TEST_F(RecordStoreSpread, VisitMatchesSeesWhatSearchFinds) {
  for (const std::string q : {"", "legacy 1", "tag13", "cat 9", "привет <&>", "no such text"}) {
    SCOPED_TRACE(q);
    const auto found = vault->Search(q);
    ASSERT_TRUE(found);
    const auto seen = bothWays([&] {
      CollectMatches c;
      EXPECT_TRUE(vault->VisitMatches(q, c));
      return c.all();
    });
    EXPECT_EQ(seen.first, *found);
    EXPECT_EQ(seen.second, *found);
  }
  vault->Lock();
  CollectMatches c;
  auto locked = vault->VisitMatches("", c);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(IsLocked(locked.error()));
  EXPECT_TRUE(c.all().empty());
}

// Tests count the boxes a call opened to prove what it decrypted: a box opened on a helper
// thread of a scan counts as one opened on the caller's.
TEST_F(RecordStoreSpread, BoxesOpenedOnEveryThreadAreCounted) {
  const auto opened = bothWays([&] {
    const std::uint64_t before = boxOpenCount();
    EXPECT_EQ(vault->ListItems().size(), 1401u);
    return boxOpenCount() - before;
  });
  EXPECT_EQ(opened.first, opened.second);
  EXPECT_GE(opened.first, 1401u);
}

TEST_F(RecordStoreSpread, UnlockMigratesTheSameRecordsSpreadOrNot) {
  // Two copies of the same file, each unlocked once: the pass finds its legacy records spread
  // over four threads or on one, and both end with the same revisions and records.
  const Bytes image = vault->ToBytes();
  std::vector<std::vector<ItemMeta>> lists;
  std::vector<std::vector<Item>> records;
  for (std::size_t threads : {1u, 4u}) {
    util::ScopedParallelism scope(threads);
    auto copy = VaultFromBytes(image);
    ASSERT_TRUE(copy);
    ASSERT_TRUE((*copy)->UnlockTwoFactor(util::asBytes("correct horse"), secretKey));
    lists.push_back((*copy)->ListItems());
    records.push_back(*(*copy)->Search(""));
  }
  EXPECT_EQ(lists[0], lists[1]);
  EXPECT_EQ(records[0], records[1]);
  const auto before = vault->ListItems();
  ASSERT_EQ(before.size(), lists[0].size());
  std::size_t migrated = 0;
  for (std::size_t i = 0; i < before.size(); ++i) migrated += lists[0][i].Rev == before[i].Rev + 1;
  EXPECT_EQ(migrated, 200u);  // every legacy record, nothing else
}

}  // namespace
}  // namespace velmora::core
