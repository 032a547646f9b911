// Cancellation with deadlines, and a closable queue for workers.
//
// `Context` is the Go-style token a long call or a worker watches: it ends when someone calls
// `cancel()`, when its deadline passes, or when its parent ends, and then `err()` names why:
// `errCanceled()` ("context canceled") or `errDeadlineExceeded()` ("context deadline
// exceeded"), the same values every time so callers can test with `Error::is`. A child never
// outlives its parent's end; cancelling a child leaves the parent alone. `stopToken()` bridges to
// std::stop_token for code built on std::jthread and std::condition_variable_any. Copies share
// one state.
//
// `BlockingQueue<T>` is a FIFO that producers close when they are done; consumers then drain
// what is left and get nothing more. It can be bounded, and a consumer can stop waiting when a
// context ends. Thread safety: both types may be used from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "util/error.hpp"

namespace velmora::util {

[[nodiscard]] const Error& errCanceled();
[[nodiscard]] const Error& errDeadlineExceeded();

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A context that never ends.
  [[nodiscard]] static Context background();

  [[nodiscard]] Context withCancel() const;
  // The child's deadline is the earlier of `deadline` and this context's.
  [[nodiscard]] Context withDeadline(SteadyTime deadline) const;
  [[nodiscard]] Context withTimeout(std::chrono::nanoseconds timeout) const {
    return withDeadline(std::chrono::steady_clock::now() + timeout);
  }

  // Ends this context and its children with errCanceled(); later calls change nothing.
  void cancel() const;
  [[nodiscard]] bool done() const { return err().has_value(); }
  // Why the context ended, or nothing while it is live.
  [[nodiscard]] std::optional<Error> err() const;
  [[nodiscard]] std::optional<SteadyTime> deadline() const;
  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or `d` passes; true when it ended.
  [[nodiscard]] bool waitFor(std::chrono::nanoseconds d) const;
  // Requested when the context is cancelled; a passed deadline is seen by `err()`, `wait` and
  // the waits that take the deadline into account.
  [[nodiscard]] std::stop_token stopToken() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context child(std::optional<SteadyTime> deadline) const;
  static void end(const std::shared_ptr<State>& s, const Error& why);
  std::shared_ptr<State> s_;
};

template <typename T>
class BlockingQueue {
 public:
  // `capacity` 0 means unbounded.
  explicit BlockingQueue(std::size_t capacity = 0) : capacity_(capacity) {}

  // Waits while the queue is full. False when the queue is closed (the item is dropped).
  bool push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || capacity_ == 0 || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }
  // False when the queue is closed or full.
  bool tryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || (capacity_ != 0 && items_.size() >= capacity_)) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }
  // The next item; nothing once the queue is closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take();
  }
  // As pop(), but also gives nothing when `ctx` ends first.
  std::optional<T> pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return closed_ || !items_.empty(); };
    const auto deadline = ctx.deadline();
    if (deadline)
      notEmpty_.wait_until(lock, ctx.stopToken(), *deadline, ready);
    else
      notEmpty_.wait(lock, ctx.stopToken(), ready);
    if (items_.empty() || ctx.done()) return std::nullopt;
    return take();
  }
  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    return take();
  }
  // Wakes every waiter; items already queued can still be popped.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_;
  std::condition_variable_any notFull_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace velmora::util
