#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "core/derived_keys.hpp"
#include "core/vault.hpp"
#include "desktop/app_fixture.hpp"
#include "desktop/sync/join.hpp"
#include "shell/shell.hpp"
#include "watch.hpp"

namespace velmora::residue {
namespace {

using util::asBytes;

constexpr std::string_view kPassword = "master password that is long enough";
constexpr std::string_view kRecordPassword = "record password 7f3a9c0e52d1b4";

core::Field field(std::string key, core::FieldType type, std::string_view value, bool sensitive) {
  return core::Field(std::move(key), "", type, util::toBytes(value), sensitive);
}

// A version-3 vault image with a login and a memory record; its secret key and the login's id.
struct Made {
  util::Bytes image;
  util::SecretBytes secretKey;
  core::ID login{};
};
Made makeVault() {
  auto made = core::CreateVaultUnified(asBytes(kPassword));
  if (!made) std::abort();
  Made out;
  auto id = made->vault->AddItem(
      core::ItemKindLogin, "mail",
      {field("username", core::FieldTypeText, "me@example.org", false),
       field("password", core::FieldTypePassword, kRecordPassword, true),
       // More password fields after the first make the report's digest list grow.
       field("old password", core::FieldTypePassword, "an older password 1", true),
       field("pin", core::FieldTypePassword, "an older password 2", true)});
  auto mem = core::NewMemoryItem(core::MemoryTypeFact, "likes", "green tea in the morning");
  if (!id || !mem || !made->vault->AddItem(mem->Kind, mem->Title, mem->Fields)) std::abort();
  out.login = *id;
  out.image = made->vault->ToBytes();
  out.secretKey = std::move(made->secretKey);
  return out;
}

class Residue : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = core::DefaultArgonParams;
    core::DefaultArgonParams = {.M = 64, .T = 1, .P = 1, .SaltLen = 16};
    clearWatch();
  }
  void TearDown() override {
    clearWatch();
    core::setThreadCryptoScrub(true);
    core::DefaultArgonParams = saved_;
  }
  core::ArgonParams saved_;
};

// Everything a vault session touches, on this thread.
void useVault(core::Vault& v, const core::ID& login) {
  (void)v.Search("mail");
  (void)v.SearchMemory("tea");
  (void)v.SecurityReport();
  (void)v.GetItem(login);
}

TEST_F(Residue, NoKeyIsLeftInMemoryAfterLock) {
  Made made = makeVault();
  auto v = core::VaultFromBytes(made.image);
  ASSERT_TRUE(v);
  ASSERT_TRUE((*v)->UnlockTwoFactor(asBytes(kPassword), made.secretKey));
  useVault(**v, made.login);

  // The scan does find what is left: a record key held on purpose in a heap block.
  {
    auto mk = (*v)->MasterKey();
    auto recordKey = core::itemKey(*mk, made.login);
    const std::size_t canary = watch(*recordKey, "a record key held on purpose");
    core::scrubThreadCrypto();
    EXPECT_GE(memoryHits(canary), 1u);
    clearWatch();
  }

  {
    auto mk = (*v)->MasterKey();
    auto file = core::VaultFile::decode(made.image);
    ASSERT_TRUE(mk && file);
    const auto& slot = file->Unlock.Password;
    auto slotKey =
        core::wrapKeyTwoFactor(asBytes(kPassword), made.secretKey, slot.Salt, file->Header.Argon);
    auto token = core::DeriveSyncToken(*mk, (*v)->VaultID());
    auto recordKey = core::itemKey(*mk, made.login);
    ASSERT_TRUE(slotKey && token && recordKey);
    watch(*mk, "master key");
    watch(*slotKey, "two-factor slot key");
    watch(*token, "sync token");
    watch(*recordKey, "record key");
  }  // the test's own copies are wiped here
  // The derivations above ran on this thread's contexts too; the product re-keys them at the end
  // of its own operations, as this does for the test's.
  core::scrubThreadCrypto();

  // The session's last operations leave the contexts keyed, unless the re-keying runs.
  useVault(**v, made.login);
  (*v)->Lock();
  v->reset();
  made.secretKey.clear();
  for (std::size_t i = 0; i < watchedCount(); ++i)
    EXPECT_EQ(memoryHits(i), 0u) << watchedName(i) << " found in memory after Lock";
}

