// The nearby-devices methods of App: their checks in order, the hub's life with the vault, the
// saved-device reset, the received-files gate and the JSON shapes.
#include <thread>

#include "desktop/app_fixture.hpp"
#include "desktop/events.hpp"
#include "platform/platform.hpp"
#include "transfer/internal.hpp"

namespace velmora::desktop::testing {
namespace {

using namespace std::chrono_literals;

// Collects the events the App sends while a test runs. The callback may run on another thread than
// the test, so both the writer and the reader take m.
class TransportTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    setEmitEventFn([this](std::string_view name, const util::Json& payload) {
      std::lock_guard l(m);
      events.emplace_back(std::string(name), payload);
    });
  }
  void TearDown() override {
    // The callback holds this, so it must be gone before the fixture is destroyed.
    setEmitEventFn({});
    AppTest::TearDown();
  }
  std::vector<std::pair<std::string, util::Json>> eventsNamed(std::string_view name) {
    std::lock_guard l(m);
    std::vector<std::pair<std::string, util::Json>> out;
    for (const auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  std::mutex m;
  std::vector<std::pair<std::string, util::Json>> events;
};

// No vault exists here. Reads answer with empty values in their usual JSON shape instead of an
// error, and stopping a pairing that never began is allowed.
TEST_F(TransportTest, BeforeAnyStartReadsAreEmptyAndChangesRefused) {
  EXPECT_TRUE(app->TransportPeers().empty());
  auto saved = app->TransportSavedDevices();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());
  EXPECT_EQ(app->TransportGuestState().toJson().dump(),
            R"({"active":false,"pin":"","expires_at":0,"blocked_sources":0})");
  EXPECT_EQ(app->TransportStatus().toJson().dump(),
            R"({"running":false,"self_id":"","self_name":"","port":0,"peer_count":0,)"
            R"("saved_broken":false})");
  EXPECT_EQ(app->TransportPairingState().toJson().dump(), R"({"active":false,"expires_at":0})");
  app->TransportPairingStop();
  EXPECT_ERR(app->TransportStart(), "vault is not initialized");
}

// Many of these calls are wrong in several ways at once, and the expected text shows which check
// comes first. Two empty arguments report the recipient; with a recipient the empty path is
// reported; only with both given does the vault or the hub matter.
TEST_F(TransportTest, ChecksRunInOrder) {
  const std::string hex32(32, 'a');
  struct Case {
    const char* what;
    std::function<Status()> call;
    const char* want;
  };
  // Saved send reports the stopped hub for the path x, so it does not look for the file before
  // that. A token has to be 32 hex characters: substr(1) leaves 31, and the zz case has the right
  // length but wrong characters.
  const Case cases[] = {
      {"send: peer", [&] { return app->TransportSendPath("", ""); }, "no recipient specified"},
      {"send: path", [&] { return app->TransportSendPath("p", ""); }, "file path is empty"},
      {"send: vault", [&] { return app->TransportSendPath("p", "/etc/hostname"); },
       "vault is not initialized"},
      {"saved send: peer", [&] { return app->TransportSendPathToSaved("", ""); },
       "no recipient specified"},
      {"saved send: path", [&] { return app->TransportSendPathToSaved("p", ""); },
       "file path is empty"},
      {"saved send: hub", [&] { return app->TransportSendPathToSaved("p", "x"); },
       "the transfer is not running"},
      {"clip: peer", [&] { return app->TransportSendClip("", ""); }, "no recipient specified"},
      {"clip: text", [&] { return app->TransportSendClip("p", ""); }, "empty text"},
      {"clip: hub", [&] { return app->TransportSendClip("p", "t"); },
       "the transfer is not running"},
      {"remove: id", [&] { return app->TransportSavedRemove(""); }, "no device specified"},
      {"remove: hub", [&] { return app->TransportSavedRemove("d"); },
       "the transfer is not running"},
      {"grant: id", [&] { return app->TransportSavedGrant("", true); }, "no device specified"},
      {"grant: hub", [&] { return app->TransportSavedGrant("d", false); },
       "the transfer is not running"},
      {"extend: id", [&] { return app->TransportSavedGrantExtend(""); }, "no device specified"},
      {"extend: hub", [&] { return app->TransportSavedGrantExtend("d"); },
       "the transfer is not running"},
      {"reset: hub", [&] { return app->TransportSavedReset(); }, "the transfer is not running"},
      {"token: 31", [&] { return app->TransportApproveIncoming(hex32.substr(1), true); },
       "invalid transfer token"},
      {"token: not hex",
       [&] { return app->TransportApproveIncoming("zz" + hex32.substr(2), true); },
       "invalid transfer token"},
      {"token: hub", [&] { return app->TransportApproveIncoming(hex32, true); },
       "the transfer is not running"},
      {"open: empty", [&] { return app->TransportOpenFile(""); }, "file path is empty"},
      {"reveal: empty", [&] { return app->TransportRevealFile(""); }, "file path is empty"},
      {"pick: no dialogs", [&] { return app->TransportPickAndSend(""); },
       "file selection is unavailable outside the app"},
      {"clip entry: peer", [&] { return app->ClipSendCurrentToPeer(""); }, "no recipient selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ERR(c.call(), c.want);
  }
  // Guest, pairing and code checks answer before any network traffic.
  EXPECT_ERR(app->TransportGuestStart(), "the transfer is not running");
  EXPECT_ERR(app->TransportPairingStart(), "the transfer is not running");
  EXPECT_ERR(app->TransportPairWithCode("", "ABCD"), "no recipient specified");
  // The code is 16 characters and a closing one that depends on them, 21 with the dashes. Here the
  // closing character is missing, then wrong, then followed by one too many. T is the right one,
  // so the call after the loop gets past this check and fails on the hub.
  for (const char* code :
       {"ABCD-EFGH-JKMN-PQRS", "ABCD-EFGH-JKMN-PQRS-U", "ABCD-EFGH-JKMN-PQRS-TV"})
    EXPECT_ERR(app->TransportPairWithCode(hex32, code),
               "the pairing code is not recognized: check the characters");
  EXPECT_ERR(app->TransportPairWithCode(hex32, "ABCD-EFGH-JKMN-PQRS-T"),
             "the transfer is not running");
  EXPECT_ERR(app->TransportPairWithQR("hello"), "this is not a device pairing code");
}

// opened counts the dialogs shown. Both argument checks must fail with it still at zero, so the
// user is not asked for a file that cannot be sent.
TEST_F(TransportTest, PinSendChecksBeforeTheDialog) {
  int opened = 0;
  FileDialogs dialogs;
  dialogs.openOne = [&](const std::string& title) -> Result<std::optional<std::string>> {
    ++opened;
    EXPECT_EQ(title, "Choose a file to send");
    return std::nullopt;
  };
  app->setFileDialogs(dialogs);
  EXPECT_ERR(app->TransportPickAndSendWithPin("", "123456"), "no recipient specified");
  EXPECT_ERR(app->TransportPickAndSendWithPin("p", ""),
             "the recipient device PIN is not specified");
  EXPECT_EQ(opened, 0);
  auto cancelled = app->TransportPickAndSendWithPin("p", "123456");
  ASSERT_TRUE(cancelled);
  // Success with false means the user closed the dialog; it is not an error.
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(opened, 1);
  // Only openOne was set, so picking several files still has no dialog to use.
  EXPECT_ERR(app->TransportPickFiles(), "file selection is unavailable outside the app");
}

TEST_F(TransportTest, StartKeepsTheHubAndLockDropsIt) {
  createVault();
  auto first = app->TransportStart();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->running);
  EXPECT_EQ(first->selfID.size(), 32u);
  EXPECT_EQ(first->selfVaultID.size(), 32u);
  EXPECT_GT(first->port, 0);
  auto second = app->TransportStart();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->toJson(), first->toJson());
  EXPECT_FALSE(eventsNamed("transport:status").empty());

