// The request bucket: one per server, shared by every authorised client.
// Thread safety: `take` may be called from any thread.
#pragma once

#include <mutex>

#include "util/clock.hpp"

namespace velmora::memoryapi::detail {

class Bucket {
 public:
  // Starts full.
  Bucket(double rate, int burst, const util::Clock& clock)
      : tokens_(burst), rate_(rate), burst_(burst), now_(clock) {}
  // Refills by the time since the last call, then takes one token; false when none is left.
  [[nodiscard]] bool take();

 private:
  std::mutex mu_;
  double tokens_;
  util::Time last_;  // zero until the first call
  double rate_;
  int burst_;
  const util::Clock& now_;
};

}  // namespace velmora::memoryapi::detail