TEST_F(Residue, LockRekeysTheContextsTheLastOperationKeyed) {
  Made made = makeVault();
  auto v = core::VaultFromBytes(made.image);
  ASSERT_TRUE(v);
  ASSERT_TRUE((*v)->UnlockTwoFactor(asBytes(kPassword), made.secretKey));
  {
    auto mk = (*v)->MasterKey();
    auto recordKey = core::itemKey(*mk, made.login);
    watch(*recordKey, "record key");
  }
  // With the re-keying off, the cipher context keeps the key of the record opened last.
  core::setThreadCryptoScrub(false);
  (void)(*v)->GetItem(made.login);
  EXPECT_GE(memoryHits(0), 1u);
  core::setThreadCryptoScrub(true);
  (void)(*v)->GetItem(made.login);
  (*v)->Lock();
  EXPECT_EQ(memoryHits(0), 0u);
}

// Search, memory search, the security report and a record read free no copy of what they opened.
TEST_F(Residue, RecordOperationsFreeNoCopyOfASecret) {
  Made made = makeVault();
  auto v = core::VaultFromBytes(made.image);
  ASSERT_TRUE(v);
  ASSERT_TRUE((*v)->UnlockTwoFactor(asBytes(kPassword), made.secretKey));
  std::array<std::uint8_t, 32> digest{};
  EVP_Digest(kRecordPassword.data(), kRecordPassword.size(), digest.data(), nullptr, EVP_sha256(),
             nullptr);
  watch(asBytes(kRecordPassword), "record password");
  watch(digest, "record password digest");
  watch(asBytes("green tea in the morning"), "memory content");
  util::wipe(digest);
  watchFrees(true);
  useVault(**v, made.login);
  (*v)->Lock();
  watchFrees(false);
  for (std::size_t i = 0; i < watchedCount(); ++i)
    EXPECT_EQ(freedHits(i), 0u) << "a freed buffer held the " << watchedName(i);
}

class FreedBuffers : public desktop::testing::AppTest {};

// A bridge request with the arguments given as JSON text, built without a growing string.
std::string request(std::string_view method, std::string_view argsJson) {
  std::string r;
  r.reserve(64 + method.size() + argsJson.size());
  r.append(R"({"method":"main.App.)").append(method).append(R"(","args":)");
  r.append(argsJson).append("}");
  return r;
}

