// The vault hand-over of one App against a fake peer made of the transfer functions, on
// loopback, with the App's clock in the test's hand: the questions, their answers and timeouts,
// what the taking side checks before it installs, and how each hand-over ends.
#include <fcntl.h>

#include <future>
#include <thread>

#include "core/peer_keys.hpp"
#include "core/secret_key.hpp"
#include "core/vault.hpp"
#include "desktop/app_fixture.hpp"
#include "desktop/events.hpp"
#include "desktop/nearby/detail/vault_runs.hpp"
#include "desktop/nearby/vault_xfer.hpp"
#include "desktop/vault/keystore.hpp"
#include "transfer/transfer.hpp"
#include "transport/transport.hpp"
#include "util/codec.hpp"
#include "vaultcopy/vaultcopy.hpp"

namespace velmora::desktop::testing {
namespace {

using namespace std::chrono_literals;
using Json = util::Json;

constexpr std::int64_t MiB = 1048576;

// A vault that is not this device's, as a copy file with the offer and key a giver would send.
struct Given {
  std::string copy;
  transfer::VaultOffer offer;
  // Empty for a version-1 vault, which has no secret key.
  std::string keyText;
  std::string idHex;
};

// Runs one App on a clock that moves only when a test advances it, and plays the other device in
// the same process through the transfer and transport functions. Events are the test's way to
// follow a run: it waits for a phase, answers with the token found there, and waits for
// vault:done.
class VaultXferTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The session handshakes' PIN derivation is tested with the transport.
    savedPinRounds = core::PINTokenIterations;
    // The count is a global, so lowering it changes both ends of the handshake, which have to
    // agree, and it has to be put back for other tests.
    core::PINTokenIterations = 1000;
    // The base fixture's App is replaced by one on the manual clock. It does not start the
    // transport on unlock.
    app.reset();
    app = NewApp({.path = vaultFile.string(), .time = &clock, .transportOnUnlock = false});
    setErrorLogScanner(std::make_shared<QuietScanner>());
    setErrorLogPath((root / "errors.log").string());
    setEmitEventFn([this](std::string_view name, const Json& payload) {
      std::function<void(const Json&)> hook;
      {
        // The hook is copied under the lock and called after it is released: a hook that calls
        // Lock on the App can cause further events, which would come back here and wait for m
        // forever.
        std::lock_guard l(m);
        events.emplace_back(std::string(name), payload);
        if (name == "vault:state") hook = onState;
        cv.notify_all();
      }
      if (hook) hook(payload);
    });
  }
  void TearDown() override {
    // The App goes first: it points to clock, a member of this class, which is destroyed before
    // the members of the base.
    app.reset();
    setEmitEventFn({});
    setErrorLogPath("");
    core::PINTokenIterations = savedPinRounds;
    AppTest::TearDown();
  }

  // The first event of that name matching pred, waiting up to 20 s for it.
  Json waitEvent(std::string_view name, const std::function<bool(const Json&)>& pred = {}) {
    // Searches all events kept so far, so one that came before the call counts too. A test that
    // waits for the same name twice must clear events in between, or it gets the old one. The 20 s
    // are real time, whatever clock says. On a timeout the failure is recorded and a null value
    // comes back, so the test goes on.
    std::unique_lock l(m);
    Json found;
    const bool ok = cv.wait_for(l, 20s, [&] {
      for (const auto& e : events)
        if (e.first == name && (!pred || pred(e.second))) {
          found = e.second;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(ok) << "no " << name << " event";
    return found;
  }
  Json waitPhase(std::string_view phase) {
    return waitEvent("vault:state", [&](const Json& j) { return j.value("phase", "") == phase; });
  }
  Json waitDone() { return waitEvent("vault:done"); }
  int countEvents(std::string_view name) {
    std::lock_guard l(m);
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const auto& e) { return e.first == name; }));
  }

