// A whole session over the bridge, as the page drives it: unlock, a sync, a share link, a copy of a
// record password, then Lock. Afterwards no copy of the master password, the record password,
// the sync token or the share key is left anywhere in the process's memory. The sync server runs
// as a process of its own, so its copies of the token are not this process's.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "desktop/app_fixture.hpp"
#include "platform/protect.hpp"
#include "shell/shell.hpp"
#include "util/codec.hpp"
#include "watch.hpp"

extern char** environ;

namespace velmora::residue {
namespace {

using util::asBytes;

constexpr std::string_view kPassword = "master password of the whole session";
constexpr std::string_view kRecordPassword = "record password 4b1e77d0c9a2f3";

#ifdef VELMORA_SYNC_SERVER_BIN
// Our sync server on 127.0.0.1 with a port it picks, over a database in `dir`.
class SyncServerProcess {
 public:
  explicit SyncServerProcess(const std::string& dir) {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string db = dir + "/sync.db";
    const char* argv[] = {VELMORA_SYNC_SERVER_BIN, "--db", db.c_str(), "--listen",
                          "127.0.0.1:0",           nullptr};
    if (posix_spawn(&pid_, VELMORA_SYNC_SERVER_BIN, &fa, nullptr, const_cast<char**>(argv),
                    environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.starts_with("listening on ")) base_ = "http://" + line.substr(13);
  }
  ~SyncServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& base() const { return base_; }

 private:
  pid_t pid_ = -1;
  std::string base_;
};
#endif

class SessionResidue : public desktop::testing::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    clearWatch();
  }
  void TearDown() override {
    clearWatch();
    AppTest::TearDown();
  }
  // One call through the bridge, as the page sends it; the reply's text.
  std::string call(shell::Bridge& bridge, std::string_view method, std::string_view argsJson) {
    std::string r;
    r.reserve(64 + method.size() + argsJson.size());
    r.append(R"({"method":"main.App.)").append(method).append(R"(","args":)");
    r.append(argsJson).append("}");
    shell::Reply reply = bridge.callAndWipe(r);
    EXPECT_TRUE(reply.ok) << method << ": " << reply.body;
    return reply.body.str();
  }
};

TEST_F(SessionResidue, LockLeavesNoPasswordTokenOrShareKey) {
#ifndef VELMORA_SYNC_SERVER_BIN
  GTEST_SKIP() << "built without the sync server";
#else
  SyncServerProcess server(root.string());
  ASSERT_FALSE(server.base().empty()) << "the sync server did not start";
  createVault(kPassword);
  auto id = app->AddItem(
      "login", "mail",
      {desktop::FieldDto("username", "", "text", "me@example.org", false),
       desktop::FieldDto("password", "", "password", std::string(kRecordPassword), true)});
  ASSERT_TRUE(id);
  const std::string itemId = *id;
  app->Lock();

  shell::Bridge bridge;
  desktop::bindApp(bridge, *app);
  const std::string quotedServer = "\"" + server.base() + "\"";
  std::string unlock = "[\"" + std::string(kPassword) + "\"]";
  std::string copy = "[\"" + std::string(kRecordPassword) + "\",true]";

  (void)call(bridge, "Unlock", unlock);
  util::wipe(unlock);
  (void)call(bridge, "SyncConfigure", "[" + quotedServer + "]");
  std::string synced = call(bridge, "SyncNow", "[]");
  util::wipe(synced);
  std::string link = call(bridge, "ShareItemHours", "[\"" + itemId + "\"," + quotedServer + ",1]");
  (void)call(bridge, "ClipCopySecret", copy);
  util::wipe(copy);

  // What to look for: the values as the app holds them, taken before Lock and kept masked.
  watch(asBytes(kPassword), "master password");
  watch(asBytes(kRecordPassword), "record password");
  {
    std::ifstream f(dir / "sync_token.dat", std::ios::binary);
    util::Bytes blob((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto token = platform::unprotectLocal(blob);
    ASSERT_TRUE(token) << "the sync token is stored";
    watch(*token, "sync token");
    // The link as JSON text: "travilo:v1|server|vault|record|token|key|expiry".
    std::vector<std::string> fields;
    fields.reserve(8);
    std::size_t start = 1;
    for (std::size_t bar; (bar = link.find('|', start)) != std::string::npos; start = bar + 1)
      fields.push_back(link.substr(start, bar - start));
    ASSERT_EQ(fields.size(), 6u) << "a share link came back";
    auto key = util::hexDecode(fields[5]);
    ASSERT_TRUE(key && key->size() == 32);
    watch(*key, "share key");
    // The link carries the key as hexadecimal text, which every string that held the link holds.
    watch(asBytes(fields[5]), "share key as hexadecimal");
    util::wipe(*key);
    for (auto& fld : fields) util::wipe(fld);
  }
  util::wipe(link);

  (void)call(bridge, "Lock", "[]");
  for (std::size_t i = 0; i < watchedCount(); ++i)
    EXPECT_EQ(memoryHits(i), 0u) << watchedName(i) << " found in memory after Lock";
#endif
}

}  // namespace
}  // namespace velmora::residue
