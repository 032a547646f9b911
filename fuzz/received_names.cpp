// The sanitiser of file names claimed by peers: whatever it returns is one plain name of at most
// 255 bytes of valid UTF-8 without separators or control bytes, and never "." or "..".
#include <cstdlib>

#include "peers/peers.hpp"
#include "util/detail/utf8.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto name = peers::SanitiseName(in);
  if (!name) {
    if (name.error().text() != "invalid file name") std::abort();
    return 0;
  }
  if (name->empty() || name->size() > 255 || *name == "." || *name == "..") std::abort();
  for (std::size_t i = 0; i < name->size();) {
    const auto [r, n] = util::detail::decodeRune(*name, i);
    if (n == 0 || r < 0x20 || r == 0x7f || r == '/' || r == '\\') std::abort();
    i += n;
  }
  return 0;
}
