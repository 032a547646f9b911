/*
 * Checks how dropped paths are filtered, how the result is turned into an event payload, and how
 * an event is sent to one named window. The emitters are process-wide functions that capture
 * locals of a test, so they are removed again once a test is done with them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/events.hpp"
#include "util/json.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

class Drop : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/velmora-drop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    setEmitEventFn(nullptr);
    fs::remove_all(dir_);
  }
  std::string file(const std::string& name) {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p) << name;
    return p;
  }
  std::string dir_;
};

TEST_F(Drop, AcceptsAtMost64DistinctFiles) {
  std::vector<std::string> paths;
  // Six files over the limit: f0 to f63 are accepted in the order given, and f64 to f69 are just
  // counted as skipped.
  for (int i = 0; i < 70; ++i) paths.push_back(file("f" + std::to_string(i)));
  const auto d = filterDroppedFiles(paths);
  ASSERT_EQ(d.accepted.size(), 64u);
  EXPECT_EQ(d.accepted.front(), paths.front());
  EXPECT_EQ(d.accepted.back(), paths[63]);
  EXPECT_EQ(d.skipped, 6);
}

TEST_F(Drop, RefusesWhatIsNotOneLocalRegularFile) {
  const std::string real = file("report.pdf");
  fs::create_symlink(real, dir_ + "/link.pdf");
  fs::create_directory(dir_ + "/folder");
  ASSERT_EQ(::mkfifo((dir_ + "/pipe").c_str(), 0600), 0);
  const auto d = filterDroppedFiles({real, dir_ + "/link.pdf", dir_ + "/folder", dir_ + "/pipe",
                                     "relative.txt", "//server/share/x", "\\\\server\\share\\x",
                                     dir_ + "/missing", "", "/dev/null"});
  EXPECT_EQ(d.accepted, std::vector<std::string>{real});
  EXPECT_EQ(d.skipped, 9);
  // The link resolves to the real file, so in the list above it names a file that is already
  // there.
  EXPECT_EQ(localRegularFile(dir_ + "/link.pdf"), real);
}

TEST_F(Drop, EventPayload) {
  std::vector<std::string> seen;
  setEmitEventFn([&](std::string_view name, const util::Json& payload) {
    seen.push_back(std::string(name) + " " + util::jsonMarshal(payload).value());
  });
  const std::string a = file("a.txt");
  // Shows which fields appear: attributes come out sorted by key, "files" is null and not an empty
  // array when nothing was accepted, and "skipped" is left out when it is zero. Empty details add
  // neither a target nor attributes.
  handleFilesDropped({a, "rel"}, DropDetails{"drop-zone", {{"data-peer", "p1"}, {"class", "z"}}});
  handleFilesDropped({"rel"}, std::nullopt);
  handleFilesDropped({}, DropDetails{});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0],
            "transport:files-dropped {\"files\":[\"" + a +
                R"("],"target":"drop-zone","attrs":{"class":"z","data-peer":"p1"},"skipped":1})");
  EXPECT_EQ(seen[1], R"(transport:files-dropped {"files":null,"skipped":1})");
  EXPECT_EQ(seen[2], R"(transport:files-dropped {"files":null})");
}

}  // namespace
}  // namespace velmora::desktop

namespace velmora::desktop {
namespace {

TEST(EmitTo, DeliversToTheNamedWindowOnlyOnceAnEmitterIsInstalled) {
  setEmitToWindowFn(nullptr);
  // With no emitter installed the event is dropped and the caller learns it from the false result.
  EXPECT_FALSE(emitEventTo("auth", "common:biometric", util::Json::object()));

  std::vector<std::string> seen;
  setEmitToWindowFn([&](std::string_view window, std::string_view name, const util::Json&) {
    seen.push_back(std::string(window) + " " + std::string(name));
  });
  EXPECT_TRUE(emitEventTo("auth", "common:biometric", util::Json::object()));
  setEmitToWindowFn(nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"auth common:biometric"}));
}

}  // namespace
}  // namespace velmora::desktop
