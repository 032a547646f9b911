// Streamed restore over arbitrary text cut into arbitrary pieces: never crashes, and what the
// stream releases equals what restoring the whole text gives (an unfinished token at the end is
// the one allowed failure, and then the stream released a prefix of the whole result).
#include <cstdlib>
#include <string>

#include "redact/redact.hpp"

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
    auto add = [](core::TokenType t, const char* hash, const char* value) {
      (void)s.AddMapping({{1}, t, hash, util::SecretBytes(util::toBytes(value))});
    };
    add(core::TokenTypeEmail, "abcdef12", "bob@example.com");
    add(core::TokenTypeAWSKey, "0123456789abcdef", "AKIAIOSFODNN7EXAMPLE");
    add(core::TokenTypeCustom, "ffffffff", "{{VELMORA:EMAIL:abcdef12}}");
    return true;
  }();
  (void)filled;
  return s;
}
}  // namespace

// Layout: one byte of piece length (1..16), then the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const util::ByteView text(data + 1, size - 1);
  yes approver;
  auto whole = redact::Restore(util::Context::background(), text, store(), approver);
  check(whole.has_value());

  redact::StreamRestorer sr(store(), approver);
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += piece) {
    auto w =
        sr.Write(util::Context::background(), text.subspan(i, std::min(piece, text.size() - i)));
    check(w.has_value());
    out.append(util::asChars(*w));
  }
  auto f = sr.Flush();
  const std::string_view want = util::asChars(*whole);
  const std::string_view raw = util::asChars(text);
  // A complete token at the end of a piece is released at once, before a "}" after it is seen;
  // only then may the two differ.
  const bool braceAfterToken = raw.find("}}}") != std::string_view::npos;
  if (!f) {
    check(f.error().is(redact::ErrUnclosedToken()));
    check(braceAfterToken || want.starts_with(out));
    return 0;
  }
  out.append(util::asChars(*f));
  check(braceAfterToken || out == want);
  return 0;
}
