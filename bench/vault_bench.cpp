// What a user waits for with a vault of 10,000 records, each beside its floor measured in the same
// run, interleaved iteration by iteration so that both see the same load:
// - a two-factor unlock of a version-3 vault at the default costs next to one bare Argon2id run
//   (`vs_argon2id`; goal: at most 1.02);
// - the application loading its vault file next to reading the same file (`vs_read`; goal: at
//   most 2), and saving one edit next to writing and syncing a file of the same size
//   (`vs_write_fsync`; goal: at most 1.5);
// - the resident memory of the process after 100 record lists and a Lock, next to what it held
//   once the application had started and loaded its vault (`rss_growth_mb`; goal: at most 10),
//   read from /proc/self/statm; `rss_after_lock_no_lists_mb` is the same after an unlock and a
//   Lock alone, which tells what the lists leave from what the session's services leave.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/vault.hpp"
#include "desktop/app.hpp"
#include "fixture_vault.hpp"
#include "platform/protect.hpp"

namespace {
using namespace velmora;
using namespace velmora::core;
using velmora::util::asBytes;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPassword = "correct horse battery staple";

struct Fixture {
  std::unique_ptr<Vault> vault;
  SecretBytes secretKey;
};

// A locked version-3 vault at the default costs with `records` logins of a realistic size.
Fixture makeVault(std::size_t records) {
  auto made = CreateVaultUnified(asBytes(kPassword));
  if (!made) std::abort();
  for (std::size_t i = 0; i < records; ++i) {
    const std::string n = std::to_string(i);
    const std::vector<Field> fields = {
        Field("username", "Username", FieldTypeText, velmora::util::toBytes("user" + n), false),
        Field("password", "Password", FieldTypePassword,
              velmora::util::toBytes("pw-" + n + "-Zx81!qLm4#Vt"), true),
        Field("url", "Website", FieldTypeUrl,
              velmora::util::toBytes("https://login.example.com/" + n), false),
        Field("notes", "Notes", FieldTypeText, Bytes(120, 'n'), false),
    };
    if (!made->vault->AddItem(ItemKindLogin, "Account " + n, fields)) std::abort();
  }
  return {std::move(*VaultFromBytes(made->vault->ToBytes())), std::move(made->secretKey)};
}

void BM_Argon2id(benchmark::State& state) {
  const Bytes salt(DefaultArgonParams.SaltLen, 4);
  for (auto _ : state)
    benchmark::DoNotOptimize(argon2id(asBytes(kPassword), salt, DefaultArgonParams));
}
BENCHMARK(BM_Argon2id)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UnlockTwoFactor(benchmark::State& state) {
  Fixture f = makeVault(static_cast<std::size_t>(state.range(0)));
  const Bytes salt(DefaultArgonParams.SaltLen, 4);
  Clock::duration unlockTotal{}, argonTotal{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(argon2id(asBytes(kPassword), salt, DefaultArgonParams));
    auto t1 = Clock::now();
    if (!f.vault->UnlockTwoFactor(asBytes(kPassword), f.secretKey)) state.SkipWithError("unlock");
    auto t2 = Clock::now();
    f.vault->Lock();
    argonTotal += t1 - t0;
    unlockTotal += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["vs_argon2id"] =
      std::chrono::duration<double>(unlockTotal) / std::chrono::duration<double>(argonTotal);
}
BENCHMARK(BM_UnlockTwoFactor)
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// --- The application's own calls ------------------------------------------------------------

namespace fs = std::filesystem;
constexpr long kAppRecords = 10000;
constexpr const char* kAppPassword = "bench password";

// Resident memory of the process, in MiB.
double rssMiB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The fixture vault written where the application looks for it and an App that has loaded it,
// as the application stands at its unlock screen. The vault made in memory is dropped once
// written, so the process holds what the application holds.
struct AppSetup {
  fs::path root;
  fs::path file;
  std::unique_ptr<desktop::App> app;
  double rssStarted = 0;

  AppSetup() {
    root = fs::temp_directory_path() / ("velmora-vault-bench-" + std::to_string(::getpid()));
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    platform::setDeviceKeyPath((root / "device" / "protect.key").string());
    file = root / "config" / "tessary" / "vault.bin";
    {
      auto made = testing::makeFixtureVault(kAppPassword, kAppRecords);
      if (!made || !testing::writeFixtureVault(file.parent_path(), *made)) std::abort();
    }
    desktop::AppOptions opts;
    opts.path = file.string();
    opts.transportOnUnlock = false;
    app = desktop::NewApp(opts);
    if (!app->Load()) std::abort();
    rssStarted = rssMiB();
  }
  ~AppSetup() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The fixture's Argon2id costs are small: unlocking again costs little.
  void unlock() {
    if (!app->Unlock(kAppPassword)) std::abort();
  }
};

AppSetup& appSetup() {
  static AppSetup s;
  return s;
}

// The floor of a load: the file's bytes read into memory of its size.
void readWhole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  struct stat st {};
  if (::fstat(fd, &st) != 0) std::abort();
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(st.st_size));
  for (std::size_t got = 0; got < buf.size();) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  benchmark::DoNotOptimize(buf.data());
}

