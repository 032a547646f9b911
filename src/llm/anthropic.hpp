// The Anthropic messages API adapter: forwards an `ir::ChatRequest`, whole or streamed, and
// restores placeholder tokens in the answer (one restorer per streamed choice).
//
//   auto c = anthropic::NewClientAuth(base, key, "", llm::newLLMClient(timeout));
//   auto answer = c.Send(ctx, req, store, approver);
//
// The default credential style is "x-api-key". Thread safety: a `Client` holds configuration only
// and may serve calls in parallel.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/ir.hpp"
#include "llm/provider_client.hpp"
#include "redact/redact.hpp"
#include "util/context.hpp"

namespace velmora::llm::detail {
class StreamReader;
}

namespace velmora::anthropic {

// "anthropic: the method does not support streaming".
[[nodiscard]] const util::Error& ErrStreamingUnsupported();

inline constexpr std::string_view DefaultBaseURL = "https://api.anthropic.com";

class Client {
 public:
  Client(std::string baseURL, std::string apiKey, std::string authStyle,
         std::shared_ptr<const llm::ProviderClient> http);

  [[nodiscard]] std::expected<ir::ChatResponse, ir::Error> Send(const util::Context& ctx,
                                                                const ir::ChatRequest& req,
                                                                redact::TokenStore& store,
                                                                redact::Approver& approver) const;
  [[nodiscard]] std::expected<void, ir::Error> SendStream(const util::Context& ctx,
                                                          const ir::ChatRequest& req,
                                                          redact::TokenStore& store,
                                                          redact::Approver& approver,
                                                          ir::StreamWriter& out) const;

 private:
  std::string baseURL_, apiKey_, authStyle_;
  std::shared_ptr<const llm::ProviderClient> http_;
};

// An empty base URL gives `DefaultBaseURL`, an absent client the platform's default.
[[nodiscard]] Client NewClientAuth(std::string baseURL, std::string apiKey, std::string authStyle,
                                   std::shared_ptr<const llm::ProviderClient> http = nullptr);

// The answer length sent when the request sets none.
inline constexpr std::int64_t DefaultMaxTokens = 4096;

namespace detail {
struct Built {
  std::string system;
  std::vector<ir::Message> messages;  // alternating, starting with "user"
};
// System messages apart (joined by "\n\n"), neighbours of one role joined. Errors:
// "anthropic: no user/assistant messages", "anthropic: the first message must be user, got %q".
[[nodiscard]] std::expected<Built, util::Error> buildMessages(const std::vector<ir::Message>& in);
// "end_turn" -> "stop", "max_tokens" -> "length", anything else unchanged.
[[nodiscard]] std::string mapStopReason(std::string_view r);
// The readers of the provider's bytes, exposed for the fuzz targets.
[[nodiscard]] std::expected<void, util::Error> checkAnswer(std::string_view body);
[[nodiscard]] std::expected<bool, ir::Error> streamFrame(std::string_view payload,
                                                         llm::detail::StreamReader& reader);
}  // namespace detail

}  // namespace velmora::anthropic
