// The X11 module, libvelmora-x11.so: every call into Xlib, the screen-saver extension and XCB
// (see platform/x11_module.hpp).
#include "platform/x11_module.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace velmora::platform::detail {
namespace {

// Opens and closes a connection of its own per call. The result starts out as the
// missing-extension error and is overwritten once the extension is found, so the single exit below
// can close the display in each case.
std::expected<std::int64_t, std::string> idleMillis() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return std::unexpected("idle time: cannot open the X display");
  std::expected<std::int64_t, std::string> out =
      std::unexpected("idle time: the X server has no screen-saver extension");
  int event = 0, error = 0;
  if (XScreenSaverQueryExtension(dpy, &event, &error)) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info != nullptr && XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info) != 0)
      out = static_cast<std::int64_t>(info->idle);
    else
      out = std::unexpected("idle time: the screen-saver query failed");
    if (info != nullptr) XFree(info);
  }
  XCloseDisplay(dpy);
  return out;
}

// One short-lived connection with the root window and the EWMH atom.
struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active = XCB_ATOM_NONE;

  // Each early return leaves root or active at its empty value, which is how ok() recognises a
  // connection that can't be used. xcb_connect returns an object even on failure, and the
  // destructor must still release it.
  Conn() {
    int screen = 0;
    c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The setup lists the screens in order, so the preferred one is reached by stepping that many
    // times; running out of screens leaves root at 0.
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return;
    root = it.data->root;
    static constexpr char name[] = "_NET_ACTIVE_WINDOW";
    // The 1 asks for the atom only if it already exists. If no client has ever created it, the
    // reply holds XCB_ATOM_NONE and ok() is false. The length leaves out the terminating zero.
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (r != nullptr) {
      active = r->atom;
      std::free(r);
    }
  }
  ~Conn() {
    if (c != nullptr) xcb_disconnect(c);
  }
  // A copy would disconnect the same connection twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return c != nullptr && root != 0 && active != XCB_ATOM_NONE; }
};

std::uint32_t activeWindow() {
  Conn k;
  if (!k.ok()) return 0;
  // Reads a single 32-bit unit from offset 0, which is room for one window id.
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      k.c, xcb_get_property(k.c, 0, k.root, k.active, XCB_ATOM_WINDOW, 0, 1), nullptr);
  if (r == nullptr) return 0;
  std::uint32_t w = 0;
  // A property that is not set comes back with format 0 and no data, so the id stays 0.
  if (r->format == 32 && xcb_get_property_value_length(r) >= 4)
    std::memcpy(&w, xcb_get_property_value(r), sizeof w);
  std::free(r);
  return w;
}

void activateWindow(std::uint32_t window) {
  Conn k;
  if (!k.ok()) return;
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = k.active;
  ev.data.data32[0] = 2;  // source: a pager-like request, which window managers honour
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // The message goes to the root window with the substructure masks because the window manager
  // selects those there; sent without them it would not arrive as a request to the manager.
  xcb_send_event(k.c, 0, k.root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  // A round trip before the connection closes: the server may drop requests it has not yet
  // handled from a client that has gone.
  std::free(xcb_get_input_focus_reply(k.c, xcb_get_input_focus(k.c), nullptr));
}

// Num Lock (Mod2) and Caps Lock must not switch the combination off.
constexpr std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK,
                                          XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};
// Leaves out the two lock bits, so a press made with Num Lock on still compares equal to the
// requested modifiers.
constexpr std::uint16_t relevantMods =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// Returns the first keycode that carries the keysym, or 0 when there is none; 0 is free for this
// because X keycodes start at 8.
xcb_keycode_t keycodeOf(xcb_connection_t* c, unsigned keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_keycode_t first = setup->min_keycode;
  // The full range of 8 to 255 gives 248, which still fits the 8-bit count of the request.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, first, static_cast<std::uint8_t>(count)), nullptr);
  if (r == nullptr) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  const int per = r->keysyms_per_keycode;
  xcb_keycode_t found = 0;
  // The table holds `per` keysyms for each keycode, and only the first two columns, plain and
  // shifted, are searched. With a first keycode of 8, a match in row 47 gives keycode 55.
  for (int k = 0; k < count && found == 0; ++k)
    for (int col = 0; col < per && col < 2; ++col)
      if (syms[k * per + col] == keysym) {
        found = static_cast<xcb_keycode_t>(first + k);
        break;
      }
  std::free(r);
  return found;
}

// One grabbed combination with its connection and thread. The fields are filled in before the
// thread starts and are not changed while it runs. From then on the thread reads the events, and
// stop() reaches it only through the wake pipe.
class KeyGrab final : public X11KeyGrab {
 public:
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_keycode_t code = 0;
  std::uint16_t mods = 0;
  // Read end, then write end; -1 marks an end that was never opened, which the destructor skips.
  int wake[2] = {-1, -1};
  std::function<void()> onPress;
  std::thread thread;

  KeyGrab() = default;
  KeyGrab(const KeyGrab&) = delete;
  KeyGrab& operator=(const KeyGrab&) = delete;

