// Unicode text helpers of the vault core: lower-casing and white-space trimming with the simple
// per-code-point mappings (ICU underneath), so that "the same text" means the same thing to the
// record search, the type parsers and the security report. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace velmora::core {

// Each code point mapped to its simple lower case; an invalid UTF-8 byte becomes U+FFFD.
[[nodiscard]] std::string lowerText(std::string_view s);
// The same into `out`, reusing its storage; the caller wipes `out` when the text was secret.
void lowerTextInto(std::string_view s, std::string& out);
// Leading and trailing Unicode white space removed.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

}  // namespace velmora::core
