/*
 * Answers two questions for auto-lock: how long the user has been idle and whether the session is
 * locked. Idle time combines an in-process activity mark, stored as an atomic, with the X server's
 * figure when a display is named. The lock state is read from logind over a system bus connection
 * opened and closed within the call.
 */
#include "platform/idle.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/x11_module.hpp"
#if defined(VELMORA_HAVE_SDBUS)
#include <systemd/sd-bus.h>
#endif

namespace velmora::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Raw steady-clock ticks, so changes to the wall clock don't alter the idle time.
std::atomic<SteadyClock::rep> lastActivity{SteadyClock::now().time_since_epoch().count()};

bool haveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

}  // namespace

void noteUserActivity() {
  // Relaxed order is enough, since no other data is published along with the mark.
  lastActivity.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

namespace detail {
util::Duration idleSinceActivity(SteadyClock::time_point now) {
  const SteadyClock::time_point last{
      SteadyClock::duration(lastActivity.load(std::memory_order_relaxed))};
  // Another thread may store a newer mark after the caller took `now`; the result is then zero
  // instead of negative.
  if (now <= last) return util::Duration::zero();
  return std::chrono::duration_cast<util::Duration>(now - last);
}
}  // namespace detail

std::expected<util::Duration, util::Error> userIdleTime() {
  const util::Duration reported = detail::idleSinceActivity(SteadyClock::now());
  if (detail::x11ModuleBuilt() && haveDisplay()) {
    auto x11 = detail::x11Api("idle time");
    // A failing X probe is returned as an error, not replaced by the activity mark alone.
    if (!x11) return std::unexpected(x11.error());
    auto x = (*x11)->idleMillis();
    if (!x) return std::unexpected(util::Error(x.error()));
    // With 5000 ms from the X server and page input 2000 ms ago, the result is 2000 ms.
    return std::min<util::Duration>(std::chrono::milliseconds(*x), reported);
  }
  return reported;
}

std::expected<bool, util::Error> sessionLocked() {
#if defined(VELMORA_HAVE_SDBUS)
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0)
    return std::unexpected(util::osError("session lock: system bus", "", -r));
  sd_bus_error err{};  // SD_BUS_ERROR_NULL, without its C compound literal
  // sd-bus writes a 'b' property as an int, so a bool here would be too small.
  int locked = 0;
  // "auto" is logind's name for the caller's own session.
  const int r = sd_bus_get_property_trivial(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
      "org.freedesktop.login1.Session", "LockedHint", &err, 'b', &locked);
  std::expected<bool, util::Error> out = locked != 0;
  if (r < 0) {
    out = std::unexpected(
        util::Error(std::string("session lock: ") +
                    (err.message != nullptr ? err.message : "logind did not answer")));
  }
  // The message was copied into `out` above, so the error can be released now.
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return out;
#else
  return std::unexpected(util::Error("session lock: unknown on this build"));
#endif
}

}  // namespace velmora::platform
