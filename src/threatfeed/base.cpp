// The threat base: built once from parsed feed entries, then only looked up.
#include <openssl/evp.h>

#include <algorithm>

#include "threatfeed/detail/base_data.hpp"
#include "threatfeed/detail/parse.hpp"
#include "util/strfmt.hpp"

namespace velmora::threatfeed {

namespace detail {
// Collects feed entries from several sources, freezes them into sorted, duplicate-free tables and
// answers whether a host, URL or address is listed. The builder piles up raw entries by kind, and
// Finish sorts them and hands them to a Base. URLs are kept only as SHA-256 digests, so a lookup
// has to hash exactly the text the feed entry carried. Lookups first bring their input into the
// stored form, and their binary searches rely on the orders set in Finish. A base without data
// matches nothing.
Digest sha256(util::ByteView b) {
  Digest d{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}
}  // namespace detail

// Raw input, duplicates included: they go only in Finish, so total() can exceed the size of the
// finished base.
struct Builder::Tables {
  std::vector<SourceRecord> sources;
  std::vector<std::string> domains;
  std::vector<std::string> urls;
  std::vector<util::IpAddr> ips;
  std::vector<util::IpPrefix> cidrs;
  std::size_t total() const noexcept {
    return domains.size() + urls.size() + ips.size() + cidrs.size();
  }
};

Builder::Builder() : t_(std::make_unique<Tables>()) {}
// Defined here because unique_ptr needs the complete Tables to delete it. A moved-from builder
// holds no tables and may only be assigned to or destroyed.
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

std::expected<void, Error> Builder::AddSource(SourceRecord rec, std::span<const Entry> entries) {
  if (rec.ID.empty()) return std::unexpected(Error("source record without id"));
  for (const auto& s : t_->sources)
    if (s.ID == rec.ID)
      return std::unexpected(Error("source " + util::quote(rec.ID) + " added twice"));
  if (t_->sources.size() >= maxSources) return std::unexpected(Error("too many sources"));
  for (const Entry& e : entries) {
    switch (e.Kind) {
      case KindDomain:
        // Stored as given. CheckHost compares byte for byte with what NormalizeDomain returns, so
        // the entry must already have that form.
        t_->domains.push_back(e.Value);
        break;
      case KindURL:
        t_->urls.push_back(e.Value);
        break;
      case KindIP: {
        auto ip = util::IpAddr::parse(e.Value);
        if (!ip)
          return std::unexpected(Error("source " + rec.ID + ": bad ip " + util::quote(e.Value)));
        // A snapshot keeps no zone, so neither does the base it was written from.
        t_->ips.push_back(ip->unmap().withZone(""));
        break;
      }
      case KindCIDR: {
        auto p = util::IpPrefix::parse(e.Value);
        if (!p)
          return std::unexpected(Error("source " + rec.ID + ": bad cidr " + util::quote(e.Value)));
        t_->cidrs.push_back(p->masked());
        break;
      }
      default:
        return std::unexpected(Error(util::sprintf("source %s: unknown entry kind %d",
                                                   rec.ID.c_str(), static_cast<int>(e.Kind))));
    }
    // Tested after the insertion, so exactly maxBuilderEntries entries still pass. Duplicates
    // across sources count too.
    if (t_->total() > maxBuilderEntries)
      return std::unexpected(Error("base exceeds the entry ceiling"));
  }
  // The source's own count before merging; the sum over sources can therefore exceed Counts().
  rec.Entries = static_cast<std::uint32_t>(entries.size());
  t_->sources.push_back(std::move(rec));
  return {};
}

std::expected<Base, Error> Builder::Finish(util::Time builtAt) {
  if (t_->sources.empty()) return std::unexpected(Error("no sources"));
  if (t_->total() == 0) return std::unexpected(Error("no entries"));
  // Leaves the builder empty but usable: a second Finish answers "no sources". The checks above
  // come first, so a refused Finish keeps what was added.
  Tables t = std::move(*t_);
  *t_ = Tables{};

  auto d = std::make_shared<Base::Data>();
  d->builtAt = builtAt;
  d->sources = std::move(t.sources);

  std::sort(t.domains.begin(), t.domains.end());
  t.domains.erase(std::unique(t.domains.begin(), t.domains.end()), t.domains.end());
  std::size_t bytes = 0;
  for (const auto& s : t.domains) bytes += s.size();
  d->domainBytes.reserve(bytes);
  d->domainEnds.reserve(t.domains.size());
  for (const auto& s : t.domains) d->addDomain(s);
  t.domains = {};

  std::sort(t.urls.begin(), t.urls.end());
  t.urls.erase(std::unique(t.urls.begin(), t.urls.end()), t.urls.end());
  d->urls.reserve(t.urls.size());
  for (const auto& u : t.urls) d->urls.push_back(detail::sha256(util::asBytes(u)));
  // Digest order has nothing to do with text order, so the sort by text above does not serve the
  // binary search in CheckURL.
  std::sort(d->urls.begin(), d->urls.end());
  d->urls.erase(std::unique(d->urls.begin(), d->urls.end()), d->urls.end());

  std::sort(t.ips.begin(), t.ips.end());
  t.ips.erase(std::unique(t.ips.begin(), t.ips.end()), t.ips.end());
  d->ips = std::move(t.ips);

  std::sort(t.cidrs.begin(), t.cidrs.end(), detail::prefixLess);
  t.cidrs.erase(std::unique(t.cidrs.begin(), t.cidrs.end()), t.cidrs.end());
  d->cidrs = std::move(t.cidrs);
  return Base(std::move(d));
}

util::Time Base::BuiltAt() const {
  return d_ ? d_->builtAt : util::Time{};
}

// Returns a reference, so a base without data needs an empty list that outlives the call.
const std::vector<SourceRecord>& Base::Sources() const {
  static const std::vector<SourceRecord> none;
  return d_ ? d_->sources : none;
}

std::optional<Match> Base::CheckHost(std::string_view host) const {
  if (!d_ || d_->domainCount() == 0) return std::nullopt;
  auto name = NormalizeDomain(host);
  if (!name) return std::nullopt;
  const std::string_view n = *name;
  if (d_->hasDomain(n)) return Match{KindDomain, std::string(n)};
  // Parents from the longest down, so the most specific listed name wins.
  for (std::size_t dot = n.find('.'); dot != std::string_view::npos; dot = n.find('.', dot + 1)) {
    // For "a.bad.example" this tries "bad.example", then "example". Whole labels are cut, so a
    // listed "bad.example" never matches "notbad.example".
    const std::string_view parent = n.substr(dot + 1);
    if (d_->hasDomain(parent)) return Match{KindDomain, std::string(parent)};
  }
  return std::nullopt;
}

std::optional<Match> Base::CheckURL(std::string_view url) const {
  if (!d_) return std::nullopt;
  auto c = detail::canonicalURL(url);
  if (!c) return std::nullopt;
  // The host goes first: a URL on a listed domain is reported as that domain, even when the URL
  // itself is listed too.
  if (auto m = CheckHost(c->host)) return m;
  const Digest h = detail::sha256(util::asBytes(c->text));
  if (std::binary_search(d_->urls.begin(), d_->urls.end(), h))
    return Match{KindURL, std::move(c->text)};
  return std::nullopt;
}

std::optional<Match> Base::CheckIP(const util::IpAddr& ip) const {
  if (!d_ || !ip.isValid()) return std::nullopt;
  const util::IpAddr a = ip.unmap().withZone("");
  if (std::binary_search(d_->ips.begin(), d_->ips.end(), a)) return Match{KindIP, a.toString()};
  for (const auto& p : d_->cidrs)
    if (p.contains(a)) return Match{KindCIDR, p.toString()};
  return std::nullopt;
}

namespace {

// Go's netip.ParseAddrPort: "1.2.3.4:443" or "[v6]:443", with a decimal port up to 65535.
std::optional<util::IpAddr> addrWithPort(std::string_view s) {
  auto hp = util::splitHostPort(s);
  if (!hp) return std::nullopt;
  const std::string& port = hp->second;
  // The length limit keeps stoul from throwing on overflow, and the digit test rejects the signs
  // and spaces it would accept.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(port) > 65535)
    return std::nullopt;
  auto ip = util::IpAddr::parse(hp->first);
  if (!ip) return std::nullopt;
  // Square brackets belong to IPv6 addresses only.
  if (s.starts_with('[') != ip->is6()) return std::nullopt;
  return *ip;
}

}  // namespace

std::optional<Match> Base::CheckHostOrIP(std::string_view s) const {
  s = detail::trimSpace(s);
  std::string_view bare = s;
  if (bare.starts_with('[')) bare.remove_prefix(1);
  if (bare.ends_with(']')) bare.remove_suffix(1);
  // Addresses are tried before any split at a colon, since a bare IPv6 address is full of them.
  // Once an address parses, its answer is final and the domains are not asked.
  if (auto ip = util::IpAddr::parse(bare)) return CheckIP(*ip);
  if (auto ip = addrWithPort(s)) return CheckIP(*ip);
  // "bad.example:8443" gets here because its host is no address; the port is dropped.
  if (auto hp = util::splitHostPort(s)) return CheckHost(hp->first);
  return CheckHost(s);
}

Counts Base::Counts() const noexcept {
  if (!d_) return {};
  return {d_->domainCount(), d_->urls.size(), d_->ips.size(), d_->cidrs.size()};
}

util::Duration Base::Age(util::Time now) const {
  if (!d_ || d_->builtAt.isZero() || now < d_->builtAt) return util::Duration::zero();
  return now.sub(d_->builtAt);
}

bool Base::Fresh(util::Time now, util::Duration maxAge) const {
  // Age gives zero for a missing base or build time, which would pass as fresh, so both are ruled
  // out first.
  if (!d_ || d_->builtAt.isZero()) return false;
  return Age(now) <= maxAge;
}

std::vector<std::string> Base::Domains() const {
  std::vector<std::string> out;
  if (!d_) return out;
  out.reserve(d_->domainCount());
  for (std::size_t i = 0; i < d_->domainCount(); ++i) out.emplace_back(d_->domain(i));
  return out;
}

// Ascending digests; the URL text cannot be recovered from them.
std::vector<Digest> Base::URLHashes() const {
  return d_ ? d_->urls : std::vector<Digest>{};
}

std::vector<util::IpAddr> Base::IPs() const {
  return d_ ? d_->ips : std::vector<util::IpAddr>{};
}

std::vector<util::IpPrefix> Base::CIDRs() const {
  return d_ ? d_->cidrs : std::vector<util::IpPrefix>{};
}

}  // namespace velmora::threatfeed
