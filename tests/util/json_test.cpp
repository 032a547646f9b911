#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/json_writer.hpp"
#include "util/parallel.hpp"

namespace velmora::util {
namespace {

std::string marshal(const Json& v) {
  auto r = jsonMarshal(v);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : std::string();
}

TEST(JsonMarshal, StringsEscapeLikeGo) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"tab\tnl\ncr\rbs\bff\f", R"("tab\tnl\ncr\rbs\bff\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"back\\slash", R"("back\\slash")"},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x94\x91\""},
      // Each byte of a broken sequence is replaced on its own.
      {"a\xff"
       "b\xe2\x82",
       R"("a\ufffdb\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // nor is an overlong form
  };
  for (const auto& c : cases) EXPECT_EQ(marshal(Json(c.in)), c.want) << c.in;
}

TEST(JsonMarshal, NumbersAndScalarsLikeGo) {
  struct Case {
    Json in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Json(1.0), "1"},
      {Json(-0.0), "-0"},
      {Json(0.1), "0.1"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(0.000001), "0.000001"},
      {Json(1e-300), "1e-300"},
      {Json(123456789.125), "123456789.125"},
      {Json(std::int64_t{-9007199254740993}), "-9007199254740993"},
      {Json(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(true), "true"},
      {Json(nullptr), "null"},
      {Json::binary({0xfb, 0xff}), R"("+/8=")"},
  };
  for (const auto& c : cases) EXPECT_EQ(marshal(c.in), c.want);
}

TEST(JsonMarshal, KeepsInsertionOrderAndIsCompact) {
  Json v = Json::object();
  v["pid"] = 42;
  v["since"] = "2024-01-02T03:04:05Z";
  v["a<b"] = Json::array({1, "x", Json::object(), Json::array()});
  EXPECT_EQ(marshal(v), R"({"pid":42,"since":"2024-01-02T03:04:05Z","a\u003cb":[1,"x",{},[]]})");
}

TEST(JsonMarshal, IndentLikeGo) {
  Json v = Json::object();
  v["allowed_origins"] = Json::array({"chrome-extension://abc/"});
  v["empty"] = Json::object();
  v["name"] = "com.velmora.gateway";
  auto r = jsonMarshalIndent(v, "", "  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r,
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://abc/\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"name\": \"com.velmora.gateway\"\n"
            "}");
  EXPECT_EQ(*jsonMarshalIndent(Json::array({1}), ">", "\t"), "[\n>\t1\n>]");
}

