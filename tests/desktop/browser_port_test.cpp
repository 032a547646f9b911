/*
 * Saves and loads the browser port through a file in a temporary folder, and checks that unusable
 * content reads as 0, the value that also stands for "nothing stored". One test points
 * XDG_STATE_HOME elsewhere and then restores it, because the environment is shared by the whole
 * process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "desktop/browser_port.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

class BrowserPort : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-browserport-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& text) {
    fs::create_directories(fs::path(path()).parent_path());
    std::ofstream(path(), std::ios::binary) << text;
  }
  std::string path() const { return dir_ + "/state/velmora/browser-port"; }
  std::string dir_;
};

TEST_F(BrowserPort, SavedPortComesBackFromAPrivateFile) {
  EXPECT_EQ(loadBrowserPort(path()), 0) << "nothing stored yet";
  ASSERT_TRUE(saveBrowserPort(41234, path()));
  EXPECT_EQ(loadBrowserPort(path()), 41234);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ + "/state/velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(BrowserPort, AnythingButAPortReadsAsNone) {
  // The bad texts cover a port that is too low (80), one past the 16-bit limit (65536), a sign,
  // stray characters and extra lines. A missing final newline is accepted, as "4000" below shows.
  for (const char* text : {"", "0\n", "80\n", "65536\n", "-4000\n", "4000x\n", " 4000\n",
                           "123456789\n", "4000\n\n\n\n9"}) {
    SCOPED_TRACE(text);
    write(text);
    EXPECT_EQ(loadBrowserPort(path()), 0);
  }
  write("4000");
  EXPECT_EQ(loadBrowserPort(path()), 4000);
}

TEST_F(BrowserPort, FollowsTheStateFolder) {
  const char* saved = std::getenv("XDG_STATE_HOME");
  // Copied because the pointer from getenv may stop being valid after setenv.
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_STATE_HOME", (dir_ + "/xdg").c_str(), 1);
  EXPECT_EQ(browserPortPath(), dir_ + "/xdg/velmora/browser-port");
  if (saved)
    ::setenv("XDG_STATE_HOME", keep.c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace velmora::desktop
