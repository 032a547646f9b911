// The native file dialogs the shell installs, and browser mode's stand-in for them, shared by
// every feature that lets the user choose a file (sending to a nearby device, vault copies).
//
//   app.setFileDialogs(fileDialogsFrom(run));     // the shell's dialogs
//   auto open = dialogs.files().openOne;          // a copy, called without any lock
//
// Thread safety: `FileChooser` may be used from any thread; its lock is held only while the
// functions are set or copied, never while one runs. Ownership: one per App.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/result.hpp"

namespace velmora::desktop {

// A file type a save dialog offers: its display name and its globs.
struct DialogFilter {
  std::string name;
  std::vector<std::string> patterns;
};
using DialogFilters = std::vector<DialogFilter>;

// The native file dialogs, installed by the shell. Each answers the chosen path(s), or nothing
// when the user cancelled. A save dialog offers `filters` first and every other file as well.
struct FileDialogs {
  std::function<Result<std::optional<std::string>>(const std::string& title)> openOne;
  std::function<Result<std::vector<std::string>>(const std::string& title)> openMany;
  std::function<Result<std::optional<std::string>>(
      const std::string& title, const std::string& name, const DialogFilters& filters)>
      saveAs;
};

// Browser mode's stand-in for the dialogs: the page chooses a file through its own file input and
// uploads it, and downloads a file made for it. `isUpload` says whether a path is such an upload;
// `stage` gives a private path for a file the page will download.
struct PageFiles {
  std::function<bool(const std::string& path)> isUpload;
  std::function<Result<std::string>(const std::string& name)> stage;
};

// The App's dialogs over the shell's; an empty function gives none.
[[nodiscard]] FileDialogs fileDialogsFrom(
    std::function<Result<std::vector<std::string>>(
        int kind, const std::string& title, const std::string& name, const DialogFilters& filters)>
        run);

// The dialogs and page files installed now; each feature copies what it calls.
class FileChooser {
 public:
  void setFiles(FileDialogs d) {
    std::lock_guard lk(mu_);
    files_ = std::move(d);
  }
  void setPage(PageFiles f) {
    std::lock_guard lk(mu_);
    page_ = std::move(f);
  }
  [[nodiscard]] FileDialogs files() const {
    std::lock_guard lk(mu_);
    return files_;
  }
  [[nodiscard]] PageFiles page() const {
    std::lock_guard lk(mu_);
    return page_;
  }

 private:
  mutable std::mutex mu_;
  FileDialogs files_;  // guarded by mu_
  PageFiles page_;     // guarded by mu_
};

}  // namespace velmora::desktop
