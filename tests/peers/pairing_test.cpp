// Pairing between hubs in one process: invites by QR value and by code, the responder's checks,
// the initiator's checks before it dials, the saved-device facade and the grant prompter.
#include "helpers.hpp"
#include "transfer/transfer.hpp"
#include "util/codec.hpp"

namespace velmora::peers {
namespace {

using namespace testing;

struct PairEvents {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::tuple<std::string, std::string, bool>> paired;
  std::vector<std::tuple<std::string, std::string, Time>> prompts;
};

// A hub with its own vault, registry and pairing/prompt notes.
struct PairRig {
  HubRig rig;
  SavedRegistry::Opened reg;
  std::shared_ptr<PairEvents> pe = std::make_shared<PairEvents>();
  PairRig(std::uint8_t vault, std::string name, std::shared_ptr<FakeScheduler> clock)
      : rig(vault, std::move(name), clock),
        reg(SavedRegistry::Open(rig.vault.str(), masterKeyOf(vault), id16(vault), clock)) {
    rig.hub->SetSaved(reg.reg);
    auto e = pe;
    rig.hub->OnPaired([e](const std::string& id, const std::string& n, bool initiator) {
      {
        std::lock_guard l(e->m);
        e->paired.emplace_back(id, n, initiator);
      }
      e->cv.notify_all();
    });
    rig.hub->OnGrantPrompt([e](const std::string& id, const std::string& n, Time end) {
      {
        std::lock_guard l(e->m);
        e->prompts.emplace_back(id, n, end);
      }
      e->cv.notify_all();
    });
  }
  Hub& hub() { return *rig.hub; }
  SavedRegistry& saved() { return *reg.reg; }
  std::size_t pairedCount(std::size_t atLeast) {
    std::unique_lock l(pe->m);
    pe->cv.wait_for(l, 10s, [&] { return pe->paired.size() >= atLeast; });
    return pe->paired.size();
  }
  std::size_t promptCount() {
    // Prompts run on workers of their own: let them land before counting. A started hub is
    // never idle, so give its workers a moment instead.
    if (rig.hub->Running())
      std::this_thread::sleep_for(200ms);
    else
      (void)rig.hub->WaitIdle(5s);
    std::lock_guard l(pe->m);
    return pe->prompts.size();
  }
};

Bytes secretOf(SavedRegistry& r, const std::string& id) {
  auto s = r.SecretFor(id);
  return s ? util::toBytes(s->view()) : Bytes{};
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

SecretBytes codeValue(const std::string& shown) {
  auto v = normalizePairingCode(shown);
  EXPECT_TRUE(v);
  return v ? std::move(*v) : SecretBytes{};
}

TEST(Pairing, ByQRValueAndByCodeEachValueDeadOnceUsed) {
  auto clock = std::make_shared<FakeScheduler>();
  PairRig a(1, "alpha", clock), b(2, "bravo", clock), c(3, "charlie", clock);
  a.rig.sees(c.rig);
  c.rig.sees(a.rig);
  startPair(a.rig, b.rig);
  const auto ctx = util::Context::background();

  // By QR, with the device id in upper case as a scanner may hand it over.
  auto invite = a.hub().PairingStart();
  ASSERT_TRUE(invite) << invite.error().text();
  auto scan = parsePairingQR(invite->QR);
  ASSERT_TRUE(scan);
  const std::string aid = a.hub().SelfID();
  EXPECT_EQ(scan->Device, aid);
  auto again = SecretBytes::copyOf(scan->Secret.view());
  const Time before = clock->now();
  auto view = b.hub().PairWithSecret(ctx, upper(scan->Device), scan->Name, std::move(scan->Secret));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ(view->PeerID, aid);
  EXPECT_EQ(view->Name, "alpha");
  EXPECT_TRUE(view->Verified);
  EXPECT_EQ(view->PairedAt, before);
  EXPECT_EQ(view->TrustExpires, before.add(trustTTL));
  ASSERT_TRUE(view->GrantExpires);
  EXPECT_EQ(*view->GrantExpires, before.add(grantTTL));
  const std::string bid = b.hub().SelfID();
  const Bytes onA = secretOf(a.saved(), bid);
  ASSERT_EQ(onA.size(), 32u);
  EXPECT_EQ(onA, secretOf(b.saved(), aid));
  EXPECT_EQ(a.pairedCount(1), 1u);
  EXPECT_EQ(b.pairedCount(1), 1u);
  EXPECT_EQ(a.pe->paired[0], std::make_tuple(bid, std::string("bravo"), false));
  EXPECT_EQ(b.pe->paired[0], std::make_tuple(aid, std::string("alpha"), true));
  EXPECT_TRUE(a.hub().PairingList().empty());

  // The used QR value no longer opens a session: the listener stopped offering it.
  ASSERT_TRUE(c.rig.hub->Start(ctx));
  for (int i = 0; i < 400 && c.hub().Peers().empty(); ++i) std::this_thread::sleep_for(25ms);
  auto reused = c.hub().PairWithSecret(ctx, aid, "alpha", std::move(again));
  EXPECT_FALSE(reused);
  EXPECT_TRUE(c.saved().List().empty());
  EXPECT_EQ(a.saved().List().size(), 1u);

  // By the typed code, in lower case with its dashes.
  auto second = a.hub().PairingStart();
  ASSERT_TRUE(second);
  std::string typed = second->Code;
  for (auto& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto byCode = c.hub().PairWithSecret(ctx, aid, "", codeValue(typed));
  ASSERT_TRUE(byCode) << byCode.error().text();
  const std::string cid = c.hub().SelfID();
  EXPECT_EQ(secretOf(a.saved(), cid), secretOf(c.saved(), aid));
  EXPECT_EQ(secretOf(a.saved(), cid).size(), pairingCodeLength);
  // The code is used up too; the invite's QR secret with it.
  ASSERT_TRUE(c.saved().Remove(aid));
  EXPECT_FALSE(c.hub().PairWithSecret(ctx, aid, "", codeValue(second->Code)));
  EXPECT_TRUE(c.saved().List().empty());
}

TEST(Pairing, InitiatorRefusesBeforeDiallingAndTheInviteSurvives) {
  auto clock = std::make_shared<FakeScheduler>();
  PairRig a(1, "alpha", clock), b(2, "bravo", clock);
  startPair(a.rig, b.rig);
  const auto ctx = util::Context::background();
  const std::string aid = a.hub().SelfID();

  auto invite = a.hub().PairingStart();
  ASSERT_TRUE(invite);
  auto value = [&] { return codeValue(invite->Code); };

  // B already holds A: refused without a session, so A neither stores B nor uses the invite.
  SavedDevice d;
  d.PeerID = aid;
  d.Secret = Bytes(20, 9);
  ASSERT_TRUE(b.saved().Add(std::move(d)));
  auto held = b.hub().PairWithSecret(ctx, aid, "alpha", value());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "this device is already saved: remove it first to pair again");
  EXPECT_EQ(a.hub().PairingList().size(), 1u);
  EXPECT_TRUE(a.saved().List().empty());
  ASSERT_TRUE(b.saved().Remove(aid));

  struct Case {
    std::string id;
    std::size_t secretLen;
    std::string want;
  };
  const Case cases[] = {
      {aid, 12, "p2p: the pairing secret is too short"},
      {"xyz", 17, "p2p: the saved device id is damaged"},
      {std::string(32, 'c'), 17,
       "the device is not visible nearby: open the transfer screen on it and check the network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = b.hub().PairWithSecret(ctx, c.id, "x", SecretBytes(Bytes(c.secretLen, 'A')));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }

  // A broken registry on B: refused before the dial as well.
  writeAll(b.rig.vault / "saved_devices.dat", "damaged");
  auto broken = SavedRegistry::Open(b.rig.vault.str(), masterKeyOf(2), id16(2), clock);
  ASSERT_TRUE(broken.err);
  b.hub().SetSaved(broken.reg);
  auto r = b.hub().PairWithSecret(ctx, aid, "alpha", value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "p2p: the saved devices cannot be read: reset them before pairing");
  auto closed = SavedRegistry::Open(b.rig.vault.str(), masterKeyOf(2), id16(2), clock);
  closed.reg->WipeAll();
  b.hub().SetSaved(closed.reg);
  r = b.hub().PairWithSecret(ctx, aid, "alpha", value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "p2p: saved devices are unavailable");
  b.hub().SetSaved(nullptr);
  r = b.hub().PairWithSecret(ctx, aid, "alpha", value());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "p2p: saved devices are unavailable");
  EXPECT_EQ(a.hub().PairingList().size(), 1u);
  EXPECT_TRUE(a.saved().List().empty());
  EXPECT_TRUE(b.hub().PairingList().empty());
}

TEST(Pairing, ResponderRefusals) {
  auto clock = std::make_shared<FakeScheduler>();
  PairRig a(1, "alpha", clock), b(2, "bravo", clock);
  startPair(a.rig, b.rig);
  const auto ctx = util::Context::background();
  const std::string aid = a.hub().SelfID(), bid = b.hub().SelfID();

  // A already holds B: A refuses, uses up the invite, and neither side changes.
  SavedDevice d;
  d.PeerID = bid;
  d.Secret = Bytes(20, 9);
  ASSERT_TRUE(a.saved().Add(std::move(d)));
  auto invite = a.hub().PairingStart();
  ASSERT_TRUE(invite);
  auto r = b.hub().PairWithSecret(ctx, aid, "alpha", codeValue(invite->Code));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "transfer: cancelled by the recipient: this device is already saved: remove it on "
            "this device to pair again");
  EXPECT_TRUE(b.saved().List().empty());
  EXPECT_EQ(secretOf(a.saved(), bid), Bytes(20, 9));
  EXPECT_TRUE(a.hub().PairingList().empty());

  // An invite found expired when the session arrives: live at its expiry second, gone after.
  ASSERT_TRUE(a.saved().Remove(bid));
  auto late = a.hub().PairingStart();
  ASSERT_TRUE(late);
  clock->advance(pairingTTL + 1s);
  r = b.hub().PairWithSecret(ctx, aid, "alpha", codeValue(late->Code));
  EXPECT_FALSE(r);
  EXPECT_TRUE(a.saved().List().empty());
  EXPECT_TRUE(b.saved().List().empty());
}

TEST(Pairing, AnotherClassSendingAPairingRequestIsRefused) {
  auto clock = std::make_shared<FakeScheduler>();
  PairRig a(1, "alpha", clock), sameVault(1, "twin", clock);
  startPair(a.rig, sameVault.rig);
  ASSERT_TRUE(a.hub().PairingStart());
  transport::Peer target;
  for (const auto& p : sameVault.hub().Peers())
    if (p.ID == a.hub().SelfID()) target = p;
  auto node = HubAccess::node(sameVault.hub());
  ASSERT_TRUE(node);
  auto s = sameVault.hub().dialStream(transport::Context{}, *node, target, nullptr);
  ASSERT_TRUE(s) << s.error().text();
  transport::Peer self;
  self.ID = sameVault.hub().SelfID();
  self.Name = "twin";
  auto r = transfer::PairStream(util::Context::background().withTimeout(20s), **s, self);
  (*s)->Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "transfer: cancelled by the recipient: the pairing code is not valid for this device");
  EXPECT_TRUE(a.saved().List().empty());
  EXPECT_EQ(a.hub().PairingList().size(), 1u);  // no invite was touched
}

TEST(PairingInvites, LifeLimitAndTags) {
  auto clock = std::make_shared<FakeScheduler>();
  PairRig a(1, "alpha", clock);
  auto notRunning = a.hub().PairingStart();
  ASSERT_FALSE(notRunning);
  EXPECT_EQ(notRunning.error().text(), "pairing: the transfer is not running");
  a.hub().PairingStop();  // nothing to drop, nothing to report
  ASSERT_TRUE(a.hub().Start(util::Context::background()));

  auto first = a.hub().PairingStart();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, 1u);
  EXPECT_EQ(first->ExpiresAt, clock->now().add(pairingTTL));
  clock->advance(1s);
  std::vector<PairingState> more;
  for (int i = 0; i < 3; ++i) {
    auto s = a.hub().PairingStart();
    ASSERT_TRUE(s);
    more.push_back(*s);
  }
  auto fifth = a.hub().PairingStart();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().text(), "pairing: at most 4 invites at once");

