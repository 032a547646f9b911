/*
 * Checks makePrivateDirs against the real file system: inside a fresh temporary folder it creates
 * a nested path, reads the modes back through modeOf, then tries paths that a regular file blocks.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util/dirs.hpp"

namespace velmora::util {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(MakePrivateDirs, MakesWhatIsMissingPrivateAndLeavesTheRest) {
  std::string tmpl = (fs::temp_directory_path() / "velmora-dirs-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  // mkdtemp makes its folder with mode 0700, the same mode expected of new folders, so without
  // 0755 here the later check on root could not tell a kept mode from a changed one.
  fs::permissions(root, fs::perms(0755));

  ASSERT_TRUE(makePrivateDirs(root / "a" / "b"));
  EXPECT_EQ(modeOf(root / "a"), 0700u);
  EXPECT_EQ(modeOf(root / "a" / "b"), 0700u);
  EXPECT_EQ(modeOf(root), 0755u) << "an existing folder keeps its mode";
  EXPECT_TRUE(makePrivateDirs(root / "a" / "b")) << "all there already";

  std::ofstream(root / "file") << "x";
  for (const fs::path& blocked : {root / "file", root / "file" / "c"}) {
    auto r = makePrivateDirs(blocked);
    ASSERT_FALSE(r) << blocked;
    EXPECT_EQ(r.error().text(), "mkdir " + blocked.string() + ": not a directory");
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace velmora::util
