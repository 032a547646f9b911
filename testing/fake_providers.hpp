// Fake LLM providers for tests: one real HTTP server of ours per provider shape (OpenAI chat
// completions, Anthropic messages, Gemini generateContent) on 127.0.0.1 with a port the system
// picks. Each records exactly what reaches it and answers by a script: by default it echoes the
// last message's text, whole or as server-sent events in the provider's own framing.
//
// `GET /_fake/requests` answers the recorded requests as JSON (method, path, query, headers as
// [name, value] pairs, body) for tests in other languages; testing/fake_providers_main.cpp starts
// the three fakes as a program.
//
// Thread safety: `script`, `requests` and `base` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace velmora::testing {

enum class ProviderShape { OpenAI, Anthropic, Gemini };

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Every value of the header with that name (any letter case).
  [[nodiscard]] std::vector<std::string> headerValues(std::string_view name) const;
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct ProviderScript {
  enum class Mode {
    Echo,          // the last message's text (or `text` when set), whole or streamed
    Status,        // `status` with `body` (whole and stream requests alike)
    Envelope,      // 200 application/json with `body` (also to stream requests)
    StreamAsJson,  // a stream request answered with the whole JSON echo
    Redirect,      // 302 with a Location header
    Hang,          // no answer until the server stops
    LongLine,      // a stream whose first data line is over 1 MiB
    RawStream,     // `body` sent as the event stream, cut into `piece`-byte writes
    ChoiceOrder,   // text for choice 1 ("one") before choice 0 ("zero")
    Drop,          // `dropAfter` frames, then the connection is dropped
    CutShort,      // the echo stream without its last frame, the end marker, ended cleanly
  };
  Mode mode = Mode::Echo;
  int status = 200;
  std::string body{};
  std::optional<std::string> text{};  // overrides the echoed text
  // Echo streams: the text is cut into pieces of this many bytes, one frame each (0: one piece);
  // `cuts` (byte offsets) cut it at exactly those places instead when not empty.
  std::size_t piece = 0;
  std::vector<std::size_t> cuts{};
  std::chrono::milliseconds drip{0};  // pause before each frame (a slow drip)
  std::string finish{};               // the provider's finish word; empty: its normal stop
  std::size_t dropAfter = 1;          // Drop: frames sent before the connection is dropped
};

class FakeProvider {
 public:
  explicit FakeProvider(ProviderShape shape);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  void script(ProviderScript s);
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::string base() const;
  [[nodiscard]] int port() const { return port_; }

 private:
  void handle(const void* req, void* res);
  ProviderShape shape_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  ProviderScript script_;
  std::vector<RecordedRequest> requests_;
  std::atomic<bool> stopping_{false};
};

}  // namespace velmora::testing
