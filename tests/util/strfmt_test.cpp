#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/strfmt.hpp"

namespace velmora::util {
namespace {

TEST(Quote, LikeGoStrconvQuote) {
  struct Case {
    std::string in, want;
  };
  // The row starting with a zero byte gives its length, since a plain literal would end at that
  // byte and test an empty string.
  const std::vector<Case> cases = {
      {"abc", R"("abc")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\n\t\x07\x0b", R"("\n\t\a\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},  // a cut sequence is escaped byte by byte
      {"caf\xc3\xa9 \xf0\x9f\x94\x91", "\"caf\xc3\xa9 \xf0\x9f\x94\x91\""},
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Format, HexAndPrintf) {
  EXPECT_EQ(hexOf(Bytes{0xab, 0x01}), "ab01");
  EXPECT_EQ(hexOf({}), "");
  EXPECT_EQ(hexPrefixed(0), "0x0");
  EXPECT_EQ(hexPrefixed(0xdeadbeef), "0xdeadbeef");
  EXPECT_EQ(sprintf("%s: %d", "sync", 404), "sync: 404");
  // The output must grow with its content instead of being cut at some buffer size.
  EXPECT_EQ(sprintf("%s", std::string(5000, 'x').c_str()).size(), 5000u);
  EXPECT_EQ(sprintf("%s", ""), "");
}

}  // namespace
}  // namespace velmora::util
