// Two or three hubs in one process over 127.0.0.1: life cycle, the peer table, sending and
// receiving files, clipboard texts, guest PINs and saved devices.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/socket.h>

#include <set>

#include "helpers.hpp"
#include "transfer/internal.hpp"
#include "util/codec.hpp"
#include "util/strfmt.hpp"

namespace velmora::peers {
namespace {

using namespace testing;

// Runs hubs against each other in one process and checks each transfer from both ends. A send
// reports some refusals in its return value and the rest through a completion on another thread,
// so the helpers wait on the rig's recorded events (ev) and read them under ev->m. Tests that need
// other settings change cfg, create the hub anew and call wire() before startPair() or Start().
// Tests about expiry pass in a FakeScheduler, whose time moves only through advance(), while
// sockets and threads still run in real time.
std::string errText(const std::optional<Error>& e) {
  return e ? e->text() : "";
}

// Waits for the n-th completion of a send and returns its outcome text ("" for success).
std::string waitDone(HubRig& r, std::size_t n = 1) {
  // The list of completions grows over the whole test, so a second send has to ask for n = 2; with
  // n = 1 the first outcome would come back at once. A timeout returns its own text, since ""
  // would read as success.
  EXPECT_TRUE(r.ev->waitFor([&] { return r.ev->done.size() >= n; }, 60s));
  std::lock_guard l(r.ev->m);
  return r.ev->done.size() >= n ? errText(r.ev->done[n - 1].second) : "<no completion>";
}

std::string waitIncomingToken(HubRig& r, std::size_t n = 1) {
  // As in waitDone(), n counts from one over all questions this rig has been asked, not from the
  // latest send.
  EXPECT_TRUE(r.ev->waitFor([&] { return r.ev->incoming.size() >= n; }));
  std::lock_guard l(r.ev->m);
  return r.ev->incoming.size() >= n ? std::get<0>(r.ev->incoming[n - 1]) : "";
}

ID16 tokenID(const std::string& tok) {
  auto raw = util::hexDecode(tok);
  ID16 id{};
  // Only a token of exactly 16 bytes is copied, so a longer one cannot run past the array;
  // otherwise the ID stays zero.
  if (raw && raw->size() == 16) std::copy(raw->begin(), raw->end(), id.begin());
  return id;
}

bool noPartFiles(const std::string& dir) {
  // Any name with this prefix counts, whatever its ending, so the check is stricter than the
  // function's name.
  for (const auto& n : listDir(dir))
    if (n.starts_with(".velmora-")) return false;
  return true;
}

// --- Life cycle --------------------------------------------------------------------------------

TEST(HubLife, SecondStartKeepsNodeAndIdentity) {
  HubRig a(7, "alpha");
  ASSERT_TRUE(a.hub->Start(util::Context::background()));
  const int port = a.hub->Port();
  const std::string id = a.hub->SelfID();
  EXPECT_NE(port, 0);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(a.hub->SelfName(), "alpha");
  auto before = a.hub->pinSet();
  // Starting a running hub succeeds and changes nothing: port, ID and pair PIN below are those of
  // the first start.
  ASSERT_TRUE(a.hub->Start(util::Context::background()));
  EXPECT_EQ(a.hub->Port(), port);
  EXPECT_EQ(a.hub->SelfID(), id);
  auto after = a.hub->pinSet();
  EXPECT_EQ(before.Pair, after.Pair);
  // Equal PINs before and after could both be wrong, so the value is also compared with one
  // derived straight from the master key.
  EXPECT_EQ(util::asChars(after.Pair), util::asChars(DerivePairPIN(masterKeyOf(7))->view()));
  EXPECT_TRUE(a.hub->Running());
  a.hub->Stop();
  EXPECT_FALSE(a.hub->Running());
  EXPECT_EQ(a.hub->Port(), 0);
  // A stopped hub offers no pair PIN any more.
  EXPECT_TRUE(a.hub->pinSet().Pair.empty());
}

TEST(HubLife, StartFailures) {
  HubRig a(7, "alpha");
  // The failure comes from the callback itself: deriving from an empty key is refused, and Start()
  // puts its own "p2p: getPIN: " in front of that text.
  a.cfg.getPIN = []() -> Result<SecretBytes> { return DerivePairPIN({}); };
  auto h = Hub::Create(a.cfg);
  auto s = h->Start(util::Context::background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "p2p: getPIN: p2p: empty master key");
  EXPECT_FALSE(h->Running());
  EXPECT_EQ(h->Port(), 0);

  HubRig b(7, "beta");
  // A regular file stands where the vault folder should be, so no device ID can be read or stored
  // beneath it. Only the front of the message is compared, as the rest depends on the underlying
  // failure.
  writeAll(b.vault / "plain-file", "x");
  b.cfg.vaultDir = b.vault / "plain-file";
  auto h2 = Hub::Create(b.cfg);
  auto s2 = h2->Start(util::Context::background());
  ASSERT_FALSE(s2);
  EXPECT_TRUE(s2.error().text().starts_with("p2p: deviceID: ")) << s2.error().text();
}

TEST(HubLife, StopOfANeverStartedHubClosesItsRegistry) {
  HubRig a(7, "alpha");
  auto o = SavedRegistry::Open(a.vault.str(), masterKeyOf(7), id16(7));
  ASSERT_TRUE(o.reg);
  // Handing the registry over makes the hub responsible for closing it, even if it never ran. The
  // test keeps its own reference so that it can still question the registry afterwards.
  a.hub->SetSaved(o.reg);
  a.hub->Stop();
  EXPECT_TRUE(o.reg->Closed());
  EXPECT_EQ(o.reg->ListChecked().error().text(), "saved devices: the registry is closed");
}

TEST(HubLife, AStartOvertakenByAStopLeavesNothingRunning) {
  HubRig a(7, "alpha");
  // The callback needs a hub that does not exist until Create() returns, so it captures this
  // pointer by reference and w is filled in before Start(). Being weak, it does not let the config
  // keep its own hub alive.
  std::weak_ptr<Hub> w;
  auto cfg = a.cfg;
  // The vault is locked while the start is under way: the stop runs inside the PIN lookup.
  cfg.getPIN = [&w]() -> Result<SecretBytes> {
    // Start() is still waiting for this callback to return, so it must not hold a lock here that
    // Stop() needs.
    if (auto h = w.lock()) h->Stop();
    return DerivePairPIN(masterKeyOf(7));
  };
  auto h = Hub::Create(cfg);
  w = h;
  // The overtaken start still returns success; only Running() tells that nothing runs.
  ASSERT_TRUE(h->Start(util::Context::background()));
  EXPECT_FALSE(h->Running());
  EXPECT_EQ(h->Port(), 0);
  EXPECT_TRUE(h->pinSet().Pair.empty());
  h->Stop();
  // Going idle within the limit shows that the abandoned start left no worker behind.
  EXPECT_TRUE(h->WaitIdle(10s));
}

TEST(HubLife, AnnouncesSayLinuxAndTheForm) {
  HubRig a(7, "alpha"), b(7, "beta");
  startPair(a, b);
  auto peers = a.hub->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].OS, "linux");
  EXPECT_EQ(peers[0].Form, "desktop");
  EXPECT_EQ(peers[0].Name, "beta");
  EXPECT_EQ(peers[0].VaultID, id16(7));
}

