#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "desktop/state_file.hpp"

namespace velmora::desktop::testing {
namespace {

// Two writers of one state file (a deletion and a sync run, say) share the temporary name; each
// write must land whole and none may fail because the other moved its temporary file away.
TEST_F(AppTest, ConcurrentWritersOfOneFileEachLandWhole) {
  fs::create_directories(dir);
  const std::string path = (dir / "sync-state.json").string();
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 40; ++i)
      if (!writeFileAtomic(path, util::asBytes(content))) ++failures;
  };
  std::thread t1(writer, std::cref(a));
  std::thread t2(writer, std::cref(b));
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string final = readFile(path);
  EXPECT_TRUE(final == a || final == b) << "mixed content of " << final.size() << " bytes";
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(AppTest, WriteFailureNamesTheFileAndKeepsTheOldContent) {
  fs::create_directories(dir);
  const std::string path = (dir / "usage.dat").string();
  ASSERT_TRUE(writeFileAtomic(path, util::asBytes("old")));
  fs::create_directory(path + ".tmp");
  auto r = writeFileAtomic(path, util::asBytes("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to write usage.dat: open " + path + ".tmp: is a directory");
  EXPECT_EQ(readFile(path), "old");
}

// A reset and a restore within one second both set the vault file aside: the first copy stays.
TEST_F(AppTest, SetAsideKeepsAnOlderCopyOfTheSameSecond) {
  fs::create_directories(dir);
  const std::string path = (dir / "vault.dat").string();
  ASSERT_TRUE(writeFileAtomic(path, util::asBytes("first")));
  ASSERT_TRUE(backupRemove(path, "100"));
  ASSERT_TRUE(writeFileAtomic(path, util::asBytes("second")));
  ASSERT_TRUE(backupRemove(path, "100"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(readFile(path + ".bak-100"), "first");
  EXPECT_EQ(readFile(path + ".bak-100-1"), "second");
  EXPECT_TRUE(backupRemove(path, "100"));  // nothing left: no error
}

}  // namespace
}  // namespace velmora::desktop::testing
