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
// Whether lowerText(text) contains `lowered`, a text already lowered (an empty one always matches).
// ASCII text is compared in place, since its lower case is its ASCII lower case; other text is
// lowered into `scratch` (the caller's reusable buffer, which holds nothing between calls) and
// wiped there before returning, so a secret value leaves no copy.
[[nodiscard]] bool containsLowered(std::string_view text, std::string_view lowered,
                                   std::string& scratch);
// Whether every byte is below 0x80.
[[nodiscard]] bool isAsciiText(std::string_view s) noexcept;
// Leading and trailing Unicode white space removed.
[[nodiscard]] std::string_view trimSpace(std::string_view s);

}  // namespace velmora::core
