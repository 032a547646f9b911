// Profile files as the policy engine reads them: decoding never crashes, whatever decodes
// encodes and decodes back to the same profile, and a profile that validates prepares its
// custom rules and finds their matches inside the input, in order and without overlap, the same
// with and without the scout search.
#include <cstdlib>
#include <utility>
#include <vector>

#include "policy/detail/loaded.hpp"
#include "policy/policy.hpp"
#include "registry/registry.hpp"

namespace {
using namespace velmora;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool loaded = (registry::mustLoad(), true);
  (void)loaded;
  const util::ByteView in(data, size);
  auto p = policy::DecodeProfile(in);
  if (!p) return 0;
  auto again = policy::DecodeProfile(util::asBytes(policy::EncodeProfile(*p)));
  check(again.has_value() && *again == *p);
  if (!policy::ValidateProfile(*p).empty()) return 0;
  const auto prepared = policy::detail::prepare(*p);
  check(prepared->metas.size() == p->CustomRules.size());
  const std::string_view text = util::asChars(in);
  for (const auto& m : prepared->metas) {
    check(!m.err);
    if (!m.re) continue;
    std::size_t last = 0;
    std::vector<std::pair<std::size_t, std::size_t>> plain, scouted;
    policy::detail::forEachMatch(*m.re, text, [&](std::size_t s, std::size_t e) {
      check(s >= last && s <= e && e <= text.size());
      last = e;
      plain.emplace_back(s, e);
    });
    // The scout only speeds the search up: the matches are the same.
    if (m.scout) {
      policy::detail::forEachMatch(
          *m.re, text, [&](std::size_t s, std::size_t e) { scouted.emplace_back(s, e); },
          m.scout.get());
      check(scouted == plain);
    }
  }
  return 0;
}
