// The transfer frame readers: HEAD, PAIR, the vault OFFER and REQUEST bodies and the length-
// prefixed strings inside them. The first input byte picks the reader and the dialect; the rest
// is the body. Never crashes; whatever decodes must encode back to the very same bytes, since
// every field has exactly one encoding.
#include <cstdlib>

#include "transfer/internal.hpp"

using namespace velmora::transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t proto = (data[0] & 0x80) ? 1 : 2;
  const ByteView body(data + 1, size - 1);
  const auto same = [&](const Bytes& b) {
    if (b.size() != body.size() || !std::equal(b.begin(), b.end(), body.begin())) std::abort();
  };
  switch (data[0] & 0x03) {
    case 0:
      if (auto h = decodeHead(body, proto)) {
        if (h->Name.empty() || h->Size < 0) std::abort();
        same(encodeHead(*h, proto));
      }
      break;
    case 1:
      if (auto p = decodePair(body, proto)) same(encodePair(*p, proto));
      break;
    case 2:
      if (auto o = decodeVaultOffer(body, proto)) {
        if (!validVaultOffer(*o)) std::abort();
        same(encodeVaultOffer(*o, proto));
      }
      break;
    default:
      if (auto b = vaultFrameBody(body, proto)) {
        if (auto s = takeLenString(*b, maxVaultNameLen)) {
          if (s->s.size() > maxVaultNameLen || s->rest.size() + s->s.size() + 2 != b->size())
            std::abort();
        }
      }
      (void)cutReason(velmora::util::asChars(body));
      break;
  }
  return 0;
}
