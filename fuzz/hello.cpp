// Protocol hello parser: never crashes; an accepted hello marshals back to the same 11 bytes and
// negotiates with ours without failing on validity.
#include <cstdlib>
#include <cstring>

#include "transport/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::transport;
  auto h = ParseProtoHello({data, size});
  if (!h) return 0;
  auto again = h->Marshal();
  if (size != again.size() || std::memcmp(again.data(), data, size) != 0) std::abort();
  auto n = Negotiate(ourHello, *h);
  if (n && (n->Proto < h->Min || n->Proto > h->Max || (n->Caps & ~h->Caps) != 0)) std::abort();
  return 0;
}
