/*
 * Feeds raw JSON bodies to the search and remember decoders and checks which are accepted and what
 * lands in the fields, including the edge of the 64-bit limit.
 */
#include <gtest/gtest.h>

#include "memoryapi/detail/requests.hpp"

namespace velmora::memoryapi::detail {
namespace {

TEST(MemoryRequests, DecodeLikeGoIntoTheRequestShape) {
  struct Case {
    std::string body;
    bool ok;
    std::string query;
    std::int64_t limit;
  } cases[] = {
      {R"({"query":"tea","limit":5})", true, "tea", 5},
      {R"({"QUERY":"tea","Limit":7})", true, "tea", 7},  // keys match without case
      {R"({"query":"a","query":"b"})", true, "b", 0},    // a later duplicate wins
      {R"({"query":null,"limit":null,"other":[1,{}]})", true, "", 0},
      {"null", true, "", 0},
      {R"( {"limit":-3} {"limit":4})", true, "", -3},  // the first value only
      {R"({"limit":9223372036854775807})", true, "", INT64_MAX},
      {R"({"limit":9223372036854775808})", false, "", 0},
      {R"({"limit":1.5})", false, "", 0},
      {R"({"limit":"5"})", false, "", 0},
      {R"({"query":5})", false, "", 0},
      {R"("text")", false, "", 0},
      {"[]", false, "", 0},
      {"", false, "", 0},
      {"{", false, "", 0},
  };
  for (const auto& c : cases) {
    // A new request for each body, so absent or null fields show their defaults and not values
    // left from the row before.
    SearchRequest r;
    ASSERT_EQ(decodeSearch(c.body, r), c.ok) << c.body;
    // After a refusal the fields are not looked at; the expected values in those rows are only
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(r.query, c.query) << c.body;
    EXPECT_EQ(r.limit, c.limit) << c.body;
  }
  RememberRequest m;
  ASSERT_TRUE(decodeRemember(R"({"Type":"fact","TITLE":"t","content":"c","id":"x"})", m));
  EXPECT_EQ(m.type, "fact");
  EXPECT_EQ(m.title, "t");
  EXPECT_EQ(m.content, "c");
  // A valid field ahead of the wrong one does not rescue the body.
  RememberRequest bad;
  EXPECT_FALSE(decodeRemember(R"({"type":"fact","title":["t"]})", bad));
}

}  // namespace
}  // namespace velmora::memoryapi::detail
