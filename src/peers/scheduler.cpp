// The real clock and its timers: one process-wide thread runs every due timer in turn.
#include <condition_variable>
#include <map>
#include <thread>

#include "peers/peers.hpp"

namespace velmora::peers {
namespace {

class SystemTimers final : public Scheduler {
 public:
  SystemTimers() : worker_([this](std::stop_token st) { run(st); }) {}
  // No join is written here: `worker_` is the last member, so it is destroyed first and its
  // destructor waits for the thread while the queue and mutex still exist.
  ~SystemTimers() override {
    worker_.request_stop();
    cv_.notify_all();
  }

  [[nodiscard]] Time now() const override { return util::SystemClock::instance().now(); }

  struct Entry final : Timer {
    std::mutex m;
    bool stopped = false;
    std::function<void()> fn;
    // A callback the worker has not yet taken will not run after this; one already taken may still
    // be running.
    void Stop() override {
      std::lock_guard l(m);
      stopped = true;
      fn = nullptr;
    }
  };

  std::shared_ptr<Timer> After(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->fn = std::move(fn);
    {
      std::lock_guard l(mu_);
      due_.emplace(std::chrono::steady_clock::now() + d, e);
    }
    cv_.notify_all();
    return e;
  }

 private:
  void run(std::stop_token st) {
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (due_.empty()) {
        cv_.wait(l, st, [&] { return !due_.empty(); });
        continue;
      }
      const auto when = due_.begin()->first;
      if (std::chrono::steady_clock::now() < when) {
        // Wakes early only for a timer due sooner: with the head due in 10 s, a new one at 3 s
        // ends the wait and one at 20 s does not. The map cannot be empty here, as only this
        // thread erases.
        cv_.wait_until(l, st, when, [&] { return due_.begin()->first < when; });
        continue;
      }
      auto e = due_.begin()->second;
      due_.erase(due_.begin());
      // The lock is dropped before the callback, which may therefore call After itself.
      l.unlock();
      std::function<void()> fn;
      {
        std::lock_guard el(e->m);
        if (!e->stopped) fn = std::move(e->fn);
        e->fn = nullptr;
      }
      if (fn) {
        try {
          fn();
        } catch (...) {
        }
      }
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Entry>> due_;
  std::jthread worker_;  // last: starts once the rest exists
};

}  // namespace

std::shared_ptr<Scheduler> SystemScheduler() {
  static const auto s = std::make_shared<SystemTimers>();
  return s;
}

}  // namespace velmora::peers
