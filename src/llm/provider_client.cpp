/*
 * Sends provider requests over the shared HTTP client, refusing redirects and bounding answers
 * that are read whole. send and stream differ only in the options they set and the checks they
 * make afterwards; both go through exchange, which takes an idle client for the destination or
 * builds a new one with the address filter. A client goes back to the idle store only after a call
 * that succeeded and was not cancelled. That store is the one piece of state that changes between
 * calls, and a mutex guards it.
 */
#include "llm/provider_client.hpp"

#include <map>
#include <mutex>
#include <vector>

#include "util/url.hpp"

namespace velmora::llm {

const util::Error& errProviderRedirectRefused() {
  static const util::Error e("llm provider: redirect refused");
  return e;
}

namespace {

// Both parts are needed: a redirect status without a Location header has nowhere to lead and is
// returned as an ordinary answer.
bool refusedRedirect(const http::Response& r) {
  return http::isRedirect(r.status) && r.header("Location").has_value();
}

}  // namespace

// Idle clients are owned here and moved out by take, so a client in use belongs to one call alone.
// The lock covers only the map, never a request in flight.
struct ProviderClient::Idle {
  static constexpr std::size_t perDestination = 32;
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<http::Client>>, std::less<>> byDest;

  std::unique_ptr<http::Client> take(const std::string& dest) {
    std::lock_guard lock(mu);
    auto it = byDest.find(dest);
    if (it == byDest.end() || it->second.empty()) return nullptr;
    // Takes the client returned last, which has been idle for the shortest time.
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }
  void put(const std::string& dest, std::unique_ptr<http::Client> c) {
    std::lock_guard lock(mu);
    auto& v = byDest[dest];
    // With 32 clients already idle for the destination, the extra one is not stored and is
    // destroyed along with its connection.
    if (v.size() < perDestination) v.push_back(std::move(c));
  }
};

ProviderClient::ProviderClient(ProviderClientConfig config)
    : config_(std::move(config)), idle_(std::make_unique<Idle>()) {}

// Defined here because destroying the unique_ptr needs the complete Idle type, which the header
// only declares.
ProviderClient::~ProviderClient() = default;

std::expected<http::Response, util::Error> ProviderClient::exchange(const http::Request& request,
                                                                    const util::Context& ctx,
                                                                    http::Options options) const {
  // A kept client's address check was made for one destination and one allow list.
  std::string dest;
  // An empty dest turns reuse off for this call. That is the case when reuse is not configured,
  // when the URL does not parse, or when the allow list is read from the environment per request,
  // since an open connection could then outlast the list it was checked against.
  if (config_.reuseConnections && (!config_.dialCheck || config_.allow))
    if (auto url = util::Url::parse(request.url)) dest = url->scheme + "://" + url->host;
  if (!dest.empty())
    if (auto kept = idle_->take(dest)) {
      options.timeout = config_.timeout;
      auto r = kept->send(request, ctx, options);
      // kept has already left the store, so after a failed or cancelled call it is simply
      // destroyed on return and no later call can pick it up.
      if (r && !ctx.done()) idle_->put(dest, std::move(kept));
      return r;
    }
  http::ClientConfig cc;
  cc.caFile = config_.caFile;
  cc.resolver = config_.resolver;
  if (config_.dialCheck) {
    auto url = util::Url::parse(request.url);
    std::string port = url ? url->port() : std::string();
    // The check needs a concrete port, so an https URL that names none is checked as 443 and other
    // schemes as 80.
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
  auto client = std::make_unique<http::Client>(std::move(cc));
  auto r = client->send(request, ctx, options);
  // A failed or cancelled call's connection goes with its client.
  if (!dest.empty() && r && !ctx.done()) idle_->put(dest, std::move(client));
  return r;
}

std::expected<http::Response, util::Error> ProviderClient::send(const http::Request& request,
                                                                const util::Context& ctx) const {
  http::Options o;
  o.maxBody = maxWholeBody;
  auto r = exchange(request, ctx, o);
  if (!r) return r;
  // Tested before truncation, so a redirect with an oversized body is still reported as a
  // redirect.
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
    // Stops the transfer before the caller sees any of a redirect's body; the error itself is
    // produced after exchange returns.
    if (refusedRedirect(head)) return false;
    return onBody(head, piece);
  };
  auto r = exchange(request, ctx, o);
  if (!r) return r;
  // Needed besides the test in the callback, which can only stop the transfer and sees nothing
  // when a redirect has no body.
  if (refusedRedirect(*r)) return std::unexpected(errProviderRedirectRefused());
  return r;
}

std::shared_ptr<const ProviderClient> newLLMClient(std::chrono::milliseconds timeout) {
  // All other settings keep their defaults: address check on, allow list read from the environment
  // for each request, and no connection reuse.
  return std::make_shared<const ProviderClient>(ProviderClientConfig{.timeout = timeout});
}

std::shared_ptr<const ProviderClient> defaultProviderClient() {
  // Built on the first call and shared by all callers for the life of the process.
  static const auto client = std::make_shared<const ProviderClient>(
      ProviderClientConfig{.timeout = std::chrono::minutes(10), .dialCheck = false});
  return client;
}

}  // namespace velmora::llm
