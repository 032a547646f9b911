// The HTTP client's libcurl lives in a module opened on the first request: a process that sends
// nothing maps none of it, and a missing module is an error of the request, not a crash.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "common/local_server.hpp"
#include "http/http.hpp"
#include "util/module.hpp"

extern char** environ;

namespace velmora::http {
namespace {

namespace fs = std::filesystem;

bool mapped(std::string_view library) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(library) != std::string::npos) return true;
  return false;
}

// Runs in a process of its own (a death test re-executes the binary), whose maps no earlier
// test has touched. Each failed step exits with its own code.
[[noreturn]] void firstRequestLoadsTheModule() {
  if (mapped("libcurl") || mapped("libvelmora-http")) ::_exit(2);
  testing::LocalHttpServer srv(
      [](httplib::Server& s) { s.Get("/x", [](auto&, auto& res) { res.set_content("y", "t"); }); });
  Client client;
  if (mapped("libcurl")) ::_exit(3);
  auto r = client.send({.method = "GET", .url = srv.base() + "/x"});
  if (!r || r->body != "y") ::_exit(4);
  if (!mapped("libvelmora-http.so") || !mapped("libcurl")) ::_exit(5);
  ::_exit(0);
}

TEST(HttpModule, MappedByTheFirstRequestNotBefore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(firstRequestLoadsTheModule(), ::testing::ExitedWithCode(0), "");
}

// Run by the test below in a copy of this binary that has no module beside it.
TEST(HttpModuleChild, DISABLED_RequestsWithoutTheModuleFailClearly) {
  const auto folder = util::executableFolder();
  ASSERT_TRUE(folder);
  ASSERT_FALSE(fs::exists(*folder / "libvelmora-http.so"));
  const std::string loader =
      "libvelmora-http.so could not be loaded: " + (*folder / "libvelmora-http.so").string() +
      ": cannot open shared object file: No such file or directory";
  Client client;
  // A literal address: nothing is resolved or sent before the module is needed.
  auto r = client.send({.method = "GET", .url = "http://127.0.0.1:9/x?key=k"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "GET \"http://127.0.0.1:9/x\": HTTP client unavailable: " + loader);
  // Asked again, the same answer: the failed load is remembered, not retried.
  auto again = client.send({.method = "GET", .url = "http://127.0.0.1:9/x"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), r.error().text());
  Response redirect;
  redirect.status = 302;
  redirect.headers = {{"Location", "/y"}};
  redirect.url = "http://a.test/x";
  auto target = redirectTarget(redirect);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().text(), "http: HTTP client unavailable: " + loader);
  EXPECT_FALSE(mapped("libcurl"));
}

TEST(HttpModule, MissingModuleIsAClearErrorOfTheRequest) {
  const auto self = fs::read_symlink("/proc/self/exe");
  const fs::path dir = fs::temp_directory_path() / ("http-module-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path copy = dir / self.filename();
  fs::copy_file(self, copy);
  std::string filter = "--gtest_filter=HttpModuleChild.*";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string path = copy.string();
  char* argv[] = {path.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = (dir / "out.txt").string();
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(log);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace velmora::http
