// The clipboard features over the display's GTK clipboard, on a private Xvfb display (skipped
// when none can start): the 20-second clearing, a later copy by another program, clearing on lock
// and shutdown, and the hotkey's action.
#include <gtest/gtest.h>

#include "desktop/app_fixture.hpp"
#include "desktop/events.hpp"
#include "desktop/session/clipboard.hpp"
#include "native/native.hpp"
#include "platform/focus.hpp"
#include "platform/hotkey.hpp"
#include "shell/shell.hpp"

// Last: Xlib's macros (Status, Success, None) would break any header after it.
#include "common/xdisplay.hpp"

namespace velmora::desktop::testing {
namespace {

using namespace std::chrono_literals;
namespace xd = velmora::testing::xdisplay;

class DisplayClip : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (!xd::Server::get().ok()) GTEST_SKIP() << "no X display: " << xd::Server::get().why();
    auto cb = platform::newGtkClipboard();
    ASSERT_TRUE(cb) << cb.error().text();
    display = std::move(*cb);
    app.reset();
    app = NewApp({.path = vaultFile.string(), .clipboard = display.get(), .time = &time});
  }
  void TearDown() override {
    app.reset();
    display.reset();
    AppTest::TearDown();
  }

  ManualTimeSource time;
  std::unique_ptr<platform::Clipboard> display;
  xd::Client other;
};

TEST_F(DisplayClip, SecretLeavesAfterTwentySecondsUnlessSomeoneCopiedSince) {
  ASSERT_TRUE(app->clip().ClipCopySecret("hunter2", true));
  EXPECT_EQ(other.read("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(other.read("UTF8_STRING"), "hunter2");
  time.advance(secretClipTTL - 1s);
  EXPECT_EQ(other.read("UTF8_STRING"), "hunter2");
  time.advance(1s);
  EXPECT_TRUE(other.noOwner());
  EXPECT_EQ(*app->clip().ClipCaptureCurrent(), "");

  // The user copies in another program before the time is up: theirs stays.
  ASSERT_TRUE(app->clip().ClipCopySecret("hunter3", true));
  other.take();
  time.advance(secretClipTTL);
  EXPECT_TRUE(other.owns());

  // A plain copy in between also keeps the later text.
  ASSERT_TRUE(app->clip().ClipCopySecret("hunter4", true));
  ASSERT_TRUE(app->clip().ClipCopy("user text"));
  time.advance(secretClipTTL);
  EXPECT_EQ(other.read("UTF8_STRING"), "user text");
}

TEST_F(DisplayClip, LockAndShutdownClearAPendingSecretOnly) {
  createVault();
  ASSERT_TRUE(app->clip().ClipCopySecret("on lock", true));
  app->Lock();
  EXPECT_TRUE(other.noOwner());

  ASSERT_TRUE(app->Unlock("correct horse"));
  ASSERT_TRUE(app->clip().ClipCopySecret("on shutdown", true));
  ASSERT_TRUE(app->ServiceShutdown());
  EXPECT_TRUE(other.noOwner());

  // Someone else's text survives both.
  ASSERT_TRUE(app->clip().ClipCopySecret("mine", true));
  other.take();
  app->Lock();
  ASSERT_TRUE(app->ServiceShutdown());
  EXPECT_TRUE(other.owns());
}

// Records what was done to it.
class LogWindow final : public shell::Window {
 public:
  const std::string& name() const override { return name_; }
  void show() override { log += "show "; }
  void hide() override {}
  void focus() override { log += "focus "; }
  void reload() override {}
  bool isMinimised() override { return false; }
  void restore() override {}
  void setTitle(const std::string&) override {}
  void* nativeHandle() override { return nullptr; }
  void onFilesDropped(shell::FilesDropped) override {}
  std::string log;

 private:
  std::string name_ = "main";
};

TEST_F(DisplayClip, HotkeyTogglesTheOverlayOnlyWhileUnlocked) {
  if (xd::run({"xdotool", "version"}) != 0)
    GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
  LogWindow main;
  app->setWindows(nullptr, &main);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  int presses = 0;
  setEmitEventFn([&](std::string_view name, const util::Json&) {
    // The transport an unlock starts reports on its own schedule.
    if (name.starts_with("transport:")) return;
    std::lock_guard l(mu);
    events.emplace_back(name);
  });
  ASSERT_TRUE(startClipMonitor([&] {
    app->onClipHotkey();
    std::lock_guard l(mu);
    ++presses;
    cv.notify_all();
  }));
  EXPECT_TRUE(clipMonitorRunning());
  auto press = [&](int n) {
    ASSERT_EQ(xd::run({"xdotool", "key", "ctrl+shift+v"}), 0);
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return presses == n; }));
  };

  press(1);  // no vault yet
  createVault();
  app->Lock();
  press(2);  // locked
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(events.empty());
  }
  EXPECT_EQ(main.log, "");

  ASSERT_TRUE(app->Unlock("correct horse"));
  press(3);
  {
    std::lock_guard l(mu);
    EXPECT_EQ(events, std::vector<std::string>{"cliphist:toggle"});
  }
  EXPECT_EQ(main.log, "show focus ");

  ASSERT_TRUE(app->ServiceShutdown());  // releases the grab
  EXPECT_FALSE(clipMonitorRunning());
  auto again = platform::GlobalHotkey::grab(
      {0x76, platform::HotkeyCtrl | platform::HotkeyShift}, [] {}, util::Error("taken"));
  EXPECT_TRUE(again) << again.error().text();
  setEmitEventFn({});
  app->setWindows(nullptr, nullptr);
}

TEST_F(DisplayClip, PickGivesTheFocusBackToTheWindowThatHadIt) {
  LogWindow main;
  app->setWindows(nullptr, &main);
  createVault();
  ASSERT_TRUE(app->clip().ClipCopy("entry"));
  const auto id = app->clip().ClipHistory().at(0).id;
  other.actAsWindowManager();
  ASSERT_EQ(platform::activeWindow(), other.window());

  app->onClipHotkey();  // notes the active window, then shows ours
  EXPECT_EQ(main.log, "show focus ");
  ASSERT_TRUE(app->clip().ClipPick(id));
  EXPECT_EQ(other.nextActivation(), other.window());
  EXPECT_EQ(other.read("UTF8_STRING"), "entry");

  // The noted window is used once.
  ASSERT_TRUE(app->clip().ClipPick(id));
  EXPECT_EQ(other.nextActivation(1s), std::nullopt);
  app->setWindows(nullptr, nullptr);
}

TEST(ClipMonitor, NoDisplayNoGrabNoError) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved != nullptr ? saved : "";
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(startClipMonitor([] {}));
  EXPECT_FALSE(clipMonitorRunning());
  if (saved != nullptr) ::setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
}  // namespace velmora::desktop::testing