  // Each invite offers its QR secret under id*2 and its code under id*2+1.
  auto set = a.hub().pinSet();
  ASSERT_EQ(set.Pairing.size(), 8u);
  for (const auto& t : set.Pairing) {
    const bool code = t.Tag & 1;
    EXPECT_EQ(t.Secret.size(), code ? pairingCodeLength : pairingSecretLen);
  }

  // The first invite is live at its expiry second and purged one second later.
  clock->advance(pairingTTL - 1s);
  EXPECT_EQ(a.hub().PairingList().size(), 4u);
  clock->advance(1s);
  EXPECT_EQ(a.hub().PairingList().size(), 3u);
  auto replacement = a.hub().PairingStart();
  ASSERT_TRUE(replacement);
  EXPECT_EQ(replacement->ID, 5u);

  // Taking consumes: by code once, then neither form is found again.
  const std::uint64_t id = more[0].ID;
  auto taken = a.hub().takePairing(id * 2 + 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(formatPairingCode(taken->view()), more[0].Code);
  EXPECT_FALSE(a.hub().takePairing(id * 2 + 1));
  EXPECT_FALSE(a.hub().takePairing(id * 2));
  // The others are at their expiry second now: still taken.
  EXPECT_TRUE(a.hub().takePairing(more[1].ID * 2));
  clock->advance(1s);
  EXPECT_FALSE(a.hub().takePairing(more[2].ID * 2));

  a.hub().PairingStop();
  EXPECT_TRUE(a.hub().PairingList().empty());
}

TEST(Pairing, ResponderNameIsCutWithoutABrokenCharacter) {
  const std::string id(32, 'a');
  EXPECT_EQ(pairedName("", id), id);
  EXPECT_EQ(pairedName("Desk", id), "Desk");
  // 511 ASCII bytes and then "é" characters: the cut at 512 falls inside the first of them.
  std::string name(511, 'x');
  while (name.size() < 600) name += "\xC3\xA9";
  const std::string cut = pairedName(name, id);
  EXPECT_EQ(cut, std::string(511, 'x'));
  std::string even(510, 'x');
  while (even.size() < 600) even += "\xC3\xA9";
  EXPECT_EQ(pairedName(even, id).size(), 512u);
}

TEST(SavedFacade, WithoutARegistry) {
  auto clock = std::make_shared<FakeScheduler>();
  HubRig a(1, "alpha", clock);
  auto list = a.hub->SavedDevicesChecked();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(a.hub->SavedBroken());
  for (auto r :
       {a.hub->SavedRemove(std::string(32, 'a')), a.hub->SavedSetGrant(std::string(32, 'a'), true),
        a.hub->SavedExtendGrant(std::string(32, 'a'))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "p2p: saved devices are unavailable");
  }
}

TEST(GrantPrompts, OncePerGrantEndInItsLastTwoHours) {
  auto clock = std::make_shared<FakeScheduler>();
  PairRig a(1, "alpha", clock);
  const std::string dev(32, 'd'), other(32, 'e'), none(32, 'f');
  for (const auto& id : {dev, other}) {
    SavedDevice d;
    d.PeerID = id;
    d.Name = id == dev ? "desk" : "other";
    d.Secret = Bytes(20, 1);
    d.Verified = true;
    ASSERT_TRUE(a.saved().AddPaired(std::move(d)));
  }
  SavedDevice n;
  n.PeerID = none;
  n.Secret = Bytes(20, 2);
  ASSERT_TRUE(a.saved().Add(std::move(n)));  // no grant at all
  const Time end = clock->now().add(grantTTL);

  clock->advance(grantTTL - grantPromptBefore - 1s);  // 2 h + 1 s left
  a.hub().checkGrantPrompts();
  EXPECT_EQ(a.promptCount(), 0u);
  ASSERT_TRUE(a.hub().SavedSetGrant(other, false));
  clock->advance(1s);  // exactly 2 h left
  a.hub().checkGrantPrompts();
  a.hub().checkGrantPrompts();
  ASSERT_EQ(a.promptCount(), 1u);
  EXPECT_EQ(a.pe->prompts[0], std::make_tuple(dev, std::string("desk"), end));

  // Extended: a new end, prompted again only in its own last two hours.
  ASSERT_TRUE(a.hub().SavedExtendGrant(dev));
  a.hub().checkGrantPrompts();
  EXPECT_EQ(a.promptCount(), 1u);
  clock->advance(grantTTL - grantPromptBefore);
  a.hub().checkGrantPrompts();
  ASSERT_EQ(a.promptCount(), 2u);
  EXPECT_EQ(std::get<2>(a.pe->prompts[1]), clock->now().add(grantPromptBefore));

  // Run out: never again.
  clock->advance(grantPromptBefore + 1s);
  a.hub().checkGrantPrompts();
  EXPECT_EQ(a.promptCount(), 2u);
}

TEST(GrantPrompts, TheStartedHubPromptsOnItsOwnAndNeverOnABrokenRegistry) {
  auto clock = std::make_shared<FakeScheduler>();
  PairRig a(1, "alpha", clock);
  SavedDevice d;
  d.PeerID = std::string(32, 'd');
  d.Secret = Bytes(20, 1);
  d.Verified = true;
  ASSERT_TRUE(a.saved().AddPaired(std::move(d)));
  clock->advance(grantTTL - std::chrono::minutes(30));
  ASSERT_TRUE(a.hub().Start(util::Context::background()));
  {
    std::unique_lock l(a.pe->m);
    ASSERT_TRUE(a.pe->cv.wait_for(l, 10s, [&] { return a.pe->prompts.size() == 1; }));
  }
  // The minute's pass finds it already prompted.
  clock->advance(std::chrono::minutes(1));
  EXPECT_EQ(a.promptCount(), 1u);

  PairRig b(2, "bravo", clock);
  writeAll(b.rig.vault / "saved_devices.dat", "damaged");
  auto broken = SavedRegistry::Open(b.rig.vault.str(), masterKeyOf(2), id16(2), clock);
  ASSERT_TRUE(broken.err);
  b.hub().SetSaved(broken.reg);
  EXPECT_TRUE(b.hub().SavedBroken());
  b.hub().checkGrantPrompts();
  EXPECT_EQ(b.promptCount(), 0u);
}

}  // namespace
}  // namespace velmora::peers
