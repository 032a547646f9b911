// The CERT Polska table: never crash; every entry is a canonical domain, and the reader ends.
#include <cstdlib>

#include "threatfeed/detail/parse.hpp"

using namespace velmora::threatfeed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = detail::parseCertPL({data, size});
  if (entries) {
    for (const Entry& e : *entries) {
      auto again = NormalizeDomain(e.Value);
      if (e.Kind != KindDomain || !again || *again != e.Value) std::abort();
    }
  }
  detail::TsvReader r({reinterpret_cast<const char*>(data), size});
  std::size_t records = 0;
  while (r.read()) {
    if (++records > size + 1) std::abort();  // each record takes at least one byte
  }
  return 0;
}
