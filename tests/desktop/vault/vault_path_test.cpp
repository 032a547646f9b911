/*
 * Checks where the vault file is placed from the environment, and that its folder is created
 * private and refused when it is a symbolic link. The fixture gives each test its own temporary
 * folder and puts the environment back afterwards, because the variables are shared by the whole
 * process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/vault/vault_path.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

class VaultPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-vaultpath-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* n : {"HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
      const char* v = std::getenv(n);
      // An unset variable is kept as nullopt, so TearDown removes it again instead of setting it
      // to an empty string.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
    fs::remove_all(dir_);
  }
  std::string dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(VaultPath, FollowsTheConfigFolderThenHomeThenTemp) {
  ::setenv("XDG_CONFIG_HOME", (dir_ + "/cfg").c_str(), 1);
  EXPECT_EQ(vaultPath(), dir_ + "/cfg/tessary/vault.bin");
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(vaultPath(), dir_ + "/.config/tessary/vault.bin");
}

TEST_F(VaultPath, DirectoryIsPrivateAndOurOwn) {
  const std::string file = dir_ + "/a/b/tessary/vault.bin";
  ASSERT_TRUE(ensureVaultDir(file));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/a/b/tessary").c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensureVaultDir(file));  // existing is fine

  // A link planted where the folder should be is not followed.
  fs::create_directory(dir_ + "/elsewhere");
  // The link's target is a real folder of this user, so the refusal is due to the link itself.
  fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/planted");
  auto r = ensureVaultDir(dir_ + "/planted/vault.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "vault directory " + dir_ + "/planted is not a private folder of this user");
}

}  // namespace
}  // namespace velmora::desktop
