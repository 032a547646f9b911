// An injectable source of the current wall-clock time.
//
// Code that stamps, expires or ages something takes a `const Clock&` so that tests can hold time
// still or move it by hand with `FakeClock`. `SystemClock::instance()` is the real clock and
// lives for the whole process. Thread safety: both clocks may be read and, for the fake, set
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "util/timefmt.hpp"

namespace velmora::util {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual Time now() const = 0;
};

class SystemClock final : public Clock {
 public:
  [[nodiscard]] Time now() const override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return Time::fromUnix(0, ns);
  }
  static const SystemClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  [[nodiscard]] Time now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

// The one expiry rule of the system: a deadline in Unix seconds is already past in its own
// second. The sync server, the share-link parser and the link registry all judge by it, so no
// moment exists at which one of them still serves a link another calls dead.
[[nodiscard]] constexpr bool isExpired(std::int64_t expiresAtUnix, std::int64_t nowUnix) noexcept {
  return nowUnix >= expiresAtUnix;
}

}  // namespace velmora::util
