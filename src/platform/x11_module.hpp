// The seam between the platform layer and the X display. Every call into Xlib, its screen-saver
// extension and XCB (idle time, the active window, key grabs) lives in the X11 module,
// libvelmora-x11.so, built from src/platform/module/ and opened from beside the executable the
// first time one of those features is used under a display (util/module.hpp). Browser mode and
// the command line never map the X libraries.
//
// The module is self-contained: it links the X libraries and calls none of our own code, so only
// standard types cross the seam.
//
// Thread safety: every function may be called from any thread; a key grab is stopped by its owner.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "util/error.hpp"

namespace velmora::platform::detail {

// A passive key grab on the root window, served by a thread of the module's own.
class X11KeyGrab {
 public:
  virtual ~X11KeyGrab() = default;
  // Releases the grab and ends the thread; waits for a running callback. Idempotent.
  virtual void stop() = 0;
};

enum class X11GrabFailure { CannotOpenDisplay, NoKeyForKeysym, Taken, Pipe };

struct X11GrabError {
  X11GrabFailure failure = X11GrabFailure::CannotOpenDisplay;
  int osError = 0;  // errno, for Pipe
};

struct X11Api {
  // The X server's idle time in milliseconds, or the reason it cannot tell
  // ("idle time: cannot open the X display", ...).
  std::expected<std::int64_t, std::string> (*idleMillis)();
  // _NET_ACTIVE_WINDOW of the root window, 0 when unknown.
  std::uint32_t (*activeWindow)();
  void (*activateWindow)(std::uint32_t window);
  // `mods` are X modifier bits (Shift, Control, Mod1, Mod4); Num Lock and Caps Lock are covered.
  std::expected<std::unique_ptr<X11KeyGrab>, X11GrabError> (*grabKey)(
      unsigned keysym, std::uint16_t mods, std::function<void()> onPress);
};

// Whether this build made the module (it had the X libraries); nothing is loaded to answer.
[[nodiscard]] bool x11ModuleBuilt();

// The module, opened on first use. Error: "<feature> unavailable: libvelmora-x11.so could not
// be loaded: <the loader's reason>", or "<feature> unavailable: this build has no X11 support".
[[nodiscard]] std::expected<const X11Api*, util::Error> x11Api(std::string_view feature);

}  // namespace velmora::platform::detail

// The module's one entry point.
extern "C" const velmora::platform::detail::X11Api* velmora_x11_module();
