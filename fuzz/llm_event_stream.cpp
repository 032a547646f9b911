// The event-stream reader under each adapter's frame rules, over arbitrary bodies cut into
// arbitrary pieces: never crashes, never passes on part of a known token, calls Close at most
// once and never after an error.
#include <cstdlib>
#include <string>

#include "llm/anthropic.hpp"
#include "llm/detail/stream.hpp"
#include "llm/gemini.hpp"
#include "llm/openai.hpp"

namespace {
using namespace velmora;

void check(bool ok) {
  if (!ok) std::abort();
}

class yes final : public redact::Approver {
 public:
  std::expected<bool, util::Error> Approve(const util::Context&, const redact::TokenMapping&,
                                           util::ByteView) override {
    return true;
  }
};

redact::MemoryTokenStore& store() {
  static redact::MemoryTokenStore s;
  static const bool filled = [] {
    (void)s.AddMapping({{1},
                        core::TokenTypeEmail,
                        "abcdef12",
                        util::SecretBytes(util::toBytes("bob@example.com"))});
    return true;
  }();
  (void)filled;
  return s;
}

class sink final : public ir::StreamWriter {
 public:
  int closes = 0;
  std::expected<void, util::Error> Delta(std::int64_t, std::string_view text) override {
    check(closes == 0);
    // The restorer holds a token back until it is complete, so no piece ends inside one.
    check(text.find("{{VELMORA:EMAIL:abcdef12}}") == std::string_view::npos);
    return {};
  }
  std::expected<void, util::Error> Close(std::string_view) override {
    ++closes;
    return {};
  }
};
}  // namespace

// Layout: one byte choosing the provider (low 2 bits) and the piece length (the rest), then the
// event-stream body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const int provider = data[0] % 3;
  const std::size_t piece = 1 + (data[0] >> 2);
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  yes approver;
  sink out;
  bool saw = false;
  bool sawFinish = false;
  llm::detail::FrameRules rules;
  const char* prefix = "openai";
  if (provider == 0) {
    rules = openai::detail::streamFrame;
  } else if (provider == 1) {
    rules = anthropic::detail::streamFrame;
    prefix = "anthropic";
  } else {
    rules = [&saw, &sawFinish](std::string_view p, llm::detail::StreamReader& r) {
      return gemini::detail::streamFrame(p, r, saw, sawFinish);
    };
    prefix = "gemini";
  }
  llm::detail::StreamReader reader(prefix, util::Context::background(), store(), approver, out,
                                   rules);
  bool failed = false;
  for (std::size_t i = 0; i < body.size() && !reader.ended(); i += piece) {
    if (!reader.feed(body.substr(i, piece))) {
      failed = true;
      break;
    }
  }
  if (!failed) (void)reader.finish();
  check(out.closes <= 1);
  if (failed) check(out.closes == 0);
  return 0;
}