  // Pairing state never repeats the QR text or the code.
  auto invite = app->TransportPairingStart();
  ASSERT_TRUE(invite);
  EXPECT_TRUE(invite->toJson().contains("qr"));
  EXPECT_EQ(invite->code.size(), 21u);
  auto state = app->TransportPairingState().toJson();
  EXPECT_TRUE(state["active"].get<bool>());
  EXPECT_EQ(state["expires_at"], invite->expiresAt);
  EXPECT_FALSE(state.contains("qr"));
  EXPECT_FALSE(state.contains("code"));

  auto guest = app->TransportGuestStart();
  ASSERT_TRUE(guest);
  EXPECT_EQ(guest->pin.size(), 6u);
  auto off = app->TransportGuestStop();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->active);

  // This handle is kept across the Lock, so the test can see that the hub was stopped and not
  // merely let go by the App.
  auto hub = app->transportHub();
  ASSERT_TRUE(hub);
  app->Lock();
  EXPECT_FALSE(app->transportHub());
  EXPECT_FALSE(hub->Running());
  EXPECT_TRUE(hub->StreamAddr().empty());  // no listener left
  EXPECT_ERR(app->TransportStart(), "vault is locked");
}

// Runs the start against the lock with a delay of 0, 3, 6, 9 and 12 ms, to hit different stages of
// starting. The start may succeed or fail, so its result is ignored; what counts is that no hub
// remains after both have ended.
TEST_F(TransportTest, LockDuringStartLeavesNoNodeRunning) {
  createVault();
  const std::string secretPw = "correct horse";
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(app->Unlock(secretPw));
    std::thread starter([&] { (void)app->TransportStart(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 3));
    // May be null when the start has not got that far; a hub caught here must still end up
    // stopped.
    auto hub = app->transportHub();
    app->Lock();
    // Joining first matters: a start that finishes after the Lock could otherwise install its hub
    // after the check.
    starter.join();
    EXPECT_FALSE(app->transportHub());
    if (hub) {
      EXPECT_FALSE(hub->Running());
      EXPECT_TRUE(hub->StreamAddr().empty());
    }
  }
}

