/*
 * Turns one runner function into the three dialog functions, telling it by a number which dialog
 * to show. The runner answers a list of paths; the single-path dialogs reduce it to its first
 * entry.
 */
#include "desktop/file_dialogs.hpp"

namespace velmora::desktop {

FileDialogs fileDialogsFrom(std::function<Result<std::vector<std::string>>(
                                int, const std::string&, const std::string&, const DialogFilters&)>
                                run) {
  FileDialogs d;
  if (!run) return d;
  // The runner receives these as 0, 1 and 2, so their order must match what it expects.
  enum { openOne, openMany, save };
  d.openOne = [run](const std::string& title) -> Result<std::optional<std::string>> {
    auto r = run(openOne, title, "", {});
    if (!r) return std::unexpected(r.error());
    // No path and no error means the user cancelled.
    if (r->empty()) return std::nullopt;
    return r->front();
  };
  d.openMany = [run](const std::string& title) { return run(openMany, title, "", {}); };
  d.saveAs = [run](const std::string& title, const std::string& name,
                   const DialogFilters& filters) -> Result<std::optional<std::string>> {
    auto r = run(save, title, name, filters);
    if (!r) return std::unexpected(r.error());
    if (r->empty()) return std::nullopt;
    return r->front();
  };
  return d;
}

}  // namespace velmora::desktop
