// The one event emitter of the back end, and the files-dropped event of the main window.
//
// `emitEvent` sends a named event with a JSON payload to every window through the replaceable
// `emitEventFn`; start-up installs the shell's emitter, and before that events are dropped.
// Thread safety: `emitEvent` may be called from any thread; the emitter runs after the lock that
// guards it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::desktop {

using EventFn = std::function<void(std::string_view name, const util::Json& payload)>;

// Replaces the emitter (start-up, tests); an empty function drops events.
void setEmitEventFn(EventFn fn);
void emitEvent(std::string_view name, const util::Json& payload);

// The same for events meant for one window only (by its name, "auth" or "main").
using WindowEventFn =
    std::function<void(std::string_view window, std::string_view name, const util::Json& payload)>;
void setEmitToWindowFn(WindowEventFn fn);
// False when no emitter is installed yet, so nothing could be delivered.
bool emitEventTo(std::string_view window, std::string_view name, const util::Json& payload);

inline constexpr std::size_t maxDroppedFiles = 64;

// The checked, symlink-resolved form of a local regular file's absolute path; nothing for
// relative and network paths, folders, devices, pipes, sockets and paths that do not resolve.
[[nodiscard]] std::optional<std::string> localRegularFile(std::string_view path);

struct DroppedFiles {
  std::vector<std::string> accepted;  // resolved, in drop order, no duplicates
  std::int64_t skipped = 0;
};
[[nodiscard]] DroppedFiles filterDroppedFiles(const std::vector<std::string>& paths);

struct DropDetails {
  std::string elementId;
  std::map<std::string, std::string> attrs;
};

// The payload of "transport:files-dropped": {"files", "target"?, "attrs"?, "skipped"?}.
[[nodiscard]] util::Json filesDroppedEvent(const DroppedFiles& d,
                                           const std::optional<DropDetails>& details);
// Filters the drop and emits "transport:files-dropped"; nothing is read or sent here.
void handleFilesDropped(const std::vector<std::string>& paths,
                        const std::optional<DropDetails>& details);

}  // namespace velmora::desktop
