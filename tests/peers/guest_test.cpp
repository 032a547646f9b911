// Guest PIN mode, the handshake lockout, the decision about incoming files and the message
// router, each driven directly or with a raw channel client.
#include <future>

#include "helpers.hpp"
#include "peers/internal.hpp"

namespace velmora::peers {

namespace {

using namespace testing;

// A hub on a hand-moved clock. Nothing expires until a test calls advance(), which runs the due
// timers on the test's own thread.
struct GuestRig {
  std::shared_ptr<FakeScheduler> clock = std::make_shared<FakeScheduler>();
  // Must stay declared after clock: members are initialized in declaration order, and the hub is
  // built with that pointer.
  HubRig rig{7, "alpha", clock};
  Hub& hub() { return *rig.hub; }
  // Waits for at least n guest notifications and returns a copy of them taken under the lock,
  // since hub workers may still be appending. The copy can hold more than n.
  std::vector<GuestState> notes(std::size_t n) {
    EXPECT_TRUE(rig.ev->waitFor([&] { return rig.ev->guest.size() >= n; }));
    std::lock_guard l(rig.ev->m);
    return rig.ev->guest;
  }
};

// The first session would end at minute 5. The second starts at minute 1 and so ends at minute 6.
// Checking at both moments shows that the stale timer leaves the newer session alone and that the
// newer one still expires.
TEST(Guest, RestartReplacesThePinAndTheOldTimerDoesNothing) {
  GuestRig g;
  auto first = g.hub().GuestStart();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Active);
  EXPECT_EQ(first->PIN.size(), 6u);
  g.clock->advance(1min);
  auto second = g.hub().GuestStart();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->ExpiresAt, g.clock->now().add(guestTTL));
  g.clock->advance(4min);  // the first session's timer falls due here
  EXPECT_TRUE(g.hub().Guest().Active);
  EXPECT_EQ(g.hub().Guest().PIN, second->PIN);
  EXPECT_EQ(g.hub().pinSet().Guests.size(), 1u);
  g.clock->advance(1min);
  EXPECT_FALSE(g.hub().Guest().Active);
  EXPECT_TRUE(g.hub().pinSet().Guests.empty());
  // Two starts and one expiry; the notifications run on their own workers, in any order.
  auto n = g.notes(3);
  // The wait above returns as soon as three have arrived. The pause gives a surplus fourth, such
  // as one from the replaced session's timer, time to show up in the recount.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g.notes(3).size(), 3u);
  EXPECT_EQ(std::count_if(n.begin(), n.end(), [](const GuestState& s) { return !s.Active; }), 1);
}

TEST(Guest, StoppingWhenOffStillNotifies) {
  GuestRig g;
  g.hub().GuestStop();
  auto n = g.notes(1);
  EXPECT_FALSE(n[0].Active);
  EXPECT_EQ(n[0].BlockedSources, 0);
}

