// The process's helper threads for spread loops (parallel.hpp), started once and kept.
//
// A loop hands out the same job to a few helpers and works on it itself; a helper that comes to it
// late finds the work taken and goes back to waiting. Threads are never made per call: each new
// thread costs its start-up, and glibc gives every new thread an arena of its own, whose freed
// memory a process that keeps making threads never gets back.
//
// Thread safety: `run` may be called from any thread, a pool thread included. The pool lives until
// the process ends; its threads wait on a condition variable between jobs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace velmora::util {

class WorkerPool {
 public:
  // The shared pool, its threads started at the first call (as many as `threads`, at most).
  static WorkerPool& shared();

  // Calls chunk(k) once for every k in [0, chunks), on the calling thread and on up to `helpers`
  // pool threads, each taking the next chunk as it becomes free; returns when every chunk is
  // done. The caller never waits for a helper that has not started, so a busy pool (or a call
  // from a pool thread) only means the caller does more of the work itself. The first exception
  // a chunk throws reaches the caller once every chunk is done.
  void run(std::size_t chunks, std::size_t helpers, const std::function<void(std::size_t)>& chunk);

  // How many threads the pool runs; fewer than asked when the system refused some.
  [[nodiscard]] std::size_t threads() const noexcept;

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  void offer(std::shared_ptr<const std::function<void()>> job, std::size_t helpers);
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::util
