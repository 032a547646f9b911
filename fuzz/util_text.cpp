// Text decoders of the shared helpers (codecs, JSON, RFC 3339 times, durations): never crash, and
// whatever they accept survives a write and a second read unchanged.
#include <cstdlib>
#include <string_view>

#include "util/codec.hpp"
#include "util/json.hpp"
#include "util/timefmt.hpp"

using namespace velmora::util;

namespace {

void codec(const auto& enc, std::string_view text) {
  if (auto b = enc.decode(text)) {
    auto again = enc.decode(enc.encode(*b));
    if (!again || *again != *b) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto b = hexDecode(text)) {
    if (hexDecode(hexEncode(*b)) != *b) std::abort();
  }
  codec(Base64::standard(), text);
  codec(Base64::rawUrl(), text);
  codec(Base32::standard(), text);
  codec(Base32::rawStandard(), text);

  if (auto j = jsonParse(text)) {
    if (auto out = jsonMarshal(*j)) {
      auto again = jsonParse(*out);
      if (!again || *again != *j) std::abort();
    }
  }
  if (auto t = parseRFC3339(text)) {
    auto again = parseRFC3339(formatRFC3339Nano(*t));
    if (!again || *again != *t || again->offset() != t->offset()) std::abort();
  }
  if (auto d = parseDuration(text)) {
    auto again = parseDuration(formatDuration(*d));
    if (!again || *again != *d) std::abort();
  }
  return 0;
}
