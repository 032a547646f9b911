// Fetching the release manifest and its signature.
#include "update/update.hpp"
#include "util/strfmt.hpp"

namespace velmora::update {

namespace {

// One GET of a small document; redirects are followed only to addresses the scheme rule admits,
// and never a fifth time. `what` names the document in the errors.
Result<std::string> fetchSmall(http::Client& client, const util::Context& ctx, std::string url,
                               const CheckOptions& opt, std::string_view accept) {
  http::Request req{"GET", std::move(url), {}, std::nullopt};
  if (!accept.empty()) req.headers.emplace_back("Accept", std::string(accept));
  req.headers.emplace_back("User-Agent", "tessary/" + opt.current);
  http::Options o;
  o.timeout = opt.timeout;
  o.maxBody = maxManifestBytes + 1;  // one byte more tells a long body from one at the limit
  int redirects = 0;
  auto check = [&redirects](std::string_view,
                            std::string_view to) -> std::expected<void, util::Error> {
    if (++redirects >= maxRedirects)
      return std::unexpected(
          util::Error(util::sprintf("too many redirects (more than %d)", maxRedirects)));
    auto u = util::Url::parse(to);
    if (!u)
      return std::unexpected(util::Error("redirect rejected: address does not parse as a URL"));
    if (auto c = http::checkExplicitScheme(u->scheme, u->hostname()); !c)
      return std::unexpected(util::Error::wrap("redirect rejected", c.error()));
    return {};
  };
  auto r = http::followRedirects(client, std::move(req), check, maxRedirects, ctx, o);
  if (!r) return std::unexpected(util::Error::wrap("manifest unavailable", r.error()));
  if (r->status != 200)
    return std::unexpected(util::Error(util::sprintf("manifest: server responded %ld", r->status)));
  if (r->truncated || r->body.size() > maxManifestBytes)
    return std::unexpected(
        util::Error(util::sprintf("manifest larger than %zu KiB", maxManifestBytes / 1024)));
  return std::move(r->body);
}

}  // namespace

Result<UpdateInfo> CheckForUpdates(const util::Context& ctx, std::string_view address,
                                   const CheckOptions& opt) {
  auto u = http::parseExplicitURL(address);
  if (!u) return std::unexpected(u.error());
  // Without a key nothing fetched could be trusted, so nothing is fetched.
  if (opt.releaseKey.empty()) return std::unexpected(ErrNoReleaseKey());
  auto client = opt.client ? opt.client : std::make_shared<http::Client>();
  const std::string url = u->toString();
  auto body = fetchSmall(*client, ctx, url, opt, "application/json");
  if (!body) return std::unexpected(body.error());
  // A signature is 88 characters of base64; the manifest cap bounds it all the same.
  auto sig = fetchSmall(*client, ctx, url + ".sig", opt, "");
  if (!sig) return std::unexpected(sig.error());
  return evaluateSignedManifest(*body, *sig, opt.releaseKey, opt.current);
}

}  // namespace velmora::update