  // A version-3 vault with its key, or a version-1 vault that opens with the password alone.
  Given givenVault(std::string_view password, bool v1 = false) {
    std::unique_ptr<core::Vault> vault;
    util::SecretBytes key;
    if (v1) {
      auto made = core::CreateVaultWithParams(util::asBytes(password),
                                              util::asBytes(std::string(32, 'c')), kFastArgon);
      EXPECT_TRUE(made.has_value());
      vault = std::move(*made);
    } else {
      auto made = core::CreateVaultUnifiedWithParams(util::asBytes(password), kFastArgon);
      EXPECT_TRUE(made.has_value());
      vault = std::move(made->vault);
      key = std::move(made->secretKey);
    }
    const auto image = vault->ToBytes();
    const std::string n = std::to_string(++given);
    writeFile(root / ("given" + n + ".bin"), std::string(image.begin(), image.end()));
    Given g;
    g.copy = (root / ("given" + n + ".velmora")).string();
    const auto id = vault->VaultID();
    g.idHex = util::hexEncode(id);
    const std::uint32_t version = v1 ? 1 : 3;
    EXPECT_TRUE(vaultcopy::writeVaultBackup(g.copy, (root / ("given" + n + ".bin")).string(),
                                            "1.4.8", g.idHex, version, 1));
    // The offer describes the finished copy file, not the bare vault, so size and digest are taken
    // after it is written.
    auto facts = backupFileFacts(g.copy);
    EXPECT_TRUE(facts.has_value());
    std::copy(id.begin(), id.end(), g.offer.VaultID.begin());
    g.offer.Version = version;
    g.offer.Name = "Giver";
    g.offer.Size = facts->size;
    g.offer.SHA256 = facts->sha;
    if (!v1) g.keyText = *core::EncodeSecretKey(key.view());
    return g;
  }

  // Dials the first address of a code the App shows, as the fake peer.
  transport::SessionPtr dialCode(const std::string& qr) {
    // The PIN travels as hex in the code and is dialled as raw bytes. The result is null when the
    // dial fails, so callers check it before use.
    auto code = parseVaultQR(qr);
    EXPECT_TRUE(code.has_value());
    auto pin = util::hexDecode(code->PIN);
    EXPECT_TRUE(pin.has_value());
    transport::Peer self;
    self.ID = std::string(32, 'f');
    self.Name = "Fake";
    transport::DialConfig dc{code->Addr.at(0), *pin, self, 6s};
    auto s = transport::DialSession(transport::Context{}.withTimeout(10s), dc);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return s ? *s : nullptr;
  }

  // The give copies and received copies of hand-overs in the vault folder.
  std::vector<std::string> tempCopies() const {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (auto& e : fs::directory_iterator(dir)) {
      auto n = e.path().filename().string();
      if (n.starts_with(".velmora-")) out.push_back(n);
    }
    return out;
  }

  std::int64_t logLines(std::string_view kind) {
    std::int64_t n = 0;
    std::istringstream in(readFile(root / "errors.log"));
    for (std::string line; std::getline(in, line);)
      if (line.find("\"kind\":\"" + std::string(kind) + "\"") != std::string::npos) ++n;
    return n;
  }

  ManualTimeSource clock;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> events;
  std::function<void(const Json&)> onState;  // guarded by m
  int given = 0;
  std::uint32_t savedPinRounds = 0;
};

