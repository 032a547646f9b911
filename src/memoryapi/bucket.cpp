#include <algorithm>
#include <chrono>

#include "memoryapi/detail/bucket.hpp"

namespace velmora::memoryapi::detail {

bool Bucket::take() {
  std::lock_guard lk(mu_);
  const util::Time now = now_.now();
  if (!last_.isZero()) {
    // A clock set back refills nothing rather than draining the bucket.
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now.sub(last_)).count());
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace velmora::memoryapi::detail
