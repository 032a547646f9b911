#include <gtest/gtest.h>

#include "harness.hpp"
#include "util/record_limits.hpp"

namespace velmora::sync::testing {
namespace {

class RunSyncTest : public ::testing::Test {
 protected:
  Device device() { return Device{origin_.device(), {}, {}}; }
  VaultOrigin origin_ = VaultOrigin::make();
  ServerFixture srv_;
  SyncConfig cfg_ = srv_.configure(origin_);
};

TEST_F(RunSyncTest, FirstPushThenEqualRevisionsCompareWithoutConflict) {
  Device a = device();
  for (int i = 0; i < 3; ++i) addNote(*a.vault, "n" + std::to_string(i));
  auto r = a.sync(cfg_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (SyncResult{.Pushed = 3}));
  const auto before = srv_.logged();
  r = a.sync(cfg_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, SyncResult{});
  // One manifest and one get per record of equal revision.
  const auto after = srv_.logged(before + 4);
  ASSERT_EQ(after - before, 4u);
  EXPECT_TRUE(a.logged.empty());
  // A second device's first pull: one get per record, none again to compare what it just took.
  Device b = device();
  r = b.sync(cfg_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncResult{.Pulled = 3}));
  EXPECT_EQ(srv_.logged(after + 4) - after, 4u);
}

TEST_F(RunSyncTest, RecordsFromAnotherVaultAreRejectedAndNothingIsStored) {
  VaultOrigin stranger = VaultOrigin::make();
  Device b{stranger.device(), {}, {}};
  addNote(*b.vault, "foreign");
  ASSERT_TRUE(b.sync(cfg_));  // pushes a blob sealed under another vault to ours
  Device a = device();
  auto r = a.sync(cfg_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Rejected, 1);
  EXPECT_EQ(r->Pulled, 0);
  EXPECT_TRUE(a.vault->ListItems().empty());
  ASSERT_EQ(a.logged.size(), 1u);
  EXPECT_TRUE(a.logged[0].find("failed integrity verification (it does not decrypt under this "
                               "vault)") != std::string::npos);
}

TEST_F(RunSyncTest, UnsignedAndTamperedRecordsAreStoredAndCounted) {
  Device a = device(), b = device();
  const auto id1 = addNote(*a.vault, "unsigned");
  const auto id2 = addNote(*a.vault, "tampered");
  // Put them as a client without a signer would, the second with a MAC of another revision.
  SyncClient raw(cfg_, {}, nullptr, nullptr);
  auto e1 = a.vault->GetEncryptedItem(id1);
  auto e2 = a.vault->GetEncryptedItem(id2);
  ASSERT_TRUE(raw.PutItem(util::hexEncode(id1), e1->Rev, e1->CT));
  auto signer = RecordSigner::make(*a.vault);
  auto wrong = signer->signRecord(util::hexEncode(id2), e2->Rev + 1, e2->CT);
  ASSERT_EQ(srv_.store()
                .putItem(origin_.idHex, util::hexEncode(id2),
                         {e2->Rev, util::Base64::standard().encode(e2->CT), *wrong, false},
                         {.entries = 1000})
                .value(),
            syncserver::PutOutcome::stored);
  auto r = b.sync(cfg_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (SyncResult{.Pulled = 2, .Unsigned = 1, .Tampered = 1}));
  EXPECT_EQ(titleOf(*b.vault, id1), "unsigned");
  EXPECT_EQ(titleOf(*b.vault, id2), "tampered");
  EXPECT_EQ(b.logged.size(), 1u);  // the failing MAC
  // The next run compares the equal revisions and meets the failing MAC again.
  r = b.sync(cfg_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncResult{.Conflicts = 1, .Conflicted = {util::hexEncode(id2)}}));
}

