// Provider event streams as the gateway reads them: an OpenAI-style stream of small content
// frames (with a known token every few frames) fed in 4 KiB network pieces through the reader,
// the frame rules and one restorer per choice (MB/s of stream bytes), and the same with three
// choices interleaved.
#include <benchmark/benchmark.h>

#include <string>

#include "llm/detail/stream.hpp"
#include "llm/openai.hpp"
#include "redact/redact.hpp"

namespace {

using namespace velmora;

class yes final : public redact::Approver {
 public:
  std::expected<bool, util::Error> Approve(const util::Context&, const redact::TokenMapping&,
                                           util::ByteView) override {
    return true;
  }
};

class discard final : public ir::StreamWriter {
 public:
  std::size_t bytes = 0;
  std::expected<void, util::Error> Delta(std::int64_t, std::string_view t) override {
    bytes += t.size();
    return {};
  }
  std::expected<void, util::Error> Close(std::string_view) override { return {}; }
};

std::string streamBody(int choices) {
  std::string body;
  for (int i = 0; body.size() < (4u << 20); ++i) {
    const std::string piece = i % 8 == 0 ? "see {{VELMORA:EMAIL:abcdef12}} " : "some answer text ";
    body +=
        R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":)" +
        std::to_string(i % choices) + R"(,"delta":{"content":")" + piece +
        R"("},"finish_reason":null}]})"
        "\n\n";
  }
  return body + "data: [DONE]\n\n";
}

void BM_EventStream(benchmark::State& state) {
  const std::string body = streamBody(static_cast<int>(state.range(0)));
  redact::MemoryTokenStore store;
  (void)store.AddMapping(
      {{1}, core::TokenTypeEmail, "abcdef12", util::SecretBytes(util::toBytes("bob@example.com"))});
  yes approver;
  for (auto _ : state) {
    discard out;
    llm::detail::StreamReader reader("openai", util::Context::background(), store, approver, out,
                                     openai::detail::streamFrame);
    for (std::size_t i = 0; i < body.size() && !reader.ended(); i += 4096)
      if (!reader.feed(std::string_view(body).substr(i, 4096))) state.SkipWithError("feed");
    if (!reader.finish()) state.SkipWithError("finish");
    benchmark::DoNotOptimize(out.bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_EventStream)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
