/*
 * Checks vault records from the app's methods down to the file and out to the front end. The
 * record tests start from an unlocked, empty vault and cover limits, refusals, locking,
 * concurrency, usage and scoring; several reopen the app to show that a change reached the disk.
 * The DTO tests pin the exact JSON and text forms, including which values are redacted. The last
 * test goes through the bridge, where arguments arrive as a JSON array and results come back as
 * text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop/app_fixture.hpp"
#include "desktop/dto.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"

namespace velmora::desktop::testing {
namespace {

// A marshalling error is returned in angle brackets, which can never equal the expected JSON, so
// the failed comparison prints the reason.
std::string json(const util::Json& j) {
  auto s = util::jsonMarshal(j);
  return s ? *s : "<" + s.error().text() + ">";
}

// The password is the second field, which is why tests read it back as `Fields[1]`.
std::vector<FieldDto> loginFields(std::string_view password) {
  return {{"username", "Username", "text", "ann", false},
          {"password", "Password", "password", std::string(password), true}};
}

// Reduces results with different value types to one shape, so a single table can hold calls to
// unrelated methods. An empty optional means the call succeeded.
template <class T>
std::optional<util::Error> errOf(const std::expected<T, util::Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Being no template, this overload is preferred for results that carry no value.
std::optional<util::Error> errOf(const std::expected<void, util::Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class Records : public AppTest {
 protected:
  // The base fixture is set up first; createVault then leaves the vault unlocked, so tests can add
  // records at once.
  void SetUp() override {
    AppTest::SetUp();
    createVault();
  }
};

TEST_F(Records, AddGetUpdateAndReloadFromDisk) {
  auto id = app->AddItem("login", "Mail", loginFields("s3cret"));
  ASSERT_TRUE(id) << id.error().text();
  // An id is 16 bytes written as 32 hex characters.
  EXPECT_EQ(id->size(), 32u);
  ASSERT_TRUE(app->UpdateItem(*id, "login", "Mail (work)", loginFields("n3w s3cret")));
  ASSERT_TRUE(app->SetFavorite(*id, true));
  ASSERT_TRUE(app->SetOrganization(*id, " Work ", "b, a"));

  reopen();  // every change is on disk when the call returns
  ASSERT_TRUE(app->Load());
  ASSERT_TRUE(app->Unlock("correct horse"));
  auto got = app->GetItem(*id);
  ASSERT_TRUE(got) << got.error().text();
  // The add itself gives revision 1, so three changes make 1 + 3 = 4.
  EXPECT_EQ(got->Rev, 4u);  // update, favourite and organisation each take a revision
  EXPECT_EQ(got->Title, "Mail (work)");
  EXPECT_TRUE(got->Favorite);
  // The category was passed as " Work "; the spaces around it are trimmed before it is stored.
  EXPECT_EQ(got->Category, "Work");
  ASSERT_EQ(got->Fields.size(), 2u);
  EXPECT_EQ(got->Fields[1].Value, "n3w s3cret");

  // Ids are accepted in either case.
  std::string upper = *id;
  // std::toupper is undefined for negative values, so the character goes through unsigned char
  // first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(app->GetItem(upper));

  ASSERT_TRUE(app->DeleteItem(*id));
  EXPECT_ERR(app->GetItem(*id), "item not found");
  // A second delete is an error, not a silent success.
  EXPECT_ERR(app->DeleteItem(*id), "item not found");
  // Reopening shows that the deletion was saved too, not just dropped from memory.
  reopen();
  ASSERT_TRUE(app->Load());
  ASSERT_TRUE(app->Unlock("correct horse"));
  EXPECT_TRUE(app->List()->empty());
}

TEST_F(Records, SizeLimitCountsTitleKeysLabelsAndValues) {
  // 1 + 3 + 5 bytes of key, label and type-less value around the title.
  const std::vector<FieldDto> f = {{"k", "lab", "text", "value", false}};
  // The sum is 9, so a title of `maxItemPlaintext - 9` bytes lands exactly on the limit and is
  // accepted, while one byte more is refused. The field type "text" is not counted: its four bytes
  // would push the first add over the limit.
  const std::size_t around = 1 + 3 + 5;
  EXPECT_TRUE(app->AddItem("note", std::string(maxItemPlaintext - around, 't'), f));
  EXPECT_ERR(app->AddItem("note", std::string(maxItemPlaintext - around + 1, 't'), f),
             "the record is too large (limit 60 KiB)");
  // Only the add at the exact limit is stored.
  EXPECT_EQ(app->List()->size(), 1u) << "nothing changed";
  auto id = app->List()->front().ID;
  EXPECT_ERR(app->UpdateItem(id, "note", std::string(maxItemPlaintext + 1, 't'), {}),
             "the record is too large (limit 60 KiB)");
  // The size check comes before every other check.
  EXPECT_ERR(app->AddItem("token", std::string(maxItemPlaintext + 1, 't'), {}),
             "the record is too large (limit 60 KiB)");
  // Memory content counts as well: content of the full limit plus the one-byte title is already
  // too much.
  EXPECT_ERR(app->AddMemory("fact", "t", std::string(maxItemPlaintext, 'c')),
             "the record is too large (limit 60 KiB)");
}

TEST_F(Records, ArgumentRefusals) {
  // Calls are wrapped in lambdas so that each runs inside the loop, against a vault with no
  // records; the id errors therefore come from parsing, not from a failed lookup. Of the bad ids,
  // 31 characters fail as an odd length, while 30 decode to 15 bytes and fail the size check.
  // "Login" is refused because kind names are case-sensitive.
  const struct {
    std::function<std::optional<util::Error>()> call;
    std::string want;
  } cases[] = {
      {[&] { return errOf(app->AddItem("token", "t", {})); }, "unknown record type: token"},
      {[&] { return errOf(app->AddItem("gateway", "t", {})); }, "unknown record type: gateway"},
      {[&] { return errOf(app->AddItem("Login", "t", {})); }, "unknown record type: Login"},
      {[&] {
         // The hyphen makes this name unknown; the accepted spelling is "card_number".
         return errOf(app->AddItem("card", "t", {{"n", "N", "card-number", "4111", false}}));
       },
       "unknown field type: card-number"},
      {[&] { return errOf(app->GetItem(std::string(31, 'a'))); },
       "invalid id: encoding/hex: odd length hex string"},
      {[&] { return errOf(app->GetItem(std::string(30, 'a'))); },
       "invalid id: expected 16 bytes (32 hex characters), got 15"},
      {[&] { return errOf(app->SetFavorite("zz" + std::string(30, 'a'), true)); },
       "invalid id: encoding/hex: invalid byte: U+007A 'z'"},
      {[&] { return errOf(app->AddMemory("opinion", "t", "c")); }, "unknown memory type: opinion"},
      {[&] { return errOf(app->DefaultFields("token")); }, "unknown record type: token"},
  };
  for (const auto& c : cases) {
    auto err = c.call();
    ASSERT_TRUE(err.has_value()) << c.want;
    EXPECT_EQ(err->text(), c.want);
  }
  // No refused call may leave a record behind.
  EXPECT_TRUE(app->List()->empty());
}

TEST_F(Records, CardNumberTypeRoundTripsWithItsUnderscoreName) {
  auto id = app->AddItem("card", "Visa", {{"number", "Number", "card_number", "4111", true}});
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(app->GetItem(*id)->Fields[0].FieldType, "card_number");
}

TEST_F(Records, LockedVaultRefusesReadsAndChanges) {
  // The id is real and was obtained while unlocked, so the refusals below can only be due to the
  // lock.
  auto id = app->AddItem("note", "n", {});
  ASSERT_TRUE(id);
  app->Lock();
  EXPECT_ERR(app->List(), "vault is locked");
  EXPECT_ERR(app->GetItem(*id), "vault is locked");
  EXPECT_ERR(app->AddItem("note", "n2", {}), "vault is locked");
  EXPECT_ERR(app->UpdateItem(*id, "note", "n2", {}), "vault is locked");
  EXPECT_ERR(app->SecurityScore(), "vault is locked");
  EXPECT_ERR(app->ListMemory(), "vault is locked");
}

TEST_F(Records, MemoryRecordsHaveTheirOwnList) {
  ASSERT_TRUE(app->AddItem("login", "Mail", loginFields("pw")));
  auto mem = app->AddMemory("fact", "  Coffee ", "likes it black");
  ASSERT_TRUE(mem) << mem.error().text();
  EXPECT_EQ(mem->Type, "fact");
  EXPECT_EQ(mem->Content, "likes it black");
  // A memory kind without a "content" field is neither an ordinary record nor a memory.
  ASSERT_TRUE(app->AddItem("memory-profile", "bare", {{"note", "Note", "text", "x", false}}));

  auto items = app->List();
  ASSERT_TRUE(items);
  // Three records have been added by now, but only the login is listed: the memory and the bare
  // "memory-profile" are both left out.
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().Kind, "login");
  auto mems = app->ListMemory();
  ASSERT_TRUE(mems);
  // The bare record is missing here as well, although AddItem accepted it.
  ASSERT_EQ(mems->size(), 1u);
  EXPECT_EQ(mems->front().ID, mem->ID);

  // Upper-case input finds "Mail", so search ignores case.
  auto found = app->Search("MAIL");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_TRUE(app->Search("coffee")->empty()) << "memory records stay out of search";
}

// Changing methods release `mu` before they save (the save takes it again); concurrent callers
// neither deadlock nor lose a change on disk.
TEST_F(Records, ConcurrentChangesAllReachTheFile) {
  constexpr int threads = 4;
  constexpr int each = 5;
  std::vector<std::thread> workers;
  // Workers count failures in an atomic and leave the assertions to the main thread after the
  // join.
  std::atomic<int> failures{0};
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < each; ++i) {
        // Titles are distinct across threads: thread 2 at step 3 writes "n13", since 2 * 5 + 3 =
        // 13.
        auto id = app->AddItem("note", "n" + std::to_string(t * each + i), {});
        // The order matters: `!id` ends the test early, so a failed add is never dereferenced.
        if (!id || !app->SetFavorite(*id, true) || !app->List()) ++failures;
      }
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Counting happens after a reload, so a save that overwrote another thread's change would show
  // up as a missing record.
  reopen();
  ASSERT_TRUE(app->Load());
  ASSERT_TRUE(app->Unlock("correct horse"));
  auto all = app->List();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), static_cast<std::size_t>(threads * each));
  // The favourite flag is a second change to each record, so this also catches an older state
  // being written over a newer one.
  for (const auto& it : *all) EXPECT_TRUE(it.Favorite) << it.Title;
}

TEST_F(Records, UsageIndexOpensWhileUnlockedAndPersists) {
  auto id = app->AddItem("note", "n", {});
  ASSERT_TRUE(id);
  // An index that does not exist yet reads as an empty map, not as an error.
  auto empty = app->UsageMap();
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(dir / "usage.dat")) << "nothing written before the first touch";
  ASSERT_TRUE(app->UsageTouch(*id));
  // A malformed id and a locked vault give the same message, so callers cannot tell the causes
  // apart by text.
  EXPECT_ERR(app->UsageTouch("not-an-id"), "the usage index could not be saved");

  app->Lock();
  EXPECT_ERR(app->UsageMap(), "vault is locked");
  EXPECT_ERR(app->UsageTouch(*id), "the usage index could not be saved");
  ASSERT_TRUE(app->Unlock("correct horse"));
  auto m = app->UsageMap();
  ASSERT_TRUE(m);
  // Neither of the failed touches added an entry.
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->begin()->first, *id);
  EXPECT_GT(m->begin()->second, 1600000000);
}

TEST_F(Records, SecurityScoreJson) {
  // With no records the score is 100 and `items` is null, not an empty array, so a reader of this
  // JSON has to accept both.
  EXPECT_EQ(json(app->SecurityScore()->toJson()),
            R"({"total":0,"weak":0,"reused":0,"no_totp":0,"score":100,"items":null})");
  auto id = app->AddItem("login", "Weak one", loginFields("abc"));
  ASSERT_TRUE(id);
  auto s = app->SecurityScore();
  ASSERT_TRUE(s);
  // Fatal, because the next lines index the first entry.
  ASSERT_FALSE(s->Items.empty());
  EXPECT_EQ(s->Items[0].ID, *id);
  EXPECT_EQ(s->Items[0].Kind, "login");
  EXPECT_EQ(s->Items[0].Issue, "weak");
}

TEST(Dto, JsonShapesUseSnakeCaseInOrder) {
  ItemDto it;
  it.ID = std::string(32, '0');
  it.Rev = 3;
  it.Kind = "login";
  it.Title = "<a & b>";
  it.Tags = "x,y";
  EXPECT_EQ(json(it.toJson()),
            R"({"id":"00000000000000000000000000000000","rev":3,"kind":"login",)"
            R"("title":"\u003ca \u0026 b\u003e","favorite":false,"category":"","tags":"x,y",)"
            R"("fields":[]})");
  EXPECT_EQ(json(FieldDto("password", "Password", "password", "pw", true).toJson()),
            R"({"key":"password","label":"Password","field_type":"password","value":"pw",)"
            R"("sensitive":true})");
  MemoryDto m;
  m.ID = "ab";
  m.Type = "fact";
  m.Title = "t";
  m.Content = "c";
  EXPECT_EQ(json(m.toJson()), R"({"id":"ab","type":"fact","title":"t","content":"c"})");
}

TEST(Dto, FieldFromJsonTakesZeroValuesAndRefusesWrongTypes) {
  // Keys missing from the object leave their members at zero values, here an empty `FieldType`.
  auto f = FieldDto::fromJson(util::Json::parse(R"({"key":"k","sensitive":true})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Key, "k");
  EXPECT_EQ(f->FieldType, "");
  EXPECT_TRUE(f->Sensitive);
  auto bad = FieldDto::fromJson(util::Json::parse(R"({"value":5})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "json: cannot unmarshal number into Go struct field FieldDto.value of type string");
}

TEST(Dto, TextFormsHideSecrets) {
  // The second case is redacted although it is not marked sensitive and its type is plain text, so
  // the flag alone does not decide. The third is shown in full, with its inner quotes escaped.
  const struct {
    FieldDto f;
    std::string want;
  } cases[] = {
      {{"password", "Password", "password", "hunter2", true},
       R"(FieldDto{key:"password" label:"Password" field_type:"password" value:"[REDACTED]" sensitive:true})"},
      {{"content", "Content", "text", "private note", false},
       R"(FieldDto{key:"content" label:"Content" field_type:"text" value:"[REDACTED]" sensitive:false})"},
      {{"url", "URL", "url", "https://example.org/\"q\"", false},
       R"(FieldDto{key:"url" label:"URL" field_type:"url" value:"https://example.org/\"q\"" sensitive:false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f.String(), c.want);

  ItemDto it;
  it.ID = "0123";
  it.Rev = 7;
  it.Kind = "login";
  it.Title = "Mail";
  // One redacted and one visible field show that a record prints its fields through the same form,
  // separated by a space.
  it.Fields = {cases[0].f, cases[2].f};
  const std::string s = it.String();
  EXPECT_EQ(s,
            "ItemDto{id:0123 rev:7 kind:\"login\" title:\"Mail\" favorite:false category:\"\" "
            "tags:\"\" fields:[" +
                cases[0].want + " " + cases[2].want + "]}");
  // Holds even if the expected text above is changed: the password must not appear anywhere in it.
  EXPECT_EQ(s.find("hunter2"), std::string::npos);

  MemoryDto m;
  m.ID = "ab";
  m.Type = "fact";
  m.Title = "t";
  m.Content = "never printed";
  EXPECT_EQ(m.String(), R"(MemoryDto{id:ab type:"fact" title:"t" content:"[REDACTED]"})");
}

TEST(Dto, KindAndFieldTypeNames) {
  // Each kind number is turned into its name and parsed back. Numbers 6, 7 and 14 must not parse;
  // the others must return to the same number.
  for (std::uint32_t k = 0; k <= 14; ++k) {
    const auto name = kindName(static_cast<core::ItemKind>(k));
    auto parsed = parseKind(name);
    if (k == 6 || k == 7 || k == 14) {
      EXPECT_FALSE(parsed) << name;
    } else {
      ASSERT_TRUE(parsed) << name;
      EXPECT_EQ(*parsed, k);
    }
  }
  EXPECT_EQ(kindName(static_cast<core::ItemKind>(14)), "unknown");
  EXPECT_EQ(fieldTypeName(core::FieldTypeCardNumber), "card_number");
  EXPECT_EQ(fieldTypeName(static_cast<core::FieldType>(10)), "unknown");
  // "unknown" is output only: it stands for a number without a name and is refused as input.
  EXPECT_FALSE(parseFieldType("unknown"));
}

// The bridge delivers the front end's positional arguments; a call per command shape.
TEST_F(AppTest, BridgeBindingsTakeTheFrontEndArgumentOrder) {
  shell::Bridge bridge;
  bindApp(bridge, *app);
  // Methods are addressed by their full name, and arguments are positional, so the array order
  // below is part of the contract with the front end.
  auto call = [&](std::string_view method, const util::Json& args) {
    return bridge.invoke(std::string("main.App.") + std::string(method), args);
  };
  EXPECT_EQ(call("Exists", util::Json::array()).body, "false");
  auto made = call("InitTwoFactor", util::Json::array({"pw"}));
  ASSERT_TRUE(made.ok) << made.body;
  // A successful body is JSON text and has to be parsed before its members can be read.
  auto dto = util::Json::parse(made.body.str());
  EXPECT_EQ(dto["secret_key"].get<std::string>().size(), 55u);
  // The key is stored on the device at creation, which is why Unlock below needs just the
  // password.
  EXPECT_TRUE(dto["secret_key_stored"].get<bool>());

  auto added = call("AddItem", util::Json::parse(R"(["login","Mail",[{"key":"password",
      "label":"Password","field_type":"password","value":"pw","sensitive":true}]])"));
  ASSERT_TRUE(added.ok) << added.body;
  const std::string id = util::Json::parse(added.body.str()).get<std::string>();
  ASSERT_TRUE(call("SetOrganization", util::Json::array({id, "Home", "b,a"})).ok);
  ASSERT_TRUE(call("SetFavorite", util::Json::array({id, true})).ok);
  auto got = call("GetItem", util::Json::array({id}));
  ASSERT_TRUE(got.ok);
  auto item = util::Json::parse(got.body.str());
  EXPECT_EQ(item["category"], "Home");
  EXPECT_EQ(item["favorite"], true);
  EXPECT_EQ(item["fields"][0]["value"], "pw");

  ASSERT_TRUE(call("Lock", util::Json::array()).ok);
  auto wrong = call("Unlock", util::Json::array({"nope"}));
  EXPECT_FALSE(wrong.ok);
  // Error bodies are plain text, whereas a successful string result such as the version below
  // carries JSON quotes.
  EXPECT_EQ(wrong.body, "wrong password or secret key");
  EXPECT_TRUE(call("Unlock", util::Json::array({"pw"})).ok);
  auto bad = call("SetFavorite", util::Json::array({id, "yes"}));
  EXPECT_FALSE(bad.ok);
  // Arguments are counted from 1 in the message, so array index 1 is "argument 2".
  EXPECT_EQ(bad.body, "argument 2: expected a boolean");
  EXPECT_EQ(call("AppVersion", util::Json::array()).body, "\"1.4.8\"");
  auto where = call("VaultPath", util::Json::array());
  ASSERT_TRUE(where.ok);
  // Parsed before comparing, because JSON may escape characters of a path.
  EXPECT_EQ(util::Json::parse(where.body.str()).get<std::string>(), app->vaultFile());
}

}  // namespace
}  // namespace velmora::desktop::testing
