/*
 * Sends HTTP requests through a curl module loaded on demand, with control over which address is
 * contacted. A request is checked, its host resolved and filtered, and the chosen address pinned
 * before the session performs the transfer; the outcome is then turned into a response or an
 * error. Redirects are not followed by the send itself but by a loop on top, so each hop is
 * resolved and filtered afresh. That loop also drops the body and credentials where the next hop
 * must not get them. A client's transfers share one session and run one at a time.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include "http/curl_module.hpp"
#include "http/http.hpp"
#include "util/ascii.hpp"
#include "util/module.hpp"
#include "util/strfmt.hpp"
#include "util/url.hpp"

namespace velmora::http {

namespace {

// The request's address for error texts: no query, which may carry a signature or a key.
std::string displayUrl(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Everything but "https" gets 80, so callers that care must check the scheme themselves.
std::uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

}  // namespace

// One shared error value, wrapped by send when the request's own limit runs out, as distinct from
// the context's deadline.
const util::Error& ErrTimeout() {
  static const util::Error e("i/o timeout");
  return e;
}

// Names match without regard to case. With repeated headers the first one wins, and a header that
// is present but empty gives an empty string, not nullopt.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (util::equalFold(k, name)) return v;
  return std::nullopt;
}

// Returns IPv4 and IPv6 addresses in the order the system gives them, without duplicates. The
// order matters, because send takes the first one its filter accepts.
std::expected<std::vector<util::IpAddr>, util::Error> systemResolve(std::string_view host,
                                                                    std::uint16_t /*port*/) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host);
  const int rc = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0)
    return std::unexpected(util::Error("lookup " + h + ": " + std::string(gai_strerror(rc))));
  std::vector<util::IpAddr> out;
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    util::IpAddr ip;
    if (p->ai_family == AF_INET) {
      std::array<std::uint8_t, 4> b{};
      // The address is already in network byte order, so its bytes are copied as they lie.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr, 4);
      ip = util::IpAddr::from4(b);
    } else if (p->ai_family == AF_INET6) {
      std::array<std::uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr, 16);
      ip = util::IpAddr::from16(b);
    }
    if (ip.isValid() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  // A lookup can succeed and still yield no usable address, so a success value has at least one
  // entry.
  if (out.empty()) return std::unexpected(util::Error("lookup " + h + ": no such host"));
  return out;
}

namespace detail {

std::expected<const CurlApi*, util::Error> curlApi() {
  static constexpr std::string_view file = VELMORA_HTTP_MODULE;
  // Loaded once per process. A failed load is remembered too, so later calls report the same error
  // without trying again.
  static const std::expected<const CurlApi*, util::Error> api =
      util::moduleTable<CurlApi>(file, "velmora_http_module");
  if (!api) return std::unexpected(util::Error::wrap("HTTP client unavailable", api.error()));
  return *api;
}

}  // namespace detail