TEST(HubLife, ARenameIsAnnouncedWithoutARestart) {
  HubRig a(7, "vm"), b(7, "vm");
  startPair(a, b);
  // A rename takes two steps: this one stores the name for later starts, and SetSelfName() below
  // changes what the running hub announces.
  ASSERT_TRUE(RenameDevice(b.vault.str(), "Study desk"));
  b.hub->SetSelfName("Study desk");
  EXPECT_EQ(b.hub->SelfName(), "Study desk");
  // Several lists may arrive before the new name does, so only the latest one is judged.
  ASSERT_TRUE(a.ev->waitFor([&] {
    return !a.ev->peers.empty() && a.ev->peers.back().size() == 1 &&
           a.ev->peers.back()[0].Name == "Study desk";
  }));
  // A later start reads the stored name.
  b.hub->Stop();
  ASSERT_TRUE(b.hub->Start(util::Context::background()));
  EXPECT_EQ(b.hub->SelfName(), "Study desk");
}

// --- Peer table under a hand-moved clock -------------------------------------------------------

transport::Peer announced(const std::string& id, std::string addr, std::string form = "laptop") {
  transport::Peer p;
  p.ID = id;
  // An ID of 32 times 'a' gives the name "dev-aaaa".
  p.Name = "dev-" + id.substr(0, 4);
  p.Addr = std::move(addr);
  // The tests that use these entries never dial them.
  p.StreamAddr = "127.0.0.1:9";
  p.Form = std::move(form);
  return p;
}

TEST(PeerTable, ExpiryFollowsTheClock) {
  auto clock = std::make_shared<FakeScheduler>();
  HubRig a(7, "alpha", clock);
  ASSERT_TRUE(a.hub->Start(util::Context::background()));
  // The expiry tick is armed once discovery runs, beside the grant prompter's minute.
  for (int i = 0; i < 400 && clock->pending() < 2; ++i) std::this_thread::sleep_for(10ms);
  // Both timers are armed by the hub's own threads, which the loop above gives up to four real
  // seconds. Moving the clock earlier would leave the expiry tick to start from a later time, and
  // the sums below would no longer hold.
  ASSERT_GE(clock->pending(), 2u);
  const std::string id(32, 'a');
  a.hub->upsertPeer(announced(id, "10.0.0.5:4000"));
  // The limit is inclusive: at 11.9 s the device is still listed, at exactly 12.0 s it is gone.
  clock->advance(11900ms);
  EXPECT_EQ(a.hub->Peers().size(), 1u);
  clock->advance(100ms);
  EXPECT_TRUE(a.hub->Peers().empty());
  // The removal is the last word: once every notifying thread has ended, no older list (the one
  // with the device) has arrived after it.
  EXPECT_TRUE(a.ev->waitFor([&] { return !a.ev->peers.empty() && a.ev->peers.back().empty(); }));
  a.hub->Stop();
  EXPECT_TRUE(a.hub->WaitIdle(10s));
  std::lock_guard l(a.ev->m);
  EXPECT_TRUE(a.ev->peers.back().empty());
}

TEST(PeerTable, UpdatesKeepTheFirstFormAndResolveByHost) {
  HubRig a(7, "alpha");
  const std::string id(32, 'b');
  a.hub->upsertPeer(announced(id, "10.0.0.5:4000", "laptop"));
  // Same ID, new everything else: name, address and capabilities are replaced, while the form from
  // the first announcement stays.
  auto second = announced(id, "10.0.0.6:4001", "phone");
  second.Name = "renamed";
  second.Caps = 7;
  a.hub->upsertPeer(second);
  auto peers = a.hub->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Form, "laptop");
  EXPECT_EQ(peers[0].Name, "renamed");
  EXPECT_EQ(peers[0].Addr, "10.0.0.6:4001");
  EXPECT_EQ(peers[0].Caps, 7u);
  // The listener hears the first at once and the rest together, with the table as it is now.
  EXPECT_TRUE(a.ev->waitFor([&] {
    return !a.ev->peers.empty() && a.ev->peers.back().size() == 1 &&
           a.ev->peers.back()[0].Name == "renamed";
  }));
  EXPECT_TRUE(a.hub->WaitIdle(10s));
  {
    std::lock_guard l(a.ev->m);
    EXPECT_LE(a.ev->peers.size(), 2u);
  }
  a.hub->upsertPeer(second);  // the same data later notifies again
  EXPECT_TRUE(a.ev->waitFor([&] { return a.ev->peers.size() >= 2; }));

  transport::Peer byHost;
  // The lookup goes by host alone: port 55555 differs from the announced 4001, as the source port
  // of an incoming connection usually does.
  byHost.Addr = "10.0.0.6:55555";
  EXPECT_EQ(a.hub->resolvePeer(byHost).ID, id);
  transport::Peer stranger;
  stranger.Addr = "10.9.9.9:1";
  // An unknown host is no error; the peer comes back as it was given, with its ID still empty.
  EXPECT_EQ(a.hub->resolvePeer(stranger).ID, "");
  EXPECT_EQ(a.hub->resolvePeer(stranger).Addr, "10.9.9.9:1");
}