TEST(VaultXferHelpers, SpaceAndDigests) {
  struct Case {
    std::int64_t size;
    std::uint64_t free;
    const char* want;  // nullptr: enough space
  };
  // A file of 10 MiB needs 11 MiB free: one byte less is refused and exactly 11 is enough. Free
  // space is rounded down for display, so 11 MiB less a byte reads 10 MB, and a one-byte file
  // still asks for 1 MB.
  const Case cases[] = {
      {10 * MiB, 10 * MiB, "not enough space on the device: need 11 MB, free 10 MB"},
      {10 * MiB, 11 * MiB - 1, "not enough space on the device: need 11 MB, free 10 MB"},
      {10 * MiB, 11 * MiB, nullptr},
      {1, 0, "not enough space on the device: need 1 MB, free 0 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto s = spaceShortage(c.size, c.free);
    if (c.want == nullptr) {
      EXPECT_FALSE(s);
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(s->text(), c.want);
    }
  }
  // A wrong length or a character that is not hex gives the zero digest, not an error.
  const transfer::Digest zero{};
  EXPECT_EQ(shaFromHex(""), zero);
  EXPECT_EQ(shaFromHex(std::string(63, 'a')), zero);
  EXPECT_EQ(shaFromHex(std::string(64, 'z')), zero);
  auto d = shaFromHex("00" + std::string(62, 'f'));
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[31], 0xff);
  auto t1 = newVaultToken(vaultAnswerBytes);
  auto t2 = newVaultToken(vaultAnswerBytes);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->size(), 32u);
  EXPECT_NE(*t1, *t2);
  EXPECT_EQ(VaultStateDto{}.toJson().dump(), R"({"active":false,"done":0,"total":0})");
}

TEST_F(VaultXferTest, StartsAreCheckedAndAdmittedOneAtATime) {
  EXPECT_ERR(app->VaultGiveStart(), "vault is not initialized");
  EXPECT_ERR(app->VaultApprove(std::string(32, 'a'), true), "no vault transfer in progress");
  // The empty password is refused before the token is looked at: t belongs to no question, and
  // there is no transfer either.
  EXPECT_ERR(app->VaultPassword("t", "", true), "the vault password was not entered");
  const std::string pin32(32, 'a');
  struct Case {
    std::string code;
    const char* want;
  };
  // These fail inside the start call itself. The last two have a good version and address, but the
  // PIN is 15 bytes long in one and not hex in the other.
  const Case cases[] = {
      {R"({"v":3,"kind":"vault","role":"give","addr":["127.0.0.1:1"],"pin":"ab"})",
       "the code was created by a newer version of the app"},
      {R"({"v":1,"kind":"vault","role":"give","addr":["127.0.0.1:1"],"pin":"ab"})",
       "this is a device join code, not a vault transfer code"},
      {R"({"v":2,"kind":"vault","role":"give","addr":["127.0.0.1:1"],"pin":")" +
           std::string(30, 'a') + "\"}",
       "the access code in the code is corrupted"},
      {R"({"v":2,"kind":"vault","role":"give","addr":["127.0.0.1:1"],"pin":")" +
           std::string(32, 'z') + "\"}",
       "the access code in the code is corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_ERR(app->VaultTakeStart(c.code), c.want);
  }
  // Failed starts left nothing behind, so a new one is admitted.
  EXPECT_EQ(app->VaultState().toJson().dump(), R"({"active":false,"done":0,"total":0})");

  createVault();
  app->Lock();
  EXPECT_ERR(app->VaultGiveStart(), "vault is locked");
  ASSERT_TRUE(app->Unlock("correct horse"));
  auto first = app->VaultGiveStart();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->phase, "listen");
  EXPECT_EQ(first->role, "give");
  ASSERT_EQ(first->addr.size(), 1u);
  EXPECT_TRUE(first->addr[0].starts_with("127.0.0.1:"));
  EXPECT_EQ(first->expiresAt, clock.now().unix() + 300);
  auto code = parseVaultQR(first->qr);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Role, "give");
  EXPECT_EQ(code->PIN.size(), 32u);
  // The plus sign turns both lambdas into plain function pointers of one type, which the list in
  // the loop needs.
  for (auto start :
       {+[](App& a) { return a.VaultGiveStart(); }, +[](App& a) { return a.VaultReceiveStart(); }})
    EXPECT_ERR(start(*app),
               "a transfer is already in progress: wait for it to finish or cancel it");
  EXPECT_ERR(app->VaultTakeStart(first->qr),
             "a transfer is already in progress: wait for it to finish or cancel it");

  // A stop cancels at once; the run's own end follows.
  auto stopped = app->VaultStop();
  EXPECT_EQ(stopped.phase, "canceled");
  // The canceled phase above came back without waiting for the run, so the test waits for
  // vault:done before it looks for leftover files. A run canceled before a peer connected reports
  // 32 zeros as the vault id.
  auto done = waitDone();
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["role"], "give");
  EXPECT_EQ(done["vault_id"], std::string(32, '0'));
  EXPECT_TRUE(tempCopies().empty());
  // The ended one stays until dismissed, then a new start replaces it.
  EXPECT_EQ(app->VaultState().phase, "canceled");
  auto again = app->VaultReceiveStart();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->role, "take");
  EXPECT_EQ(parseVaultQR(again->qr)->Role, "take");
  app->VaultStop();
}

