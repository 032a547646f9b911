// Start-up in browser mode, as a user's launch feels it: from the spawn of the application to the
// printed address ("velmora: open http://127.0.0.1:..."), each launch in a fresh home of its own.
// Beside it, in the same run, two baselines: spawning a program that does nothing (/bin/true), and
// the application refusing a bad flag, which exits once the dynamic loader has mapped and relocated
// every library, the built-in lists are checked and the command line is read (start-up before the
// vault folder, the instance lock and the listener).
// Counters: the shared libraries mapped once the address is printed (from /proc/PID/maps; goal:
// fewer than 40, no GTK or WebKit among them). Goal: the printed address in under 60 ms.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The environment of a launch: a fresh user with no display, no session bus, and a transport that
// would stay on 127.0.0.1. Core dumps stay allowed so that this program may read the maps.
std::vector<std::string> launchEnv(const fs::path& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("DISPLAY=") || kv.starts_with("WAYLAND_DISPLAY=") ||
        kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DBUS_SESSION") ||
        kv.starts_with("VELMORA_"))
      continue;
    env.emplace_back(kv);
  }
  const std::string h = home.string();
  env.push_back("HOME=" + h);
  env.push_back("XDG_RUNTIME_DIR=" + h);
  env.push_back("XDG_CONFIG_HOME=" + h + "/config");
  env.push_back("XDG_CACHE_HOME=" + h + "/cache");
  env.push_back("XDG_STATE_HOME=" + h + "/state");
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + h + "/no-bus");
  env.push_back("VELMORA_SHELL=browser");
  env.push_back("VELMORA_ALLOW_CORE_DUMPS=1");
  env.push_back(
      R"(VELMORA_TEST_NETWORK={"bind":"127.0.0.1","discovery_port":47999,"discovery_bind":["127.0.0.1"],"targets":[]})");
  return env;
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads the child's output until `marker` has come, it ended, or 10 s passed.
bool waitForLine(int fd, std::string_view marker) {
  std::string seen;
  const auto until = Clock::now() + std::chrono::seconds(10);
  char buf[512];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find(marker) != std::string::npos && seen.find('\n') != std::string::npos) return true;
  }
  return false;
}

void end(Child& c, bool terminate) {
  if (terminate) ::kill(c.pid, SIGTERM);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
}

// The shared libraries mapped into `pid`, and how many of them are GTK's or WebKit's.
std::pair<std::size_t, std::size_t> mappedLibraries(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> libs;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) libs.insert(path);
  }
  std::size_t gui = 0;
  for (const auto& l : libs)
    if (l.find("libgtk") != std::string::npos || l.find("libwebkit") != std::string::npos ||
        l.find("libjavascriptcore") != std::string::npos || l.find("libgdk-") != std::string::npos)
      ++gui;
  return {libs.size(), gui};
}

struct Home {
  fs::path dir;
  Home() {
    dir = fs::temp_directory_path() / ("velmora-startup-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_BrowserModeAddress(benchmark::State& state) {
  Home home;
  const auto env = launchEnv(home.dir);
  std::size_t libs = 0, gui = 0;
  for (auto _ : state) {
    // Each launch is a first launch: no vault folder, no remembered port.
    state.PauseTiming();
    std::error_code ec;
    for (const char* d : {"config", "cache", "state"}) fs::remove_all(home.dir / d, ec);
    state.ResumeTiming();
    Child c = spawn({VELMORA_BIN}, env);
    const bool ok = waitForLine(c.out, "velmora: open http://127.0.0.1:");
    state.PauseTiming();
    if (!ok) state.SkipWithError("no address was printed");
    std::tie(libs, gui) = mappedLibraries(c.pid);
    end(c, true);
    state.ResumeTiming();
  }
  state.counters["shared_libraries"] = static_cast<double>(libs);
  state.counters["gtk_webkit_libraries"] = static_cast<double>(gui);
}

// Baseline: the dynamic loader, the built-in lists and the command line.
void BM_BadFlagExit(benchmark::State& state) {
  Home home;
  const auto env = launchEnv(home.dir);
  for (auto _ : state) {
    Child c = spawn({VELMORA_BIN, "--no-such-flag"}, env);
    end(c, false);
  }
}

// Baseline: starting a process at all.
void BM_SpawnTrue(benchmark::State& state) {
  Home home;
  const auto env = launchEnv(home.dir);
  for (auto _ : state) {
    Child c = spawn({"/bin/true"}, env);
    end(c, false);
  }
}

BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_BadFlagExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_BrowserModeAddress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
