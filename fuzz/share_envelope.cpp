// Share envelope opener. The first byte picks what the rest is: an envelope as received (almost
// always refused by the tag), or a plaintext sealed here first so the record decoder behind the
// tag is reached. Never crashes; an opened record seals and opens again to the same record.
#include <array>
#include <cstdlib>

#include "core/share_envelope.hpp"

using namespace velmora::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const std::array<std::uint8_t, 32> key{1, 2, 3, 4, 5, 6, 7, 8};
  ID shareID{};
  shareID.fill(0x5a);
  const std::uint64_t rev = 3;
  const ByteView rest(data + 1, size - 1);

  Bytes envelope;
  if (data[0] & 1) {
    envelope.assign(rest.begin(), rest.end());
  } else {
    const std::array<std::uint8_t, NonceLen> nonce{9};
    auto ct = aeadSeal(key, nonce, canon(shareID, rev), rest);
    if (!ct) std::abort();
    envelope.assign(nonce.begin(), nonce.end());
    envelope.insert(envelope.end(), ct->begin(), ct->end());
  }
  auto item = ShareOpen(shareID, rev, key, envelope);
  if (!item) return 0;
  auto resealed = ShareSeal(*item, shareID, rev, key);
  if (!resealed) std::abort();
  auto reopened = ShareOpen(shareID, rev, key, *resealed);
  if (!reopened || !(*reopened == *item)) std::abort();
  return 0;
}
