// Browser mode's file dialogs under test: answered from the environment, or absent.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/shell.hpp"

namespace velmora::shell {
namespace {

struct EnvGuard {
  ~EnvGuard() { ::unsetenv("VELMORA_TEST_DIALOGS"); }
};

TEST(TestDialogs, AnswersFromTheEnvironment) {
  EnvGuard g;
  ::unsetenv("VELMORA_TEST_DIALOGS");
  auto none = testDialogsFromEnv();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);  // no hook: browser mode has no file selection

  ::setenv("VELMORA_TEST_DIALOGS", R"({"open":["/tmp/a","/tmp/b"],"save":[]})", 1);
  auto d = testDialogsFromEnv();
  ASSERT_TRUE(d && *d);
  struct Case {
    DialogRequest::Kind kind;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {DialogRequest::OpenOne, {"/tmp/a"}},
      {DialogRequest::OpenMany, {"/tmp/a", "/tmp/b"}},
      {DialogRequest::Save, {}},  // cancelled
  };
  for (const auto& c : cases) {
    DialogRequest req;
    req.kind = c.kind;
    auto r = (*d)(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }

  for (const char* bad : {"[1]", "{\"open\":\"/tmp/a\"}", "not json"}) {
    ::setenv("VELMORA_TEST_DIALOGS", bad, 1);
    auto r = testDialogsFromEnv();
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text().rfind("VELMORA_TEST_DIALOGS: expected", 0), 0u);
  }
}

}  // namespace
}  // namespace velmora::shell