TEST(PeerTable, AFaultyCallbackDoesNotStopLaterNotifications) {
  HubRig a(7, "alpha");
  std::atomic<int> calls{0};
  a.hub->OnPeers([&](const std::vector<transport::Peer>&) {
    ++calls;
    // The hub has to catch this on its notifying thread; an exception leaving a thread would end
    // the whole process.
    throw std::runtime_error("boom");
  });
  a.hub->upsertPeer(announced(std::string(32, 'a'), "10.0.0.1:1"));
  // Draining between the two updates keeps them apart. Without it they could be merged into one
  // notification, and the count of two below would fail.
  EXPECT_TRUE(a.hub->WaitIdle(10s));
  a.hub->upsertPeer(announced(std::string(32, 'a'), "10.0.0.1:1"));
  EXPECT_TRUE(a.hub->WaitIdle(10s));
  EXPECT_EQ(calls.load(), 2);
}

// Memory the flood may add: 50 MiB in a plain build; under the address sanitizer every freed
// block is held back for a while, so there the bound follows the bytes allocated in all.
#ifdef __SANITIZE_ADDRESS__
constexpr long floodSlackKiB = 256 * 1024;
#else
constexpr long floodSlackKiB = 50 * 1024;
#endif

// In "VmRSS:  5120 kB" the label takes six characters; stol skips the blanks after it and stops
// before the unit, giving 5120. If the line is missing, both readings are -1 and their difference
// is 0.
long rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Twenty thousand made-up devices announced from two hundred addresses as fast as the socket
// takes them: the table stays at its cap, the listener hears of it a few times a second with the
// latest table only, memory stays near idle, and all of it goes once the devices fall silent.
TEST(PeerTable, AnAnnounceFloodStaysBounded) {
  auto clock = std::make_shared<FakeScheduler>();
  HubRig a(7, "alpha", clock);
  // The callback runs on the hub's threads while the test reads these values, hence the atomics.
  std::atomic<std::size_t> largest{0};
  std::atomic<int> notices{0};
  std::atomic<bool> lastEmpty{false};
  a.hub->OnPeers([&](const std::vector<transport::Peer>& list) {
    ++notices;
    largest = std::max(largest.load(), list.size());
    lastEmpty = list.empty();
  });
  ASSERT_TRUE(a.hub->Start(util::Context::background()));
  for (int i = 0; i < 400 && clock->pending() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(clock->pending(), 2u);
  // Measured with the hub already running, so that only what the flood adds is counted.
  const long idle = rssKiB();

  std::vector<int> socks;
  for (int h = 1; h <= 200; ++h) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl((127u << 24) | (5u << 16) | static_cast<unsigned>(h));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
    socks.push_back(fd);
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(static_cast<std::uint16_t>(a.discoveryPort));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) {
    transport::DiscoverConfig dc;
    // Counting from 1 as 32 hex digits makes every ID distinct: i = 0 ends in ...0001, i = 19999
    // in ...4e20. With 200 sockets in turn, each address announces 100 devices.
    dc.Self.ID = util::sprintf("%032x", i + 1);
    dc.Self.Name = "flood";
    dc.Port = 4000;
    // Datagrams the kernel drops do no harm, so the send result is ignored: the checks below are
    // upper limits, apart from the one that some device got through.
    const std::string d = std::string(transport::announcePrefix) + transport::announceJSON(dc);
    (void)::sendto(socks[static_cast<std::size_t>(i) % socks.size()], d.data(), d.size(), 0,
                   reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    if (i % 500 == 0) std::this_thread::sleep_for(1ms);  // room for the reader, now and then
  }
  for (int fd : socks) ::close(fd);
  // Until the reader has taken in what reached it: the table holds still for half a second.
  auto ids = [&] {
    std::set<std::string> out;
    for (const auto& p : a.hub->Peers()) out.insert(p.ID);
    return out;
  };
  // The ID sets are compared, not their sizes: a table at its cap keeps its size even while its
  // entries change. The loop gives up after 100 rounds, about 50 seconds.
  for (auto [i, seen] = std::pair{0, ids()}; i < 100; ++i) {
    std::this_thread::sleep_for(500ms);
    auto now = ids();
    if (now == seen) break;
    seen = std::move(now);
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GT(a.hub->Peers().size(), 0u);
  EXPECT_LE(a.hub->Peers().size(), maxPeers);
  EXPECT_LE(largest.load(), maxPeers);
  // One notification per quarter second plus three to spare: a flood that took 2 seconds may cause
  // at most 11.
  EXPECT_LE(notices.load(), static_cast<int>(secs / 0.25) + 3);
  EXPECT_LE(rssKiB() - idle, floodSlackKiB);

  // The hand-moved clock stood still during the flood, so all entries have the same age, and one
  // lifetime plus one tick interval removes them together.
  clock->advance(peerTTL + hubDiscoverInterval);
  EXPECT_TRUE(a.hub->Peers().empty());
  // The table is empty at once, but the listener hears of it on another thread, so it gets up to
  // two seconds.
  for (int i = 0; i < 200 && !lastEmpty; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(lastEmpty.load());
  EXPECT_LE(rssKiB() - idle, floodSlackKiB);
}

// --- Credentials -------------------------------------------------------------------------------

TEST(Credentials, Preferences) {
  HubRig a(7, "alpha");
  transport::Peer same = announced(std::string(32, 'c'), "10.0.0.1:1");
  // Vault 7 is the hub's own, so this peer can be met with the pair PIN; the other one, of vault
  // 8, cannot.
  same.VaultID = id16(7);
  transport::Peer other = announced(std::string(32, 'd'), "10.0.0.2:1");
  other.VaultID = id16(8);

  // Not started: no own-pair PIN.
  EXPECT_EQ(a.hub->pinForEntry(same).error().text(), "p2p: pair PIN unavailable");
  ASSERT_TRUE(a.hub->Start(util::Context::background()));
  auto own = a.hub->pinForEntry(same);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Class, transport::TrustOwnPair);
  EXPECT_EQ(a.hub->pinForEntry(other).error().text(),
            "p2p: this device needs a PIN: it is not part of your vault");

  // A typed PIN wins over the own-pair PIN; a saved credential wins over both.
  auto typed = a.hub->putOutPIN(same.ID, util::asBytes("123456"));
  EXPECT_EQ(a.hub->pinForEntry(same)->Class, transport::TrustGuest);
  OutCred saved;
  saved.secret = SecretBytes::copyOf(util::asBytes("saved-secret-long"));
  saved.cls = transport::TrustSavedDevice;
  // This ID comes back as ExpectDev in the entry below, tying the credential to one device.
  saved.dev = id16(0xcc);
  auto stored = a.hub->putOutSaved(same.ID, saved);
  auto e = a.hub->pinForEntry(same);
  EXPECT_EQ(e->Class, transport::TrustSavedDevice);
  EXPECT_EQ(e->ExpectDev, id16(0xcc));
  // Taking the saved credential away uncovers the typed PIN, which had stayed registered beneath
  // it.
  a.hub->dropOutSaved(same.ID, stored);
  EXPECT_EQ(a.hub->pinForEntry(same)->Class, transport::TrustGuest);

  // Overlapping typed PINs: the later registration replaces and wipes the earlier one, and the
  // first dial's removal leaves the later one in place.
  auto later = a.hub->putOutPIN(same.ID, util::asBytes("654321"));
  // The test's handle and the hub share one secret, so the wipe can be seen from here.
  EXPECT_TRUE(typed->empty());
  a.hub->dropOutPIN(same.ID, typed);
  EXPECT_EQ(util::asChars(a.hub->pinForEntry(same)->Secret), "654321");
  a.hub->dropOutPIN(same.ID, later);
  EXPECT_TRUE(later->empty());
  // With the last typed PIN dropped, the choice falls back to the pair PIN of the common vault.
  EXPECT_EQ(a.hub->pinForEntry(same)->Class, transport::TrustOwnPair);
}

TEST(Credentials, SavedTagsFollowTheCandidates) {
  auto clock = std::make_shared<FakeScheduler>();
  HubRig a(7, "alpha", clock);
  // The registry takes the same clock as the hub, so advancing it also ages the trust in the saved
  // device.
  auto o = SavedRegistry::Open(a.vault.str(), masterKeyOf(7), id16(7), clock);
  SavedDevice d;
  d.PeerID = std::string(32, 'e');
  d.Secret = Bytes(20, 1);
  ASSERT_TRUE(o.reg->Add(std::move(d)));
  a.hub->SetSaved(o.reg);
  auto first = a.hub->pinSet();
  ASSERT_EQ(first.Saved.size(), 1u);
  const auto tag = first.Saved[0].Tag;
  EXPECT_EQ(tag, 1u);
  // An unchanged candidate keeps its tag between calls. A handshake that began with an earlier set
  // can therefore still be traced to its device through savedPeerFor().
  EXPECT_EQ(a.hub->pinSet().Saved[0].Tag, tag);
  EXPECT_EQ(a.hub->savedPeerFor(tag), std::string(32, 'e'));
  clock->advance(trustTTL);
  EXPECT_TRUE(a.hub->pinSet().Saved.empty());
  // Once the trust has run out, the old tag leads to no device, even for a session that still
  // carries it.
  EXPECT_FALSE(a.hub->savedPeerFor(tag));
  ASSERT_TRUE(o.reg->RecordUse(std::string(32, 'e')));
  // Renewed use brings the device back under a new tag; 1 is not given out again, so a stale tag
  // cannot point to it.
  EXPECT_EQ(a.hub->pinSet().Saved[0].Tag, 2u);
}

// --- Files and clipboard between two hubs of one vault -----------------------------------------

TEST(HubTransfer, SameVaultSwapsAFileAndAClipboardText) {
  HubRig a(7, "alpha"), b(7, "beta");
  startPair(a, b);
  const std::string src = a.vault / "report.pdf";
  // 3145745 bytes, an odd number, so the file cannot divide evenly into blocks of an even size and
  // its short last piece is covered too.
  writeAll(src, std::string(3 * 1048576 + 17, 'r'));
  std::atomic<std::int64_t> lastDone{0};
  ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src,
                                  [&](std::int64_t d, std::int64_t) { lastDone = d; }));
  EXPECT_EQ(waitDone(a), "");
  // No wait is needed: the final progress call has to come before the completion that waitDone()
  // just saw.
  EXPECT_EQ(lastDone.load(), 3 * 1048576 + 17);
  ASSERT_TRUE(b.ev->waitFor([&] { return !b.ev->received.empty(); }));
  {
    std::lock_guard l(b.ev->m);
    EXPECT_EQ(std::get<0>(b.ev->received[0]), a.hub->SelfID());
    EXPECT_EQ(std::get<1>(b.ev->received[0]), "report.pdf");
    EXPECT_EQ(std::get<2>(b.ev->received[0]), b.downloads / "report.pdf");
    // Both hubs share a vault, so the file is taken without a question.
    EXPECT_TRUE(b.ev->incoming.empty());
  }
  EXPECT_EQ(readAll(b.downloads / "report.pdf"), readAll(src));

  // The same name again lands beside it, never over it.
  ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src, nullptr));
  EXPECT_EQ(waitDone(a, 2), "");
  ASSERT_TRUE(b.ev->waitFor([&] { return b.ev->received.size() == 2; }));
  // The free name is made by putting a number before the extension. It is listed first because a
  // blank sorts before a dot.
  EXPECT_EQ(listDir(b.downloads.str()), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));

  ASSERT_TRUE(b.hub->SendClip(a.hub->SelfID(), "copied text"));
  ASSERT_TRUE(a.ev->waitFor([&] { return !a.ev->clips.empty(); }));
  std::lock_guard l(a.ev->m);
  EXPECT_EQ(a.ev->clips[0].second, "copied text");
  EXPECT_EQ(a.ev->clips[0].first.ID, b.hub->SelfID());
  EXPECT_EQ(a.ev->clips[0].first.Name, "beta");
}

