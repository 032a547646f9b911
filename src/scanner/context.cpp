/*
 * Two kinds of context for a scan to poll: one that never stops it, and one that reports an error
 * once its flag is set or its deadline has passed.
 */
#include "scanner/scanner.hpp"

namespace velmora::scanner {

namespace {
class background final : public Context {
 public:
  std::optional<util::Error> err() const override { return std::nullopt; }
};
}  // namespace

const Context& Background() noexcept {
  static const background b;
  return b;
}

const util::Error& ErrCanceled() {
  static const util::Error e("context canceled");
  return e;
}

const util::Error& ErrDeadlineExceeded() {
  static const util::Error e("context deadline exceeded");
  return e;
}

std::optional<util::Error> CancelContext::err() const {
  // The flag is tested first, so a context both cancelled and past its deadline reports
  // cancellation.
  if (cancelled_.load()) return ErrCanceled();
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return ErrDeadlineExceeded();
  return std::nullopt;
}

}  // namespace velmora::scanner
