// The one outgoing HTTP(S) client of the application (libcurl underneath).
//
// Every subsystem that talks to a server (sync, share links, threat feeds, providers, updates)
// sends through `Client`, so the safety rules live in one place:
//  - a whole-request time-out (connect, TLS, headers and body together) and an answer cap that
//    counts decompressed bytes, so a small compressed answer cannot grow past the cap;
//  - no proxy taken from the environment, only http and https, and no redirect followed by the
//    library: a 3xx comes back to the caller, who decides whether to hop (`followRedirects`
//    re-checks every hop through the caller's hook);
//  - the host is resolved by us (an injectable `Resolver`), each address passes the caller's
//    `AddressFilter`, and the chosen address is pinned with CURLOPT_RESOLVE, so the connection
//    goes exactly where the filter agreed while TLS still checks the certificate against the name;
//  - cancellation by `util::Context`: cancelling it aborts the request in flight at once, and its
//    deadline shortens the time-out;
//  - connections are reused between requests of one `Client`; a CA file may replace the system's
//    trust store (tests use their own CA).
//
// Example:
//   http::Client client;                       // defaults: 30 s, 1 MiB cap, system CAs
//   auto r = client.send({.method = "GET", .url = "https://example.org/x"}, ctx);
//   if (!r) return std::unexpected(r.error());  // text: the transport's reason
//   if (r->status != 200) ...;
//
// Thread safety: a `Client` may be shared; its requests are serialised (one connection cache).
// Errors: transport failures carry libcurl's reason; a cancelled request wraps
// `util::errCanceled()`, an ended context deadline `util::errDeadlineExceeded()`, so callers test
// them with `Error::is`.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/net.hpp"
#include "util/url.hpp"

namespace velmora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};
  // Sent as the body when set (an empty body included, with Content-Length 0).
  std::optional<std::string> body{};
};

struct Response {
  long status = 0;
  Headers headers;  // in the order received, names as sent
  // At most the request's `maxBody` bytes (after decompression).
  std::string body;
  // The answer had more than `maxBody` bytes; the rest was not read.
  bool truncated = false;
  // The URL the answer came from (the request's; redirects are not followed).
  std::string url;

  // The first header of that name (any letter case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct Options {
  // The whole request, from the first connect to the last body byte.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::size_t maxBody = 1 << 20;
  // Ask for gzip/deflate/br and decompress; the cap counts the decompressed bytes.
  bool decompress = false;
  // Limits on single phases, which a whole-request time-out cannot tell apart; zero means none.
  // The connection counts from the start of the request, the TLS handshake from the moment the
  // connection stands, the answer's headers from the moment the request is sent. Errors:
  // "dial tcp <host:port>: i/o timeout", "TLS handshake timeout",
  // "timeout awaiting response headers".
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::milliseconds tlsTimeout{0};
  std::chrono::milliseconds headerTimeout{0};
  // Status lines and header fields together; more is "answer headers too large".
  std::size_t maxHeaderBytes = 256 * 1024;
  // A streamed answer: when set, each piece of the body is handed over as it arrives instead of
  // being collected in `Response::body` (`maxBody` does not apply). `head` carries the status and
  // headers. Returning false stops the transfer; `send` then returns the head with `truncated`
  // set. An answer without a body never calls it.
  std::function<bool(const Response& head, std::string_view piece)> onBody{};
};

// The whole-request time-out ran out (the error of `send` wraps this; test with `Error::is`).
[[nodiscard]] const util::Error& ErrTimeout();

// Host name (without brackets) and port -> the addresses to try, in order of preference.
using Resolver = std::function<std::expected<std::vector<util::IpAddr>, util::Error>(
    std::string_view host, std::uint16_t port)>;
// Refuses an address a request may not reach (for example private ranges for public feeds).
using AddressFilter =
    std::function<std::expected<void, util::Error>(std::string_view host, const util::IpAddr&)>;

struct ClientConfig {
  // PEM bundle that replaces the system trust store; empty = the system's.
  std::string caFile;
  // Empty = the system resolver (getaddrinfo).
  Resolver resolver;
  // Empty = every address is allowed.
  AddressFilter filter;
};

// The system resolver.
[[nodiscard]] std::expected<std::vector<util::IpAddr>, util::Error> systemResolve(
    std::string_view host, std::uint16_t port);

class Client {
 public:
  explicit Client(ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request, no redirect followed. Any status is a result; only transport failures, a
  // refused address, cancellation and the time-out are errors.
  [[nodiscard]] std::expected<Response, util::Error> send(
      const Request& request, const util::Context& ctx = util::Context::background(),
      const Options& options = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] inline bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute address a 3xx answer points to ("Location" resolved against the request's URL);
// an error when there is no usable Location.
[[nodiscard]] std::expected<std::string, util::Error> redirectTarget(const Response& response);

// Decides on one hop (from, to); an error ends the chain with that error.
using HopCheck =
    std::function<std::expected<void, util::Error>(std::string_view from, std::string_view to)>;

// Sends `request` and follows up to `maxHops` redirects, each only after `check` agreed. 301,
// 302 and 303 continue as a GET without body; 307 and 308 repeat the method and body. The
// "Authorization" and "Cookie" headers are dropped when a hop leaves the original scheme, host
// and port. More hops than allowed: "http: stopped after N redirects".
[[nodiscard]] std::expected<Response, util::Error> followRedirects(
    Client& client, Request request, const HopCheck& check, int maxHops,
    const util::Context& ctx = util::Context::background(), const Options& options = {});

// The shared address rule for servers we send secrets to: "https" always; "http" only to a
// loopback host. Errors: "https only: http is allowed only for localhost",
// "unsupported scheme %q: https required". The URL must already have parsed.
[[nodiscard]] std::expected<void, util::Error> checkExplicitScheme(std::string_view scheme,
                                                                   std::string_view host);
// The whole rule for an address the user or a manifest gave: trimmed, it parses, has a host,
// carries no login and passes `checkExplicitScheme`. Errors: "no address given: network only by
// explicit action, with an explicit address", "address does not parse as a URL", "address has no
// host", "address must not contain a login and password", or the scheme rule's.
[[nodiscard]] std::expected<util::Url, util::Error> parseExplicitURL(std::string_view text);
// "localhost" (any letter case) or an IP loopback address (127.0.0.0/8, ::1); no port, no
// brackets.
[[nodiscard]] bool isLoopbackHost(std::string_view host);

}  // namespace velmora::http