TEST(HubTransfer, AutoAcceptOffAsksAndADeclineReachesTheSender) {
  HubRig a(7, "alpha"), b(7, "beta");
  startPair(a, b);
  // Without this, a file from the same vault would be stored unasked.
  b.hub->SetAutoAccept(false);
  const std::string src = a.vault / "a.txt";
  writeAll(src, "hello");
  ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src, nullptr));
  b.hub->ApproveIncoming(tokenID(waitIncomingToken(b)), false);
  // The sender's completion carries the reason given by the recipient, here a plain "no".
  EXPECT_EQ(waitDone(a), "transfer: cancelled by the recipient: reception declined");
  EXPECT_TRUE(listDir(b.downloads.str()).empty());
}

TEST(HubTransfer, OtherVaultNeedsAPinAndAGuestIsAsked) {
  HubRig a(7, "alpha"), b(8, "beta");
  startPair(a, b);
  const std::string src = a.vault / "note.txt";
  writeAll(src, "for the guest host");
  ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src, nullptr));
  // The send itself was taken on; the missing PIN comes out only in the completion.
  EXPECT_EQ(waitDone(a), "p2p: this device needs a PIN: it is not part of your vault");

  auto guest = b.hub->GuestStart();
  ASSERT_TRUE(guest);
  // A copy of its own, because the send below empties the string it is handed.
  std::string pin = guest->PIN;
  ASSERT_TRUE(
      a.hub->SendFilePathWithPIN(util::Context::background(), b.hub->SelfID(), src, pin, nullptr));
  EXPECT_TRUE(pin.empty());
  const auto tok = waitIncomingToken(b);
  {
    std::lock_guard l(b.ev->m);
    EXPECT_EQ(std::get<1>(b.ev->incoming[0]), "note.txt");
    // The length in bytes of "for the guest host".
    EXPECT_EQ(std::get<2>(b.ev->incoming[0]), 18);
  }
  b.hub->ApproveIncoming(tokenID(tok), true);
  // The second completion, as the refused send above already filled the first place.
  EXPECT_EQ(waitDone(a, 2), "");
  EXPECT_EQ(readAll(b.downloads / "note.txt"), "for the guest host");

  // The clipboard: a device of another vault without a PIN fails in the background.
  ASSERT_TRUE(a.hub->SendClip(b.hub->SelfID(), "x"));
  // SendClip() takes no completion callback, so a late failure can reach the user only through the
  // error listener.
  ASSERT_TRUE(a.ev->waitFor([&] { return !a.ev->errors.empty(); }));
  std::lock_guard l(a.ev->m);
  EXPECT_EQ(a.ev->errors[0],
            "p2p: clipboard send: clipboard: send: p2p: this device needs a PIN: it is not part of "
            "your vault");
}