TEST_F(VaultXferTest, GivingToATakerThatIsApproved) {
  createVault();
  auto started = app->VaultGiveStart();
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_EQ(tempCopies().size(), 1u) << "the give copy is made before the code is shown";
  auto s = dialCode(started->qr);
  ASSERT_TRUE(s);
  std::string gotKey;
  const std::string got = (root / "got.velmora").string();
  // TakeVault blocks until the question on the App is answered, so it runs on its own thread while
  // this one answers.
  auto taken = std::async(std::launch::async, [&] {
    return transfer::TakeVault(
        util::Context::background(), *s, "Taker",
        [&](const transfer::VaultOffer& o) -> transfer::Result<std::shared_ptr<transfer::Sink>> {
          auto sink = transfer::FileSink::Create(got, o.Size);
          if (!sink) return std::unexpected(sink.error());
          (*sink)->Keep();
          return std::shared_ptr<transfer::Sink>(std::move(*sink));
        },
        [&](const transfer::VaultOffer&, util::SecretBytes& key) -> transfer::Status {
          gotKey = std::string(util::asChars(key.view()));
          return {};
        });
  });
  auto asked = waitPhase("approve");
  const std::string token = asked.value("token", "");
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(asked["peer_name"], "Taker");
  EXPECT_EQ(asked["offer"]["has_local"], true);
  EXPECT_EQ(asked["offer"]["same_vault"], false);
  // Wrong kind and stale tokens are refused and leave the question open.
  EXPECT_ERR(app->VaultPassword(token, "pw", true), "this request is no longer relevant");
  EXPECT_ERR(app->VaultApprove(std::string(32, '0'), true), "this request is no longer relevant");
  ASSERT_TRUE(app->VaultApprove(token, true));
  // A token answers one question once; the same yes a second time finds no open question.
  EXPECT_ERR(app->VaultApprove(token, true), "this request is no longer relevant");

  auto result = taken.get();
  ASSERT_TRUE(result) << result.error().text();
  auto done = waitDone();
  EXPECT_EQ(done["ok"], true) << done.dump();
  EXPECT_EQ(done["role"], "give");
  auto header = vaultcopy::readVaultBackupHeader(got);
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(done["vault_id"], header->vaultID);
  // What the taker received is the giver's own stored key in its text form. Without it a version-3
  // vault could not be opened there.
  auto stored = secretKeyStoredKey(dir.string());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(gotKey, *core::EncodeSecretKey((**stored).view()));
  EXPECT_TRUE(tempCopies().empty());
  EXPECT_EQ(app->VaultState().phase, "done");
  // Dismissing an ended hand-over answers and sends the empty state.
  const auto before = countEvents("vault:state");
  EXPECT_EQ(app->VaultStop().toJson().dump(), R"({"active":false,"done":0,"total":0})");
  // Counted right after the call with no wait, so the state event has to be sent before VaultStop
  // returns.
  EXPECT_EQ(countEvents("vault:state"), before + 1);
  EXPECT_EQ(app->VaultState().toJson().dump(), R"({"active":false,"done":0,"total":0})");
}

