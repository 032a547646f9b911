#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "util/parallel.hpp"

namespace velmora::util {
namespace {

// Every index is covered exactly once by at most the set number of threads; too little work stays
// on the calling thread. The setting belongs to the scope and the thread that made it.
TEST(Parallel, ScopedThreadCountLimitsTheChunks) {
  struct Case {
    std::size_t n, threads, minPerThread, maxThreads;
  };
  for (const Case& c : {Case{0, 4, 16, 1}, Case{15, 4, 16, 1}, Case{1000, 4, 16, 4},
                        Case{1001, 3, 100, 3}, Case{1000, 8, 400, 2}, Case{777, 1, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.threads << " " << c.minPerThread);
    ScopedParallelism scope(c.threads);
    std::vector<std::atomic<int>> seen(c.n);
    std::mutex mu;
    std::set<std::thread::id> threads;
    parallelChunks(c.n, c.minPerThread, [&](std::size_t begin, std::size_t end) {
      {
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
      }
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    EXPECT_LE(threads.size(), c.maxThreads);
  }
  const std::size_t outside = parallelism();
  {
    ScopedParallelism one(1);
    EXPECT_EQ(parallelism(), 1u);
    std::size_t elsewhere = 0;
    std::thread([&] { elsewhere = parallelism(); }).join();
    EXPECT_EQ(elsewhere, outside);
  }
  EXPECT_EQ(parallelism(), outside);
}

// Blocks taken in turn cover every index exactly once, the last block cut short, whatever the
// thread count; too little work for two blocks stays on the calling thread.
TEST(Parallel, BlocksCoverEveryIndexOnce) {
  struct Case {
    std::size_t n, threads, block, maxThreads;
  };
  for (const Case& c : {Case{0, 4, 16, 1}, Case{15, 4, 16, 1}, Case{1000, 4, 16, 4},
                        Case{1001, 3, 100, 3}, Case{257, 8, 256, 1}, Case{777, 8, 1, 8}}) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.threads << " " << c.block);
    ScopedParallelism scope(c.threads);
    std::vector<std::atomic<int>> seen(c.n);
    std::mutex mu;
    std::set<std::thread::id> threads;
    parallelBlocks(c.n, c.block, [&](std::size_t begin, std::size_t end) {
      {
        std::lock_guard lk(mu);
        threads.insert(std::this_thread::get_id());
      }
      EXPECT_LE(end - begin, c.block);
      EXPECT_EQ(begin % c.block, 0u);
      for (std::size_t i = begin; i < end; ++i) ++seen[i];
    });
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    EXPECT_LE(threads.size(), c.maxThreads);
  }
}

// Running out of memory on a worker is the caller's error to answer, not the end of the process:
// the first exception arrives once every thread is done, whichever thread threw it.
TEST(Parallel, AnExceptionReachesTheCallerAfterEveryThreadEnds) {
  ScopedParallelism scope(4);
  for (const std::size_t failing : {std::size_t{0}, std::size_t{999}}) {
    std::atomic<int> running{0}, done{0};
    try {
      parallelBlocks(1000, 10, [&](std::size_t begin, std::size_t end) {
        ++running;
        if (begin <= failing && failing < end) {
          --running;
          throw std::bad_alloc();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++done;
        --running;
      });
      ADD_FAILURE() << "no exception for block at " << failing;
    } catch (const std::bad_alloc&) {
      EXPECT_EQ(running.load(), 0);
      EXPECT_EQ(done.load(), 99);
    }
  }
}

// Spread loops run on kept threads: however many loops run, they share the same few threads
// (each new thread would cost its start-up and a malloc arena of its own), and a loop started
// from inside another one's chunk finishes too, even with every kept thread busy.
TEST(Parallel, LoopsShareKeptThreadsAndMayNest) {
  ScopedParallelism scope(4);
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<std::size_t> covered{0};
  const auto note = [&] {
    std::lock_guard lk(mu);
    threads.insert(std::this_thread::get_id());
  };
  for (int round = 0; round < 50; ++round) {
    parallelBlocks(64, 1, [&](std::size_t, std::size_t) {
      note();
      // Each block spreads a loop of its own from whichever thread runs it.
      parallelChunks(100, 1, [&](std::size_t begin, std::size_t end) {
        note();
        covered += end - begin;
      });
    });
  }
  EXPECT_EQ(covered.load(), 50u * 64u * 100u);
  EXPECT_LE(threads.size(), WorkerPool::shared().threads() + 1);
}

}  // namespace
}  // namespace velmora::util
