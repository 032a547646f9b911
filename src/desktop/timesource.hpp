// The desktop features' view of time: the wall clock and one-shot timers, behind an interface so
// tests can drive both by hand.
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

namespace velmora::desktop {

using Clock = std::chrono::system_clock;

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running; false when it already ran or is running.
  virtual bool stop() = 0;
};

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  [[nodiscard]] virtual Clock::time_point now() const = 0;
  // Calls `fn` once, `after` from now, unless stopped first.
  [[nodiscard]] virtual std::shared_ptr<Timer> afterFunc(Clock::duration after,
                                                         std::function<void()> fn) = 0;
};

[[nodiscard]] std::int64_t unixSeconds(Clock::time_point t) noexcept;

class SystemTimeSource final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }
  std::shared_ptr<Timer> afterFunc(Clock::duration after, std::function<void()> fn) override;
};

// The process-wide system source.
[[nodiscard]] TimeSource& systemTimeSource();

class ManualTimeSource final : public TimeSource {
 public:
  explicit ManualTimeSource(Clock::time_point start = Clock::time_point{} +
                                                      std::chrono::hours(24 * 365 * 50))
      : now_(start) {}

  Clock::time_point now() const override;
  std::shared_ptr<Timer> afterFunc(Clock::duration after, std::function<void()> fn) override;
  // Moves the clock forward, firing every timer due on the way at its own time.
  void advance(Clock::duration d);
  // Timers neither fired nor stopped.
  [[nodiscard]] std::size_t pending() const;

 private:
  struct Entry;
  class Handle;

  mutable std::mutex mu_;
  Clock::time_point now_;
  std::uint64_t nextSeq_ = 0;
  std::vector<std::shared_ptr<Entry>> timers_;
};

}  // namespace velmora::desktop
