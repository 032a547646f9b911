// The Linux forms of the desktop system services the application calls: the user's folders (XDG),
// opening files and addresses with the system (xdg-open through posix_spawn, never a shell),
// revealing a file in the file manager, the device's form factor, free disk space, and the
// single-instance lock that hands a second launch's arguments to the first process.
//
// Thread safety: every free function may run on any thread. `SingleInstance` calls its callback on
// its own listener thread; stop it (or destroy it) before what the callback uses goes away.
// Ownership: `SingleInstance` owns its lock file descriptor, socket and thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace velmora::platform {

// The home folder: $HOME, else the password database's entry.
[[nodiscard]] std::expected<std::string, util::Error> homeDir();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
[[nodiscard]] std::expected<std::string, util::Error> configDir();
// $XDG_STATE_HOME when it is an absolute path, else ~/.local/state.
[[nodiscard]] std::expected<std::string, util::Error> stateDir();
// $XDG_CACHE_HOME when it is an absolute path, else ~/.cache.
[[nodiscard]] std::expected<std::string, util::Error> cacheDir();
// The folder for received files: the XDG download folder (user-dirs.dirs), else ~/Downloads,
// created with mode 0755; when it cannot be created, the home folder itself.
[[nodiscard]] std::expected<std::string, util::Error> downloadsDir();

// Opens a file or folder with its default program. Executables and launcher (.desktop) files are
// never started that way: they are revealed in their folder instead.
[[nodiscard]] std::expected<void, util::Error> openWithSystem(const std::string& path);
// Opens a file received from a peer, but only a document: its type, by name and by content from
// the shared MIME database, must agree and be on the allow-list of documentTypes(). Anything
// else (programs, scripts, archives, web pages, unknown types) is revealed in its folder.
[[nodiscard]] std::expected<void, util::Error> openReceivedFile(const std::string& path);
// Whether openReceivedFile would open the file (true) or reveal it (false).
[[nodiscard]] bool isOpenableDocument(const std::string& path);
// The MIME types received files may be opened as.
[[nodiscard]] const std::vector<std::string_view>& documentTypes();
// Opens an address in the default browser; the caller has checked the address.
[[nodiscard]] std::expected<void, util::Error> openExternalURL(const std::string& url);
// Shows the file selected in the file manager (D-Bus FileManager1), else opens its folder.
[[nodiscard]] std::expected<void, util::Error> revealInFolder(const std::string& path);
// Hands a downloaded build over for the user to install: a package ("installer") goes to the
// system's package installer through xdg-open, which takes it from there (we never run it); an
// archive ("portable") is revealed in its folder for the user to unpack.
[[nodiscard]] std::expected<void, util::Error> handOverUpdate(const std::string& path,
                                                              std::string_view kind);
// True for a file the system would run rather than show: executable bits, or a .desktop file.
[[nodiscard]] bool isLaunchable(const std::string& path);

// "laptop" with a system battery, "desktop" without one, "" when the power supplies cannot be
// read. `root` is the power-supply class folder (tests point it elsewhere).
[[nodiscard]] std::string deviceForm(const std::string& root = "/sys/class/power_supply");

// Bytes available to this user on the file system holding `dir`.
[[nodiscard]] std::expected<std::uint64_t, util::Error> diskFreeBytes(const std::string& dir);

// The per-user runtime folder: $XDG_RUNTIME_DIR, else /tmp/velmora-<uid>; it must be a real
// folder owned by this user that no one else can read or enter (made so when we create it).
[[nodiscard]] std::expected<std::string, util::Error> runtimeDir();

// One running process per user and identifier. The first process holds a lock and listens on a
// UNIX socket beside it; a later one hands over its arguments there and is told to exit.
class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> args)>;
  enum class Role { Primary, HandedOver };

  // `dir` empty means runtimeDir(). As Primary, `onSecond` runs for every later launch (on the
  // listener thread) with that launch's arguments, program name first.
  [[nodiscard]] static std::expected<std::unique_ptr<SingleInstance>, util::Error> acquire(
      std::string_view id, const std::vector<std::string>& args, Callback onSecond,
      std::string dir = "");

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return role_; }
  // Stops listening and removes the socket; a Primary keeps its lock until destroyed.
  void stop();

 private:
  SingleInstance() = default;
  void serve();

  Role role_ = Role::HandedOver;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};  // written by stop() to end serve()
  std::string sockPath_;
  Callback onSecond_;
  std::thread thread_;
};

}  // namespace velmora::platform