TEST_F(TransportTest, DamagedSavedDevicesStartBrokenAndResetSetsThemAside) {
  createVault();
  writeFile(dir / "saved_devices.dat", "not a registry");
  auto st = app->TransportStart();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->savedBroken);
  EXPECT_TRUE(app->TransportStatus().toJson()["saved_broken"].get<bool>());
  auto hub = app->transportHub();
  // Kept so that the replaced registry can still be asked whether it was closed, and compared with
  // the new one.
  auto old = hub->Saved();
  ASSERT_TRUE(old);

  ASSERT_TRUE(app->TransportSavedReset());
  EXPECT_FALSE(app->TransportStatus().savedBroken);
  EXPECT_TRUE(old->Closed());
  EXPECT_NE(hub->Saved(), old);
  int backups = 0;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("saved_devices.dat.bak-")) {
      ++backups;
      EXPECT_EQ(readFile(e.path()), "not a registry");
    }
  EXPECT_EQ(backups, 1);
  auto saved = app->TransportSavedDevices();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->empty());
  // The list went out as {"devices": [...]}, and the status after it.
  for (int i = 0; i < 200 && eventsNamed("transport:saved").empty(); ++i)
    std::this_thread::sleep_for(10ms);
  auto ev = eventsNamed("transport:saved");
  ASSERT_FALSE(ev.empty());
  EXPECT_TRUE(ev.back().second["devices"].is_array());
}

