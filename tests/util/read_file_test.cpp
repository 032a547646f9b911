#include "util/read_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::util {
namespace {

namespace fs = std::filesystem;

class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmora-read-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path put(const std::string& name, std::size_t size) {
    const fs::path p = dir / name;
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 26);
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  fs::path dir;
};

// The whole file up to the cap; past it, exactly one byte more than the cap, so the caller's size
// check sees the file as too large without reading all of it. Sizes around the 64 KiB the read
// grows by when a file outgrows its size.
TEST_F(ReadFile, WholeFileUpToTheCapAndOneByteMorePastIt) {
  struct Case {
    std::size_t size, cap, want;
  };
  for (const Case& c :
       {Case{0, 16, 0}, Case{1, 16, 1}, Case{16, 16, 16}, Case{17, 16, 17}, Case{1000, 16, 17},
        Case{200000, 1 << 20, 200000}, Case{200000, 65536, 65537}, Case{5, 0, 1}}) {
    SCOPED_TRACE(testing::Message() << c.size << " cap " << c.cap);
    const fs::path p = put("f" + std::to_string(c.size), c.size);
    auto got = readFileCapped(p.string(), c.cap);
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), c.want);
    for (std::size_t i = 0; i < got->size(); ++i)
      ASSERT_EQ((*got)[i], static_cast<std::uint8_t>('a' + i % 26)) << i;
  }
}

// A file whose size the system does not know up front (a pipe-like file reads as size 0) is read
// to its end all the same.
TEST_F(ReadFile, FileOfUnknownSizeIsReadToItsEnd) {
  auto got = readFileCapped("/proc/self/status", 1 << 20);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_GT(got->size(), 100u);
  EXPECT_NE(std::string(got->begin(), got->end()).find("VmRSS"), std::string::npos);
}

TEST_F(ReadFile, ErrorsNameTheStepAndThePath) {
  const fs::path missing = dir / "missing";
  auto got = readFileCapped(missing.string(), 16);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "open " + missing.string() + ": no such file or directory");
  auto folder = readFileCapped(dir.string(), 16);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "read " + dir.string() + ": is a directory");
}

}  // namespace
}  // namespace velmora::util