// Each failure is followed by a question whether that source may still open a handshake. In the
// first row the failures fall at minutes 0, 1 and 6, so the third lies outside the first one's
// window and counts as a new first. In the second row they fall at 0, 1 and 2, and the third
// blocks.
TEST(Guest, FailureWindowsAndBlocks) {
  struct Step {
    Duration after;  // since the previous step
    std::string source;
    bool allowedAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // One record is kept per source, not per failure, and a block uses it up: the blocked row ends
    // with 0, the row with two sources with 2.
    std::size_t records;  // failure records left
  };
  const Case cases[] = {
      {"two then one six minutes after the first: the count restarts",
       {{0s, "10.0.0.1", true}, {1min, "10.0.0.1", true}, {5min, "10.0.0.1", true}},
       1},
      {"three within five minutes block the source",
       {{0s, "10.0.0.1", true}, {1min, "10.0.0.1", true}, {1min, "10.0.0.1", false}},
       0},
      {"other sources count apart",
       {{0s, "10.0.0.1", true}, {0s, "10.0.0.2", true}, {0s, "10.0.0.1", true}},
       2},
      {"an empty source is ignored", {{0s, "", true}, {0s, "", true}, {0s, "", true}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so that neither blocks nor clock time carry over.
    GuestRig g;
    for (const auto& s : c.steps) {
      g.clock->advance(s.after);
      g.hub().onGuestAuthFail(s.source);
      EXPECT_EQ(g.hub().AllowHandshake(s.source), s.allowedAfter);
    }
    EXPECT_EQ(g.hub().guestFailRecords(), c.records);
  }
}

// Failures count and block even while guest mode is off, but the number of blocked sources is
// reported only during a session.
TEST(Guest, BlockLastsFifteenMinutesAndShowsWhileAlive) {
  GuestRig g;
  for (int i = 0; i < 3; ++i) g.hub().onGuestAuthFail("10.0.0.9");
  EXPECT_FALSE(g.hub().AllowHandshake("10.0.0.9"));
  EXPECT_TRUE(g.hub().AllowHandshake("10.0.0.8"));
  // Guest mode off: notified with the zero state.
  auto n = g.notes(1);
  EXPECT_FALSE(n[0].Active);
  EXPECT_EQ(n[0].BlockedSources, 0);
  ASSERT_TRUE(g.hub().GuestStart());
  EXPECT_EQ(g.hub().Guest().BlockedSources, 1);
  // One second short of the limit the block must still hold; the last second below lifts it
  // exactly at the limit.
  g.clock->advance(guestLockout - 1s);
  EXPECT_FALSE(g.hub().AllowHandshake("10.0.0.9"));
  // A session has to be running for the final count to mean anything, because with guest mode off
  // it would read 0 even for a blocked source.
  ASSERT_TRUE(g.hub().GuestStart());  // the first session ran out meanwhile
  g.clock->advance(1s);
  EXPECT_TRUE(g.hub().AllowHandshake("10.0.0.9"));
  EXPECT_EQ(g.hub().Guest().BlockedSources, 0);
}

// Each of the 200 sources fails once, so none is blocked and all keep a record. Once the window
// has passed, recording one more failure leaves only the new record, so old sources cannot
// accumulate.
TEST(Guest, FailureRecordsDoNotPileUp) {
  GuestRig g;
  for (int i = 0; i < 200; ++i) g.hub().onGuestAuthFail("10.1.0." + std::to_string(i));
  EXPECT_EQ(g.hub().guestFailRecords(), 200u);
  g.clock->advance(guestFailWindow + 1s);
  g.hub().onGuestAuthFail("10.2.0.1");
  EXPECT_EQ(g.hub().guestFailRecords(), 1u);
}

// --- The decision about an incoming file -------------------------------------------------------

TEST(Decision, Table) {
  const std::string savedID(32, 'a');
  struct Case {
    const char* name;
    transport::TrustClass cls;
    bool autoAccept;
    // none leaves the hub without a registry and fresh gives it an empty one. The others store the
    // device: saved is verified and paired, savedNoGrant is verified but added without pairing,
    // savedUnverified is paired but not verified.
    enum { none, fresh, saved, savedNoGrant, savedUnverified } registry;
    std::string want;  // "" accepted; "asked" a question was raised (and declined)
  };
  const Case cases[] = {
      {"own vault", transport::TrustOwnPair, true, Case::none, ""},
      {"own vault, auto-accept off", transport::TrustOwnPair, false, Case::none, "asked"},
      {"saved, no registry", transport::TrustSavedDevice, true, Case::none,
       "the saved device is no longer saved"},
      {"saved, not in the registry", transport::TrustSavedDevice, true, Case::fresh,
       "the saved device is no longer saved"},
      {"saved, live grant", transport::TrustSavedDevice, true, Case::saved, ""},
      {"saved, no grant", transport::TrustSavedDevice, true, Case::savedNoGrant, "asked"},
      {"saved, not verified", transport::TrustSavedDevice, true, Case::savedUnverified, "asked"},
      {"guest, even with a granted device", transport::TrustGuest, true, Case::saved, "asked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubRig r(7, "alpha");
    r.hub->SetAutoAccept(c.autoAccept);
    if (c.registry != Case::none) {
      auto o = SavedRegistry::Open(r.vault.str(), masterKeyOf(7), id16(7));
      if (c.registry != Case::fresh) {
        SavedDevice d;
        d.PeerID = savedID;
        d.Secret = Bytes(20, 1);
        d.Verified = c.registry != Case::savedUnverified;
        // AddPaired stores the device with a live grant, plain Add without one; that is the only
        // difference between the saved and savedNoGrant rows.
        ASSERT_TRUE(c.registry == Case::savedNoGrant ? o.reg->Add(std::move(d))
                                                     : o.reg->AddPaired(std::move(d)));
      }
      r.hub->SetSaved(o.reg);
    }
    const auto run = util::Context::background().withCancel();
    // The decision blocks while its question is open, so it runs on another thread and this one
    // can give the answer.
    auto fut = std::async(std::launch::async,
                          [&] { return HubAccess::decide(*r.hub, run, c.cls, savedID); });
    std::string got;
    if (c.want == "asked") {
      ASSERT_TRUE(r.ev->waitFor([&] { return !r.ev->incoming.empty(); }));
      std::string tok;
      {
        std::lock_guard l(r.ev->m);
        tok = std::get<0>(r.ev->incoming[0]);
        EXPECT_EQ(std::get<1>(r.ev->incoming[0]), "f.txt");
      }
      // The token is the transfer ID in hex: ID16{1} has a first byte of 1 and fifteen zero bytes,
      // giving 01 and thirty zeros.
      EXPECT_EQ(tok, "01000000000000000000000000000000");
      r.hub->ApproveIncoming(ID16{1}, false);
      r.hub->ApproveIncoming(ID16{1}, true);  // only the first answer counts
      auto s = fut.get();
      EXPECT_EQ(s ? "accepted" : s.error().text(), "reception declined");
    } else {
      auto s = fut.get();
      EXPECT_EQ(s ? "" : s.error().text(), c.want);
      std::lock_guard l(r.ev->m);
      // An outcome without an answer is not enough: the user must not have been asked at all.
      EXPECT_TRUE(r.ev->incoming.empty());
    }
  }
}

TEST(Decision, AStopEndsTheQuestion) {
  HubRig r(7, "alpha");
  const auto run = util::Context::background().withCancel();
  auto fut = std::async(std::launch::async,
                        [&] { return HubAccess::decide(*r.hub, run, transport::TrustGuest, ""); });
  // Cancelling only after the question is out makes sure the stop reaches a decision that is
  // already waiting.
  ASSERT_TRUE(r.ev->waitFor([&] { return !r.ev->incoming.empty(); }));
  run.cancel();
  auto s = fut.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "the recipient was stopped");
}

// --- The message router ------------------------------------------------------------------------

TEST(Router, KindsAndUndecodableMessages) {
  HubRig r(7, "alpha");
  ASSERT_TRUE(r.hub->Start(util::Context::background()));
  transport::ChannelConfig cc;
  cc.Timeout = 30s;
  cc.Self.ID = std::string(32, 'f');
  cc.Self.Name = "raw";
  cc.Self.VaultID = id16(7);
  // Derives the pair PIN from the same master key as the rig's own getPIN, so the handshake
  // succeeds as a device of the same vault.
  cc.PinForEntry = [](const transport::Peer&) -> Result<transport::PINEntry> {
    transport::PINEntry e;
    e.Secret = util::toBytes(DerivePairPIN(masterKeyOf(7))->view());
    e.Class = transport::TrustOwnPair;
    return e;
  };
  auto client = transport::NewChannelClient(cc);
  transport::Peer to;
  to.ID = r.hub->SelfID();
  to.Addr = "127.0.0.1:" + std::to_string(r.hub->Port());
  to.VaultID = id16(7);
  const transport::Context ctx{};
  // Kinds 0, 6 and 7 must end up in the log and kind 5 as a clip; 1 to 4 must leave no log line,
  // clip or error here.
  for (std::uint8_t kind = 0; kind <= 7; ++kind) {
    transport::MessageEnvelope env;
    env.Kind = kind;
    env.Payload = util::toBytes("text of kind " + std::to_string(kind));
    auto sent = client.Send(ctx, to, *env.Encode());
    ASSERT_TRUE(sent) << int{kind} << ": " << sent.error().text();
  }
  // Not a valid envelope. Sending still succeeds, and the hub drops it without a log line or an
  // error, which the exact checks below confirm.
  ASSERT_TRUE(client.Send(ctx, to, util::asBytes("bad")));
  ASSERT_TRUE(r.ev->waitFor([&] { return r.ev->logged.size() >= 3 && !r.ev->clips.empty(); }));
  std::this_thread::sleep_for(200ms);
  std::lock_guard l(r.ev->m);
  std::vector<std::string> logged;
  for (const auto& [kind, text] : r.ev->logged) {
    EXPECT_EQ(kind, "transport");
    logged.push_back(text);
  }
  // Arrival order is not relied on, so the texts are sorted before the comparison.
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{"p2p: message of unknown type skipped: kind=0",
                                              "p2p: message of unknown type skipped: kind=6",
                                              "p2p: message of unknown type skipped: kind=7"}));
  ASSERT_EQ(r.ev->clips.size(), 1u);
  // Not in the peer table: the sender as the channel reported it.
  EXPECT_EQ(r.ev->clips[0].first.ID, std::string(32, 'f'));
  EXPECT_EQ(r.ev->clips[0].second, "text of kind 5");
  EXPECT_TRUE(r.ev->errors.empty());
}

}  // namespace
}  // namespace velmora::peers
