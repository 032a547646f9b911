// The GTK clipboard and the hotkey grab on a private Xvfb display; skipped when none can start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/xdisplay.hpp"
#include "native/native.hpp"
#include "platform/clipboard.hpp"
#include "platform/focus.hpp"
#include "platform/hotkey.hpp"
#include "platform/idle.hpp"

namespace velmora::platform {
namespace {

using namespace std::chrono_literals;
namespace xd = testing::xdisplay;

std::unique_ptr<Clipboard> displayClipboard() {
  auto cb = newGtkClipboard();
  EXPECT_TRUE(cb) << cb.error().text();
  return cb ? std::move(*cb) : nullptr;
}

bool hasLine(const std::string& list, const std::string& line) {
  return ("\n" + list).find("\n" + line + "\n") != std::string::npos;
}

TEST(DisplayClipboard, SecretOffersTheHintTargetBesideTheText) {
  VELMORA_NEED_DISPLAY();
  auto cb = displayClipboard();
  ASSERT_TRUE(cb);
  xd::Client other;

  auto w = cb->writeTextSecret("hunter2 ü");
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_NE(w->seq, 0u);
  EXPECT_TRUE(w->failedMarkers.empty());
  const auto targets = other.read("TARGETS");
  ASSERT_TRUE(targets);
  EXPECT_TRUE(hasLine(*targets, "x-kde-passwordManagerHint")) << *targets;
  EXPECT_TRUE(hasLine(*targets, "UTF8_STRING")) << *targets;
  EXPECT_EQ(other.read("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(other.read("UTF8_STRING"), "hunter2 ü");
  EXPECT_EQ(*cb->readText(), "hunter2 ü");
  EXPECT_EQ(cb->sequenceNumber(), w->seq);

  // A plain copy carries no hint.
  ASSERT_TRUE(cb->writeText("plain"));
  const auto plain = other.read("TARGETS");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(hasLine(*plain, "x-kde-passwordManagerHint")) << *plain;
  EXPECT_EQ(other.read("UTF8_STRING"), "plain");

  auto nul = cb->writeTextSecret(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "clipmon: the text does not fit in the clipboard");
  EXPECT_EQ(other.read("UTF8_STRING"), "plain");
}

TEST(DisplayClipboard, SequenceMovesWhenAnyoneElseCopies) {
  VELMORA_NEED_DISPLAY();
  auto cb = displayClipboard();
  ASSERT_TRUE(cb);
  xd::Client other;

  // Another program takes the clipboard.
  auto w = cb->writeTextSecret("s1");
  ASSERT_TRUE(w);
  other.take();
  const auto afterOther = cb->sequenceNumber();
  EXPECT_NE(afterOther, w->seq);
  EXPECT_EQ(cb->sequenceNumber(), afterOther);  // stable while nothing happens

  // Another part of this process copies through GTK directly (the web view, the shell).
  w = cb->writeTextSecret("s2");
  ASSERT_TRUE(w);
  EXPECT_TRUE(!other.owns());
  xd::onGtk([] { gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "web", -1); });
  EXPECT_NE(cb->sequenceNumber(), w->seq);
  EXPECT_EQ(*cb->readText(), "web");

  // An empty write leaves the display without a clipboard owner.
  ASSERT_TRUE(cb->writeText("x"));
  const auto before = cb->sequenceNumber();
  ASSERT_TRUE(cb->writeText(""));
  EXPECT_NE(cb->sequenceNumber(), before);
  EXPECT_TRUE(other.noOwner());
  EXPECT_EQ(*cb->readText(), "");
}

TEST(DisplayClipboard, SystemClipboardSwitchesFromMemoryToTheDisplay) {
  VELMORA_NEED_DISPLAY();
  SystemClipboard sys;
  ASSERT_TRUE(sys.writeText("in memory"));
  EXPECT_FALSE(sys.onDisplay());
  // Until the native shell sets the display's clipboard there is none to switch to.
  setDisplayClipboard(nullptr);
  EXPECT_EQ(sys.useDisplay().error().text(), "clipboard: no display is open");
  EXPECT_FALSE(sys.onDisplay());
  setDisplayClipboard(&newGtkClipboard);
  ASSERT_TRUE(sys.useDisplay());
  EXPECT_TRUE(sys.onDisplay());
  xd::Client other;
  ASSERT_TRUE(sys.writeTextSecret("on screen"));
  EXPECT_EQ(other.read("UTF8_STRING"), "on screen");
  EXPECT_EQ(*sys.readText(), "on screen");
}

TEST(Hotkey, GrabSeesTheKeyRefusesASecondGrabAndReleasesOnStop) {
  VELMORA_NEED_DISPLAY();
  if (xd::run({"xdotool", "version"}) != 0)
    GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
  const HotkeySpec spec{0x76, HotkeyCtrl | HotkeyShift};  // Ctrl+Shift+V
  const util::Error taken("clipmon: Ctrl+Shift+V is already taken by another program");
  std::atomic<int> presses{0};
  auto hk = GlobalHotkey::grab(
      spec, [&] { ++presses; }, taken);
  ASSERT_TRUE(hk) << hk.error().text();

  ASSERT_EQ(xd::run({"xdotool", "key", "ctrl+shift+v"}), 0);
  for (int i = 0; i < 500 && presses.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(presses.load(), 1);
  // Other combinations of the key are not ours.
  ASSERT_EQ(xd::run({"xdotool", "key", "ctrl+v"}), 0);
  ASSERT_EQ(xd::run({"xdotool", "key", "ctrl+shift+v"}), 0);
  for (int i = 0; i < 500 && presses.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(presses.load(), 2);

  auto second = GlobalHotkey::grab(
      spec, [] {}, taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "clipmon: Ctrl+Shift+V is already taken by another program");

  (*hk)->stop();
  auto again = GlobalHotkey::grab(
      spec, [] {}, taken);
  EXPECT_TRUE(again) << again.error().text();
}

// Runs in a process of its own (a death test re-executes the binary) with a display of its own:
// the X11 module stays unmapped until a question is asked under a display. Each failed step exits
// with its own code.
bool x11ModuleMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libvelmora-x11.so") != std::string::npos) return true;
  return false;
}

[[noreturn]] void x11ModuleOnFirstUseUnderADisplay() {
  const std::string display = std::getenv("DISPLAY");
  if (x11ModuleMapped()) std::exit(2);
  ::unsetenv("DISPLAY");
  const bool idle = userIdleTime().has_value();
  if (!idle || activeWindow() != 0 || hotkeysAvailable() || x11ModuleMapped()) std::exit(3);
  ::setenv("DISPLAY", display.c_str(), 1);
  auto x11 = userIdleTime();
  if (!x11) std::exit(4);
  if (!x11ModuleMapped()) std::exit(5);
  std::exit(0);
}

TEST(X11Module, OpenedByTheFirstQuestionUnderADisplayOnly) {
  VELMORA_NEED_DISPLAY();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(x11ModuleOnFirstUseUnderADisplay(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora::platform
