// The provider-neutral chat representation between the gateway's client dialects and its provider
// adapters, and what every adapter shares.
//
// Client parsers (openai.hpp) produce an `ir::ChatRequest`; adapters (openai, anthropic, gemini)
// answer it with an `ir::ChatResponse` or feed an `ir::StreamWriter`; client encoders turn those
// back into the client's dialect. The types have no JSON form of their own: each dialect and
// adapter maps them field by field.
//
//   ir::ChatRequest req{.Messages = {{ir::RoleUser, "hello"}}};
//   if (auto bad = req.Validate(); !bad) return bad.error();
//   auto answer = client.Send(ctx, req, store, approver);   // ir::Error on failure
//   if (!answer && answer.error().kind == ir::ErrorKind::Transport) ...;
//
// Errors: adapters return `ir::Error`, which tells the three kinds the gateway answers apart: the
// provider was unreachable (`Transport`, with `timeout`), the provider answered with an error
// (`Upstream`, with the status), or the gateway failed (`Other`).
//
// JSON member names: the adapters and parsers read members the way Go's encoding/json does,
// ignoring letter case; when several members of one object match a name, the last one wins.
//
// Thread safety: pure values and functions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "util/error.hpp"

namespace velmora::ir {

using Role = std::string;
inline constexpr std::string_view RoleSystem = "system";
inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleAssistant = "assistant";

struct Message {
  ir::Role Role;
  std::string Content;
  bool operator==(const Message&) const = default;
};

struct ChatRequest {
  std::vector<Message> Messages;
  std::string Model;                  // empty: the gateway puts in the provider's model
  std::int64_t MaxTokens = 0;         // 0: not set
  std::optional<double> Temperature;  // absent: not set
  bool Stream = false;

  // "ir: empty Messages", "ir: messages[%d]: unknown role %q", "ir: MaxTokens cannot be
  // negative", in that order.
  [[nodiscard]] std::expected<void, util::Error> Validate() const;
};

struct ChatChoice {
  std::int64_t Index = 0;
  ir::Message Message;
  std::string FinishReason;
  bool operator==(const ChatChoice&) const = default;
};

struct CompletionUsage {
  std::int64_t PromptTokens = 0;
  std::int64_t CompletionTokens = 0;
  std::int64_t TotalTokens = 0;
  bool operator==(const CompletionUsage&) const = default;
};

struct ChatResponse {
  std::string ID;
  std::string Model;
  std::vector<ChatChoice> Choices;
  CompletionUsage Usage;
};

// The sink of a streaming adapter; an error from either call stops the adapter at once.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // A piece of restored answer text for one choice.
  [[nodiscard]] virtual std::expected<void, util::Error> Delta(std::int64_t index,
                                                               std::string_view text) = 0;
  // The stream ended normally; the reason may be empty.
  [[nodiscard]] virtual std::expected<void, util::Error> Close(std::string_view finishReason) = 0;
};

enum class ErrorKind {
  Other,      // a failure on the gateway's side
  Upstream,   // the provider answered with an error status or envelope
  Transport,  // the provider was not reachable
};

// An adapter's failure. `err` carries the text (and the cause chain).
struct Error {
  ErrorKind kind = ErrorKind::Other;
  util::Error err;
  int status = 0;        // Upstream: the status given to the gateway
  std::string body;      // Upstream (OpenAI only): the cleaned start of the error answer
  bool timeout = false;  // Transport: a time-out rather than another failure

  explicit Error(util::Error e) : err(std::move(e)) {}
  [[nodiscard]] const std::string& text() const { return err.text(); }
  [[nodiscard]] bool is(const util::Error& target) const { return err.is(target); }
  [[nodiscard]] int UpstreamStatus() const { return status; }
};

// "ir: the provider is unreachable" around the HTTP client's error (whose text, which can name
// the host, is kept only in the chain).
[[nodiscard]] Error UpstreamTransportError(const util::Error& cause);
// An upstream error with this text and status.
[[nodiscard]] Error UpstreamError(std::string text, int status, std::string body = {});

// The credential styles, in this order; the empty style means the adapter's default.
inline constexpr std::string_view AuthStyles[] = {"bearer", "x-api-key", "x-goog-api-key"};
[[nodiscard]] bool AuthStyleKnown(std::string_view style);
// Puts the key into the headers by style and removes the other two credential headers (names
// compared without case). Unknown style: "ir: unknown auth style %q".
[[nodiscard]] std::expected<void, util::Error> SetAuthHeader(http::Headers& headers,
                                                             std::string_view style,
                                                             std::string_view apiKey);

// A provider's error sent with a 2xx status: the code (0 when none) or nothing.
[[nodiscard]] std::optional<std::int64_t> DetectErrorEnvelope(std::string_view body);
// The code when it lies in 100..599, else 502.
[[nodiscard]] int EnvelopeStatus(std::int64_t code);

// Limits shared by the adapters.
inline constexpr std::size_t maxEnvelopeBody = 8192;
inline constexpr std::size_t maxStreamLine = 1 << 20;

}  // namespace velmora::ir
