// The OpenAI dialects on both sides of the gateway.
//
// Towards clients: parsers of the chat-completions, completions and responses requests into an
// `ir::ChatRequest`, encoders of a whole `ir::ChatResponse`, and stream encoders that write
// server-sent events (status and headers go with the first frame; every frame is flushed).
// Towards the provider: `Client` forwards an `ir::ChatRequest` to a chat-completions endpoint and
// restores placeholder tokens in the answer, whole or streamed.
//
//   auto req = openai::ParseChatCompletion(body);          // openai::ParseError on bad input
//   auto c = openai::NewClientAuth(base, key, "", llm::newLLMClient(timeout));
//   openai::StreamEncoder enc(response, id, model);
//   auto done = c.SendStream(ctx, *req, store, approver, enc);
//
// JSON strings written here escape "<", ">" and "&" (\u003c, \u003e, \u0026) as Go does.
// Thread safety: parsers and encoders keep no shared state; a stream encoder belongs to one
// response and one thread; a `Client` may serve calls in parallel.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "llm/ir.hpp"
#include "llm/provider_client.hpp"
#include "redact/redact.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/json.hpp"

namespace velmora::llm::detail {
class StreamReader;
}

namespace velmora::openai {

// A client request that cannot be used; the gateway answers it with 400 and `text()`.
struct ParseError {
  std::string Msg;
  [[nodiscard]] std::string text() const { return "openai: parse: " + Msg; }
};

[[nodiscard]] std::expected<ir::ChatRequest, ParseError> ParseChatCompletion(std::string_view body);
[[nodiscard]] std::expected<ir::ChatRequest, ParseError> ParseCompletion(std::string_view body);
[[nodiscard]] std::expected<ir::ChatRequest, ParseError> ParseResponse(std::string_view body);

// Whole answers: the JSON and a line feed; "created" from the clock.
[[nodiscard]] std::string EncodeResponse(const ir::ChatResponse& r,
                                         const util::Clock& clock = util::SystemClock::instance());
[[nodiscard]] std::string EncodeCompletionResponse(
    const ir::ChatResponse& r, const util::Clock& clock = util::SystemClock::instance());
[[nodiscard]] std::string EncodeResponsesBody(
    const ir::ChatResponse& r, const util::Clock& clock = util::SystemClock::instance());

// What the stream encoders write to (the gateway server's response writer).
class StreamResponse {
 public:
  virtual ~StreamResponse() = default;
  virtual http::Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  [[nodiscard]] virtual std::expected<void, util::Error> Write(std::string_view bytes) = 0;
  virtual void Flush() = 0;
};

namespace detail {
// Frames "data: <json>\n\n", the event-stream headers and status 200 before the first one.
class SseWriter {
 public:
  explicit SseWriter(StreamResponse& w) : w_(w) {}
  [[nodiscard]] std::expected<void, util::Error> frame(std::string_view json);
  [[nodiscard]] std::expected<void, util::Error> raw(std::string_view bytes);
  [[nodiscard]] bool started() const { return started_; }

 private:
  void start();
  StreamResponse& w_;
  bool started_ = false;
};
}  // namespace detail

// The client side of a stream: what the gateway server drives.
class ClientStream : public ir::StreamWriter {
 public:
  // One error frame (the type word and the message); no end marker follows.
  [[nodiscard]] virtual std::expected<void, util::Error> ErrorStreaming(
      std::string_view type, std::string_view message) = 0;
  // Whether a frame has been written, that is, whether the status line and headers are gone.
  [[nodiscard]] virtual bool Started() const = 0;
};

class StreamEncoder final : public ClientStream {
 public:
  StreamEncoder(StreamResponse& w, std::string id, std::string model,
                const util::Clock& clock = util::SystemClock::instance());
  [[nodiscard]] std::expected<void, util::Error> Delta(std::int64_t index,
                                                       std::string_view text) override;
  [[nodiscard]] std::expected<void, util::Error> Close(std::string_view finishReason) override;
  [[nodiscard]] std::expected<void, util::Error> ErrorStreaming(std::string_view type,
                                                                std::string_view message) override;
  [[nodiscard]] bool Started() const override { return sse_.started(); }

 private:
  detail::SseWriter sse_;
  std::string id_, model_;
  std::int64_t created_;
};

class CompletionStreamEncoder final : public ClientStream {
 public:
  CompletionStreamEncoder(StreamResponse& w, std::string id, std::string model,
                          const util::Clock& clock = util::SystemClock::instance());
  [[nodiscard]] std::expected<void, util::Error> Delta(std::int64_t index,
                                                       std::string_view text) override;
  [[nodiscard]] std::expected<void, util::Error> Close(std::string_view finishReason) override;
  [[nodiscard]] std::expected<void, util::Error> ErrorStreaming(std::string_view type,
                                                                std::string_view message) override;
  [[nodiscard]] bool Started() const override { return sse_.started(); }

 private:
  detail::SseWriter sse_;
  std::string id_, model_;
  std::int64_t created_;
};

class ResponsesStreamEncoder final : public ClientStream {
 public:
  ResponsesStreamEncoder(StreamResponse& w, std::string id, std::string model,
                         const util::Clock& clock = util::SystemClock::instance());
  ~ResponsesStreamEncoder() override;
  [[nodiscard]] std::expected<void, util::Error> Delta(std::int64_t index,
                                                       std::string_view text) override;
  [[nodiscard]] std::expected<void, util::Error> Close(std::string_view finishReason) override;
  [[nodiscard]] std::expected<void, util::Error> ErrorStreaming(std::string_view type,
                                                                std::string_view message) override;
  [[nodiscard]] bool Started() const override { return sse_.started(); }

 private:
  [[nodiscard]] std::expected<void, util::Error> send(std::string_view type,
                                                      const util::Json& rest);
  [[nodiscard]] std::expected<void, util::Error> ensureCreated();
  void dropText() noexcept;
  detail::SseWriter sse_;
  std::string id_, model_;
  std::int64_t created_;
  std::int64_t seq_ = 0;
  bool sentCreated_ = false;
  std::string text_;
};

// "openai: the method does not support streaming".
[[nodiscard]] const util::Error& ErrStreamingUnsupported();

inline constexpr std::string_view DefaultBaseURL = "https://api.openai.com/v1";
inline constexpr std::size_t maxErrorBody = 512;

// Control bytes but LF, CR and TAB become "?", and each run of invalid UTF-8 one "?".
[[nodiscard]] std::string sanitizeErrorBody(std::string_view body);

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

// The readers of the provider's bytes, exposed for the fuzz targets.
namespace detail {
[[nodiscard]] std::expected<ir::ChatResponse, util::Error> decodeAnswer(std::string_view body);
// One stream payload under the chat-completions frame rules.
[[nodiscard]] std::expected<bool, ir::Error> streamFrame(std::string_view payload,
                                                         llm::detail::StreamReader& reader);
}  // namespace detail

}  // namespace velmora::openai
