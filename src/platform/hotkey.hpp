// A system-wide key combination: a passive grab of the key on the X root window, served by a
// thread of its own with its own X connection, so it works whatever the GUI toolkit's loop is
// doing. The grab covers the Num Lock and Caps Lock variants of the modifiers, ignores the
// keyboard's auto-repeat, and is released when the object is stopped or destroyed.
//
//   auto hk = platform::GlobalHotkey::grab({.keysym = 0x76, .mods = HotkeyCtrl | HotkeyShift},
//                                          [] { toggleOverlay(); });
//
// Thread safety: `stop` may be called from any thread but the hotkey's own (the callback must not
// stop its own hotkey). Ownership: the object owns the X connection and the thread; `onPress` is
// kept until the thread ends.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace velmora::platform {

inline constexpr unsigned HotkeyShift = 1u << 0;  // X11's ShiftMask
inline constexpr unsigned HotkeyCtrl = 1u << 2;   // ControlMask
inline constexpr unsigned HotkeyAlt = 1u << 3;    // Mod1Mask
inline constexpr unsigned HotkeySuper = 1u << 6;  // Mod4Mask

struct HotkeySpec {
  unsigned keysym = 0;  // an X keysym, lower-case for letters (0x76 is "v")
  unsigned mods = 0;    // Hotkey* bits
};

// Whether this build can grab keys at all (it has X11), and a display is named in $DISPLAY.
[[nodiscard]] bool hotkeysAvailable();

class GlobalHotkey {
 public:
  struct Impl;
  // Fails with "hotkey: cannot open the X display", "hotkey: no key for the keysym", or
  // `takenErr` when another client already grabbed the combination.
  [[nodiscard]] static std::expected<std::unique_ptr<GlobalHotkey>, util::Error> grab(
      HotkeySpec spec, std::function<void()> onPress, util::Error takenErr);
  ~GlobalHotkey();
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // Releases the grab and ends the thread; waits for a running callback.
  void stop();

 private:
  explicit GlobalHotkey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform
