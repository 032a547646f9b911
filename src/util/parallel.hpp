// Splitting a loop over a few threads.
//
// `parallelChunks(n, minPerThread, body)` calls body(begin, end) on contiguous chunks that cover
// [0, n) exactly once, using up to the machine's core count (at most 8) threads: the calling thread
// and the kept threads of the worker pool (worker_pool.hpp); it returns when every chunk is done.
// Inputs too small to be worth a thread run inline. The body must only touch state that is safe to
// share across its chunks; if it throws (say, out of memory), the first exception reaches the
// caller once every chunk that started has finished.
//
// `parallelBlocks(n, block, body)` does the same in blocks of `block` indices (the last may be
// shorter), which the threads take one after another as they become free: a thread that starts
// late or is held up on a busy machine does not hold up the rest.
//
// `clearSpread(v)` empties a vector whose elements are costly to destroy (they wipe what they held)
// in blocks on a few threads.
//
// `ScopedParallelism` sets how many threads the calls made from the current thread may use, for
// tests that compare a spread loop with the same loop on one thread, and for benchmarks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "util/worker_pool.hpp"

namespace velmora::util {

namespace detail {
inline thread_local std::size_t parallelismOverride = 0;
}  // namespace detail

// The thread count a loop started on this thread may use.
[[nodiscard]] inline std::size_t parallelism() noexcept {
  if (detail::parallelismOverride != 0) return detail::parallelismOverride;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

class ScopedParallelism {
 public:
  explicit ScopedParallelism(std::size_t threads) noexcept : saved_(detail::parallelismOverride) {
    detail::parallelismOverride = std::max<std::size_t>(threads, 1);
  }
  ScopedParallelism(const ScopedParallelism&) = delete;
  ScopedParallelism& operator=(const ScopedParallelism&) = delete;
  ~ScopedParallelism() { detail::parallelismOverride = saved_; }

 private:
  std::size_t saved_;
};

template <class Body>
void parallelChunks(std::size_t n, std::size_t minPerThread, Body&& body) {
  const std::size_t cores = parallelism();
  const std::size_t threads =
      std::clamp<std::size_t>(n / std::max<std::size_t>(minPerThread, 1), 1, cores);
  if (threads <= 1) {
    body(std::size_t{0}, n);
    return;
  }
  const std::size_t chunk = (n + threads - 1) / threads;
  const std::size_t chunks = (n + chunk - 1) / chunk;
  WorkerPool::shared().run(chunks, threads - 1,
                           [&](std::size_t k) { body(k * chunk, std::min(n, k * chunk + chunk)); });
}

template <class Body>
void parallelBlocks(std::size_t n, std::size_t block, Body&& body) {
  block = std::max<std::size_t>(block, 1);
  std::atomic<std::size_t> next{0};
  parallelChunks(n, block, [&](std::size_t, std::size_t) {
    for (std::size_t begin; (begin = next.fetch_add(block, std::memory_order_relaxed)) < n;)
      body(begin, std::min(n, begin + block));
  });
}

template <class T>
void clearSpread(std::vector<T>& v) {
  parallelBlocks(v.size(), 256, [&v](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) v[i] = T{};
  });
  v.clear();
}

}  // namespace velmora::util
