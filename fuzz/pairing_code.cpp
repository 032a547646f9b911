// Typed pairing codes: the normaliser never crashes, and what it accepts is a code of the
// alphabet at one of the two lengths, unchanged by a second pass and by its display form.
#include <cstdlib>
#include <string>
#include <string_view>

#include "peers/peers.hpp"

using namespace velmora::peers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto code = normalizePairingCode(text);
  if (!code) return 0;
  if (code->size() != pairingCodeLength && code->size() != pairingCodeLegacyLength) std::abort();
  const std::string_view alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  for (auto b : code->view())
    if (alphabet.find(static_cast<char>(b)) == std::string_view::npos) std::abort();
  const std::string plain(reinterpret_cast<const char*>(code->view().data()), code->size());
  auto again = normalizePairingCode(formatPairingCode(code->view()));
  if (!again ||
      std::string_view(reinterpret_cast<const char*>(again->view().data()), again->size()) != plain)
    std::abort();
  return 0;
}