TEST_F(RunSyncTest, ServerTombstones) {
  Device a = device(), b = device();
  const auto id = addNote(*a.vault, "x");
  editNote(*a.vault, id, "x2");
  editNote(*a.vault, id, "x3");  // revision 3
  ASSERT_TRUE(a.sync(cfg_));
  ASSERT_EQ(b.sync(cfg_)->Pulled, 1);

  // A tombstone without a MAC is not applied, and the record is not pushed back in that run.
  const std::string hex = util::hexEncode(id);
  ASSERT_EQ(srv_.store().deleteItem(origin_.idHex, hex, 3, "").value(),
            syncserver::DeleteOutcome::deleted);
  auto r = b.sync(cfg_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncResult{.Rejected = 1}));
  EXPECT_EQ(titleOf(*b.vault, id), "x3");

  // With a valid MAC (a put above the old tombstone, then a signed deletion) it is applied.
  Device c = device();
  const auto id2 = addNote(*c.vault, "y");
  ASSERT_TRUE(c.sync(cfg_));
  ASSERT_TRUE(a.sync(cfg_));
  c.remove(id2);
  ASSERT_EQ(c.sync(cfg_)->Deleted, 1);
  r = a.sync(cfg_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Deleted, 1);
  EXPECT_FALSE(a.vault->GetEncryptedItem(id2));
}

TEST_F(RunSyncTest, ANewerLocalRecordBeatsAnOlderTombstone) {
  Device a = device(), b = device();
  const auto id = addNote(*a.vault, "r1");
  editNote(*a.vault, id, "r2");
  ASSERT_TRUE(a.sync(cfg_));
  ASSERT_TRUE(b.sync(cfg_));
  b.remove(id);  // at revision 2
  ASSERT_EQ(b.sync(cfg_)->Deleted, 1);
  editNote(*a.vault, id, "r3");
  auto r = a.sync(cfg_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncResult{.Pushed = 1}));
  r = b.sync(cfg_);
  EXPECT_EQ(r->Pulled, 1);
  EXPECT_EQ(titleOf(*b.vault, id), "r3");
}

TEST_F(RunSyncTest, ALocalDeletionLosesToANewerServerEdit) {
  Device a = device(), b = device();
  const auto id = addNote(*a.vault, "v");
  for (int i = 2; i <= 4; ++i) editNote(*a.vault, id, "v" + std::to_string(i));
  ASSERT_TRUE(a.sync(cfg_));
  ASSERT_TRUE(b.sync(cfg_));
  b.remove(id);  // at revision 4
  editNote(*a.vault, id, "v5");
  editNote(*a.vault, id, "v6");
  ASSERT_TRUE(a.sync(cfg_));
  auto r = b.sync(cfg_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (SyncResult{.Pulled = 1}));
  EXPECT_FALSE(b.state.hasDeletion(util::hexEncode(id)));
  EXPECT_EQ(titleOf(*b.vault, id), "v6");
}

TEST_F(RunSyncTest, PendingDeletionUnknownToTheServerCountsAsDone) {
  Device a = device();
  const auto id = addNote(*a.vault, "never synced");
  a.remove(id);
  auto r = a.sync(cfg_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncResult{.Deleted = 1}));
  EXPECT_TRUE(a.state.deleted->empty());
}

TEST_F(RunSyncTest, SameRevisionDifferentBlobsTakesTheServersCopyOnce) {
  Device a = device(), b = device();
  const auto id = addNote(*a.vault, "base");
  ASSERT_TRUE(a.sync(cfg_));
  ASSERT_TRUE(b.sync(cfg_));
  editNote(*a.vault, id, "from a");
  editNote(*b.vault, id, "from b");
  ASSERT_EQ(a.sync(cfg_)->Pushed, 1);
  auto r = b.sync(cfg_);
  ASSERT_TRUE(r);
  // The run names the record it settled, so the user can look at what was kept.
  EXPECT_EQ(*r, (SyncResult{.Conflicts = 1, .Conflicted = {util::hexEncode(id)}}));
  EXPECT_EQ(titleOf(*b.vault, id), "from a");
  EXPECT_EQ(b.vault->GetEncryptedItem(id)->CT, a.vault->GetEncryptedItem(id)->CT);
  // Settled: neither side meets the conflict again.
  EXPECT_EQ(*b.sync(cfg_), SyncResult{});
  EXPECT_EQ(*a.sync(cfg_), SyncResult{});

  // A server copy at that revision that does not open under the vault is refused, not taken.
  editNote(*a.vault, id, "a again");
  editNote(*b.vault, id, "b again");
  auto sealed = *a.vault->GetEncryptedItem(id);
  util::Bytes damaged(sealed.CT.begin(), sealed.CT.end());
  damaged.back() ^= 1;
  sealed.CT = std::move(damaged);
  ASSERT_EQ(srv_.store()
                .putItem(origin_.idHex, util::hexEncode(id),
                         {sealed.Rev, util::Base64::standard().encode(sealed.CT), "", false}, {})
                .value(),
            syncserver::PutOutcome::stored);
  r = b.sync(cfg_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncResult{.Conflicts = 1, .Rejected = 1, .Conflicted = {util::hexEncode(id)}}));
  EXPECT_EQ(titleOf(*b.vault, id), "b again");
}

