/*
 * Checks that writeFileAtomic either replaces a file completely or leaves the old one as it was.
 * The data goes to a sibling named with .tmp, which is then renamed over the target; the tests
 * make the open, the write and the rename fail in turn. After each failure they look at the error
 * code, the exact text and what is left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "util/atomic_file.hpp"

namespace velmora::util {
namespace {

namespace fs = std::filesystem;

// Gives each test its own new folder and removes it with all its contents afterwards.
class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velmora-atomic-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // string, and tmpl holds the real path only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The stream is a temporary that closes at the end of the statement, so the data is in the file
  // before the next line runs.
  static void put(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
  }
  static unsigned modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

// Starts from a 0644 target and a stale 0666 temporary file; the result must have neither mode.
TEST_F(AtomicFile, ReplacesWithModeAndLeavesNoTemporary) {
  const fs::path p = dir_ / "sync.json";
  put(p, "old contents");
  ::chmod(p.c_str(), 0644);
  // A stale temporary file of another mode must not pass its mode on.
  put(dir_ / "sync.json.tmp", "stale");
  ::chmod((dir_ / "sync.json.tmp").c_str(), 0666);

  auto r = writeFileAtomic(p, asBytes("{\"v\":1}"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(read(p), "{\"v\":1}");
  // 0600 is the mode used when the caller names none.
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "sync.json.tmp"));

  // Empty data is valid and must still create the file.
  ASSERT_TRUE(writeFileAtomic(dir_ / "empty.dat", {}));
  EXPECT_EQ(fs::file_size(dir_ / "empty.dat"), 0u);
}

// Swaps in a write function that fails part way, to show that the target is untouched until the
// data is complete.
TEST_F(AtomicFile, WriteFailurePartWayKeepsOldFile) {
  const fs::path p = dir_ / "secret_key.dat";
  put(p, "the old key");
  const std::string big(100000, 'x');
  std::size_t written = 0;
  // The device takes a few short writes and then runs out of space.
  auto failing = [&](int fd, const void* buf, std::size_t n) -> ssize_t {
    // Each call takes at most 1000 bytes, so five calls bring the count to 5000 and the sixth
    // fails. The writer has to carry on after a short write to get that far.
    if (written >= 5000) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t w = ::write(fd, buf, std::min<std::size_t>(n, 1000));
    written += static_cast<std::size_t>(w);
    return w;
  };
  // This variant takes the mode and the write function as arguments.
  auto r = detail::writeFileAtomicWith(p, asBytes(big), 0600, failing);
  ASSERT_FALSE(r);
  const std::string tmp = p.string() + ".tmp";
  EXPECT_EQ(r.error().code(), kAtomicWriteFailed);
  EXPECT_EQ(r.error().text(),
            "failed to write secret_key.dat: write " + tmp + ": no space left on device");
  // The cause is the system-call part alone; the full text is that part with the file name put in
  // front.
  ASSERT_TRUE(r.error().cause());
  EXPECT_EQ(r.error().cause()->text(), "write " + tmp + ": no space left on device");
  EXPECT_EQ(read(p), "the old key");
  // The half-written temporary file must be removed on failure.
  EXPECT_FALSE(fs::exists(tmp));
}

// Covers the failures on either side of the write. The codes tell them apart: an open failure
// counts as a write failure, and only the last step gives kAtomicRenameFailed.
TEST_F(AtomicFile, FailuresBeforeAndAtRename) {
  // Rename over a folder fails after the temporary file was complete.
  const fs::path folder = dir_ / "usage.dat";
  // A plain file cannot be renamed over a folder, so the write succeeds and only the last step
  // fails.
  fs::create_directory(folder);
  put(folder / "keep", "inside");
  auto r = writeFileAtomic(folder, asBytes("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kAtomicRenameFailed);
  EXPECT_EQ(r.error().text(), "failed to save usage.dat: rename " + folder.string() + ".tmp " +
                                  folder.string() + ": is a directory");
  EXPECT_FALSE(fs::exists(folder.string() + ".tmp"));
  EXPECT_EQ(read(folder / "keep"), "inside");

  // A missing folder fails at the open.
  const fs::path missing = dir_ / "nope" / "a.json";
  r = writeFileAtomic(missing, asBytes("data"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kAtomicWriteFailed);
  EXPECT_EQ(r.error().text(),
            "failed to write a.json: open " + missing.string() + ".tmp: no such file or directory");

  // A planted link at the temporary name is not followed.
  const fs::path victim = dir_ / "victim";
  put(victim, "untouched");
  const fs::path p = dir_ / "share-store.json";
  fs::create_symlink(victim, p.string() + ".tmp");
  // The open must refuse the link instead of writing through it. A stale regular file under the
  // same name, as in the first test, does not stop the write.
  r = writeFileAtomic(p, asBytes("secret"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed to write share-store.json: open " + p.string() +
                                  ".tmp: too many levels of symbolic links");
  // Following the link would have put the data into this file.
  EXPECT_EQ(read(victim), "untouched");
  EXPECT_FALSE(fs::exists(p));
}

}  // namespace
}  // namespace velmora::util