TEST(JsonMarshal, UnsupportedValuesFail) {
  struct Case {
    double f;
    std::string err;
  };
  const std::vector<Case> cases = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Json v = Json::object();
    v["x"] = Json::array({c.f});
    auto r = jsonMarshal(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(JsonParse, ValuesAndErrors) {
  auto ok = jsonParse(R"( {"b":1,"a":[true,null,"\u003c"]} )");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(marshal(*ok), R"({"b":1,"a":[true,null,"\u003c"]})");

  struct Case {
    std::string in, err;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"x", "invalid character 'x' at input byte 0"},
      {"[1] x", "invalid character 'x' at input byte 4"},
      {"{\"a\" 1}", "invalid character '1' at input byte 5"},
      {"[\x01]", "invalid character '\\x01' at input byte 1"},
      {std::string(10001, '[') + std::string(10001, ']'), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto r = jsonParse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.err) << c.in;
  }
  // Brackets inside strings do not count towards the depth.
  EXPECT_TRUE(jsonParse("\"" + std::string(20000, '[') + "\""));
  EXPECT_TRUE(jsonParse(std::string(10000, '[') + std::string(10000, ']')));
}

// The streaming writer gives jsonMarshal's bytes for the same values, also where escapes make the
// text far longer than its measured length and the buffer has to move.
TEST(JsonWriter, WritesWhatMarshalWrites) {
  const std::string heavy(3000, '\x01');  // six bytes each once escaped
  const std::string texts[] = {"",
                               "plain",
                               "<>&\"\\/",
                               "tab\t\r\n\b\f\x7f",
                               "Привет 東京 🙂",
                               "bad \xff\xe2\x82 \xed\xa0\x80 \xf4\x90",
                               "\u2028\u2029",
                               std::string(40, 'a') + "<" + std::string(40, 'b'),
                               heavy};
  for (const std::string& t : texts) {
    Json tree = Json::object();
    tree["k<" + t.substr(0, 3) + ">"] = t;
    tree["n"] = Json::array({std::int64_t{-42}, std::uint64_t{18446744073709551615u}, true, false,
                             nullptr, Json::array(), Json::object(), t});
    const std::string written = writeJson([&](JsonWriter& w) {
      w.beginObject();
      w.key("k<" + t.substr(0, 3) + ">");
      w.string(t);
      w.key("n");
      w.beginArray();
      w.integer(-42);
      w.unsignedInteger(18446744073709551615u);
      w.boolean(true);
      w.boolean(false);
      w.null();
      w.beginArray();
      w.endArray();
      w.beginObject();
      w.endObject();
      w.string(t);
      w.endArray();
      w.endObject();
    });
    EXPECT_EQ(written, *jsonMarshal(tree)) << t.size();
  }
}

// Documents appended one after another to one buffer are the documents written alone, joined,
// whether the buffer starts empty, holds text already, or has to move because escapes made a
// document far longer than its measured length.
TEST(JsonWriter, AppendedDocumentsAreTheDocumentsJoined) {
  const auto doc = [](const std::string& s) {
    return [s](JsonWriter& w) {
      w.push_back(',');
      w.beginObject();
      w.key("s");
      w.string(s);
      w.endObject();
    };
  };
  const std::string texts[] = {"", "plain", "<>&", std::string(3000, '\x01'), "Привет \xff"};
  for (const std::string& start : {std::string(), std::string("[1"), std::string(100, 'x')}) {
    std::string buf = start, want = start;
    for (const std::string& t : texts) {
      appendJson(buf, doc(t));
      want += writeJson(doc(t));
      ASSERT_EQ(buf, want) << start.size() << " " << t.size();
    }
  }
}

TEST(JsonParseFirst, ReadsOneValueAndLeavesTheRest) {
  struct Case {
    std::string text;
    std::string want;  // the value as compact JSON, or the error text
    bool ok;
  } cases[] = {
      {R"( {"a":1} trailing)", R"({"a":1})", true},
      {R"({"a":1}{"b":2})", R"({"a":1})", true},
      {"[1,2]]", "[1,2]", true},
      {"", "unexpected end of JSON input", false},
      {R"({"a":)", "unexpected end of JSON input", false},
      {"{x", "invalid character 'x' at input byte 1", false},
      {std::string(10001, '['), "exceeded max depth", false},
  };
  for (const auto& c : cases) {
    auto j = jsonParseFirst(c.text);
    ASSERT_EQ(j.has_value(), c.ok) << c.text.substr(0, 20);
    EXPECT_EQ(j ? *jsonMarshal(*j) : j.error().text(), c.want) << c.text.substr(0, 20);
  }
}

// An array written in runs on several threads is the array one writer writes element by element,
// whatever the thread count and however the elements fall into runs (a run of one, runs that do
// not divide evenly, elements that are themselves containers or escape-heavy strings).
TEST(JsonWriter, ArrayInRunsIsTheArrayInOneGo) {
  const auto element = [](JsonWriter& w, std::size_t i) {
    if (i % 3 == 0) {
      w.beginObject();
      w.key("i");
      w.unsignedInteger(i);
      w.key("s");
      w.string(i % 2 == 0 ? "<\x01>" : "Привет \xff");
      w.endObject();
    } else if (i % 3 == 1) {
      w.beginArray();
      w.endArray();
    } else {
      w.string(std::string(i % 7, '"'));
    }
  };
  for (const std::size_t n : {0, 1, 2, 255, 256, 257, 513, 1000, 2049}) {
    const std::string one = writeJson([&](JsonWriter& w) {
      w.beginArray();
      for (std::size_t i = 0; i < n; ++i) element(w, i);
      w.endArray();
    });
    for (const std::size_t threads : {1, 2, 3, 8}) {
      ScopedParallelism scope(threads);
      const JsonText pieces = writeJsonArray(n, element);
      EXPECT_EQ(pieces.str(), one) << n << " elements, " << threads << " threads";
      EXPECT_TRUE(pieces == one);
      // One piece per run: the runs are never joined into one more copy.
      EXPECT_EQ(pieces.pieces().size(), std::max<std::size_t>((n + 255) / 256, 1));
    }
  }
}

}  // namespace
}  // namespace velmora::util
