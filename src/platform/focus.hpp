// The desktop's active window, for handing the focus back after our window took it: read and set
// through the window manager's _NET_ACTIVE_WINDOW (EWMH) on the X display named by $DISPLAY.
// Without a display, an X11 build or a window manager that keeps the property, there is no active
// window (0) and activating does nothing.
//
// Thread safety: both functions may be called from any thread; each opens its own short X
// connection. Ownership: nothing is kept between calls.
#pragma once

#include <cstdint>

namespace velmora::platform {

// The active window's id, 0 when unknown.
[[nodiscard]] std::uint32_t activeWindow();
// Asks the window manager to activate `window` (ignored for 0).
void activateWindow(std::uint32_t window);

}  // namespace velmora::platform
