// URL, query and address parsers: never crash, and what they accept writes back to a stable text.
// (A written URL need not parse again: as in Go, a raw non-ASCII byte in an IPv6 zone is taken
// but its escaped form is not. Nor need it be stable when it has no scheme and its decoded path
// starts with "//": "/%2Fuser@host" writes back as "//user@host", which reads as an authority,
// in Go as here.)
#include <cstdlib>
#include <string_view>

#include "util/net.hpp"
#include "util/url.hpp"

using namespace velmora::util;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = Url::parse(text)) {
    const std::string once = u->toString();
    (void)u->hostname();
    (void)u->port();
    (void)u->query().encode();
    const bool authorityLike = u->scheme.empty() && u->path.starts_with("//");
    auto again = Url::parse(once);
    if (again && !authorityLike && again->toString() != once) std::abort();
  }
  (void)parseQuery(text);
  (void)pathUnescape(text);

  if (auto ip = IpAddr::parse(text)) {
    auto back = IpAddr::parse(ip->toString());
    if (!back || *back != *ip) std::abort();
    if (ip->is4In6() && !ip->unmap().is4()) std::abort();
  }
  if (auto p = IpPrefix::parse(text)) {
    const IpPrefix m = p->masked();
    if (!m.contains(p->addr()) || m.masked() != m) std::abort();
  }
  if (auto hp = splitHostPort(text)) {
    (void)joinHostPort(hp->first, hp->second);
  }
  return 0;
}
