// Version parser and order. Never crashes; the order is antisymmetric and every parsed version
// equals itself.
#include <cstdlib>
#include <string_view>

#include "update/update.hpp"

using namespace velmora::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A "|" splits the input into the two versions compared.
  const auto bar = text.find('|');
  const std::string_view a = text.substr(0, bar);
  const std::string_view b = bar == std::string_view::npos ? a : text.substr(bar + 1);
  auto ab = CompareSemver(a, b);
  auto ba = CompareSemver(b, a);
  if (ab.has_value() != ba.has_value()) std::abort();
  if (ab && *ab != -*ba) std::abort();
  if (parseSemver(a) && *CompareSemver(a, a) != 0) std::abort();
  return 0;
}
