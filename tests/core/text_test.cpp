#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/text.hpp"

namespace velmora::core {
namespace {

// The trimming of Go's bytes.TrimSpace: Unicode White_Space at either end, nothing else, and a
// byte that is no well-formed UTF-8 stops the trim where it stands.
TEST(TrimSpace, StripsUnicodeWhiteSpaceAndKeepsEverythingElse) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000secret\u2003\u0085", "secret"},
      {"\u1680\u2000\u200a\u202f\u205fx\u2028\u2029", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\u180ex\u180e", "\u180ex\u180e"},  // nor is the Mongolian vowel separator any more
      {"\x1cx\x1f", "\x1cx\x1f"},          // nor are the ASCII separators
      {"x\xe3\x80", "x\xe3\x80"},          // a cut-off ideographic space stays
      {"\x80 x \x80", "\x80 x \x80"},      // stray continuation bytes stay
      {"\xc2\xa0", ""},
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"é ", "é"},
      // Overlong forms of space, tab and no-break space are malformed, not white space.
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},
      {"\xc1\x89x", "\xc1\x89x"},
      {"x\xe0\x80\xa0", "x\xe0\x80\xa0"},
      {"\xe0\x82\xa0x", "\xe0\x82\xa0x"},
      {"\xed\xa0\x80x", "\xed\xa0\x80x"},  // an encoded surrogate
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(trimSpace(in), want) << ::testing::PrintToString(std::string(in));
  }
}

// containsLowered must agree with lowering the whole text, including where Unicode lower case
// turns a non-ASCII letter into an ASCII one and where the text is no valid UTF-8.
TEST(ContainsLowered, AgreesWithLoweringTheWholeText) {
  const std::string_view texts[] = {"",
                                    "Hello World",
                                    "HELLO",
                                    "\u212A",
                                    "\u212Aelvin",
                                    "\u0130stanbul",
                                    "caf\u00c9",
                                    "\xff\xfe",
                                    "a\xc3",
                                    "tab\there",
                                    std::string_view("nul\0byte", 8),
                                    "\u03a3\u03a3"};
  const std::string_view queries[] = {
      "",       "hello",     "o w",          "k",    "kelvin", "i",      "istanbul",
      "\u00e9", "caf\u00e9", "\ufffd",       "\xff", "a",      "\there", std::string_view("\0b", 2),
      "\u03c3", "world!",    "hello world x"};
  std::string scratch;
  for (std::string_view text : texts) {
    for (std::string_view query : queries) {
      const std::string q = lowerText(query);
      const bool want = lowerText(text).find(q) != std::string::npos;
      EXPECT_EQ(containsLowered(text, q, scratch), want)
          << ::testing::PrintToString(std::string(text)) << " / "
          << ::testing::PrintToString(std::string(query));
      // The lowered copy of a non-ASCII text does not stay behind.
      EXPECT_EQ(scratch.find_first_not_of('\0'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmora::core
