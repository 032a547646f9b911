/*
 * Puts the X11 module's key grab behind an interface free of X11 types. Grabbing loads the module,
 * asks it for the key and turns its failure codes into error texts; on success the returned object
 * owns the grab. Stopping and destroying both end in the module's own stop.
 */
#include "platform/hotkey.hpp"

#include <cstdlib>

#include "platform/x11_module.hpp"

namespace velmora::platform {

// The grab itself, its X connection and its thread are the X11 module's.
struct GlobalHotkey::Impl {
  std::unique_ptr<detail::X11KeyGrab> grab;
};

bool hotkeysAvailable() {
  if (!detail::x11ModuleBuilt()) return false;
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

std::expected<std::unique_ptr<GlobalHotkey>, util::Error> GlobalHotkey::grab(
    HotkeySpec spec, std::function<void()> onPress, util::Error takenErr) {
  if (!detail::x11ModuleBuilt())
    return std::unexpected(util::Error("hotkey: this build has no X11 support"));
  auto api = detail::x11Api("hotkey");
  if (!api) return std::unexpected(api.error());
  // The modifier bits go through unconverted because the Hotkey constants have the same values as
  // the X11 masks.
  auto g = (*api)->grabKey(spec.keysym, static_cast<std::uint16_t>(spec.mods), std::move(onPress));
  if (!g) {
    switch (g.error().failure) {
      case detail::X11GrabFailure::CannotOpenDisplay:
        return std::unexpected(util::Error("hotkey: cannot open the X display"));
      case detail::X11GrabFailure::NoKeyForKeysym:
        return std::unexpected(util::Error("hotkey: no key for the keysym"));
      case detail::X11GrabFailure::Taken:
        return std::unexpected(std::move(takenErr));
      case detail::X11GrabFailure::Pipe:
        return std::unexpected(util::osError("hotkey: pipe", "", g.error().osError));
    }
    // Reached only when the failure matches no case above; without it control would go on to use a
    // grab that does not exist.
    return std::unexpected(util::Error("hotkey: cannot open the X display"));
  }
  auto impl = std::make_unique<Impl>();
  impl->grab = std::move(*g);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<GlobalHotkey>(new GlobalHotkey(std::move(impl)));
}

void GlobalHotkey::stop() {
  if (impl_ && impl_->grab) impl_->grab->stop();
}

GlobalHotkey::GlobalHotkey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GlobalHotkey::~GlobalHotkey() {
  stop();
}

}  // namespace velmora::platform