// config is set in the constructor and read without the lock; mu guards session, both its creation
// and its use.
struct Client::Impl {
  ClientConfig config;
  std::mutex mu;
  // Made on the first request, which is when the module is first needed.
  std::unique_ptr<detail::CurlSession> session;
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

Client::~Client() = default;

// Any HTTP status, 404 or 302 included, comes back as a Response; errors are for requests that
// were invalid or refused, or did not complete.
std::expected<Response, util::Error> Client::send(const Request& request, const util::Context& ctx,
                                                  const Options& options) {
  const std::string where = request.method + " " + util::quote(displayUrl(request.url));
  const auto fail = [&](std::string_view why) {
    return std::unexpected(util::Error(where + ": " + std::string(why)));
  };
  // Whitespace or a line break in the method would change the shape of the request line.
  if (request.method.empty() || request.method.find_first_of(" \t\r\n") != std::string::npos)
    return fail("invalid method");
  // A CR or LF would end the header line early and let a value start a header of its own. A colon
  // is refused in names only, since values may contain it.
  for (const auto& [k, v] : request.headers)
    if (k.empty() || k.find_first_of(":\r\n") != std::string::npos ||
        v.find_first_of("\r\n") != std::string::npos)
      return fail("invalid header field");

  auto url = util::Url::parse(request.url);
  if (!url)
    return std::unexpected(util::Error::wrapText(where + ": " + url.error().text(), url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return fail("unsupported protocol scheme " + util::quote(url->scheme));
  const std::string host = url->hostname();
  if (host.empty()) return fail("no host in request URL");
  std::uint16_t port = defaultPort(url->scheme);
  if (!url->port().empty()) {
    const unsigned long p = std::stoul(url->port());  // digits only, checked by the parser
    if (p == 0 || p > 65535) return fail("invalid port");
    port = static_cast<std::uint16_t>(p);
  }
  // Checked before the lookup, because the resolver is not given the context and cannot be stopped
  // by it.
  if (auto e = ctx.err())
    return std::unexpected(util::Error::wrapText(where + ": " + e->text(), *e));

  // Resolve, filter and pin: the connection goes to the address the filter agreed to.
  std::vector<util::IpAddr> candidates;
  // A literal address needs no lookup, but it still passes through the filter below.
  const bool literal = util::IpAddr::parse(host).has_value();
  if (literal) {
    candidates.push_back(*util::IpAddr::parse(host));
  } else {
    auto found =
        impl_->config.resolver ? impl_->config.resolver(host, port) : systemResolve(host, port);
    if (!found)
      return std::unexpected(
          util::Error::wrapText(where + ": " + found.error().text(), found.error()));
    candidates = std::move(*found);
  }
  std::optional<util::IpAddr> chosen;
  std::optional<util::Error> refused;
  for (const auto& ip : candidates) {
    if (impl_->config.filter) {
      if (auto ok = impl_->config.filter(host, ip); !ok) {
        // Keeps the first refusal for the error text; it is used only if no other candidate is
        // accepted.
        if (!refused) refused = ok.error();
        continue;
      }
    }
    // Just one address is used: if connecting to it fails, the remaining candidates are not tried.
    chosen = ip;
    break;
  }
  if (!chosen) {
    if (refused)
      return std::unexpected(util::Error::wrapText(where + ": " + refused->text(), *refused));
    return fail("lookup " + host + ": no such host");
  }

  // Held until send returns, so calls on one Client queue up behind a running transfer.
  std::lock_guard lock(impl_->mu);
  if (!impl_->session) {
    auto api = detail::curlApi();
    if (!api) return std::unexpected(util::Error::wrap(where, api.error()));
    impl_->session = (*api)->newSession();
  }

  detail::CurlPlan plan;
  plan.request = &request;
  plan.options = &options;
  plan.tls = url->scheme == "https";
  plan.caFile = impl_->config.caFile;
  // Pinning stops libcurl from looking the name up again and getting an address the filter has not
  // seen. The form is host:port:address, with brackets around IPv6 so that its colons stay apart
  // from the separators.
  if (!literal) {
    const std::string addr = chosen->is6() ? "[" + chosen->toString() + "]" : chosen->toString();
    plan.pinned = host + ":" + std::to_string(port) + ":" + addr;
  }
  // Time left: the option's limit, shortened by the context's deadline.
  plan.timeout = options.timeout;
  bool deadlineBound = false;
  if (auto dl = ctx.deadline()) {
    // Measured after the lock was taken, so time spent queueing counts against the context's
    // deadline. With a 30 s option and 10 s left, the transfer gets 10 s and deadlineBound is set.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *dl - std::chrono::steady_clock::now());
    if (left < plan.timeout) {
      // At least 1 ms, because libcurl reads a timeout of zero as no limit at all.
      plan.timeout = std::max(left, std::chrono::milliseconds(1));
      deadlineBound = true;
    }
  }
  plan.stop = ctx.stopToken();
  // plan refers to ctx, request and options without owning them, so it must not be used after send
  // returns.
  plan.ended = [&ctx] { return ctx.done(); };

  Response response;
  // redirectTarget needs this address to resolve a relative Location.
  response.url = request.url;
  const detail::CurlOutcome outcome = impl_->session->perform(plan, response);

  // The context comes first: when it ended the transfer, the caller should see its error and not
  // the transfer failure that followed from it.
  if (auto e = ctx.err())
    return std::unexpected(util::Error::wrapText(where + ": " + e->text(), *e));
  // libcurl may give up a moment before the context's own clock says so.
  if (deadlineBound && outcome.timedOut)
    return std::unexpected(util::Error::wrapText(where + ": " + util::errDeadlineExceeded().text(),
                                                 util::errDeadlineExceeded()));
  // From here on the order picks the most specific message: an unfinished transfer, oversized
  // headers, an expired phase, then libcurl's own failure.
  if (!outcome.finished) return fail("transfer did not finish");
  if (outcome.headersTooLarge) return fail("answer headers too large");
  if (outcome.phaseExpired) {
    if (*outcome.phaseExpired == "connect") {
      const std::string addr = chosen->is6() ? "[" + chosen->toString() + "]" : chosen->toString();
      return fail("dial tcp " + addr + ":" + std::to_string(port) + ": i/o timeout");
    }
    // Phases other than "connect" bring their own text, which is used as the message.
    return fail(*outcome.phaseExpired);
  }
  if (outcome.failure) {
    if (outcome.timedOut)
      return std::unexpected(util::Error::wrapText(where + ": " + *outcome.failure, ErrTimeout()));
    return fail(*outcome.failure);
  }
  return response;
}

// Resolves Location against the address of the response: "/b" in an answer from path "/a" gives
// "/b" on the same host. It does not judge the target; followRedirects passes that to its check.
std::expected<std::string, util::Error> redirectTarget(const Response& response) {
  const auto location = response.header("Location");
  if (!location || location->empty())
    return std::unexpected(util::Error("http: redirect without a Location"));
  auto api = detail::curlApi();
  if (!api) return std::unexpected(util::Error::wrap("http", api.error()));
  const std::string out = (*api)->resolveReference(response.url, *location).value_or("");
  if (out.empty())
    return std::unexpected(
        util::Error("http: invalid redirect Location " + util::quote(*location)));
  return out;
}

namespace {

// Scheme, host and port in one comparable form. The default port is written out, so an https
// address with and without ":443" compares equal. An address that does not parse gives an empty
// string.
std::string origin(std::string_view raw) {
  auto u = util::Url::parse(raw);
  if (!u) return {};
  std::string port = u->port();
  if (port.empty()) port = std::to_string(defaultPort(u->scheme));
  std::string host = u->hostname();
  // The lambda takes unsigned char because tolower is undefined for negative values.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return u->scheme + "://" + host + ":" + port;
}

}  // namespace

// Works on its own copy of the request, which it changes from hop to hop. options apply to each
// send anew, so a timeout there is per hop, while ctx bounds the whole chain.
std::expected<Response, util::Error> followRedirects(Client& client, Request request,
                                                     const HopCheck& check, int maxHops,
                                                     const util::Context& ctx,
                                                     const Options& options) {
  const std::string first = origin(request.url);
  for (int hop = 0;; ++hop) {
    auto r = client.send(request, ctx, options);
    if (!r || !isRedirect(r->status)) return r;
    // maxHops counts redirects, not requests: with 3, up to four requests are sent, and a redirect
    // in the fourth answer is an error. With 0 the first redirect already is.
    if (hop >= maxHops)
      return std::unexpected(
          util::Error(util::sprintf("http: stopped after %d redirects", maxHops)));
    auto next = redirectTarget(*r);
    if (!next) return std::unexpected(next.error());
    // Runs before the next request is sent, so a target it refuses is not contacted.
    if (auto ok = check(request.url, *next); !ok) return std::unexpected(ok.error());
    // After these statuses the request goes on as a GET without a body, or as a HEAD if it was
    // one, and the headers describing the body go with it. Other redirect statuses keep method and
    // body.
    if (r->status == 301 || r->status == 302 || r->status == 303) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.reset();
      std::erase_if(request.headers, [](const auto& h) {
        return util::equalFold(h.first, "Content-Type") ||
               util::equalFold(h.first, "Content-Length");
      });
    }
    // Compared with the first origin, not the previous hop. A change of scheme or port counts too,
    // and removed headers do not return: after going from A to B and back to A, the request still
    // has no Authorization.
    if (origin(*next) != first)
      std::erase_if(request.headers, [](const auto& h) {
        return util::equalFold(h.first, "Authorization") || util::equalFold(h.first, "Cookie");
      });
    request.url = std::move(*next);
  }
}

// Accepts "localhost" in any case and loopback addresses, with or without brackets. Other names
// are not looked up, so one that resolves to a loopback address still gives false.
bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (util::equalFold(host, "localhost")) return true;
  auto ip = util::IpAddr::parse(host);
  return ip && ip->isLoopback();
}

// The scheme must be in lower case, as "HTTPS" is refused. The host matters for http alone; https
// passes with any host.
std::expected<void, util::Error> checkExplicitScheme(std::string_view scheme,
                                                     std::string_view host) {
  if (scheme == "https") return {};
  if (scheme == "http") {
    if (isLoopbackHost(host)) return {};
    return std::unexpected(util::Error("https only: http is allowed only for localhost"));
  }
  return std::unexpected(
      util::Error("unsupported scheme " + util::quote(scheme) + ": https required"));
}

}  // namespace velmora::http
