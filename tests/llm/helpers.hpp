// Shared pieces of the gateway adapter tests: a token store that knows one e-mail token, an
// approver that says yes, a stream writer that records what it is given, and the provider client
// the tests send through (loopback allow-listed, short limit).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "llm/ir.hpp"
#include "llm/openai.hpp"
#include "llm/provider_client.hpp"
#include "redact/redact.hpp"

namespace velmora::llmtest {

inline constexpr std::string_view kToken = "{{VELMORA:EMAIL:abcdef12}}";
inline constexpr std::string_view kValue = "bob@example.com";
// A well-formed token this store never issued (another request's): it must stay a token.
inline constexpr std::string_view kForeignToken = "{{VELMORA:EMAIL:99999999}}";

class ApproveAll final : public redact::Approver {
 public:
  std::expected<bool, util::Error> Approve(const util::Context&, const redact::TokenMapping&,
                                           redact::ByteView) override {
    return true;
  }
};

struct Tokens {
  redact::MemoryTokenStore store;
  ApproveAll approver;
  Tokens() {
    (void)store.AddMapping(
        {{1}, core::TokenTypeEmail, "abcdef12", util::SecretBytes(util::toBytes(kValue))});
  }
};

// Records every call; can be told to fail a Delta.
class RecordingWriter final : public ir::StreamWriter {
 public:
  std::vector<std::pair<std::int64_t, std::string>> deltas;
  std::vector<std::string> closes;
  int failDeltaAt = -1;
  std::expected<void, util::Error> Delta(std::int64_t index, std::string_view text) override {
    if (static_cast<int>(deltas.size()) == failDeltaAt)
      return std::unexpected(util::Error("client went away"));
    deltas.emplace_back(index, std::string(text));
    return {};
  }
  std::expected<void, util::Error> Close(std::string_view reason) override {
    closes.emplace_back(reason);
    return {};
  }
  std::string text(std::int64_t index = 0) const {
    std::string out;
    for (const auto& [i, t] : deltas)
      if (i == index) out += t;
    return out;
  }
};

inline std::shared_ptr<const llm::ProviderClient> testClient(
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return std::make_shared<const llm::ProviderClient>(llm::ProviderClientConfig{
      .timeout = timeout, .dialCheck = true, .allow = egress::AllowList{"127.0.0.1"}});
}

inline ir::ChatRequest userRequest(std::string text, bool stream = false) {
  ir::ChatRequest r;
  r.Model = "m-1";
  r.Messages = {{"user", std::move(text)}};
  r.Stream = stream;
  return r;
}

// A response writer that keeps everything, for the stream encoders.
class CapturedResponse final : public openai::StreamResponse {
 public:
  http::Headers headers;
  int status = 0;
  std::string body;
  int flushes = 0;
  int writes = 0;
  int failWriteAt = -1;
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override { status = s; }
  std::expected<void, util::Error> Write(std::string_view b) override {
    if (writes++ == failWriteAt) return std::unexpected(util::Error("broken pipe"));
    body.append(b);
    return {};
  }
  void Flush() override { ++flushes; }
};

}  // namespace velmora::llmtest
