// Box framing as a session reads it: the 4-byte length is checked against the limit before the
// body is read, and the body is opened under a fixed session key with the reader's counter. Never
// crashes; a box that opens must be one this key sealed, which random input never is.
#include <cstdlib>

#include "transport/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::transport;
  if (size < 5) return 0;
  const std::uint32_t limit = (data[0] & 1) ? maxHandshakeBox : maxBox;
  velmora::util::ByteView in(data + 1, size - 1);
  auto n = boxLength(in.first(4), limit);
  if (!n) return 0;
  if (*n > limit) std::abort();
  auto body = in.subspan(4);
  if (body.size() > *n) body = body.first(*n);
  static const velmora::util::Bytes key(32, 0x42);
  const std::uint8_t ad[9] = {'c', 0, 0, 0, 0, 0, 0, 0, 0};
  (void)velmora::core::OpenSession(key, ad, body);
  return 0;
}
