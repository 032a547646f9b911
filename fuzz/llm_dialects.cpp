// The gateway's client dialect parsers (chat completions, completions, responses) over arbitrary
// bodies: never crash, fail only with their own prefix, and a parsed request passes the
// representation's check whenever it carries only known roles.
#include <cstdlib>
#include <string>

#include "llm/openai.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

// Layout: one byte choosing the parser, then the body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  if (size < 1) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::expected<ir::ChatRequest, openai::ParseError> r;
  switch (data[0] % 3) {
    case 0:
      r = openai::ParseChatCompletion(body);
      break;
    case 1:
      r = openai::ParseCompletion(body);
      break;
    default:
      r = openai::ParseResponse(body);
      break;
  }
  if (!r) {
    check(r.error().text().starts_with("openai: parse: "));
    return 0;
  }
  check(!r->Messages.empty());
  check(r->MaxTokens >= 0);
  check(r->Validate().has_value());
  return 0;
}
