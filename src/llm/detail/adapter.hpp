// The common flows of the three adapters: a whole exchange and a streamed one over the provider
// client, with the status, envelope and event-stream rules they share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm/detail/stream.hpp"
#include "llm/ir.hpp"
#include "llm/provider_client.hpp"

namespace velmora::llm::detail {

// `cause` behind `prefix`, still matching `cause` as a sentinel.
[[nodiscard]] ir::Error wrapped(std::string_view prefix, const util::Error& cause);

// A whole exchange's request checks: a valid request that does not ask for a stream.
// `provider` opens the texts ("openai", "anthropic", "gemini").
[[nodiscard]] std::optional<ir::Error> checkWholeRequest(std::string_view provider,
                                                         const ir::ChatRequest& req,
                                                         const util::Error& streamingUnsupported);

// POST with "Content-Type: application/json"; the caller adds its own headers after.
[[nodiscard]] http::Request jsonPost(std::string url, std::string body);

// A whole exchange; a transport failure becomes `ir::UpstreamTransportError`.
[[nodiscard]] std::expected<http::Response, ir::Error> sendWhole(const ProviderClient& client,
                                                                 const http::Request& req,
                                                                 const util::Context& ctx);

// A whole exchange whose answer must be a 2xx body without an error envelope; either refusal
// becomes `refused(status)` (the envelope's status for an envelope), and a refused body is wiped.
[[nodiscard]] std::expected<http::Response, ir::Error> receiveWhole(
    const ProviderClient& client, const http::Request& req, const util::Context& ctx,
    const std::function<ir::Error(int status)>& refused);

struct StreamRules {
  // A status outside 200..299, given the first `keepErrorBody` bytes of the answer.
  std::function<ir::Error(int status, std::string_view start)> statusError;
  std::size_t keepErrorBody = 0;
  // A 2xx answer that is no event stream: its status (502 or the envelope's).
  std::function<ir::Error(int status)> notAStream;
  // Asked when the body has ended normally, before the flush; an error replaces the flush.
  std::function<std::optional<ir::Error>()> beforeFinish{};
};

// Sends `req` (which must ask for an event stream) and runs `reader` over the answer.
[[nodiscard]] std::expected<void, ir::Error> runStream(const ProviderClient& client,
                                                       const http::Request& req,
                                                       const util::Context& ctx,
                                                       StreamReader& reader,
                                                       const StreamRules& rules);

// Base URL with trailing "/" characters removed.
[[nodiscard]] std::string trimTrailingSlashes(std::string_view base);

}  // namespace velmora::llm::detail
