// Memory API request bodies: whatever a client sends, decoding ends with a request or a refusal,
// and never reads past the first JSON value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "memoryapi/detail/requests.hpp"

using namespace velmora::memoryapi::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  SearchRequest s;
  const bool searchOk = decodeSearch(body, s);
  RememberRequest r;
  (void)decodeRemember(body, r);
  // A decoded request stays decoded with anything appended after its value.
  if (searchOk) {
    SearchRequest again;
    if (!decodeSearch(std::string(body) + "\x01garbage", again) || again.query != s.query ||
        again.limit != s.limit)
      std::abort();
  }
  return 0;
}
