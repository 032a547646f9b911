// Auto-lock: while the vault is open, a watcher checks every 15 seconds whether the session is
// locked or the user has been idle for the delay (`TESSARY_AUTOLOCK` in Go duration syntax, five
// minutes by default), and then locks the vault through the application's lock action.
//
//   desktop::AutoLock watcher({.unlocked = [&] { ... }, .lockNow = [&] { app.Lock(); ... }});
//   watcher.start();   // on entering the main window; a second start while running does nothing
//   watcher.stop();    // from App.Lock and the vault reset
//
// A probe that fails or is absent counts as "not locked" and "not idle". The watcher stops itself
// when it finds the vault no longer unlocked, and after it has locked it.
//
// Thread safety: `start`, `stop` and `running` may be called from any thread, also from inside the
// hooks (the lock action calls `stop` through App.Lock). The hooks run on the time source's timer
// thread without any lock of the watcher held. Ownership: the watcher borrows its time source,
// which must outlive it; destroying the watcher stops it and waits for a check in progress.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "desktop/timesource.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::desktop {

inline constexpr util::Duration autoLockPoll = std::chrono::seconds(15);
inline constexpr util::Duration autoLockDefaultDelay = std::chrono::minutes(5);

// The watcher's settings. An absent probe is never consulted.
struct autoLockProbes {
  std::function<std::expected<util::Duration, util::Error>()> idle;
  std::function<std::expected<bool, util::Error>()> locked;
  util::Duration delay = autoLockDefaultDelay;
  util::Duration poll = autoLockPoll;
};

// `TESSARY_AUTOLOCK` when it parses as a positive duration, else five minutes.
[[nodiscard]] util::Duration autoLockDelay();
// The platform's probes, the delay read from the environment now and the 15-second poll.
[[nodiscard]] autoLockProbes defaultAutoLockProbes();

// Writes the auto-lock record to `stdLog` and the error log (kind "autolock").
void logAutoLock(const std::function<void(const std::string&)>& stdLog);

class AutoLock {
 public:
  struct Hooks {
    // Whether a vault is loaded and unlocked (the application reads it under its own lock).
    std::function<bool()> unlocked;
    // Locks the vault and shows the authentication window (App.Lock, then App.EnterAuth).
    std::function<void()> lockNow;
    // The standard log; empty writes to standard error.
    std::function<void(const std::string&)> stdLog;
  };

  explicit AutoLock(Hooks hooks, TimeSource& time = systemTimeSource());
  ~AutoLock();
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;

  // Starts watching with the default probes; false (and nothing changes) while a watcher runs.
  bool start();
  bool start(autoLockProbes probes);
  // Ends the running watcher at once, if any.
  void stop();
  [[nodiscard]] bool running() const;

 private:
  struct Run;
  void schedule(const std::shared_ptr<Run>& run);
  void tick(const std::shared_ptr<Run>& run);
  // Ends `run` if it is still the current one; false when it was not.
  bool finish(const std::shared_ptr<Run>& run);

  Hooks hooks_;
  TimeSource& time_;
  mutable std::mutex mu_;
  std::shared_ptr<Run> current_;
};

}  // namespace velmora::desktop
