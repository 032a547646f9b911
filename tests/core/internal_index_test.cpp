// The gateway's lookups (provider by name, token by short hash, the bearer token) open only the
// records they ask for, however many the vault holds, and follow every change. Cost is counted in
// opened boxes, not time.
#include <gtest/gtest.h>

#include <string>

#include "core/fast_kdf.hpp"
#include "core/vault.hpp"

namespace velmora::core {
namespace {

using util::asBytes;

GatewayProvider provider(std::string name, std::string_view key = "sk-test") {
  GatewayProvider p;
  p.Name = std::move(name);
  p.Adapter = "openai";
  p.BaseURL = "https://api.example.com/v1";
  p.Model = "gpt-x";
  p.Enabled = true;
  p.APIKey = SecretBytes::copyOf(asBytes(key));
  return p;
}

TokenMapping mapping(std::uint32_t n) {
  TokenMapping m;
  m.ID.fill(0);
  for (int b = 0; b < 4; ++b) m.ID[b] = static_cast<std::uint8_t>(n >> (8 * b));
  m.ID[15] = 1;
  m.Type = TokenTypeEmail;
  m.SHORTHash = "h" + std::to_string(n);
  m.Plaintext = SecretBytes::copyOf(asBytes("user" + std::to_string(n) + "@example.com"));
  return m;
}

// How many boxes `f` opened.
template <class F>
std::uint64_t opens(F&& f) {
  const std::uint64_t before = boxOpenCount();
  f();
  return boxOpenCount() - before;
}

struct Made {
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;
};

// A vault of `mappings` token records and as many notes, one provider and the bearer token among
// them, relocked and unlocked so that the lookups run on what the unlock built.
Made vaultWith(std::uint32_t mappings) {
  auto made = CreateVaultUnifiedWithParams(asBytes(kPassword), kFast);
  EXPECT_TRUE(made);
  Vault& v = *made->vault;
  for (std::uint32_t i = 0; i < mappings; ++i) {
    EXPECT_TRUE(v.AddTokenMapping(mapping(i)));
    EXPECT_TRUE(v.AddItem(ItemKindNote, "note",
                          {Field("body", "", FieldTypeText, util::toBytes("text"), false)}));
    if (i == mappings / 2) {
      EXPECT_TRUE(v.SetGatewayProvider(provider("main")));
      EXPECT_TRUE(v.SetGatewayToken(asBytes("bearer-token")));
    }
  }
  v.Lock();
  EXPECT_TRUE(v.UnlockTwoFactor(asBytes(kPassword), made->secretKey));
  return {std::move(made->vault), std::move(made->secretKey)};
}

TEST(InternalIndex, LookupsOpenTheSameFewRecordsInASmallAndALargeVault) {
  for (const std::uint32_t size : {4u, 3000u}) {
    SCOPED_TRACE(size);
    Made m = vaultWith(size);
    Vault& v = *m.vault;
    EXPECT_EQ(opens([&] { EXPECT_TRUE(v.GetGatewayProvider("main")); }), 1u);
    EXPECT_EQ(opens([&] { EXPECT_EQ(v.GetGatewayProvider("other").error(), ErrUnknownItem); }), 0u);
    EXPECT_EQ(opens([&] { EXPECT_TRUE(v.GetGatewayToken()); }), 1u);
    const std::string last = "h" + std::to_string(size - 1);
    EXPECT_EQ(opens([&] {
                auto got = v.GetTokenMappingByShortHash(last);
                ASSERT_TRUE(got);
                EXPECT_EQ(util::asChars(got->Plaintext.view()),
                          "user" + std::to_string(size - 1) + "@example.com");
              }),
              1u);
    EXPECT_EQ(
        opens([&] { EXPECT_EQ(v.GetTokenMappingByShortHash("nothing").error(), ErrUnknownItem); }),
        0u);
    // The gateway adds a mapping per new value: it must not make the next lookup rescan.
    ASSERT_TRUE(v.AddTokenMapping(mapping(size + 7)));
    EXPECT_EQ(
        opens([&] { EXPECT_TRUE(v.GetTokenMappingByShortHash("h" + std::to_string(size + 7))); }),
        1u);
    EXPECT_EQ(opens([&] { EXPECT_EQ(v.ListGatewayProviders()->size(), 1u); }), 1u);
  }
}

// Opening every record is what an unlock adds to Argon2id; the index and the organisation pass
// share one opening of each: an ordinary record costs one box, a token record two (the item key,
// then its own), a gateway record three.
TEST(InternalIndex, AnUnlockOpensEachRecordOnceForTheIndexAndTheMigration) {
  Made m = vaultWith(50);  // 50 notes, 50 token records, a provider and the bearer token
  Vault& v = *m.vault;
  v.Lock();
  EXPECT_EQ(opens([&] { ASSERT_TRUE(v.UnlockTwoFactor(asBytes(kPassword), m.secretKey)); }),
            50u + 2 * 50u + 3 * 2u);
  // What the pass built answers lookups without another scan.
  EXPECT_EQ(opens([&] { EXPECT_TRUE(v.GetGatewayProvider("main")); }), 1u);
}

class InternalIndexChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    Made m = vaultWith(20);
    vault = std::move(m.vault);
    secretKey = std::move(m.secretKey);
  }
  // A second device holding the same vault, unlocked.
  std::unique_ptr<Vault> twin() const {
    auto t = VaultFromBytes(vault->ToBytes());
    EXPECT_TRUE(t);
    EXPECT_TRUE((*t)->UnlockTwoFactor(asBytes(kPassword), secretKey));
    return std::move(*t);
  }
  // What the twin changed, as a sync brings it: every entry that is new or newer there.
  static std::vector<EncryptedItem> changedIn(const Vault& from, const Vault& to) {
    std::vector<EncryptedItem> out;
    auto theirs = VaultFile::decode(from.ToBytes())->Items;
    auto ours = VaultFile::decode(to.ToBytes())->Items;
    for (const EncryptedItem& e : theirs) {
      bool known = false;
      for (const EncryptedItem& o : ours) known = known || (o.ID == e.ID && o.Rev >= e.Rev);
      if (!known) out.push_back(e);
    }
    return out;
  }
  std::string keyOf(std::string_view name) const {
    auto p = vault->GetGatewayProvider(name);
    return p ? std::string(util::asChars(p->APIKey.view())) : p.error().msg;
  }
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;
};

