// Browser mode's file dialogs under test: answered from the environment, or absent.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell/shell.hpp"

namespace velmora::shell {
namespace {

// Clears the variable also when an assertion leaves the test early, so later tests in the same
// process do not see it.
struct EnvGuard {
  ~EnvGuard() { ::unsetenv("VELMORA_TEST_DIALOGS"); }
};

TEST(TestDialogs, AnswersFromTheEnvironment) {
  EnvGuard g;
  ::unsetenv("VELMORA_TEST_DIALOGS");
  auto none = testDialogsFromEnv();
  ASSERT_TRUE(none);
  // Two layers: the outer result says the variable was readable, and the function inside is empty
  // when none was set.
  EXPECT_FALSE(*none);  // no hook: browser mode has no file selection

  ::setenv("VELMORA_TEST_DIALOGS", R"({"open":["/tmp/a","/tmp/b"],"save":[]})", 1);
  auto d = testDialogsFromEnv();
  ASSERT_TRUE(d && *d);
  struct Case {
    DialogRequest::Kind kind;
    std::vector<std::string> want;
  };
  // Opening one file takes the first entry of the "open" list. An empty list is a successful
  // answer with no paths, which is how a cancelled dialog looks.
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
    // rfind with position 0 tests for a prefix, so the wording after it may vary.
    EXPECT_EQ(r.error().text().rfind("VELMORA_TEST_DIALOGS: expected", 0), 0u);
  }
}

TEST(DialogFilters, NamedFiltersComeFirstAndAllFilesFollow) {
  using Filters = std::vector<FileFilter>;
  const FileFilter copy{"velmora vault copy", {"*.velmora"}};
  const FileFilter all{"All files", {"*"}};
  struct Case {
    const char* name;
    Filters given;
    Filters want;
  };
  // "All files" is added only behind a filter that has patterns. A filter without any is dropped,
  // and the list then stays empty.
  const Case cases[] = {
      {"the vault copy's save dialog", {copy}, {copy, all}},
      {"several patterns under one name",
       {{"pictures", {"*.png", "*.jpg"}}},
       {{"pictures", {"*.png", "*.jpg"}}, all}},
      {"no filter: nothing to narrow, every file shows", {}, {}},
      {"a filter without patterns would hide every file", {{"empty", {}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRequest req;
    req.kind = DialogRequest::Save;
    req.filters = c.given;
    const auto got = dialogFilters(req);
    // Fatal on purpose: the loop indexes both lists by the size of the first.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].name);
      EXPECT_EQ(got[i].patterns, c.want[i].patterns);
    }
  }
}

}  // namespace
}  // namespace velmora::shell
