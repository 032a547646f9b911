// The memory channel of module mode: the memory API on a loopback port behind a fresh bearer
// token, and the control file that tells the assistant's bridge where it is ({"port", "token",
// "pid"}).
//
//   ModuleHub hub(store);                              // closed
//   hub.Start({true, "", "/run/bridge/ctl.json"});     // open on a free port, file written
//   hub.Stop("user");                                  // file deleted, token wiped, server shut
//
// The channel stays open until it is stopped (by the user, a restart with other settings, a
// serving error or the application's exit); the vault's lock state does not touch it. Each open
// mints a new token, and the previous one stops working with its server. Every open and close
// goes to the error log under "module" and is announced as "module:status".
//
// Thread safety: every method may be called from any thread. Starts are serialised, so two
// overlapping starts leave one channel and one control file. The hub's own lock guards its fields
// only and is never held while the store (which takes the App's lock) is called.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/gateway/module_args.hpp"
#include "memoryapi/memoryapi.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace velmora::desktop {

struct ModuleStatusDto {
  bool active = false;
  std::string addr;  // "127.0.0.1:<port>" while active
  [[nodiscard]] util::Json toJson() const;
};

// Writes {"port","token","pid"} to `path` + ".tmp" (mode 0600) and renames it over `path`; the
// folder is made (mode 0700) when missing. Whatever the path names is replaced: it comes from the
// same user's command line. Errors: "module: control file directory: <cause>",
// "module: control file: <cause>".
[[nodiscard]] std::expected<void, util::Error> writeControlFile(const std::string& path, int port,
                                                                std::string_view token);

class ModuleHub {
 public:
  explicit ModuleHub(std::shared_ptr<memoryapi::Store> store);
  // Closes an open channel without an event or a log line.
  ~ModuleHub();
  ModuleHub(const ModuleHub&) = delete;
  ModuleHub& operator=(const ModuleHub&) = delete;

  // Opens the channel; nothing changes when it is open with the same settings, and other
  // settings close it first ("restart"). A failed start leaves the channel closed.
  [[nodiscard]] std::expected<void, util::Error> Start(const moduleControl& c);
  // Closes the channel for `reason`; the shutdown's error, if any. Closed already: success.
  [[nodiscard]] std::expected<void, util::Error> Stop(std::string_view reason);
  [[nodiscard]] ModuleStatusDto Status() const;

 private:
  struct Channel;
  // Stop for the channel `only` (any when null).
  [[nodiscard]] std::expected<void, util::Error> stop(std::string_view reason, const Channel* only);
  // Joins a channel's serving thread, or keeps it in selfClosed_ when it is the caller.
  void reap(std::thread t);

  std::shared_ptr<memoryapi::Store> store_;
  std::mutex startMu_;  // held for a whole Start
  mutable std::mutex mu_;
  std::shared_ptr<Channel> ch_;  // guarded by mu_; none while closed
  std::thread selfClosed_;       // guarded by mu_; a serving thread that closed its own channel
};

}  // namespace velmora::desktop
