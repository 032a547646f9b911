/*
 * Keeps provider connections away from internal addresses in two stages: ValidateProviderBaseURL
 * judges the URL as written, and CheckDialAddress judges an address the host resolved to. Both
 * consult the caller's allow list through HostAllowed, and a match there overrides the
 * internal-address test. No state is kept between the stages.
 */
#include "egress/egress.hpp"

#include <cstdlib>

#include "egress/text.hpp"
#include "util/strfmt.hpp"
#include "util/url.hpp"

namespace velmora::egress {

namespace {

using detail::dropTrailingDot;
using detail::lower;
using detail::trimSpace;
using util::Error;

constexpr std::string_view prefix = "gateway: provider BaseURL: ";

std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::string(prefix) + text));
}

}  // namespace

// No name is looked up here, so a hostname that resolves to a private address passes this check
// and is left to CheckDialAddress. A blank URL is accepted.
std::expected<void, Error> ValidateProviderBaseURL(std::string_view baseURL,
                                                   const AllowList& allow) {
  const std::string_view raw = trimSpace(baseURL);
  if (raw.empty()) return {};
  auto u = util::Url::parse(raw);
  if (!u)
    return std::unexpected(
        Error::wrapText(std::string(prefix) + "invalid URL: " + u.error().text(), u.error()));
  if (u->scheme != "http" && u->scheme != "https")
    return fail("scheme " + util::quote(u->scheme) + " is not allowed (http/https only)");
  if (u->user) return fail("userinfo in the URL is not allowed");
  const std::string host = u->hostname();
  if (host.empty()) return fail("empty host");
  if (HostAllowed(host, u->port(), allow)) return {};
  if (isLocalOnlyHost(host))
    return fail("host " + util::quote(host) +
                " is an internal address (loopback/private/link-local), denied (SSRF); allow it "
                "explicitly in the gateway allowlist");
  return {};
}

// A bare entry matches the host on every port, while "host:port" matches that port alone. For
// "db.lan" and "8080", the entry "db.lan:8080" fits because its length is 6 + 1 + 4.
bool HostAllowed(std::string_view host, std::string_view port, const AllowList& allow) {
  const std::string h = lower(dropTrailingDot(host));
  for (const auto& entry : allow) {
    const std::string e = lower(trimSpace(entry));
    if (e.empty()) continue;
    if (e == h) return true;
    if (!port.empty() && e.size() == h.size() + 1 + port.size() && e.starts_with(h) &&
        e[h.size()] == ':' && std::string_view(e).substr(h.size() + 1) == port)
      return true;
  }
  return false;
}

AllowList AllowListFromEnv() {
  const char* v = std::getenv(std::string(AllowHostsEnv).c_str());
  if (v == nullptr) return {};
  std::string_view s = trimSpace(v);
  if (s.empty()) return {};
  AllowList out;
  for (;;) {
    const auto comma = s.find(',');
    // Pieces are kept raw, so "a, ,b" yields a blank middle entry; HostAllowed trims entries and
    // skips blank ones.
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool isInternalAddress(const util::IpAddr& addr) {
  if (!addr.isValid()) return false;
  const util::IpAddr ip = addr.unmap();
  return ip.isLoopback() || ip.isPrivate() || ip.isLinkLocalUnicast() ||
         ip.isLinkLocalMulticast() || ip.isUnspecified();
}

bool isLocalOnlyHost(std::string_view host) {
  const std::string h = lower(dropTrailingDot(host));
  if (h == "localhost" || h == "localhost.localdomain") return true;
  // A zone ("fe80::1%eth0") still names a link-local address.
  auto ip = util::IpAddr::parse(h);
  // Text that is not an IP literal gives false, meaning only that the name itself does not show
  // where it leads.
  return ip && isInternalAddress(*ip);
}

std::expected<void, Error> CheckDialAddress(std::string_view host, std::string_view port,
                                            const util::IpAddr& addr, const AllowList& allow) {
  if (HostAllowed(host, port, allow) || !isInternalAddress(addr)) return {};
  // The address may be listed as written or, for a mapped one, as its IPv4 form.
  if (HostAllowed(addr.toString(), port, allow) ||
      HostAllowed(addr.unmap().toString(), port, allow))
    return {};
  return std::unexpected(Error("gateway: provider host " + util::quote(host) + " resolves to " +
                               util::quote(addr.toString()) +
                               ", an internal address (loopback/private/link-local), denied "
                               "(SSRF); allow it explicitly in the gateway allowlist"));
}

}  // namespace velmora::egress
