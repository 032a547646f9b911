// The HTTP client the provider adapters send through: the shared outgoing client (src/http) with
// the rules every provider call keeps.
//
//  - one overall limit for the whole exchange, streamed body included, and the caller's context;
//  - every redirect refused with "llm provider: redirect refused" (the adapters report it as the
//    provider being unreachable);
//  - the connect-time address check of the egress guard on every address the connection would
//    use (internal addresses only when allow-listed), pinned so the connection goes exactly there;
//  - a whole answer is bounded (`maxWholeBody`): a broken upstream cannot grow memory without end.
//
//   auto client = llm::newLLMClient(std::chrono::seconds(120));
//   openai::Client c = openai::NewClientAuth(base, key, "", client);
//
// Thread safety: a `ProviderClient` may be shared; each call has a connection to itself (with
// `reuseConnections`, perhaps one an earlier call left open).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "egress/egress.hpp"
#include "http/http.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace velmora::llm {

// "llm provider: redirect refused"; test with `Error::is`.
[[nodiscard]] const util::Error& errProviderRedirectRefused();

// The most bytes of a whole (not streamed) provider answer that are read.
inline constexpr std::size_t maxWholeBody = 32u << 20;

struct ProviderClientConfig {
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};
  // Apply egress::CheckDialAddress to every address; off only for the platform-default client.
  bool dialCheck = true;
  // Read afresh from the environment for every request when not set.
  std::optional<egress::AllowList> allow{};
  http::Resolver resolver{};  // empty: the system's
  std::string caFile{};       // empty: the system's trust store
  // Keep the connection of a call that ended well open for the next call to the same scheme,
  // host and port, so a long-lived client (the gateway's) saves a connect per request. Needs a
  // fixed `allow` when `dialCheck` is on; a connection was checked when it was opened.
  bool reuseConnections = false;
};

class ProviderClient {
 public:
  explicit ProviderClient(ProviderClientConfig config);
  ~ProviderClient();

  // A whole answer; over `maxWholeBody` bytes is an error
  // ("llm provider: the answer is larger than 33554432 bytes").
  [[nodiscard]] std::expected<http::Response, util::Error> send(const http::Request& request,
                                                                const util::Context& ctx) const;
  // A streamed answer: `onBody` gets the head and each piece of the body as it arrives; false
  // stops the transfer. A redirect never reaches it.
  [[nodiscard]] std::expected<http::Response, util::Error> stream(
      const http::Request& request, const util::Context& ctx,
      const std::function<bool(const http::Response&, std::string_view)>& onBody) const;

 private:
  [[nodiscard]] std::expected<http::Response, util::Error> exchange(const http::Request& request,
                                                                    const util::Context& ctx,
                                                                    http::Options options) const;
  ProviderClientConfig config_;
  struct Idle;  // the kept connections' clients, by destination
  std::unique_ptr<Idle> idle_;
};

// The gateway's client for provider calls: the given overall limit, redirects refused, the
// connect-time address check.
[[nodiscard]] std::shared_ptr<const ProviderClient> newLLMClient(std::chrono::milliseconds timeout);

// The client used when an adapter is given none: no address check, a generous limit.
[[nodiscard]] std::shared_ptr<const ProviderClient> defaultProviderClient();

}  // namespace velmora::llm
