/*
 * Pins the byte format of vault records and the tag and category rules built on it. Most tests
 * encode an Item, then decode it or damage the bytes at computed offsets and compare the exact
 * error text. Records of old writers, which stop before the favourite byte, must still decode. The
 * last tests cover splitting and merging tags and moving organisation data out of ordinary fields,
 * where a check on a decoded view must agree with the migration itself.
 */
#include <gtest/gtest.h>

#include "core/item_codec.hpp"

namespace velmora::core {
namespace {

// Holds values that expose codec mistakes: a revision with eight different bytes shows wrong byte
// order, the password value contains zero and non-text bytes, one field is empty throughout, and
// the last has an unknown type. Offsets in the refusal test depend on the 20-byte title, the first
// field, the category and the tags.
Item sampleItem(ItemKind kind) {
  Item it;
  it.ID.fill(0x5A);
  it.ID[0] = 1;
  it.Rev = 0x0102030405060708ull;
  it.Kind = kind;
  it.Title = "Банк 銀行 🔑";
  it.Favorite = true;
  it.Category = "finance";
  it.Tags = "work,home";
  it.Fields.emplace_back("url", "", FieldTypeUrl, util::toBytes("https://example.test"), false);
  it.Fields.emplace_back("password", "Пароль", FieldTypePassword,
                         Bytes{0x00, 0xFF, 0x80, 'p', 0x00}, true);
  it.Fields.emplace_back("", "", FieldTypeText, Bytes{}, false);
  it.Fields.emplace_back("odd", "", static_cast<FieldType>(0xDEADBEEF), util::toBytes("x"), true);
  return it;
}

// The encoding of `it` without the favourite byte, category and tags: a record of an old writer.
Bytes legacyPrefix(const Item& it) {
  Item bare = it;
  bare.Favorite = false;
  bare.Category.clear();
  bare.Tags.clear();
  const SecretBytes full = encodeItem(bare);
  // The 17 bytes cut are the favourite byte and the two 8-byte lengths of category and tags. This
  // holds only because both were cleared above.
  return Bytes(full.data(), full.data() + full.size() - 17);
}

Result<Item> decode(const Bytes& b) {
  return decodeItem(b);
}

// ASSERT leaves this helper alone, not the calling test, so error() is never read from a success
// and later cases still run.
void expectFormat(const Result<Item>& r, std::string_view text) {
  ASSERT_FALSE(r) << "decoded unexpectedly";
  EXPECT_EQ(r.error().code, ErrCodeFormat);
  EXPECT_EQ(r.error().msg, text);
}

TEST(ItemCodec, RoundTripsEveryKindAndOddValues) {
  // Kind numbers pass through unchanged, even 0xFFFFFFFF, so decoding does not refuse an unusual
  // kind.
  for (std::uint32_t k :
       {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(k);
    const Item it = sampleItem(static_cast<ItemKind>(k));
    const SecretBytes enc = encodeItem(it);
    EXPECT_EQ(peekItemKind(enc), static_cast<ItemKind>(k));
    auto back = decodeItem(enc);
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_EQ(*back, it);
  }
  Item empty;
  const SecretBytes enc = encodeItem(empty);
  // 61 = 16 ID + 8 revision + 4 kind + 8 title length + 8 field count + 1 favourite + 8 category
  // length + 8 tags length.
  EXPECT_EQ(enc.size(), 61u);
  auto back = decodeItem(enc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, empty);
}

TEST(ItemCodec, ExactBytes) {
  Item it;
  it.ID.fill(0x11);
  it.Rev = 2;
  it.Kind = ItemKindNote;
  it.Title = "T";
  it.Fields.emplace_back("k", "", FieldTypeTotp, Bytes{0xAB}, true);
  it.Tags = "a";
  // The expected bytes are built by hand, not with the encoder, so a change made alike in encoder
  // and decoder is still caught.
  Bytes want(16, 0x11);
  // Appends the low n bytes of v, lowest first: le(2, 8) gives 02 and seven zero bytes.
  auto le = [&](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) want.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  le(2, 8);
  le(4, 4);
  le(1, 8), want.push_back('T');
  // Field count, followed by the one field: key, empty label, type, value and sensitive byte.
  le(1, 8);
  le(1, 8), want.push_back('k');
  le(0, 8);
  le(9, 4);
  le(1, 8), want.push_back(0xAB);
  want.push_back(1);
  // The favourite byte, then the empty category and the tags.
  want.push_back(0);
  le(0, 8);
  le(1, 8), want.push_back('a');
  const SecretBytes got = encodeItem(it);
  EXPECT_EQ(Bytes(got.data(), got.data() + got.size()), want);
}

TEST(ItemCodec, DecodedRecordSharesNoMemoryWithInput) {
  const Item it = sampleItem(ItemKindLogin);
  SecretBytes enc = encodeItem(it);
  auto back = decodeItem(enc);
  ASSERT_TRUE(back);
  // Clearing the input before comparing shows that the decoded item owns its data.
  enc.clear();
  EXPECT_EQ(*back, it);
}

TEST(ItemCodec, LegacyShortRecords) {
  const Item it = sampleItem(ItemKindLogin);
  Bytes b = legacyPrefix(it);

  auto old = decode(b);
  ASSERT_TRUE(old) << old.error().msg;
  EXPECT_FALSE(old->Favorite);
  EXPECT_TRUE(old->Category.empty());
  EXPECT_TRUE(old->Tags.empty());
  EXPECT_EQ(old->Fields, it.Fields);

  // A record may also end right after the favourite byte; category and tags then read as empty.
  b.push_back(1);  // favourite only
  auto fav = decode(b);
  ASSERT_TRUE(fav) << fav.error().msg;
  EXPECT_TRUE(fav->Favorite);
  EXPECT_TRUE(fav->Category.empty());

  const Item empty;
  EXPECT_EQ(legacyPrefix(empty).size(), 44u);
  EXPECT_TRUE(decode(legacyPrefix(empty)));
}

TEST(ItemCodec, Refusals) {
  const Bytes full = [] {
    const SecretBytes e = encodeItem(sampleItem(ItemKindCard));
    return Bytes(e.data(), e.data() + e.size());
  }();
  // For this title the sum is 16 + 8 + 4 + 8 + 20 + 8 = 64, the offset just past the field count.
  const std::size_t fieldsStart = 16 + 8 + 4 + 8 + sampleItem(ItemKindCard).Title.size() + 8;
  // Key of the first field: u64 length 3 then "url"; label empty; type; value length...
  const std::size_t firstSensitive = fieldsStart + 8 + 3 + 8 + 4 + 8 + 20;
  // Counted from the end: 9 bytes of tags, their length, 7 bytes of category, its length and the
  // favourite byte, 33 in all. Changing the sample's category or tags means changing this too.
  const std::size_t favourite = full.size() - 1 - 8 - 7 - 8 - 9;

  struct Case {
    std::string name;
    Bytes data;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, "item: length exceeds the available data"});
  // The 16-byte ID is whole but only 4 of the 8 revision bytes are there. A cut fixed-size number
  // gives this text, while missing counted data gives the length text.
  cases.push_back(
      {"cut in revision", Bytes(full.begin(), full.begin() + 20), "item: unexpected end of data"});
  cases.push_back(
      {"cut in kind", Bytes(full.begin(), full.begin() + 26), "item: unexpected end of data"});
  {
    Bytes b(full.begin(), full.begin() + 36 + 4);  // title length says 20 bytes, 4 are left
    cases.push_back({"cut in title", b, "item: length exceeds the available data"});
  }
  {
    Bytes b = full;
    b[firstSensitive] = 2;
    cases.push_back({"sensitive byte 2", b, "item: invalid bool: 2"});
  }
  {
    Bytes b = full;
    b[favourite] = 2;
    cases.push_back({"favourite byte 2", b, "item: invalid bool: 2"});
  }
  {
    Bytes b = full;
    b.push_back(0);
    cases.push_back({"one trailing byte", b, "item: trailing bytes after a valid item"});
  }
  {
    Bytes b = full;
    // The tags length still says 9 but 8 bytes are left.
    b.resize(b.size() - 1);
    cases.push_back({"cut in tags", b, "item: length exceeds the available data"});
  }
  {
    Bytes b = full;
    // Ending after the favourite byte is an old record; ending 3 bytes into the next length is an
    // error.
    b.resize(favourite + 1 + 3);
    cases.push_back({"cut in category length", b, "item: unexpected end of data"});
  }
  {
    Bytes b = full;
    // The count sits in the 8 bytes before the first field. All ones must be refused by comparing
    // it with the data left, not by trying to read that many fields.
    for (int i = 0; i < 8; ++i) b[fieldsStart - 8 + i] = 0xFF;
    cases.push_back({"huge field count", b, "item: the field count does not match the data size"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFormat(decode(c.data), c.want);
  }
}

// The bound is looser than a real field: an empty one takes 29 bytes (three 8-byte lengths, 4 of
// type, 1 sensitive). With 20 zero bytes the key, label and type are read and the value length is
// missing.
TEST(ItemCodec, FieldCountBoundUsesTwentyBytesAField) {
  Item it;
  const SecretBytes e = encodeItem(it);
  Bytes head(e.data(), e.data() + 36);  // id, rev, kind, empty title
  auto withCount = [&](std::size_t left, std::uint8_t fill) {
    Bytes b = head;
    // Writes a field count of 1 as 8 little-endian bytes.
    b.push_back(1);
    b.insert(b.end(), 7, 0);
    b.insert(b.end(), left, fill);
    return b;
  };
  expectFormat(decode(withCount(19, 0)), "item: the field count does not match the data size");
  // 20 bytes pass the bound; the field itself cannot be read from them.
  expectFormat(decode(withCount(20, 0)), "item: unexpected end of data");
  // Here the key length itself reads as all ones, so the error is about length.
  expectFormat(decode(withCount(20, 0xFF)), "item: length exceeds the available data");
}

TEST(ItemCodec, PeekKind) {
  Bytes b(28, 0);
  // The kind is at offsets 24 to 27, lowest byte first, so 0x0D and 0x01 at its ends give
  // 0x0100000D.
  b[24] = 0x0D;
  b[27] = 0x01;
  EXPECT_EQ(peekItemKind(b), static_cast<ItemKind>(0x0100000D));
  // One byte short of the kind, the peek answers ItemKindLogin instead of an error, so callers
  // cannot tell this from a real login.
  b.resize(27);
  EXPECT_EQ(peekItemKind(b), ItemKindLogin);
}

TEST(Tags, Split) {
  EXPECT_TRUE(splitTags("").empty());
  EXPECT_TRUE(splitTags(" \t ").empty());
  EXPECT_TRUE(splitTags(" , ,, ").empty());
  EXPECT_EQ(splitTags(" a ,, , b ,"), (std::vector<std::string>{"a", "b"}));
  // Splitting keeps duplicates; dropping them is left to the merge.
  EXPECT_EQ(splitTags("x,x"), (std::vector<std::string>{"x", "x"}));
  EXPECT_EQ(splitTags("\u00a0два\u2003,три"), (std::vector<std::string>{"два", "три"}));
}

TEST(Tags, Merge) {
  // Existing tags come first, "home" is skipped as a duplicate, and "Work" stays because tags
  // compare by exact case.
  EXPECT_EQ(mergeTags("work,home", " home , Work ,x"), "work,home,Work,x");
  EXPECT_EQ(mergeTags("", " b , a ,b,, "), "b,a");
  EXPECT_EQ(mergeTags("", ", ,"), "");
  EXPECT_EQ(mergeTags("a", ""), "a");
}

TEST(ItemCodec, AReusedViewHoldsOnlyTheLastRecord) {
  const Item full = sampleItem(ItemKindCard);
  const SecretBytes enc = encodeItem(full);
  ItemView view;
  ASSERT_TRUE(viewItem(enc, view));
  EXPECT_EQ(view.Title, full.Title);
  ASSERT_EQ(view.Fields.size(), full.Fields.size());
  EXPECT_EQ(view.Fields[1].Label, "Пароль");
  EXPECT_TRUE(view.Fields[1].Sensitive);
  EXPECT_EQ(Bytes(view.Fields[1].Value.begin(), view.Fields[1].Value.end()), full.Fields[1].Value);
  EXPECT_EQ(view.Category, "finance");

  // An old writer's record has no favourite, category or tags: none may linger from before.
  Item old = sampleItem(ItemKindNote);
  // Fewer fields than before, so leftovers from the first record would show in the count.
  old.Fields.resize(1);
  const Bytes short_ = legacyPrefix(old);
  ASSERT_TRUE(viewItem(short_, view));
  EXPECT_EQ(view.Kind, ItemKindNote);
  EXPECT_EQ(view.Fields.size(), 1u);
  EXPECT_FALSE(view.Favorite);
  EXPECT_TRUE(view.Category.empty());
  EXPECT_TRUE(view.Tags.empty());

  // A record that fails part-way gives decodeItem's error.
  const Bytes cut(enc.data(), enc.data() + 40);
  // At 40 bytes the cut falls 4 bytes into the title.
  auto err = viewItem(cut, view);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().msg, decodeItem(cut).error().msg);
}

Field plain(std::string key, std::string value, bool sensitive = false) {
  return Field(std::move(key), "", FieldTypeText, util::toBytes(value), sensitive);
}

// Fields keyed tags or category, ignoring case and outer white space, move into the item's own
// members, unless they are sensitive.
TEST(Migration, MovesLegacyOrganisationFields) {
  struct Case {
    std::string name;
    Item in;
    bool changed;
    std::string tags, category;
    std::vector<std::string> keysLeft;
  };
  std::vector<Case> cases;
  {
    Item it;
    it.Tags = "a";
    // "b, a" merges into the existing "a": the known tag is skipped and "b" appended, giving
    // "a,b".
    it.Fields = {plain(" TAGS ", "b, a"), plain("url", "u")};
    cases.push_back({"tags merge after own tags", it, true, "a,b", "", {"url"}});
  }
  {
    Item it;
    it.Category = "own";
    // The legacy field is removed even though its value is not used.
    it.Fields = {plain("Category", "other"), plain("note", "n")};
    cases.push_back({"own category wins", it, true, "", "own", {"note"}});
  }
  {
    Item it;
    it.Fields = {plain("category", "  bank  "), plain("category", "second")};
    cases.push_back({"first legacy category wins", it, true, "", "bank", {}});
  }
  {
    Item it;
    // A blank category has nothing to move, but removing its field still counts as a change.
    it.Fields = {plain("category", "   "), plain("x", "")};
    cases.push_back({"blank category dropped", it, true, "", "", {"x"}});
  }
  {
    Item it;
    it.Fields = {plain("tags", "a", true), plain("categories", "c")};
    cases.push_back(
        {"sensitive and near-miss keys stay", it, false, "", "", {"tags", "categories"}});
  }
  {
    Item it;
    it.Fields = {plain("Tags\u00a0", "a"), plain("x", "")};
    cases.push_back({"Unicode white space trimmed", it, true, "a", "", {"x"}});
  }
  {
    Item it;
    // These keys start with a Cyrillic letter or contain a dotted capital I, and must not match
    // the Latin words.
    it.Fields = {plain("\u0422AGS", "a"), plain("CATEGOR\u0130", "c")};
    cases.push_back({"look-alike letters stay", it, false, "", "", {"\u0422AGS", "CATEGOR\u0130"}});
  }
  cases.push_back({"no fields", Item{}, false, "", "", {}});
  ItemView view;  // reused, as a scan reuses it
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The migration must leave the revision alone, which the check against rev below confirms.
    const std::uint64_t rev = c.in.Rev = 7;
    // The check a scan makes in place agrees with the migration itself.
    const SecretBytes enc = encodeItem(c.in);
    // Encoded and viewed before migrating, because the migration alters c.in in place.
    ASSERT_TRUE(viewItem(enc, view));
    EXPECT_EQ(hasLegacyOrganization(view), c.changed);
    EXPECT_EQ(migrateItemOrganization(c.in), c.changed);
    EXPECT_EQ(c.in.Tags, c.tags);
    EXPECT_EQ(c.in.Category, c.category);
    EXPECT_EQ(c.in.Rev, rev);
    std::vector<std::string> keys;
    for (const Field& f : c.in.Fields) keys.push_back(f.Key);
    EXPECT_EQ(keys, c.keysLeft);
  }
}

}  // namespace
}  // namespace velmora::core
