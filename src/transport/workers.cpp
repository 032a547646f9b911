#include <thread>

#include "transport/internal.hpp"

namespace velmora::transport {

// Sentinels here and in the other files are never destroyed: a detached worker may still hold one
// while the process exits.
const Error& ErrContextCanceled() {
  static const Error& e = *new Error("context canceled");
  return e;
}
const Error& ErrContextDeadline() {
  static const Error& e = *new Error("context deadline exceeded");
  return e;
}

bool Context::done() const noexcept {
  return stop.stop_requested() || (deadline != noDeadline && Clock::now() >= deadline);
}

Error Context::err() const {
  if (deadline != noDeadline && Clock::now() >= deadline) return ErrContextDeadline();
  return ErrContextCanceled();
}

void Context::wait() const {
  if (!stop.stop_possible() && deadline == noDeadline) return;  // can never end
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  if (deadline == noDeadline)
    cv.wait(l, stop, [] { return false; });
  else
    cv.wait_until(l, stop, deadline, [] { return false; });
}

bool handshakeSemaphore::acquire(const Context& ctx) {
  std::unique_lock l(m_);
  auto ready = [&] { return free_ > 0; };
  bool ok = ctx.deadline == noDeadline ? cv_.wait(l, ctx.stop, ready)
                                       : cv_.wait_until(l, ctx.stop, ctx.deadline, ready);
  if (!ok) return false;
  --free_;
  return true;
}

void handshakeSemaphore::release() {
  std::lock_guard l(m_);
  ++free_;
  cv_.notify_one();
}

namespace {
struct Live {
  std::mutex m;
  std::condition_variable cv;
  std::size_t n = 0;
};
Live& live() {
  static Live& l = *new Live;
  return l;
}
}  // namespace

void spawn(std::function<void()> fn) {
  {
    std::lock_guard l(live().m);
    ++live().n;
  }
  std::thread([fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // release what the worker captured before it counts as ended
    std::lock_guard l(live().m);
    if (--live().n == 0) live().cv.notify_all();
  }).detach();
}

bool waitForWorkers(Duration limit) {
  std::unique_lock l(live().m);
  return live().cv.wait_for(l, limit, [] { return live().n == 0; });
}

void acceptLoop(net::Listener& ln, WaitGroup& wg, const Context& ctx,
                const std::function<void(net::ConnPtr)>& serve) {
  acceptLoop([&ln](bool* transient) { return ln.accept(transient); }, [&ln] { (void)ln.close(); },
             wg, ctx, serve);
}

void acceptLoop(const std::function<Result<net::ConnPtr>(bool*)>& accept,
                const std::function<void()>& closeListener, WaitGroup& wg, const Context& ctx,
                const std::function<void(net::ConnPtr)>& serve) {
  // A full descriptor table or an aborted connection passes; giving up on it would end the
  // listener for the rest of the session, so such failures are retried after a short pause.
  Duration pause{};
  for (;;) {
    bool transient = false;
    auto conn = accept(&transient);
    if (!conn) {
      if (transient && !ctx.done()) {
        pause = pause == Duration{} ? std::chrono::milliseconds(5)
                                    : std::min<Duration>(pause * 2, std::chrono::seconds(1));
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        cv.wait_for(l, ctx.stop, pause, [] { return false; });
        continue;
      }
      closeListener();
      return;
    }
    pause = {};
    wg.add();
    spawn([serve, c = std::move(*conn), &wg]() mutable {
      serve(std::move(c));
      wg.done();
    });
  }
}

}  // namespace velmora::transport
