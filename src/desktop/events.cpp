/*
 * Passes named events to whichever emitter is installed and turns a file drop into one such event.
 * A drop goes through the filter, which resolves and checks each path, then into a JSON payload,
 * then out by name to the emitter. The two emitters share one lock; sending takes it shared and
 * copies the function, replacing takes it exclusively.
 */
#include "desktop/events.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <shared_mutex>

namespace velmora::desktop {
namespace {

std::shared_mutex emitEventMu;
EventFn emitEventFn;
WindowEventFn emitToWindowFn;

bool networkPath(std::string_view p) {
  return p.starts_with("//") || p.starts_with("\\\\");
}

}  // namespace

void setEmitEventFn(EventFn fn) {
  std::unique_lock lk(emitEventMu);
  emitEventFn = std::move(fn);
}

void emitEvent(std::string_view name, const util::Json& payload) {
  EventFn fn;
  {
    std::shared_lock lk(emitEventMu);
    fn = emitEventFn;
  }
  // Runs on the copy with the lock released, so an emitter may itself install another one without
  // deadlock. A send that already holds its copy can still run the old emitter after a
  // replacement.
  if (fn) fn(name, payload);
}

void setEmitToWindowFn(WindowEventFn fn) {
  std::unique_lock lk(emitEventMu);
  emitToWindowFn = std::move(fn);
}

bool emitEventTo(std::string_view window, std::string_view name, const util::Json& payload) {
  WindowEventFn fn;
  {
    std::shared_lock lk(emitEventMu);
    fn = emitToWindowFn;
  }
  if (!fn) return false;
  fn(window, name, payload);
  return true;
}

std::optional<std::string> localRegularFile(std::string_view path) {
  if (path.empty() || path[0] != '/' || networkPath(path)) return std::nullopt;
  const std::string p(path);
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  // Links are resolved now, so the network test is repeated on the result and lstat looks at the
  // target itself.
  const std::string resolved(buf);
  if (networkPath(resolved)) return std::nullopt;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return resolved;
}

DroppedFiles filterDroppedFiles(const std::vector<std::string>& paths) {
  DroppedFiles d;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    // Paths after the 64th accepted one are counted without being resolved: 70 distinct good files
    // give 64 accepted and 6 skipped.
    if (d.accepted.size() >= maxDroppedFiles) {
      ++d.skipped;
      continue;
    }
    auto r = localRegularFile(p);
    // Duplicates are found by resolved path, so a file and a symlink to it are accepted once and
    // skipped once.
    if (!r || !seen.insert(*r).second) {
      ++d.skipped;
      continue;
    }
    d.accepted.push_back(std::move(*r));
  }
  return d;
}

util::Json filesDroppedEvent(const DroppedFiles& d, const std::optional<DropDetails>& details) {
  util::Json ev;
  // An empty list is sent as null, not as an empty array; the other members are left out when they
  // have nothing to say.
  ev["files"] = d.accepted.empty() ? util::Json(nullptr) : util::Json(d.accepted);
  if (details && !details->elementId.empty()) ev["target"] = details->elementId;
  if (details && !details->attrs.empty()) {
    util::Json attrs = util::Json::object();
    for (const auto& [k, v] : details->attrs) attrs[k] = v;  // sorted, as map keys are written
    ev["attrs"] = std::move(attrs);
  }
  if (d.skipped != 0) ev["skipped"] = d.skipped;
  return ev;
}

void handleFilesDropped(const std::vector<std::string>& paths,
                        const std::optional<DropDetails>& details) {
  emitEvent("transport:files-dropped", filesDroppedEvent(filterDroppedFiles(paths), details));
}

}  // namespace velmora::desktop
