// Bootstrap document reader: never crashes; whatever it accepts writes back to a document that
// reads to the same values, and builds a locked vault whose file image decodes again.
#include <cstdlib>

#include "core/bootstrap.hpp"

using namespace velmora::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto b = ParseBootstrap({data, size});
  if (!b) return 0;
  auto doc = marshalBootstrap(*b);
  if (!doc) std::abort();
  auto again = ParseBootstrap(*doc);
  if (!again || !(*again == *b)) std::abort();
  auto doc2 = marshalBootstrap(*again);
  if (!doc2 || *doc2 != *doc) std::abort();

  auto vault = NewVaultFromBootstrap(&*b, ID{});
  if (!vault) std::abort();
  auto reread = VaultFromBytes((*vault)->ToBytes());
  if (!reread) std::abort();
  auto fromVault = (*reread)->BootstrapJSON();
  if (!fromVault || *fromVault != *doc) std::abort();
  return 0;
}
