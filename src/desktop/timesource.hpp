// The wall clock plus one-shot timers, behind an interface so tests can drive both by hand. A
// `TimeSource` is a `util::Clock`, so it also serves code that only reads the time.
//
// `SystemTimeSource` reads the system clock and runs each timer on its own thread.
// `ManualTimeSource` stands still until `advance` is called, which runs the timers that have come
// due, in order, on the calling thread. Thread safety: both are safe to share between threads.
// Ownership: the handle returned by `afterFunc` owns the timer; dropping the last handle stops it
// and, for the system source, waits for a callback already running, unless the handle is dropped
// by that callback itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/clock.hpp"

namespace velmora::desktop {

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running; false when it already ran or is running.
  virtual bool stop() = 0;
};

class TimeSource : public util::Clock {
 public:
  // Calls `fn` once, `after` from now, unless stopped first.
  [[nodiscard]] virtual std::shared_ptr<Timer> afterFunc(util::Duration after,
                                                         std::function<void()> fn) = 0;
};

class SystemTimeSource final : public TimeSource {
 public:
  util::Time now() const override { return util::SystemClock::instance().now(); }
  std::shared_ptr<Timer> afterFunc(util::Duration after, std::function<void()> fn) override;
};

// The process-wide system source.
[[nodiscard]] TimeSource& systemTimeSource();

class ManualTimeSource final : public TimeSource {
 public:
  // 2023-11-14T22:13:20Z unless told otherwise.
  explicit ManualTimeSource(util::Time start = util::Time::fromUnix(1700000000)) : now_(start) {}

  util::Time now() const override;
  std::shared_ptr<Timer> afterFunc(util::Duration after, std::function<void()> fn) override;
  // Moves the clock forward, firing every timer due on the way at its own time.
  void advance(util::Duration d);
  // Timers neither fired nor stopped.
  [[nodiscard]] std::size_t pending() const;

 private:
  struct Entry;
  class Handle;

  mutable std::mutex mu_;
  util::Time now_;
  std::uint64_t nextSeq_ = 0;
  std::vector<std::shared_ptr<Entry>> timers_;
};

}  // namespace velmora::desktop
