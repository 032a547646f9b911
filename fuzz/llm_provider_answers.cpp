// Whole provider answers (OpenAI, Anthropic, Gemini) and the error-envelope test over arbitrary
// bodies: never crash; an envelope's status is always a valid HTTP status.
#include <cstdlib>
#include <string>

#include "llm/anthropic.hpp"
#include "llm/gemini.hpp"
#include "llm/ir.hpp"
#include "llm/openai.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

// Layout: one byte choosing the provider, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (auto code = ir::DetectErrorEnvelope(body)) {
    const int status = ir::EnvelopeStatus(*code);
    check(status >= 100 && status <= 599);
  }
  switch (data[0] % 3) {
    case 0:
      (void)openai::detail::decodeAnswer(body);
      break;
    case 1:
      (void)anthropic::detail::checkAnswer(body);
      break;
    default:
      (void)gemini::detail::checkAnswer(body);
      break;
  }
  return 0;
}
