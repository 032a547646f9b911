#include "desktop/session/autolock.hpp"

#include <cstdlib>
#include <iostream>

#include "desktop/session/errorlog.hpp"
#include "platform/idle.hpp"

namespace velmora::desktop {

util::Duration autoLockDelay() {
  const char* v = std::getenv("TESSARY_AUTOLOCK");
  if (v == nullptr) return autoLockDefaultDelay;
  auto d = util::parseDuration(v);
  if (!d || *d <= util::Duration::zero()) return autoLockDefaultDelay;
  return *d;
}

autoLockProbes defaultAutoLockProbes() {
  autoLockProbes p;
  p.idle = [] { return platform::userIdleTime(); };
  p.locked = [] { return platform::sessionLocked(); };
  p.delay = autoLockDelay();
  return p;
}

void logAutoLock(const std::function<void(const std::string&)>& stdLog) {
  // One wording for both causes: the log does not say whether the session was locked.
  const std::string line = "auto-lock: vault locked due to inactivity";
  if (stdLog)
    stdLog(line);
  else
    std::cerr << line << '\n';
  LogEvent("autolock", "vault locked due to inactivity");
}

struct AutoLock::Run {
  util::Context ctx = util::Context::background().withCancel();
  autoLockProbes probes;
  std::shared_ptr<Timer> timer;  // under AutoLock::mu_
};

AutoLock::AutoLock(Hooks hooks, TimeSource& time) : hooks_(std::move(hooks)), time_(time) {}

AutoLock::~AutoLock() {
  stop();
}

bool AutoLock::start() {
  return start(defaultAutoLockProbes());
}

bool AutoLock::start(autoLockProbes probes) {
  std::lock_guard lk(mu_);
  if (current_) return false;
  auto run = std::make_shared<Run>();
  run->probes = std::move(probes);
  current_ = run;
  schedule(run);
  return true;
}

void AutoLock::schedule(const std::shared_ptr<Run>& run) {
  // The timer holds the run weakly: the run owns the timer, and a cycle would keep both alive.
  run->timer = time_.afterFunc(run->probes.poll, [this, weak = std::weak_ptr<Run>(run)] {
    if (auto r = weak.lock()) tick(r);
  });
}

void AutoLock::stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lk(mu_);
    run = current_;
  }
  if (run) finish(run);
}

bool AutoLock::running() const {
  std::lock_guard lk(mu_);
  return current_ != nullptr;
}

bool AutoLock::finish(const std::shared_ptr<Run>& run) {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lk(mu_);
    if (current_ != run) return false;
    current_.reset();
    run->ctx.cancel();
    timer = std::move(run->timer);
  }
  // Dropped outside the lock: releasing a system timer waits for a check in progress, and that
  // check may be about to take the lock itself.
  if (timer) timer->stop();
  return true;
}

void AutoLock::tick(const std::shared_ptr<Run>& run) {
  if (run->ctx.done()) return;
  if (!hooks_.unlocked || !hooks_.unlocked()) {
    // Locked or reset by other means; the next entry to the main window starts a new watcher.
    finish(run);
    return;
  }
  const autoLockProbes& p = run->probes;
  bool lock = false;
  if (p.locked) {
    auto locked = p.locked();
    lock = locked && *locked;
  }
  if (!lock && p.idle) {
    auto idle = p.idle();
    lock = idle && *idle >= p.delay;
  }
  if (lock) {
    // Only the check that ends its own run locks: a stop that came first wins.
    if (finish(run)) {
      logAutoLock(hooks_.stdLog);
      if (hooks_.lockNow) hooks_.lockNow();
    }
    return;
  }
  std::lock_guard lk(mu_);
  if (current_ == run && !run->ctx.done()) schedule(run);
}

}  // namespace velmora::desktop
