// Downloading one feed: https only, public addresses only, bounded in time and size, redirects
// only within the first host.
#include <algorithm>

#include "threatfeed/detail/base_data.hpp"
#include "threatfeed/threatfeed.hpp"
#include "util/strfmt.hpp"
#include "util/url.hpp"

namespace velmora::threatfeed {
namespace {

// Puts the source ID in front, so that a failure says which feed it belongs to. Errors that come
// from elsewhere get the same prefix through Error::wrap in Fetch.
Error sourceError(const Source& src, std::string_view what) {
  return Error("source " + src.ID + ": " + std::string(what));
}

const std::vector<util::IpPrefix>& refusedPrefixes() {
  static const std::vector<util::IpPrefix> prefixes = [] {
    std::vector<util::IpPrefix> out;
    for (const char* p : {"100.64.0.0/10", "0.0.0.0/8", "192.0.0.0/24", "198.18.0.0/15",
                          "240.0.0.0/4", "64:ff9b::/96", "2001:db8::/32"})
      out.push_back(*util::IpPrefix::parse(p));
    return out;
  }();
  return prefixes;
}

// Rounds toward zero, so a limit below one millisecond becomes 0.
std::chrono::milliseconds ms(util::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

bool isPublicAddr(const util::IpAddr& addr) {
  const util::IpAddr ip = addr.unmap();
  if (!ip.isValid() || ip.isLoopback() || ip.isPrivate() || ip.isLinkLocalUnicast() ||
      ip.isLinkLocalMulticast() || ip.isMulticast() || ip.isUnspecified())
    return false;
  const auto& refused = refusedPrefixes();
  return std::none_of(refused.begin(), refused.end(),
                      [&](const util::IpPrefix& p) { return p.contains(ip); });
}

http::AddressFilter addressFilter(std::function<bool(const util::IpAddr&)> allowed) {
  return [allowed = std::move(allowed)](std::string_view host,
                                        const util::IpAddr& ip) -> std::expected<void, Error> {
    if (allowed(ip)) return {};
    // A host that is itself an address gets a message with that address; for a name, the message
    // gives the name that led to the refused address.
    if (util::IpAddr::parse(host))
      return std::unexpected(Error("refusing to dial non-public address " + ip.toString()));
    return std::unexpected(Error("no public address for " + std::string(host)));
  };
}

http::ClientConfig DefaultClientConfig() {
  http::ClientConfig c;
  c.filter = addressFilter();
  return c;
}

std::expected<FetchResult, Error> Fetcher::Fetch(const util::Context& ctx,
                                                 const Source& src) const {
  auto u = util::Url::parse(src.URL);
  if (!u) return std::unexpected(Error::wrap("source " + src.ID, u.error()));
  const std::string firstHost = u->hostname();
  if (u->scheme != "https" || firstHost.empty())
    return std::unexpected(sourceError(src, "not an https address"));
  // Besides demanding a limit, this keeps a negative number out of the unsigned casts below.
  // Registry rows with a ceiling of 0 stop here, before a request is made.
  if (src.MaxBytes <= 0) return std::unexpected(sourceError(src, "no size ceiling"));

  // A Client set on the Fetcher is used as it is, with its own filter; the address filter of
  // DefaultClientConfig applies to the fallback built here.
  std::shared_ptr<http::Client> client = Client;
  if (!client) client = std::make_shared<http::Client>(DefaultClientConfig());

  http::Request req;
  req.method = "GET";
  req.url = src.URL;
  req.headers = {{"User-Agent", "threatfeed/1"}};

  http::Options opts;
  opts.timeout = ms(Limits.Total);
  opts.connectTimeout = ms(Limits.Connect);
  opts.tlsTimeout = ms(Limits.TLSHandshake);
  opts.headerTimeout = ms(Limits.ResponseHeaders);
  opts.decompress = true;  // the ceiling counts decompressed bytes
  // One byte past the ceiling tells a body that fits from one that does not.
  opts.maxBody = static_cast<std::size_t>(src.MaxBytes) + 1;

  // The whole exchange, redirects included, shares the one time limit.
  const util::Context exchange = ctx.withTimeout(Limits.Total);
  // The first request counts too, so a limit of N allows N - 1 redirects.
  int requests = 1;
  const auto check = [&](std::string_view, std::string_view to) -> std::expected<void, Error> {
    if (requests >= maxRedirects) return std::unexpected(Error("too many redirects"));
    auto next = util::Url::parse(to);
    if (!next || next->scheme != "https")
      return std::unexpected(Error("redirect to a non-https address"));
    // Each hop is compared with the first host, not with the previous hop, so a chain cannot drift
    // away step by step.
    if (next->hostname() != firstHost) return std::unexpected(Error("redirect to another host"));
    ++requests;
    return {};
  };
  auto resp = http::followRedirects(*client, std::move(req), check, maxRedirects, exchange, opts);
  if (!resp) return std::unexpected(Error::wrap("source " + src.ID, resp.error()));
  if (resp->status != 200)
    return std::unexpected(sourceError(src, util::sprintf("HTTP %ld", resp->status)));
  // Both tests are needed: with a ceiling of 100 the client may read 101 bytes, and a body of
  // exactly 101 fills that room without having to be cut.
  if (resp->truncated || resp->body.size() > static_cast<std::size_t>(src.MaxBytes))
    return std::unexpected(sourceError(
        src, util::sprintf("body exceeds %lld bytes", static_cast<long long>(src.MaxBytes))));
  if (resp->body.empty()) return std::unexpected(sourceError(src, "empty body"));

  FetchResult out;
  out.Body.assign(resp->body.begin(), resp->body.end());
  resp->body = {};
  // The digest covers the decompressed bytes handed to the parser, so it does not depend on how
  // the server compressed the transfer.
  out.SHA256 = detail::sha256(out.Body);
  out.FetchedAt = (Now != nullptr ? Now->now() : util::SystemClock::instance().now()).utc();
  return out;
}

}  // namespace velmora::threatfeed