// Two limits on the manual clock, with different ends: a question without an answer ends in phase
// error, a code nobody dials in phase canceled.
TEST_F(VaultXferTest, AnUnansweredQuestionTimesOutAndAnUnscannedCodeGoesStale) {
  createVault();
  auto started = app->VaultGiveStart();
  ASSERT_TRUE(started);
  auto s = dialCode(started->qr);
  ASSERT_TRUE(s);
  auto taken = std::async(std::launch::async, [&] {
    return transfer::TakeVault(
        util::Context::background(), *s, "Taker",
        [](const transfer::VaultOffer&) -> transfer::Result<std::shared_ptr<transfer::Sink>> {
          return std::unexpected(util::Error("not wanted"));
        },
        nullptr);
  });
  // The clock may move only after the question is out. Moved earlier, the advance would pass
  // before the limit is set and nothing would time out.
  waitPhase("approve");
  clock.advance(vaultDecisionTimeout);
  auto done = waitDone();
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["error"], "the response wait timed out");
  EXPECT_EQ(app->VaultState().phase, "error");
  // Ending on the giver's side also has to release the waiting taker, or get would block.
  EXPECT_FALSE(taken.get());

  {
    // waitDone returns the first vault:done it finds, which would be the one of the run above.
    std::lock_guard l(m);
    events.clear();
  }
  auto shown = app->VaultGiveStart();
  ASSERT_TRUE(shown) << shown.error().text();
  ASSERT_EQ(tempCopies().size(), 1u);
  // The run arms the code's limit once it waits on the listener.
  for (int i = 0; i < 2000 && clock.pending() == 0; ++i) std::this_thread::sleep_for(5ms);
  clock.advance(vaultXferTTL);
  auto stale = waitDone();
  EXPECT_EQ(stale["ok"], false);
  EXPECT_EQ(stale["error"], "the code is stale: show a new one");
  EXPECT_EQ(app->VaultState().phase, "canceled");
  EXPECT_TRUE(tempCopies().empty());
}

TEST_F(VaultXferTest, APeerThatGoesSilentEndsTheHandOver) {
  auto started = app->VaultReceiveStart();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->role, "take");
  auto s = dialCode(started->qr);
  ASSERT_TRUE(s);
  waitPhase("running");
  // Long enough for both questions and the idle limit; the peer never answers the request.
  clock.advance(2 * vaultDecisionTimeout + vaultIdleLimit);
  auto done = waitDone();
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["error"], "the other device stopped responding");
}

// The fake giver dials the App's take code and serves `g` (with `offer` as announced).
struct TakeCase {
  const char* what;
  std::string password;       // typed; empty: the question is refused
  bool foreignBytes = false;  // announce one vault, send another
  std::uint64_t free = 0;     // free bytes; 0: plenty
  const char* appError;       // nullptr: ok
  const char* giverError;     // a part of the giver's error; nullptr: ok
  bool installed = false;
};

