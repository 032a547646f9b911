// Vault file decoder: never crashes, and whatever it accepts encodes back to the same bytes.
#include <cstdlib>
#include <cstring>

#include "core/vault_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto vf = velmora::core::VaultFile::decode({data, size});
  if (!vf) return 0;
  auto again = vf->encode();
  if (again.size() != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
