#include "llm/provider_client.hpp"

#include "util/url.hpp"

namespace velmora::llm {

const util::Error& errProviderRedirectRefused() {
  static const util::Error e("llm provider: redirect refused");
  return e;
}

namespace {

bool refusedRedirect(const http::Response& r) {
  return http::isRedirect(r.status) && r.header("Location").has_value();
}

}  // namespace

std::expected<http::Response, util::Error> ProviderClient::exchange(const http::Request& request,
                                                                    const util::Context& ctx,
                                                                    http::Options options) const {
  http::ClientConfig cc;
  cc.caFile = config_.caFile;
  cc.resolver = config_.resolver;
  if (config_.dialCheck) {
    auto url = util::Url::parse(request.url);
    std::string port = url ? url->port() : std::string();
    if (url && port.empty()) port = url->scheme == "https" ? "443" : "80";
    const egress::AllowList allow = config_.allow ? *config_.allow : egress::AllowListFromEnv();
    // The client pins the address this agreed to, so a second lookup cannot steer the
    // connection elsewhere.
    cc.filter = [allow, port](std::string_view host,
                              const util::IpAddr& ip) -> std::expected<void, util::Error> {
      return egress::CheckDialAddress(host, port, ip, allow);
    };
  }
  options.timeout = config_.timeout;
  http::Client client(std::move(cc));
  return client.send(request, ctx, options);
}

std::expected<http::Response, util::Error> ProviderClient::send(const http::Request& request,
                                                                const util::Context& ctx) const {
  http::Options o;
  o.maxBody = maxWholeBody;
  auto r = exchange(request, ctx, o);
  if (!r) return r;
  if (refusedRedirect(*r)) return std::unexpected(errProviderRedirectRefused());
  if (r->truncated)
    return std::unexpected(util::Error("llm provider: the answer is larger than " +
                                       std::to_string(maxWholeBody) + " bytes"));
  return r;
}

std::expected<http::Response, util::Error> ProviderClient::stream(
    const http::Request& request, const util::Context& ctx,
    const std::function<bool(const http::Response&, std::string_view)>& onBody) const {
  http::Options o;
  o.onBody = [&](const http::Response& head, std::string_view piece) {
    if (refusedRedirect(head)) return false;
    return onBody(head, piece);
  };
  auto r = exchange(request, ctx, o);
  if (!r) return r;
  if (refusedRedirect(*r)) return std::unexpected(errProviderRedirectRefused());
  return r;
}

std::shared_ptr<const ProviderClient> newLLMClient(std::chrono::milliseconds timeout) {
  return std::make_shared<const ProviderClient>(ProviderClientConfig{.timeout = timeout});
}

std::shared_ptr<const ProviderClient> defaultProviderClient() {
  static const auto client = std::make_shared<const ProviderClient>(
      ProviderClientConfig{.timeout = std::chrono::minutes(10), .dialCheck = false});
  return client;
}

}  // namespace velmora::llm
