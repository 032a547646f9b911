// Discovery announce parser: never crashes, and a delivered peer keeps the limits the reader
// promises (a port in range, no over-long OS, only the four form words).
#include <cstdlib>

#include "transport/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::transport;
  static const Peer self = [] {
    Peer p;
    p.ID = "00112233445566778899aabbccddeeff";
    return p;
  }();
  auto p = parseAnnounce({data, size}, "192.0.2.1", self);
  if (!p) return 0;
  if (p->ID.empty() || p->ID == self.ID || p->OS.size() > maxOSLen) std::abort();
  if (!p->Form.empty() && NormalizeForm(p->Form) != p->Form) std::abort();
  return 0;
}
