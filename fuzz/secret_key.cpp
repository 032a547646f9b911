// Typed secret key parser: never crashes; whatever it accepts is the one key whose display form
// is the normalised input, and that form parses back to the same key.
#include <cstdlib>
#include <string>

#include "core/secret_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = DecodeSecretKey(text);
  if (!key) {
    if (key.error().code != ErrCodeCrypto) std::abort();
    return 0;
  }
  if (key->size() != KeyLen) std::abort();
  auto shown = EncodeSecretKey(*key);
  if (!shown || shown->size() != SecretKeyChars + secretKeyGroups - 1) std::abort();
  std::string bare;
  for (char c : *shown)
    if (c != '-') bare.push_back(c);
  if (bare != normalizeSecretKey(text)) std::abort();
  auto again = DecodeSecretKey(*shown);
  if (!again || again->view().size() != KeyLen ||
      !std::equal(again->view().begin(), again->view().end(), key->view().begin()))
    std::abort();
  return 0;
}
