// What auto-lock asks the system: how long the user has been away, and whether the login session
// is locked.
//
// Idle time is the time since the last `noteUserActivity()`, which the shell calls when a page
// reports real keyboard or pointer input (process start counts as activity); the page's own timed
// calls never count. Under an X display (in a build with the screen-saver extension) the X server's
// idle time counts as well, and the shorter of the two wins: input anywhere on the desktop, or in
// a page of ours, keeps the vault open. The session lock is logind's LockedHint of the
// caller's session over the system bus. A probe that cannot tell returns an error; the caller
// treats that as "not idle" and "not locked", so a broken probe never locks anyone out.
//
// Thread safety: every function may be called from any thread. Ownership: nothing is kept
// between calls but the time of the last activity.
#pragma once

#include <chrono>
#include <expected>

#include "util/error.hpp"
#include "util/timefmt.hpp"

namespace velmora::platform {

// Marks user activity now.
void noteUserActivity();

// Time since the last keyboard or mouse input.
[[nodiscard]] std::expected<util::Duration, util::Error> userIdleTime();

// True while the session is locked; an error when logind does not answer.
[[nodiscard]] std::expected<bool, util::Error> sessionLocked();

namespace detail {
// The idle time that the activity mark gives at `now` (never negative).
[[nodiscard]] util::Duration idleSinceActivity(std::chrono::steady_clock::time_point now);
}  // namespace detail

}  // namespace velmora::platform
