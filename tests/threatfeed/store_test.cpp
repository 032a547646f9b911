// Saving and loading the snapshot file: replaced whole or not at all, never a temporary left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "threatfeed/detail/store.hpp"
#include "threatfeed/threatfeed.hpp"

namespace velmora::threatfeed {
namespace {

namespace fs = std::filesystem;

// A private directory for one test, removed with its contents when the test leaves scope, also
// after a failed ASSERT. The template must be a writable array, because mkdtemp puts the chosen
// name into it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/velmora-threatbase-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// One source with one domain, so two bases can be told apart by their domain. The id is open to
// the caller because the builder accepts one that Encode later refuses.
Base baseWith(std::string domain, std::string id = "s") {
  Builder b;
  SourceRecord r{std::move(id), "https://u.example/", "MIT", util::Time::fromUnix(1), {}, 0};
  EXPECT_TRUE(b.AddSource(r, std::vector<Entry>{{KindDomain, std::move(domain)}}));
  auto base = b.Finish(util::Time::fromUnix(1'790'000'000));
  EXPECT_TRUE(base);
  return *base;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Store, SaveAndLoad) {
  TempDir dir;
  const fs::path file = dir.path / "threatbase.bin";
  ASSERT_TRUE(Save(file, baseWith("old.example")));
  // The second save goes over an existing file; the load below must see new.example alone.
  ASSERT_TRUE(Save(file, baseWith("new.example")));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"threatbase.bin"});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask strips the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = Load(file);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->Domains(), std::vector<std::string>{"new.example"});

  auto missing = Load(dir.path / "absent.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + (dir.path / "absent.bin").string() + ": no such file or directory");

  // The damaged file keeps its length, so the checksum is what must catch it.
  std::string bytes = slurp(file);
  bytes[10] ^= 1;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  auto damaged = Load(file);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(), "threat base: checksum mismatch");
}

TEST(Store, AFailedSaveKeepsTheOldFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path file = dir.path / "threatbase.bin";
  ASSERT_TRUE(Save(file, baseWith("old.example")));
  const std::string before = slurp(file);

  // The disk fills after 40 bytes.
  std::size_t written = 0;
  // Takes 40 bytes in total and then fails. A first call with 200 bytes returns 40, and the retry
  // for the other 160 gets ENOSPC, so saveWith also has to cope with a short write before the
  // error.
  auto failing = [&](int fd, const void* buf, std::size_t n) -> ssize_t {
    if (written >= 40) {
      errno = ENOSPC;
      return -1;
    }
    const std::size_t part = std::min<std::size_t>(n, 40 - written);
    written += part;
    return ::write(fd, buf, part);
  };
  auto r = detail::saveWith(file, baseWith("new.example"), failing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("no space left on device"), std::string::npos)
      << r.error().text();
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"threatbase.bin"});

  // A base the reader would refuse is refused before anything is written.
  auto unreadable = Save(file, baseWith("new.example", std::string(1025, 'x')));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "threat base: string of 1025 bytes");
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"threatbase.bin"});

  // The absent base, and a folder that does not exist.
  auto none = Save(file, Base{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "nil base");
  EXPECT_FALSE(Save(dir.path / "no-such-dir" / "threatbase.bin", baseWith("x.example")));
  EXPECT_EQ(slurp(file), before);
}

}  // namespace
}  // namespace velmora::threatfeed
