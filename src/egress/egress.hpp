// The egress guard: which base addresses the gateway may send a provider's API key to, and the
// host name the action executor compares destinations by.
//
//   auto allow = egress::AllowListFromEnv();            // read afresh for every decision
//   if (auto ok = egress::ValidateProviderBaseURL(url, allow); !ok) return ok.error();
//   // later, for each address the connection to that host would use:
//   if (auto ok = egress::CheckDialAddress(host, port, addr, allow); !ok) refuse(ok.error());
//
// A base URL is checked as written: only literal internal addresses and the names "localhost"
// and "localhost.localdomain" are refused, and no name is resolved when a provider is saved.
// Names that resolve to an internal address are caught when connecting: `CheckDialAddress`
// judges each resolved address by the same table.
//
// Thread safety: pure functions apart from reading the environment; callable from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/net.hpp"

namespace velmora::egress {

// Entries are "host", "address" or either followed by ":" and a port (IPv6 without brackets).
using AllowList = std::vector<std::string>;

// The environment variable the allow-list is read from.
inline constexpr std::string_view AllowHostsEnv = "VELMORA_GATEWAY_ALLOW_HOSTS";

// Nothing when the base URL may be used; an empty (or blank) base URL may.
[[nodiscard]] std::expected<void, util::Error> ValidateProviderBaseURL(std::string_view baseURL,
                                                                       const AllowList& allow);
// True when the host, or the host with its port, is on the list (case and surrounding spaces of
// the entries ignored, one trailing "." of the host ignored).
[[nodiscard]] bool HostAllowed(std::string_view host, std::string_view port,
                               const AllowList& allow);
// The variable's value trimmed and split at every ","; empty when unset or blank. The entries
// are not trimmed here: HostAllowed does that.
[[nodiscard]] AllowList AllowListFromEnv();

// "localhost", "localhost.localdomain" (any case, one trailing "." allowed) and internal
// addresses.
[[nodiscard]] bool isLocalOnlyHost(std::string_view host);
// Loopback, private, link-local unicast and multicast, and unspecified addresses; an
// IPv4-mapped IPv6 address counts as its IPv4 address.
[[nodiscard]] bool isInternalAddress(const util::IpAddr& addr);

// The connect-time check for a provider connection to `host` (as in the base URL) on `port`
// that would use `addr`: refused when the address is internal, unless the host or the address
// (with or without the port) is allow-listed.
[[nodiscard]] std::expected<void, util::Error> CheckDialAddress(std::string_view host,
                                                                std::string_view port,
                                                                const util::IpAddr& addr,
                                                                const AllowList& allow);

}  // namespace velmora::egress

namespace velmora::hostmatch {

// The lower-case host name of a URL or a bare host ("www." and one trailing "." removed), or ""
// when none can be taken from it. Only http and https URLs have one.
[[nodiscard]] std::string Normalize(std::string_view text);

}  // namespace velmora::hostmatch
