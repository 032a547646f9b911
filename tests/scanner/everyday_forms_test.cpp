// The detectors over the everyday forms people paste (tests/testdata/everyday_findings.txt): each
// marked value found with its type and exact range, nothing else found, and the near misses left
// untouched.
#include <gtest/gtest.h>

#include <random>

#include "common/marked_cases.hpp"
#include "scanner/scanner.hpp"

namespace velmora::scanner {
namespace {

// Compares the whole list of findings per case, so a missing, extra or shifted finding fails, and
// so does one out of order.
TEST(EverydayForms, FindExactlyTheMarkedValues) {
  const auto cases = testing::readMarkedCases(VELMORA_TESTDATA "/everyday_findings.txt");
  // With no cases the loop below would check nothing and the test would pass.
  ASSERT_FALSE(cases.empty());
  const auto set = New();
  for (const auto& c : cases) {
    auto r = set.Scan(util::Context::background(), util::asBytes(c.text));
    // Fatal, because the loop below dereferences the result.
    ASSERT_TRUE(r) << c.where();
    // Offsets count bytes of the UTF-8 text, not characters, and End is one past the last byte, as
    // show's substr call relies on.
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> got;
    for (const auto& f : *r) got.emplace_back(f.Type, f.Start, f.End);
    // Prints each entry as type, range and the text it covers. It runs only when the comparison
    // below fails, because the streamed message is not evaluated otherwise. A start beyond the end
    // of the text would make substr throw.
    auto show = [&](const auto& list) {
      std::string s;
      for (const auto& [t, a, b] : list)
        s += "\n  " + t + " [" + std::to_string(a) + "," + std::to_string(b) + ") \"" +
             c.text.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)) + "\"";
      return s;
    };
    EXPECT_EQ(got, c.want) << c.where() << ": " << c.text << "\ngot:" << show(got)
                           << "\nwant:" << show(c.want);
  }
}

// Texts stitched from the pieces the new forms are made of (triggers, quotes, separators, line
// breaks, indentation, CJK and Cyrillic text, cut-off tokens): every finding lies inside the
// input and holds at least one byte. Run under the sanitizers, this also walks the parsers over
// every edge of the input.
TEST(EverydayForms, FindingsStayInsideAnyInput) {
  // The last two entries are UTF-8 sequences cut short, so a text can contain broken characters or
  // end in the middle of one. Other pieces open a quote, brace or tag that may never be closed.
  const std::string_view pieces[] = {"password",
                                     "PASSWORD",
                                     "Token",
                                     "_",
                                     "-",
                                     "--",
                                     ".",
                                     "\"",
                                     "'",
                                     "`",
                                     ":",
                                     "=",
                                     "=>",
                                     ":=",
                                     " ",
                                     "\t",
                                     "\n",
                                     "\r\n",
                                     "  ",
                                     "|",
                                     ">-",
                                     "#",
                                     "<",
                                     ">",
                                     "</password>",
                                     "${",
                                     "}",
                                     "{{",
                                     "}}",
                                     "$",
                                     "%",
                                     "*",
                                     "x",
                                     "is ",
                                     "\xE2\x80\x94",
                                     "пароль",
                                     "密码",
                                     "是",
                                     "\xEF\xBC\x9A",
                                     "hunter2",
                                     "+1",
                                     " 202",
                                     "-555",
                                     "(0)",
                                     ".corp",
                                     ".staging.",
                                     "1700000000",
                                     ".5",
                                     "{{VELMORA:",
                                     "commit ",
                                     "https://",
                                     "/",
                                     "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                     "3f2a9c8e1b7d6a5f4e3d2c1b0a9f8e7d6c5b4a39",
                                     "\xD0",
                                     "\xE5\xAF"};
  // The seed is fixed and mt19937's output is set by the standard, so a failing text comes back on
  // the next run. Adding, removing or reordering pieces changes the texts that are built.
  std::mt19937 rng(2026);
  const auto set = New();
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // Draws 0 to 23 pieces, so the empty text can occur too; a piece may repeat.
    for (unsigned k = rng() % 24; k > 0; --k) text += pieces[rng() % std::size(pieces)];
    auto r = set.Scan(util::Context::background(), util::asBytes(text));
    // Odd input must still give a result: finding nothing is fine, an error is not.
    ASSERT_TRUE(r);
    for (const auto& f : *r) {
      // The offsets are signed, so a start that slipped below zero shows here as a negative
      // number.
      ASSERT_LE(0, f.Start) << text;
      // Strictly less, which rules out empty findings: [3,3) fails and [3,4) passes.
      ASSERT_LT(f.Start, f.End) << f.Type << " in " << text;
      // End may equal the size: in a 7-byte text [0,7) is allowed and [0,8) is not. The cast keeps
      // the comparison between signed values.
      ASSERT_LE(f.End, static_cast<std::int64_t>(text.size())) << text;
    }
  }
}

}  // namespace
}  // namespace velmora::scanner
