#include <thread>

#include "core/primitives.hpp"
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

void Context::wait(std::stop_token also) const {
  if (!stop.stop_possible() && deadline == noDeadline && !also.stop_possible()) return;
  std::stop_source either;
  std::stop_callback onStop(stop, [&either] { either.request_stop(); });
  std::stop_callback onAlso(also, [&either] { either.request_stop(); });
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  if (deadline == noDeadline)
    cv.wait(l, either.get_token(), [] { return false; });
  else
    cv.wait_until(l, either.get_token(), deadline, [] { return false; });
}

bool handshakeSemaphore::acquire(const Context& ctx) {
  std::unique_lock l(m_);
  const std::uint64_t me = nextTicket_++;
  waiting_.push_back(me);
  auto ready = [&] { return free_ > 0 && waiting_.front() == me; };
  const bool ok = ctx.deadline == noDeadline ? cv_.wait(l, ctx.stop, ready)
                                             : cv_.wait_until(l, ctx.stop, ctx.deadline, ready);
  if (!ok) {
    std::erase(waiting_, me);
    cv_.notify_all();  // the next in line may be free to go now
    return false;
  }
  waiting_.pop_front();
  --free_;
  cv_.notify_all();
  return true;
}

void handshakeSemaphore::release() {
  std::lock_guard l(m_);
  ++free_;
  cv_.notify_all();
}

handshakeSemaphore& derivationSlots() {
  static handshakeSemaphore& s = *new handshakeSemaphore(maxConcurrentHandshakes);
  return s;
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

std::atomic<threadStarter> customStarter{nullptr};

// std::thread reports a refused thread by throwing; `fn` stays with the caller then.
bool startThread(std::function<void()>& fn) {
  auto job = std::make_shared<std::function<void()>>(std::move(fn));
  try {
    std::thread([job] { (*job)(); }).detach();
    return true;
  } catch (const std::system_error&) {
    fn = std::move(*job);
    return false;
  }
}

void workerEnded() {
  std::lock_guard l(live().m);
  if (--live().n == 0) live().cv.notify_all();
}

// As spawn, but on failure `fn` is left with the caller, who may run it in place.
bool trySpawn(std::function<void()>& fn) {
  {
    std::lock_guard l(live().m);
    ++live().n;
  }
  auto job = std::make_shared<std::function<void()>>(std::move(fn));
  std::function<void()> body = [job] {
    (*job)();
    *job = nullptr;  // release what the worker captured before it counts as ended
    core::releaseThreadCrypto();
    workerEnded();
  };
  const threadStarter custom = customStarter.load();
  if (custom != nullptr ? custom(body) : startThread(body)) return true;
  fn = std::move(*job);
  workerEnded();
  return false;
}
}  // namespace

void setThreadStarter(threadStarter s) {
  customStarter.store(s);
}

bool spawn(std::function<void()> fn) {
  return trySpawn(fn);
}

bool waitForWorkers(Duration limit) {
  std::unique_lock l(live().m);
  return live().cv.wait_for(l, limit, [] { return live().n == 0; });
}

// --- Work before authentication --------------------------------------------------------------

preAuthPool::preAuthPool(Handshake hs, preAuthLimits lim) : hs_(std::move(hs)), lim_(lim) {}

preAuthPool::~preAuthPool() {
  close();
}

preAuthPool::itemPtr preAuthPool::victimFor(int held) const {
  itemPtr best;
  int bestHeld = 0;
  auto consider = [&](const itemPtr& it) {
    if (it->spoke || !it->counted) return;
    const auto n = perHost_.find(it->host);
    const int h = n == perHost_.end() ? 0 : n->second;
    // After the swap the victim's source still holds at least as many places as the newcomer's.
    if (h <= held + 1) return;
    if (!best || h > bestHeld || (h == bestHeld && it->seq < best->seq)) {
      best = it;
      bestHeld = h;
    }
  };
  for (const auto& it : running_) consider(it);
  for (const auto& it : queue_) consider(it);
  return best;
}

preAuthPool::admitted preAuthPool::admit(net::ConnPtr c) {
  std::string host = c->remoteHost();
  std::unique_lock l(m_);
  auto known = perHost_.find(host);
  const int held = known == perHost_.end() ? 0 : known->second;
  itemPtr victim;
  if (!closed_ && held < lim_.perHost && pending_ >= lim_.pending) victim = victimFor(held);
  if (closed_ || held >= lim_.perHost || (pending_ >= lim_.pending && !victim)) {
    l.unlock();
    c->close();
    return admitted::refused;
  }
  if (victim) {
    leave(*victim);
    std::erase(queue_, victim);
    // A worker reading its hello wakes up with the close and moves on.
    victim->conn->close();
  }
  ++pending_;
  ++perHost_[host];
  auto it = std::make_shared<item>();
  it->conn = c;
  it->host = std::move(host);
  it->deadline = Clock::now() + lim_.wait;
  it->seq = seq_++;
  queue_.push_back(it);
  if (static_cast<int>(queue_.size()) <= idle_) {
    work_.notify_one();
    return admitted::queued;
  }
  // Every worker busy and the pool full: the connection waits, up to its deadline.
  if (workers_ >= lim_.workers) return admitted::queued;
  ++workers_;
  l.unlock();
  std::function<void()> fn = [this] { work(); };
  if (trySpawn(fn)) return admitted::queued;
  l.lock();
  --workers_;
  ended_.notify_all();
  // Unless a worker took it meanwhile, this connection goes: nobody may be left to serve it.
  if (auto at = std::find(queue_.begin(), queue_.end(), it); at != queue_.end()) {
    leave(*it);
    queue_.erase(at);
  }
  l.unlock();
  c->close();
  return admitted::noThread;
}

