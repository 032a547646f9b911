#include <gtest/gtest.h>

#include "desktop/detail/text.hpp"

namespace velmora::desktop::detail {
namespace {

TEST(TrimSpace, StripsUnicodeWhiteSpaceAndKeepsEverythingElse) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\u00a0\u3000secret\u2003\u0085", "secret"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"x\xe3\x80", "x\xe3\x80"},          // a cut-off ideographic space stays
      {"\x80 x \x80", "\x80 x \x80"},      // stray continuation bytes stay
      {"\xc2\xa0", ""},
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},
      {"é ", "é"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(trimSpace(in), want) << ::testing::PrintToString(std::string(in));
  }
}

}  // namespace
}  // namespace velmora::desktop::detail