TEST_F(VaultXferTest, TakingAVaultChecksBeforeInstalling) {
  // All but the last must leave the device without a vault. The giver has to learn the reason as
  // well, so each row names what both sides report.
  const TakeCase cases[] = {
      {"wrong password", "not it", false, 0, "the vault password does not fit",
       "the vault password does not fit", false},
      {"refused", "", false, 0, "denied on this device", "denied on this device", false},
      {"other vault's bytes", "given pw", true, 0,
       "the accepted vault is not the one that was announced",
       "the accepted vault is not the one that was announced", false},
      {"no space", "given pw", false, 10 * MiB,
       "not enough space on the device: need 11 MB, free 10 MB", "need 11 MB, free 10 MB", false},
      // Last: it installs a vault, which the cases above must not find.
      {"right password", "given pw", false, 0, nullptr, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(m);
      events.clear();
    }
    // Two version-1 vaults open with the same password, so only their ids tell them apart.
    Given g = givenVault("given pw", c.foreignBytes);
    transfer::VaultOffer offer = g.offer;
    std::string copy = g.copy;
    if (c.foreignBytes) {
      Given other = givenVault("given pw", true);
      copy = other.copy;
      // Size and digest come from the vault really sent, and the id stays that of g. The transfer
      // therefore ends correctly, and only comparing the id inside the received vault can show the
      // exchange.
      offer.Size = other.offer.Size;
      offer.SHA256 = other.offer.SHA256;
    }
    // The offer claims 10 MiB with 10 MiB free, and 11 are needed. The real copy may have another
    // size; the refusal rests on the announced one.
    if (c.free != 0) offer.Size = static_cast<std::int64_t>(c.free);
    VaultXferEnv env;
    if (c.free != 0)
      env.diskFree = [free =
                          c.free](const std::string&) -> std::expected<std::uint64_t, util::Error> {
        return free;
      };
    // Set in every pass, so an empty env also removes the disk limit of an earlier case.
    app->setVaultXferEnv(env);

    auto started = app->VaultReceiveStart();
    ASSERT_TRUE(started) << started.error().text();
    auto s = dialCode(started->qr);
    ASSERT_TRUE(s);
    transfer::VaultSource src;
    src.Offer = offer;
    src.Open = [copy]() -> transfer::Result<std::unique_ptr<transfer::ReadCloser>> {
      auto r = transfer::FileReader::Open(copy);
      if (!r) return std::unexpected(r.error());
      return std::unique_ptr<transfer::ReadCloser>(std::move(*r));
    };
    src.SecretKey = util::asBytes(g.keyText);
    auto served = std::async(std::launch::async, [&] {
      return transfer::ServeVault(util::Context::background(), *s, src, nullptr);
    });
    // Without enough space the run ends before the password question, so waiting for it would time
    // out.
    if (c.free == 0) {
      auto asked = waitPhase("password");
      EXPECT_EQ(asked["offer"]["name"], "Giver");
      EXPECT_EQ(asked["offer"]["has_local"], false);
      const std::string token = asked.value("token", "");
      // An empty password stands for a refusal and goes out with false; with true the call itself
      // would return an error.
      ASSERT_TRUE(app->VaultPassword(token, c.password, !c.password.empty()));
    }
    auto result = served.get();
    auto done = waitDone();
    if (c.giverError == nullptr) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().text().find(c.giverError), std::string::npos)
          << result.error().text();
    }
    if (c.appError == nullptr) {
      EXPECT_EQ(done["ok"], true) << done.dump();
      EXPECT_EQ(done["unlocked"], true) << done.dump();
      EXPECT_EQ(done["vault_id"], g.idHex);
      EXPECT_TRUE(app->List().has_value()) << "the installed vault is open";
    } else {
      EXPECT_EQ(done["ok"], false);
      EXPECT_EQ(done["error"], c.appError) << done.dump();
    }
    // Checked in every case: a vault that failed a check must not have reached the disk under its
    // final name.
    EXPECT_EQ(fs::exists(vaultFile), c.installed);
    EXPECT_TRUE(tempCopies().empty());
    if (c.free != 0) {
      std::lock_guard l(m);
      for (const auto& e : events)
        EXPECT_NE(e.second.value("phase", ""), "password") << "refused before the question";
    }
    app->VaultStop();
  }
}