// The reset has to fail as a whole: when the file cannot be set aside, the hub goes on with the
// same open registry rather than with none.
TEST_F(TransportTest, ResetThatCannotMoveTheFileKeepsTheOldRegistry) {
  createVault();
  ASSERT_TRUE(app->TransportStart());
  auto hub = app->transportHub();
  auto old = hub->Saved();
  ASSERT_TRUE(old);
  writeFile(dir / "saved_devices.dat", "old");
  // A folder nobody may change: a mode of 0500, or for root the immutable attribute.
  const bool root = ::geteuid() == 0;
  const std::string d = dir.string();
  // Root ignores mode bits, hence the attribute; the file system may not support it, and then the
  // test is skipped. For the rest of this test root is this flag and hides the fixture's folder of
  // that name.
  const bool frozen = root ? std::system(("chattr +i '" + d + "' 2>/dev/null").c_str()) == 0
                           : ::chmod(d.c_str(), 0500) == 0;
  if (!frozen) GTEST_SKIP() << "the folder cannot be made read-only here";
  // Only stored here. The folder is made writable again before the assertions, because an early
  // return would leave a folder that cannot be cleaned up.
  auto r = app->TransportSavedReset();
  if (root)
    (void)std::system(("chattr -i '" + d + "'").c_str());
  else
    ::chmod(d.c_str(), 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(hub->Saved(), old);
  EXPECT_FALSE(old->Closed());
}

TEST_F(TransportTest, OnlyReceivedFilesMayBeOpenedOrShown) {
  // The file exists, so the refusal comes from the list of received files and not from a missing
  // path.
  writeFile(root / "page-named.sh", "#!/bin/sh\n");
  EXPECT_ERR(app->TransportOpenFile((root / "page-named.sh").string()),
             "the file is not among the received files");
  EXPECT_ERR(app->TransportRevealFile("/etc/passwd"), "the file is not among the received files");
}

// The hub the App starts reads the real free space of the Downloads folder before it accepts,
// and announces the device's form.
TEST_F(TransportTest, AnOfferLargerThanTheDiskIsRefusedAndTheAnnounceCarriesTheForm) {
  // HOME is moved to the test root so that the Downloads folder is looked for there. The old value
  // is copied into a string because setenv may invalidate the pointer from getenv.
  const char* oldHome = std::getenv("HOME");
  const std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", root.c_str(), 1);
  // A destructor restores it, since a failed ASSERT leaves the test by return.
  struct RestoreHome {
    std::string h;
    ~RestoreHome() { ::setenv("HOME", h.c_str(), 1); }
  } restoreHome{savedHome};

  // Announces go to a socket of this test.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back for the
  // announce target.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // The guest dial derives its PIN token on both sides, slowly under a sanitizer on a busy
  // machine: the test network's longer handshake limit, put back at the end.
  struct RestoreCeiling {
    ~RestoreCeiling() { transport::SetHandshakeCeiling({}); }
  } restoreCeiling;
  // The network settings are in place before the App is built. The socket is already bound, so an
  // announce sent before recv runs waits in its buffer.
  loopbackNetwork({"127.0.0.1:" + std::to_string(ntohs(a.sin_port))}, 60000);
  app = NewApp({.path = vaultFile.string()});
  createVault();
  ASSERT_TRUE(app->TransportStart());

  // Without a limit a missing announce would hang the test; with it recv returns -1 after 30 s and
  // the size check fails.
  timeval tv{30, 0};
  ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[2048];
  const auto n = ::recv(udp, buf, sizeof buf, 0);
  ::close(udp);
  ASSERT_GT(n, 0);
  const std::string announce(buf, static_cast<std::size_t>(n));
  ASSERT_FALSE(platform::deviceForm().empty());
  EXPECT_NE(announce.find("\"form\":\"" + platform::deviceForm() + "\""), std::string::npos)
      << announce;

  auto guest = app->TransportGuestStart();
  ASSERT_TRUE(guest);
  transport::DialConfig dc;
  dc.Addr = app->transportHub()->StreamAddr();
  dc.PIN = util::toBytes(guest->pin);
  dc.Self.ID = std::string(32, '9');
  dc.Self.Name = "visitor";
  dc.Timeout = 30s;
  auto s = transport::DialSession(transport::Context{}, dc);
  ASSERT_TRUE(s) << s.error().text();
  transfer::IncomingHead h;
  h.Name = "huge.bin";
  // 2^62 is 4611686018427387904 bytes: still a valid positive 64-bit size, but beyond any real
  // disk. The same number comes back in the refusal.
  h.Size = std::int64_t{1} << 62;
  h.SenderID = std::string(32, '9');
  h.SenderName = "visitor";
  ASSERT_TRUE(
      transfer::writeFrame(**s, transfer::frameHead, transfer::encodeHead(h, (*s)->Proto())));

  std::string token;
  // Polls for up to 30 s, since the question arrives from the hub's side after the head has been
  // read.
  for (int i = 0; i < 3000 && token.empty(); ++i) {
    if (auto asked = eventsNamed("transport:incoming"); !asked.empty())
      token = asked[0].second["token"].get<std::string>();
    else
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(token.empty());
  // The approval itself succeeds; the lack of space is told to the sender in a reject frame, even
  // though the user said yes.
  ASSERT_TRUE(app->TransportApproveIncoming(token, true));
  ASSERT_TRUE((*s)->SetReadDeadline(transport::Clock::now() + 30s));
  auto answer = transfer::ReadFrame(**s);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->kind, transfer::frameReject);
  const std::string reason(util::asChars(answer->body()));
  EXPECT_TRUE(reason.starts_with("not enough space: file 4611686018427387904 bytes, free "))
      << reason;
  (*s)->Close();
}

// Instances under test ask for a longer handshake limit than the protocol's 10 s, as their
// sanitizer builds derive tokens slowly; cutting it back to 10 s failed hand-overs on a busy
// machine.
TEST_F(TransportTest, TheTestNetworksHandshakeLimitLiftsTheCeiling) {
  struct Restore {
    ~Restore() { transport::SetHandshakeCeiling({}); }
  } restore;
  EXPECT_EQ(transport::HandshakeCeiling(), 10s);
  app.reset();
  loopbackNetwork({}, 60000);
  app = NewApp({.path = vaultFile.string()});
  EXPECT_EQ(transport::HandshakeCeiling(), 60s);
}

TEST(TransportDto, OmittedKeysAndLabels) {
  // No form and no vault id are set yet, so both keys must be absent from the JSON, not empty.
  transport::Peer p;
  p.ID = std::string(32, 'a');
  p.Name = "Desk";
  p.Addr = "127.0.0.1:1";
  p.OS = "linux";
  EXPECT_EQ(peerToDto(p).toJson().dump(),
            R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"Desk","addr":"127.0.0.1:1",)"
            R"("os":"linux"})");
  p.Form = "laptop";
  p.VaultID.fill(0xAB);
  auto j = peerToDto(p).toJson();
  EXPECT_EQ(j["form"], "laptop");
  EXPECT_EQ(j["vault_id"], std::string(32, 'a').replace(0, 32, "abababababababababababababababab"));

  EXPECT_EQ(clipPeerLabel(p), "Desk");
  p.Name.clear();
  EXPECT_EQ(clipPeerLabel(p), std::string(32, 'a'));
  p.ID.clear();
  EXPECT_EQ(clipPeerLabel(p), "127.0.0.1:1");

  peers::SavedDeviceView v;
  v.PeerID = std::string(32, 'b');
  v.PairedAt = util::Time::fromUnix(100);
  v.TrustExpires = util::Time::fromUnix(300);
  v.GrantExpires = util::Time::fromUnix(200);
  // The time is passed in, so the ends can be tested exactly: a grant until 200 is live at 199 and
  // dead at 200, while trust runs to 300. last_used was never set and reads 0.
  auto at = [&](std::int64_t t) { return savedToDto(v, util::Time::fromUnix(t)).toJson(); };
  EXPECT_TRUE(at(199)["grant_live"].get<bool>());
  EXPECT_FALSE(at(200)["grant_live"].get<bool>());
  EXPECT_TRUE(at(200)["trust_live"].get<bool>());
  EXPECT_EQ(at(0)["last_used"], 0);
  EXPECT_EQ(at(0)["grant_expires"], 200);
}

}  // namespace
}  // namespace velmora::desktop::testing
