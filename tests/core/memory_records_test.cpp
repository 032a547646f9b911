/*
 * Checks memory records, which are items whose kind marks them as memory and whose text sits in a
 * field keyed "content". The first tests build such items, map memory types to kinds and back, and
 * read the text out again. The fixture then gives each search test a new, unlocked vault, stores
 * records in it and compares the titles SearchMemory returns, so the order of results is checked
 * too.
 */
#include <gtest/gtest.h>

#include "core/vault.hpp"

namespace velmora::core {
namespace {

void expectFormat(const Result<Item>& r, std::string_view text) {
  // The assertion guards the error reads below, but it leaves only this helper; the calling test
  // carries on.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ErrCodeFormat);
  EXPECT_EQ(r.error().msg, text);
}

TEST(MemoryItem, Constructor) {
  // The checks run in the order type, title, content, and the first failure is reported: here all
  // three are bad and the type is named, while two empty texts report the title.
  expectFormat(NewMemoryItem(MemoryTypeUnknown, "", ""), "memory item: unknown memory type 0");
  expectFormat(NewMemoryItem(static_cast<MemoryType>(6), "t", "c"),
               "memory item: unknown memory type 6");
  expectFormat(NewMemoryItem(MemoryTypeFact, " \t", "content"), "memory item: empty title");
  expectFormat(NewMemoryItem(MemoryTypeFact, "", ""), "memory item: empty title");
  expectFormat(NewMemoryItem(MemoryTypeFact, "title", "\n"), "memory item: empty content");

  // White space counts only when deciding whether a text is empty. Accepted texts keep their outer
  // spaces, as the next checks show.
  auto it = NewMemoryItem(MemoryTypeFailed, "title ", " content");
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Kind, ItemKindMemoryFailed);
  EXPECT_EQ(it->Title, "title ");
  // The id stays all zeros here; a record gets its real one when the vault adds it.
  EXPECT_EQ(it->ID, ID{});
  EXPECT_EQ(it->Rev, 1u);
  ASSERT_EQ(it->Fields.size(), 1u);
  EXPECT_EQ(it->Fields[0], Field("content", "", FieldTypeText, util::toBytes(" content"), false));
  EXPECT_EQ(MemoryContent(*it), " content");
}

TEST(MemoryItem, TypeKindMapping) {
  const std::pair<MemoryType, ItemKind> table[] = {
      {MemoryTypeFact, ItemKindMemoryFact},       {MemoryTypeProfile, ItemKindMemoryProfile},
      {MemoryTypeContext, ItemKindMemoryContext}, {MemoryTypeFeature, ItemKindMemoryFeature},
      {MemoryTypeFailed, ItemKindMemoryFailed},
  };
  for (auto [type, kind] : table) {
    EXPECT_EQ(MemoryKindOf(type), kind);
    EXPECT_EQ(MemoryTypeOf(kind), type);
    EXPECT_TRUE(IsMemoryKind(kind));
  }
  EXPECT_EQ(MemoryKindOf(MemoryTypeUnknown), std::nullopt);
  EXPECT_EQ(MemoryKindOf(static_cast<MemoryType>(6)), std::nullopt);
  // Both functions must refuse the same numbers, since either may be used to tell memory records
  // from others.
  for (std::uint32_t k : {0u, 6u, 7u, 12u, 14u}) {
    EXPECT_EQ(MemoryTypeOf(static_cast<ItemKind>(k)), std::nullopt) << k;
    EXPECT_FALSE(IsMemoryKind(static_cast<ItemKind>(k))) << k;
  }
}

TEST(MemoryItem, ContentReadsFirstExactKeyOfMemoryRecords) {
  Item it = *NewMemoryItem(MemoryTypeFact, "t", "first");
  // The fields are now "Content", "content" (first) and "content" (second), so a match that
  // ignored case would return "x".
  it.Fields.insert(it.Fields.begin(), Field("Content", "", FieldTypeText, util::toBytes("x"), 0));
  it.Fields.emplace_back("content", "", FieldTypeText, util::toBytes("second"), false);
  EXPECT_EQ(MemoryContent(it), "first");
  it.Fields.erase(it.Fields.begin() + 1, it.Fields.end());
  EXPECT_EQ(MemoryContent(it), std::nullopt);  // "Content" does not count
  Item login = *NewMemoryItem(MemoryTypeFact, "t", "c");
  // The fields are unchanged, so the kind alone makes the content unreadable.
  login.Kind = ItemKindLogin;
  EXPECT_EQ(MemoryContent(login), std::nullopt);
}

class MemorySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory cost 8 is the least allowed for one lane (8*1), which keeps the derivation in each
    // test cheap.
    auto made = CreateVaultUnifiedWithParams(util::asBytes("pw"), ArgonParams{8, 1, 1, 16});
    ASSERT_TRUE(made);
    vault = std::move(made->vault);
  }
  ID addMemory(MemoryType t, std::string title, std::string content) {
    Item it = *NewMemoryItem(t, title, content);
    // Only kind, title and fields are passed on; the id returned is the one the vault stored the
    // record under.
    return *vault->AddItem(it.Kind, it.Title, it.Fields);
  }
  std::vector<std::string> titles(std::string_view q) {
    auto got = vault->SearchMemory(q);
    EXPECT_TRUE(got);
    std::vector<std::string> out;
    for (const Item& it : *got) out.push_back(it.Title);
    return out;
  }
  std::unique_ptr<Vault> vault;
};