// The floor of a save: `bytes` written to a file of their own and synced.
void writeAndSync(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) std::abort();
  ::close(fd);
}

// App::Load: the file read and decoded into a locked vault.
void BM_LoadVsRead(benchmark::State& state) {
  auto& s = appSetup();
  Clock::duration loadTotal{}, readTotal{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    readWhole(s.file);
    auto t1 = Clock::now();
    if (!s.app->Load()) state.SkipWithError("load");
    auto t2 = Clock::now();
    readTotal += t1 - t0;
    loadTotal += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["read_ms"] = std::chrono::duration<double, std::milli>(readTotal).count() /
                              static_cast<double>(state.iterations());
  state.counters["vs_read"] =
      std::chrono::duration<double>(loadTotal) / std::chrono::duration<double>(readTotal);
}
BENCHMARK(BM_LoadVsRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// One edit (a favourite switched) saved by the application: the record resealed, the file image
// made and written through the atomic writer (temporary file, fsync, rename, folder fsync).
void BM_SaveOneEditVsWriteFsync(benchmark::State& state) {
  auto& s = appSetup();
  s.unlock();
  auto listed = s.app->List();
  if (!listed || listed->empty()) return state.SkipWithError("list");
  const std::string id = listed->front().ID;
  listed->clear();
  const std::vector<std::uint8_t> same(static_cast<std::size_t>(fs::file_size(s.file)), 0x5a);
  const fs::path plain = s.root / "plain.bin";
  Clock::duration saveTotal{}, writeTotal{};
  bool favorite = false;
  for (auto _ : state) {
    auto t0 = Clock::now();
    writeAndSync(plain, same);
    auto t1 = Clock::now();
    favorite = !favorite;
    if (!s.app->SetFavorite(id, favorite)) state.SkipWithError("save");
    auto t2 = Clock::now();
    writeTotal += t1 - t0;
    saveTotal += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  state.counters["write_fsync_ms"] = std::chrono::duration<double, std::milli>(writeTotal).count() /
                                     static_cast<double>(state.iterations());
  state.counters["vs_write_fsync"] =
      std::chrono::duration<double>(saveTotal) / std::chrono::duration<double>(writeTotal);
}
BENCHMARK(BM_SaveOneEditVsWriteFsync)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// Unlock, 100 record lists, Lock: what the process still holds, next to what it held once started.
void BM_RssAfterListsAndLock(benchmark::State& state) {
  auto& s = appSetup();
  double unlocked = 0, listed = 0, locked = 0, lockedWithoutLists = 0;
  for (auto _ : state) {
    // An unlock and a Lock alone first: what the session's services keep, apart from the lists.
    s.unlock();
    s.app->Lock();
    lockedWithoutLists = rssMiB();
    s.unlock();
    unlocked = rssMiB();
    for (int i = 0; i < 100; ++i) {
      auto r = s.app->List();
      if (!r) state.SkipWithError("list");
      benchmark::DoNotOptimize(r);
    }
    listed = rssMiB();
    s.app->Lock();
    locked = rssMiB();
  }
  state.counters["rss_started_mb"] = s.rssStarted;
  state.counters["rss_unlocked_mb"] = unlocked;
  state.counters["rss_after_lists_mb"] = listed;
  state.counters["rss_after_lock_mb"] = locked;
  state.counters["rss_after_lock_no_lists_mb"] = lockedWithoutLists;
  state.counters["rss_growth_mb"] = locked - s.rssStarted;
}
BENCHMARK(BM_RssAfterListsAndLock)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
