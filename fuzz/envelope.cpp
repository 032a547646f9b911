// Channel envelope decoder: never crashes; whatever it accepts encodes back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "transport/transport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto e = velmora::transport::DecodeEnvelope({data, size});
  if (!e) return 0;
  auto again = e->Encode();
  if (!again || again->size() != size || std::memcmp(again->data(), data, size) != 0) std::abort();
  return 0;
}
