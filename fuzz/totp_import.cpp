// Scanned TOTP text (bare base32 or otpauth link): never crashes; whatever imports stores a value
// that reads back with the same parameters, and every accepted seed yields a code of its width.
#include <cstdlib>

#include "desktop/vault/totp.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const util::ByteView in{data, size};
  auto parsed = desktop::parseTotpInput(in);
  if (!parsed) return 0;
  if (!parsed->spec.secret.empty()) {
    auto code = desktop::totpCodeSpec(parsed->spec, 1700000000);
    if (!code || code->size() != static_cast<std::size_t>(parsed->spec.digits)) std::abort();
  }
  auto imported = desktop::totpImport(in);
  if (!imported) std::abort();
  auto again = desktop::parseTotpInput(util::asBytes(imported->value));
  if (!again || again->spec.digits != imported->digits || again->spec.period != imported->period ||
      again->spec.algo != imported->algorithm ||
      !util::constantTimeEqual(again->spec.secret, parsed->spec.secret))
    std::abort();
  return 0;
}