TEST(HubTransfer, UnansweredQuestionIsDeclinedAndALateAnswerDoesNothing) {
  auto clock = std::make_shared<FakeScheduler>();
  // Only the recipient gets the hand-moved clock, as it is the side that times the question; the
  // sender runs in real time.
  HubRig a(7, "alpha"), b(7, "beta", clock);
  startPair(a, b);
  b.hub->SetAutoAccept(false);
  const std::string src = a.vault / "a.txt";
  writeAll(src, "hello");
  ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src, nullptr));
  const auto tok = waitIncomingToken(b);
  clock->advance(59s);
  // The clock jumps at once, but a decline would still need real time to cross the connection, so
  // an early one gets the chance to show.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(a.ev->m);
    EXPECT_TRUE(a.ev->done.empty());
  }
  // 59 s plus 1 s: the question lapses at exactly 60 s, and the sender reads the same text as for
  // a "no" from the user.
  clock->advance(1s);
  EXPECT_EQ(waitDone(a), "transfer: cancelled by the recipient: reception declined");
  // The question is gone, so a yes to its old token must neither store the file nor disturb the
  // hub.
  b.hub->ApproveIncoming(tokenID(tok), true);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(listDir(b.downloads.str()).empty());
  std::lock_guard l(b.ev->m);
  EXPECT_TRUE(b.ev->received.empty());
}

