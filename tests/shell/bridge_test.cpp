/*
 * Drives the bridge that takes calls as JSON text, runs the method bound under the given name and
 * returns a reply of a flag and a body. The fill helper binds a small set of handlers that the
 * call tests share. A call goes from the request text through parsing and handler lookup to the
 * result's JSON, or to a plain error text if any step fails. Events go the other way, from emit to
 * the registered listeners, and need no bound methods.
 */
#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace velmora::shell {
namespace {

void fill(Bridge& b) {
  b.bind("main.App.AppVersion", [](const Json&) -> MethodResult { return Json("1.4.8"); });
  // Checks nothing itself: at() throws on a missing argument and get<int>() on a string. The table
  // below expects the bridge to turn both into "invalid arguments".
  b.bind("main.App.Add", [](const Json& a) -> MethodResult {
    return Json(a.at(0).get<int>() + a.at(1).get<int>());
  });
  b.bind("main.App.Lock", [](const Json&) -> MethodResult { return Json(nullptr); });
  b.bind("main.App.Unlock", [](const Json&) -> MethodResult {
    return std::unexpected(util::Error("unlock: wrong password or corrupted vault"));
  });
  b.bind("main.App.Echo", [](const Json& a) -> MethodResult { return a.at(0); });
  // Returns finished JSON text instead of a tree. It has "b" before "a" and a bare "<", which the
  // tree writer would escape, so any rewriting on the way out would show.
  b.bindWritten("main.App.Written", [](const Json& a) -> WrittenResult {
    if (a.empty()) return std::unexpected(util::Error("vault is locked"));
    return std::string(R"([{"b":1,"a":"<"}])");
  });
}

TEST(Bridge, CallsTable) {
  Bridge b;
  fill(b);
  // When ok is true the body is JSON, so a string keeps its quotes; otherwise it is bare error
  // text.
  struct Case {
    std::string request;
    bool ok;
    std::string body;
  };
  // Covers each stage of a call: unreadable text, a request that is not an object, a missing or
  // non-string name, arguments that are not a list, an unknown method and the handler's own error.
  // Leaving out "args" is allowed for a method that needs none.
  const Case cases[] = {
      {R"({"method":"main.App.AppVersion","args":[]})", true, R"("1.4.8")"},
      {R"({"method":"main.App.AppVersion"})", true, R"("1.4.8")"},
      {R"({"method":"main.App.Add","args":[2,40]})", true, "42"},
      {R"({"method":"main.App.Lock","args":[]})", true, "null"},
      // A pre-written result is sent as it is; its error like any other.
      {R"({"method":"main.App.Written","args":[1]})", true, R"([{"b":1,"a":"<"}])"},
      {R"({"method":"main.App.Written","args":[]})", false, "vault is locked"},
      // An error reaches the page as its text alone.
      {R"({"method":"main.App.Unlock","args":["pw"]})", false,
       "unlock: wrong password or corrupted vault"},
      {R"({"method":"main.App.Nope","args":[]})", false, R"(unknown method "main.App.Nope")"},
      {R"({"method":"main.App.Add","args":["x",1]})", false,
       R"(invalid arguments for "main.App.Add")"},
      {R"({"method":"main.App.Add","args":[1]})", false, R"(invalid arguments for "main.App.Add")"},
      {R"({"method":"main.App.Add","args":{"a":1}})", false,
       "invalid call: the arguments are not a list"},
      {R"({"args":[]})", false, "invalid call: no method name"},
      {R"({"method":7})", false, "invalid call: no method name"},
      {"[1,2]", false, "invalid call: the request cannot be read"},
      {"{not json", false, "invalid call: the request cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply r = b.call(c.request);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.body, c.body);
  }
}

// Every walk of a request's tree recurses, so depth is refused while parsing: a 100 KB request
// nested 50,000 deep once overflowed the stack.
TEST(Bridge, DeepRequestsAreRefusedNotWalked) {
  Bridge b;
  fill(b);
  // `depth` arrays (or objects) inside the single argument; the request adds two levels.
  const auto nested = [](int depth, bool objects, bool closed) {
    std::string s = R"({"method":"main.App.Echo","args":[)";
    for (int i = 0; i < depth; ++i) s += objects ? R"({"a":)" : "[";
    s += "1";
    // Left unclosed, the text is not complete JSON either. The reply must still be the depth
    // error, which shows that the limit acts before the end of the input is reached.
    if (closed)
      for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s + (closed ? "]}" : "");
  };
  struct Case {
    const char* what;
    std::string request;
    bool ok;
  };
  // The limit is 64, counting the request object and its argument list: 62 + 2 = 64 passes and 63
  // + 2 = 65 does not.
  const Case cases[] = {
      {"at the limit", nested(MaxRequestDepth - 2, false, true), true},
      {"objects at the limit", nested(MaxRequestDepth - 2, true, true), true},
      {"one past the limit", nested(MaxRequestDepth - 1, false, true), false},
      {"50,000 arrays", nested(50000, false, true), false},
      {"50,000 objects", nested(50000, true, true), false},
      {"50,000 never closed", nested(50000, false, false), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply r = b.call(c.request);
    EXPECT_EQ(r.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.body, TooDeepText);
    }
  }
  // The parser itself reports the refusal as a discarded value, without throwing.
  EXPECT_TRUE(parseWiping(nested(50000, false, true)).is_discarded());
  EXPECT_EQ(TooDeepText, "invalid call: the request is nested too deeply (limit 64)");
}

TEST(Bridge, TraceSeesNamesAndOutcomesOnly) {
  Bridge b;
  fill(b);
  std::vector<std::string> seen;
  // The callback receives only the method name and the outcome, so the password passed to Unlock
  // below has no way into a trace.
  b.setTrace(
      [&](std::string_view m, bool ok) { seen.push_back(std::string(m) + (ok ? "+" : "-")); });
  (void)b.call(R"({"method":"main.App.Add","args":[20,22]})");
  (void)b.call(R"({"method":"main.App.Unlock","args":["hunter2"]})");
  EXPECT_EQ(seen, (std::vector<std::string>{"main.App.Add+", "main.App.Unlock-"}));
}

// Results are written as Go's encoding/json writes them (util's writer), like every other JSON the
// system sends, so that a tree result and a pre-written one agree.
TEST(Bridge, ResultKeepsMemberOrderAndGoEscaping) {
  Bridge b;
  fill(b);
  // "zeta" goes in before "alpha", so a tree that sorted its members would fail the comparison.
  Json obj;
  obj["zeta"] = 1;
  obj["alpha"] = std::string("a\xff<&>\u2028");
  // Passes the arguments as a tree, skipping the parsing of a request, so the invalid byte reaches
  // the writer as it is.
  const Reply r = b.invoke("main.App.Echo", Json::array({obj}));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, R"({"zeta":1,"alpha":"a\ufffd\u003c\u0026\u003e\u2028"})");
}

TEST(Bridge, EventsReachListenersWithTheirWindow) {
  Bridge b;
  std::vector<std::string> seen;
  // The data arrives already written as JSON text, so a null payload is seen as "null".
  const int id = b.addListener([&](std::string_view w, std::string_view n, const std::string& d) {
    seen.push_back(std::string(w) + "|" + std::string(n) + "|" + d);
  });
  // Without a target the window name is empty, hence the leading bar in the expected text.
  b.emit("palette:open", nullptr);
  b.emitTo("auth", "common:biometric", Json{{"ok", true}});
  b.removeListener(id);
  // Emitted after the removal, so it must not appear in the list.
  b.emit("vault:state", Json::object());
  EXPECT_EQ(seen, (std::vector<std::string>{"|palette:open|null",
                                            R"(auth|common:biometric|{"ok":true})"}));
}

// A bridge that held a non-recursive lock while calling its listeners would hang at the inner
// emit.
TEST(Bridge, ListenerMayEmitWithoutDeadlock) {
  Bridge b;
  int depth = 0;
  const int id = b.addListener([&](std::string_view, std::string_view n, const std::string&) {
    // The name is tested first, so "inner" does not raise depth, and it ends at 1 for the single
    // "outer".
    if (n == "outer" && depth++ == 0) b.emit("inner", nullptr);
  });
  b.emit("outer", nullptr);
  EXPECT_EQ(depth, 1);
  b.removeListener(id);
}

}  // namespace
}  // namespace velmora::shell
