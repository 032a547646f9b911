/*
 * Checks cancellation and deadlines of Context, and the blocking and closing rules of
 * BlockingQueue. Ending a context ends those made from it and wakes their waiters; closing a queue
 * refuses new items but still hands out the queued ones. Several tests block a thread on purpose
 * and then join it, so a lost wake-up shows as a hang and not as a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "util/context.hpp"

namespace velmora::util {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsButNotParents) {
  const Context root = Context::background();
  const Context mid = root.withCancel();
  const Context leaf = mid.withTimeout(1h);
  const Context sibling = root.withCancel();
  EXPECT_FALSE(leaf.done());
  // False means the time ran out while the context was still live.
  EXPECT_FALSE(leaf.waitFor(1ms));

  // The thread waits on the leaf while its parent is cancelled, so the join returns only if the
  // cancel travels down.
  std::thread waiter([&] { leaf.wait(); });
  mid.cancel();
  waiter.join();

  ASSERT_TRUE(leaf.err());
  EXPECT_TRUE(leaf.err()->is(errCanceled()));
  EXPECT_EQ(leaf.err()->text(), "context canceled");
  EXPECT_TRUE(leaf.stopToken().stop_requested());
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  // A context made from an ended one starts ended, with the same reason.
  EXPECT_TRUE(mid.withTimeout(1h).err()->is(errCanceled()));
  // The first reason stays.
  leaf.cancel();
  EXPECT_TRUE(leaf.err()->is(errCanceled()));
}

TEST(Context, DeadlineEndsContextAndChildren) {
  const Context parent = Context::background().withTimeout(1ms);
  // Asks for an hour but cannot outlive its parent, which ends after 1 ms.
  const Context child = parent.withTimeout(1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());  // the earlier deadline wins

  child.wait();
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(errDeadlineExceeded()));
  EXPECT_FALSE(child.err()->is(errCanceled()));
  EXPECT_EQ(child.err()->text(), "context deadline exceeded");
  // Returns at once, as the context has already ended.
  EXPECT_TRUE(parent.waitFor(1h));
  EXPECT_TRUE(parent.err()->is(errDeadlineExceeded()));
  // Cancelling after the deadline keeps the deadline as the reason.
  parent.cancel();
  EXPECT_TRUE(parent.err()->is(errDeadlineExceeded()));
  EXPECT_FALSE(Context::background().deadline());
}

TEST(BlockingQueue, ManyProducersAndConsumersSeeEveryItemOnce) {
  // Room for 8 items against 4000 pushed, so producers have to wait for consumers.
  BlockingQueue<int> q(8);
  constexpr int kProducers = 4, kEach = 1000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // Gives every item its own number from 0 to 3999, which is also its index in seen.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.push(p * kEach + i));
    });
  std::vector<int> seen(kProducers * kEach, 0);
  std::mutex seenMu;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c)
    consumers.emplace_back([&] {
      while (auto v = q.pop()) {
        std::lock_guard lock(seenMu);
        ++seen[static_cast<std::size_t>(*v)];
      }
    });
  // The producers must finish before the close, since a push after it is refused. The consumers
  // are joined after it, because their loops end only once the queue is closed and empty.
  for (auto& t : producers) t.join();
  q.close();
  for (auto& t : consumers) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
  EXPECT_FALSE(q.push(1));
}

TEST(BlockingQueue, CloseWakesWaitersAndKeepsQueuedItems) {
  BlockingQueue<std::string> q(1);
  ASSERT_TRUE(q.push("first"));
  EXPECT_FALSE(q.tryPush("full"));
  // Starts as true, so the false checked below can come only from the push.
  std::atomic<bool> pushed{true};
  // The queue is full, so the push fails whether it was already waiting at the close or came after
  // it.
  std::thread blockedPush([&] { pushed = q.push("second"); });
  q.close();
  blockedPush.join();
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.pop(), "first");
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_EQ(q.tryPop(), std::nullopt);

  BlockingQueue<int> empty;
  std::thread blockedPop([&] { EXPECT_EQ(empty.pop(), std::nullopt); });
  empty.close();
  blockedPop.join();
}

TEST(BlockingQueue, PopStopsWhenContextEnds) {
  BlockingQueue<int> q;
  const Context ctx = Context::background().withCancel();
  // Starts with a value, so the empty result must come from pop.
  std::optional<int> got = 42;
  std::thread t([&] { got = q.pop(ctx); });
  ctx.cancel();
  t.join();
  EXPECT_EQ(got, std::nullopt);

  EXPECT_EQ(q.pop(Context::background().withTimeout(1ms)), std::nullopt);
  ASSERT_TRUE(q.push(7));
  // A live context does not get in the way of an item that is already queued.
  EXPECT_EQ(q.pop(Context::background().withTimeout(1h)), 7);
}

}  // namespace
}  // namespace velmora::util
