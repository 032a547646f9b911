/*
 * Runs one-shot callbacks after a delay, either in real time on a thread for each timer or in
 * virtual time inside `advance`. In both variants a `done` flag, read and written under a mutex,
 * settles the race between firing and stopping: whoever sets it first wins, and a later `stop`
 * returns false. Callbacks run with that mutex released, so they may start or stop timers
 * themselves.
 */
#include "desktop/timesource.hpp"

#include <algorithm>
#include <condition_variable>
#include <stop_token>
#include <thread>

namespace velmora::desktop {

namespace {

// One thread per timer: timers here are rare (one per secret copy), so a queue would be more
// code than it saves.
class ThreadTimer final : public Timer {
 public:
  // Held by both the timer object and its thread, so it stays valid when the thread is detached
  // and outlives the object.
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;  // fired or stopped
  };

  // `state_` is declared before `thread_`, so it is already built when the lambda copies it.
  ThreadTimer(util::Duration after, std::function<void()> fn)
      : state_(std::make_shared<State>()),
        thread_([st = state_, after, fn = std::move(fn)](std::stop_token stop) {
          {
            std::unique_lock lock(st->mu);
            // A steady clock keeps the delay unaffected by changes to the system's wall time.
            const auto deadline = std::chrono::steady_clock::now() + after;
            st->cv.wait_until(lock, stop, deadline, [&] { return st->done; });
            if (st->done || stop.stop_requested()) return;
            // Set before the lock is released, so from here on `stop` returns false even though
            // `fn` has not started yet.
            st->done = true;
          }
          fn();
        }) {}

  ~ThreadTimer() override {
    // The callback may drop the last handle from its own thread; joining there would deadlock.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      // Only wakes a waiting thread; the join comes from the destructor of `thread_`, which runs
      // after this body and waits for a running callback.
      stop();
    }
  }

  bool stop() override {
    std::lock_guard lock(state_->mu);
    if (state_->done) return false;
    state_->done = true;
    state_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<State> state_;
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<Timer> SystemTimeSource::afterFunc(util::Duration after, std::function<void()> fn) {
  return std::make_shared<ThreadTimer>(after, std::move(fn));
}

TimeSource& systemTimeSource() {
  static SystemTimeSource src;
  return src;
}

// `seq` breaks ties, so timers due at the same moment fire in the order they were started.
struct ManualTimeSource::Entry {
  util::Time due;
  std::uint64_t seq;
  std::function<void()> fn;
  bool done = false;
};

class ManualTimeSource::Handle final : public Timer {
 public:
  Handle(ManualTimeSource* src, std::shared_ptr<Entry> e) : src_(src), e_(std::move(e)) {}
  ~Handle() override { stop(); }
  bool stop() override {
    std::lock_guard lock(src_->mu_);
    if (e_->done) return false;
    // The entry only gets marked here; it stays in `timers_` until the next `advance` sweeps it
    // out.
    e_->done = true;
    return true;
  }

 private:
  // Not owned: the source must outlive its handles, since even their destructor locks its mutex.
  ManualTimeSource* src_;
  std::shared_ptr<Entry> e_;
};

util::Time ManualTimeSource::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<Timer> ManualTimeSource::afterFunc(util::Duration after, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  auto e = std::make_shared<Entry>(Entry{now_.add(after), nextSeq_++, std::move(fn)});
  timers_.push_back(e);
  return std::make_shared<Handle>(this, std::move(e));
}

void ManualTimeSource::advance(util::Duration d) {
  std::unique_lock lock(mu_);
  const auto target = now_.add(d);
  // The list is searched again on each round because a callback may have changed it. Example:
  // `advance` by 10 s with a timer due at 3 s whose callback starts one of 4 s. The clock reads 3
  // s in the first callback, the second fires at 7 s in the same call, and the clock ends at 10 s.
  for (;;) {
    std::erase_if(timers_, [](const auto& e) { return e->done; });
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const auto& a, const auto& b) {
      return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    });
    if (next == timers_.end() || (*next)->due > target) break;
    auto e = *next;
    e->done = true;
    // A timer started with a negative delay is due in the past; it fires without turning the clock
    // back.
    now_ = std::max(now_, e->due);
    // Callbacks may start or stop timers, so they run without the lock.
    lock.unlock();
    e->fn();
    lock.lock();
  }
  now_ = target;
}

std::size_t ManualTimeSource::pending() const {
  std::lock_guard lock(mu_);
  // Stopped entries may still be in the list, so its size would count too many.
  return static_cast<std::size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const auto& e) { return !e->done; }));
}

}  // namespace velmora::desktop
