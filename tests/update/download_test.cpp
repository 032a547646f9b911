/*
 * Downloads builds from a local HTTP server and checks that a build appears in the target
 * directory under its final name when size and digest match the manifest entry, and that a refused
 * download leaves the directory empty. Each fixture test gets its own temporary directory, removed
 * afterwards. Server handlers capture test variables by reference, so changing the body between
 * requests changes what the next download receives. Progress reports are timed by a clock that
 * advances when read, which keeps throttling independent of real transfer speed.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/local_server.hpp"
#include "update/update.hpp"
#include "util/codec.hpp"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

std::string sha256Hex(std::string_view s) {
  std::uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), d);
  return util::hexEncode(util::ByteView(d, sizeof d));
}

// Each reading of the time moves it on by 100 ms.
class SteppingClock final : public util::Clock {
 public:
  util::Time now() const override {
    t_ = t_.add(std::chrono::milliseconds(100));
    return t_;
  }
  // Reads the time without moving it, so the progress callback can note when it ran without
  // affecting the throttling it measures.
  util::Time peek() const { return t_; }

 private:
  mutable util::Time t_ = util::Time::fromUnix(1700000000);
};

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/velmora-upd-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  // Bare names in directory order, which is unspecified: a test expecting several files would have
  // to sort them first.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  std::string dir;
};

TEST_F(DownloadTest, ThroughTheDigestOrNotAtAll) {
  const std::string build(300000, 'b');
  std::string served = build;
  testing::LocalHttpServer srv([&](httplib::Server& h) {
    h.Get("/b", [&](const httplib::Request&, httplib::Response& r) {
      r.set_content(served, "application/octet-stream");
    });
    // The good download starts here, so it passes only if the redirect is followed.
    h.Get("/moved", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/b"); });
  });
  UpdateArtifact a{"linux", "installer", srv.base() + "/moved", sha256Hex(build),
                   static_cast<std::int64_t>(build.size())};
  auto ctx = util::Context::background();
  auto ok = downloadArtifact(ctx, dir, "1.5.0", a, "installer", {});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->path, dir + "/velmora-1.5.0.deb");
  EXPECT_EQ(ok->size, 300000);
  EXPECT_EQ(files(), std::vector<std::string>{"velmora-1.5.0.deb"});
  EXPECT_TRUE(VerifyArtifactFile(ok->path, a.SHA256));
  // The refusal cases below expect an empty directory.
  fs::remove(ok->path);

  // Bodies of 300001 and 299999 bytes against a stated 300000 report the size, although their
  // digests differ too. A stated size of 0 is not compared, so that case gets as far as the
  // digest. A malformed digest counts as having none, even when the size fits.
  struct Case {
    std::string body;
    std::int64_t size;
    std::string sha;
    std::string want;
  } cases[] = {
      {build + "x", a.Size, a.SHA256, errArtifactSizeMismatch().text()},
      {build.substr(1), a.Size, a.SHA256, errArtifactSizeMismatch().text()},
      {build, a.Size, sha256Hex("other"),
       "the downloaded file's checksum did not match the manifest \u2014 file deleted"},
      {build, 0, sha256Hex("other"),
       "the downloaded file's checksum did not match the manifest \u2014 file deleted"},
      {build, a.Size, "nope", "the manifest has no checksum for the downloadable build"},
  };
  for (const auto& c : cases) {
    served = c.body;
    UpdateArtifact bad = a;
    bad.Size = c.size;
    bad.SHA256 = c.sha;
    auto r = downloadArtifact(ctx, dir, "1.5.0", bad, "portable", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_TRUE(files().empty()) << c.want;  // no partial file under any name
  }
  // With the right body back, the next failures can come only from the version or the URL.
  served = build;
  EXPECT_EQ(downloadArtifact(ctx, dir, "1.5.0/..", a, "installer", {}).error().text(),
            "the version in the manifest is not valid for a file name");
  // No handler is registered for this path, so the server answers 404.
  a.URL = srv.base() + "/missing";
  EXPECT_EQ(downloadArtifact(ctx, dir, "1.5.0", a, "installer", {}).error().text(),
            "update not downloaded: the distribution server responded 404");
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadTest, EditedFileIsRefused) {
  const std::string path = dir + "/velmora-1.5.0.tar.gz";
  std::ofstream(path) << "the build";
  const std::string sha = sha256Hex("the build");
  EXPECT_TRUE(VerifyArtifactFile(path, sha));
  // One appended byte changes the digest; the error quotes the first 8 hex digits of the file's
  // actual one.
  std::ofstream(path, std::ios::app) << "!";
  auto r = VerifyArtifactFile(path, sha);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "checksum did not match: the file does not match the manifest (" +
                                  sha256Hex("the build!").substr(0, 8) + ")");
  fs::remove(path);
  EXPECT_EQ(VerifyArtifactFile(path, sha).error().text(), "build file cannot be read");
}

TEST_F(DownloadTest, ProgressFirstThrottledLast) {
  const std::string build(1 << 20, 'p');
  testing::LocalHttpServer srv([&](httplib::Server& h) {
    h.Get("/b", [&](const httplib::Request&, httplib::Response& r) {
      // A chunked response carries no Content-Length, so the total given to the callback has to
      // come from the manifest size.
      r.set_chunked_content_provider(
          "application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= build.size()) {
              sink.done();
              return true;
            }
            // 1 MiB in pieces of 16384 bytes makes 64 writes.
            const std::size_t n = std::min<std::size_t>(16384, build.size() - offset);
            sink.write(build.data() + offset, n);
            return true;
          });
    });
  });
  SteppingClock clock;
  std::vector<std::int64_t> seen;
  std::vector<util::Time> at;
  DownloadOptions opt;
  opt.clock = &clock;
  opt.progress = [&](std::int64_t done, std::int64_t total) {
    EXPECT_EQ(total, static_cast<std::int64_t>(build.size()));
    seen.push_back(done);
    at.push_back(clock.peek());
  };
  UpdateArtifact a{"linux", "", srv.base() + "/b", sha256Hex(build),
                   static_cast<std::int64_t>(build.size())};
  auto r = downloadArtifact(util::Context::background(), dir, "1.5.0", a, "portable", opt);
  ASSERT_TRUE(r) << r.error().text();
  // The spacing loop below skips the final report, which may follow the previous one sooner. On
  // this clock a 250 ms gap takes three readings, 300 ms.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_GT(seen.front(), 0);
  EXPECT_EQ(seen.back(), static_cast<std::int64_t>(build.size()));
  // Between the first and the last, reports are at least 250 ms apart.
  for (std::size_t i = 1; i + 1 < at.size(); ++i)
    EXPECT_GE(at[i].sub(at[i - 1]), util::Duration(std::chrono::milliseconds(250))) << i;
  // Completion is reported once, not by a throttled report and again by the final one.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.back()), 1);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST(UpdateNames, KindsAndFileNames) {
  // Case and surrounding spaces are ignored, and an empty kind means portable.
  EXPECT_EQ(*artifactKindFor("linux", " Installer "), "installer");
  EXPECT_EQ(*artifactKindFor("linux", ""), "portable");
  EXPECT_EQ(artifactKindFor("linux", "msi").error().text(),
            "the manifest has a build of the wrong kind for platform \"linux\"");
  EXPECT_EQ(*artifactFileName(" 1.5.0-rc.1+b ", "installer"), "velmora-1.5.0-rc.1+b.deb");
  EXPECT_EQ(*artifactFileName("1.5.0", "portable"), "velmora-1.5.0.tar.gz");
  // A blank version counts as absent, not as invalid.
  EXPECT_EQ(artifactFileName("  ", "portable").error().text(),
            "the manifest does not specify a build version");
  // Versions are cut to 64 characters, so 70 digits lose their last 6.
  EXPECT_EQ(*artifactFileName(std::string(70, '1'), "portable"),
            "velmora-" + std::string(64, '1') + ".tar.gz");
}

}  // namespace
}  // namespace velmora::update