void preAuthPool::leave(item& it) {
  if (!it.counted) return;
  it.counted = false;
  --pending_;
  if (auto h = perHost_.find(it.host); h != perHost_.end() && --h->second <= 0) perHost_.erase(h);
}

void preAuthPool::work() {
  std::unique_lock l(m_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      ++idle_;
      const bool more = work_.wait_for(l, preAuthIdle, [&] { return closed_ || !queue_.empty(); });
      --idle_;
      if (!more) break;
      continue;
    }
    itemPtr it = std::move(queue_.front());
    queue_.pop_front();
    if (closed_ || Clock::now() >= it->deadline) {
      leave(*it);
      l.unlock();
      it->conn->close();
      l.lock();
      continue;
    }
    running_.push_back(it);
    l.unlock();
    const std::function<void()> spoke = [this, it] {
      std::lock_guard g(m_);
      it->spoke = true;
    };
    std::function<void()> task;
    try {
      task = hs_(it->conn, spoke);
    } catch (...) {
      task = nullptr;
      it->conn->close();
    }
    l.lock();
    std::erase(running_, it);
    leave(*it);
    if (task) {
      ++tasks_;
      l.unlock();
      runTask(task);
      l.lock();
    }
  }
  // Before the pool may count this worker out and its owner move on.
  core::releaseThreadCrypto();
  --workers_;
  ended_.notify_all();
}

void preAuthPool::runTask(std::function<void()>& task) {
  std::function<void()> fn = [this, task = std::move(task)]() mutable {
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    core::releaseThreadCrypto();
    std::lock_guard l(m_);
    --tasks_;
    ended_.notify_all();
  };
  // Without a thread of its own, the task runs on this worker: slower, never lost.
  if (!trySpawn(fn)) fn();
}

void preAuthPool::close() {
  std::deque<itemPtr> waiting;
  std::vector<itemPtr> running;
  {
    std::lock_guard l(m_);
    closed_ = true;
    waiting.swap(queue_);
    for (const auto& w : waiting) leave(*w);
    running = running_;
    work_.notify_all();
  }
  for (auto& w : waiting) w->conn->close();
  for (auto& r : running) r->conn->close();
  std::unique_lock l(m_);
  ended_.wait(l, [&] { return workers_ == 0 && tasks_ == 0; });
}

void acceptLoop(net::Listener& ln, const Context& ctx,
                const std::function<bool(net::ConnPtr)>& admit) {
  acceptLoop([&ln](bool* transient) { return ln.accept(transient); }, [&ln] { (void)ln.close(); },
             ctx, admit);
}

void acceptLoop(const std::function<Result<net::ConnPtr>(bool*)>& accept,
                const std::function<void()>& closeListener, const Context& ctx,
                const std::function<bool(net::ConnPtr)>& admit) {
  // A full descriptor table, an aborted connection or a thread that would not start passes;
  // giving up on it would end the listener for the rest of the session, so the loop pauses, a
  // little longer each time in a row, and accepts again.
  Duration pause{};
  auto backOff = [&] {
    pause = pause == Duration{} ? std::chrono::milliseconds(5)
                                : std::min<Duration>(pause * 2, std::chrono::seconds(1));
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    cv.wait_for(l, ctx.stop, pause, [] { return false; });
  };
  for (;;) {
    bool transient = false;
    auto conn = accept(&transient);
    if (!conn) {
      if (transient && !ctx.done()) {
        backOff();
        continue;
      }
      closeListener();
      return;
    }
    if (!admit(std::move(*conn))) {
      backOff();
      continue;
    }
    pause = {};
  }
}

namespace {
struct ListenRun {
  std::shared_ptr<void> owner;  // keeps the listener alive while the run uses it
  net::Listener* ln = nullptr;
  Context ctx;
  std::stop_source end;
  Context runCtx;
  std::function<bool(const std::string&)> gate;
  std::unique_ptr<preAuthPool> pool;
  std::function<void()> finish;
  WaitGroup acceptor;
};
}  // namespace

void serveListener(std::shared_ptr<void> owner, net::Listener& ln, const Context& ctx,
                   std::function<bool(const std::string&)> gate, listenerHandshake hs,
                   std::function<void()> finish, preAuthLimits lim) {
  auto run = std::make_shared<ListenRun>();
  run->owner = std::move(owner);
  run->ln = &ln;
  run->ctx = ctx;
  run->runCtx = Context{run->end.get_token(), ctx.deadline};
  run->gate = std::move(gate);
  run->finish = std::move(finish);
  run->pool = std::make_unique<preAuthPool>(
      [hs = std::move(hs), c = run->runCtx](const net::ConnPtr& conn,
                                            const std::function<void()>& spoke) {
        return hs(c, conn, spoke);
      },
      lim);

  std::function<void()> closer = [run] {
    run->ctx.wait(run->ln->closedToken());
    run->end.request_stop();
    (void)run->ln->close();
    run->acceptor.wait();
    run->pool->close();
    run->finish();
  };
  if (!trySpawn(closer)) {
    (void)ln.close();
    run->pool->close();
    run->finish();
    return;
  }
  run->acceptor.add();
  const bool started = spawn([run] {
    acceptLoop(*run->ln, run->runCtx, [&run](net::ConnPtr c) {
      if (run->gate) {
        bool allowed = false;
        try {
          allowed = run->gate(c->remoteHost());
        } catch (...) {
        }
        if (!allowed) {
          c->close();
          return true;
        }
      }
      return run->pool->admit(std::move(c)) != preAuthPool::admitted::noThread;
    });
    run->acceptor.done();
  });
  if (!started) {
    run->acceptor.done();
    (void)ln.close();  // wakes the closer, which ends the run
  }
}

}  // namespace velmora::transport