// Once the vault is installed the hand-over counts as done, even when it is locked or cannot be
// opened right after. The second pass receives on a device that already holds the vault of the
// first.
TEST_F(VaultXferTest, LockWhileInstallingAndAFailedOpeningStillInstall) {
  struct Case {
    const char* what;
    bool lockWhileInstalling;
    bool dropBeforeOpening;
  };
  const Case cases[] = {{"lock during install", true, false}, {"opening fails", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(m);
      events.clear();
      onState = nullptr;
      if (c.lockWhileInstalling)
        onState = [this](const Json& j) {
          // Called from the event callback on the thread that sends the event, so the Lock falls
          // exactly into the install step.
          if (j.value("phase", "") == "installing") app->Lock();
        };
    }
    VaultXferEnv env;
    // Removes the new vault between install and opening, which makes the opening fail.
    if (c.dropBeforeOpening) env.afterInstall = [this] { (void)app->ResetVault(); };
    app->setVaultXferEnv(env);
    // The log file grows over both passes, so only the difference counts: one new line when the
    // opening fails, none otherwise.
    const auto logged = logLines("vault-transfer");
    Given g = givenVault("given pw");
    auto started = app->VaultReceiveStart();
    ASSERT_TRUE(started) << started.error().text();
    auto s = dialCode(started->qr);
    ASSERT_TRUE(s);
    transfer::VaultSource src;
    src.Offer = g.offer;
    src.Open = [copy = g.copy]() -> transfer::Result<std::unique_ptr<transfer::ReadCloser>> {
      auto r = transfer::FileReader::Open(copy);
      if (!r) return std::unexpected(r.error());
      return std::unique_ptr<transfer::ReadCloser>(std::move(*r));
    };
    src.SecretKey = util::asBytes(g.keyText);
    auto served = std::async(std::launch::async, [&] {
      return transfer::ServeVault(util::Context::background(), *s, src, nullptr);
    });
    auto asked = waitPhase("password");
    ASSERT_TRUE(app->VaultPassword(asked.value("token", ""), "given pw", true));
    auto result = served.get();
    EXPECT_TRUE(result) << result.error().text();
    auto done = waitDone();
    EXPECT_EQ(done["ok"], true) << done.dump();
    // A failed opening leaves the unlocked key out. In the lock case the key is there, and its
    // value is not checked.
    EXPECT_EQ(done.contains("unlocked"), !c.dropBeforeOpening) << done.dump();
    EXPECT_EQ(logLines("vault-transfer"), logged + (c.dropBeforeOpening ? 1 : 0));
    {
      std::lock_guard l(m);
      // Cleared before VaultStop, which sends a vault:state event of its own.
      onState = nullptr;
    }
    app->VaultStop();
  }
}

TEST_F(VaultXferTest, AVaultBeyondTheKdfCeilingsIsRefusedBeforeAnyDerivation) {
  Given g = givenVault("given pw");
  // Raise the memory cost in the vault bytes inside the copy (M follows magic, version, vault id
  // and key id), then rewrite the copy around them.
  std::string image = readFile(root / "given1.bin");
  ASSERT_GT(image.size(), 64u);
  // All four bytes become ff, which makes the cost 4294967295 in either byte order.
  for (int i = 0; i < 4; ++i) image[60 + i] = '\xff';
  writeFile(root / "huge.bin", image);
  const std::string copy = (root / "huge.velmora").string();
  ASSERT_TRUE(
      vaultcopy::writeVaultBackup(copy, (root / "huge.bin").string(), "1.4.8", g.idHex, 3, 1));
  // The count of key derivations has to stay the same over the call, which shows that the cost is
  // checked before it is used. Argon2 counts memory in KiB, so a derivation at this cost would ask
  // for about 4 TiB.
  const auto runs = core::argon2idRunCount();
  auto r = verifyVaultCredentials(copy, util::asBytes("given pw"), util::asBytes(g.keyText));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the transferred file is not a velmora vault (or it is corrupted)");
  EXPECT_EQ(core::argon2idRunCount(), runs);

  struct Case {
    const char* what;
    std::function<void(std::string&)> cut;
    const char* want;
  };
  const Case cases[] = {
      {"missing", [](std::string& s) { s = "gone"; }, "the accepted vault copy does not open"},
      {"truncated", [](std::string& s) { s.resize(s.size() - 1); },
       "the accepted vault copy is truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = g.copy;
    if (std::string(c.what) == "missing") {
      path = (root / "gone.velmora").string();
    } else {
      std::string bytes = readFile(g.copy);
      c.cut(bytes);
      path = (root / "cut.velmora").string();
      writeFile(path, bytes);
    }
    auto v = verifyVaultCredentials(path, util::asBytes("given pw"), util::asBytes(g.keyText));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.want);
  }
  // The vault is version 3, so the password alone is not enough and the missing key gets its own
  // message.
  auto none = verifyVaultCredentials(g.copy, util::asBytes("given pw"), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "the secret key did not arrive with the vault: there will be nothing to sign in with");
  // The same copy, password and key pass when nothing is changed, so the refusals above come from
  // the single change in each. The result is the id found in the vault.
  auto ok = verifyVaultCredentials(g.copy, util::asBytes("given pw"), util::asBytes(g.keyText));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(util::hexEncode(*ok), g.idHex);
}

