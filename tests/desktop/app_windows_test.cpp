#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "desktop/events.hpp"
#include "shell/shell.hpp"

namespace velmora::desktop::testing {
namespace {

// Records what was done to it, in order.
class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::string name) : name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  void show() override { log += "show "; }
  void hide() override { log += "hide "; }
  void focus() override { log += "focus "; }
  void reload() override { log += "reload "; }
  bool isMinimised() override { return false; }
  void restore() override { log += "restore "; }
  void setTitle(const std::string&) override {}
  void* nativeHandle() override { return nullptr; }
  void onFilesDropped(shell::FilesDropped) override {}
  std::string log;

 private:
  std::string name_;
};

class Windows : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    app->setWindows(&auth, &main);
    setEmitEventFn([this](std::string_view name, const util::Json&) { events.emplace_back(name); });
  }
  void TearDown() override {
    setEmitEventFn({});
    app->setWindows(nullptr, nullptr);
    AppTest::TearDown();
  }
  FakeWindow auth{"auth"};
  FakeWindow main{"main"};
  std::vector<std::string> events;
};

TEST_F(Windows, PaletteShortcutActsOnlyWhileUnlocked) {
  app->PaletteShortcut();  // no vault
  createVault();
  app->Lock();
  app->PaletteShortcut();  // locked
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(main.log, "");

  ASSERT_TRUE(app->Unlock("correct horse"));
  app->PaletteShortcut();
  EXPECT_EQ(events, std::vector<std::string>{"palette:open"});
  EXPECT_EQ(main.log, "show focus ");
}

TEST_F(Windows, EnterMainAndEnterAuthSwapTheWindows) {
  createVault();
  app->EnterMain();
  EXPECT_EQ(main.log, "reload show focus ");
  EXPECT_EQ(auth.log, "hide ");
  main.log.clear();
  auth.log.clear();
  app->EnterAuth();
  EXPECT_EQ(auth.log, "reload show focus ");
  EXPECT_EQ(main.log, "reload hide ");
  app->Lock();
  auth.log.clear();
  app->raiseExisting();
  EXPECT_EQ(auth.log, "show focus ") << "the sign-in window fits a locked vault";
}

}  // namespace
}  // namespace velmora::desktop::testing
