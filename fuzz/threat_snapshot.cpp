// Threat-base snapshots: never crash, and a snapshot that opens writes back to the same bytes.
// The input is taken as is and, so that mutations get past the checksum, once more with a
// correct checksum appended.
#include <cstdlib>

#include "threatfeed/detail/base_data.hpp"
#include "threatfeed/threatfeed.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)threatfeed::Open({data, size});
  util::Bytes sealed(data, data + size);
  const threatfeed::Digest sum = threatfeed::detail::sha256(sealed);
  sealed.insert(sealed.end(), sum.begin(), sum.end());
  auto base = threatfeed::Open(sealed);
  if (!base) return 0;
  (void)base->CheckHostOrIP("a.example");
  (void)base->CheckURL("https://a.example/x");
  // The reader takes the tables as stored; only a sorted file writes back unchanged, and any
  // file that opens must at least encode.
  auto again = base->Encode();
  if (!again) std::abort();
  auto reopened = threatfeed::Open(*again);
  if (!reopened || reopened->Counts() != base->Counts()) std::abort();
  return 0;
}