TEST_F(FreedBuffers, NoFreedBufferHoldsASecret) {
  std::string shown = createVault(kPassword);
  ASSERT_FALSE(shown.empty());
  auto added = app->AddItem(
      "login", "mail",
      {desktop::FieldDto("username", "", "text", "me@example.org", false),
       desktop::FieldDto("password", "", "password", std::string(kRecordPassword), true)});
  ASSERT_TRUE(added);
  ASSERT_TRUE(app->AddMemory("fact", "likes", "green tea in the morning"));
  app->Lock();

  shell::Bridge bridge;
  desktop::bindApp(bridge, *app);
  {
    auto raw = core::DecodeSecretKey(shown);
    ASSERT_TRUE(raw);
    std::array<std::uint8_t, 32> digest{};
    EVP_Digest(kRecordPassword.data(), kRecordPassword.size(), digest.data(), nullptr, EVP_sha256(),
               nullptr);
    watch(asBytes(kPassword), "master password");
    watch(*raw, "secret key");
    watch(asBytes(shown), "secret key as shown");
    watch(asBytes(kRecordPassword), "record password");
    watch(digest, "record password digest");
    util::wipe(digest);
  }
  // Requests made before arming, so the test's own strings are not counted.
  std::string unlock = request("Unlock", R"([")" + std::string(kPassword) + R"("])");
  std::string typed =
      request("UnlockWithSecretKey", R"([")" + std::string(kPassword) + R"(",")" + shown + R"("])");

  // The vault service itself: unlock both ways, search, memory, report.
  watchFrees(true);
  ASSERT_TRUE(app->Unlock(kPassword));
  {
    auto found = app->Search("mail");
    EXPECT_TRUE(found && found->size() == 1);
    // The replies written straight from the opened records.
    for (const std::string_view q : {"", "mail", "no such record"}) {
      auto text = app->SearchText(q);
      EXPECT_TRUE(text && !text->empty());
    }
    auto memory = app->ListMemory();
    EXPECT_TRUE(memory && memory->size() == 1);
    auto report = app->SecurityScore();
    EXPECT_TRUE(report);
    auto item = app->GetItem(found && !found->empty() ? found->front().ID : "");
    EXPECT_TRUE(item);
  }
  app->Lock();
  ASSERT_TRUE(app->UnlockWithSecretKey(kPassword, shown));
  app->Lock();
  watchFrees(false);
  for (std::size_t i = 0; i < watchedCount(); ++i)
    EXPECT_EQ(freedHits(i), 0u) << "a freed buffer held the " << watchedName(i);
  util::wipe(shown);

  // The JSON library's lexer keeps the raw text of the token it reads in a buffer of its own; the
  // bridge has it read a character type of ours, whose buffers are wiped as they are freed. Neither
  // the parse alone nor the whole round trip frees a copy of anything.
  clearFreedHits();
  watchFrees(true);
  for (const std::string* text : {&unlock, &typed}) {
    shell::Json parsed = shell::parseWiping(*text);
    shell::wipeJsonStrings(parsed);
  }
  watchFrees(false);
  for (std::size_t i = 0; i < watchedCount(); ++i)
    EXPECT_EQ(freedHits(i), 0u) << "parsing a request freed a buffer holding the "
                                << watchedName(i);

  clearFreedHits();
  watchFrees(true);
  for (std::string* text : {&unlock, &typed}) {
    const shell::Reply r = bridge.callAndWipe(*text);
    EXPECT_TRUE(r.ok) << r.body;
    EXPECT_EQ(text->find_first_not_of('\0'), std::string::npos) << "the request text is wiped";
    app->Lock();
  }
  watchFrees(false);
  for (std::size_t i = 0; i < watchedCount(); ++i)
    EXPECT_EQ(freedHits(i), 0u) << "the bridge round trip freed a buffer holding the "
                                << watchedName(i);
}

// Made at its final size, so the test itself frees no copy of `b`.
std::string joined(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a).append(b);
  return s;
}

// A reply object keeps its members in one vector, which copies them all each time it grows; a
// reply that carries a secret key or a share link is made at its final size, so building it
// frees no copy. The bridge wipes the strings of the finished reply, as here.
TEST(ReplyObjects, BuildingAReplyFreesNoCopyOfItsSecret) {
  static constexpr std::string_view kKey = "A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-345678-9ABCDE";
  auto share = [] {
    desktop::ShareCapabilityDto d;
    d.Capability = joined("travilo:v1|https://s.example|", kKey);
    d.Title = "mail";
    d.Server = "https://s.example";
    return d.toJson();
  };
  auto init = [] {
    desktop::InitTwoFactorDto d;
    d.SecretKey = std::string(kKey);
    return d.toJson();
  };
  auto join = [] {
    desktop::JoinInfoDto d;
    d.VaultID = "00112233445566778899aabbccddeeff";
    d.ServerURL = "https://s.example";
    d.SecretKey = std::string(kKey);
    d.QR = joined("velmora-join:", kKey);
    d.Code = joined("s.example ", kKey);
    return d.toJson();
  };
  auto migrate = [] {
    desktop::MigrateResultDto d;
    d.SecretKey = std::string(kKey);
    return d.toJson();
  };
  const struct {
    const char* name;
    util::Json (*build)();
  } cases[] = {{"share link", share},
               {"new secret key", init},
               {"join info", join},
               {"migration result", migrate}};
  for (const auto& c : cases) {
    clearWatch();
    watch(asBytes(kKey), "secret key");
    watchFrees(true);
    {
      util::Json reply = c.build();
      shell::wipeJsonStrings(reply);
    }
    watchFrees(false);
    EXPECT_EQ(freedHits(0), 0u) << c.name << ": building the reply freed a copy of its secret";
  }
  clearWatch();
}

}  // namespace
}  // namespace velmora::residue
