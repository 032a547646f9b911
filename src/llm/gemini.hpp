// The Google Gemini generateContent API adapter: forwards an `ir::ChatRequest`, whole or streamed,
// and restores placeholder tokens in the answer (one restorer per streamed choice).
//
//   auto c = gemini::NewClientAuth(base, key, "", llm::newLLMClient(timeout));
//   auto answer = c.Send(ctx, req, store, approver);
//
// The default credential style is "x-goog-api-key". Thread safety: a `Client` holds configuration
// only and may serve calls in parallel.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "llm/ir.hpp"
#include "llm/provider_client.hpp"
#include "redact/redact.hpp"
#include "util/context.hpp"

namespace velmora::llm::detail {
class StreamReader;
}

namespace velmora::gemini {

// "gemini: the method does not support streaming".
[[nodiscard]] const util::Error& ErrStreamingUnsupported();

inline constexpr std::string_view DefaultBaseURL = "https://generativelanguage.googleapis.com";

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

namespace detail {
// "/v1beta/models/" + the model (without a leading "models/", escaped as one path segment) +
// ":" + the method.
[[nodiscard]] std::string generatePath(std::string_view model, std::string_view method);
// "STOP" -> "stop", "MAX_TOKENS" -> "length", anything else unchanged.
[[nodiscard]] std::string mapFinishReason(std::string_view r);
// The readers of the provider's bytes, exposed for the fuzz targets.
[[nodiscard]] std::expected<void, util::Error> checkAnswer(std::string_view body);
// One stream payload; `sawCandidates` is set once a frame carries any, `sawFinish` once a
// candidate carries a finish reason (the end of a whole answer).
[[nodiscard]] std::expected<bool, ir::Error> streamFrame(std::string_view payload,
                                                         llm::detail::StreamReader& reader,
                                                         bool& sawCandidates, bool& sawFinish);
}  // namespace detail

}  // namespace velmora::gemini
