#include "platform/focus.hpp"

#include <cstdlib>
#include <cstring>

#if defined(VELMORA_HAVE_XCB)
#include <xcb/xcb.h>
#endif

namespace velmora::platform {

#if !defined(VELMORA_HAVE_XCB)

std::uint32_t activeWindow() {
  return 0;
}
void activateWindow(std::uint32_t) {}

#else

namespace {

// One short-lived connection with the root window and the EWMH atom.
struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t active = XCB_ATOM_NONE;

  Conn() {
    const char* d = std::getenv("DISPLAY");
    if (d == nullptr || *d == '\0') return;
    int screen = 0;
    c = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(c)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return;
    root = it.data->root;
    static constexpr char name[] = "_NET_ACTIVE_WINDOW";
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
  bool ok() const { return c != nullptr && root != 0 && active != XCB_ATOM_NONE; }
};

}  // namespace

std::uint32_t activeWindow() {
  Conn k;
  if (!k.ok()) return 0;
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      k.c, xcb_get_property(k.c, 0, k.root, k.active, XCB_ATOM_WINDOW, 0, 1), nullptr);
  if (r == nullptr) return 0;
  std::uint32_t w = 0;
  if (r->format == 32 && xcb_get_property_value_length(r) >= 4)
    std::memcpy(&w, xcb_get_property_value(r), sizeof w);
  std::free(r);
  return w;
}

void activateWindow(std::uint32_t window) {
  if (window == 0) return;
  Conn k;
  if (!k.ok()) return;
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = k.active;
  ev.data.data32[0] = 2;  // source: a pager-like request, which window managers honour
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(k.c, 0, k.root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  // A round trip before the connection closes: the server may drop requests it has not yet
  // handled from a client that has gone.
  std::free(xcb_get_input_focus_reply(k.c, xcb_get_input_focus(k.c), nullptr));
}

#endif

}  // namespace velmora::platform
