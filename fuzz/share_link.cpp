// Share link parser. Never crashes; a link it accepts formats to text that parses to the same
// link again, so what the sender writes is what the recipient reads.
#include <cstdlib>
#include <string_view>

#include "share/share.hpp"

using namespace velmora::share;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::int64_t now = 1700000000;
  auto c = parseCapability(text, now);
  if (!c) return 0;
  auto again = parseCapability(formatCapability(*c), now);
  if (!again || again->Server != c->Server || again->ShareVaultID != c->ShareVaultID ||
      again->ItemID != c->ItemID || again->Token != c->Token || again->ExpiresAt != c->ExpiresAt ||
      !std::equal(again->Kchan.view().begin(), again->Kchan.view().end(), c->Kchan.view().begin(),
                  c->Kchan.view().end()))
    std::abort();
  return 0;
}
