// IP addresses, address prefixes and host:port texts with Go's rules.
//
// `IpAddr` follows Go's net/netip.Addr: strict parsing (four decimal IPv4 fields without leading
// zeros; IPv6 with "::", an embedded IPv4 tail and an optional "%zone"), RFC 5952 text, and an
// IPv4-mapped IPv6 address kept as such until `unmap()`. The class tests (loopback, private,
// link-local, multicast, unspecified) look through an IPv4-mapped form to its IPv4 address.
// `IpPrefix` is netip.Prefix ("10.0.0.0/8"); `splitHostPort` / `joinHostPort` are Go's net
// functions with their error texts ("address x: missing port in address"). Thread safety:
// values and pure functions.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace velmora::util {

class IpAddr {
 public:
  IpAddr() = default;  // the invalid address
  [[nodiscard]] static IpAddr from4(std::array<std::uint8_t, 4> b);
  [[nodiscard]] static IpAddr from16(std::array<std::uint8_t, 16> b);
  // Texts like `ParseAddr("x"): unable to parse IP`.
  [[nodiscard]] static std::expected<IpAddr, Error> parse(std::string_view text);

  bool isValid() const noexcept { return family_ != 0; }
  bool is4() const noexcept { return family_ == 4; }
  bool is6() const noexcept { return family_ == 6; }
  bool is4In6() const noexcept;
  // 32, 128, or 0 for the invalid address.
  int bitLen() const noexcept { return family_ == 4 ? 32 : family_ == 6 ? 128 : 0; }
  // An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
  [[nodiscard]] IpAddr unmap() const;
  [[nodiscard]] IpAddr withZone(std::string zone) const;
  const std::string& zone() const noexcept { return zone_; }
  // 4 or 16 bytes in network order.
  [[nodiscard]] Bytes bytes() const;
  // "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4", "fe80::1%eth0", "invalid IP".
  [[nodiscard]] std::string toString() const;

  bool isLoopback() const noexcept;            // 127.0.0.0/8, ::1
  bool isPrivate() const noexcept;             // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool isLinkLocalUnicast() const noexcept;    // 169.254.0.0/16, fe80::/10
  bool isLinkLocalMulticast() const noexcept;  // 224.0.0.0/24, ff02::/16 and its flag variants
  bool isMulticast() const noexcept;           // 224.0.0.0/4, ff00::/8
  bool isUnspecified() const noexcept;         // 0.0.0.0, ::

  // Go's Addr.Compare: by bit length, then address, then zone.
  friend std::strong_ordering operator<=>(const IpAddr& a, const IpAddr& b);
  friend bool operator==(const IpAddr& a, const IpAddr& b) = default;

 private:
  friend class IpPrefix;
  std::array<std::uint8_t, 16> a_{};  // IPv4 lives in the first four bytes
  std::uint8_t family_ = 0;           // 0 invalid, 4, 6
  std::string zone_;
};

class IpPrefix {
 public:
  IpPrefix() = default;
  // Texts like `netip.ParsePrefix("x"): no '/'`. The address keeps its host bits; see masked().
  [[nodiscard]] static std::expected<IpPrefix, Error> parse(std::string_view text);
  [[nodiscard]] static IpPrefix from(const IpAddr& addr, int bits);

  const IpAddr& addr() const noexcept { return addr_; }
  int bits() const noexcept { return bits_; }
  bool isValid() const noexcept { return addr_.isValid() && bits_ >= 0; }
  // The prefix with every address bit past the length cleared: 10.1.2.3/8 -> 10.0.0.0/8.
  [[nodiscard]] IpPrefix masked() const;
  // True only for an address of the same family ("::ffff:10.0.0.1" is not in 10.0.0.0/8;
  // unmap first) and without a zone.
  [[nodiscard]] bool contains(const IpAddr& ip) const;
  [[nodiscard]] std::string toString() const;

  friend bool operator==(const IpPrefix& a, const IpPrefix& b) = default;

 private:
  IpAddr addr_;
  int bits_ = -1;
};

// Go's net.SplitHostPort: "host:port", "[v6]:port". The host comes back without brackets.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, Error> splitHostPort(
    std::string_view hostport);
// Go's net.JoinHostPort: brackets around a host that contains ":".
[[nodiscard]] std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace velmora::util
