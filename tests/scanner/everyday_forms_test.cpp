// The detectors over the everyday forms people paste (tests/testdata/everyday_findings.txt): each
// marked value found with its type and exact range, nothing else found, and the near misses left
// untouched.
#include <gtest/gtest.h>

#include "common/marked_cases.hpp"
#include "scanner/scanner.hpp"

namespace velmora::scanner {
namespace {

TEST(EverydayForms, FindExactlyTheMarkedValues) {
  const auto cases = testing::readMarkedCases(VELMORA_TESTDATA "/everyday_findings.txt");
  ASSERT_FALSE(cases.empty());
  const auto set = New();
  for (const auto& c : cases) {
    auto r = set.Scan(util::Context::background(), util::asBytes(c.text));
    ASSERT_TRUE(r) << c.where();
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> got;
    for (const auto& f : *r) got.emplace_back(f.Type, f.Start, f.End);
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

}  // namespace
}  // namespace velmora::scanner