TEST_F(VaultXferTest, AnOfflineDeviceCannotShowACode) {
  createVault();
  VaultXferEnv env;
  // One loopback and one link-local address: neither may be announced, so there is nothing to put
  // into a code.
  env.interfaces = [] {
    return std::vector<netInterface>{{true, true, {"127.0.0.1"}}, {true, false, {"169.254.3.4"}}};
  };
  app->setVaultXferEnv(env);
  EXPECT_ERR(app->VaultReceiveStart(),
             "the device is offline: connect to the network (Wi-Fi) and try again");
  // The give copy is made before the code, so this start has something to remove when no address
  // is found.
  EXPECT_ERR(app->VaultGiveStart(),
             "the device is offline: connect to the network (Wi-Fi) and try again");
  EXPECT_TRUE(tempCopies().empty()) << "a failed start deletes its copy";
  EXPECT_EQ(app->VaultState().toJson().dump(), R"({"active":false,"done":0,"total":0})");
}

TEST_F(VaultXferTest, AScanningGiverWithALockedVaultConnectsThenRefuses) {
  createVault();
  app->Lock();
  const util::Bytes pin(vaultPinBytes, 7);
  // The test hosts the session this time, as the taker who shows the code, and the App is the one
  // that scans and dials.
  transport::HostConfig hc;
  hc.PIN = pin;
  hc.Self.ID = std::string(32, 'e');
  hc.Self.Name = "Taker";
  hc.Timeout = 6s;
  hc.BindHost = "127.0.0.1";
  auto host = transport::HostSession(transport::Context{}, hc);
  ASSERT_TRUE(host) << host.error().text();
  auto accepted = std::async(
      std::launch::async, [&] { return (*host)->Accept(transport::Context{}.withTimeout(20s)); });
  vaultQRPayload code{vaultQRVersion,       "vault", "take", {(*host)->Addr()},
                      util::hexEncode(pin), "Taker"};
  auto started = app->VaultTakeStart(encodeVaultQR(code));
  // The start succeeds although the vault is locked. The lock is found after connecting, which is
  // why the refusal arrives as vault:done.
  ASSERT_TRUE(started) << started.error().text();
  // The roles are mirrored: a code that says take makes the App the giver, even though the method
  // is named VaultTakeStart.
  EXPECT_EQ(started->role, "give");
  EXPECT_EQ(started->phase, "connect");
  // The accepted session stays in s to the end, so the connection is not dropped from this side
  // before the App refuses.
  auto s = accepted.get();
  ASSERT_TRUE(s) << s.error().text();
  auto done = waitDone();
  EXPECT_EQ(done["error"], "vault is locked: it can only be given from an open vault");
  EXPECT_EQ(done["role"], "give");
  EXPECT_TRUE(tempCopies().empty());
}

TEST_F(VaultXferTest, ACodeWithoutDialableAddressesEndsTheHandOver) {
  // A host name, port 0 and an IPv6 address: the code can be parsed, but none of the three may be
  // dialled.
  const std::string code = R"({"v":2,"kind":"vault","role":"give","addr":["localhost:80",)"
                           R"("10.0.0.1:0","[::1]:5"],"pin":")" +
                           std::string(32, 'a') + "\"}";
  auto started = app->VaultTakeStart(code);
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(started->role, "take");
  // The code is accepted and the run begins; the addresses are judged inside the run, so the error
  // comes by event and not from the start.
  EXPECT_EQ(started->phase, "connect");
  auto done = waitDone();
  EXPECT_EQ(done["error"], "the code has no device address");
  EXPECT_EQ(done["role"], "take");
}

}  // namespace
}  // namespace velmora::desktop::testing
