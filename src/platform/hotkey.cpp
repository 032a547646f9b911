#include "platform/hotkey.hpp"

#include <cstdlib>
#include <thread>

#if defined(VELMORA_HAVE_XCB)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <vector>
#endif

namespace velmora::platform {

#if !defined(VELMORA_HAVE_XCB)

struct GlobalHotkey::Impl {};

bool hotkeysAvailable() {
  return false;
}

std::expected<std::unique_ptr<GlobalHotkey>, util::Error> GlobalHotkey::grab(HotkeySpec,
                                                                             std::function<void()>,
                                                                             util::Error) {
  return std::unexpected(util::Error("hotkey: this build has no X11 support"));
}

void GlobalHotkey::stop() {}

#else

namespace {

// Num Lock (Mod2) and Caps Lock must not switch the combination off.
constexpr std::uint16_t lockVariants[] = {0, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK,
                                          XCB_MOD_MASK_2 | XCB_MOD_MASK_LOCK};
constexpr std::uint16_t relevantMods =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

xcb_keycode_t keycodeOf(xcb_connection_t* c, unsigned keysym) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_keycode_t first = setup->min_keycode;
  const int count = setup->max_keycode - setup->min_keycode + 1;
  xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, first, static_cast<std::uint8_t>(count)), nullptr);
  if (r == nullptr) return 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
  const int per = r->keysyms_per_keycode;
  xcb_keycode_t found = 0;
  for (int k = 0; k < count && found == 0; ++k)
    for (int col = 0; col < per && col < 2; ++col)
      if (syms[k * per + col] == keysym) {
        found = static_cast<xcb_keycode_t>(first + k);
        break;
      }
  std::free(r);
  return found;
}

}  // namespace

struct GlobalHotkey::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_keycode_t code = 0;
  std::uint16_t mods = 0;
  int wake[2] = {-1, -1};
  std::function<void()> onPress;
  std::thread thread;

  void ungrab() {
    for (auto extra : lockVariants)
      xcb_ungrab_key(conn, code, root, static_cast<std::uint16_t>(mods | extra));
    xcb_flush(conn);
  }

  void handle(const xcb_generic_event_t* ev, xcb_timestamp_t& lastRelease) {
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
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn)) {
        handle(ev, lastRelease);
        std::free(ev);
      }
      if (xcb_connection_has_error(conn)) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
    }
  }

  ~Impl() {
    if (conn != nullptr) xcb_disconnect(conn);
    for (int f : wake)
      if (f >= 0) ::close(f);
  }
};

bool hotkeysAvailable() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

std::expected<std::unique_ptr<GlobalHotkey>, util::Error> GlobalHotkey::grab(
    HotkeySpec spec, std::function<void()> onPress, util::Error takenErr) {
  auto impl = std::make_unique<Impl>();
  int screen = 0;
  impl->conn = xcb_connect(nullptr, &screen);
  if (xcb_connection_has_error(impl->conn))
    return std::unexpected(util::Error("hotkey: cannot open the X display"));
  auto it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected(util::Error("hotkey: cannot open the X display"));
  impl->root = it.data->root;
  impl->code = keycodeOf(impl->conn, spec.keysym);
  if (impl->code == 0) return std::unexpected(util::Error("hotkey: no key for the keysym"));
  impl->mods = static_cast<std::uint16_t>(spec.mods & relevantMods);

  // A combination another client holds makes its grab fail with BadAccess.
  std::vector<xcb_void_cookie_t> cookies;
  for (auto extra : lockVariants)
    cookies.push_back(xcb_grab_key_checked(impl->conn, 1, impl->root,
                                           static_cast<std::uint16_t>(impl->mods | extra),
                                           impl->code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  bool taken = false;
  for (auto ck : cookies)
    if (xcb_generic_error_t* e = xcb_request_check(impl->conn, ck)) {
      taken = true;
      std::free(e);
    }
  if (taken) {
    impl->ungrab();  // ours only: another client's grab is not touched by our ungrab
    return std::unexpected(std::move(takenErr));
  }
  if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
    impl->ungrab();
    return std::unexpected(util::osError("hotkey: pipe", "", errno));
  }
  impl->onPress = std::move(onPress);
  auto* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<GlobalHotkey>(new GlobalHotkey(std::move(impl)));
}

void GlobalHotkey::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  const char b = 1;
  (void)!::write(impl_->wake[1], &b, 1);
  impl_->thread.join();
  impl_->ungrab();
}

#endif

GlobalHotkey::GlobalHotkey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalHotkey::~GlobalHotkey() {
  stop();
}

}  // namespace velmora::platform
