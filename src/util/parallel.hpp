// Splitting a loop over a few threads.
//
// `parallelChunks(n, minPerThread, body)` calls body(begin, end) on contiguous chunks that cover
// [0, n) exactly once, using up to the machine's core count (at most 8) threads, the calling thread
// included; it returns when every chunk is done. Inputs too small to be worth a thread run inline.
// The body must not throw and must only touch state that is safe to share across its chunks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace velmora::util {

template <class Body>
void parallelChunks(std::size_t n, std::size_t minPerThread, Body&& body) {
  const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  const std::size_t threads =
      std::clamp<std::size_t>(n / std::max<std::size_t>(minPerThread, 1), 1, cores);
  if (threads <= 1) {
    body(std::size_t{0}, n);
    return;
  }
  const std::size_t chunk = (n + threads - 1) / threads;
  std::vector<std::jthread> workers;
  workers.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t begin = t * chunk, end = std::min(n, begin + chunk);
    if (begin >= end) break;
    // A thread that cannot start leaves its chunk to the calling thread.
    try {
      workers.emplace_back([&body, begin, end] { body(begin, end); });
    } catch (const std::system_error&) {
      body(begin, end);
    }
  }
  body(std::size_t{0}, std::min(n, chunk));
}

}  // namespace velmora::util
