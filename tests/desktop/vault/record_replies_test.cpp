// The bridge writes record lists straight to text and the record store opens records on several
// threads; both must leave every reply exactly as the one-thread store and the JSON tree gave it.
#include <gtest/gtest.h>

#include <functional>

#include "core/item_codec.hpp"
#include "core/vault.hpp"
#include "desktop/app_fixture.hpp"
#include "fixture_vault.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/parallel.hpp"

namespace velmora::desktop::testing {
namespace {

// Key and value come first here and the label last, unlike core::Field's own order. The value
// becomes raw bytes, so it may hold invalid UTF-8.
core::Field field(std::string key, std::string value, core::FieldType type = core::FieldTypeText,
                  bool sensitive = false, std::string label = "") {
  return core::Field(std::move(key), std::move(label), type, util::toBytes(value), sensitive);
}

// The reply as the bridge gave it before lists were written straight to text: the DTOs turned
// into a JSON tree and printed by util's writer.
template <class T>
shell::Reply treeReply(const Result<std::vector<T>>& r) {
  // A failed call carries its error text as the body, so the comparison covers refusals as well as
  // records.
  if (!r) return {false, std::string(r.error().text())};
  util::Json list = util::Json::array();
  for (const auto& x : *r) list.push_back(x.toJson());
  return {true, *util::jsonMarshal(list)};
}
// Lists still go to the vector overload above, which is more specialised; this one takes a single
// record, such as GetItem's.
template <class T>
shell::Reply treeReply(const Result<T>& r) {
  if (!r) return {false, std::string(r.error().text())};
  return {true, *util::jsonMarshal(r->toJson())};
}

// Writes 1200 generated records plus odd ones to disk and opens them through the app, so replies
// come from records read back from the file. The ids list includes the damaged record but not the
// two hand-sealed ones, which are kept in internal.
class RecordReplies : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The large-vault fixture, with awkward records between its generated ones.
    auto made = velmora::testing::makeFixtureVault("pw", 1200);
    ASSERT_TRUE(made) << made.error();
    core::Vault& v = *made->vault;
    // Keeps the hex id for the GetItem cases and returns the raw one for further changes.
    // ASSERT_TRUE would not compile here, as it returns without a value from a lambda that must
    // return an ID.
    auto add = [&](core::ItemKind kind, std::string title, std::vector<core::Field> fields) {
      auto id = v.AddItem(kind, title, fields);
      EXPECT_TRUE(id) << id.error().msg;
      ids.push_back(idHex(*id));
      return *id;
    };
    add(core::ItemKindNote, "Zürich 東京 Привет 🙂",
        {field("body", "Ёлка «ёлочка» ©", core::FieldTypeText, false, "Заметка")});
    add(core::ItemKindLogin, "tab\there\nline\r\x01\x1f\x7f\b\f end",
        {field("password", "pw\x02\x1b", core::FieldTypePassword, true)});
    const core::ID html = add(core::ItemKindLogin, "<script>alert(1)</script> & co",
                              {field("url", "https://a.test/?a=1&b=<2>", core::FieldTypeUrl)});
    ASSERT_TRUE(v.SetOrganization(html, "<b>&amp;</b>", "<i>,a&b"));
    // The notes hold a truncated sequence, an overlong form, an encoded surrogate and the start of
    // a code point above U+10FFFF. The second field has a bad byte in its key as well.
    add(core::ItemKindLogin, "bad \xff\xfe end",
        {field("notes", "cut \xe2\x82 short \xc0\xaf overlong \xed\xa0\x80 surrogate \xf4\x90"),
         field("k\xff", "\x80")});
    add(core::ItemKindNote, "line\u2028para\u2029 \"quoted\" back\\slash",
        {field("body", "\"\\/\u2028")});
    // Legacy organisation fields, migrated by the unlock's pass.
    add(core::ItemKindLogin, "legacy", {field("tags", "old, <new>"), field("category", "Trip")});
    add(core::ItemKindMemoryFact, "remember <this>", {field("content", "the user likes \xff tea")});
    add(core::ItemKindMemoryFailed, "no content", {field("other", "x")});
    add(core::ItemKindCard, "", {});
    // A damaged record and internal ones, among the others.
    const core::ID damagedId = add(core::ItemKindLogin, "damaged", {field("password", "x")});
    auto e = v.GetEncryptedItem(damagedId);
    ASSERT_TRUE(e);
    // One flipped bit in the middle of the ciphertext is enough to keep the record from opening;
    // its id stays the same.
    util::Bytes ct(e->CT.begin(), e->CT.end());
    ct[ct.size() / 2] ^= 0x10;
    ASSERT_TRUE(v.UpsertEncrypted({e->ID, e->Rev + 1, std::move(ct)}));
    damaged = idHex(damagedId);
    auto mk = v.MasterKey();
    ASSERT_TRUE(mk);
    // These two bypass AddItem and are sealed by hand, each under a key derived from the master
    // key, its id and an info string. The id and revision given to canon are the ones the record
    // is then stored under.
    for (auto [idByte, kind, info] :
         {std::tuple{std::uint8_t{0x61}, core::ItemKindToken, core::infoTokenKey},
          std::tuple{std::uint8_t{0x62}, core::ItemKindGateway, core::infoItemKey}}) {
      core::ID id;
      id.fill(idByte);
      const core::Item it = core::NewItem(id, kind, "svc", {field("api_key", "sk-live", {}, true)});
      auto key = core::hkdfDerive(*mk, id, util::asBytes(info));
      const util::SecretBytes plain = core::encodeItem(it);
      auto box = core::sealBox(*key, core::canon(id, it.Rev), plain);
      ASSERT_TRUE(v.UpsertEncrypted({id, it.Rev, *box}));
      internal.push_back(idHex(id));
    }
    add(core::ItemKindLogin, "after the odd ones", {field("username", "mail 00010")});

