// What a base holds, shared by the builder, the lookups and the snapshot reader.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "threatfeed/threatfeed.hpp"

namespace velmora::threatfeed {

struct Base::Data {
  util::Time builtAt;
  std::vector<SourceRecord> sources;
  // The sorted domains back to back in one buffer, each ending at its offset in domainEnds: a
  // million names cost two allocations, not a million.
  std::string domainBytes;
  std::vector<std::size_t> domainEnds;
  std::vector<Digest> urls;
  std::vector<util::IpAddr> ips;
  std::vector<util::IpPrefix> cidrs;

  std::size_t domainCount() const noexcept { return domainEnds.size(); }
  std::string_view domain(std::size_t i) const noexcept {
    const std::size_t b = i == 0 ? 0 : domainEnds[i - 1];
    return std::string_view(domainBytes).substr(b, domainEnds[i] - b);
  }
  bool hasDomain(std::string_view name) const noexcept {
    std::size_t lo = 0, hi = domainCount();
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (domain(mid) < name)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo < domainCount() && domain(lo) == name;
  }
  void addDomain(std::string_view name) {
    domainBytes.append(name);
    domainEnds.push_back(domainBytes.size());
  }
};

namespace detail {
[[nodiscard]] Digest sha256(util::ByteView b);
// Why Open would refuse a snapshot of `d`, in Open's words; nothing when it would not.
[[nodiscard]] std::optional<Error> snapshotLimit(const Base::Data& d);
// Sorts prefixes by address (IPv4 first, then bytes), then by length, shorter first.
inline bool prefixLess(const util::IpPrefix& a, const util::IpPrefix& b) {
  if (a.addr() != b.addr()) return a.addr() < b.addr();
  return a.bits() < b.bits();
}
}  // namespace detail

}  // namespace velmora::threatfeed