  // Must go through the same lock variants as the grab, or some of them would stay held. The flush
  // matters because xcb otherwise keeps the requests in its buffer.
  void ungrab() {
    for (auto extra : lockVariants)
      xcb_ungrab_key(conn, code, root, static_cast<std::uint16_t>(mods | extra));
    xcb_flush(conn);
  }

  // `lastRelease` carries the time of the key's latest release from one call to the next; 0 means
  // none has been seen.
  void handle(const xcb_generic_event_t* ev, xcb_timestamp_t& lastRelease) {
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // compared.
    const auto type = ev->response_type & 0x7f;
    if (type == XCB_KEY_RELEASE) {
      const auto* k = reinterpret_cast<const xcb_key_release_event_t*>(ev);
      if (k->detail == code) lastRelease = k->time;
      return;
    }
    if (type != XCB_KEY_PRESS) return;
    const auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev);
    if (k->detail != code || (k->state & relevantMods) != mods) return;
    // Auto-repeat sends a release and a press with one time stamp: only the first press counts.
    if (lastRelease != 0 && lastRelease == k->time) return;
    onPress();
  }

  void run() {
    const int fd = xcb_get_file_descriptor(conn);
    xcb_timestamp_t lastRelease = 0;
    for (;;) {
      // The queue is emptied before waiting: xcb may already have read events into memory, and
      // poll would not report those on the socket.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        handle(ev, lastRelease);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn)) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // Waits without a timeout. A signal only leads to another round, while other poll errors end
      // the thread.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  void stop() override {
    // Covers a thread that never started and one already joined, so repeated stops and the
    // destructor after a stop do nothing here.
    if (!thread.joinable()) return;
    const char b = 1;
    (void)!::write(wake[1], &b, 1);
    // Waits for a callback in progress, and the keys are released only once the event loop has
    // ended.
    thread.join();
    ungrab();
  }

  // The order counts: the thread uses both the connection and the pipe, so it must end before they
  // are closed.
  ~KeyGrab() override {
    stop();
    if (conn != nullptr) xcb_disconnect(conn);
    for (int f : wake)
      if (f >= 0) ::close(f);
  }
};

// Each early return destroys `g`, which closes the connection and any pipe. Keys already grabbed
// are released explicitly before the later returns.
std::expected<std::unique_ptr<X11KeyGrab>, X11GrabError> grabKey(unsigned keysym,
                                                                 std::uint16_t mods,
                                                                 std::function<void()> onPress) {
  auto g = std::make_unique<KeyGrab>();
  int screen = 0;
  g->conn = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(g->conn))
    return std::unexpected(X11GrabError{X11GrabFailure::CannotOpenDisplay});
  auto it = xcb_setup_roots_iterator(xcb_get_setup(g->conn));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected(X11GrabError{X11GrabFailure::CannotOpenDisplay});
  g->root = it.data->root;
  g->code = keycodeOf(g->conn, keysym);
  if (g->code == 0) return std::unexpected(X11GrabError{X11GrabFailure::NoKeyForKeysym});
  // Bits outside the four supported modifiers are dropped, since handle() compares against masked
  // state and would otherwise never match.
  g->mods = static_cast<std::uint16_t>(mods & relevantMods);

  // A combination another client holds makes its grab fail with BadAccess.
  std::vector<xcb_void_cookie_t> cookies;
  // The server matches modifiers exactly, so each lock state needs a grab of its own: Control (4)
  // is grabbed as 4, 20, 6 and 22. All requests are sent before the first check, so they don't
  // each wait for a round trip.
  for (auto extra : lockVariants)
    cookies.push_back(xcb_grab_key_checked(g->conn, 1, g->root,
                                           static_cast<std::uint16_t>(g->mods | extra), g->code,
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  bool taken = false;
  // Goes through all cookies even after a failure, so that each error is collected and freed.
  for (auto ck : cookies)
    if (xcb_generic_error_t* e = xcb_request_check(g->conn, ck)) {
      taken = true;
      std::free(e);
    }
  if (taken) {
    g->ungrab();  // ours only: another client's grab is not touched by our ungrab
    return std::unexpected(X11GrabError{X11GrabFailure::Taken});
  }
  if (::pipe2(g->wake, O_CLOEXEC) != 0) {
    const int err = errno;
    g->ungrab();
    return std::unexpected(X11GrabError{X11GrabFailure::Pipe, err});
  }
  // Set before the thread starts, because the first key press may call it at once.
  g->onPress = std::move(onPress);
  // The object stays at this address when the unique_ptr is moved to the caller, and its
  // destructor joins the thread, so the pointer outlives its use.
  auto* raw = g.get();
  g->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11KeyGrab>(std::move(g));
}

}  // namespace
}  // namespace velmora::platform::detail

// C linkage keeps the symbol name unmangled, so it can be looked up by its plain name in the
// loaded library.
extern "C" __attribute__((visibility("default"))) const velmora::platform::detail::X11Api*
velmora_x11_module() {
  // Static, so the returned pointer stays valid for as long as the module is loaded.
  static constexpr velmora::platform::detail::X11Api api{
      .idleMillis = velmora::platform::detail::idleMillis,
      .activeWindow = velmora::platform::detail::activeWindow,
      .activateWindow = velmora::platform::detail::activateWindow,
      .grabKey = velmora::platform::detail::grabKey,
  };
  return &api;
}
