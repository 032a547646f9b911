// Plain feed lists and hosts files: never crash, and every entry is already canonical: a domain
// normalises to itself (".1.2.3.4" gives the domain "1.2.3.4", which as a value of its own would
// read as an address), anything else classifies to itself.
#include <cstdlib>

#include "threatfeed/detail/parse.hpp"

using namespace velmora::threatfeed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = detail::parseLines({data, size});
  if (!entries) return 0;
  for (const Entry& e : *entries) {
    if (e.Kind == KindDomain) {
      auto again = NormalizeDomain(e.Value);
      if (!again || *again != e.Value) std::abort();
      continue;
    }
    auto again = detail::classify(e.Value);
    if (!again || *again != e) std::abort();
  }
  return 0;
}