    auto written = velmora::testing::writeFixtureVault(dir, *made);
    ASSERT_TRUE(written) << written.error();
    ASSERT_TRUE(app->Load());
    ASSERT_TRUE(app->Unlock("pw"));
    bindApp(bridge, *app);
  }

  shell::Bridge bridge;
  std::vector<std::string> ids;
  std::vector<std::string> internal;
  std::string damaged;
};

TEST_F(RecordReplies, WrittenAndSpreadRepliesMatchTheTreeOnOneThreadByteForByte) {
  struct Case {
    std::string method;
    util::Json args;
    std::function<shell::Reply()> before;
  };
  // A null query must give the same reply as an empty one. The reference calls are stored as
  // functions so that the loop below can run them under the one-thread setting.
  std::vector<Case> cases = {
      {"List", util::Json::array(), [&] { return treeReply(app->List()); }},
      {"ListMemory", util::Json::array(), [&] { return treeReply(app->ListMemory()); }},
      {"Search", util::Json::array({nullptr}), [&] { return treeReply(app->Search("")); }},
  };
  // The queries include characters that JSON or HTML escaping changes, Cyrillic in another letter
  // case than the stored text, an invalid byte, and "sk-live", a value that only the internal
  // records hold.
  for (const std::string q : {"", "a", "<", "&", "<i>,a&b", "привет", "ЁЛКА", "\t", "\xff",
                              "mail 0001", "mail 00010", "no such record", "sk-live"})
    cases.push_back(
        {"Search", util::Json::array({q}), [&, q] { return treeReply(app->Search(q)); }});
  std::vector<std::string> getIds = ids;
  getIds.insert(getIds.end(), internal.begin(), internal.end());
  for (const std::string& extra : {damaged, std::string("not hex"), std::string(32, '0')})
    getIds.push_back(extra);
  for (const std::string& id : getIds)
    cases.push_back(
        {"GetItem", util::Json::array({id}), [&, id] { return treeReply(app->GetItem(id)); }});

  for (const Case& c : cases) {
    // The default dump throws on invalid UTF-8, which the "\xff" query contains, so bad bytes are
    // replaced in the trace.
    SCOPED_TRACE(c.method + " " +
                 c.args.dump(-1, ' ', false, util::Json::error_handler_t::replace));
    shell::Reply want;
    {
      // The inner block ends the one-thread setting before the four-thread one begins.
      util::ScopedParallelism one(1);
      want = c.before();
    }
    util::ScopedParallelism four(4);
    const shell::Reply got = bridge.invoke("main.App." + c.method, c.args);
    EXPECT_EQ(got.ok, want.ok);
    EXPECT_EQ(got.body.str(), want.body.str());
  }

  // What the table holds, read back: every generated and odd record, internal and damaged ones
  // left out, invalid UTF-8 written as Go writes it.
  const shell::Reply list = bridge.invoke("main.App.List", util::Json::array());
  const std::string listText = list.body.str();
  const auto parsed = util::Json::parse(listText);
  // Eleven records went through add, so the list holds 1200 + 11 - 3 = 1208. The internal ones
  // need no subtraction because they were never put in ids.
  EXPECT_EQ(parsed.size(), 1200u + ids.size() - 3);  // less the two memory records and the damaged
  EXPECT_NE(listText.find(R"("bad \ufffd\ufffd end")"), std::string::npos);
  EXPECT_NE(listText.find(R"("\u003cscript\u003ealert(1)\u003c/script\u003e \u0026 co")"),
            std::string::npos);
  const shell::Reply bad = bridge.invoke("main.App.GetItem", util::Json::array({damaged}));
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bridge.invoke("main.App.GetItem", util::Json::array({internal[0]})).ok);
}

}  // namespace
}  // namespace velmora::desktop::testing