TEST_F(MemorySearch, MatchesMemoryRecordsOnly) {
  ASSERT_TRUE(vault->AddItem(ItemKindLogin, "Tea shop login",
                             {Field("content", "", FieldTypeText, util::toBytes("tea"), false)}));
  addMemory(MemoryTypeFact, "Drinks", "Likes green TEA");
  const ID tagged = addMemory(MemoryTypeProfile, "Job", "engineer");
  ASSERT_TRUE(vault->SetOrganization(tagged, "Работа", "career, Teapot"));
  // Added directly because NewMemoryItem makes a single "content" field and this record needs two,
  // plus another key.
  ASSERT_TRUE(vault->AddItem(ItemKindMemoryContext, "two",
                             {Field("content", "", FieldTypeText, util::toBytes("alpha"), false),
                              Field("content", "", FieldTypeText, util::toBytes("omega"), false),
                              Field("note", "", FieldTypeText, util::toBytes("gamma"), false)}));
  addMemory(MemoryTypeFailed, "Failure", "timeout");

  EXPECT_EQ(titles(""), (std::vector<std::string>{"Drinks", "Job", "two", "Failure"}));
  EXPECT_EQ(titles("tea"), (std::vector<std::string>{"Drinks", "Job"}));  // content, then tags
  EXPECT_EQ(titles("РАБОТА"), (std::vector<std::string>{"Job"}));         // category
  EXPECT_EQ(titles("alpha"), (std::vector<std::string>{"two"}));
  EXPECT_TRUE(titles("omega").empty());  // only the first "content" field
  EXPECT_TRUE(titles("gamma").empty());  // nor other fields
  EXPECT_TRUE(titles("shop").empty());   // a login's title
  // Drinks matches inside "green TEA". Job does not, because its tags are stored without the space
  // after the comma, as "career,Teapot".
  EXPECT_EQ(titles(" tea"), (std::vector<std::string>{"Drinks"}));  // the space counts
}

TEST_F(MemorySearch, SkipsWhatDoesNotOpenOrDecode) {
  addMemory(MemoryTypeFact, "kept", "c");
  // A memory-kind record whose body is cut short: the kind says memory, decoding fails.
  auto mk = vault->MasterKey();
  ID id;
  id.fill(0x33);
  // 28 bytes hold just the fixed start of a record: id in 0 to 15, revision in 16 to 23 and kind
  // in 24 to 27, both lowest byte first. Title and fields are absent.
  Bytes plain(28, 0);
  std::copy(id.begin(), id.end(), plain.begin());
  plain[16] = 1;  // revision 1
  plain[24] = ItemKindMemoryFact;
  auto key = itemKey(*mk, id);
  // Key, id and revision all agree, so the box opens and the record is dropped only at decoding.
  ASSERT_TRUE(vault->UpsertEncrypted({id, 1, *sealBox(*key, canon(id, 1), plain)}));
  ASSERT_TRUE(vault->UpsertEncrypted({ID{}, 1, Bytes(40, 7)}));  // does not open at all
  EXPECT_EQ(titles(""), (std::vector<std::string>{"kept"}));
}

}  // namespace
}  // namespace velmora::core