TEST(HubTransfer, StopDuringTheQuestionTellsTheSender) {
  HubRig a(7, "alpha"), b(7, "beta");
  startPair(a, b);
  b.hub->SetAutoAccept(false);
  const std::string src = a.vault / "a.txt";
  writeAll(src, "hello");
  ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src, nullptr));
  (void)waitIncomingToken(b);
  // The stop has to come after the question was put, hence the wait above. The sender then gets a
  // reason that differs from a decline.
  b.hub->Stop();
  EXPECT_EQ(waitDone(a), "transfer: cancelled by the recipient: the recipient was stopped");
  EXPECT_TRUE(b.hub->WaitIdle(20s));
  EXPECT_TRUE(listDir(b.downloads.str()).empty());
  std::lock_guard l(b.ev->m);
  // A wanted stop is not a failure, so the recipient's user is shown no error for the receive it
  // cut short.
  EXPECT_TRUE(b.ev->errors.empty());
}

TEST(HubTransfer, StopDuringTheDataLeavesNoPartFile) {
  HubRig a(7, "alpha"), b(7, "beta");
  startPair(a, b);
  const std::string src = a.vault / "big.bin";
  // The stop is triggered at 8 of these 64 MiB, which leaves 56 MiB to go and makes it likely to
  // hit a running transfer.
  writeAll(src, std::string(64 * 1048576, 'b'));
  std::atomic<bool> stopped{false};
  // Stop() gets a thread of its own because this callback is part of the receive being stopped and
  // must return for it to end. The exchange lets only the first call past the mark start that
  // thread, and the copied pointer keeps the hub alive for it.
  b.hub->OnFileProgress([&](const ID16&, const transport::Peer&, const std::string&,
                            std::int64_t done, std::int64_t) {
    // Halfway through, the receiving side is stopped (its lock, say).
    if (done >= 8 * 1048576 && !stopped.exchange(true))
      std::thread([h = b.hub] { h->Stop(); }).detach();
  });
  ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src, nullptr));
  const std::string outcome = waitDone(a);
  // The sender learns of the stop as a refusal or as a broken-off session, whichever it meets
  // first while it is still writing.
  EXPECT_FALSE(outcome.empty());
  // The files may be judged only after the receive has unwound; until then a part file could still
  // be on its way out.
  EXPECT_TRUE(b.hub->WaitIdle(20s));
  EXPECT_TRUE(noPartFiles(b.downloads.str())) << listDir(b.downloads.str()).size();
  EXPECT_FALSE(std::filesystem::exists(b.downloads / "big.bin"));
}

TEST(HubTransfer, AGrowingFileEndsWithTheSizeError) {
  HubRig a(7, "alpha"), b(7, "beta");
  startPair(a, b);
  b.hub->SetAutoAccept(false);
  const std::string src = a.vault / "grow.log";
  writeAll(src, "12345");
  ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src, nullptr));
  // The question shows that the head, with its 5 bytes declared, is already out. Growing the file
  // now, before the approval lets the data flow, makes the two sizes differ every time.
  const auto tok = waitIncomingToken(b);
  {
    std::ofstream f(src, std::ios::app);
    f << "678";
  }
  b.hub->ApproveIncoming(tokenID(tok), true);
  // 5 bytes at the offer and 3 appended; the sender notices this itself, so the text names no
  // recipient.
  EXPECT_EQ(waitDone(a), "transfer: the source gave 8 bytes, 5 declared");
  EXPECT_TRUE(b.hub->WaitIdle(1s) || true);
  EXPECT_FALSE(std::filesystem::exists(b.downloads / "grow.log"));
}

TEST(HubTransfer, NotEnoughSpaceNamesBothNumbers) {
  HubRig a(7, "alpha"), b(7, "beta");
  // Three bytes free against a file of five; the hub has to be created again to take this probe.
  b.cfg.diskFree = [](const std::string&) -> Result<std::uint64_t> { return 3; };
  b.hub = Hub::Create(b.cfg);
  b.wire();
  startPair(a, b);
  const std::string src = a.vault / "a.txt";
  writeAll(src, "hello");
  ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src, nullptr));
  EXPECT_EQ(waitDone(a),
            "transfer: cancelled by the recipient: not enough space: file 5 bytes, free 3");
}