TEST_F(RunSyncTest, ARecordTooLargeForTheServerIsNamedAndTheRunGoesOn) {
  Device a = device(), b = device();
  const auto first = addNote(*a.vault, "first");
  // A record from before the size rule, larger than any put the server takes.
  core::ID big{};
  big[0] = 0xb1;
  ASSERT_TRUE(a.vault->UpsertEncrypted({big, 1, util::Bytes(util::maxSealedRecordLen + 300, 7)}));
  const auto later = addNote(*a.vault, "later");
  const auto before = srv_.logged();
  auto r = a.sync(cfg_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (SyncResult{.Pushed = 2, .TooLarge = {util::hexEncode(big)}}));
  EXPECT_EQ(srv_.logged(before + 3), before + 3);  // manifest and two puts: the big one stayed
  ASSERT_TRUE(b.sync(cfg_));
  EXPECT_EQ(titleOf(*b.vault, first), "first");
  EXPECT_EQ(titleOf(*b.vault, later), "later");
  // Every run names it again until it is trimmed, and sends nothing more.
  r = a.sync(cfg_);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (SyncResult{.TooLarge = {util::hexEncode(big)}}));
}

TEST_F(RunSyncTest, LockedVaultSendsNothing) {
  Device a = device();
  a.vault->Lock();
  const auto before = srv_.logged();
  auto r = a.sync(cfg_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sync: integrity verification requires an open vault");
  EXPECT_EQ(srv_.logged(), before);
  EXPECT_EQ(a.logged, std::vector<std::string>{r.error().text()});
}

TEST_F(RunSyncTest, ThreeDevicesConvergeAfterEditsAndDeletions) {
  Device d[3] = {device(), device(), device()};
  std::vector<core::ID> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(addNote(*d[i % 3].vault, "n" + std::to_string(i)));
  for (int round = 0; round < 2; ++round)
    for (auto& dev : d) ASSERT_TRUE(dev.sync(cfg_));
  editNote(*d[0].vault, ids[1], "edited by 0");
  d[1].remove(ids[2]);
  editNote(*d[2].vault, ids[4], "edited by 2");
  d[2].remove(ids[5]);
  addNote(*d[1].vault, "late");
  for (int round = 0; round < 2; ++round)
    for (auto& dev : d) ASSERT_TRUE(dev.sync(cfg_));
  const auto snapshot = [](Device& dev) {
    std::map<std::string, std::string> m;
    for (const auto& it : dev.vault->ListItems())
      m[util::hexEncode(it.ID)] = std::to_string(it.Rev) + ":" + titleOf(*dev.vault, it.ID);
    return m;
  };
  const auto first = snapshot(d[0]);
  EXPECT_EQ(first.size(), 5u);
  EXPECT_FALSE(first.contains(util::hexEncode(ids[2])));
  EXPECT_FALSE(first.contains(util::hexEncode(ids[5])));
  EXPECT_EQ(first.at(util::hexEncode(ids[1])), "2:edited by 0");
  EXPECT_EQ(snapshot(d[1]), first);
  EXPECT_EQ(snapshot(d[2]), first);
  for (auto& dev : d) EXPECT_TRUE(!dev.state.deleted || dev.state.deleted->empty());
}

}  // namespace
}  // namespace velmora::sync::testing
