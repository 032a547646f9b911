#include "util/worker_pool.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace velmora::util {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::shared_ptr<const std::function<void()>>> queue;  // one entry per helper run
  std::size_t threads = 0;
};

WorkerPool& WorkerPool::shared() {
  // Never destroyed: a spread loop may run while static objects are torn down at exit, and the
  // threads, idle then, end with the process.
  static WorkerPool* const pool =
      new WorkerPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8) - 1);
  return *pool;
}

WorkerPool::WorkerPool(std::size_t threads) : state_(std::make_unique<State>()) {
  State* s = state_.get();
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      std::thread([s] {
        for (;;) {
          std::shared_ptr<const std::function<void()>> job;
          {
            std::unique_lock lk(s->mu);
            s->wake.wait(lk, [s] { return !s->queue.empty(); });
            job = std::move(s->queue.front());
            s->queue.pop_front();
          }
          (*job)();
        }
      }).detach();
      ++s->threads;
    } catch (const std::system_error&) {
      // Fewer helpers: the loops' callers do the rest themselves.
      break;
    }
  }
}

WorkerPool::~WorkerPool() = default;

void WorkerPool::offer(std::shared_ptr<const std::function<void()>> job, std::size_t helpers) {
  State* s = state_.get();
  helpers = std::min(helpers, s->threads);
  if (helpers == 0) return;
  {
    std::lock_guard lk(s->mu);
    for (std::size_t i = 0; i < helpers; ++i) s->queue.push_back(job);
  }
  if (helpers == 1)
    s->wake.notify_one();
  else
    s->wake.notify_all();
}

namespace {

// One spread loop: its chunks, taken in turn by whoever comes, and how many have finished.
struct Spread {
  const std::function<void(std::size_t)>* chunk;  // dereferenced only while chunks are left
  std::size_t chunks;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::condition_variable allDone;
  std::size_t finished = 0;   // guarded by mu
  std::exception_ptr failed;  // guarded by mu

  void work() noexcept {
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      std::exception_ptr e;
      try {
        (*chunk)(k);
      } catch (...) {
        e = std::current_exception();
      }
      std::lock_guard lk(mu);
      if (e && !failed) failed = std::move(e);
      if (++finished == chunks) allDone.notify_all();
    }
  }
};

}  // namespace

void WorkerPool::run(std::size_t chunks, std::size_t helpers,
                     const std::function<void(std::size_t)>& chunk) {
  if (chunks == 0) return;
  auto spread = std::make_shared<Spread>();
  spread->chunk = &chunk;
  spread->chunks = chunks;
  // A helper keeps the loop's state alive; it touches `chunk` only if a chunk is still left, and
  // none is once this call returns.
  if (helpers > 0 && chunks > 1)
    offer(std::make_shared<const std::function<void()>>([spread] { spread->work(); }),
          std::min(helpers, chunks - 1));
  spread->work();
  std::unique_lock lk(spread->mu);
  spread->allDone.wait(lk, [&] { return spread->finished == spread->chunks; });
  if (spread->failed) std::rethrow_exception(spread->failed);
}

std::size_t WorkerPool::threads() const noexcept {
  return state_->threads;
}

}  // namespace velmora::util