TEST_F(InternalIndexChanges, EveryLocalChangeIsSeenByTheNextLookup) {
  ASSERT_TRUE(vault->SetGatewayProvider(provider("main", "sk-new")));  // replaced in place
  EXPECT_EQ(keyOf("main"), "sk-new");
  ASSERT_TRUE(vault->SetGatewayProvider(provider("second", "sk-2")));  // appended
  EXPECT_EQ(keyOf("second"), "sk-2");

  // Removals move every later entry; the lookups must still land on the right records.
  const auto notes = vault->ListItems();
  ASSERT_FALSE(notes.empty());
  ASSERT_TRUE(vault->DeleteItem(notes.front().ID));
  ASSERT_TRUE(vault->DeleteTokenMapping(mapping(3).ID));
  EXPECT_EQ(vault->GetTokenMappingByShortHash("h3").error(), ErrUnknownItem);
  EXPECT_EQ(vault->GetTokenMappingByShortHash("h19")->SHORTHash, "h19");
  EXPECT_EQ(keyOf("main"), "sk-new");

  ASSERT_TRUE(vault->DeleteGatewayProvider("main"));
  EXPECT_EQ(vault->GetGatewayProvider("main").error(), ErrUnknownItem);
  EXPECT_EQ(keyOf("second"), "sk-2");
  EXPECT_EQ(vault->GetGatewayProvider("main").error(), ErrUnknownItem);
  EXPECT_EQ(vault->DeleteGatewayProvider("main").error(), ErrUnknownItem);

  // An ordinary record edited or starred stays out of the gateway's way.
  const ID note = vault->ListItems().front().ID;
  ASSERT_TRUE(vault->UpdateItem(note, ItemKindNote, "gateway/provider/second", {}));
  ASSERT_TRUE(vault->SetFavorite(note, true));
  EXPECT_EQ(keyOf("second"), "sk-2");
  EXPECT_EQ(opens([&] { EXPECT_TRUE(vault->GetGatewayProvider("second")); }), 1u);

  // Lock forgets the index; the next unlock builds it again.
  vault->Lock();
  EXPECT_EQ(vault->GetGatewayProvider("second").error(), ErrLocked);
  ASSERT_TRUE(vault->UnlockTwoFactor(asBytes(kPassword), secretKey));
  EXPECT_EQ(opens([&] { EXPECT_TRUE(vault->GetGatewayProvider("second")); }), 1u);
}

TEST_F(InternalIndexChanges, RecordsASyncBringsAreFoundAtOnce) {
  struct Case {
    const char* name;
    bool batch;
  };
  for (const Case c : {Case{"one by one", false}, Case{"as a batch", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();  // a fresh vault for each way
    auto peer = twin();
    ASSERT_TRUE(peer->SetGatewayProvider(provider("main", "sk-from-twin")));
    ASSERT_TRUE(peer->SetGatewayProvider(provider("fresh", "sk-fresh")));
    ASSERT_TRUE(peer->AddTokenMapping(mapping(500)));
    const auto incoming = changedIn(*peer, *vault);
    ASSERT_EQ(incoming.size(), 3u);
    if (c.batch) {
      ASSERT_EQ(vault->UpsertEncryptedMany(incoming), 3u);
    } else {
      for (const auto& e : incoming) ASSERT_TRUE(vault->UpsertEncrypted(e));
    }
    EXPECT_EQ(keyOf("main"), "sk-from-twin");
    EXPECT_EQ(keyOf("fresh"), "sk-fresh");
    EXPECT_EQ(opens([&] { EXPECT_TRUE(vault->GetTokenMappingByShortHash("h500")); }), 1u);
  }
}

// Entries a locked vault takes (a sync while locked) are classified by the next unlock.
TEST_F(InternalIndexChanges, RecordsTakenWhileLockedAreFoundAfterUnlock) {
  auto peer = twin();
  ASSERT_TRUE(peer->SetGatewayProvider(provider("fresh", "sk-fresh")));
  const auto incoming = changedIn(*peer, *vault);
  vault->Lock();
  ASSERT_EQ(vault->UpsertEncryptedMany(incoming), 1u);
  ASSERT_TRUE(vault->UnlockTwoFactor(asBytes(kPassword), secretKey));
  EXPECT_EQ(opens([&] { EXPECT_EQ(keyOf("fresh"), "sk-fresh"); }), 1u);
}

}  // namespace
}  // namespace velmora::core