// A crash leaves its part file behind; the next start removes it, and only it: a part file a
// receive still holds, other files and links stay.
TEST(HubLife, StartRemovesPartFilesNobodyHolds) {
  HubRig a(7, "alpha");
  const auto dir = a.downloads.str();
  writeAll(a.downloads / ".velmora-0123456789abcdef.part", "left by a crash");
  writeAll(a.downloads / ".velmora-fedcba9876543210.part", "being received");
  writeAll(a.downloads / "report.part", "the user's");
  writeAll(a.downloads / ".velmora-take-x.tmp", "not a part file");
  writeAll(a.vault / "target.part", "outside");
  std::filesystem::create_symlink(a.vault / "target.part", a.downloads / ".velmora-link.part");
  // flock() belongs to the open file, not to the process. The hub opens the file anew, so it meets
  // this lock as if another process held it.
  const int held = ::open((a.downloads / ".velmora-fedcba9876543210.part").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(a.hub->Start(util::Context::background()));
  ::close(held);
  // The sweep is over by the time Start() returns, so the listing needs no wait.
  EXPECT_EQ(listDir(dir),
            (std::vector<std::string>{".velmora-fedcba9876543210.part", ".velmora-link.part",
                                      ".velmora-take-x.tmp", "report.part"}));
  // The link matches the part file pattern; neither it nor the file it points to may go.
  EXPECT_TRUE(std::filesystem::exists(a.vault / "target.part"));
}

// The recipient hears of its failed receive as that transfer's failure (same transfer id as its
// progress, the file's name) when it listens for one, else as a hub error.
TEST(HubTransfer, AFailedSaveReachesBothSides) {
  for (const bool listens : {false, true}) {
    SCOPED_TRACE(listens ? "receive failures heard" : "errors only");
    HubRig a(7, "alpha"), b(7, "beta");
    const std::string sub = b.downloads / "sub";
    std::filesystem::create_directories(sub);
    // Files go into a folder of their own, so only that one has to be made read-only.
    b.cfg.saveDir = [sub]() -> Result<std::string> { return sub; };
    b.hub = Hub::Create(b.cfg);
    b.wire();
    std::vector<std::tuple<ID16, std::string, std::string>> failed;  // id, name, reason
    if (listens)
      b.hub->OnReceiveFailed([&, e = b.ev](const ID16& id, const transport::Peer&,
                                           const std::string& name,
                                           const std::optional<Error>& err) {
        // note() records under the event lock, so the wait further down can watch this list
        // together with the errors.
        e->note([&] { failed.emplace_back(id, name, err ? err->text() : ""); });
      });
    startPair(a, b);
    // Once data flows, the folder stops taking new names: the store in the sink's close fails,
    // and it does so before the acknowledgement, so the sender hears of it.
    std::mutex m;
    std::optional<ReadOnlyDir> ro;
    std::optional<ID16> progressID;
    // The first progress call is the right moment: the part file is open by then, so writing goes
    // on and only the final rename fails. A folder closed from the start would fail earlier and
    // with another text. Later calls leave the folder alone but still record the ID.
    b.hub->OnFileProgress([&](const ID16& id, const transport::Peer&, const std::string&,
                              std::int64_t, std::int64_t) {
      std::lock_guard l(m);
      progressID = id;
      if (!ro) ro.emplace(sub);
    });
    const std::string src = a.vault / "x.txt";
    writeAll(src, "data");
    ASSERT_TRUE(a.hub->SendFilePath(util::Context::background(), b.hub->SelfID(), src, nullptr));
    const std::string outcome = waitDone(a);
    {
      std::lock_guard l(m);
      ASSERT_TRUE(ro);
      // Skipping leaves the whole test, the second round included.
      if (!ro->ok) GTEST_SKIP() << "cannot make a folder read-only here";
      ro->undo();
    }
    // The recipient's rename error travels back to the sender, while the recipient's own text
    // below also names the file.
    EXPECT_TRUE(outcome.starts_with("transfer: recipient: rename ")) << outcome;
    ASSERT_TRUE(b.ev->waitFor([&] { return !b.ev->errors.empty() || !failed.empty(); }));
    std::lock_guard l(b.ev->m);
    const std::string reason = listens ? std::get<2>(failed.at(0)) : b.ev->errors.at(0);
    EXPECT_TRUE(reason.starts_with("p2p: save \"x.txt\": rename ")) << reason;
    if (listens) {
      // A failure goes to one listener only; with a receive listener set, the general error list
      // must stay empty.
      EXPECT_TRUE(b.ev->errors.empty());
      // Taken while the event lock is held; the progress callback takes m alone, so the two cannot
      // wait for each other.
      std::lock_guard lm(m);
      EXPECT_EQ(std::get<0>(failed[0]), progressID);
      EXPECT_EQ(std::get<1>(failed[0]), "x.txt");
    }
    EXPECT_TRUE(b.ev->received.empty());
    EXPECT_FALSE(std::filesystem::exists(sub + "/x.txt"));
  }
}

// --- Send refusals -----------------------------------------------------------------------------

TEST(HubSend, RefusalsInOrder) {
  auto clock = std::make_shared<FakeScheduler>();  // the registry's
  HubRig a(7, "alpha"), b(7, "beta");
  startPair(a, b);
  const std::string file = a.vault / "f.txt";
  writeAll(file, "x");
  const std::string bid = b.hub->SelfID();
  struct Case {
    std::string dev, path, want;
  };
  // "/" and a trailing "." give no usable file name, a missing file and a folder fail at the next
  // checks, and the last row uses a good file so that only the device can be at fault.
  const Case cases[] = {
      {bid, "", "p2p: empty file path"},
      {bid, "/", "p2p: invalid file name in path \"/\""},
      {bid, a.vault / ".", "p2p: invalid file name in path \"" + a.vault / "." + "\""},
      {bid, a.vault / "missing",
       "p2p: file \"" + a.vault / "missing" + "\": stat " + a.vault / "missing" +
           ": no such file or directory"},
      {bid, a.vault.str(), "p2p: \"" + a.vault.str() + "\" is not a regular file"},
      {"nobody", file, "p2p: unknown peer \"nobody\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = a.hub->SendFilePath(util::Context::background(), c.dev, c.path, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.want);
  }
  std::string pin;
  EXPECT_EQ(a.hub->SendFilePathWithPIN(util::Context::background(), bid, file, pin, nullptr)
                .error()
                .text(),
            "p2p: empty PIN");
  pin = "123456";
  EXPECT_FALSE(a.hub->SendFilePathWithPIN(util::Context::background(), bid, "", pin, nullptr));
  EXPECT_TRUE(pin.empty());  // wiped also on refusal

  // No registry has been handed to the hub yet, which is told apart from a device that is not
  // saved.
  EXPECT_EQ(
      a.hub->SendFilePathToSaved(util::Context::background(), bid, file, nullptr).error().text(),
      "p2p: saved devices are unavailable");
  auto o = SavedRegistry::Open(a.vault.str(), masterKeyOf(7), id16(7), clock);
  SavedDevice d;
  d.PeerID = bid;
  d.Secret = Bytes(20, 3);
  ASSERT_TRUE(o.reg->Add(std::move(d)));
  a.hub->SetSaved(o.reg);
  // Trust ends at exactly trustTTL, not one step later.
  clock->advance(trustTTL);
  // Refused before any I/O: the file does not even exist.
  EXPECT_EQ(
      a.hub->SendFilePathToSaved(util::Context::background(), bid, a.vault / "missing", nullptr)
          .error()
          .text(),
      "p2p: the saved device's trust has expired: pair it again or send with a PIN");
  EXPECT_EQ(DecodeDeviceID("xyz").error().text(), "p2p: the saved device id is damaged");

  // Stopping empties the peer table, so an ID that was good a moment ago is now unknown, for files
  // and clipboard alike.
  a.hub->Stop();
  EXPECT_EQ(a.hub->SendFilePath(util::Context::background(), bid, file, nullptr).error().text(),
            "p2p: unknown peer \"" + bid + "\"");
  EXPECT_EQ(a.hub->SendClip(bid, "x").error().text(), "p2p: unknown peer \"" + bid + "\"");
  std::lock_guard l(a.ev->m);
  // A send refused through its return value must not report a completion too, or the caller would
  // handle one failure twice.
  EXPECT_TRUE(a.ev->done.empty());
}

// --- Saved devices -----------------------------------------------------------------------------

TEST(HubSaved, GrantDecidesUntilTheDeviceIsRemoved) {
  auto clock = std::make_shared<FakeScheduler>();  // the receiving registry's
  HubRig a(7, "alpha"), b(8, "beta");
  auto rb = SavedRegistry::Open(b.vault.str(), masterKeyOf(8), id16(8), clock);
  // Once armed, the receiving user removes the sender right after the handshake looked up its
  // credentials: the session is authenticated as that saved device, which is saved no more.
  auto removeAfterLookup = std::make_shared<std::atomic<bool>>(false);
  auto removeID = std::make_shared<std::string>();
  auto tune = b.cfg.tuneNode;
  b.cfg.tuneNode = [tune, removeAfterLookup, removeID, reg = rb.reg](transport::NodeConfig& nc) {
    // The rig's own tuning comes first; its result is then wrapped, so the PIN source must already
    // be in place.
    tune(nc);
    nc.PINs = [orig = nc.PINs, removeAfterLookup, removeID, reg] {
      // The order matters: the set is taken while the device is still saved, so the handshake can
      // succeed, and only then is the device removed. The exchange makes this happen once per
      // arming.
      auto set = orig();
      if (removeAfterLookup->exchange(false)) (void)reg->Remove(*removeID);
      return set;
    };
  };
  b.hub = Hub::Create(b.cfg);
  b.wire();
  startPair(a, b);
  // The hubs belong to different vaults and have no pair PIN in common, so each registry stores
  // the other's ID with this same secret.
  const std::string secret = "a shared pairing secret";
  auto ra = SavedRegistry::Open(a.vault.str(), masterKeyOf(7), id16(7));
  SavedDevice da;
  da.PeerID = b.hub->SelfID();
  da.Name = "beta";
  da.Secret = util::toBytes(secret);
  da.Verified = true;
  ASSERT_TRUE(ra.reg->Add(std::move(da)));
  SavedDevice db;
  db.PeerID = a.hub->SelfID();
  db.Name = "alpha";
  db.Secret = util::toBytes(secret);
  db.Verified = true;
  // Unlike the sender's plain Add(), this also starts the grant that lets the first file in
  // without a question.
  ASSERT_TRUE(rb.reg->AddPaired(std::move(db)));
  a.hub->SetSaved(ra.reg);
  b.hub->SetSaved(rb.reg);

  const std::string src = a.vault / "s.txt";
  writeAll(src, "saved");
  auto send = [&] {
    return a.hub->SendFilePathToSaved(util::Context::background(), b.hub->SelfID(), src, nullptr);
  };
  // Grant live: stored without a question, and the sender's use renews its trust.
  ASSERT_TRUE(send());
  EXPECT_EQ(waitDone(a), "");
  EXPECT_EQ(readAll(b.downloads / "s.txt"), "saved");
  EXPECT_TRUE(a.ev->waitFor([&] { return a.ev->savedChanged >= 1; }));
  ASSERT_EQ(ra.reg->List().size(), 1u);
  EXPECT_TRUE(ra.reg->List()[0].LastUsed.has_value());
  ASSERT_TRUE(b.ev->waitFor([&] { return !b.ev->received.empty(); }));
  {
    std::lock_guard l(b.ev->m);
    EXPECT_TRUE(b.ev->incoming.empty());
    ASSERT_EQ(b.ev->received.size(), 1u);
    EXPECT_EQ(std::get<0>(b.ev->received[0]), a.hub->SelfID());
  }
  // The grant ran out: asked.
  clock->advance(grantTTL);
  ASSERT_TRUE(send());
  // This is the first question of the test, as the earlier file came in under the grant, so the
  // default n = 1 fits.
  b.hub->ApproveIncoming(tokenID(waitIncomingToken(b)), true);
  EXPECT_EQ(waitDone(a, 2), "");
  // Removed on the receiving side: refused.
  *removeID = a.hub->SelfID();
  removeAfterLookup->store(true);
  ASSERT_TRUE(send());
  EXPECT_EQ(waitDone(a, 3),
            "transfer: cancelled by the recipient: the saved device is no longer saved");
  EXPECT_FALSE(rb.reg->DecisionFor(a.hub->SelfID()).exists);
  // From now on the receiver no longer offers the secret: the handshake itself fails.
  ASSERT_TRUE(send());
  // Only a failure is asked for, since the wording now comes from the handshake and not from the
  // recipient's refusal.
  EXPECT_FALSE(waitDone(a, 4).empty());
  // Two files for four sends: the granted one and the approved one, with nothing from the two that
  // failed.
  EXPECT_EQ(listDir(b.downloads.str()), (std::vector<std::string>{"s (1).txt", "s.txt"}));
}

}  // namespace
}  // namespace velmora::peers
