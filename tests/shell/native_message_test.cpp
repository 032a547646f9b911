#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace velmora::shell {
namespace {

// Messages of the wrong shape from the native window's page come back as an error text; none
// may throw, since they are read inside a toolkit callback.
TEST(NativeMessage, ShapesAreCheckedBeforeUse) {
  struct Case {
    const char* json;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"op":"title","text":"Vault"})", nullptr},
      {R"({"op":"minimise"})", nullptr},
      {R"({"op":"call","method":"main.App.Lock","args":[]})", nullptr},
      {R"({"op":"call","method":7,"args":{"x":1}})", nullptr},  // the bridge judges these
      {R"({"op":"drop","id":"import","uris":["file:///tmp/a.csv",5],"attrs":{"k":"v","n":1}})",
       nullptr},
      {R"({"op":"drop"})", nullptr},
      {R"({"op":"clipboard","text":null})", nullptr},
      {R"([])", "malformed message: not an object"},
      {R"("op")", "malformed message: not an object"},
      {R"(null)", "malformed message: not an object"},
      {R"({})", "malformed message: no operation"},
      {R"({"op":7})", R"(malformed message: "op" is not a string)"},
      {R"({"op":{"x":1}})", R"(malformed message: "op" is not a string)"},
      {R"({"op":"title","text":["a"]})", R"(malformed message: "text" is not a string)"},
      {R"({"op":"clipboard","text":12})", R"(malformed message: "text" is not a string)"},
      {R"({"op":"drop","id":1})", R"(malformed message: "id" is not a string)"},
      {R"({"op":"drop","uris":"file:///etc/passwd"})",
       R"(malformed message: "uris" is not a list)"},
      {R"({"op":"drop","attrs":[1]})", R"(malformed message: "attrs" is not an object)"},
  };
  for (const auto& c : cases) {
    const auto m = parseNativeMessage(Json::parse(c.json));
    if (c.err == nullptr) {
      EXPECT_TRUE(m) << c.json << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << c.json;
      EXPECT_EQ(m.error(), c.err) << c.json;
    }
  }
  const auto drop = parseNativeMessage(Json::parse(
      R"({"op":"drop","id":"import","uris":["file:///tmp/a.csv",5],"attrs":{"k":"v","n":1}})"));
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->uris, std::vector<std::string>{"file:///tmp/a.csv"});
  EXPECT_EQ(drop->id, "import");
  EXPECT_EQ(drop->attrs, (std::map<std::string, std::string>{{"k", "v"}}));
  // What the page sends when its JSON did not parse.
  EXPECT_FALSE(parseNativeMessage(Json::parse("{", nullptr, false)));
}

}  // namespace
}  // namespace velmora::shell
