// Every value of the everyday-forms table (tests/testdata/everyday_findings.txt) goes through the
// gateway's redaction and comes back byte for byte: restored whole, and streamed in pieces that
// cut every token, with nothing of a token released early. Near misses pass untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/marked_cases.hpp"
#include "redact/approve_all.hpp"
#include "redact/redact.hpp"

namespace velmora::redact {
namespace {

// Feeds the pieces between the cuts; a released byte that is not the original's next byte
// (a token fragment, a wrong value) fails at once.
std::string streamed(TokenStore& store, const std::string& redacted, const std::string& original,
                     const std::vector<std::size_t>& cuts) {
  approveAll approver;
  StreamRestorer sr(store, approver);
  std::string out;
  std::size_t from = 0;
  for (const std::size_t c : cuts) {
    auto w = sr.Write(util::Context::background(),
                      util::asBytes(std::string_view(redacted).substr(from, c - from)));
    if (!w) return "<error " + w.error().text() + ">";
    out += str(*w);
    if (!original.starts_with(out))
      return "<released a wrong byte before " + std::to_string(c) + ">";
    from = c;
  }
  auto f = sr.Flush();
  if (!f) return "<flush " + f.error().text() + ">";
  return out + str(*f);
}

// Cuts at every `step` bytes, and cuts at several places inside every token.
std::vector<std::vector<std::size_t>> cutPlans(const std::string& redacted) {
  std::vector<std::vector<std::size_t>> plans;
  for (const std::size_t step : {1u, 3u, 7u, 16u}) {
    std::vector<std::size_t> cuts;
    for (std::size_t c = step; c < redacted.size(); c += step) cuts.push_back(c);
    cuts.push_back(redacted.size());
    plans.push_back(std::move(cuts));
  }
  for (const std::size_t inside : {1u, 2u, 9u, 12u}) {
    std::vector<std::size_t> cuts;
    for (std::size_t t = redacted.find("{{VELMORA:"); t != std::string::npos;
         t = redacted.find("{{VELMORA:", t + 1)) {
      const std::size_t end = redacted.find("}}", t) + 2;
      cuts.push_back(std::min(t + inside, end - 1));
      cuts.push_back(end - 1);
    }
    cuts.push_back(redacted.size());
    plans.push_back(std::move(cuts));
  }
  return plans;
}

TEST(EverydayForms, RedactedAndRestoredByteForByte) {
  const auto cases = testing::readMarkedCases(VELMORA_TESTDATA "/everyday_findings.txt");
  ASSERT_FALSE(cases.empty());
  const auto set = scanner::New();
  const DecideFunc tokenize = [](const scanner::Finding&, ByteView) {
    return std::string("tokenize");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where() + ": " + c.text);
    auto found = set.Scan(util::Context::background(), util::asBytes(c.text));
    ASSERT_TRUE(found);
    MemoryTokenStore store;
    auto red = Redact(util::asBytes(c.text), *found, tokenize, store);
    ASSERT_TRUE(red) << red.error().text();
    const std::string redacted = str(red->Output);
    if (c.want.empty()) {
      EXPECT_EQ(redacted, c.text);
      continue;
    }
    for (const auto& [type, s, e] : c.want) {
      const std::string value =
          c.text.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(e - s));
      EXPECT_EQ(redacted.find(value), std::string::npos) << type << " value left: " << value;
    }

    approveAll approver;
    auto whole = Restore(util::Context::background(), red->Output, store, approver);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_EQ(str(*whole), c.text);
    for (const auto& cuts : cutPlans(redacted))
      ASSERT_EQ(streamed(store, redacted, c.text, cuts), c.text) << "cuts from " << cuts.front();
  }
}

}  // namespace
}  // namespace velmora::redact
