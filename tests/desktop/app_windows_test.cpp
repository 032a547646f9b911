/*
 * Drives the app through two recording windows and checks the order of calls they receive when the
 * app locks, unlocks, swaps windows or runs a biometric prompt. The fixture gives the app pointers
 * to its own windows and installs an emitter that collects event names, so both links are cut
 * before the fixture goes. The prompt tests build a new app around their own verifier and get the
 * outcome as an event from another thread, so they wait for it under a mutex. At the end they put
 * back an app without that verifier.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "desktop/events.hpp"
#include "shell/shell.hpp"

#if defined(VELMORA_HAVE_FAKE_FPRINTD)
#include "fake_fprintd.hpp"
#endif

namespace velmora::desktop::testing {
namespace {

// Records what was done to it, in order.
class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  void show() override { log += "show "; }
  void hide() override { log += "hide "; }
  void focus() override { log += "focus "; }
  void reload() override { log += "reload "; }
  bool isMinimised() override { return false; }
  void restore() override { log += "restore "; }
  void setTitle(const std::string&) override {}
  void* nativeHandle() override { return nullptr; }
  void onFilesDropped(shell::FilesDropped) override {}
  // Clears the flag and reports whether it had been set in one atomic step. The log gets "enable "
  // even when the window was not disabled, so a test sees the call itself and not just its effect.
  bool ensureEnabled() override {
    log += "enable ";
    return disabled.exchange(false);
  }
  std::string log;
  std::atomic<bool> disabled = false;  // as a system prompt may leave it

 private:
  std::string name_;
};

class Windows : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app->setWindows(&auth, &main);
    setEmitEventFn([this](std::string_view name, const util::Json&) { events.emplace_back(name); });
  }
  // The emitter captures this and the app holds the addresses of auth and main, so both are
  // cleared before the base fixture ends and the members are destroyed.
  void TearDown() override {
    setEmitEventFn({});
    app->setWindows(nullptr, nullptr);
    AppTest::TearDown();
  }
  FakeWindow auth{"auth"};
  FakeWindow main{"main"};
  std::vector<std::string> events;
};

TEST_F(Windows, PaletteShortcutActsOnlyWhileUnlocked) {
  app->PaletteShortcut();  // no vault
  createVault();
  app->Lock();
  app->PaletteShortcut();  // locked
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(main.log, "");

  ASSERT_TRUE(app->Unlock("correct horse"));
  app->PaletteShortcut();
  // Exactly one event: the two calls made without an open vault neither emitted nor were kept for
  // later.
  EXPECT_EQ(events, std::vector<std::string>{"palette:open"});
  EXPECT_EQ(main.log, "show focus ");
}

TEST_F(Windows, EnterMainAndEnterAuthSwapTheWindows) {
  createVault();
  app->EnterMain();
  EXPECT_EQ(main.log, "reload show focus ");
  EXPECT_EQ(auth.log, "hide ");
  main.log.clear();
  auth.log.clear();
  // The way back is not a mirror of EnterMain: main is reloaded before it is hidden, while auth
  // was just hidden above. With no prompt open, auth also gets "enable " before it takes the
  // focus.
  app->EnterAuth();
  EXPECT_EQ(auth.log, "reload show enable focus ");
  EXPECT_EQ(main.log, "reload hide ");
  app->Lock();
  auth.log.clear();
  app->raiseExisting();
  EXPECT_EQ(auth.log, "show focus ") << "the sign-in window fits a locked vault";
}

// A prompt that stays open until the test answers it.
class HeldVerifier final : public platform::BiometricVerifier {
 public:
  int checkAvailable() override { return 0; }
  // Blocks the calling thread until answerWith stores a result. open is set under the lock and the
  // wait then releases it, so waitOpen returns only once the prompt has been entered. answer is
  // not cleared, so a second request would return the earlier result at once.
  int requestVerify(void*, std::string_view) override {
    std::unique_lock lk(mu);
    open = true;
    cv.notify_all();
    cv.wait(lk, [this] { return answer.has_value(); });
    return *answer;
  }
  void waitOpen() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return open; });
  }
  void answerWith(int result) {
    std::lock_guard lk(mu);
    answer = result;
    // Both waits share cv but test different conditions, so waking all of them makes sure the
    // right one sees its change.
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::optional<int> answer;
};

TEST_F(Windows, ThePromptKeepsTheSignInWindowUntilItEndsThenReturnsItToInput) {
  HeldVerifier verifier;
  app = NewApp({.path = vaultFile.string(), .verifier = &verifier});
  // SetUp gave the windows to the previous app, so the new one has to be told about them too.
  app->setWindows(&auth, &main);
  setErrorLogPath((dir / "errors.log").string());
  setErrorLogScanner(std::make_shared<QuietScanner>());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> toAuth;
  // Runs on whichever thread emits, hence the lock. The views are joined into an owned string
  // because they need not outlive the call.
  setEmitToWindowFn([&](std::string_view window, std::string_view name, const util::Json& p) {
    std::lock_guard lk(mu);
    toAuth.push_back(std::string(window) + " " + std::string(name) + " " + p.dump());
    cv.notify_all();
  });
  createVault();
  app->Lock();

  app->BiometricAuth("Unlock with biometrics");
  // Starting the prompt does not wait for it. Without this line EnterAuth could run before the
  // verifier was entered, and the checks would not cover an open prompt.
  verifier.waitOpen();
  EXPECT_TRUE(app->biometricPromptPending());
  auth.disabled = true;  // the system disabled the window under its prompt
  auth.log.clear();
  app->EnterAuth();  // auto-lock or the lock command while the prompt is open
  EXPECT_EQ(auth.log, "reload show focus ") << "the open prompt keeps the window";
  EXPECT_TRUE(auth.disabled);

  verifier.answerWith(6);  // cancelled: the window comes back whatever the outcome
  {
    // The condition is tested before the first sleep, so an event that arrived before this point
    // is not missed.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !toAuth.empty(); }));
  }
  EXPECT_EQ(toAuth.front(), R"(auth common:biometric {"ok":false,"error":"cancelled"})");
  // No further wait is needed: the window is enabled again and the log line written before the
  // event goes out.
  EXPECT_FALSE(auth.disabled);
  const std::string log = readFile(dir / "errors.log");
  EXPECT_NE(log.find(R"("kind":"biometric","message":"the sign-in window was left disabled by the )"
                     R"(system after the prompt; returned to input")"),
            std::string::npos)
      << log;

  // The event goes out just before the prompt's task ends.
  for (int i = 0; i < 1000 && app->biometricPromptPending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop gives up after 1000 sleeps of 5 ms, about five seconds, so a prompt that never ends
  // fails here instead of hanging the test.
  ASSERT_FALSE(app->biometricPromptPending());
  auth.disabled = true;
  auth.log.clear();
  app->EnterAuth();  // no prompt open now
  EXPECT_EQ(auth.log, "reload show enable focus ");
  EXPECT_FALSE(auth.disabled);

  // The emitter refers to mu, cv and toAuth on this stack frame, so it is removed before they go.
  setEmitToWindowFn({});
  app->setWindows(nullptr, nullptr);
  app = NewApp({.path = vaultFile.string()});  // done with the verifier before it goes
  setErrorLogPath("");
  setErrorLogScanner(nullptr);
}

#if defined(VELMORA_HAVE_FAKE_FPRINTD)
// The whole road on Linux: the system fingerprint service (a stand-in on a private bus) confirms
// the user, and the vault opens with the key held for it; closing the prompt cancels.
TEST_F(Windows, AFingerprintOnTheSystemServiceUnlocksTheVault) {
  ::velmora::testing::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no private D-Bus bus: " << bus.error();
  const ::velmora::testing::FprintAttempt noMatch{{{"verify-no-match", true}}, false};
  const ::velmora::testing::FprintAttempt match{{{"verify-match", true}}, false};
  // After a wrong finger and a right one, nobody touches the reader any more.
  ::velmora::testing::FakeFprintd svc(bus.address(), {.attempts = {noMatch, match, {}}});
  ASSERT_TRUE(svc.ready());
  auto verifier = platform::newFprintVerifier({.busAddress = bus.address()});
  app = NewApp({.path = vaultFile.string(), .verifier = verifier.get()});
  app->setWindows(&auth, &main);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> toAuth;
  setEmitToWindowFn([&](std::string_view window, std::string_view name, const util::Json& p) {
    std::lock_guard lk(mu);
    toAuth.push_back(std::string(window) + " " + std::string(name) + " " + p.dump());
    cv.notify_all();
  });
  // Takes the oldest event off the queue, waiting up to 60 seconds. After a timeout it returns an
  // empty string instead of calling front() on an empty vector, so the caller's comparison fails
  // as well.
  auto nextEvent = [&] {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return !toAuth.empty(); }));
    std::string e = toAuth.empty() ? "" : toAuth.front();
    if (!toAuth.empty()) toAuth.erase(toAuth.begin());
    return e;
  };

  createVault();
  ASSERT_TRUE(app->AddItem("note", "kept", {}).has_value());
  EXPECT_TRUE(app->BiometricAvailable());
  ASSERT_TRUE(app->BiometricEnable().has_value());
  app->Lock();
  ASSERT_FALSE(app->List().has_value());

  app->BiometricAuth("Unlock with biometrics");
  EXPECT_EQ(nextEvent(), R"(auth common:biometric {"ok":true})");
  ASSERT_TRUE(app->BiometricUnlock().has_value());
  auto items = app->List();
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 1u);
  // One BiometricAuth call led to both starts, the miss and then the match. The miss sent no event
  // of its own, since the first one taken from the queue was the success.
  EXPECT_EQ(svc.counts().verifyStarts, 2);
  EXPECT_FALSE(svc.counts().claimed);

  app->Lock();
  app->BiometricAuth("Unlock with biometrics");
  // The count runs on from the first prompt, 2 + 1 = 3. Waiting for it makes the cancel reach a
  // prompt that is already reading.
  ASSERT_TRUE(svc.waitForVerifyStarts(3, std::chrono::seconds(60)));
  app->BiometricCancel();
  EXPECT_EQ(nextEvent(), R"(auth common:biometric {"ok":false,"error":"cancelled"})");
  ASSERT_FALSE(app->BiometricUnlock().has_value());
  EXPECT_FALSE(app->List().has_value());
  EXPECT_FALSE(svc.counts().claimed);
  EXPECT_EQ(svc.counts().claims, svc.counts().releases);

  setEmitToWindowFn({});
  app->setWindows(nullptr, nullptr);
  app = NewApp({.path = vaultFile.string()});  // done with the verifier before it goes
}
#endif

}  // namespace
}  // namespace velmora::desktop::testing
