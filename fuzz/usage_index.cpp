// The usage index reader: never crashes, never accepts more than the entry cap, and what it
// accepts writes back to the same entries. The input is tried both as a whole file (under a fixed
// key, so sealed seeds reach the payload) and as a bare payload, which the fuzzer cannot reach
// through the authenticated box on its own.
#include <cstdlib>

#include "desktop/session/usage.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > desktop::usageMaxFileBytes) return 0;  // the reader refuses these before decoding
  const util::ByteView in{data, size};
  static const util::Bytes key(32, 0x42);

  if (auto entries = desktop::decodeUsageFile(key, in)) {
    if (entries->size() > desktop::usageMaxEntries) std::abort();
    auto image = desktop::encodeUsageFile(key, *entries);
    if (!image || image->size() != 35 + 24 * entries->size()) std::abort();
    auto again = desktop::decodeUsageFile(key, *image);
    if (!again || *again != *entries) std::abort();
  }

  if (auto entries = desktop::detail::decodeUsagePayload(in)) {
    if (entries->size() > desktop::usageMaxEntries) std::abort();
    auto payload = desktop::detail::encodeUsagePayload(*entries);
    auto again = desktop::detail::decodeUsagePayload(payload);
    if (!again || *again != *entries) std::abort();
  }
  return 0;
}
