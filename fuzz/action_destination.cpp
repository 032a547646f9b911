// The action executor's reading of a record's address over arbitrary text: never crashes, and
// what it accepts is an https (or loopback http) destination whose authority holds no user part
// and whose base path is one the path check accepts.
#include <cstdlib>
#include <string>

#include "action/action.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::action;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = detail::splitDestination(text);
  (void)detail::hostNamesItself(text);
  (void)detail::dialedHost(text);
  if (!d) {
    const std::string reason = Reason(d.error());
    check(reason == "no_destination" || reason == "bad_destination");
    return 0;
  }
  check(d->scheme == "https" ||
        (d->scheme == "http" && detail::isLoopback(detail::dialedHost(d->authority))));
  check(!d->authority.empty() && d->authority.find('@') == std::string::npos);
  check(d->base.empty() || detail::checkPath(d->base));
  return 0;
}
