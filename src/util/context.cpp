#include "util/context.hpp"

#include <algorithm>

namespace velmora::util {

const Error& errCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  // Ends a child when its parent ends. The parent's reason is set before its stop is requested
  // and never changes afterwards, so reading it here needs no lock.
  struct ParentEnded {
    std::weak_ptr<void> child;
    void (*onEnd)(const std::shared_ptr<void>&);
    void operator()() const {
      if (auto c = child.lock()) onEnd(c);
    }
  };

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Error> why;
  std::optional<SteadyTime> deadline;
  std::stop_source src;
  std::shared_ptr<State> parent;  // kept alive while a child can still look at it
  std::optional<std::stop_callback<ParentEnded>> onParentEnd;
};

Context Context::background() {
  return Context(std::make_shared<State>());
}

Context Context::withCancel() const {
  return child(std::nullopt);
}

Context Context::withDeadline(SteadyTime deadline) const {
  return child(deadline);
}

Context Context::child(std::optional<SteadyTime> deadline) const {
  auto c = std::make_shared<State>();
  c->parent = s_;
  const auto parentDeadline = this->deadline();
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  c->deadline = deadline;
  // Runs at once when the parent has already ended.
  c->onParentEnd.emplace(
      s_->src.get_token(),
      State::ParentEnded{std::weak_ptr<void>(c), [](const std::shared_ptr<void>& p) {
                           auto self = std::static_pointer_cast<State>(p);
                           end(self, *self->parent->why);
                         }});
  return Context(std::move(c));
}

void Context::end(const std::shared_ptr<State>& s, const Error& why) {
  {
    std::lock_guard lock(s->mu);
    if (s->why) return;
    s->why = why;
  }
  s->cv.notify_all();
  // Without any lock held: this runs the children's callbacks.
  s->src.request_stop();
}

void Context::cancel() const {
  end(s_, errCanceled());
}

std::optional<Error> Context::err() const {
  {
    std::lock_guard lock(s_->mu);
    if (s_->why) return s_->why;
    if (!s_->deadline || std::chrono::steady_clock::now() < *s_->deadline) return std::nullopt;
  }
  end(s_, errDeadlineExceeded());
  std::lock_guard lock(s_->mu);
  return s_->why;
}

std::optional<Context::SteadyTime> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

void Context::wait() const {
  {
    std::unique_lock lock(s_->mu);
    while (!s_->why) {
      if (!s_->deadline) {
        s_->cv.wait(lock);
      } else if (std::chrono::steady_clock::now() >= *s_->deadline) {
        break;
      } else {
        s_->cv.wait_until(lock, *s_->deadline);
      }
    }
  }
  (void)err();  // records a passed deadline
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
  const auto until = std::chrono::steady_clock::now() + d;
  {
    std::unique_lock lock(s_->mu);
    while (!s_->why) {
      const auto target = s_->deadline ? std::min(until, *s_->deadline) : until;
      if (std::chrono::steady_clock::now() >= target) break;
      s_->cv.wait_until(lock, target);
    }
  }
  return done();
}

std::stop_token Context::stopToken() const {
  return s_->src.get_token();
}

}  // namespace velmora::util
