// The native module, libvelmora-native.so: everything of ours that needs GTK or WebKitGTK. The
// native windows with their web views, GTK's file chooser and the display's clipboard. The
// executable loads it only when it shows windows (platform/native_module.hpp) and finds the entry
// points below by name; each has the type of the public function it stands behind, and the module
// calls back into the executable's own code (it exports its symbols), never a copy of it.
//
// Thread safety and ownership: as for the functions they stand behind.
#pragma once

#include <expected>
#include <memory>

#include "platform/clipboard.hpp"
#include "shell/shell.hpp"

#define VELMORA_NATIVE_ENTRY extern "C" __attribute__((visibility("default")))

// shell::newNativeApplication. It opens the display, and from then on
// platform::newDisplayClipboard gives GTK's clipboard, served by the application's loop.
VELMORA_NATIVE_ENTRY
std::expected<std::unique_ptr<velmora::shell::Application>, velmora::util::Error>
velmora_native_application(velmora::shell::AppOptions opts);

// shell::nativeDialogs.
VELMORA_NATIVE_ENTRY velmora::shell::DialogFn velmora_native_dialogs(
    velmora::shell::Application& app);

namespace velmora::platform {

// GTK's clipboard on the default display; GTK is touched only on the thread that runs its loop
// (or in place when none does). Also built into the tests that try it on a display of their own.
[[nodiscard]] std::expected<std::unique_ptr<Clipboard>, util::Error> newGtkClipboard();

}  // namespace velmora::platform
